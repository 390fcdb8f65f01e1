// The firewall test: which TCP and UDP ports a network path lets through. For every port of a
// list of ranges it asks the test server over HTTP to open the port (unless the range names a
// target host), then probes it: TCP connection attempts, or small UDP datagrams that the
// server echoes. A port whose probes get an answer within a short wait is open, one that stays
// silent or refuses is blocked. Each range is posted as its own "firewall" report.
//
// A TCP probe answers only when its connection completes (SO_ERROR 0): a refusal (RST, a
// reject rule) or an ICMP error is a definite no. UDP probe sockets are connected to the
// probed host and port, so only that peer's datagrams count and an ICMP refusal is no answer.
// A port's wait ends as soon as every probe has its outcome.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/runtime/identity.h"

struct ServerRecord;  // engine/runtime/server_config.h
struct TaskContext;   // engine/runtime/report.h

// ---- Bounds of what a page or a task may ask ----
constexpr int32_t kFirewallMaxProbes = 300;            // probes per port
constexpr int32_t kFirewallMaxTimeoutMs = 120000;      // a range's time-out
constexpr int64_t kFirewallMaxPorts = 131072;          // ports per test, all ranges
constexpr int32_t kFirewallMaxTargetHost = 255;        // target host text
constexpr int32_t kFirewallDefaultTimeoutMs = 2000;
constexpr int32_t kFirewallFirstWaitLimitMs = 9999;    // longer time-outs wait 2000 ms at first
constexpr int32_t kFirewallAfterAnswerMs = 50;         // the wait left after the first answer
constexpr int32_t kFirewallCheckExtraMs = 10000;       // the time-out check's extra wait
constexpr int32_t kFirewallMaxBlockedRuns = 101;
constexpr int32_t kFirewallBlockedPieceBytes = 64;
constexpr int32_t kFirewallMaxTimesPerPort = 300;

struct FirewallPortRange {
  FirewallPortRange* next;
  int32_t firstPort, lastPort;  // inclusive, first <= last
  int32_t probes;
  uint8_t udp;
  char* targetHost;  // owned; set: probes go there and no open-port request is sent
  uint32_t timeoutMs;
  uint8_t timeoutCheck;
  uint32_t token;        // drawn anew for every port
  int32_t* answerTimes;  // (last - first + 1) * probes, port by port; -1 = no answer
  int64_t answerCount;   // entries of answerTimes
  uint32_t open, blocked;
  char* blockedText;  // owned
  uint32_t blockedLength;
  std::atomic<uint32_t> reportId;  // the server's "vqsid=" answer; 0 until one came
};

struct FirewallTaskParams {
  uint8_t enabled;
  uint8_t threaded;
  uint32_t fallbackTimeoutMs;
  uint32_t defaultTimeoutMs;
  uint8_t timeoutCheck;
  FirewallPortRange* ranges;
  uint32_t rangeCount;
};

struct FirewallTestHandle {
  EngineHandleHead head;  // running, stop request, TAG_FIREWALL_TEST
  std::atomic<TestState> state;
  uint8_t enabled;
  uint8_t threaded;
  uint32_t fallbackTimeoutMs;
  uint32_t defaultTimeoutMs;
  uint8_t timeoutCheck;
  FirewallPortRange* ranges;
  uint32_t rangeCount;
  TaskContext* taskContext;
  FirewallPortRange* currentRange;
  uint32_t startTime;
  uint64_t totalProbes;
  std::atomic<uint64_t> probesDone;
  std::atomic<uint32_t> openPorts;
  std::atomic<uint32_t> blockedPorts;
  char* udpBlockedText;
  char* tcpBlockedText;
  ServerRecord* testServer;
  uint32_t serverAddress;  // host order
  char serverAddressText[20];
  ServerRecord* reportServer;
  char* sid;
  int32_t testSpecId;
  std::atomic<int32_t> testId;
  uint8_t proxy;
  // The last range GetFirewallTestRangeReportId found, so that a poller walking the ranges in
  // order does not walk the list from its head for every index (the poller's thread only).
  const FirewallPortRange* lookupRange;
  int32_t lookupIndex;
};

// ---- Handle operations (each checks the tag: -3 for a null or foreign handle) ----

EngineError CreateFirewallTestEx(FirewallTestHandle** out, const char* sid, const char* testServer,
                                 const char* reportServer, int32_t logEcho, int32_t testSpecId);
EngineError CreateFirewallTest(FirewallTestHandle** out, const char* testServer,
                               const char* reportServer, int32_t logEcho);
