// The VoIP test: paced UDP voice streams both ways at once between the agent and a test server,
// after timed TCP connects (RTT) and the SIP ALG probe; per direction jitter, loss, order,
// discards and MOS; the "voip" report. The handle is the VoipTest pointer; every operation but
// SetVoipTestLocation checks its tag first (-3).
//
// Wire (UDP, big-endian; a 64-bit quantity is u32 0 then the u32 number), every message begins
// with a u16 type and the 8-byte session key (word A, word B):
//   1 start upstream (26)   2 started (10)   3 data up (max(18, bpp))   4 page request (14)
//   5 report page (14 + 4 per entry)   4097 start downstream (24)   4098 started (10)
//   3 data down (max(22, bpp)).
// The session key (from getrandom) decides which datagrams belong to the test, whatever their
// source; each direction's socket accepts only the answers that direction waits for in its
// current state.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/measure/sip_probe.h"
#include "engine/measure/voip_stats.h"
#include "engine/runtime/identity.h"

struct ServerRecord;  // engine/runtime/server_config.h
struct RttSamples;    // engine/runtime/rtt_sampler.h
struct TaskContext;   // engine/runtime/report.h

constexpr uint16_t VOIP_MSG_START_UP = 1;
constexpr uint16_t VOIP_MSG_UP_STARTED = 2;
constexpr uint16_t VOIP_MSG_DATA = 3;
constexpr uint16_t VOIP_MSG_PAGE_REQUEST = 4;
constexpr uint16_t VOIP_MSG_PAGE = 5;
constexpr uint16_t VOIP_MSG_START_DOWN = 4097;
constexpr uint16_t VOIP_MSG_DOWN_STARTED = 4098;

constexpr int32_t kVoipMaxBytesPerPacket = 1468;
constexpr int32_t kVoipPageEntries = 256;
constexpr uint32_t kVoipReplyTimeoutMs = 5000;
constexpr uint32_t kVoipDrainMs = 3000;
constexpr uint32_t kVoipStartTries = 3;
constexpr uint32_t kVoipPageEntryLost = 0xFFFFFFFFu;
constexpr uint32_t kVoipPageEntryStop = 0xFFFFFFFEu;
constexpr int32_t kVoipPacketDetailMax = 5000;

struct VoipTest {
  EngineHandleHead head;
  ServerRecord* testServer = nullptr;
  ServerRecord* reportServer = nullptr;  // null: no report
  char* sid = nullptr;
  std::atomic<uint32_t> ticketDelay{0};
  std::atomic<uint32_t> ticketStart{0};
  std::atomic<TestState> state{TEST_STATE_INITIALISING};
  uint32_t serverAddress = 0;
  uint32_t keyA = 0, keyB = 0;
  int32_t bytesPerPacket = 0;
  int32_t duration = 0;
  int32_t lines = 1;
  int32_t packetsPerSecond = 0;  // all lines together
  int32_t discardMs = 0;
  uint16_t dscp = 0;
  int16_t rttSamples = 5;
  int32_t lossWindow = kVoipDefaultLossWindow;
  uint8_t jitterMethod = 0;
  uint32_t packetsPerTest = 0;
  uint32_t nextPacket = 0;
  std::atomic<uint8_t> downstreamThreads{0};
  uint32_t upSendStart = 0;
  uint32_t runStep = 0;
  uint32_t replyTimeout = kVoipReplyTimeoutMs;
  uint32_t created = 0;
  uint32_t tableFill = 0;
  uint32_t nextReportPage = 0;
  VoipDirectionStats up;
  VoipDirectionStats down;
  ServerRecord* upServer = nullptr;    // each direction's own copy of the test server
  ServerRecord* downServer = nullptr;
  RttSamples* rtt = nullptr;
  uint32_t upMos = 0, downMos = 0;
  int32_t reportTestId = 0;
  int32_t reportId = -1;
  int32_t testSpecId = -1;
  uint8_t proxy = 0;
  TaskContext* task = nullptr;  // remote-agent runs only; not owned
  std::atomic<int32_t> registerTime{-1}, inviteTime{-1}, byeTime{-1};
  std::atomic<int32_t> algResult{-1};
  uint8_t options = 0;
  SipProbe sip;
  uint32_t cseq = 0;
  uint32_t fillerState = 1;        // the upstream filler's generator
  std::atomic<uint8_t> directionFailed{0};  // a direction lacked its configuration or socket
  std::atomic<uint8_t> downstreamStarted{0};
};

