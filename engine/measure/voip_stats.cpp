#include "engine/measure/voip_stats.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/runtime/clock.h"
#include "engine/runtime/log.h"
#include "engine/runtime/report.h"

namespace {

bool Received(uint32_t arrival) { return arrival != kVoipNotReceived; }

int32_t Transit(const VoipDirectionStats* d, uint32_t i) {
  return static_cast<int32_t>(d->arrivalTimes[i] - d->sentTimes[i]);
}

int64_t Abs64(int64_t v) { return v < 0 ? -v : v; }

int32_t Clamp32(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

}  // namespace

uint32_t ComputePacketOrder(const uint32_t* arrival, uint32_t n) {
  if (arrival == nullptr || n == 0) return 10000;
  int32_t latest = 0;
  uint32_t outOfOrder = 0;
  uint32_t i = 0;
  while (i < n) {
    int32_t a = static_cast<int32_t>(arrival[i]);
    if (!Received(arrival[i])) {
      a = latest;
    } else if (a < latest) {
      // An out-of-order run; lost entries inside it compare below every time and count too.
      uint32_t j = i;
      while (j < n && static_cast<int32_t>(arrival[j]) < latest) ++j;
      outOfOrder += j - i;
      if (j >= n) break;
      i = j;  // the entry that ended the run is stepped over, not examined
    }
    latest = a;
    ++i;
  }
  return RoundedMulDiv(n - outOfOrder, 10000, n);
}

uint32_t ComputeWorstWindow(const uint32_t* arrival, uint32_t n, int32_t window) {
  if (arrival == nullptr || window <= 0 || n <= static_cast<uint32_t>(window)) return 0;
  const uint32_t w = static_cast<uint32_t>(window);
  uint32_t lost = 0;
  for (uint32_t i = 0; i < w; ++i) lost += Received(arrival[i]) ? 0 : 1;
  uint32_t worst = lost;
  // Windows start at 0 .. n - W - 1: n - W of them.
  for (uint32_t start = 1; start < n - w; ++start) {
    lost -= Received(arrival[start - 1]) ? 0 : 1;
    lost += Received(arrival[start + w - 1]) ? 0 : 1;
    if (lost > worst) worst = lost;
  }
  return worst;
}

void ComputeRfc3550Jitter(VoipDirectionStats* d, uint32_t n) {
  uint32_t first = 0;
  while (first < n && !Received(d->arrivalTimes[first])) ++first;
  if (first >= n) {
    d->jitterAvg = -1;
    d->jitterMax = -1;
    d->meanDelay = 0;
    return;
  }
  int32_t prev = Transit(d, first);
  int64_t j = 0, largest = 0, sumJ = 0, sumT = 0, k = 0;
  for (uint32_t i = first; i < n; ++i) {
    if (!Received(d->arrivalTimes[i])) continue;
    const int32_t t = Transit(d, i);
    const int64_t delta = static_cast<int64_t>(t) - prev;
    prev = t;
    j = j + Abs64(delta) - ((j + 8) >> 4);
    if (j > largest) largest = j;
    sumJ += j;
    sumT += t;
    ++k;
  }
  d->jitterAvg = Clamp32(sumJ * 10 / (k * 16));
  d->jitterMax = Clamp32(largest * 10 / 16);
  d->meanDelay = Clamp32(sumT * 10 / k);
}

void ComputeVoipDirectionStats(VoipDirectionStats* d, const VoipStatsSettings& s,
                               const char* title) {
  if (d == nullptr || d->arrivalTimes == nullptr || d->sentTimes == nullptr) return;
  const uint32_t n = s.packets;
  d->order = ComputePacketOrder(d->arrivalTimes, n);
  d->worstWindow = s.lossWindow > 0 ? ComputeWorstWindow(d->arrivalTimes, n, s.lossWindow) : 0;

  // First pass: the mean transit. The halving rule keeps the results of the original sums.
  int64_t sum = 0, count = 0, absSum = 0;
  uint32_t lost = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (!Received(d->arrivalTimes[i])) {
      ++lost;
      continue;
    }
    if (absSum >= 1073741825) {
      absSum >>= 1;
      sum /= 2;
      count /= 2;
    }
    const int32_t t = Transit(d, i);
    sum += t;
    absSum += Abs64(t);
    ++count;
  }
  const int64_t mean = count != 0 ? (count / 2 + sum * 10) / count : 0;

  // Second pass: deviations from the mean.
  int64_t largest = 0, devSum = 0, devCount = 0;
  uint32_t over = 0;
  const int64_t threshold = static_cast<int64_t>(s.discardMs) * 10;
  for (uint32_t i = 0; i < n; ++i) {
    if (!Received(d->arrivalTimes[i])) continue;
    const int64_t dev = Abs64(static_cast<int64_t>(Transit(d, i)) * 10 - mean);
    if (dev > largest) largest = dev;
    devSum += dev;
    ++devCount;
    if (dev > threshold) ++over;
  }
  if (s.jitterMethod != 0) {
    ComputeRfc3550Jitter(d, n);
  } else if (devCount > 0) {
    d->jitterAvg = Clamp32(devSum / devCount);
    d->jitterMax = Clamp32(largest);
    d->meanDelay = Clamp32(mean);
  } else {
    d->jitterMax = -1;
    d->jitterAvg = -1;
    d->meanDelay = 0;
  }
  d->discards = RoundedMulDiv(over, 10000, n);
  d->loss = RoundedMulDiv(lost, 10000, n);

