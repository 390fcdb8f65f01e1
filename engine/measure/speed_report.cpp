#include "engine/measure/speed_report.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <string>
#include <vector>

#include "engine/runtime/clock.h"
#include "engine/runtime/codec.h"
#include "engine/runtime/error_report.h"
#include "engine/runtime/log.h"
#include "engine/runtime/report.h"
#include "engine/runtime/text.h"
#include "engine/measure/percentiles.h"
#include "engine/measure/speed_api.h"
#include "engine/measure/tcp_metrics.h"

namespace {

static_assert(std::is_same_v<decltype(&WriteSpeedReportBody), ReportSectionFn>);
static_assert(std::is_same_v<decltype(&SpeedReportContent), HttpContentFn>);

int16_t Clamp16(int32_t value) {
  if (value > INT16_MAX) return INT16_MAX;
  if (value < INT16_MIN) return INT16_MIN;
  return static_cast<int16_t>(value);
}

// The report core's query-value encoding of an outside text.
std::string EncodeValue(const char* text) {
  if (text == nullptr || *text == 0) return std::string();
  size_t length = strlen(text);
  std::string buffer(3 * length + 1, '\0');
  int32_t position = 0;
  if (!ReportAppendEncoded(buffer.data(), static_cast<int32_t>(buffer.size()), &position, text)) {
    return std::string();
  }
  buffer.resize(static_cast<size_t>(position));
  return buffer;
}

// One whole item at destination, or a request to flush the held bytes first. An item too long
// even for the whole buffer is left out rather than cut (a cut key would break the query).
int32_t PutItem(const std::string& item, char* destination, int32_t room) {
  if (item.empty()) return 0;
  if (item.size() <= static_cast<size_t>(room)) {
    memcpy(destination, item.data(), item.size());
    return static_cast<int32_t>(item.size());
  }
  return room < kReportBufferSize ? kReportSectionFlushFirst : 0;
}

void FreeMetrics(SpeedReportMetrics* metrics) {
  if (metrics == nullptr) return;
  free(metrics->eventTimes);
  free(metrics->eventBytes);
  free(metrics);
}

int32_t RoundedPercent(int16_t qos) { return qos < 0 ? -1 : (qos + 5) / 10; }

uint32_t AtLeastOne(uint32_t sessions) { return sessions < 1 ? 1 : sessions; }

// "s1 text": the transport letter, the session count and the (encoded) test-type text.
std::string TestTypeValue(const SpeedReportDirection& d, char httpLetter) {
  return FormatText("%c%u ", d.http ? httpLetter : 's', AtLeastOne(d.sessions)) +
         EncodeValue(d.typeText);
}

// "%d.%d": tenths as a decimal with one place.
std::string Tenths(uint32_t value) { return FormatText("%u.%u", value / 10, value % 10); }

void AppendPercentileKeys(std::vector<std::string>* items, const SpeedReport& r,
                          const char* p) {
  items->push_back(FormatText("&%sdpctile=%u&%sdpctkbps=%u&%supctile=%u&%supctkbps=%u", p,
                          r.down.chosenPercentile, p, r.down.chosenKbps, p, r.up.chosenPercentile,
                          p, r.up.chosenKbps));
  if (r.down.slaHighKbps != 0) items->push_back(FormatText("&%sdslahighkbps=%u", p, r.down.slaHighKbps));
  if (r.down.slaLowKbps != 0) items->push_back(FormatText("&%sdslalowkbps=%u", p, r.down.slaLowKbps));
  if (r.up.slaHighKbps != 0) items->push_back(FormatText("&%suslahighkbps=%u", p, r.up.slaHighKbps));
  if (r.up.slaLowKbps != 0) items->push_back(FormatText("&%suslalowkbps=%u", p, r.up.slaLowKbps));
}

std::string Joined(const std::vector<std::string>& items, size_t count) {
  std::string text;
  for (size_t i = 0; i < count && i < items.size(); ++i) text += items[i];
  return text;
}

// The keys after the head of the speed report; *pending: how many of them form the text the
// remote agent's hook gets.
std::vector<std::string> SpeedKeys(const SpeedReport& r, size_t* pending) {
  const SpeedReportDirection& P = r.down.kbps >= 1 ? r.down : r.up;
  std::vector<std::string> k;
  k.push_back(FormatText("&speed.dspeed=%lld", static_cast<long long>(r.down.kbps)));
  k.push_back(FormatText("&speed.uspeed=%lld", static_cast<long long>(r.up.kbps)));
  k.push_back(FormatText("&speed.qos=%d", RoundedPercent(r.down.qos)));
  k.push_back(FormatText("&speed.uqos=%d", RoundedPercent(r.up.qos)));
  k.push_back(FormatText("&speed.rtt=%d", r.rttMin));
  k.push_back(FormatText("&speed.rttmax=%d", r.rttMax));
  k.push_back(FormatText("&speed.rttavg=%d", r.rttAvg));
  int64_t consistency = r.rttMax >= 1 ? static_cast<int64_t>(r.rttMin) * 100 / r.rttMax : -1;
  k.push_back(FormatText("&speed.rttconsistency=%lld", static_cast<long long>(consistency)));
  k.push_back(FormatText("&speed.maxpause=%d", P.maxPause));
  k.push_back(FormatText("&speed.avgpause=%d", P.avgPause));
  k.push_back(FormatText("&speed.bandwidth=%lld", static_cast<long long>(P.lineKbps) * 1000));
  k.push_back(FormatText("&speed.routespeed=%lld", static_cast<long long>(r.routeKbps) * 1000));
  k.push_back(FormatText("&speed.forcedidle=%u", P.forcedIdle / 10));
  k.push_back("&speed.routeconc=" + Tenths(P.routeConcurrency));
  k.push_back("&speed.dtesttype=" + TestTypeValue(r.down, 'h'));
  k.push_back("&speed.utesttype=" + TestTypeValue(r.up, 'p'));
  *pending = k.size();
  AppendPercentileKeys(&k, r, "speed.");
  return k;
}

int32_t MetricsMtu(const SpeedReport& r) {
  if (r.down.metrics != nullptr && r.down.metrics->mtu != 0) {
    return static_cast<int32_t>(r.down.metrics->mtu);
  }
  if (r.up.metrics != nullptr && r.up.metrics->mtu != 0) {
    return static_cast<int32_t>(r.up.metrics->mtu);
  }
  return -1;
}

std::vector<std::string> QualityKeys(const SpeedReport& r, size_t* pending) {
  std::vector<std::string> k;
  k.push_back(FormatText("&dvk.dspeed=%lld%s", static_cast<long long>(r.down.kbps),
                     r.down.scaled ? "000" : ""));
  k.push_back(FormatText("&dvk.uspeed=%lld%s", static_cast<long long>(r.up.kbps),
                     r.up.scaled ? "000" : ""));
  k.push_back(FormatText("&dvk.qos=%d", RoundedPercent(r.down.qos)));
  k.push_back(FormatText("&dvk.uqos=%d", RoundedPercent(r.up.qos)));
  k.push_back(FormatText("&dvk.rtt=%d", r.rttMin));
  k.push_back(FormatText("&dvk.rttmax=%d", r.rttMax));
  k.push_back(FormatText("&dvk.rttavg=%d", r.rttAvg));
  k.push_back(FormatText("&dvk.maxpause=%d", r.down.maxPause));
  k.push_back(FormatText("&dvk.umaxpause=%d", r.up.maxPause));
  k.push_back("&dvk.dtesttype=" + TestTypeValue(r.down, 'h'));
  k.push_back("&dvk.utesttype=" + TestTypeValue(r.up, 'p'));
  k.push_back(FormatText("&dvk.tcpmtu=%d", MetricsMtu(r)));
  k.push_back(FormatText("&dvk.maxroutespeed=%lld",
                     static_cast<long long>(AtLeastOne(r.down.sessions)) * r.routeKbps));
  k.push_back(FormatText("&dvk.umaxroutespeed=%lld",
                     static_cast<long long>(AtLeastOne(r.up.sessions)) * r.routeKbps));
  k.push_back(FormatText("&dvk.maxlinespeed=%lld", static_cast<long long>(r.down.lineKbps)));
  k.push_back("&dvk.concurrenttcp=" + Tenths(r.down.routeConcurrency));
  k.push_back("&dvk.tcpforcedidle=" + Tenths(r.down.forcedIdle));
  k.push_back(FormatText("&dvk.umaxlinespeed=%lld", static_cast<long long>(r.up.lineKbps)));
  k.push_back("&dvk.uconcurrenttcp=" + Tenths(r.up.routeConcurrency));
  k.push_back("&dvk.utcpforcedidle=" + Tenths(r.up.forcedIdle));
  *pending = k.size();
  AppendPercentileKeys(&k, r, "dvk.");
  char text[kTcpMetricsTextRoom];
  if (r.up.metrics != nullptr && FormatSpeedReportRxMetrics(text, sizeof text, "dvk.", r.up.metrics) > 0) {
    k.push_back(text);
  }
  if (r.down.metrics != nullptr &&
      FormatSpeedReportTxMetrics(text, sizeof text, "dvk.", r.down.metrics) > 0) {
    k.push_back(text);
  }
  return k;
}

int32_t WriteBody(int32_t index, char* destination, int32_t room, SpeedReport* r, bool quality) {
  if (r == nullptr || destination == nullptr || room <= 0 || index < 0) return -1;
  if (index == 0) {
    // The head opens the report part, so it has the whole buffer.
    int32_t n = FormatReportHead(destination, room, r->testSpec, quality ? "dvk" : "speed",
                                 r->testTo ? r->testTo : "", r->testSpecId, r->testId, r->sid,
                                 r->proxy ? 1 : 0);
    return n;
  }
  int32_t keyIndex = index - 1;
  if (quality) {
    if (index == 1) {
      int32_t n = FormatNetStatsQuery(destination, room, "dvk.");
      if (n == 0 && room < kReportBufferSize) return kReportSectionFlushFirst;
      return n;
    }
    keyIndex = index - 2;
  }
  size_t pending = 0;
  std::vector<std::string> keys = quality ? QualityKeys(*r, &pending) : SpeedKeys(*r, &pending);
  if (static_cast<size_t>(keyIndex) >= keys.size()) return -1;
  if (keyIndex == 0) SetPendingReportText(Joined(keys, pending).c_str());
  return PutItem(keys[static_cast<size_t>(keyIndex)], destination, room);
}

// ---- Detail lists ----

struct PairListContext {
  const DataTimePair* pairs;
  uint32_t count;
  const char* name;
  bool bytes;  // the bytes of the pairs, else their milliseconds
};

// "&detail.<name>=" then "%u," per pair that holds bytes.
int32_t PairListSection(int32_t index, char* destination, int32_t room, void* context) {
  const PairListContext* c = static_cast<const PairListContext*>(context);
  if (c == nullptr || destination == nullptr || index < 0) return -1;
  if (index == 0) return PutItem(FormatText("&detail.%s=", c->name), destination, room);
  if (static_cast<uint32_t>(index) > c->count) return -1;
  const DataTimePair& pair = c->pairs[index - 1];
  if (pair.bytes == 0) return 0;
  return PutItem(FormatText("%u,", c->bytes ? pair.bytes : pair.ms), destination, room);
}

struct ArrayListContext {
  const uint32_t* array;
  int32_t size;
  const char* name;
};

int32_t ArrayListSection(int32_t index, char* destination, int32_t room, void* context) {
  const ArrayListContext* c = static_cast<const ArrayListContext*>(context);
  if (c == nullptr) return -1;
  return WriteTcpMetricsDetailItem(index, destination, room, c->array, c->size, c->name);
}

int32_t ClampCount(uint32_t count) {
  return count > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(count);
}

int32_t WriteDirectionDetails(SocketRecord* connection, const SpeedReportDirection& d,
                              const char* msName, const char* byName, const char* eventMsName,
                              const char* eventByName, const char* percentileName) {
  if (d.dataTimes == nullptr || d.dataTimesCount == 0) return 0;
  int32_t total = 0;
  PairListContext ms{d.dataTimes, d.dataTimesCount, msName, false};
  total += SendReportSection(connection, PairListSection, &ms);
  PairListContext by{d.dataTimes, d.dataTimesCount, byName, true};
  total += SendReportSection(connection, PairListSection, &by);
  const SpeedReportMetrics* m = d.metrics;
  if (m != nullptr && m->count > 0 && m->eventTimes != nullptr && m->eventBytes != nullptr) {
    ArrayListContext times{m->eventTimes, ClampCount(m->count), eventMsName};
    total += SendReportSection(connection, ArrayListSection, &times);
    ArrayListContext bytes{m->eventBytes, ClampCount(m->count), eventByName};
    total += SendReportSection(connection, ArrayListSection, &bytes);
  }
  if (d.percentiles != nullptr && d.percentileCount > 0) {
    ArrayListContext pct{d.percentiles, ClampCount(d.percentileCount), percentileName};
    total += SendReportSection(connection, ArrayListSection, &pct);
  }
  return total;
}

// ---- Packet detail ----

struct PacketDetailContext {
  const char* title;
  const DataTimePair* pairs;
  uint32_t count;
};

std::string UrlEncoded(const std::string& text) {
  std::string out(static_cast<size_t>(UrlEncodedLength(text.c_str())) + 1, '\0');
  int32_t n = UrlEncode(out.data(), text.c_str());
  out.resize(static_cast<size_t>(n));
  return out;
}

// The title, then "ms bytes\n" per pair that holds bytes, URL-encoded: they continue the
// console value.
int32_t PacketDetailSection(int32_t index, char* destination, int32_t room, void* context) {
  const PacketDetailContext* c = static_cast<const PacketDetailContext*>(context);
  if (c == nullptr || destination == nullptr || index < 0) return -1;
  if (index == 0) return PutItem(UrlEncoded(c->title), destination, room);
  if (static_cast<uint32_t>(index) > c->count) return -1;
  const DataTimePair& pair = c->pairs[index - 1];
  if (pair.bytes == 0) return 0;
  return PutItem(UrlEncoded(FormatText("%u %u\n", pair.ms, pair.bytes)), destination, room);
}

// ---- Reply cells ----

int32_t ResolveReportCells(void* report, int32_t** reportId, int32_t** testId) {
  SpeedReport* r = CheckHandle(static_cast<SpeedReport*>(report), TAG_SPEED_REPORT);
  if (r == nullptr) return 0;
  *reportId = &r->reportId;
  *testId = &r->replyTestId;
  return 1;
}

EngineError SetResult(SpeedReport* report, SpeedReportDirection SpeedReport::*which,
                      uint8_t scaled, int64_t kbps, int64_t lineKbps, int32_t qos,
                      int32_t maxPauseMs, int32_t avgPauseMs, const DataTimePair* pairs,
                      uint32_t count) {
  SpeedReport* r = CheckHandle(report, TAG_SPEED_REPORT);
  if (r == nullptr) return ERR_INVALID_HANDLE;
  SpeedReportDirection& d = r->*which;
  d.scaled = scaled;
  d.kbps = kbps;
  d.lineKbps = lineKbps;
  d.qos = Clamp16(qos);
  d.maxPause = Clamp16(maxPauseMs);
  d.avgPause = Clamp16(avgPauseMs);
  if (pairs == nullptr || count == 0) {
    free(d.dataTimes);
    d.dataTimes = nullptr;
    d.dataTimesCount = 0;
  } else {
    size_t bytes = static_cast<size_t>(count) * sizeof(DataTimePair);
    DataTimePair* copy = static_cast<DataTimePair*>(malloc(bytes));
    if (copy != nullptr) {  // else the previous pairs stay
      memcpy(copy, pairs, bytes);
      free(d.dataTimes);
      d.dataTimes = copy;
      d.dataTimesCount = count;
    }
  }
  d.routeConcurrency = static_cast<uint32_t>(ComputeRouteConcurrency(r->routeKbps, lineKbps));
  d.forcedIdle = static_cast<uint32_t>(ComputeForcedIdle(r->routeKbps, lineKbps));
  return ERR_NONE;
}

EngineError SetMetrics(SpeedReport* report, SpeedReportDirection SpeedReport::*which,
                       const uint32_t* eventBytes, const uint32_t* eventTimes, uint32_t count,
                       uint32_t mtu, const uint32_t* counters, uint32_t counterCount) {
  SpeedReport* r = CheckHandle(report, TAG_SPEED_REPORT);
  if (r == nullptr) return ERR_INVALID_HANDLE;
  SpeedReportMetrics* m = static_cast<SpeedReportMetrics*>(calloc(1, sizeof(SpeedReportMetrics)));
  if (m == nullptr) return ERR_NO_RESOURCE;
  if (count > 0 && eventBytes != nullptr && eventTimes != nullptr) {
    size_t bytes = static_cast<size_t>(count) * sizeof(uint32_t);
    m->eventTimes = static_cast<uint32_t*>(malloc(bytes));
    m->eventBytes = static_cast<uint32_t*>(malloc(bytes));
    if (m->eventTimes == nullptr || m->eventBytes == nullptr) {
      FreeMetrics(m);
      return ERR_NO_RESOURCE;
    }
    memcpy(m->eventTimes, eventTimes, bytes);
    memcpy(m->eventBytes, eventBytes, bytes);
    m->count = count;
  }
  m->mtu = mtu;
  if (counters != nullptr) memcpy(m->counters, counters, counterCount * sizeof(uint32_t));
  SpeedReportDirection& d = r->*which;
  FreeMetrics(d.metrics);
  d.metrics = m;
  return ERR_NONE;
}

constexpr uint32_t TcpMetrics::*kTxFields[kSpeedReportTxCounterCount] = {
    &TcpMetrics::tcptxrtxtmo,      &TcpMetrics::tcptxrtxfast,       &TcpMetrics::tcptxpretx,
    &TcpMetrics::tcptxbretx,       &TcpMetrics::tcptxsndwinclose,   &TcpMetrics::tcptxrcvwinupd,
    &TcpMetrics::tcptxrcvacktoomuch, &TcpMetrics::tcptxrcvdupack,   &TcpMetrics::tcptxsndprobe,
    &TcpMetrics::tcptxpersisttimeo,
};

constexpr uint32_t TcpMetrics::*kRxFields[kSpeedReportRxCounterCount] = {
    &TcpMetrics::tcprxpooo,   &TcpMetrics::tcprxbooo,      &TcpMetrics::tcprxpow,
    &TcpMetrics::tcprxbow,    &TcpMetrics::tcprxdop,       &TcpMetrics::tcprxdob,
    &TcpMetrics::tcprxpdp,    &TcpMetrics::tcprxpdb,       &TcpMetrics::tcprxcrcerr,
    &TcpMetrics::tcprxboff,   &TcpMetrics::tcprxts,        &TcpMetrics::tcprxprobe,
    &TcpMetrics::tcprxwinzeroup, &TcpMetrics::tcpbyteslost,
};

template <size_t N>
int32_t FormatBlock(char* out, size_t room, const char* prefix, const SpeedReportMetrics* m,
                    uint32_t TcpMetrics::*const (&fields)[N], bool transmit) {
  if (out == nullptr || room == 0) return 0;
  out[0] = 0;
  if (m == nullptr) return 0;
  TcpMetrics record{};
  for (size_t i = 0; i < N; ++i) record.*fields[i] = m->counters[i];
  // The record's writer stays silent for an mtu of 0, but the report writes the block anyway:
  // format with a stand-in of 1 and put the real 0 back into the last key ("tcpmtu" ends it).
  record.tcpmtu = m->mtu != 0 ? m->mtu : 1;
  int32_t n = transmit ? FormatTcpTxMetrics(out, room, prefix, &record)
                       : FormatTcpRxMetrics(out, room, prefix, &record);
  if (n > 0 && m->mtu == 0) out[n - 1] = '0';
  return n;
}

}  // namespace

