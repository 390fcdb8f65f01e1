// The arithmetic of the VoIP test: from one direction's tables of send and arrival times it
// derives packet order, loss, the worst loss within a window, discards, jitter (mean deviation
// or the RFC 3550 running estimator) and the mean one-way delay; from jitter and loss a MOS;
// and it writes the per-packet report lists. Percentages are hundredths of a percent, times
// tenths of a millisecond, MOS times 10. Sums run in 64 bits, so 300,000 packets at hundreds of
// milliseconds of jitter cannot wrap.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

struct SocketRecord;  // engine/runtime/socket.h

constexpr uint32_t kVoipNotReceived = 0x80000000u;  // arrival table: packet not received
constexpr uint32_t kVoipMaxPackets = 300000;        // packets per direction of one test
constexpr int32_t kVoipDefaultLossWindow = 100;

// Direction states.
constexpr uint32_t VOIP_DIR_START = 0;
constexpr uint32_t VOIP_DIR_WAIT_START = 1;
constexpr uint32_t VOIP_DIR_STREAMING = 2;
constexpr uint32_t VOIP_DIR_DRAINING = 3;
constexpr uint32_t VOIP_DIR_ASK_PAGE = 4;
constexpr uint32_t VOIP_DIR_WAIT_PAGE = 5;
constexpr uint32_t VOIP_DIR_COMPUTE = 6;
constexpr uint32_t VOIP_DIR_DONE = 7;

// One direction of a VoIP test. The tables hold one entry per packet of the test.
struct VoipDirectionStats {
  uint32_t* sentTimes = nullptr;     // ms
  uint32_t* arrivalTimes = nullptr;  // ms; kVoipNotReceived for a lost packet
  uint32_t startTime = 0;
  uint32_t timer = 0;
  uint32_t packetsReceived = 0;
  uint32_t order = 0, loss = 0, discards = 0;
  uint32_t worstWindow = 0;
  int32_t jitterMax = 0, jitterAvg = 0, meanDelay = 0;
  int32_t detailPrev = 0, detailJ = 0;  // the per-packet list's own RFC 3550 estimator
  std::atomic<uint32_t> state{VOIP_DIR_START};
  uint32_t retries = 0;
  std::atomic<uint32_t> resultFlag{0};
  std::atomic<uint32_t> progress{0};
  uint16_t port = 0;
  SocketRecord* socket = nullptr;
};

// What the statistics read from the test.
struct VoipStatsSettings {
  uint32_t packets = 0;           // n: packets per test
  int32_t discardMs = 0;          // D
  int32_t lossWindow = kVoipDefaultLossWindow;  // W
  uint8_t jitterMethod = 0;       // 0 mean deviation, 1 RFC 3550
};

// Order, loss, worst window, discards, jitter and mean delay into the record; logs the block
// under title when it is not null.
void ComputeVoipDirectionStats(VoipDirectionStats* d, const VoipStatsSettings& s,
                               const char* title);
// Hundredths of a percent of packets in order (10000 for n == 0).
uint32_t ComputePacketOrder(const uint32_t* arrival, uint32_t n);
// The largest count of lost packets among the n - W windows starting at 0..n-W-1; 0 for n <= W.
uint32_t ComputeWorstWindow(const uint32_t* arrival, uint32_t n, int32_t window);
// RFC 3550 A.8 estimator over the received packets in packet order.
void ComputeRfc3550Jitter(VoipDirectionStats* d, uint32_t n);
// jitter in ms, loss in percent.
double VoipMos(double jitterMs, double lossPercent);
// MOS x 10 of a direction with a result, else 0.
uint32_t VoipDirectionMos(const VoipDirectionStats* d);

// "%d.%d" of tenths, the sign kept for -9..-1 ("-0.5").
std::string FormatVoipTenths(int32_t v);
// "%d.%02d" of hundredths, the sign kept likewise.
std::string FormatVoipHundredths(int32_t v);

// The per-packet jitter value of packet i (tenths of a ms) for the report lists; method 1 steps
// the direction's detail estimator, so the items must be asked for in order from 0.
int32_t VoipDetailJitter(VoipDirectionStats* d, const VoipStatsSettings& s, uint32_t i);

// Context of one per-packet list section ("jtr", "djtr": jitter; "loss", "dloss": y/n).
struct VoipListContext {
  VoipDirectionStats* direction;
  VoipStatsSettings settings;
  const char* name;
  bool jitter;
  // The item last computed, so that a repeated index (second pass, flush) gives the same text.
  int64_t lastIndex = -1;
  int32_t lastValue = 0;
};
// A report section function (index i = packet i; -1 at n).
int32_t VoipListSection(int32_t index, char* destination, int32_t room, void* context);
