#include "engine/measure/capacity_report.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "engine/runtime/clock.h"
#include "engine/runtime/http_client.h"
#include "engine/runtime/log.h"
#include "engine/runtime/report.h"
#include "engine/runtime/text.h"

namespace {

CapacityReport* Checked(CapacityReport* report) { return CheckHandle(report, TAG_CAPACITY_REPORT); }

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return std::string();
  return std::string(buffer, static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n) : sizeof buffer - 1);
}

void FreeDirection(CapacityReportDirection* d) {
  free(d->packetTimes);
  free(d->targets);
  free(d->achieved);
  free(d->losses);
}

void ResetDirection(CapacityReportDirection* d) {
  FreeDirection(d);
  *d = CapacityReportDirection{};
  d->capacityKbps = 0xFFFFFFFFu;
  d->qos = -1;
  d->reserved1 = 0xFFFF;
  d->reserved2 = 0xFFFF;
  d->packets = 0xFFFFFFFFu;
  d->packetSize = -1;
}

template <typename T>
T* CopyArray(const T* from, uint32_t count) {
  if (from == nullptr || count < 1) return nullptr;
  T* copy = static_cast<T*>(malloc(sizeof(T) * count));
  if (copy != nullptr) memcpy(copy, from, sizeof(T) * count);
  return copy;
}

EngineError SetResult(CapacityReport* report, CapacityReportDirection CapacityReport::*which,
                      uint32_t capacityKbps, int16_t qos, uint16_t reserved1, uint16_t reserved2,
                      uint32_t packets, int16_t packetSize, const DataTimePair* pairs,
                      uint32_t count) {
  CapacityReport* r = Checked(report);
  if (r == nullptr) return ERR_INVALID_HANDLE;
  CapacityReportDirection& d = r->*which;
  d.capacityKbps = capacityKbps;
  d.qos = qos;
  d.reserved1 = reserved1;
  d.reserved2 = reserved2;
  d.packets = packets;
  d.packetSize = packetSize;
  free(d.packetTimes);
  d.packetTimes = CopyArray(pairs, count);
  d.packetTimesCount = d.packetTimes != nullptr ? count : 0;
  return ERR_NONE;
}

// Writes one item whole or asks for a flush first (only a cut when the buffer is whole).
int32_t PutItem(const std::string& item, char* destination, int32_t room) {
  if (static_cast<int32_t>(item.size()) <= room) {
    memcpy(destination, item.data(), item.size());
    return static_cast<int32_t>(item.size());
  }
  if (room < kReportBufferSize) return kReportSectionFlushFirst;
  memcpy(destination, item.data(), static_cast<size_t>(room));
  return room;
}

int32_t HeadSection(int32_t index, char* destination, int32_t room, void* context) {
  CapacityReport* r = Checked(static_cast<CapacityReport*>(context));
  if (r == nullptr || destination == nullptr || room <= 0) return -1;
  if (index == 0) {
    return FormatReportHead(destination, room, r->task, "capacity", r->testTo ? r->testTo : "",
                            r->testSpecId, r->testId, r->sid, r->proxy);
  }
  if (index == 1) {
    const std::string keys = FormatCapacityReportKeys(r);
    SetPendingReportText(keys.c_str());
    return PutItem(keys, destination, room);
  }
  return -1;
}

struct CycleContext {
  const CapacityReportDirection* direction;
  char letter;      // 'd' or 'u'
  int32_t list;     // 0 targets, 1 achieved, 2 losses
};

int32_t CycleSection(int32_t index, char* destination, int32_t room, void* context) {
  const CycleContext* c = static_cast<const CycleContext*>(context);
  if (c == nullptr || destination == nullptr || index < 0) return -1;
  const CapacityReportDirection& d = *c->direction;
  const uint32_t count = d.cycleCount;
  if (static_cast<uint32_t>(index) >= count) return -1;
  const uint32_t i = static_cast<uint32_t>(index);
  std::string value;
  if (c->list == 0)
    value = Format("%llu", static_cast<unsigned long long>(d.targets[i] / 8));
  else if (c->list == 1)
    value = Format("%llu", static_cast<unsigned long long>(d.achieved[i] / 8));
  else
    value = FormatCapacityLoss(static_cast<int32_t>(d.losses[i]));
  std::string item;
  if (index == 0) {
    if (c->list == 0) item = Format("&detail.packetsize=%d", d.packetSize);
    static const char* kNames[] = {"tg", "ac", "lo"};
    item += Format("&detail.%c%s=", c->letter, kNames[c->list]);
  } else {
    item = ",";
  }
  return PutItem(item + value, destination, room);
}

