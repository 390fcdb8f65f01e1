#include "engine/measure/route_api.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <ctime>

#include "engine/measure/route_test.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/log.h"
#include "engine/runtime/report.h"
#include "engine/runtime/server_config.h"
#include "engine/runtime/text.h"

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

RouteTest* Valid(RouteTest* test) { return CheckHandle(test, TAG_ROUTE_TEST); }

int32_t Bounded(int32_t value, int32_t fallback, int32_t max) {
  if (value < 1) return fallback;
  return value > max ? max : value;
}

void* RouteTestMain(void* argument) {
  RouteTest* test = static_cast<RouteTest*>(argument);
  test->state.store(TEST_STATE_TESTING);
  if (!test->serverText.empty()) {
    RunServerRouteTest(test, 0);
  } else {
    TraceRoute(test, nullptr, 0);
  }
  test->head.running.store(0);
  UnregisterThreadLog();
  return nullptr;
}

// A hop of the reported range, under the lock; -15 outside it.
EngineError HopFor(RouteTest* test, int32_t index, RouteHop** out) {
  if (index < 0 || index >= test->hopCount) return ERR_INVALID_PARAM;
  *out = HopAt(test, index);
  return *out != nullptr ? ERR_NONE : ERR_INVALID_PARAM;
}

void CopyText(const std::string& text, char* out, int32_t room) {
  if (out == nullptr || room <= 0) return;
  const size_t n = text.size() < static_cast<size_t>(room - 1) ? text.size() : static_cast<size_t>(room - 1);
  memcpy(out, text.data(), n);
  out[n] = '\0';
}

template <typename Fn>
EngineError ReadHop(RouteTest* test, int32_t index, Fn fn) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  Guard g(test->lock);
  RouteHop* hop = nullptr;
  const EngineError rc = HopFor(test, index, &hop);
  if (rc != ERR_NONE) return rc;
  fn(hop);
  return ERR_NONE;
}

template <typename Fn>
EngineError ReadProbe(RouteTest* test, int32_t hopIndex, int32_t probeIndex, Fn fn) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  Guard g(test->lock);
  RouteHop* hop = nullptr;
  const EngineError rc = HopFor(test, hopIndex, &hop);
  if (rc != ERR_NONE) return rc;
  if (probeIndex < 0 || probeIndex >= test->pingsPerHop || probeIndex >= hop->probeCount)
    return ERR_INVALID_PARAM;
  fn(hop->probes[probeIndex]);
  return ERR_NONE;
}

template <typename T, typename Fn>
EngineError ReadRoute(RouteTest* test, T* out, Fn fn) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (out == nullptr) return ERR_INVALID_PARAM;
  Guard g(test->lock);
  *out = fn();
  return ERR_NONE;
}

// ---- Report --------------------------------------------------------------------------------

// The query-value encoding of a text, cut to max bytes first.
std::string Encoded(const std::string& text, size_t max) {
  const std::string cut = text.substr(0, max);
  std::string buffer(3 * cut.size() + 1, '\0');
  int32_t position = 0;
  if (!ReportAppendEncoded(buffer.data(), static_cast<int32_t>(buffer.size()), &position, cut.c_str()))
    return std::string();
  buffer.resize(static_cast<size_t>(position));
  return buffer;
}

int32_t PutItem(const std::string& item, char* destination, int32_t room) {
  if (item.empty()) return 0;
  if (item.size() <= static_cast<size_t>(room)) {
    memcpy(destination, item.data(), item.size());
    return static_cast<int32_t>(item.size());
  }
  return room < kReportBufferSize ? kReportSectionFlushFirst : 0;
}

int32_t PercentOf(int32_t perMille) { return (perMille + 5) / 10; }

std::string RouteKeys(RouteTest* t) {
  std::string keys = "&route.ipto=" + Encoded(t->ipto, 64) + "&route.ipfrom=" + Encoded(t->ipfrom, 64) +
                     "&route.enteredname=" + Encoded(t->enteredName, kRouteMaxEnteredName);
  keys += FormatText("&route.dnstime=%d&route.hops=%d&route.endms=%d&route.maxms=%d"
                     "&route.endloss=%d&route.maxloss=%d",
                     t->dnsTime.load(), t->hopCount, t->endMs, t->maxMs, PercentOf(t->endLoss),
                     PercentOf(t->maxLoss));
  return keys;
}