FirewallTestHandle* AllocFirewallTest(const FirewallTaskParams* params, const ServerRecord* testServer,
                                      const ServerRecord* reportServer);
// last 0: the first port alone; last below first: swapped; time-out <= 0: 2000; check 0/1.
// -15 for probes outside 0-300, a time-out above 120,000 ms, a target host that is not a plain
// host name, or a test that would pass 131,072 ports; -1 while the test runs; -4 without memory.
EngineError AddFirewallTestPortRange(FirewallTestHandle* h, uint8_t udp, int32_t first, int32_t last,
                                     int32_t probes, int32_t timeoutMs, int32_t check,
                                     const char* targetHost);
EngineError AddFirewallTestPorts(FirewallTestHandle* h, uint8_t udp, int32_t first, int32_t last,
                                 int32_t probes);
EngineError AddFirewallTestPortsWithCheck(FirewallTestHandle* h, uint8_t udp, int32_t first,
                                          int32_t last, int32_t probes, int32_t timeoutMs,
                                          int32_t check);
EngineError AddFirewallTestPortsToHost(FirewallTestHandle* h, uint8_t udp, int32_t first,
                                       int32_t last, int32_t probes, int32_t timeoutMs,
                                       const char* targetHost);
EngineError SetFirewallTestSid(FirewallTestHandle* h, const char* sid);
EngineError SetFirewallTestTestSpecId(FirewallTestHandle* h, int32_t id);
EngineError SetFirewallTestTestId(FirewallTestHandle* h, int32_t id);
EngineError SetFirewallTestProxy(FirewallTestHandle* h, int32_t proxy);
EngineError GetFirewallTestTestId(FirewallTestHandle* h, int32_t* out);
EngineError SetFirewallTestDefaultTimeout(FirewallTestHandle* h, int32_t ms);
// Also sets the task context handed to the report head and the post.
EngineError SetFirewallTestTaskContext(FirewallTestHandle* h, TaskContext* task);

// -1 while it runs; -18 (state 8) when the thread cannot start.
EngineError StartFirewallTest(FirewallTestHandle* h, uint8_t wait);
EngineError TerminateFirewallTest(FirewallTestHandle* h);
EngineError DeleteFirewallTest(FirewallTestHandle* h);

EngineError GetFirewallTestStatus(FirewallTestHandle* h, uint32_t* state);
EngineError GetFirewallTestOpenCount(FirewallTestHandle* h, uint32_t* out);
EngineError GetFirewallTestBlockedCount(FirewallTestHandle* h, uint32_t* out);
// 1 answered, 0 in a range but silent, -1 in no range of that protocol (state 7 only).
EngineError GetFirewallTestPortStatus(FirewallTestHandle* h, int32_t port, uint8_t udp, int32_t* out);
EngineError GetFirewallTestRangeReportId(FirewallTestHandle* h, int32_t index, uint32_t* out);
// The text is the handle's; valid until the handle is deleted or started again.
EngineError GetFirewallTestBlockedPorts(FirewallTestHandle* h, uint8_t udp, const char** out);
EngineError GetFirewallTestProgress(FirewallTestHandle* h, int32_t* out);

// ---- Task parameters ----

uint8_t ParseFirewallTaskParams(const char* text, int32_t enable, FirewallTaskParams* out);
void ResetFirewallTaskParams(FirewallTaskParams* params);
// A deep copy of a range list (settings and target host; no results); null for an empty list.
FirewallPortRange* CopyFirewallPortRanges(const FirewallPortRange* list);

// ---- For the responder ----

// A UDP (udp != 0) or TCP socket bound to address (host order) and port: *descriptor, or -1
// when the bind failed (the socket closed). "SOCKERR" when no socket could be made, else null.
const char* BindFirewallPort(uint32_t address, int32_t port, int32_t udp, int32_t* descriptor);

// ---- Pieces of the run and the report (exposed for tests) ----

// The blocked list of a range: runs "a" or "a:b", each followed by ','; at most 101 runs;
// ports outside 1-65535 are never blocked.
void BuildBlockedList(FirewallPortRange* range);
// The report's content function (argument: the handle; its current range is reported).
int32_t FirewallReportContent(struct SocketRecord* connection, void* handle);
// The open-port request's path into out; its length (0 when it does not fit).
int32_t FormatOpenPortPath(char* out, int32_t room, int32_t port, uint32_t threadTimeoutMs,
                           uint8_t udp, const char* serverIp, uint32_t token);
// 1 when the open-port reply body begins with "status=ok" (any case).
int32_t IsOpenPortReplyOk(const char* body, int32_t length);
