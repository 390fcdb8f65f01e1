#include "engine/measure/percentiles.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <new>

#include "engine/runtime/log.h"

// Rate -> its entry. The list alone would make every insert a walk over all distinct rates.
struct RateIndex {
  std::map<uint32_t, RateEntry*> byRate;
};

RateHistogram* CreateRateHistogram() {
  return static_cast<RateHistogram*>(calloc(1, sizeof(RateHistogram)));
}

RateEntry* AllocRateEntry(RateHistogram* h, uint32_t rate, uint32_t weight, RateEntry* next) {
  if (!h) return nullptr;
  if (!h->blocks || h->blocks->used >= kRateBlockEntries) {
    RateBlock* block = static_cast<RateBlock*>(calloc(1, sizeof(RateBlock)));
    if (!block) return nullptr;
    block->next = h->blocks;
    h->blocks = block;
  }
  RateEntry* e = &h->blocks->entries[h->blocks->used++];
  e->rate = rate;
  e->weight = weight;
  e->next = next;
  return e;
}

int32_t AddRateEntry(RateHistogram* h, uint32_t rate, uint32_t weight) {
  if (!h) return 0;
  if (!h->index) {
    h->index = new (std::nothrow) RateIndex;
    if (!h->index) return 0;
  }
  auto& byRate = h->index->byRate;
  auto found = byRate.find(rate);
  if (found != byRate.end()) {
    found->second->weight += weight;
  } else {
    // The list descends: the new entry follows the smallest rate above it.
    auto above = byRate.upper_bound(rate);
    RateEntry** link = above == byRate.end() ? &h->head : &above->second->next;
    RateEntry* e = AllocRateEntry(h, rate, weight, *link);
    if (!e) return 0;
    try {
      byRate.emplace(rate, e);
    } catch (...) {
      return 0;  // the entry stays unused in its block; the gap is left out
    }
    *link = e;
    ++h->entries;
  }
  h->totalWeight += weight;
  h->rateSum += rate;
  return 1;
}

uint32_t RateAtPercentile(const RateHistogram* h, uint32_t k) {
  if (!h || !h->head) return 0;
  const uint64_t scaled = static_cast<uint64_t>(k) * h->totalWeight;
  if (scaled < 100) return 0;
  const uint64_t target = scaled / 100;
  uint64_t taken = 0;
  unsigned __int128 sum = 0;
  for (const RateEntry* e = h->head; e && taken < target; e = e->next) {
    uint64_t take = e->weight;
    if (take > target - taken) take = target - taken;
    sum += static_cast<unsigned __int128>(e->rate) * take;
    taken += take;
  }
  if (taken == 0) return 0;
  const unsigned __int128 kbps = sum * 8 / taken;
  return kbps > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(kbps);
}

void FillPercentileArray(RateHistogram* h) {
  if (!h) return;
  if (!h->percentiles) {
    h->percentiles = static_cast<uint32_t*>(calloc(kPercentileCount, sizeof(uint32_t)));
    if (!h->percentiles) return;
  }
  for (uint32_t k = 1; k <= kPercentileCount; ++k) h->percentiles[k - 1] = RateAtPercentile(h, k);
}

void ComputeSlaBandwidth(const uint32_t* array, uint32_t count, uint32_t* low, uint32_t* high) {
  uint64_t highSum = 0, lowSum = 0;
  uint32_t highN = 0, lowN = 0;
  if (array && count >= 5) {
    for (uint32_t k = 5; k <= count; k += 5) {
      if (k < 70) {
        highSum += array[k - 1];
        ++highN;
      } else {
        lowSum += array[k - 1];
        ++lowN;
      }
    }
  }
  if (high) *high = highN ? static_cast<uint32_t>(highSum / highN) : 0;
  if (low) *low = lowN ? static_cast<uint32_t>(lowSum / lowN) : 0;
}