// ---- Life cycle ----------------------------------------------------------------------------

EngineError CreateSpeedReport(SpeedReport** report) {
  if (report == nullptr) return ERR_INVALID_PARAM;
  *report = nullptr;
  SpeedReport* r = static_cast<SpeedReport*>(calloc(1, sizeof(SpeedReport)));
  if (r == nullptr) return ERR_NO_RESOURCE;
  r->tag = TAG_SPEED_REPORT;
  ResetSpeedReport(r);
  SetSpeedReportIdResolver(ResolveReportCells);
  *report = r;
  return ERR_NONE;
}

void ResetSpeedReportDirection(SpeedReportDirection* d) {
  if (d == nullptr) return;
  d->scaled = 0;
  d->kbps = 0;
  d->lineKbps = 0;
  d->routeConcurrency = 0;
  d->forcedIdle = 0;
  d->qos = -10;
  d->maxPause = -1;
  d->avgPause = -1;
  free(d->dataTimes);
  d->dataTimes = nullptr;
  d->dataTimesCount = 0;
  free(d->percentiles);
  d->percentiles = nullptr;
  d->percentileCount = 0;
  // Derived from the array just freed.
  d->slaHighKbps = 0;
  d->slaLowKbps = 0;
  free(d->typeText);
  d->typeText = nullptr;
  FreeMetrics(d->metrics);
  d->metrics = nullptr;
}

