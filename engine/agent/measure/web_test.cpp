// Web page test: timed GETs of one page and the "web" report.
#include "engine/agent/measure/web_test.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/agent/measure/report_pieces.h"
#include "engine/agent/measure/test_progress.h"
#include "engine/runtime/agent_state.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/http_client.h"
#include "engine/runtime/log.h"
#include "engine/runtime/report.h"
#include "engine/runtime/server_config.h"
#include "engine/runtime/text.h"

namespace {

WebTest* Valid(WebTest* test) { return CheckHandle(test, TAG_WEB_TEST); }

bool Stopping(const WebTest* test) {
  return test->head.stopRequest.load() != 0 || IsStopAllSet() != 0;
}

// A text that may go into a request line or header: bounded, no CR, LF.
bool SafeText(const char* text) {
  if (text == nullptr) return true;
  const size_t n = strnlen(text, kWebMaxTextLength + 1);
  if (n > static_cast<size_t>(kWebMaxTextLength)) return false;
  return strpbrk(text, "\r\n") == nullptr;
}

// Per fetch: the bytes received before the final attempt (a redirect resets the attempt but not
// the client's running count).
struct FetchContext {
  uint64_t bytesBefore;
};

int32_t DropBody(const char*, int32_t, void*, HttpRequest*) { return 0; }

int32_t NoteRedirect(const HttpRequest* request, const char*, uint16_t, const char*) {
  auto* context = static_cast<FetchContext*>(request->argument);
  if (context != nullptr) context->bytesBefore = request->bytesReceived;
  return 1;
}

void FetchRow(WebTest* test, WebFetchResult* row) {
  *row = WebFetchResult{};
  bool complete = false;
  if (ResolveHostIPv4(test->host) != 0) {
    FetchContext context{0};
    HttpRequest* request = CreateHttpRequest(test->host, DropBody, &context, nullptr);
    if (request != nullptr) {
      request->timeoutMs = test->timeout;
      request->redirectFn = NoteRedirect;
      const int32_t status = HttpGetWithRequest(request, test->port, test->path);
      if (status == 200) {
        row->total = request->lastDataTick - request->createdTick;
        row->connect = request->connectMs;
        row->find = request->firstDataTick - (request->createdTick + request->connectMs);
        row->read = request->lastDataTick - request->firstDataTick;
        const uint64_t bytes = request->bytesReceived - context.bytesBefore;
        row->bytes = bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
        row->redirects = request->redirectCount;
        complete = (request->flags & kHttpComplete) != 0;
        row->rate = row->read == 0 ? 0
                                   : static_cast<uint32_t>((bytes * 8 * 10 + row->read / 2) / row->read);
      } else {
        LogPrintf("Http test failed. GET returned %d\n", status);
      }
      FreeHttpRequest(request);
    }
  }
  // A reply cut off by the time-out ends before its last byte: slower than the time-out.
  row->failure = row->bytes == 0 || !complete ? 100 : row->total < test->timeout ? 0 : 100;
  LogPrintf("Latency: Total=%ums, Connect=%ums, Find=%ums, Read=%ums\nFailure=%u, Redirects=%u "
            "Bytes read = %u[%u.%ukbps]\n\n",
            row->total, row->connect, row->find, row->read, row->failure, row->redirects,
            row->bytes, row->rate / 10, row->rate % 10);
}

void Summarise(WebTest* test) {
  uint64_t sums[8] = {};
  uint64_t failures = 0;
  uint32_t good = 0;
  for (uint32_t i = 0; i < test->fetches; ++i) {
    const WebFetchResult& r = test->rows[i];
    failures += r.failure;
    if (r.failure != 0) continue;
    ++good;
    sums[0] += r.total;
    sums[1] += r.connect;
    sums[2] += r.find;
    sums[3] += r.read;
    sums[4] += r.redirects;
    sums[6] += r.bytes;
    sums[7] += r.rate;
  }
  WebFetchResult& s = test->summary;
  s = WebFetchResult{};
  // Every fetch failed: the averages stay 0.
  if (good > 0) {
    s.total = static_cast<uint32_t>(sums[0] / good);
    s.connect = static_cast<uint32_t>(sums[1] / good);
    s.find = static_cast<uint32_t>(sums[2] / good);
    s.read = static_cast<uint32_t>(sums[3] / good);
    s.redirects = static_cast<uint32_t>(sums[4] > UINT32_MAX ? UINT32_MAX : sums[4]);
    s.bytes = static_cast<uint32_t>(sums[6] / good);
    s.rate = static_cast<uint32_t>(sums[7] / good);
  }
  s.failure = test->fetches > 0 ? static_cast<uint32_t>(failures / test->fetches) : 100;
  LogPrintf("\nSummary results\n");
  LogPrintf("Latency: Total=%ums, Connect=%ums, Find=%ums, Read=%ums\nFailure=%u, Redirects=%u "
            "Bytes read = %u[%u.%ukbps]\n\n",
            s.total, s.connect, s.find, s.read, s.failure, s.redirects, s.bytes, s.rate / 10,
            s.rate % 10);
}

// ---- Report --------------------------------------------------------------------------------

// The page path without its leading slashes, encoded for the query.
std::string UrlItem(const WebTest* test, const char* key) {
  const char* p = test->path != nullptr ? test->path : "";
  while (*p == '/') ++p;
  return std::string("&") + key + "=/" + EncodeReportItem(p);
}

std::string SummaryKeys(const WebTest* test) {
  const WebFetchResult& s = test->summary;
  return FormatText("&web.latency=%u&web.failure=%u", s.total, s.failure) + UrlItem(test, "web.url") +
         FormatText("&web.connect=%u&web.find=%u&web.read=%u&web.pagesize=%u&web.kbsec=%u.%u",
                s.connect, s.find, s.read, static_cast<uint32_t>((uint64_t{s.bytes} + 500) / 1000),
                s.rate / 10, s.rate % 10);
}

int32_t HeadOnly(int32_t index, char* destination, int32_t room, void* context) {
  const auto* test = static_cast<const WebTest*>(context);
  if (test == nullptr || index != 0) return -1;
  return FormatReportHead(destination, room, test->taskContext, "web", test->host,
                          test->testSpecId, test->testId, test->sid,
                          static_cast<uint8_t>(test->proxy));
}

int32_t HeadSection(int32_t index, char* destination, int32_t room, void* context) {
  const auto* test = static_cast<const WebTest*>(context);
  if (test == nullptr) return -1;
  if (index == 0) return HeadOnly(0, destination, room, context);
  if (index == 1) {
    const std::string keys = SummaryKeys(test);
    SetPendingReportText(keys.c_str());
    return PutReportPiece(keys, destination, room);
  }
  return -1;
}

// Lists: 7 lists, each a key then one item per fetch; the url once between.
int32_t ListSection(int32_t index, char* destination, int32_t room, void* context) {
  const auto* test = static_cast<const WebTest*>(context);
  if (test == nullptr || index < 0 || test->rows == nullptr) return -1;
  static const char* const kKeys[] = {"failure", "latency", "connect", "find", "read",
                                      "pagesize", "kbsec"};
  const uint32_t per = test->fetches + 1;
  const uint32_t list = static_cast<uint32_t>(index) / per;
  const uint32_t item = static_cast<uint32_t>(index) % per;
  if (list >= 7) return -1;
  std::string piece;
  if (item == 0) {
    if (list == 2) piece = UrlItem(test, "detail.url");
    piece += FormatText("&detail.%s=", kKeys[list]);
    return PutReportPiece(piece, destination, room);
  }
  const WebFetchResult& r = test->rows[item - 1];
  switch (list) {
    case 0: piece = FormatText("%u,", r.failure); break;
    case 1: piece = FormatText("%u,", r.total); break;
    case 2: piece = FormatText("%u,", r.connect); break;
    case 3: piece = FormatText("%u,", r.find); break;
    case 4: piece = FormatText("%u,", r.read); break;
    case 5: piece = FormatText("%u,", static_cast<uint32_t>((uint64_t{r.bytes} + 500) / 1000)); break;
    default: piece = FormatText("%u.%u,", r.rate / 10, r.rate % 10); break;
  }
  return PutReportPiece(piece, destination, room);
}

int32_t WebReportContent(SocketRecord* connection, void* context) {
  auto* test = static_cast<WebTest*>(context);
  if (test == nullptr) return 0;
  int32_t total = SendReportSectionLogged(connection, HeadSection, test);
  total += SendReportSection(connection, ListSection, test);
  return total + SendConsoleAndThreadLog(connection, nullptr);
}

void* TestThread(void* argument) {
  HTTPTest(static_cast<WebTest*>(argument));
  UnregisterThreadLog();
  static_cast<WebTest*>(argument)->head.running.store(0);
  return nullptr;
}

// Fetches from count or duration; 1 to 100,000.
uint32_t PlannedFetches(uint32_t count, uint32_t duration, uint32_t interval) {
  uint64_t n = count;
  if (n == 0) n = interval == 0 ? 1 : uint64_t{duration} * 60000u / interval;
  if (n < 1) n = 1;
  if (n > kWebMaxFetches) n = kWebMaxFetches;
  return static_cast<uint32_t>(n);
}

// Splits "host:port" into the host text and the port.
void TakeHost(WebTest* test, const char* host) {
  std::string text = host != nullptr ? host : "";
  const size_t colon = text.rfind(':');
  test->port = 80;
  if (colon != std::string::npos && colon + 1 < text.size() &&
      strspn(text.c_str() + colon + 1, "0123456789") == text.size() - colon - 1) {
    const long port = strtol(text.c_str() + colon + 1, nullptr, 10);
    if (port >= 1 && port <= 65535) test->port = static_cast<uint16_t>(port);
    text.resize(colon);
  }
  SetStringField(&test->host, text.c_str());
}

}  // namespace

