// The TCP speed test: throughput in one direction (download or upload) between the agent and a
// test server for a fixed length of time, over one or several parallel TCP sessions, on the
// server's raw speed ports or over HTTP. Around the transfer it samples round-trip times and may
// fetch the server's TCP counters; afterwards it derives the achieved rate, QoS, line speed,
// pauses, percentile speeds and SLA figures.
//
// Callers drive it through the handle operations of engine/measure/speed_api.h; this header holds
// the record and the run's internal steps (exposed for the exchange, the report and the tests).
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

#include "engine/runtime/identity.h"
#include "engine/runtime/text.h"
#include "engine/measure/data_times.h"
#include "engine/measure/percentiles.h"
#include "engine/measure/speed_exchange.h"
#include "engine/measure/tcp_metrics.h"

struct ServerRecord;  // engine/runtime/server_config.h
struct SocketRecord;  // engine/runtime/socket.h
struct RttSamples;    // engine/runtime/rtt_sampler.h
struct SpeedTest;

constexpr uint32_t kSpeedDefaultLengthMs = 8000;
// Longest test a caller may ask for (the per-millisecond array holds one cell per ms).
constexpr int32_t kSpeedMaxLengthMs = 3600000;
constexpr int64_t kSpeedDefaultDataLimit = 102000000;
constexpr uint32_t kSpeedDefaultRttBefore = 5;
constexpr int32_t kSpeedConnectTimeoutMs = 10000;
// One thread and one socket per session: the count a page or a pre-test may ask for is bounded.
constexpr int32_t kSpeedMaxSessions = 64;
constexpr uint32_t kSpeedPassWaitMs = 100;      // longest wait of one read or send pass
constexpr uint32_t kSpeedWindowMs = 1000;       // running-rate window of session 0
constexpr int64_t kSpeedUploadWarmBytes = 65535;  // upload measurement starts after these...
constexpr uint32_t kSpeedUploadWarmMs = 50;       // ...or this long after the session start
// Filler bytes handed to the socket per upload pass. Larger than the classic 4096-byte block: the
// stream carries no block structure, and fewer, larger sends keep the sender off the CPU limit
// (256 KiB: measured on loopback, 256 KiB passes cost the sender less per byte than 64 or
// 128 KiB, and the sender is what limits one session there).
constexpr int32_t kSpeedUploadPassBytes = 262144;

// Transport modes.
constexpr uint32_t SPEED_TRANSPORT_RAW = 0;
constexpr uint32_t SPEED_TRANSPORT_RAW_THEN_HTTP = 1;
constexpr uint32_t SPEED_TRANSPORT_HTTP = 2;

// Directions.
constexpr uint32_t SPEED_DOWNLOAD = 0;
constexpr uint32_t SPEED_UPLOAD = 1;

// One TCP connection of a run.
struct SpeedSession {
  SocketRecord* socket;
  SpeedTest* owner;
  uint32_t index;   // 0 for the first
  int64_t bytes;    // counted since the session's measurement start
  uint8_t http;     // the transport this session connected with (1 HTTP)
  EngineError error;  // how the session ended: 0 with a data span, else its failure
  NameValueParser parser;  // metrics and report texts
  TcpMetrics metrics;
  char uploadId[kUploadIdMax + 1];  // HTTP upload result set
  HttpUploadReportReader report;    // HTTP upload report (line, counts, done flag)
  std::atomic<uint8_t> running;     // 1 while the session's own thread runs
};