EngineError ResetSpeedReport(SpeedReport* report) {
  SpeedReport* r = CheckHandle(report, TAG_SPEED_REPORT);
  if (r == nullptr) return ERR_INVALID_HANDLE;
  r->rttAvg = -1;
  r->rttMin = -1;
  r->rttMax = -1;
  r->routeKbps = -1;
  ResetSpeedReportDirection(&r->down);
  ResetSpeedReportDirection(&r->up);
  r->reportId = 0;
  r->testId = 0;
  r->testSpecId = 0;
  r->replyTestId = -1;
  ClearLastTestId();
  return ERR_NONE;
}

EngineError CheckSpeedReportHandle(SpeedReport* report, SpeedReport** out) {
  SpeedReport* r = CheckHandle(report, TAG_SPEED_REPORT);
  if (out != nullptr) *out = r;
  return r != nullptr ? ERR_NONE : ERR_INVALID_HANDLE;
}

EngineError DeleteSpeedReport(SpeedReport* report) {
  SpeedReport* r = CheckHandle(report, TAG_SPEED_REPORT);
  if (r == nullptr) return ERR_INVALID_HANDLE;
  r->tag = 0;
  ResetSpeedReportDirection(&r->down);
  ResetSpeedReportDirection(&r->up);
  free(r->sid);
  free(r->testTo);
  free(r);
  return ERR_NONE;
}

