// The capacity search: which rates the UDP capacity test streams and when it has found the
// path's capacity. Rates are bytes per second (the logs show them × 8 in bits per second),
// losses hundredths of a percent. Every rate and product is 64-bit: a 40 Gbit/s limit must not
// wrap.
//
// The search is a pure function over a stream runner, so it can be driven by a table of
// outcomes; the capacity test (engine/measure/capacity_test.cpp) runs it over real streams.
#pragma once

#include <cstdint>

constexpr uint32_t kCapacitySearchStreamMs = 2000;
constexpr int32_t kCapacitySearchCycleLimit = 50;
constexpr uint32_t kCapacityHeavyLoss = 9901;
constexpr int64_t kCapacityConvergedGap = 6251;
constexpr uint32_t kCapacityPauseAfterCleanMs = 500;

// What one stream gave the search.
struct CapacityStreamOutcome {
  bool valid = false;          // the stream produced a result
  bool serverRefused = false;  // a 515 arrived during the stream
  uint32_t loss = 0;           // hundredths of a percent
  uint32_t elapsedMs = 0;      // first to last arrival
  uint32_t maxStreamTimeMs = 0;  // the stream's own limit (its length may have been cut)
  int64_t resultRate = 0;      // bits per second; 0 when none
};

class CapacityStreamRunner {
 public:
  virtual ~CapacityStreamRunner() = default;
  // One stream at rate bytes per second: packet rate = rate / packet size, lengthMs long.
  virtual CapacityStreamOutcome RunStream(int64_t rate, uint32_t packetRate, uint32_t lengthMs,
                                          bool finalStream) = 0;
  // The test's stop request or the engine's stop-all.
  virtual bool StopRequested() = 0;
  // Sleeps ms, ending early (within 100 ms) at a stop.
  virtual void Pause(uint32_t ms) = 0;
};

struct CapacitySearchSettings {
  uint32_t packetSize = 300;
  int32_t significantLoss = 0;
  int32_t noLossThreshold = 0;
  uint32_t delayAfterLossMs = 1000;
  int32_t confirmations = 2;
  bool logEcho = false;  // the per-stream "Achieved" line
};

// The search state the handle keeps.
struct CapacitySearchState {
  int64_t bestNoLoss = 0;     // NL
  int64_t bestSlightLoss = 0; // SL
  int64_t lowestLossy = 0;    // ML
  bool limitReached = false;
  bool packetRateTooLow = false;  // the test fails (state 8)
  bool terminated = false;        // stopped (state 9)
  int32_t streams = 0;            // streams run by the searches
};

// One search from rate start up to limit; the rate found, or a value <= 0 for failure.
int64_t SearchCapacity(CapacityStreamRunner* runner, const CapacitySearchSettings& settings,
                       int64_t start, int64_t limit, CapacitySearchState* state);

// The confirmations: settings.confirmations searches one after another, each starting from the
// previous one's best no-loss rate, else its slight-loss rate, else its result, else half its
// start; ends early at the limit, at a stop or when a search failed. The largest result (<= 0
// when none).
int64_t RunCapacitySearches(CapacityStreamRunner* runner, const CapacitySearchSettings& settings,
                            int64_t start, int64_t limit, CapacitySearchState* state);

// The limits of the thread body: B = the server's max bandwidth, capped by the caller's max data
// rate D (kilobytes per second × 1000) when set, and by P = packet size × max packet rate; the
// start rate I / 8 with I = initial kbps × 1000, capped at B × 8. Logs the settings lines.
struct CapacityLimits {
  int64_t dataRate = 0;      // D, bytes per second; 0 = none
  int64_t bandwidth = 0;     // B
  int64_t packetBound = 0;   // P
  int64_t initialBits = 0;   // I
  int64_t startRate = 0;     // I / 8
};
CapacityLimits ComputeCapacityLimits(uint64_t maxBandwidth, uint32_t maxDataRateKBps,
                                     uint32_t initialKbps, uint32_t packetSize,
                                     uint32_t maxPacketRate, const CapacitySearchSettings& settings);
