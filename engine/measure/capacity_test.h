// The UDP capacity test: the highest UDP rate the path between the agent and a test server
// carries with acceptable loss, in one direction per handle (download: the server streams to
// the agent; upload: the agent streams to the server). The thread fetches the server's
// configuration, waits for a ticket, asks the capacity service for its limits (516/517), runs
// the capacity search (engine/measure/capacity_search.h) over timed streams, and ends with one
// longer final stream whose per-packet timing gives the QoS.
//
// Callers use the handle operations of engine/measure/capacity_api.h; this header holds the
// record and the run's steps (for the API, the driver and the tests).
//
// Rates and byte counts are 64-bit; the wire keeps its 32-bit fields. The socket is connected
// to the server's capacity port, so datagrams from any other sender never reach the test; a
// reply with another key, too short, or of a type not expected there is dropped and counted,
// and the wait goes on.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/runtime/identity.h"
#include "engine/measure/capacity_messages.h"
#include "engine/measure/capacity_search.h"
#include "engine/measure/data_times.h"

struct ServerRecord;  // engine/runtime/server_config.h
struct SocketRecord;  // engine/runtime/socket.h

constexpr uint32_t CAPACITY_UPLOAD = 1;  // any other direction is a download

constexpr uint32_t kCapacityDefaultPacketSize = 300;
constexpr uint32_t kCapacityMinPacketSize = kCapacityUploadHeadBytes;  // the whole data head
constexpr uint32_t kCapacityMaxPacketSize = kCapacityServerDatagramMax;
constexpr uint32_t kCapacityDefaultFinalMs = 4000;
constexpr uint32_t kCapacityDefaultOverrun = 25;
constexpr uint32_t kCapacityDefaultDelayAfterLossMs = 1000;
constexpr uint32_t kCapacityMaxDelayAfterLossMs = 60000;
constexpr int32_t kCapacityDefaultConfirmations = 2;
// Largest confirmation count taken (each is a whole search).
constexpr int32_t kCapacityMaxConfirmations = 100;
// Packets of one stream at most (the packet times of a final stream hold one pair per packet).
constexpr uint32_t kCapacityMaxStreamPackets = 8388608;
constexpr int32_t kCapacityInfoTries = 3;
constexpr uint32_t kCapacityInfoWaitMs = 4000;
constexpr int32_t kCapacityDownloadTries = 3;
constexpr uint32_t kCapacityFirstDataWaitMs = 5000;
constexpr uint32_t kCapacityNextDataWaitMs = 1000;
constexpr int32_t kCapacityBeginUploadSends = 3;
constexpr uint32_t kCapacityBeginUploadWaitMs = 8000;
constexpr int32_t kCapacityResultAttempts = 4;
constexpr uint32_t kCapacityResultWaitMs = 5000;
constexpr int32_t kCapacitySocketBuffer = 4 * 1024 * 1024;

// One stream's entry of the cycle list: rates in bits per second.
struct UdpCapacityCycle {
  uint64_t target;
  uint64_t measured;
  uint32_t loss;
};

// Counters of datagrams the test dropped (read by tests and logged at the end).
struct CapacityDropCounts {
  std::atomic<uint32_t> wrongKey{0};
  std::atomic<uint32_t> tooShort{0};
  std::atomic<uint32_t> unexpected{0};
};