// ---- Setters -------------------------------------------------------------------------------

EngineError SetSpeedReportRtt(SpeedReport* report, int32_t minMs, int32_t maxMs, int32_t avgMs,
                              int32_t routeKbps) {
  SpeedReport* r = CheckHandle(report, TAG_SPEED_REPORT);
  if (r == nullptr) return ERR_INVALID_HANDLE;
  r->rttMin = minMs;
  r->rttMax = maxMs;
  r->rttAvg = avgMs;
  r->routeKbps = routeKbps;
  return ERR_NONE;
}

EngineError SetSpeedReportTestTo(SpeedReport* report, const char* text) {
  SpeedReport* r = CheckHandle(report, TAG_SPEED_REPORT);
  if (r == nullptr) return ERR_INVALID_HANDLE;
  SetStringField(&r->testTo, text);
  return ERR_NONE;
}

EngineError SetSpeedReportHttpFlags(SpeedReport* report, uint32_t down, uint32_t up) {
  SpeedReport* r = CheckHandle(report, TAG_SPEED_REPORT);
  if (r == nullptr) return ERR_INVALID_HANDLE;
  r->down.http = down;
  r->up.http = up;
  return ERR_NONE;
}

EngineError SetSpeedReportSessions(SpeedReport* report, uint32_t down, uint32_t up) {
  SpeedReport* r = CheckHandle(report, TAG_SPEED_REPORT);
  if (r == nullptr) return ERR_INVALID_HANDLE;
  r->down.sessions = down;
  r->up.sessions = up;
  return ERR_NONE;
}