void HTTPTest(WebTest* test) {
  if (Valid(test) == nullptr) return;
  test->state.store(TEST_STATE_TESTING);
  LogPrintf("\nStarting HTTP Test to %s\n", test->host != nullptr ? test->host : "");
  if (test->path != nullptr) LogPrintf("URL           = %s\n", test->path);
  LogPrintf("Duration      = %umins\n", test->duration);
  LogPrintf("Test interval = %ums\n", test->interval);
  LogPrintf("Test timeout  = %ums\n", test->timeout);
  if (test->count != 0) LogPrintf("Max Tests\t\t= %u\n", test->count);
  test->fetches = PlannedFetches(test->count, test->duration, test->interval);
  free(test->rows);
  test->rows = static_cast<WebFetchResult*>(calloc(test->fetches, sizeof(WebFetchResult)));
  if (test->rows == nullptr) {
    SetLastEngineError(ERR_NO_RESOURCE);
    test->state.store(TEST_STATE_FAILED);
    return;
  }
  test->startTime = GetMsClock();
  for (uint32_t i = 0; i < test->fetches;) {
    if (Stopping(test)) {
      SetLastEngineError(ERR_TERMINATED);
      test->state.store(TEST_STATE_TERMINATED);
      break;
    }
    const uint32_t elapsed = GetMsClock() - test->startTime;
    if (uint64_t{elapsed} >= uint64_t{test->interval} * i) {
      LogPrintf("\nHTTPTest: Seq %u started at %u\n", i + 1, elapsed);
      FetchRow(test, &test->rows[i]);
      ++i;
    } else {
      SleepMs(10);
    }
  }
  Summarise(test);
  if (test->state.load() == TEST_STATE_TESTING && !Stopping(test)) {
    if (test->reportServer != nullptr) {
      test->state.store(TEST_STATE_REPORTING);
      PostWebResults(test);
    }
    test->resultsReady.store(1);
    test->state.store(TEST_STATE_COMPLETE);
  }
}

