#include "engine/measure/result_analysis.h"

#include <cstdlib>
#include <cstring>

#include "engine/runtime/clock.h"
#include "engine/runtime/log.h"

const double kSpeedBucketBounds[kSpeedBucketCount] = {
    5000000.0,  10000000.0, 20000000.0,  30000000.0,  40000000.0,
    60000000.0, 80000000.0, 100000000.0, 1000000000.0,
};

namespace {

// RoundedMulDiv's rule (round half up, c == 0 gives 0x7FFFFFFF / b) for byte sums that pass
// 32 bits at loopback speed; below 2^32 it is RoundedMulDiv itself.
uint64_t RoundedMulDivWide(uint64_t a, uint64_t b, uint64_t c) {
  if (a <= UINT32_MAX && b <= UINT32_MAX && c <= UINT32_MAX)
    return RoundedMulDiv(static_cast<uint32_t>(a), static_cast<uint32_t>(b),
                         static_cast<uint32_t>(c));
  if (c == 0) return b == 0 ? 0x7FFFFFFFu : 0x7FFFFFFFu / b;
  const unsigned __int128 product = b == 0 ? a : static_cast<unsigned __int128>(a) * b;
  const unsigned __int128 r = (product + c / 2) / c;
  return r > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(r);
}

// kbit/s from bytes over ms; 0 when no time passed (the rate has no value there).
int64_t KbpsOf(uint64_t bytes, uint64_t ms) {
  if (ms == 0) return 0;
  const uint64_t k = bytes / ms * 8 + (bytes % ms) * 8 / ms;  // bytes x 8 / ms without overflow
  return k > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(k);
}

int64_t RaiseToAchieved(int64_t kbps, int64_t achieved) {
  return kbps >= 1 && kbps < achieved ? achieved : kbps;
}

double BucketSpeedMbps(const SpeedBuckets* r, int32_t i) {
  return r->count[i] > 0 ? r->rateSum[i] / r->count[i] / 1000000.0 : 0.0;
}

double BucketPercent(const SpeedBuckets* r, int32_t i) {
  if (r->count[i] == 0 || r->total == 0) return 0.0;
  return static_cast<double>(r->time[i]) / r->total * 100.0;
}

}  // namespace

int32_t ComputeQos(const DataTimePair* pairs, uint32_t n, uint32_t minDurationMs, int32_t slices) {
  // The span runs between the first and the last pair that carries data: an upload's server
  // clock starts at 0, so a pair at millisecond 0 is data too.
  uint32_t first = 0;
  uint32_t last = 0;
  bool any = false;
  for (uint32_t i = 0; pairs && i < n; ++i) {
    if (pairs[i].bytes == 0) continue;
    if (!any) first = pairs[i].ms;
    last = pairs[i].ms;
    any = true;
  }
  uint32_t duration = last - first;
  if (!any || last < first) duration = 0;
  if (minDurationMs > duration) duration = minDurationMs;
  if (duration == 0 || slices < 1) return -1;
  const uint32_t width = duration / static_cast<uint32_t>(slices);
  if (width < 1) return -1;  // slices of 0 ms hold nothing: there is no figure

  uint64_t largest = 0;
  uint64_t smallest = UINT64_MAX;
  uint32_t next = 0;  // pairs ascend, so each slice continues where the last one stopped
  for (int32_t s = 0; s < slices; ++s) {
    const uint64_t offset = static_cast<uint64_t>(s) * width;
    const uint64_t start = first + offset;
    const uint64_t end = start + width - 1;
    uint64_t bytes = 0;
    while (next < n && pairs[next].ms < start) ++next;
    for (uint32_t i = next; i < n && pairs[i].ms <= end; ++i) bytes += pairs[i].bytes;
    const uint64_t kbps = RoundedMulDivWide(bytes, 8, width);
    LogPrintf("[%4lld,%4lld] = %llu bytes (%lluKbps)\n", static_cast<long long>(offset),
              static_cast<long long>(offset + width - 1), static_cast<unsigned long long>(bytes),
              static_cast<unsigned long long>(kbps));
    if (bytes > largest) largest = bytes;
    if (bytes < smallest) smallest = bytes;
  }
  if (largest == 0) return -1;
  const uint32_t qos = static_cast<uint32_t>(RoundedMulDivWide(smallest, 1000, largest));
  LogPrintf("Qos = %u.%u%% [%llu/%llu]\n", qos / 10, qos % 10,
            static_cast<unsigned long long>(smallest), static_cast<unsigned long long>(largest));
  return static_cast<int32_t>(qos);
}