void LogPercentiles(PercentileFields* f, const RateHistogram* h, uint32_t step) {
  if (!f) return;
  f->slaHighKbps = 0;
  f->slaLowKbps = 0;
  if (!h || !h->percentiles) return;
  if (step < 1) step = 1;
  for (uint32_t k = step; k <= kPercentileCount; k += step)
    LogPrintf("Speed at %u percentile = %u Kbps\n", k, h->percentiles[k - 1]);
  ComputeSlaBandwidth(h->percentiles, kPercentileCount, &f->slaLowKbps, &f->slaHighKbps);
  if (f->slaHighKbps) LogPrintf("SLA High Bandwidth = %uKbps\n", f->slaHighKbps);
  if (f->slaLowKbps) LogPrintf("SLA Low Bandwidth = %uKbps\n", f->slaLowKbps);
}

void ChoosePercentile(PercentileFields* f, const RateHistogram* h) {
  if (!f) return;
  const uint32_t* p = h ? h->percentiles : nullptr;
  if (f->percentileRequest >= 1 && f->percentileRequest <= static_cast<int32_t>(kPercentileCount)) {
    f->chosenPercentile = static_cast<uint32_t>(f->percentileRequest);
    f->chosenKbps = p ? p[f->percentileRequest - 1] : 0;
    return;
  }
  if (f->percentileRequest > static_cast<int32_t>(kPercentileCount)) return;
  if (f->requiredMbps < 1) return;
  // The page sets the speed: in kbit/s it passes 32 bits.
  const uint64_t required = static_cast<uint64_t>(f->requiredMbps) * 1000;
  for (uint32_t k = kPercentileCount; k >= 1; --k) {
    if (p && p[k - 1] >= required) {
      f->chosenPercentile = k;
      f->chosenKbps = static_cast<uint32_t>(required);  // <= p[k - 1], so it fits
      return;
    }
  }
  f->chosenPercentile = 1;
  f->chosenKbps = p ? p[0] : 0;
}

void FreeRateBlocks(RateHistogram* h) {
  if (!h) return;
  for (RateBlock* b = h->blocks; b;) {
    RateBlock* next = b->next;
    free(b);
    b = next;
  }
  delete h->index;
  h->index = nullptr;
  h->blocks = nullptr;
  h->head = nullptr;
}

void PrintRateHistogram(const RateHistogram* h) {
  if (!h) return;
  for (const RateEntry* e = h->head; e; e = e->next) LogPrintf("%8u %u\n", e->rate, e->weight);
  if (h->totalWeight >= 8) {
    LogPrintf("%u entries. Total bytes = %llu, Total time = %llu (%lluKbps)\n", h->entries,
              static_cast<unsigned long long>(h->rateSum),
              static_cast<unsigned long long>(h->totalWeight),
              static_cast<unsigned long long>(h->rateSum / (h->totalWeight / 8)));
  }
}

void TakePercentileArray(RateHistogram* h, uint32_t** array, uint32_t* count) {
  uint32_t* taken = h ? h->percentiles : nullptr;
  if (h) h->percentiles = nullptr;
  if (array) {
    *array = taken;
  } else {
    free(taken);
  }
  if (count) *count = taken ? kPercentileCount : 0;
}

void FreeRateHistogram(RateHistogram* h) {
  if (!h) return;
  free(h->percentiles);
  FreeRateBlocks(h);
  free(h);
}

void ComputePercentiles(PercentileFields* f, const DataTimePair* pairs, uint32_t count) {
  if (!f) return;
  if (f->requiredMbps < 1 && f->percentileRequest == 0) return;
  LogString("\nCalculating percentile speeds\n");
  RateHistogram* h = CreateRateHistogram();
  if (!h) return;
  if (pairs && count > 0) {
    uint32_t previous = pairs[0].ms;
    for (uint32_t i = 1; i < count; ++i) {
      const uint32_t b = pairs[i].bytes;
      if (b == 0) continue;
      const uint32_t gap = pairs[i].ms - previous;
      AddRateEntry(h, gap >= 2 ? b / gap : b, gap);
      previous = pairs[i].ms;
    }
  }
  FillPercentileArray(h);
  FreeRateBlocks(h);
  LogPercentiles(f, h, 5);
  ChoosePercentile(f, h);
  free(f->percentiles);
  TakePercentileArray(h, &f->percentiles, &f->percentileCount);
  FreeRateHistogram(h);
}