int32_t SendCycles(SocketRecord* connection, const CapacityReportDirection& d, char letter) {
  if (d.packetTimes == nullptr || d.cycleCount == 0) return 0;
  int32_t total = 0;
  const void* lists[] = {d.targets, d.achieved, d.losses};
  for (int32_t list = 0; list < 3; ++list) {
    // A list whose copy is missing is left out alone.
    if (lists[list] == nullptr) continue;
    CycleContext c{&d, letter, list};
    total += SendReportSection(connection, CycleSection, &c);
  }
  return total;
}

int32_t ParseCapacityReportReply(const char* body, int32_t length, void* report,
                                 HttpRequest* request) {
  CapacityReport* r = Checked(static_cast<CapacityReport*>(report));
  if (r == nullptr) return 0;
  int32_t reportId = -1, testId = -1;
  const int32_t ok = ParseReportReply(body, length, &reportId, &testId, request);
  if (reportId != -1) r->reportId = reportId;
  if (testId != -1) r->testId = testId;
  return ok;
}

}  // namespace

std::string FormatCapacityLoss(int64_t loss) {
  if (loss < -99) return "0.00";
  const int64_t whole = loss / 100;
  int64_t part = loss % 100;
  if (part < 0) part = -part;
  return Format("%s%lld.%02lld", loss < 0 && whole == 0 ? "-" : "", static_cast<long long>(whole),
                static_cast<long long>(part));
}

std::string FormatCapacityReportKeys(const CapacityReport* r) {
  std::string keys;
  if (static_cast<int32_t>(r->down.capacityKbps) > 0)
    keys += Format("&capacity.dcapacity=%llu&capacity.dpackets=%u&capacity.dmaxbandwidth=%llu",
                   static_cast<unsigned long long>(r->down.capacityKbps) * 1000, r->down.packets,
                   static_cast<unsigned long long>(r->down.maxBandwidth));
  if (static_cast<int32_t>(r->up.capacityKbps) > 0)
    keys += Format("&capacity.ucapacity=%llu&capacity.upackets=%u&capacity.umaxbandwidth=%llu",
                   static_cast<unsigned long long>(r->up.capacityKbps) * 1000, r->up.packets,
                   static_cast<unsigned long long>(r->up.maxBandwidth));
  const int32_t packetSize = r->down.packetSize > 0 ? r->down.packetSize : r->up.packetSize;
  const int32_t qos = r->down.qos >= 0 ? r->down.qos : r->up.qos;
  keys += Format("&capacity.packetsize=%d&capacity.qos=%d", packetSize, (qos + 5) / 10);
  return keys;
}

EngineError CreateCapacityReport(CapacityReport** report) {
  if (report == nullptr) return ERR_INVALID_PARAM;
  *report = nullptr;
  CapacityReport* r = new (std::nothrow) CapacityReport{};
  if (r == nullptr) return ERR_NO_RESOURCE;
  r->tag = TAG_CAPACITY_REPORT;
  ResetDirection(&r->down);
  ResetDirection(&r->up);
  *report = r;
  return ERR_NONE;
}

EngineError DeleteCapacityReport(CapacityReport* report) {
  CapacityReport* r = Checked(report);
  if (r == nullptr) return ERR_INVALID_HANDLE;
  r->tag = 0;
  free(r->sid);
  free(r->testTo);
  FreeDirection(&r->down);
  FreeDirection(&r->up);
  delete r;
  return ERR_NONE;
}

EngineError CheckCapacityReportHandle(void* handle, CapacityReport** report) {
  CapacityReport* r = Checked(static_cast<CapacityReport*>(handle));
  if (report != nullptr) *report = r;
  return r != nullptr ? ERR_NONE : ERR_INVALID_HANDLE;
}

EngineError SetCapacityReportTestTo(CapacityReport* report, const char* text) {
  CapacityReport* r = Checked(report);
  if (r == nullptr) return ERR_INVALID_HANDLE;
  free(r->testTo);
  r->testTo = text != nullptr ? strdup(text) : nullptr;
  return ERR_NONE;
}

EngineError SetCapacityReportTestSpecId(CapacityReport* report, int32_t id) {
  CapacityReport* r = Checked(report);
  if (r == nullptr) return ERR_INVALID_HANDLE;
  r->testSpecId = id;
  return ERR_NONE;
}

EngineError SetCapacityReportTestId(CapacityReport* report, int32_t id) {
  CapacityReport* r = Checked(report);
  if (r == nullptr) return ERR_INVALID_HANDLE;
  r->testId = id;
  return ERR_NONE;
}