EngineError SetSpeedReportProxy(SpeedReport* report, uint32_t flag) {
  SpeedReport* r = CheckHandle(report, TAG_SPEED_REPORT);
  if (r == nullptr) return ERR_INVALID_HANDLE;
  r->proxy = flag;
  return ERR_NONE;
}

EngineError SetSpeedReportTypeTexts(SpeedReport* report, const char* downText,
                                    const char* upText) {
  SpeedReport* r = CheckHandle(report, TAG_SPEED_REPORT);
  if (r == nullptr) return ERR_INVALID_HANDLE;
  auto store = [](char** field, const char* text) {
    if (text == nullptr) {
      SetStringField(field, nullptr);
      return;
    }
    std::string cut(text, strnlen(text, kSpeedReportTypeTextMax));
    SetStringField(field, cut.c_str());
  };
  store(&r->down.typeText, downText);
  store(&r->up.typeText, upText);
  return ERR_NONE;
}

EngineError SetSpeedReportTestSpecId(SpeedReport* report, int32_t id) {
  SpeedReport* r = CheckHandle(report, TAG_SPEED_REPORT);
  if (r == nullptr) return ERR_INVALID_HANDLE;
  r->testSpecId = id;
  return ERR_NONE;
}

EngineError SetSpeedReportTestId(SpeedReport* report, int32_t id) {
  SpeedReport* r = CheckHandle(report, TAG_SPEED_REPORT);
  if (r == nullptr) return ERR_INVALID_HANDLE;
  r->testId = id;
  return ERR_NONE;
}