// ---- Life cycle ----

// sid and report server may be null or empty (no report without a report server). -5 for an
// empty test server, -4 when a record cannot be made, -15 for packets per second or a duration
// below 1, a size below 0, or packets per second times lines above 300,000.
EngineError CreateVoipTestHandle(VoipTest** handle, const char* sid, const char* testServer,
                                 const char* reportServer, int32_t bytesPerPacket,
                                 int32_t durationSeconds, int32_t packetsPerSecond,
                                 int32_t discardMs, int32_t lines, int32_t dscp,
                                 int32_t registerTest, int32_t inviteTest, int32_t byeTest,
                                 int32_t echo);
// The record itself (the task runner's path); null when the settings are out of range.
VoipTest* CreateVoipTest(const char* sid, const ServerRecord* testServer,
                         const ServerRecord* reportServer, int32_t bytesPerPacket,
                         int32_t durationSeconds, int32_t packetsPerSecond, int32_t discardMs,
                         int32_t lines, int32_t dscp, int32_t registerTest, int32_t inviteTest,
                         int32_t byeTest, int32_t rttSamples, int32_t lossWindow);
EngineError SetVoipTestSipOptions(VoipTest* test, int32_t sipOverUdp, int32_t reportAlg);
EngineError SetVoipTestJitterMethod(VoipTest* test, int32_t method);
EngineError SetVoipTestRttCount(VoipTest* test, int16_t count);
EngineError SetVoipTestTestSpecId(VoipTest* test, int32_t id);
EngineError SetVoipTestProxy(VoipTest* test, int32_t proxy);
EngineError SetVoipTestTestId(VoipTest* test, int32_t id);
EngineError StartVoipTest(VoipTest* test, uint8_t wait);
EngineError TerminateVoipTest(VoipTest* test);
EngineError DeleteVoipTest(VoipTest* test);
void FreeVoipTest(VoipTest** test);
// Runs the whole test on the caller's thread (the task runner's path).
void RunVoipSipAlgTests(VoipTest* test);

// ---- Results ----

EngineError GetVoipTestStatus(VoipTest* test, uint32_t* state);
EngineError GetVoipTestProgress(VoipTest* test, uint32_t* percent);
EngineError GetVoipTestUpJitter(VoipTest* test, int32_t* average, int32_t* maximum);
EngineError GetVoipTestDownJitter(VoipTest* test, int32_t* average, int32_t* maximum);
EngineError GetVoipTestUpPacketStats(VoipTest* test, uint32_t* order, uint32_t* loss,
                                     uint32_t* discards);
EngineError GetVoipTestDownPacketStats(VoipTest* test, uint32_t* order, uint32_t* loss,
                                       uint32_t* discards);
EngineError GetVoipTestSipTimes(VoipTest* test, int32_t* registerMs, int32_t* inviteMs,
                                int32_t* byeMs);
EngineError GetVoipTestSipAlg(VoipTest* test, int32_t* verdict);
EngineError GetVoipTestUpJitterDetail(VoipTest* test, int32_t* out, uint32_t first, uint32_t count);
EngineError GetVoipTestDownJitterDetail(VoipTest* test, int32_t* out, uint32_t first,
                                        uint32_t count);
EngineError GetVoipTestUpLossDetail(VoipTest* test, int32_t* out, uint32_t first, uint32_t count);
EngineError GetVoipTestDownLossDetail(VoipTest* test, int32_t* out, uint32_t first, uint32_t count);
EngineError GetVoipTestUpMos(VoipTest* test, uint32_t* mos);
EngineError GetVoipTestDownMos(VoipTest* test, uint32_t* mos);
// Each out may be null; -7 without an RTT set.
EngineError GetVoipTestRtt(VoipTest* test, int32_t* minMs, int32_t* avgMs, int32_t* maxMs,
                           const int32_t** samples, int32_t* count);
EngineError GetVoipTestTestId(VoipTest* test, int32_t* testId);
EngineError GetVoipTestReportId(VoipTest* test, int32_t* reportId);
EngineError GetVoipTestReportId2(VoipTest* test, int32_t* reportId);
EngineError SetVoipTestLocation(double lat, double lon, double rou, double value1, double value2);

// ---- Building blocks (tests) ----

// The result section's keys after the head (upstream, downstream, common, RTT), as posted.
std::string FormatVoipResultKeys(VoipTest* test);
// The report content function (argument: the VoipTest).
int32_t VoipReportContent(SocketRecord* connection, void* test);