namespace {

// Gaps between consecutive non-empty pairs: their count, sum and largest.
struct GapStats {
  uint32_t gaps = 0;
  uint64_t sum = 0;
  uint32_t largest = 0;
};

GapStats CollectGaps(const DataTimePair* pairs, uint32_t n) {
  GapStats g;
  bool have = false;
  uint32_t previous = 0;
  for (uint32_t i = 0; pairs && i < n; ++i) {
    if (pairs[i].bytes == 0) continue;
    if (have) {
      const uint32_t gap = pairs[i].ms - previous;
      ++g.gaps;
      g.sum += gap;
      if (gap > g.largest) g.largest = gap;
    }
    previous = pairs[i].ms;
    have = true;
  }
  return g;
}

}  // namespace

int32_t MaxPause(const DataTimePair* pairs, uint32_t n) {
  if (n < 1) return -1;
  const GapStats g = CollectGaps(pairs, n);
  if (g.gaps == 0) return -1;
  return g.largest > INT32_MAX ? INT32_MAX : static_cast<int32_t>(g.largest);
}

int32_t AveragePause(const DataTimePair* pairs, uint32_t n) {
  if (n < 1) return 0;
  const GapStats g = CollectGaps(pairs, n);
  if (g.gaps == 0) return 0;
  const uint64_t avg = g.sum / g.gaps;
  return avg > INT32_MAX ? INT32_MAX : static_cast<int32_t>(avg);
}

int32_t AddPause(PauseNode** list, uint32_t pause, uint64_t bytes) {
  if (!list) return 0;
  PauseNode** at = list;
  while (*at && (*at)->pause < pause) at = &(*at)->next;
  if (*at && (*at)->pause == pause) {
    (*at)->bytes += bytes;
    (*at)->count += 1;
    return 1;
  }
  PauseNode* node = static_cast<PauseNode*>(malloc(sizeof(PauseNode)));
  if (!node) return 0;
  node->pause = pause;
  node->bytes = bytes;
  node->count = 1;
  node->next = *at;
  *at = node;
  return 1;
}

void FreePauseList(PauseNode** list) {
  if (!list) return;
  PauseNode* p = *list;
  while (p) {
    PauseNode* next = p->next;
    free(p);
    p = next;
  }
  *list = nullptr;
}