EngineError GetSpeedReportTestId(SpeedReport* report, int32_t* id) {
  SpeedReport* r = CheckHandle(report, TAG_SPEED_REPORT);
  if (r == nullptr) return ERR_INVALID_HANDLE;
  if (id != nullptr) *id = r->testId;
  return ERR_NONE;
}

EngineError SetSpeedReportDownResult(SpeedReport* report, int64_t kbps, int64_t lineKbps,
                                     int32_t qos, int32_t maxPauseMs, int32_t avgPauseMs,
                                     const DataTimePair* pairs, uint32_t count) {
  return SetResult(report, &SpeedReport::down, 0, kbps, lineKbps, qos, maxPauseMs, avgPauseMs,
                   pairs, count);
}

EngineError SetSpeedReportDownResultScaled(SpeedReport* report, int64_t kbps, int64_t lineKbps,
                                           int32_t qos, int32_t maxPauseMs, int32_t avgPauseMs,
                                           const DataTimePair* pairs, uint32_t count) {
  return SetResult(report, &SpeedReport::down, 1, kbps, lineKbps, qos, maxPauseMs, avgPauseMs,
                   pairs, count);
}

EngineError SetSpeedReportUpResult(SpeedReport* report, int64_t kbps, int64_t lineKbps,
                                   int32_t qos, int32_t maxPauseMs, int32_t avgPauseMs,
                                   const DataTimePair* pairs, uint32_t count) {
  return SetResult(report, &SpeedReport::up, 0, kbps, lineKbps, qos, maxPauseMs, avgPauseMs,
                   pairs, count);
}