EngineError GetCapacityReportTestId(CapacityReport* report, int32_t* id) {
  CapacityReport* r = Checked(report);
  if (r == nullptr) return ERR_INVALID_HANDLE;
  if (id != nullptr) *id = r->testId;
  return ERR_NONE;
}

EngineError SetCapacityReportProxy(CapacityReport* report, uint8_t proxy) {
  CapacityReport* r = Checked(report);
  if (r == nullptr) return ERR_INVALID_HANDLE;
  r->proxy = proxy;
  return ERR_NONE;
}

EngineError SetCapacityReportTaskContext(CapacityReport* report, const TaskContext* task) {
  CapacityReport* r = Checked(report);
  if (r == nullptr) return ERR_INVALID_HANDLE;
  r->task = task;
  return ERR_NONE;
}

EngineError SetCapacityReportDownResult(CapacityReport* report, uint32_t capacityKbps, int16_t qos,
                                        uint16_t reserved1, uint16_t reserved2, uint32_t packets,
                                        int16_t packetSize, const DataTimePair* pairs,
                                        uint32_t count) {
  return SetResult(report, &CapacityReport::down, capacityKbps, qos, reserved1, reserved2, packets,
                   packetSize, pairs, count);
}

EngineError SetCapacityReportUpResult(CapacityReport* report, uint32_t capacityKbps, int16_t qos,
                                      uint16_t reserved1, uint16_t reserved2, uint32_t packets,
                                      int16_t packetSize, const DataTimePair* pairs,
                                      uint32_t count) {
  return SetResult(report, &CapacityReport::up, capacityKbps, qos, reserved1, reserved2, packets,
                   packetSize, pairs, count);
}

EngineError SetCapacityReportCycles(CapacityReport* report, int32_t direction,
                                    const uint64_t* targets, const uint64_t* achieved,
                                    const uint32_t* losses, uint32_t count) {
  CapacityReport* r = Checked(report);
  if (r == nullptr) return ERR_INVALID_HANDLE;
  CapacityReportDirection& d = direction == 0 ? r->down : r->up;
  free(d.targets);
  free(d.achieved);
  free(d.losses);
  d.targets = CopyArray(targets, count);
  d.achieved = CopyArray(achieved, count);
  d.losses = CopyArray(losses, count);
  d.cycleCount = count;
  return ERR_NONE;
}

EngineError SetCapacityReportMaxBandwidth(CapacityReport* report, int32_t direction,
                                          uint32_t kiloBytesPerSecond) {
  CapacityReport* r = Checked(report);
  if (r == nullptr) return ERR_INVALID_HANDLE;
  (direction == 0 ? r->down : r->up).maxBandwidth = static_cast<uint64_t>(kiloBytesPerSecond) * 8000;
  return ERR_NONE;
}

int32_t CapacityReportContent(SocketRecord* connection, void* report) {
  CapacityReport* r = Checked(static_cast<CapacityReport*>(report));
  int32_t total = 0;
  if (r != nullptr) {
    total += SendReportSectionLogged(connection, HeadSection, r);
    total += SendCycles(connection, r->down, 'd');
    total += SendCycles(connection, r->up, 'u');
  }
  return total + SendConsoleAndThreadLog(connection, nullptr);
}

EngineError SendCapacityTestReport(CapacityReport* report, const char* server, const char* sid,
                                   int32_t* reportId) {
  if (reportId != nullptr) *reportId = -1;
  LogString("\nSending report to server\n");
  MarkLogPosition();
  CapacityReport* r = Checked(report);
  if (r == nullptr) return ERR_INVALID_HANDLE;
  char* sidText = sid != nullptr ? strdup(sid) : MakeDefaultSid();
  free(r->sid);
  r->sid = sidText;
  // A post answered without an id must not pass on an earlier post's id.
  r->reportId = -1;
  int32_t status = 0;
  if (server != nullptr && *server != '\0') {
    NoteReportPostUptime();
    BeginReportSnapshot();
    status = HttpPostAddr(server, kReportPath, CapacityReportContent, ParseCapacityReportReply, r,
                          nullptr);
    OfferReportToSpoolAddr(server, kReportPath, "Capacity", CapacityReportContent, r, status);
    EndReportSnapshot();
  }
  if (reportId != nullptr) *reportId = status >= 200 && status <= 299 ? r->reportId : -1;
  return ERR_NONE;
}

EngineError SetCapacityTestLocation(double lat, double lon, double rou, double value1,
                                    double value2) {
  SetLocation(0, lat, lon, rou, value1, value2);
  return ERR_NONE;
}