int32_t RouteHeadSection(int32_t index, char* destination, int32_t room, void* context) {
  RouteTest* t = static_cast<RouteTest*>(context);
  if (index == 0) {
    return FormatReportHead(destination, room, t->task, "route", t->ipto.c_str(), t->testSpecId,
                            t->testId.load(), t->sid.empty() ? nullptr : t->sid.c_str(), t->proxy);
  }
  if (index == 1) {
    Guard g(t->lock);
    const std::string keys = RouteKeys(t);
    SetPendingReportText(keys.c_str());
    return PutItem(keys, destination, room);
  }
  if (index == 2 && !t->ticket.empty()) {
    return PutItem("&appletticket=" + Encoded(t->ticket, 255), destination, room);
  }
  return -1;
}

enum DetailList { LIST_MS, LIST_MIN, LIST_MAX, LIST_LOSS, LIST_IPS, LIST_HOPS, LIST_DSF, LIST_NAME };
const char* const kDetailNames[] = {"ms", "minms", "maxms", "loss", "ips", "hops", "dsf", "nname"};

struct DetailContext {
  RouteTest* test;
  DetailList list;
};

std::string DetailItem(const RouteHop* hop, DetailList list) {
  switch (list) {
    case LIST_MS: return FormatText("%d,", hop->avgMs);
    case LIST_MIN: return FormatText("%d,", hop->minMs);
    case LIST_MAX: return FormatText("%d,", hop->maxMs);
    case LIST_LOSS: return FormatText("%d,", hop->loss / 10);
    case LIST_IPS: return std::string(hop->address != 0 ? IPv4ToText(hop->address) : "?") + ",";
    case LIST_HOPS: return FormatText("%d,", hop->hopNumber);
    case LIST_DSF: return FormatText("%d,", hop->ds);
    case LIST_NAME: return (hop->name.empty() ? std::string("-") : Encoded(hop->name, kRouteMaxCleanText)) + ",";
  }
  return std::string();
}

// One hop per index, so that a long name always has the room it needs.
int32_t RouteDetailSection(int32_t index, char* destination, int32_t room, void* context) {
  const DetailContext* c = static_cast<const DetailContext*>(context);
  RouteTest* t = c->test;
  Guard g(t->lock);
  if (index == 0) {
    std::string head = std::string("&detail.") + kDetailNames[c->list] + "=";
    if (HopAt(t, 0) == nullptr || t->hopCount <= 0) head += "-";
    return PutItem(head, destination, room);
  }
  if (index > t->hopCount) return -1;
  const RouteHop* hop = HopAt(t, index - 1);
  if (hop == nullptr) return -1;
  return PutItem(DetailItem(hop, c->list), destination, room);
}

int32_t RouteReportContent(SocketRecord* connection, void* argument) {
  RouteTest* t = static_cast<RouteTest*>(argument);
  int32_t total = SendReportSectionLogged(connection, RouteHeadSection, t);
  if (t->hops != nullptr) {
    for (int32_t list = LIST_MS; list <= LIST_NAME; ++list) {
      DetailContext c{t, static_cast<DetailList>(list)};
      total += SendReportSection(connection, RouteDetailSection, &c);
    }
  }
  return total + SendConsoleAndThreadLog(connection, nullptr);
}

int32_t RouteReportReply(const char* body, int32_t length, void* argument, HttpRequest* request) {
  RouteTest* t = static_cast<RouteTest*>(argument);
  int32_t reportId = -1, testId = -1;
  ParseReportReply(body, length, &reportId, &testId, request);
  t->reportId.store(reportId);
  if (testId != -1) t->testId.store(testId);
  LogPrintf("VqsId=%d\n", reportId);
  return 0;
}

// Runs a section function into text the way the streamer would (a fresh buffer per flush).
void CollectSections(ReportSectionFn fn, void* context, std::string* out) {
  char buffer[kReportBufferSize];
  int32_t held = 0;
  for (int32_t index = 0; index < 100000; ++index) {
    int32_t n = fn(index, buffer + held, kReportBufferSize - held, context);
    if (n == kReportSectionFlushFirst) {
      out->append(buffer, static_cast<size_t>(held));
      held = 0;
      n = fn(index, buffer, kReportBufferSize, context);
    }
    if (n < 0) break;
    held += n;
    if (held >= kReportFlushHeld) {
      out->append(buffer, static_cast<size_t>(held));
      held = 0;
    }
  }
  out->append(buffer, static_cast<size_t>(held));
}

}  // namespace

// ---- Report entry points ------------------------------------------------------------------------