int64_t MaxLineSpeedKbps(PauseNode** list, int64_t achievedKbps) {
  if (!list || !*list) {
    LogString("Insufficient data to estimate line speed\n");
    return -1;
  }
  uint64_t totalTime = 0;
  uint64_t totalCount = 0;
  uint64_t totalBytes = 0;
  const PauseNode* weighted = nullptr;
  uint64_t weightedScore = 0;
  for (const PauseNode* p = *list; p; p = p->next) {
    totalTime += static_cast<uint64_t>(p->pause) * p->count;
    totalCount += p->count;
    totalBytes += p->bytes;
    const uint64_t score = static_cast<uint64_t>(p->count) * 1000 / (p->pause >= 6 ? p->pause : 5);
    if (!weighted || score > weightedScore) {
      weighted = p;
      weightedScore = score;
    }
  }
  const uint64_t averagePause = totalCount ? totalTime / totalCount : 0;

  const PauseNode* modal = nullptr;
  uint64_t winningScore = 0;
  if (weighted->count > 3) {
    modal = weighted;
    winningScore = weightedScore;
    LogPrintf("Weighted modal pause is %ums, count %u\n", modal->pause, modal->count);
  } else {
    for (const PauseNode* p = *list; p; p = p->next) {
      const uint32_t tolerance = p->pause < 8 ? 3 : p->pause / 4 + 1;
      uint64_t cluster = p->count;
      for (const PauseNode* q = p->next; q && q->pause - p->pause <= tolerance; q = q->next)
        cluster += q->count;
      if (!modal || cluster > winningScore) {
        modal = p;
        winningScore = cluster;
      }
    }
    LogPrintf("Unweighted modal pause is %ums, count %llu\n", modal->pause,
              static_cast<unsigned long long>(winningScore));
  }

  LogString("Pause frequencies\n");
  for (const PauseNode* p = *list; p; p = p->next) {
    LogPrintf("%4ums | %3u | (%6llubytes)", p->pause, p->count,
              static_cast<unsigned long long>(p->bytes));
    const uint64_t bars = totalCount ? static_cast<uint64_t>(p->count) * 20 / totalCount : 0;
    char line[24];
    memset(line, '#', bars);
    line[bars] = '\n';
    line[bars + 1] = '\0';
    LogString(line);
  }

  if (winningScore < 4) {
    LogString("Could not establish most likely pause\n");
  } else {
    const int64_t m = modal->pause;
    const int64_t lo = m - (m / 4 + 1);
    const int64_t hi = m + m / 4 + 1;
    LogPrintf("Most likely pause is %lldms\n", static_cast<long long>(m));
    LogPrintf("Considering pauses between %lldms and %lldms...\n", static_cast<long long>(lo),
              static_cast<long long>(hi));
    uint64_t bytes = 0;
    uint64_t time = 0;
    uint64_t count = 0;
    for (const PauseNode* p = *list; p; p = p->next) {
      if (p->pause < lo || p->pause > hi) continue;
      bytes += p->bytes;
      time += static_cast<uint64_t>(p->pause) * p->count;
      count += p->count;
    }
    if (count > totalCount / 8) {
      const int64_t kbps = KbpsOf(bytes, time);
      LogPrintf("MaxLineSpeedKbps = %lld (Data=%llu of %llu, Time=%llu (%llu of %llu samples "
                "considered))\n",
                static_cast<long long>(kbps), static_cast<unsigned long long>(bytes),
                static_cast<unsigned long long>(totalBytes), static_cast<unsigned long long>(time),
                static_cast<unsigned long long>(count), static_cast<unsigned long long>(totalCount));
      if (kbps > 0) {
        FreePauseList(list);
        return RaiseToAchieved(kbps, achievedKbps);
      }
    } else {
      LogPrintf("Insufficient valid samples (%llu of %llu)\n",
                static_cast<unsigned long long>(count), static_cast<unsigned long long>(totalCount));
    }
  }

  LogPrintf("Estimating line speed from average pause [%llu]\n",
            static_cast<unsigned long long>(averagePause));
  uint64_t bytes = 0;
  uint64_t time = 0;
  uint64_t count = 0;
  for (const PauseNode* p = *list; p; p = p->next) {
    if (p->pause > 2 * averagePause) continue;
    bytes += p->bytes;
    time += static_cast<uint64_t>(p->pause) * p->count;
    count += p->count;
  }
  const int64_t kbps = KbpsOf(bytes, time);
  LogPrintf("MaxLineSpeedKbps = %lld (Data=%llu, Time=%llu (%llu of %llu samples considered))\n",
            static_cast<long long>(kbps), static_cast<unsigned long long>(bytes),
            static_cast<unsigned long long>(time), static_cast<unsigned long long>(count),
            static_cast<unsigned long long>(totalCount));
  FreePauseList(list);
  return RaiseToAchieved(kbps, achievedKbps);
}