  if (title != nullptr) {
    LogPrintf("\n%s:", title);
    LogPrintf("\nPacket Order = %02d.%02d%%\n", d->order / 100, d->order % 100);
    LogPrintf("Packet Loss  = %02d.%02d%%\n", d->loss / 100, d->loss % 100);
    LogPrintf("Discards     = %02d.%02d%%\n", d->discards / 100, d->discards % 100);
    LogPrintf("Jitter Max.  = %sms\n", FormatVoipTenths(d->jitterMax).c_str());
    LogPrintf("Jitter Ave.  = %sms\n", FormatVoipTenths(d->jitterAvg).c_str());
    LogPrintf("Delay Ave.   = %sms\n\n", FormatVoipTenths(d->meanDelay).c_str());
  }
}

double VoipMos(double jitterMs, double lossPercent) {
  if (jitterMs < 0) return 0;
  if (lossPercent == -1.0) return 0;
  double byJitter = 1.0;
  if (jitterMs <= 100) {
    byJitter = 4.3 - 0.028 * jitterMs;
  } else if (jitterMs <= 200) {
    byJitter = 2.0 - 0.005 * jitterMs;
  }
  double byLoss = 1.0;
  if (lossPercent <= 1.0) {
    byLoss = 4.3 - 1.3 * lossPercent;
  } else if (lossPercent <= 5.0) {
    byLoss = 3.5 - 0.5 * lossPercent;
  }
  return byJitter < byLoss ? byJitter : byLoss;
}

uint32_t VoipDirectionMos(const VoipDirectionStats* d) {
  if (d == nullptr || d->resultFlag.load() == 0) return 0;
  const double mos = VoipMos(d->jitterAvg / 10.0, d->loss / 100.0) * 10.0;
  return mos > 0 ? static_cast<uint32_t>(mos) : 0;
}

std::string FormatVoipTenths(int32_t v) {
  char text[24];
  const int64_t w = v;
  snprintf(text, sizeof text, "%s%lld.%lld", (w < 0 && w > -10) ? "-" : "",
           static_cast<long long>(w / 10), static_cast<long long>(Abs64(w) % 10));
  return text;
}

std::string FormatVoipHundredths(int32_t v) {
  char text[24];
  const int64_t w = v;
  snprintf(text, sizeof text, "%s%lld.%02lld", (w < 0 && w > -100) ? "-" : "",
           static_cast<long long>(w / 100), static_cast<long long>(Abs64(w) % 100));
  return text;
}

int32_t VoipDetailJitter(VoipDirectionStats* d, const VoipStatsSettings& s, uint32_t i) {
  if (d == nullptr || d->arrivalTimes == nullptr || i >= s.packets) return 0;
  if (s.jitterMethod == 0) {
    if (!Received(d->arrivalTimes[i])) return 0;
    return Clamp32(static_cast<int64_t>(Transit(d, i)) * 10 - d->meanDelay);
  }
  if (i == 0) {
    d->detailJ = 0;
    d->detailPrev = 0;
    for (uint32_t k = 0; k < s.packets; ++k) {
      if (Received(d->arrivalTimes[k])) {
        d->detailPrev = Transit(d, k);
        break;
      }
    }
  }
  if (!Received(d->arrivalTimes[i])) return 0;
  const int32_t t = Transit(d, i);
  const int64_t delta = static_cast<int64_t>(t) - d->detailPrev;
  d->detailPrev = t;
  const int64_t j = d->detailJ + Abs64(delta) - ((static_cast<int64_t>(d->detailJ) + 8) >> 4);
  d->detailJ = Clamp32(j);
  return Clamp32(j * 10 / 16);
}

int32_t VoipListSection(int32_t index, char* destination, int32_t room, void* context) {
  VoipListContext* c = static_cast<VoipListContext*>(context);
  if (c == nullptr || c->direction == nullptr || destination == nullptr || index < 0) return -1;
  VoipDirectionStats* d = c->direction;
  if (d->arrivalTimes == nullptr || static_cast<uint32_t>(index) >= c->settings.packets) return -1;
  const uint32_t i = static_cast<uint32_t>(index);
  std::string item;
  if (index == 0) item = std::string("&detail.") + c->name + "=";
  if (c->jitter) {
    if (c->lastIndex != index) {
      c->lastValue = VoipDetailJitter(d, c->settings, i);
      c->lastIndex = index;
    }
    item += FormatVoipTenths(c->lastValue) + ",";
  } else {
    item += Received(d->arrivalTimes[i]) ? "n," : "y,";
  }
  if (item.size() > static_cast<size_t>(room)) {
    return room < kReportBufferSize ? kReportSectionFlushFirst : 0;
  }
  memcpy(destination, item.data(), item.size());
  return static_cast<int32_t>(item.size());
}
