// The firewall test's handle operations and its task parameters.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "engine/measure/firewall_test.h"
#include "engine/runtime/log.h"
#include "engine/runtime/report.h"
#include "engine/runtime/server_config.h"
#include "engine/runtime/text.h"

void* FirewallTestMain(void* argument);  // firewall_test.cpp

namespace {

FirewallTestHandle* Valid(FirewallTestHandle* h) { return CheckHandle(h, TAG_FIREWALL_TEST); }

// A task block with a last port below its first tests no port.
int64_t RangePorts(const FirewallPortRange* r) {
  const int64_t n = static_cast<int64_t>(r->lastPort) - r->firstPort + 1;
  return n > 0 ? n : 0;
}

void Recount(FirewallTestHandle* h) {
  uint32_t count = 0;
  uint64_t total = 0;
  for (const FirewallPortRange* r = h->ranges; r != nullptr; r = r->next) {
    ++count;
    total += static_cast<uint64_t>(RangePorts(r)) * static_cast<uint64_t>(r->probes);
  }
  h->rangeCount = count;
  h->totalProbes = total;
}

int64_t TotalPorts(const FirewallPortRange* list) {
  int64_t total = 0;
  for (const FirewallPortRange* r = list; r != nullptr; r = r->next) total += RangePorts(r);
  return total;
}

FirewallPortRange* NewRange() {
  FirewallPortRange* r = static_cast<FirewallPortRange*>(calloc(1, sizeof(FirewallPortRange)));
  if (r != nullptr) new (&r->reportId) std::atomic<uint32_t>(0);
  return r;
}

void FreeRangeResults(FirewallPortRange* r) {
  free(r->answerTimes);
  r->answerTimes = nullptr;
  r->answerCount = 0;
  free(r->blockedText);
  r->blockedText = nullptr;
  r->blockedLength = 0;
}

void FreeRanges(FirewallPortRange** head) {
  FirewallPortRange* r = *head;
  while (r != nullptr) {
    FirewallPortRange* next = r->next;
    FreeRangeResults(r);
    free(r->targetHost);
    free(r);
    r = next;
  }
  *head = nullptr;
}

void Append(FirewallPortRange** head, FirewallPortRange* range) {
  FirewallPortRange** at = head;
  while (*at != nullptr) at = &(*at)->next;
  *at = range;
}

// A host name or dotted address as the page's "testto" must be: letters, digits, '-', '.', '_'.
bool PlainHost(const char* host) {
  if (host == nullptr || *host == 0) return false;
  const size_t n = strnlen(host, kFirewallMaxTargetHost + 1);
  if (n > static_cast<size_t>(kFirewallMaxTargetHost)) return false;
  if (host[0] == '-' || host[0] == '.') return false;
  for (size_t i = 0; i < n; ++i) {
    const char c = host[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A decimal number as atoi would read it, saturated to the i32 range instead of overflowing.
int32_t ReadInt(const char* text) {
  if (text == nullptr) return 0;
  while (*text == ' ' || *text == '\t') ++text;
  bool negative = false;
  if (*text == '-' || *text == '+') negative = *text++ == '-';
  int64_t value = 0;
  while (*text >= '0' && *text <= '9') {
    value = value * 10 + (*text++ - '0');
    if (value > INT32_MAX) value = static_cast<int64_t>(INT32_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  if (value < INT32_MIN) value = INT32_MIN;
  return static_cast<int32_t>(value);
}

}  // namespace

// ---- Creation ----

FirewallPortRange* CopyFirewallPortRanges(const FirewallPortRange* list) {
  FirewallPortRange* head = nullptr;
  for (const FirewallPortRange* r = list; r != nullptr; r = r->next) {
    FirewallPortRange* copy = NewRange();
    if (copy == nullptr) break;
    copy->firstPort = r->firstPort;
    copy->lastPort = r->lastPort;
    copy->probes = r->probes;
    copy->udp = r->udp;
    copy->timeoutMs = r->timeoutMs;
    copy->timeoutCheck = r->timeoutCheck;
    copy->targetHost = r->targetHost != nullptr ? strdup(r->targetHost) : nullptr;
    Append(&head, copy);
  }
  return head;
}

FirewallTestHandle* AllocFirewallTest(const FirewallTaskParams* params, const ServerRecord* testServer,
                                      const ServerRecord* reportServer) {
  void* memory = calloc(1, sizeof(FirewallTestHandle));
  if (memory == nullptr) return nullptr;
  FirewallTestHandle* h = static_cast<FirewallTestHandle*>(memory);
  new (&h->head.running) std::atomic<uint8_t>(0);
  new (&h->head.stopRequest) std::atomic<uint8_t>(0);
  new (&h->state) std::atomic<TestState>(TEST_STATE_INITIALISING);
  new (&h->probesDone) std::atomic<uint64_t>(0);
  new (&h->openPorts) std::atomic<uint32_t>(0);
  new (&h->blockedPorts) std::atomic<uint32_t>(0);
  new (&h->testId) std::atomic<int32_t>(0);
  h->head.tag = TAG_FIREWALL_TEST;
  h->testServer = testServer != nullptr ? CopyServerRecord(testServer) : nullptr;
  h->reportServer = reportServer != nullptr ? CopyServerRecord(reportServer) : nullptr;
  if ((testServer != nullptr && h->testServer == nullptr) ||
      (reportServer != nullptr && h->reportServer == nullptr)) {
    DeleteServerRecord(h->testServer);
    DeleteServerRecord(h->reportServer);
    free(h);
    return nullptr;
  }
  if (params != nullptr) {
    h->enabled = params->enabled;
    h->threaded = params->threaded;
    h->fallbackTimeoutMs = params->fallbackTimeoutMs;
    h->defaultTimeoutMs = params->defaultTimeoutMs;
    h->timeoutCheck = params->timeoutCheck;
    h->ranges = CopyFirewallPortRanges(params->ranges);
    Recount(h);
  }
  return h;
}

EngineError CreateFirewallTestEx(FirewallTestHandle** out, const char* sid, const char* testServer,
                                 const char* reportServer, int32_t logEcho, int32_t testSpecId) {
  if (out == nullptr) return ERR_INVALID_PARAM;
  *out = nullptr;
  if (testServer == nullptr) return ERR_INVALID_PARAM;
  ApplyEchoArgument(logEcho);
  ServerRecord* test = CreateServerRecord(testServer);
  ServerRecord* report = reportServer != nullptr ? CreateServerRecord(reportServer) : nullptr;
  FirewallTestHandle* h = nullptr;
  if (test != nullptr && (reportServer == nullptr || report != nullptr)) {
    h = AllocFirewallTest(nullptr, test, report);
  }
  DeleteServerRecord(test);
  DeleteServerRecord(report);
  if (h == nullptr) {
    SetLastEngineError(ERR_NO_RESOURCE);
    return GetLastEngineError();
  }
  h->testSpecId = testSpecId;
  SetFirewallTestSid(h, sid);
  *out = h;
  return ERR_NONE;
}

EngineError CreateFirewallTest(FirewallTestHandle** out, const char* testServer,
                               const char* reportServer, int32_t logEcho) {
  return CreateFirewallTestEx(out, nullptr, testServer, reportServer, logEcho, 0);
}

// ---- Ranges ----

EngineError AddFirewallTestPortRange(FirewallTestHandle* handle, uint8_t udp, int32_t first,
                                     int32_t last, int32_t probes, int32_t timeoutMs, int32_t check,
                                     const char* targetHost) {
  FirewallTestHandle* h = Valid(handle);
  if (h == nullptr) return ERR_INVALID_HANDLE;
  if (h->head.running.load()) return ERR_TEST_BUSY;
  if (last == 0) last = first;
  if (last < first) {
    const int32_t t = first;
    first = last;
    last = t;
  }
  if (probes < 0 || probes > kFirewallMaxProbes || timeoutMs > kFirewallMaxTimeoutMs) {
    return ERR_INVALID_PARAM;
  }
  if (targetHost != nullptr && *targetHost != 0 && !PlainHost(targetHost)) return ERR_INVALID_PARAM;
  const int64_t ports = static_cast<int64_t>(last) - first + 1;
  if (ports > kFirewallMaxPorts || TotalPorts(h->ranges) + ports > kFirewallMaxPorts) {
    return ERR_INVALID_PARAM;
  }
  FirewallPortRange* r = NewRange();
  if (r == nullptr) return ERR_NO_RESOURCE;
  r->firstPort = first;
  r->lastPort = last;
  r->probes = probes;
  r->udp = udp != 0 ? 1 : 0;
  r->timeoutMs = timeoutMs <= 0 ? kFirewallDefaultTimeoutMs : static_cast<uint32_t>(timeoutMs);
  r->timeoutCheck = check != 0 ? 1 : 0;
  if (targetHost != nullptr && *targetHost != 0) {
    r->targetHost = strdup(targetHost);
    if (r->targetHost == nullptr) {
      free(r);
      return ERR_NO_RESOURCE;
    }
  }
  Append(&h->ranges, r);
  Recount(h);
  h->lookupRange = nullptr;
  return ERR_NONE;
}

EngineError AddFirewallTestPorts(FirewallTestHandle* h, uint8_t udp, int32_t first, int32_t last,
                                 int32_t probes) {
  return AddFirewallTestPortRange(h, udp, first, last, probes, kFirewallDefaultTimeoutMs, 0, nullptr);
}

EngineError AddFirewallTestPortsWithCheck(FirewallTestHandle* h, uint8_t udp, int32_t first,
                                          int32_t last, int32_t probes, int32_t timeoutMs,
                                          int32_t check) {
  return AddFirewallTestPortRange(h, udp, first, last, probes, timeoutMs, check, nullptr);
}

EngineError AddFirewallTestPortsToHost(FirewallTestHandle* h, uint8_t udp, int32_t first,
                                       int32_t last, int32_t probes, int32_t timeoutMs,
                                       const char* targetHost) {
  return AddFirewallTestPortRange(h, udp, first, last, probes, timeoutMs, 0, targetHost);
}

// ---- Settings ----

EngineError SetFirewallTestSid(FirewallTestHandle* handle, const char* sid) {
  FirewallTestHandle* h = Valid(handle);
  if (h == nullptr) return ERR_INVALID_HANDLE;
  if (sid == nullptr) {
    char* made = MakeDefaultSid();
    free(h->sid);
    h->sid = made;
  } else {
    SetStringField(&h->sid, sid);
  }
  return ERR_NONE;
}

EngineError SetFirewallTestTestSpecId(FirewallTestHandle* handle, int32_t id) {
  FirewallTestHandle* h = Valid(handle);
  if (h == nullptr) return ERR_INVALID_HANDLE;
  h->testSpecId = id;
  return ERR_NONE;
}

EngineError SetFirewallTestTestId(FirewallTestHandle* handle, int32_t id) {
  FirewallTestHandle* h = Valid(handle);
  if (h == nullptr) return ERR_INVALID_HANDLE;
  h->testId.store(id);
  return ERR_NONE;
}

EngineError SetFirewallTestProxy(FirewallTestHandle* handle, int32_t proxy) {
  FirewallTestHandle* h = Valid(handle);
  if (h == nullptr) return ERR_INVALID_HANDLE;
  h->proxy = proxy != 0 ? 1 : 0;
  return ERR_NONE;
}

EngineError GetFirewallTestTestId(FirewallTestHandle* handle, int32_t* out) {
  FirewallTestHandle* h = Valid(handle);
  if (h == nullptr) return ERR_INVALID_HANDLE;
  if (out != nullptr) *out = h->testId.load();
  return ERR_NONE;
}

EngineError SetFirewallTestDefaultTimeout(FirewallTestHandle* handle, int32_t ms) {
  FirewallTestHandle* h = Valid(handle);
  if (h == nullptr) return ERR_INVALID_HANDLE;
  h->defaultTimeoutMs = ms <= 0 ? kFirewallDefaultTimeoutMs : static_cast<uint32_t>(ms);
  return ERR_NONE;
}

EngineError SetFirewallTestTaskContext(FirewallTestHandle* handle, TaskContext* task) {
  FirewallTestHandle* h = Valid(handle);
  if (h == nullptr) return ERR_INVALID_HANDLE;
  h->taskContext = task;
  return ERR_NONE;
}

// ---- Run ----

EngineError StartFirewallTest(FirewallTestHandle* handle, uint8_t wait) {
  FirewallTestHandle* h = Valid(handle);
  if (h == nullptr) return ERR_INVALID_HANDLE;
  if (h->head.running.load()) return ERR_TEST_BUSY;
  // A second run starts from nothing: counts, results and texts of the first are dropped.
  for (FirewallPortRange* r = h->ranges; r != nullptr; r = r->next) {
    FreeRangeResults(r);
    r->open = r->blocked = 0;
    r->reportId.store(0);
  }
  free(h->udpBlockedText);
  free(h->tcpBlockedText);
  h->udpBlockedText = h->tcpBlockedText = nullptr;
  h->currentRange = nullptr;
  h->probesDone.store(0);
  h->openPorts.store(0);
  h->blockedPorts.store(0);
  h->state.store(TEST_STATE_INITIALISING);
  h->startTime = GetMsClock();
  return StartHandleThread(&h->head, FirewallTestMain, h, wait, &h->state);
}

EngineError TerminateFirewallTest(FirewallTestHandle* handle) {
  FirewallTestHandle* h = Valid(handle);
  if (h == nullptr) return ERR_INVALID_HANDLE;
  return TerminateHandleRun(&h->head);
}

EngineError DeleteFirewallTest(FirewallTestHandle* handle) {
  FirewallTestHandle* h = Valid(handle);
  if (h == nullptr) return ERR_INVALID_HANDLE;
  TerminateFirewallTest(h);
  h->head.tag = 0;
  FreeRanges(&h->ranges);
  free(h->udpBlockedText);
  free(h->tcpBlockedText);
  free(h->sid);
  DeleteServerRecord(h->testServer);
  DeleteServerRecord(h->reportServer);
  free(h);
  return ERR_NONE;
}

// ---- Status ----

EngineError GetFirewallTestStatus(FirewallTestHandle* handle, uint32_t* state) {
  FirewallTestHandle* h = Valid(handle);
  if (h == nullptr) {
    if (state != nullptr) *state = 0;
    return ERR_INVALID_HANDLE;
  }
  if (state != nullptr) *state = h->state.load();
  return ERR_NONE;
}

EngineError GetFirewallTestOpenCount(FirewallTestHandle* handle, uint32_t* out) {
  FirewallTestHandle* h = Valid(handle);
  if (h == nullptr) return ERR_INVALID_HANDLE;
  if (h->state.load() == TEST_STATE_FAILED) return GetLastEngineError();
  if (out != nullptr) *out = h->openPorts.load();
  return ERR_NONE;
}

EngineError GetFirewallTestBlockedCount(FirewallTestHandle* handle, uint32_t* out) {
  FirewallTestHandle* h = Valid(handle);
  if (h == nullptr) return ERR_INVALID_HANDLE;
  if (h->state.load() == TEST_STATE_FAILED) return GetLastEngineError();
  if (out != nullptr) *out = h->blockedPorts.load();
  return ERR_NONE;
}

EngineError GetFirewallTestPortStatus(FirewallTestHandle* handle, int32_t port, uint8_t udp,
                                      int32_t* out) {
  FirewallTestHandle* h = Valid(handle);
  if (h == nullptr) return ERR_INVALID_HANDLE;
  const TestState state = h->state.load();
  if (state <= TEST_STATE_REPORTING) return ERR_TEST_BUSY;
  if (state == TEST_STATE_FAILED) return GetLastEngineError();
  if (state != TEST_STATE_COMPLETE) return ERR_NO_DATA;
  int32_t status = -1;
  if (port >= 1 && port <= 65535) {
    for (const FirewallPortRange* r = h->ranges; r != nullptr && status != 1; r = r->next) {
      if (r->udp != (udp != 0 ? 1 : 0) || port < r->firstPort || port > r->lastPort) continue;
      status = 0;
      if (r->answerTimes == nullptr || r->probes <= 0) continue;
      const int64_t base = (static_cast<int64_t>(port) - r->firstPort) * r->probes;
      for (int32_t k = 0; k < r->probes; ++k) {
        if (base + k < r->answerCount && r->answerTimes[base + k] >= 0) {
          status = 1;
          break;
        }
      }
    }
  }
  if (out != nullptr) *out = status;
  return ERR_NONE;
}

EngineError GetFirewallTestRangeReportId(FirewallTestHandle* handle, int32_t index, uint32_t* out) {
  FirewallTestHandle* h = Valid(handle);
  if (h == nullptr) return ERR_INVALID_HANDLE;
  if (index < 0 || static_cast<uint32_t>(index) >= h->rangeCount) return ERR_INVALID_PARAM;
  const FirewallPortRange* r = h->ranges;
  int32_t i = 0;
  if (h->lookupRange != nullptr && h->lookupIndex <= index) {
    r = h->lookupRange;
    i = h->lookupIndex;
  }
  for (; i < index && r != nullptr; ++i) r = r->next;
  if (r == nullptr) return ERR_INVALID_PARAM;
  h->lookupRange = r;
  h->lookupIndex = index;
  if (out != nullptr) *out = r->reportId.load();
  return ERR_NONE;
}

EngineError GetFirewallTestBlockedPorts(FirewallTestHandle* handle, uint8_t udp, const char** out) {
  if (out != nullptr) *out = nullptr;
  FirewallTestHandle* h = Valid(handle);
  if (h == nullptr) return ERR_INVALID_HANDLE;
  const TestState state = h->state.load();
  if (state == TEST_STATE_FAILED) return GetLastEngineError();
  if (state < TEST_STATE_COMPLETE) return ERR_TEST_BUSY;
  if (state != TEST_STATE_COMPLETE) return ERR_NO_DATA;
  if (out != nullptr) *out = udp ? h->udpBlockedText : h->tcpBlockedText;
  return ERR_NONE;
}

EngineError GetFirewallTestProgress(FirewallTestHandle* handle, int32_t* out) {
  FirewallTestHandle* h = Valid(handle);
  if (h == nullptr) return ERR_INVALID_HANDLE;
  const TestState state = h->state.load();
  int32_t value = -1;
  if (state == TEST_STATE_COMPLETE) {
    value = 100;
  } else if (state == TEST_STATE_FAILED) {
    return GetLastEngineError();
  } else if (state >= TEST_STATE_TESTING && h->totalProbes > 0) {
    const uint64_t pct = h->probesDone.load() * 100 / h->totalProbes;
    value = pct > 100 ? 100 : static_cast<int32_t>(pct);
  }
  if (out != nullptr) *out = value;
  return ERR_NONE;
}

// ---- Task parameters ----

void ResetFirewallTaskParams(FirewallTaskParams* p) {
  if (p == nullptr) return;
  FreeRanges(&p->ranges);
  p->enabled = 0;
  p->threaded = 0;
  p->fallbackTimeoutMs = 0;
  p->defaultTimeoutMs = kFirewallDefaultTimeoutMs;
  p->timeoutCheck = 0;
  p->rangeCount = 0;
}

namespace {

// One '/'-separated field of a task block (empty past the end); the cursor moves past its '/'.
std::string NextField(const char** cursor, const char* end) {
  const char* start = *cursor;
  if (start == nullptr || start >= end) return std::string();
  const char* slash = static_cast<const char*>(memchr(start, '/', static_cast<size_t>(end - start)));
  const char* stop = slash != nullptr ? slash : end;
  *cursor = slash != nullptr ? slash + 1 : end;
  return std::string(start, static_cast<size_t>(stop - start));
}

void ParseTaskBlock(const char* start, const char* end, FirewallTaskParams* out) {
  const char* cursor = start;
  const std::string first = NextField(&cursor, end);
  const std::string last = NextField(&cursor, end);
  const std::string protocol = NextField(&cursor, end);
  const std::string probes = NextField(&cursor, end);
  NextField(&cursor, end);  // not used
  const std::string timeout = NextField(&cursor, end);
  const std::string check = NextField(&cursor, end);
  const std::string host = NextField(&cursor, end);
  int32_t a = ReadInt(first.c_str());
  int32_t b = ReadInt(last.c_str());
  if (b != 0 && a > b) {
    const int32_t t = a;
    a = b;
    b = t;
  }
  FirewallPortRange* r = NewRange();
  if (r == nullptr) return;
  r->firstPort = a;
  r->lastPort = b;
  int32_t p = ReadInt(probes.c_str());
  // Bounded as a page's ranges are: the array of answer times is ports x probes.
  r->probes = p < 0 ? 0 : p > kFirewallMaxProbes ? kFirewallMaxProbes : p;
  r->udp = StartsWithNoCase(protocol.c_str(), "udp") ? 1 : 0;
  int32_t t = ReadInt(timeout.c_str());
  r->timeoutMs = t < 0 ? 0 : t > kFirewallMaxTimeoutMs ? kFirewallMaxTimeoutMs : static_cast<uint32_t>(t);
  r->timeoutCheck = StartsWithNoCase(check.c_str(), "yes") ? 1 : 0;
  if (!host.empty() && PlainHost(host.c_str())) r->targetHost = strdup(host.c_str());
  // A block with last below first (a last of 0) tests no port; more than the test's bound: none.
  if (r->lastPort >= r->firstPort &&
      TotalPorts(out->ranges) + RangePorts(r) > kFirewallMaxPorts) {
    free(r->targetHost);
    free(r);
    return;
  }
  Append(&out->ranges, r);
  ++out->rangeCount;
}

}  // namespace

uint8_t ParseFirewallTaskParams(const char* text, int32_t enable, FirewallTaskParams* out) {
  if (out == nullptr) return 0;
  ResetFirewallTaskParams(out);
  out->enabled = enable != 0 ? 1 : 0;
  if (text == nullptr) return 0;
  std::string all(text);
  size_t pos = 0;
  while (pos <= all.size()) {
    size_t hash = all.find('#', pos);
    if (hash == std::string::npos) hash = all.size();
    const std::string item = all.substr(pos, hash - pos);
    pos = hash + 1;
    char* cursor = const_cast<char*>(item.c_str());
    if (SkipPrefixNoCase(&cursor, "threadtimeout=")) {
      const int32_t v = ReadInt(cursor);
      out->fallbackTimeoutMs = v < 0 ? 0 : v > kFirewallMaxTimeoutMs ? kFirewallMaxTimeoutMs
                                                                     : static_cast<uint32_t>(v);
    } else if (SkipPrefixNoCase(&cursor, "threaded=")) {
      out->threaded = (*cursor == 'Y' || *cursor == 'y') ? 1 : 0;
    } else if (SkipPrefixNoCase(&cursor, "timeoutcheck=")) {
      out->timeoutCheck = (*cursor == 'Y' || *cursor == 'y') ? 1 : 0;
    } else if (SkipPrefixNoCase(&cursor, "testports=")) {
      const char* p = cursor;
      const char* end = p + strlen(p);
      while (p < end) {
        while (p < end && *p == '+') ++p;
        if (p >= end) break;
        const char* plus = static_cast<const char*>(memchr(p, '+', static_cast<size_t>(end - p)));
        const char* blockEnd = plus != nullptr ? plus : end;
        ParseTaskBlock(p, blockEnd, out);
        p = blockEnd;
      }
    }
  }
  return out->threaded;
}

// ---- For the responder ----

const char* BindFirewallPort(uint32_t address, int32_t port, int32_t udp, int32_t* descriptor) {
  if (descriptor != nullptr) *descriptor = -1;
  const int fd = socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return "SOCKERR";
  if (!udp) {
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(address);
  local.sin_port = htons(static_cast<uint16_t>(port));
  if (port < 0 || port > 65535 ||
      bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    close(fd);
    return nullptr;
  }
  if (descriptor != nullptr) *descriptor = fd;
  return nullptr;
}