int64_t EstimateLineSpeed(const DataTimePair* pairs, uint32_t n, int64_t achievedKbps) {
  PauseNode* list = nullptr;
  bool have = false;
  uint32_t previous = 0;
  for (uint32_t i = 0; pairs && i < n; ++i) {
    if (pairs[i].bytes == 0) continue;
    if (have) AddPause(&list, pairs[i].ms - previous, pairs[i].bytes);
    previous = pairs[i].ms;
    have = true;
  }
  const int64_t kbps = MaxLineSpeedKbps(&list, achievedKbps);
  FreePauseList(&list);  // already freed on every path; kept for safety
  return kbps < 0 ? 0 : kbps;
}

void AddSpeedBucketSample(SpeedBuckets* record, uint32_t nowMs, uint32_t previousMs,
                          uint64_t bytes) {
  if (!record) return;
  const uint32_t dt = nowMs - previousMs;
  if (dt == 0) return;
  const double rate = static_cast<double>(bytes) * 8.0 * 1000.0 / dt;
  for (int32_t i = 0; i < kSpeedBucketCount; ++i) {
    if (kSpeedBucketBounds[i] >= rate) {
      record->count[i] += 1;
      record->rateSum[i] += rate;
      record->time[i] += dt;
      record->total += dt;
      return;
    }
  }
}

void LogSpeedBuckets(SpeedBuckets* r) {
  if (!r) return;
  for (int32_t i = 0; i < kSpeedBucketCount; ++i) {
    const double percent = BucketPercent(r, i);
    const double speed = BucketSpeedMbps(r, i);
    if (r->count[i] > 0 && percent >= 5.0) {
      const int32_t s = static_cast<int32_t>(speed);
      if (s > r->top[2]) {
        r->top[0] = r->top[1];
        r->top[1] = r->top[2];
        r->top[2] = s;
      } else if (s > r->top[1]) {
        r->top[0] = r->top[1];
        r->top[1] = s;
      } else if (s > r->top[0]) {
        r->top[0] = s;
      }
    }
    LogPrintf("Up to %dMbps: count is %u. Speed %0.1fMbps, %0.1f%%\n",
              static_cast<int32_t>(kSpeedBucketBounds[i] / 1000000.0), r->count[i], speed, percent);
  }
  int32_t nonZero = 0;
  double sum = 0.0;
  for (int32_t t : r->top) {
    if (t != 0) {
      sum += t;
      ++nonZero;
    }
  }
  r->highest = nonZero ? sum / nonZero : 0.0;
  LogPrintf("Highest achieved = %0.1f\n\n", r->highest);
}

void LogEffectiveBandwidth(const SpeedBuckets* r, int64_t /*achievedKbps*/) {
  if (!r) return;
  double lowSpeed = 0, lowPct = 0, midSpeed = 0, midPct = 0, highSpeed = 0, highPct = 0;
  const double firstSpeed = BucketSpeedMbps(r, 0);
  for (int32_t i = 0; i < kSpeedBucketCount; ++i) {
    const double speed = BucketSpeedMbps(r, i);
    const double percent = BucketPercent(r, i);
    LogPrintf("\nMbpsec: %f\n", speed);
    LogPrintf("percent: %f\n", percent);
    if (percent >= 0.95) {
      LogPrintf("Percent %f more than or equal to 0.95\n", percent);
      if (speed > highSpeed) {
        lowSpeed = midSpeed;
        lowPct = midPct;
        midSpeed = highSpeed;
        midPct = highPct;
        highSpeed = speed;
        highPct = percent;
      } else if (speed > midSpeed) {
        lowSpeed = midSpeed;
        lowPct = midPct;
        midSpeed = speed;
        midPct = percent;
      } else if (speed > lowSpeed) {
        lowSpeed = speed;
        lowPct = percent;
      }
      LogPrintf("Low: %f\n", lowSpeed);
      LogPrintf("Middle: %f\n", midSpeed);
      LogPrintf("High: %f\n\n", highSpeed);
    } else {
      LogPrintf("Percent %f less than 0.95\n", percent);
    }
  }
  LogPrintf("High Mbps Low: %f\n", lowSpeed);
  LogPrintf("High Mbps Middle: %f\n", midSpeed);
  LogPrintf("High Mbps High: %f\n", highSpeed);
  LogPrintf("High Pct Low: %f\n", lowPct);
  LogPrintf("High Pct Middle: %f\n", midPct);
  LogPrintf("High Pct High: %f\n", highPct);
  if (lowSpeed == firstSpeed) {
    LogString("3rd position Mbps matches the lowest Mbps recorded\n");
    lowSpeed = 0;
    lowPct = 0;
  }
  const double lowProduct = lowSpeed * lowPct;
  const double midProduct = midSpeed * midPct;
  const double highProduct = highSpeed * highPct;
  const double percents = lowPct + midPct + highPct;
  const double products = lowProduct + midProduct + highProduct;
  LogPrintf("Low Mbps * Low Pct: %f\n", lowProduct);
  LogPrintf("Mid Mbps * Mid Pct: %f\n", midProduct);
  LogPrintf("High Mbps * High Pct: %f\n", highProduct);
  LogPrintf("The percentages added up: %f\n", percents);
  LogPrintf("The mbps * pct added up: %f\n", products);
  // No bucket may have passed (every interval above 1 Gbit/s on a fast link): 0, never "nan".
  LogPrintf("Max Effective Bandwidth: %f\n", percents > 0.0 ? products / percents : 0.0);
}