int32_t SendRouteReport(RouteTest* test, ServerRecord* server) {
  if (test == nullptr || server == nullptr) return 0;
  if (test->serverText.empty() && GetServerConfig(server) != 0 && server->clientAddress != 0) {
    Guard g(test->lock);
    test->ipfrom = IPv4ToText(server->clientAddress);
  }
  test->reportId.store(-1);
  return PostTestReport(server, "Route", RouteReportContent, RouteReportReply, test, test->task);
}

int32_t SendRouteReportTo(RouteTest* test, const char* server) {
  if (server == nullptr || *server == '\0') return SendRouteReport(test, test->reportServer);
  ServerRecord* record = CreateServerRecord(server);
  const int32_t status = SendRouteReport(test, record);
  DeleteServerRecord(record);
  return status;
}

std::string BuildRouteReportBody(RouteTest* test) {
  std::string text;
  CollectSections(RouteHeadSection, test, &text);
  for (int32_t list = LIST_MS; list <= LIST_NAME; ++list) {
    DetailContext c{test, static_cast<DetailList>(list)};
    if (test->hops != nullptr) CollectSections(RouteDetailSection, &c, &text);
  }
  return text;
}

// ---- Life cycle ---------------------------------------------------------------------------------

RouteTest* AllocRouteTest(const char* target, const ServerRecord* reportServer) {
  BeginTestLog();
  RouteTest* test = new (std::nothrow) RouteTest();
  if (test == nullptr) return nullptr;
  if (target != nullptr) test->target = target;
  if (reportServer != nullptr) test->reportServer = CopyServerRecord(reportServer);
  srand(static_cast<unsigned>(time(nullptr)));
  test->head.tag = TAG_ROUTE_TEST;
  test->state.store(TEST_STATE_INITIALISING);
  test->lastHopNumberRead = -1;
  return test;
}

void FreeRouteTest(RouteTest* test) {
  if (Valid(test) == nullptr) return;
  test->head.tag = 0;
  FreeRouteHops(test);
  DeleteServerRecord(test->reportServer);
  StringListFree(&test->locations);
  StringListFree(&test->geos);
  StringListFree(&test->names);
  StringListFree(&test->whoisList);
  delete test;
}

void SetRouteTestParameters(RouteTest* test, int32_t pingsPerHop, int32_t pingTimeoutMs,
                            int32_t nodeTimeoutMs, int32_t nullHops) {
  test->pingsPerHop = Bounded(pingsPerHop, kRouteDefaultPingsPerHop, kRouteMaxPingsPerHop);
  test->pingTimeoutMs = Bounded(pingTimeoutMs, 2000, kRouteMaxTimeoutMs);
  test->nodeTimeoutMs = Bounded(nodeTimeoutMs, kRouteDefaultNodeTimeoutMs, kRouteMaxTimeoutMs);
  test->nullHops = Bounded(nullHops, kRouteDefaultNullHops, kRouteMaxNullHops);
}

EngineError CreateRouteTest(RouteTest** handle, const char* sid, const char* target,
                            const char* reportServer, int32_t pingsPerHop, int32_t pingTimeoutMs,
                            int32_t nodeTimeoutMs, int32_t nullHops, int32_t logEcho) {
  if (handle == nullptr) return ERR_INVALID_PARAM;
  *handle = nullptr;
  ApplyEchoArgument(logEcho);
  ServerRecord* record = nullptr;
  if (reportServer != nullptr && *reportServer != '\0') {
    record = CreateServerRecord(reportServer);
    if (record == nullptr) return ERR_NO_RESOURCE;
  }
  RouteTest* test = AllocRouteTest(target, record);
  DeleteServerRecord(record);
  if (test == nullptr) return ERR_NO_RESOURCE;
  SetRouteTestParameters(test, pingsPerHop, pingTimeoutMs, nodeTimeoutMs, nullHops);
  SetRouteTestSid(test, sid);
  if (GetLogEcho()) test->flags.fetch_or(ROUTE_LOG_ECHO);
  *handle = test;
  return ERR_NONE;
}

EngineError SetRouteTestSid(RouteTest* test, const char* sid) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (sid != nullptr) {
    test->sid = sid;
  } else {
    char* text = MakeDefaultSid();
    test->sid = text != nullptr ? text : "";
    free(text);
  }
  return ERR_NONE;
}

EngineError SetRouteTestTestSpecId(RouteTest* test, int32_t id) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  test->testSpecId = id;
  return ERR_NONE;
}

EngineError SetRouteTestTestId(RouteTest* test, int32_t id) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  test->testId.store(id);
  return ERR_NONE;
}

