// Measures shared by the test engines over a throughput trace: the QoS figure, the longest and
// average pause, the line speed from the typical pause between bursts, and a speed-bucket
// analysis that exists only as log text. Every measure writes its working to the shared log,
// which becomes part of the test's audit and report.
//
// Byte sums and rates are 64-bit: at loopback speed a slice or a trace passes 2^32 bytes.
#pragma once

#include <cstdint>

#include "engine/measure/data_times.h"

// One node per distinct pause length of the line-speed estimate, ascending by pause.
struct PauseNode {
  uint32_t pause;  // ms between two consecutive non-empty pairs
  uint64_t bytes;  // bytes of the pairs that ended such a gap
  uint32_t count;  // gaps of this length
  PauseNode* next;
};

constexpr int32_t kSpeedBucketCount = 9;
// Upper bounds of the buckets in bit/s (5 Mbit/s .. 1 Gbit/s); a faster interval is in none.
extern const double kSpeedBucketBounds[kSpeedBucketCount];

struct SpeedBuckets {
  uint32_t total;                       // ms of all intervals that fell in a bucket
  uint32_t count[kSpeedBucketCount];    // intervals per bucket
  uint32_t time[kSpeedBucketCount];     // ms per bucket
  double rateSum[kSpeedBucketCount];    // sum of the intervals' rates, bit/s
  double highest;                       // the "Highest achieved" figure
  int32_t top[3];                       // three largest bucket speeds in whole Mbps, ascending
};

// Slowest of `slices` equal slices against the fastest, per mille (1000 = perfectly even).
// The span runs from the first to the last pair with data, or minDurationMs when longer.
// -1 for no data, a span of 0, slices < 1, a span shorter than the slice count (slices of
// 0 ms), or slices that all hold 0 bytes.
int32_t ComputeQos(const DataTimePair* pairs, uint32_t n, uint32_t minDurationMs, int32_t slices);

// Largest gap between consecutive non-empty pairs; -1 for n < 1 or fewer than two such pairs.
int32_t MaxPause(const DataTimePair* pairs, uint32_t n);
// Mean of the same gaps (integer); 0 when there is none.
int32_t AveragePause(const DataTimePair* pairs, uint32_t n);

// Line speed in kbit/s from the modal pause, never below achievedKbps unless there is no
// estimate; 0 when there is none.
int64_t EstimateLineSpeed(const DataTimePair* pairs, uint32_t n, int64_t achievedKbps);

// Logs the speed-bucket analysis and the effective bandwidth under the label ("Download",
// "Upload"). Nothing for missing pairs or n < 1.
void LogSpeedAnalysis(const DataTimePair* pairs, uint32_t n, int64_t achievedKbps,
                      const char* label);

// Sum of the bytes of the pairs whose millisecond lies in [fromMs, toMs].
uint64_t BytesInWindow(const DataTimePair* pairs, uint32_t n, uint32_t fromMs, uint32_t toMs);

// Rough MTU from the typical per-millisecond byte count (up to five narrowing passes); 1520
// when nothing can be estimated. Logs its passes.
uint32_t EstimateMtu(const DataTimePair* pairs, uint32_t n);

// ---- Working steps of the measures above (exposed for the measures' own tests) ------------

// Adds one gap to the ascending pause list (a new node at its place, or bytes and 1 to the node
// of that length). 0 when a new node could not be allocated (the gap stays uncounted), else 1.
int32_t AddPause(PauseNode** list, uint32_t pause, uint64_t bytes);
void FreePauseList(PauseNode** list);
// Line speed from the pause list, logged; frees the list. -1 for an empty list.
int64_t MaxLineSpeedKbps(PauseNode** list, int64_t achievedKbps);

// One interval of bytes from previousMs to nowMs into its bucket (none when faster than 1 Gbit/s
// or of 0 ms).
void AddSpeedBucketSample(SpeedBuckets* record, uint32_t nowMs, uint32_t previousMs,
                          uint64_t bytes);
void LogSpeedBuckets(SpeedBuckets* record);
void LogEffectiveBandwidth(const SpeedBuckets* record, int64_t achievedKbps);