EngineError SetSpeedReportUpResultScaled(SpeedReport* report, int64_t kbps, int64_t lineKbps,
                                         int32_t qos, int32_t maxPauseMs, int32_t avgPauseMs,
                                         const DataTimePair* pairs, uint32_t count) {
  return SetResult(report, &SpeedReport::up, 1, kbps, lineKbps, qos, maxPauseMs, avgPauseMs,
                   pairs, count);
}

EngineError SetSpeedReportTxMetrics(SpeedReport* report, const uint32_t* eventBytes,
                                    const uint32_t* eventTimes, uint32_t count, uint32_t mtu,
                                    const uint32_t* counters) {
  return SetMetrics(report, &SpeedReport::down, eventBytes, eventTimes, count, mtu, counters,
                    kSpeedReportTxCounterCount);
}

EngineError SetSpeedReportRxMetrics(SpeedReport* report, const uint32_t* eventBytes,
                                    const uint32_t* eventTimes, uint32_t count, uint32_t mtu,
                                    const uint32_t* counters) {
  return SetMetrics(report, &SpeedReport::up, eventBytes, eventTimes, count, mtu, counters,
                    kSpeedReportRxCounterCount);
}

EngineError SetSpeedReportPercentiles(SpeedReport* report, uint32_t direction,
                                      uint32_t percentile, uint32_t kbps, const uint32_t* array,
                                      uint32_t count) {
  SpeedReport* r = CheckHandle(report, TAG_SPEED_REPORT);
  if (r == nullptr) return ERR_INVALID_HANDLE;
  if (direction > 1) return ERR_INVALID_PARAM;
  SpeedReportDirection& d = direction == 0 ? r->down : r->up;
  d.chosenPercentile = percentile;
  d.chosenKbps = kbps;
  if (array != nullptr && count > 0) {
    size_t bytes = static_cast<size_t>(count) * sizeof(uint32_t);
    uint32_t* copy = static_cast<uint32_t*>(malloc(bytes));
    if (copy != nullptr) {  // else the previous copy stays
      memcpy(copy, array, bytes);
      free(d.percentiles);
      d.percentiles = copy;
      d.percentileCount = count;
    }
  }
  ComputeSlaBandwidth(d.percentiles, d.percentileCount, &d.slaLowKbps, &d.slaHighKbps);
  return ERR_NONE;
}

EngineError SetSpeedReportLocation(SpeedReport* report, double lat, double lon, double rou,
                                   double value1, double value2) {
  if (CheckHandle(report, TAG_SPEED_REPORT) == nullptr) return ERR_INVALID_HANDLE;
  SetLocation(0, lat, lon, rou, value1, value2);
  return ERR_NONE;
}

// ---- Content -------------------------------------------------------------------------------

int32_t WriteSpeedReportBody(int32_t index, char* destination, int32_t room, void* report) {
  return WriteBody(index, destination, room, CheckHandle(static_cast<SpeedReport*>(report), TAG_SPEED_REPORT), false);
}

int32_t WriteQualityReportBody(int32_t index, char* destination, int32_t room, void* report) {
  return WriteBody(index, destination, room, CheckHandle(static_cast<SpeedReport*>(report), TAG_SPEED_REPORT), true);
}

int32_t WriteSpeedReportDetails(SocketRecord* connection, SpeedReport* report) {
  SpeedReport* r = CheckHandle(report, TAG_SPEED_REPORT);
  if (r == nullptr) return 0;
  int32_t total = WriteDirectionDetails(connection, r->down, "dms", "dby", "xms", "xby",
                                        "dpctkbps");
  return total + WriteDirectionDetails(connection, r->up, "ums", "uby", "uxms", "uxby",
                                       "upctkbps");
}