// Zero-filled heap record, freed only by DeleteSpeedTest. Fields the caller's thread polls while
// the run goes on are atomic; the result fields are written before the final state is stored.
struct SpeedTest {
  EngineHandleHead head;  // running byte, stop request, tag TAG_SPEED_TEST
  ServerRecord* server;   // the test's own copy
  sockaddr_in transferAddress;  // server at the direction's raw port
  sockaddr_in httpAddress;      // server at its HTTP port, or the configured proxy
  SpeedSession* sessions;       // the current run's (null between runs)
  uint32_t sessionsAllocated;
  uint16_t downloadPort;  // 0: no raw port for that direction
  uint16_t uploadPort;
  int64_t dataLimit;      // bytes one session may move before the run ends
  uint32_t qmvVersion;    // non-zero: sessions fetch the server's TCP metrics
  std::atomic<TestState> state;
  uint32_t direction;     // SPEED_DOWNLOAD / SPEED_UPLOAD
  std::atomic<uint32_t> lengthMs;
  // Socket buffers fixed on the download (receive) and upload (send) sockets; <= 0 sets none,
  // so the kernel sizes them (autotuning).
  int32_t receiveBuffer;
  int32_t sendBuffer;
  uint32_t rttCountBefore;
  uint32_t rttCountAfter;
  uint32_t multiSession;
  int32_t sessionCount;   // 0 with multiSession asks for the pre-test estimate
  uint32_t transport;     // SPEED_TRANSPORT_*
  std::atomic<uint32_t> ticketDelayMs;  // while waiting for the server's ticket, else 0
  std::atomic<uint32_t> ticketStartMs;
  uint32_t kbps;          // achieved rate
  int64_t lineKbps;       // -1 until computed (64-bit: loopback lines pass 2^31 kbps products)
  int32_t routeKbps;      // -1 until computed
  int32_t maxPauseMs;
  int32_t avgPauseMs;
  int32_t qos;            // per mille; -1 until computed
  std::atomic<uint8_t> httpUsed;  // the transfer runs or ran over HTTP (only ever ORed in a run)
  std::atomic<uint32_t> resultsValid;
  std::atomic<uint32_t> dataSpanMs;
  std::atomic<int32_t> currentKbps;
  std::atomic<int64_t> totalBytes;
  std::atomic<int64_t> windowBytes;
  std::atomic<uint32_t> firstDataMs;  // 0 = none yet
  std::atomic<uint32_t> lastDataMs;
  std::atomic<uint8_t> endFlag;
  PercentileFields percentile;  // request, required Mbps, choice, P1..P100, SLA figures
  RttSamples* rttBefore;
  RttSamples* rttAfter;
  RttSamples* rttAll;
  DataTimes dataTimes;
  uint32_t dataTimesCount;  // after the run: the number selected
  std::atomic<uint32_t>* perMsBytes;  // one cell per millisecond of lengthMs
  uint32_t perMsLength;
  TcpMetrics metrics;  // summed over the sessions
};

// ---- Record --------------------------------------------------------------------------------------

// Zero-filled record with a copy of the server record, tag, state 1, data limit 102,000,000,
// RTT-before count 5; null when memory runs out.
SpeedTest* AllocSpeedTest(const ServerRecord* server);
// Tag cleared, results reset, RTT sets and server record freed, the record freed.
void FreeSpeedTest(SpeedTest* test);

// 1 when the test's stop byte or the engine's stop-all is set.
bool SpeedStopRequested(const SpeedTest* test);

// ---- Run -------------------------------------------------------------------------------------------

void* SpeedTestMain(void* test);  // thread body (argument: the SpeedTest)
void RunSpeedTest(SpeedTest* test);
void RunSpeedSession(SpeedSession* session);
void* SpeedSessionThread(void* session);
SocketRecord* ConnectSpeedSession(SpeedSession* session);
int32_t EstimateSessions(SpeedTest* test);
// 0 only when the session array cannot be had (the count is clamped to 1..kSpeedMaxSessions).
int32_t AllocSpeedSessions(SpeedTest* test, int32_t count);
void FreeSpeedSessions(SpeedTest* test);
void ResetSpeedResults(SpeedTest* test);
void WaitForSpeedSessions(SpeedTest* test);
void BuildDataTimes(SpeedTest* test);
// The window of dataTimes used for every result: the first *count pairs (none for n = 0).
// Shortens lengthMs to the span when the run ended on endFlag.
void SelectDataTimes(SpeedTest* test, DataTimePair** pairs, uint32_t* count);
// kbps over the given pairs, dividing by max(span, lengthMs).
void ComputeAchievedBandwidth(SpeedTest* test, const DataTimePair* pairs, uint32_t count,
                              uint32_t lengthMs);
void ComputeSpeedQos(SpeedTest* test, const DataTimePair* pairs, uint32_t count);
void MergeSessionMetrics(SpeedTest* test);
void PerformRttPhase(RttSamples** set, uint32_t count, SpeedTest* test);
// Creates a set of count samples (nothing for 0: *set stays null), logs, samples, stores the set
// even when sampling failed, prints it. Returns RunRttTest's result (0 for count 0).
int32_t PerformRttTests(RttSamples** set, uint32_t count, const char* host, uint16_t port,
                        uint16_t httpPort, uint8_t fallback, const std::atomic<uint8_t>* stop);

// Adds bytes to the per-millisecond cell ms when it lies within the array (an UploadSampleFn
// with the SpeedTest as context).
void AddSpeedTestSample(uint32_t ms, uint32_t bytes, void* test);