EngineError CreateWebTest(WebTest** out, const char* sid, const char* host, const char* path,
                          const char* reportServer, const char* user, const char* password,
                          uint32_t duration, uint32_t interval, uint32_t timeout, int32_t echo) {
  if (out == nullptr) return ERR_INVALID_PARAM;
  *out = nullptr;
  ApplyEchoArgument(echo);
  if (host == nullptr || *host == '\0') return ERR_INVALID_PARAM;
  for (const char* text : {sid, host, path, reportServer, user, password})
    if (!SafeText(text)) return ERR_INVALID_PARAM;
  if (timeout > kWebMaxTimeoutMs) return ERR_INVALID_PARAM;
  auto* test = static_cast<WebTest*>(calloc(1, sizeof(WebTest)));
  if (test == nullptr) return ERR_NO_RESOURCE;
  test->head.tag = TAG_WEB_TEST;
  test->state.store(TEST_STATE_INITIALISING);
  TakeHost(test, host);
  SetStringField(&test->path, path != nullptr && *path != '\0' ? path : "/");
  if (test->path == nullptr) SetStringField(&test->path, "/");
  SetStringField(&test->user, user);
  SetStringField(&test->password, password);
  test->duration = duration;
  test->interval = interval;
  test->timeout = timeout;
  test->testSpecId = -1;
  test->reportId = -1;
  if (sid != nullptr && *sid != '\0') {
    SetStringField(&test->sid, sid);
  } else {
    test->sid = MakeDefaultSid();
  }
  if (reportServer != nullptr && *reportServer != '\0') {
    test->reportServer = CreateServerRecord(reportServer);
    if (test->reportServer == nullptr) {
      DeleteWebTest(test);
      return GetLastEngineError() != 0 ? GetLastEngineError() : ERR_NO_RESOURCE;
    }
  }
  test->fetches = PlannedFetches(0, duration, interval);
  *out = test;
  return 0;
}