void LogSpeedAnalysis(const DataTimePair* pairs, uint32_t n, int64_t achievedKbps,
                      const char* label) {
  if (!pairs || n < 1) return;
  LogString("\nSpeed analysis - (");
  LogString(label ? label : "");
  LogString(")\n--------------\n");
  SpeedBuckets* record = static_cast<SpeedBuckets*>(calloc(1, sizeof(SpeedBuckets)));
  if (!record) return;
  uint32_t groupMs = pairs[0].ms;
  uint32_t i = 1;
  while (i < n && pairs[i].ms == groupMs) ++i;  // the first group only starts the first interval
  while (i < n) {
    const uint32_t ms = pairs[i].ms;
    uint64_t bytes = 0;
    while (i < n && pairs[i].ms == ms) bytes += pairs[i++].bytes;
    AddSpeedBucketSample(record, ms, groupMs, bytes);
    groupMs = ms;
  }
  LogSpeedBuckets(record);
  LogEffectiveBandwidth(record, achievedKbps);
  free(record);
}

uint64_t BytesInWindow(const DataTimePair* pairs, uint32_t n, uint32_t fromMs, uint32_t toMs) {
  uint64_t bytes = 0;
  for (uint32_t i = 0; pairs && i < n; ++i)
    if (pairs[i].ms >= fromMs && pairs[i].ms <= toMs) bytes += pairs[i].bytes;
  return bytes;
}

uint32_t EstimateMtu(const DataTimePair* pairs, uint32_t n) {
  LogString("Estimating MTU\n");
  uint64_t limit = 65535;
  uint32_t average = 0;
  uint32_t largest = 0;
  for (int32_t pass = 1; pass <= 5; ++pass) {
    const uint32_t previous = average;
    uint64_t sum = 0;
    uint32_t count = 0;
    largest = 0;
    for (uint32_t i = 0; pairs && i < n; ++i) {
      if (pairs[i].bytes > limit) continue;
      sum += pairs[i].bytes;
      ++count;
      if (pairs[i].bytes > largest) largest = pairs[i].bytes;
    }
    if (count > 0) average = static_cast<uint32_t>(sum / count);
    LogPrintf("Pass %d: Average packet size less than or equal to %llu is %u bytes\n", pass,
              static_cast<unsigned long long>(limit), average);
    limit = static_cast<uint64_t>(average) + average / 2;
    if (average == previous) break;
  }
  const uint32_t result = average == 0 ? 1520 : largest;
  LogPrintf("Maximum packet size less than or equal to %llu is %u\nMTU is around %u bytes\n",
            static_cast<unsigned long long>(limit), largest, result);
  return result;
}
