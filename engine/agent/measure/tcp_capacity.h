// TCP capacity test: how much TCP throughput a path carries and over how many parallel
// connections. It measures the round-trip time by timed connects, estimates (or is told) the
// capacity, measures one connection alone, then runs phases of more and more parallel raw
// download streams from the test server's TCP speed port until the total stops rising, judging
// each phase's efficiency against an equilibrium speed. Handle API; it posts no report.
//
// At most one test per direction exists at a time (the slots are taken by compare-and-swap).
// Upload sessions send as the speed test's raw upload and count the bytes the kernel reports as
// acknowledged (TCP_INFO), since the raw upload report has no per-phase view.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/measure/tcp_metrics.h"
#include "engine/runtime/identity.h"
#include "engine/runtime/text.h"

struct ServerRecord;
struct RttSamples;

constexpr uint32_t kTcpCapacityDownload = 0;
constexpr uint32_t kTcpCapacityUpload = 1;
constexpr uint32_t kTcpCapacityDefaultFinalMs = 4000;
constexpr uint32_t kTcpCapacityDefaultPreTestMs = 2000;
constexpr uint32_t kTcpCapacityDefaultPhases = 8;
constexpr uint32_t kTcpCapacityDefaultSingleEfficiency = 80;
constexpr uint32_t kTcpCapacityDefaultPhaseEfficiency = 50;
constexpr uint64_t kTcpCapacityDefaultDataLimit = 102000000;
constexpr uint32_t kTcpCapacityMaxSessions = 64;
constexpr uint32_t kTcpCapacityMaxPhaseMs = 60000;
// A session that reads nothing for this long ends (one empty 100 ms read is normal on a slow
// path).
constexpr uint32_t kTcpCapacitySilenceMs = 2000;

struct TcpCapacityPhase {
  TcpCapacityPhase* next;
  uint32_t sessions;
  uint32_t throughput;   // kbps, total of the best run
  uint32_t average;      // kbps per session
  uint32_t efficiency;   // %
  uint32_t retransmits;  // sum of the sessions' tcptxpretx
  uint32_t ok;           // efficiency >= the capacity-phase efficiency (final processing)
};

struct TcpCapacityTest;

struct TcpCapacitySession {
  TcpCapacityTest* owner;
  uint32_t direction;
  uint32_t index;
  uint32_t phaseLength;
  std::atomic<uint8_t> done;
  std::atomic<uint8_t> running;  // the thread's own flag, cleared as its last act
  int32_t connectTime;           // ms, -1 when failed
  int32_t largestGap;            // ms between two reads, -1 until known
  uint32_t measureStart;
  std::atomic<uint32_t> slowStart;  // ms, 0 until known
  uint32_t measuredMs;
  uint64_t measuredBytes;
  uint64_t totalBytes;
  NameValueParser parser;
  TcpMetrics metrics;
  std::atomic<int32_t> error;  // -5 when the connection failed
};

struct TcpCapacityTest {
  EngineHandleHead head;
  ServerRecord* server;
  int32_t echo;
  std::atomic<TestState> state;
  uint32_t direction;
  uint32_t finalPhaseMs;
  uint32_t preTestPhaseMs;
  uint32_t expectedCapacity;  // kbps, 0 = estimate it
  uint32_t finalStartBandwidth;
  uint32_t phaseTarget;       // number of test phases
  uint32_t singleEfficiency;
  uint32_t phaseEfficiency;
  uint32_t endOnLowEfficiency;
  uint32_t confirmationsRequired;
  std::atomic<uint32_t> ticketDelayMs;
  std::atomic<uint32_t> ticketStartMs;
  uint32_t serverAddress;
  char serverAddressText[20];
  uint16_t downloadPort, uploadPort, httpPort;
  uint64_t dataLimit;
  uint32_t qmvVersion;
  uint32_t receiveBuffer, sendBuffer;
  std::atomic<uint8_t> measureFlag, endFlag;
  RttSamples* rtt;
  uint32_t rttMs;
  uint32_t routeSpeed;
  uint32_t equilibrium;
  uint32_t estimate;
  uint32_t measured;
  uint32_t singleSocket;
  std::atomic<int32_t> bestThroughput;  // -1 after start
  uint32_t bestSessions;
  std::atomic<int32_t> progress;        // -1 after start
  uint32_t confirmationsUsed;
  TcpCapacityPhase* phases;
  uint32_t phaseCount;
  int32_t failure;  // a session's error code in the current phase
  std::atomic<uint8_t> resultsReady;
};

EngineError CreateTcpCapacityTest(uint32_t direction, TcpCapacityTest** out, const char* server,
                                  uint32_t finalPhaseMs, uint32_t preTestPhaseMs,
                                  uint32_t expectedCapacity, uint32_t finalStartBandwidth,
                                  uint32_t phases, uint32_t singleEfficiency,
                                  uint32_t phaseEfficiency, uint32_t endOnLowEfficiency,
                                  uint32_t confirmations, int32_t echo);
EngineError StartTcpCapacityTest(TcpCapacityTest* test, uint8_t join);
EngineError TerminateTcpCapacityTest(TcpCapacityTest* test);
EngineError DeleteTcpCapacityTest(TcpCapacityTest* test);
// A whole download run with the defaults: 0 for state 7, the last error for state 8, -10 for
// state 9.
EngineError RunTcpCapacityTestSync(const char* server);
// Receive and send buffer sizes of the sessions (0: 65535).
EngineError SetTcpCapacityBuffers(TcpCapacityTest* test, uint32_t receiveBuffer,
                                  uint32_t sendBuffer);

EngineError GetTcpCapacityState(TcpCapacityTest* test, uint32_t* state);
EngineError GetTcpCapacityProgress(TcpCapacityTest* test, int32_t* percent);
EngineError GetTcpCapacityBestThroughput(TcpCapacityTest* test, int32_t* kbps);
EngineError GetTcpCapacityResults(TcpCapacityTest* test, TcpCapacityTest** out);
EngineError GetTcpCapacityMeasured(TcpCapacityTest* test, uint32_t* kbps);
EngineError GetTcpCapacityEquilibrium(TcpCapacityTest* test, uint32_t* kbps);
EngineError GetTcpCapacityPhaseCount(TcpCapacityTest* test, uint32_t* count);
EngineError GetTcpCapacityRouteSpeed(TcpCapacityTest* test, uint32_t* kbps);
EngineError GetTcpCapacityRtt(TcpCapacityTest* test, int32_t* minimum, int32_t* maximum,
                              int32_t* average);
EngineError GetTcpCapacityPhase(TcpCapacityTest* test, uint32_t index, TcpCapacityPhase* out);
EngineError GetTcpCapacityPhaseSessions(TcpCapacityTest* test, uint32_t index, uint32_t* out);
EngineError GetTcpCapacityPhaseThroughput(TcpCapacityTest* test, uint32_t index, uint32_t* out);
EngineError GetTcpCapacityPhaseAverage(TcpCapacityTest* test, uint32_t index, uint32_t* out);
EngineError GetTcpCapacityPhaseEfficiency(TcpCapacityTest* test, uint32_t index, uint32_t* out);
EngineError GetTcpCapacityPhaseRetransmits(TcpCapacityTest* test, uint32_t index, uint32_t* out);

// The session count the efficiency search tries after a rise (round r, the capacity estimate,
// the search start, the phase target and the single-socket bandwidth; halves rounded up).
uint32_t NextTcpCapacitySessions(uint32_t n, uint32_t round, uint32_t estimate, uint32_t start,
                                 uint32_t phases, uint32_t singleSocket);