EngineError SetWebTestCount(WebTest* test, uint32_t count) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (count > kWebMaxFetches) return ERR_INVALID_PARAM;
  test->count = count;
  test->fetches = PlannedFetches(count, test->duration, test->interval);
  return 0;
}

EngineError StartWebTest(WebTest* test, uint8_t join) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (test->head.running.load()) return ERR_TEST_BUSY;
  test->resultsReady.store(0);
  test->state.store(TEST_STATE_INITIALISING);
  return StartHandleThread(&test->head, TestThread, test, join, &test->state);
}

EngineError TerminateWebTest(WebTest* test) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  return TerminateHandleRun(&test->head);
}

EngineError DeleteWebTest(WebTest* test) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  TerminateHandleRun(&test->head);
  test->head.tag = 0;
  DeleteServerRecord(test->reportServer);
  free(test->sid);
  free(test->host);
  free(test->path);
  free(test->user);
  free(test->password);
  free(test->rows);
  free(test);
  return 0;
}

EngineError GetWebTestState(WebTest* test, uint32_t* state) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (state != nullptr) *state = test->state.load();
  return 0;
}

EngineError GetWebTestStatus(WebTest* test) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  return StatusForState(test->state.load(), test->resultsReady.load() != 0);
}

EngineError GetWebTestProgress(WebTest* test, int32_t* percent) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  return IntervalTestProgress(test->state.load(), test->fetches, test->interval, test->timeout,
                              test->startTime, percent);
}

EngineError GetWebFetchCount(WebTest* test, uint32_t* count) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (count != nullptr) *count = test->fetches;
  return 0;
}

namespace {
const WebFetchResult* Row(WebTest* test, uint32_t index) {
  if (test->rows == nullptr || index >= test->fetches || test->head.running.load()) return nullptr;
  return &test->rows[index];
}
void PutLatency(const WebFetchResult* r, uint32_t* total, uint32_t* connect, uint32_t* find,
                uint32_t* read) {
  if (total != nullptr) *total = r->total;
  if (connect != nullptr) *connect = r->connect;
  if (find != nullptr) *find = r->find;
  if (read != nullptr) *read = r->read;
}
}  // namespace