struct UdpCapacityTest {
  EngineHandleHead head;  // running, stop request, TAG_UDP_CAPACITY_TEST
  ServerRecord* server;   // own copy
  SocketRecord* socket;   // the current request's or stream's; null between them
  uint16_t capacityPort;
  std::atomic<uint32_t> serverError;
  uint64_t sessionKey;    // new for every socket, from getrandom
  uint8_t token[kCapacityTokenBytes];
  std::atomic<TestState> state;
  uint32_t direction;
  std::atomic<uint32_t> ticketDelayMs;
  std::atomic<uint32_t> ticketStartMs;
  uint64_t maxTransfer;    // bytes per stream (517)
  uint64_t maxBandwidth;   // bytes per second (517)
  uint32_t maxPacketRate;  // packets per second (517)
  uint32_t initialKbps;
  uint32_t maxDataRateKBps;  // 0 = none
  int32_t confirmations;
  int32_t significantLoss;
  int32_t noLossThreshold;
  uint32_t delayAfterLossMs;
  uint32_t spare1;
  uint32_t spare2;
  uint32_t overrun;
  uint32_t maxStreamTimeMs;
  uint32_t packetSize;
  std::atomic<uint32_t> packetRate;
  uint32_t packetCount;
  uint32_t streamLengthMs;
  uint64_t targetRate;    // bits per second of the current stream
  uint32_t streamMode;    // 1 download, 2 upload search, 3 upload final
  uint64_t uploadId;
  uint8_t finalStream;
  CapacitySearchState search;
  uint8_t serverRefused;
  int64_t resultRate;     // bits per second; after the final stream the result; 0 = none
  uint32_t streamPacketRate;
  int32_t qos;            // per mille; -1 none
  uint8_t streamValid;
  std::atomic<uint32_t> finalAvailable;
  int32_t resultPages;
  uint32_t loss;
  uint32_t elapsedMs;
  uint64_t bytes;
  std::atomic<int64_t> measuredRate;  // bits per second of the last stream; -1 = none
  std::atomic<uint32_t> streamCount;
  std::atomic<uint8_t> finalStarted;
  std::atomic<uint32_t> finalStartMs;
  std::atomic<uint32_t> finalLengthMs;
  std::mutex cycleLock;   // the list, the arrays and their conversion
  std::vector<UdpCapacityCycle> cycles;  // during the run
  uint64_t* cycleTargets;   // after the run (malloc'd)
  uint64_t* cycleMeasured;
  uint32_t* cycleLoss;
  uint32_t cycleArrayCount;
  DataTimePair* packetTimes;  // final stream: one per packet (malloc'd)
  uint32_t packetTimesCount;
  uint8_t logEcho;
  uint32_t lastSequence;
  CapacityDropCounts dropped;
};

// ---- Record --------------------------------------------------------------------------------

// The record with the defaults, a copy of the server and its tag; null when memory runs out.
UdpCapacityTest* AllocUdpCapacityTest(const ServerRecord* server);
void FreeUdpCapacityTest(UdpCapacityTest* test);
// The packet size in use for a requested one: 0 gives 300, else 46..1500.
uint32_t ClampCapacityPacketSize(int32_t requested);
bool CapacityStopRequested(const UdpCapacityTest* test);

// ---- Run -----------------------------------------------------------------------------------

// Thread body (argument: the test).
void* UdpCapacityTestRun(void* test);
// Configuration, ticket and info request: 0, -5 or -11 (or -10 at a stop).
EngineError ConnectCapacityServer(UdpCapacityTest* test);
// A new socket connected to the server's capacity port, with a new key; 0 or -4 / -6.
EngineError OpenCapacitySocket(UdpCapacityTest* test);
void CloseCapacitySocket(UdpCapacityTest* test);
// Waits up to timeoutMs (ending early at a stop) for one datagram the test takes: its type, or 0
// when none came. Datagrams of another key, too short or of a type not in `expected` (a
// zero-terminated list) are dropped, counted, and the wait goes on. The datagram is left in
// buffer (kCapacityReadMax bytes) with its length in *length.
uint16_t ReceiveCapacityReply(UdpCapacityTest* test, uint32_t timeoutMs, const uint16_t* expected,
                              uint8_t* buffer, int32_t* length);
// The stream's packet count and max stream time from packet rate and length, cut by max
// transfer and by kCapacityMaxStreamPackets.
void PrepareCapacityStream(UdpCapacityTest* test);
// One stream at the handle's packet rate and length in its direction; appends its cycle.
CapacityStreamOutcome RunCapacityStream(UdpCapacityTest* test);
// bytes × 8000 / elapsed in 64 bits (0 without bytes or time).
int64_t ComputeCapacityStreamRate(uint64_t bytes, uint32_t elapsedMs);
// Handles one 522 into the handle (loss clamped to 0..10000, page count to what the packet count
// allows, entries stored only below the packet count). False for a datagram too short.
bool StoreCapacityResultPage(UdpCapacityTest* test, const uint8_t* data, size_t length);
void FinishCapacityCycles(UdpCapacityTest* test);
void LogCapacityResult(const UdpCapacityTest* test);