EngineError SetRouteTestProxy(RouteTest* test, uint8_t proxy) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  test->proxy = proxy;
  return ERR_NONE;
}

EngineError SetRouteTestFromServer(RouteTest* test, const char* server) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  test->serverText = server != nullptr ? server : "";
  return ERR_NONE;
}

EngineError SetRouteTestTarget(RouteTest* test, const char* target) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (test->head.running.load()) return ERR_TEST_BUSY;
  test->target = target != nullptr ? target : "";
  return ERR_NONE;
}

EngineError SetRouteTestLocation(double latitude, double longitude, double rou, double value1,
                                 double value2) {
  SetLocation(0, latitude, longitude, rou, value1, value2);
  return ERR_NONE;
}

EngineError StartRouteTest(RouteTest* test, uint8_t wait) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (test->head.running.load()) return ERR_TEST_BUSY;
  test->state.store(TEST_STATE_INITIALISING);
  test->errorCode.store(0);
  test->errorIndex = 0;
  return StartHandleThread(&test->head, RouteTestMain, test, wait, &test->state);
}

EngineError TerminateRouteTest(RouteTest* test) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  return TerminateHandleRun(&test->head);
}

EngineError DeleteRouteTest(RouteTest* test) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  TerminateRouteTest(test);
  FreeRouteTest(test);
  return ERR_NONE;
}

// ---- Reading ------------------------------------------------------------------------------------

EngineError GetRouteTestStatus(RouteTest* test, uint32_t* state) {
  if (Valid(test) == nullptr) {
    if (state != nullptr) *state = 0;
    return ERR_INVALID_HANDLE;
  }
  if (state != nullptr) *state = test->state.load();
  return ERR_NONE;
}

EngineError GetRouteTestProgress(RouteTest* test, int32_t* percent) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (test->state.load() == TEST_STATE_FAILED) return test->errorCode.load();
  if (percent != nullptr) {
    const int32_t p = test->percent.load();
    *percent = p > 100 ? 100 : (p < 0 ? 0 : p);
  }
  return ERR_NONE;
}

EngineError GetRouteTestError(RouteTest* test) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  const TestState state = test->state.load();
  if (state >= TEST_STATE_INITIALISING && state <= TEST_STATE_REPORTING) return ERR_TEST_BUSY;
  if (state == TEST_STATE_FAILED) return test->errorCode.load();
  return ERR_NO_DATA;
}

EngineError GetRouteTestHopCount(RouteTest* test, int32_t* count) {
  return ReadRoute(test, count, [&] { return test->hopCount; });
}
EngineError GetRouteTestPingsPerHop(RouteTest* test, int32_t* count) {
  return ReadRoute(test, count, [&] { return test->pingsPerHop; });
}
EngineError GetRouteTestHopDone(RouteTest* test, int32_t hop, int32_t* done) {
  return ReadHop(test, hop, [&](RouteHop* h) { if (done) *done = (h->flags & HOP_FINISHED) ? 1 : 0; });
}
EngineError GetRouteTestHopNumber(RouteTest* test, int32_t hop, int32_t* number) {
  return ReadHop(test, hop, [&](RouteHop* h) { if (number) *number = h->hopNumber; });
}
EngineError GetRouteTestHopAvgMs(RouteTest* test, int32_t hop, int32_t* ms) {
  return ReadHop(test, hop, [&](RouteHop* h) { if (ms) *ms = h->avgMs; });
}
EngineError GetRouteTestHopMaxMs(RouteTest* test, int32_t hop, int32_t* ms) {
  return ReadHop(test, hop, [&](RouteHop* h) { if (ms) *ms = h->maxMs; });
}
EngineError GetRouteTestHopMinMs(RouteTest* test, int32_t hop, int32_t* ms) {
  return ReadHop(test, hop, [&](RouteHop* h) { if (ms) *ms = h->minMs; });
}
EngineError GetRouteTestHopLoss(RouteTest* test, int32_t hop, int32_t* perMille) {
  return ReadHop(test, hop, [&](RouteHop* h) { if (perMille) *perMille = h->loss; });
}
EngineError GetRouteTestHopDsf(RouteTest* test, int32_t hop, int32_t* ds) {
  return ReadHop(test, hop, [&](RouteHop* h) { if (ds) *ds = h->ds; });
}
EngineError GetRouteTestHopName(RouteTest* test, int32_t hop, char* out, int32_t room) {
  return ReadHop(test, hop, [&](RouteHop* h) { CopyText(h->name, out, room); });
}
EngineError GetRouteTestHopWhois(RouteTest* test, int32_t hop, char* out, int32_t room) {
  return ReadHop(test, hop, [&](RouteHop* h) { CopyText(h->whois, out, room); });
}
EngineError GetRouteTestHopGeo(RouteTest* test, int32_t hop, char* out, int32_t room) {
  return ReadHop(test, hop, [&](RouteHop* h) { CopyText(h->geo, out, room); });
}
EngineError GetRouteTestProbe(RouteTest* test, int32_t hop, int32_t probe, RouteProbe* out) {
  return ReadProbe(test, hop, probe, [&](const RouteProbe& p) { if (out) *out = p; });
}
EngineError GetRouteTestProbeStatus(RouteTest* test, int32_t hop, int32_t probe, int32_t* status) {
  return ReadProbe(test, hop, probe, [&](const RouteProbe& p) { if (status) *status = p.status; });
}
EngineError GetRouteTestProbeMs(RouteTest* test, int32_t hop, int32_t probe, int32_t* ms) {
  return ReadProbe(test, hop, probe, [&](const RouteProbe& p) {
    if (ms) *ms = p.status >= 0 ? static_cast<int32_t>(p.replyTick - p.sendTick) : -1;
  });
}

