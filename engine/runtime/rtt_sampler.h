// Round-trip times taken by timed TCP connects to a test server's port (with a fall-back to its
// HTTP port), the route speed derived from the smallest one, the merge of two sets and their
// log print.
#pragma once

#include <atomic>
#include <cstdint>

constexpr int32_t kRttMaxSamples = 200;          // connections of one run are all kept open
constexpr int32_t kRttConnectTimeoutMs = 10000;
constexpr uint32_t kRttSampleGapMs = 100;

struct RttSamples {
  int32_t* samples;    // ms per sample (owned); -1 for a failed or untaken sample
  int32_t count;
  int32_t minimum;     // ms; -1 until a sample succeeded
  int32_t average;     // ms; -1 until a sample succeeded
  int32_t maximum;     // ms; -1 until a sample succeeded
  int32_t routeSpeed;  // kbps; 0 until a minimum of 1 ms or more is known
};

// New set of count (0..kRttMaxSamples) zeroed samples; null when the count is out of range or an
// allocation fails.
RttSamples* CreateRttSamples(int32_t count);
void DeleteRttSamples(RttSamples* set);
// One full 65535-byte window per RTT: RoundedMulDiv(65535, 8, rtt) kbps; 0 for rtt below 1.
int32_t RttToRouteSpeed(int32_t rttMs);
// Samples the set: 0; -12 (ERR_DNS_LOOKUP) when the host does not resolve; -10
// (ERR_TERMINATED) when *stop (or the engine's stop-all) is set before a sample, with the
// samples taken so far and their figures. When the first connect fails and fallback is set with
// an HTTP port other than port, that and every later sample connects to the HTTP port through
// the HTTP client (and its proxy). Without any successful connect, minimum, average and maximum
// stay -1 and the route speed 0.
int32_t RunRttTest(const char* host, uint16_t port, uint16_t httpPort, uint8_t fallback,
                   RttSamples* set, const std::atomic<uint8_t>* stop);
// Logs "<title>: N samples", one "%5dms" line per sample and the Min/Max/Avg/Route speed line.
void PrintRttSamples(const char* title, const RttSamples* set);
// New set: a's samples then b's; average over the successful samples of both, minimum the
// smaller set minimum, maximum the larger (unset minima and failed samples are ignored), route
// speed from the minimum. Null when either set is null or an allocation fails.
RttSamples* MergeRttSamples(const RttSamples* a, const RttSamples* b);