int32_t WritePacketDetailSections(SocketRecord* connection, SpeedReport* report) {
  SpeedReport* r = CheckHandle(report, TAG_SPEED_REPORT);
  if (r == nullptr) return 0;
  int32_t total = SendConsoleAndThreadLog(connection, nullptr);
  if (r->noPacketDetail) return total;
  if (r->down.dataTimes != nullptr && r->down.dataTimesCount > 0) {
    PacketDetailContext c{"\nDownload packet detail\n", r->down.dataTimes, r->down.dataTimesCount};
    total += SendReportSection(connection, PacketDetailSection, &c);
  }
  if (r->up.dataTimes != nullptr && r->up.dataTimesCount > 0) {
    PacketDetailContext c{"\nUpload packet detail\n", r->up.dataTimes, r->up.dataTimesCount};
    total += SendReportSection(connection, PacketDetailSection, &c);
  }
  return total;
}

int32_t SpeedReportContent(SocketRecord* connection, void* report) {
  SpeedReport* r = CheckHandle(static_cast<SpeedReport*>(report), TAG_SPEED_REPORT);
  if (r == nullptr) return 0;
  int32_t total = SendReportSectionLogged(connection, WriteSpeedReportBody, r);
  if (!r->noDetailLists) total += WriteSpeedReportDetails(connection, r);
  return total + WritePacketDetailSections(connection, r);
}

int32_t QualityReportContent(SocketRecord* connection, void* report) {
  SpeedReport* r = CheckHandle(static_cast<SpeedReport*>(report), TAG_SPEED_REPORT);
  if (r == nullptr) return 0;
  if (connection == nullptr) {
    // The counting pass: the network statistics are taken now and both passes send them.
    UpdateNetStatSeconds();
  }
  int32_t total = SendReportSectionLogged(connection, WriteQualityReportBody, r);
  if (!r->noDetailLists) total += WriteSpeedReportDetails(connection, r);
  return total + WritePacketDetailSections(connection, r);
}

int32_t FormatSpeedReportRxMetrics(char* out, size_t room, const char* prefix,
                                   const SpeedReportMetrics* metrics) {
  return FormatBlock(out, room, prefix, metrics, kRxFields, false);
}

int32_t FormatSpeedReportTxMetrics(char* out, size_t room, const char* prefix,
                                   const SpeedReportMetrics* metrics) {
  return FormatBlock(out, room, prefix, metrics, kTxFields, true);
}

// ---- Posting -------------------------------------------------------------------------------

EngineError PostSpeedReport(SpeedReport* report, HttpContentFn content, const char* server,
                            const char* sid, int32_t* reportId) {
  if (reportId != nullptr) *reportId = -1;
  SpeedReport* r = CheckHandle(report, TAG_SPEED_REPORT);
  if (r == nullptr) return ERR_INVALID_HANDLE;
  SetSpeedReportIdResolver(ResolveReportCells);
  uint32_t start = GetMsClock();
  LogString("\nSending report to server\n");
  MarkLogPosition();
  char* sidText = sid != nullptr ? strdup(sid) : MakeDefaultSid();
  free(r->sid);
  r->sid = sidText;
  // A post answered without an id must not pass on an earlier post's id.
  r->reportId = -1;
  r->replyTestId = -1;
  int32_t status = 0;
  if (server != nullptr && *server != 0 && content != nullptr) {
    // Both passes of the body read the same log and head inputs.
    NoteReportPostUptime();
    BeginReportSnapshot();
    status = HttpPostAddr(server, kReportPath, content, ParseSpeedReportReply, r, r->testSpec);
    OfferReportToSpoolAddr(server, kReportPath, "Speed", content, r, status);
    EndReportSnapshot();
  }
  if (r->replyTestId != -1) r->testId = r->replyTestId;
  int32_t id = -1;
  if (status >= 200 && status <= 299) {
    id = r->reportId;
    LogPrintf("Report sent OK after %dms. Id=%d\n", static_cast<int32_t>(GetMsClock() - start),
              id);
  }
  if (reportId != nullptr) *reportId = id;
  return ERR_NONE;
}

EngineError SendSpeedTestReport(SpeedReport* report, const char* server, const char* sid,
                                int32_t* reportId) {
  return PostSpeedReport(report, SpeedReportContent, server, sid, reportId);
}

EngineError SendQualityTestReport(SpeedReport* report, const char* server, const char* sid,
                                  int32_t* reportId) {
  return PostSpeedReport(report, QualityReportContent, server, sid, reportId);
}