EngineError GetRouteTestHopAddress(RouteTest* test, int32_t hop, int32_t probe, char* out,
                                   int32_t* length) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (length == nullptr) return ERR_INVALID_PARAM;
  Guard g(test->lock);
  RouteHop* h = nullptr;
  EngineError rc = HopFor(test, hop, &h);
  if (rc != ERR_NONE) return rc;
  uint32_t address = h->address;
  if (!h->serverValues && probe >= 0) {
    if (probe >= h->probeCount) return ERR_INVALID_PARAM;
    address = h->probes[probe].replyAddress;
  }
  if (address == 0) {
    *length = 0;
    return ERR_NONE;
  }
  const std::string text = IPv4ToText(address);
  CopyText(text, out, *length);
  *length = static_cast<int32_t>(text.size()) + 1;
  return ERR_NONE;
}

EngineError GetRouteTestEndMs(RouteTest* test, int32_t* ms) {
  return ReadRoute(test, ms, [&] { return test->endMs; });
}
EngineError GetRouteTestMaxMs(RouteTest* test, int32_t* ms) {
  return ReadRoute(test, ms, [&] { return test->maxMs; });
}
EngineError GetRouteTestEndLoss(RouteTest* test, int32_t* perMille) {
  return ReadRoute(test, perMille, [&] { return test->endLoss; });
}
EngineError GetRouteTestMaxLoss(RouteTest* test, int32_t* perMille) {
  return ReadRoute(test, perMille, [&] { return test->maxLoss; });
}
EngineError GetRouteTestDnsTime(RouteTest* test, int32_t* ms) {
  return ReadRoute(test, ms, [&] { return test->dnsTime.load(); });
}
EngineError GetRouteTestIpTo(RouteTest* test, char* out, int32_t room) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  Guard g(test->lock);
  CopyText(test->ipto, out, room);
  return ERR_NONE;
}
EngineError GetRouteTestIpFrom(RouteTest* test, char* out, int32_t room) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  Guard g(test->lock);
  CopyText(test->ipfrom, out, room);
  return ERR_NONE;
}
EngineError GetRouteTestEnteredName(RouteTest* test, char* out, int32_t room) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  Guard g(test->lock);
  CopyText(test->enteredName, out, room);
  return ERR_NONE;
}
EngineError GetRouteTestReportId(RouteTest* test, int32_t* id) {
  return ReadRoute(test, id, [&] { return test->reportId.load(); });
}
EngineError GetRouteTestTestId(RouteTest* test, int32_t* id) {
  return ReadRoute(test, id, [&] { return test->testId.load(); });
}

EngineError PostRouteTestReport(RouteTest* test, const char* server, const char* sid,
                                int32_t* reportId) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (reportId != nullptr) *reportId = -1;
  const TestState state = test->state.load();
  if (test->head.running.load()) return ERR_TEST_BUSY;
  if (state == TEST_STATE_FAILED) return test->errorCode.load();
  if (test->hops == nullptr) return ERR_NO_DATA;
  if (sid != nullptr) test->sid = sid;
  SendRouteReportTo(test, server);
  if (reportId != nullptr) *reportId = test->reportId.load();
  return ERR_NONE;
}