EngineError GetWebFetchLatency(WebTest* test, uint32_t index, uint32_t* total, uint32_t* connect,
                               uint32_t* find, uint32_t* read) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  const WebFetchResult* r = Row(test, index);
  if (r == nullptr) return ERR_NO_DATA;
  PutLatency(r, total, connect, find, read);
  return 0;
}

EngineError GetWebFetchFailure(WebTest* test, uint32_t index, uint32_t* failure) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  const WebFetchResult* r = Row(test, index);
  if (r == nullptr) return ERR_NO_DATA;
  if (failure != nullptr) *failure = r->failure;
  return 0;
}

EngineError GetWebFetchSize(WebTest* test, uint32_t index, uint32_t* bytes, uint32_t* rate) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  const WebFetchResult* r = Row(test, index);
  if (r == nullptr) return ERR_NO_DATA;
  if (bytes != nullptr) *bytes = r->bytes;
  if (rate != nullptr) *rate = r->rate >> 3;
  return 0;
}

EngineError GetWebSummaryLatency(WebTest* test, uint32_t* total, uint32_t* connect,
                                 uint32_t* find, uint32_t* read) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  PutLatency(&test->summary, total, connect, find, read);
  return 0;
}

EngineError GetWebSummaryFailure(WebTest* test, uint32_t* failure) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (failure != nullptr) *failure = test->summary.failure;
  return 0;
}

EngineError GetWebSummarySize(WebTest* test, uint32_t* bytes, uint32_t* rate) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (bytes != nullptr) *bytes = test->summary.bytes;
  if (rate != nullptr) *rate = test->summary.rate >> 3;
  return 0;
}

EngineError GetWebReportId(WebTest* test, int32_t* id) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (id != nullptr) *id = test->reportId;
  return 0;
}

EngineError GetWebTestId(WebTest* test, int32_t* id) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (id != nullptr) *id = test->testId;
  return 0;
}

EngineError SetWebTestId(WebTest* test, int32_t id) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  test->testId = id;
  return 0;
}

EngineError SetWebTestSpecId(WebTest* test, int32_t id) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  test->testSpecId = id;
  return 0;
}

EngineError SetWebProxyFlag(WebTest* test, int32_t proxy) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  test->proxy = proxy;
  return 0;
}

EngineError SetWebTestSid(WebTest* test, const char* sid) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (!SafeText(sid)) return ERR_INVALID_PARAM;
  SetStringField(&test->sid, sid);
  return 0;
}

EngineError SetWebLocation(WebTest* test, uint32_t validitySeconds, double latitude,
                           double longitude, double rou) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  SetLocation(validitySeconds, latitude, longitude, rou, 0, 0);
  return 0;
}

EngineError PostWebResults(WebTest* test) {
  if (Valid(test) == nullptr) return ERR_INVALID_HANDLE;
  if (test->reportServer == nullptr) return ERR_INVALID_PARAM;
  const int32_t status = PostTestReport(test->reportServer, "web", WebReportContent,
                                        KeepReportIds<WebTest>, test, test->taskContext);
  return status > 0 ? 0 : ERR_SERVER_UNREACHABLE;
}

void RunWebTestTask(const WebTestBlock* block, TaskContext* task, const char* reportServer) {
  if (block == nullptr || block->enable == 0 || IsStopAllSet()) return;
  std::string host = block->host != nullptr ? block->host : "";
  if (block->port != 0 && block->port != 80 && host.find(':') == std::string::npos)
    host += ":" + std::to_string(block->port);
  WebTest* test = nullptr;
  if (CreateWebTest(&test, nullptr, host.c_str(), block->path, reportServer, block->user,
                    block->password, block->duration, block->interval, block->timeout, -1) != 0)
    return;
  test->taskContext = task;
  SetWebTestCount(test, block->count);
  test->head.running.store(1);
  HTTPTest(test);
  test->head.running.store(0);
  DeleteWebTest(test);
}
