// Percentile speeds of a speed test run: every gap of the selected trace ranked by its rate;
// P_k is the mean rate over the fastest k percent of the measured time (P1..P100 in kbit/s).
// From them come the two SLA figures and, on request, the one percentile the caller asked
// about. Sums are 64-bit.
#pragma once

#include <cstdint>

#include "engine/measure/data_times.h"

constexpr uint32_t kPercentileCount = 100;
constexpr uint32_t kRateBlockEntries = 32;

// The percentile fields of a speed test. The speed test record embeds one of these, so that
// this analysis reads and writes exactly them.
struct PercentileFields {
  int32_t percentileRequest;   // 1..100 asks for that percentile; 0 = none
  int32_t requiredMbps;        // required speed for the choice; 0 = none
  uint32_t chosenPercentile;   // the reported percentile
  uint32_t chosenKbps;         // the speed reported with it
  uint32_t* percentiles;       // P1..P100 in kbit/s (malloc'ed, release with free()); null until computed
  uint32_t percentileCount;    // 100 once the array is present
  uint32_t slaHighKbps;
  uint32_t slaLowKbps;
};

struct RateEntry {
  uint32_t rate;    // bytes per millisecond
  uint32_t weight;  // milliseconds
  RateEntry* next;
};

struct RateBlock {
  RateBlock* next;
  uint32_t used;
  RateEntry entries[kRateBlockEntries];
};

struct RateIndex;  // lookup by rate, so that adding stays O(log n) for many distinct rates

// Work record of one analysis: entries in descending order of rate, one per rate.
struct RateHistogram {
  RateEntry* head;
  RateBlock* blocks;     // chain of entry blocks, freed together
  RateIndex* index;
  uint32_t entries;
  uint64_t totalWeight;  // ms
  uint64_t rateSum;      // only printed
  uint32_t* percentiles; // kPercentileCount entries once filled
};

// The whole analysis over the selected pairs: logs, fills fields->percentiles (replacing an
// earlier array), the SLA figures and the choice. Nothing happens unless requiredMbps >= 1 or
// percentileRequest != 0. Fewer than two pairs give all zeros.
void ComputePercentiles(PercentileFields* fields, const DataTimePair* pairs, uint32_t count);

// A zero-filled histogram; null when memory runs out. Release with FreeRateHistogram.
RateHistogram* CreateRateHistogram();
// The next entry of the current block of 32, chaining a new block when it is full; null when
// memory runs out.
RateEntry* AllocRateEntry(RateHistogram* histogram, uint32_t rate, uint32_t weight,
                          RateEntry* next);
// Weight onto the entry of an equal rate, else a new entry at its place. 0 when memory ran out
// (the gap is left out), else 1.
int32_t AddRateEntry(RateHistogram* histogram, uint32_t rate, uint32_t weight);
// Mean rate over the fastest k percent of the time, kbit/s (saturating at 32 bits); 0 when
// k x total weight < 100 or the histogram is empty.
uint32_t RateAtPercentile(const RateHistogram* histogram, uint32_t k);
// Allocates the histogram's percentile array when absent and fills P1..P100.
void FillPercentileArray(RateHistogram* histogram);
// Zeroes the SLA figures, logs every step-th percentile, then the SLA figures into fields.
void LogPercentiles(PercentileFields* fields, const RateHistogram* histogram, uint32_t step);
// SLA high = mean of P5..P65 (steps of 5), low = mean of P70..P100; both 0 for a null array or
// count < 5; a group without values gives 0.
void ComputeSlaBandwidth(const uint32_t* array, uint32_t count, uint32_t* low, uint32_t* high);
// The requested percentile, or the first percentile (from 100 down) that reaches requiredMbps.
void ChoosePercentile(PercentileFields* fields, const RateHistogram* histogram);
// Frees the entry blocks (the list and index go with them).
void FreeRateBlocks(RateHistogram* histogram);
// Logs every entry "%8d %d\n" and the totals.
void PrintRateHistogram(const RateHistogram* histogram);
// Moves the percentile array out: *array gets it (null when absent), *count 100 (or 0).
void TakePercentileArray(RateHistogram* histogram, uint32_t** array, uint32_t* count);
// Frees the percentile array when still held, the blocks and the record. Null does nothing.
void FreeRateHistogram(RateHistogram* histogram);
