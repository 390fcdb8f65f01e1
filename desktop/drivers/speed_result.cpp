#include "desktop/drivers/speed_result.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "desktop/support/debug_log.h"
#include "desktop/support/support.h"
#include "engine/measure/speed_api.h"

const char* const kSpeedSendCounterKeys[kSpeedSendCounters] = {
    "retranto", "fastretran", "pktretran", "byteretran", "winclose",
    "winupd",   "acktoomuch", "dupacks",   "probessent", "persto",
};

const char* const kSpeedReceiveCounterKeys[kSpeedReceiveCounters] = {
    "pktooo", "byteooo", "pktoutwin", "byteoutwin", "duponlypkts", "duponlybyte", "partduppkts",
    "partdupbytes", "crc", "badoff", "pktstooshort", "probesrec", "winupsent", "byteslost",
};

const int64_t kRateBucketLimits[kRateBuckets] = {
    5000000, 10000000, 20000000, 30000000, 40000000, 60000000, 80000000, 100000000, 1000000000,
};

namespace {

using CounterGetter = EngineError (*)(SpeedTest*, uint32_t*);

const CounterGetter kSendGetters[kSpeedSendCounters] = {
    GetSpeedTestRetransmitTimeouts, GetSpeedTestFastRetransmits, GetSpeedTestPacketsRetransmitted,
    GetSpeedTestBytesRetransmitted, GetSpeedTestWindowCloses,    GetSpeedTestWindowUpdates,
    GetSpeedTestAcksTooMuch,        GetSpeedTestDuplicateAcks,   GetSpeedTestProbesSent,
    GetSpeedTestPersistTimeouts,
};

const CounterGetter kReceiveGetters[kSpeedReceiveCounters] = {
    GetSpeedTestPacketsOutOfOrder,    GetSpeedTestBytesOutOfOrder,
    GetSpeedTestPacketsOutOfWindow,   GetSpeedTestBytesOutOfWindow,
    GetSpeedTestDuplicatePackets,     GetSpeedTestDuplicateBytes,
    GetSpeedTestPartDuplicatePackets, GetSpeedTestPartDuplicateBytes,
    GetSpeedTestChecksumErrors,       GetSpeedTestBadOffsets,
    GetSpeedTestPacketsTooShort,      GetSpeedTestProbesReceived,
    GetSpeedTestWindowUpdatesSent,    GetSpeedTestBytesLost,
};

template <typename T>
std::vector<T> CopyArray(const T* items, uint32_t count) {
  if (items == nullptr || count == 0) return {};
  if (count > kMaxSpeedResultItems) count = kMaxSpeedResultItems;
  return std::vector<T>(items, items + count);
}

SpeedEventDetail ReadDetail(SpeedTest* handle,
                            EngineError (*getter)(SpeedTest*, uint32_t*, const uint32_t**,
                                                  const uint32_t**)) {
  SpeedEventDetail d;
  const uint32_t* times = nullptr;
  const uint32_t* bytes = nullptr;
  d.result = getter(handle, &d.size, &times, &bytes);
  if (d.result != 0) {
    d.size = 0;
    return d;
  }
  if (d.size > kMaxSpeedResultItems) d.size = kMaxSpeedResultItems;
  if (times == nullptr || bytes == nullptr) d.size = 0;
  d.times = CopyArray(times, d.size);
  d.bytes = CopyArray(bytes, d.size);
  return d;
}

template <typename T>
std::string JoinList(const std::vector<T>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(values[i]);
  }
  return out;
}

std::string Fixed1(double value) {
  if (!std::isfinite(value)) value = 0.0;
  return FormatFixed(value, 1);
}

// "&rtxe=size&rtxt=times&rtxb=bytes" in the three forms (ok, size 0, failed).
std::string DetailText(const SpeedEventDetail& d, const char* sizeKey, const char* timesKey,
                       const char* bytesKey) {
  std::string out;
  if (d.result != 0) {
    out += std::string("&") + sizeKey + "=&" + timesKey + "=&" + bytesKey + "=";
  } else if (d.size == 0) {
    out += std::string("&") + sizeKey + "=0&" + timesKey + "=0&" + bytesKey + "=0";
  } else {
    out += std::string("&") + sizeKey + "=" + std::to_string(d.size);
    out += std::string("&") + timesKey + "=" + JoinList(d.times);
    out += std::string("&") + bytesKey + "=" + JoinList(d.bytes);
  }
  return out;
}

std::string CounterText(const char* key, const SpeedCounterReading& c) {
  return std::string("&") + key + "=" + (c.result == 0 ? std::to_string(c.value) : "error");
}

// A decimal text as the standard conversion reads it (blanks, sign, digits), clamped to i32.
int64_t TextToInteger(const std::string& text) {
  errno = 0;
  long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return 0;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return value;
}

}  // namespace

// ---- Reading the handle ----

SpeedResultReadings ReadSpeedResultReadings(SpeedTest* handle, char direction, int32_t sessions) {
  SpeedResultReadings r;
  r.direction = direction;
  r.sessions = sessions;

  r.bandwidthResult = GetSpeedTestBandwidth(handle, &r.kbps, &r.qos);
  r.lineResult = GetSpeedTestLineSpeed(handle, &r.lineKbps, &r.maxPauseMs, &r.avgPauseMs);
  r.routeResult = GetSpeedTestRouteSpeed(handle, &r.routeKbps);
  r.forcedIdleResult = GetSpeedTestForcedIdle(handle, &r.forcedIdle);
  {
    const uint32_t* array = nullptr;
    uint32_t count = 0;
    r.percentileResult =
        GetSpeedTestPercentile(handle, &r.percentile, &r.percentileKbps, &array, &count);
    if (r.percentileResult == 0) r.percentiles = CopyArray(array, count);
  }
  r.concurrencyResult = GetSpeedTestRouteConcurrency(handle, &r.concurrency);
  r.httpResult = GetSpeedTestHttpUsed(handle, &r.httpUsed);
  r.slaResult = GetSpeedTestSla(handle, &r.slaHigh, &r.slaLow);
  r.mtuResult = GetSpeedTestTcpMtu(handle, &r.mtu);
  for (int i = 0; i < kSpeedSendCounters; ++i)
    r.send[i].result = kSendGetters[i](handle, &r.send[i].value);
  for (int i = 0; i < kSpeedReceiveCounters; ++i)
    r.receive[i].result = kReceiveGetters[i](handle, &r.receive[i].value);
  r.retransmits = ReadDetail(handle, GetSpeedTestRetransmitDetail);
  r.losses = ReadDetail(handle, GetSpeedTestLossDetail);
  {
    const int32_t* samples = nullptr;
    int32_t count = 0;
    r.rttResult = GetSpeedTestRtt(handle, &r.rttMin, &r.rttAvg, &r.rttMax, &samples, &count);
    if (r.rttResult == 0 && count > 0) r.rttSamples = CopyArray(samples, static_cast<uint32_t>(count));
  }
  {
    const DataTimePair* pairs = nullptr;
    uint32_t count = 0;
    r.dataTimesResult = GetSpeedTestDataTimes(handle, &count, &pairs);
    if (r.dataTimesResult == 0) r.dataTimes = CopyArray(pairs, count);
  }
  r.sessionCountResult = GetSpeedTestSessionCount(handle, &r.engineSessions);
  if (r.sessionCountResult != 0) r.engineSessions = 0;
  return r;
}

// ---- The pieces ----

void UpdateRttSummary(SpeedRunSummary& summary, const std::vector<int32_t>& samples) {
  for (int32_t sample : samples) {
    // A flag, not the value 0, marks "no sample yet": loopback round trips are 0 ms.
    if (!summary.hasRtt) {
      summary.rttLow = sample;
      summary.rttHigh = sample;
      summary.hasRtt = true;
    } else if (sample < summary.rttLow) {
      summary.rttLow = sample;
    } else if (sample > summary.rttHigh) {
      summary.rttHigh = sample;
    }
    summary.rttTexts.push_back(std::to_string(sample));
  }
}

int32_t TakeRttAverage(std::vector<std::string>& rttTexts) {
  int64_t sum = 0;
  const int64_t count = static_cast<int64_t>(rttTexts.size());
  for (const std::string& text : rttTexts) sum += TextToInteger(text);
  rttTexts.clear();
  return count > 0 ? static_cast<int32_t>(sum / count) : 0;
}

int32_t MaxRouteSpeed(const std::vector<std::string>& routeTexts) {
  int64_t best = 0;
  for (const std::string& text : routeTexts) {
    const int64_t value = TextToInteger(text);
    if (value > best) best = value;
  }
  return static_cast<int32_t>(best);
}

std::string SixDecimalsOfFixed(double value) {
  if (!std::isfinite(value)) value = 0.0;
  const double rounded = std::strtod(FormatFixed(value, 1).c_str(), nullptr);
  char text[64];
  std::snprintf(text, sizeof text, "%f", std::isfinite(rounded) ? rounded : 0.0);
  return text;
}

std::string BuildRateBucketText(const std::vector<DataTimePair>& pairs) {
  if (pairs.empty()) return std::string();

  struct Bucket {
    int64_t samples = 0;
    int64_t ms = 0;
    double rateSum = 0.0;
  } buckets[kRateBuckets];
  int64_t totalMs = 0;

  for (size_t i = 1; i < pairs.size(); ++i) {
    if (pairs[i].ms <= pairs[i - 1].ms) continue;  // out of order: no gap to divide by
    const int64_t gap = static_cast<int64_t>(pairs[i].ms) - pairs[i - 1].ms;
    const int64_t rate = static_cast<int64_t>(pairs[i].bytes) * 8000 / gap;  // bit/s, 64-bit
    for (int b = 0; b < kRateBuckets; ++b) {
      if (rate <= kRateBucketLimits[b]) {
        ++buckets[b].samples;
        buckets[b].ms += gap;
        buckets[b].rateSum += static_cast<double>(rate);
        totalMs += gap;
        break;
      }
    }
  }

  struct Entry {
    double mean = 0.0;
    double share = 0.0;
  } top[3];
  double firstMean = 0.0;
  std::string items;
  int64_t smallSamples = 0;
  double smallWeighted = 0.0;
  double smallShare = 0.0;

  for (int b = 0; b < kRateBuckets; ++b) {
    double share = 0.0;
    double mean = 0.0;
    if (buckets[b].samples > 0 && totalMs > 0) {
      share = static_cast<double>(buckets[b].ms) / static_cast<double>(totalMs) * 100.0;
      mean = buckets[b].rateSum / static_cast<double>(buckets[b].samples) / 1000000.0;
    }
    if (b == 0) firstMean = mean;
    if (share >= kBucketItemShare) {
      items += std::to_string(kRateBucketLimits[b] / 1000000) + "," +
               std::to_string(buckets[b].samples) + "," + Fixed1(mean) + "," + Fixed1(share) + ";";
      for (int t = 0; t < 3; ++t) {
        if (mean > top[t].mean) {
          for (int m = 2; m > t; --m) top[m] = top[m - 1];
          top[t].mean = mean;
          top[t].share = share;
          break;
        }
      }
    } else {
      smallSamples += buckets[b].samples;
      smallWeighted += static_cast<double>(buckets[b].samples) * mean;
      smallShare += share;
    }
  }

  std::string smallItem;
  if (smallSamples > 0)
    smallItem = Fixed1(smallShare) + "," + Fixed1(smallWeighted / static_cast<double>(smallSamples));

  if (top[2].mean == firstMean) top[2] = Entry{};

  double weighted = 0.0;
  double shares = 0.0;
  for (const Entry& e : top) {
    weighted += e.mean * e.share;
    shares += e.share;
  }
  // No bucket with a share: 0/0, written as 0 rather than "nan".
  const double ha = shares > 0.0 ? weighted / shares : 0.0;

  return "&sa=" + items + "&sas=" + smallItem + "&ha=" + SixDecimalsOfFixed(ha);
}

// ---- The whole text ----

std::string BuildSpeedResultText(const SpeedResultReadings& r, SpeedRunSummary& summary,
                                 SpeedResultFigures* figures) {
  const bool download = r.direction != 'u';
  std::string t;

  // 1
  t = std::string("&dir=") + (download ? "d" : "u");

  // 2
  if (r.bandwidthResult == 0)
    t += "&bw=" + std::to_string(r.kbps) + "&qos=" + Fixed1(r.qos / 10.0);
  else
    t += "&bw=error&qos=error";

  // 3
  if (r.lineResult == 0)
    t += "&line=" + std::to_string(r.lineKbps) + "&mp=" + std::to_string(r.maxPauseMs) +
         "&ap=" + std::to_string(r.avgPauseMs);
  else
    t += "&line=error&mp=error&ap=error";

  // 4
  int32_t maxRoute = MaxRouteSpeed(summary.routeTexts);
  if (r.routeResult == 0) {
    summary.routeTexts.push_back(std::to_string(r.routeKbps));
    maxRoute = MaxRouteSpeed(summary.routeTexts);
    DebugLog("Route Speed: %i\n", r.routeKbps);
    t += "&route=" + std::to_string(maxRoute);
  } else {
    t += "&route=error";
  }

  // 5
  if (r.forcedIdleResult == 0)
    t += "&fi=" + std::to_string(r.forcedIdle / 10);
  else
    t += "&fi=error";

  // 6
  if (r.percentileResult == 0)
    t += "&rbrpct=" + std::to_string(r.percentile) + "&rbrmbps=" + std::to_string(r.percentileKbps);
  else
    t += "&rbrpct=-1&rbrmbps=-1";

  // 7
  t += "&auc=0";

  // 8
  if (r.concurrencyResult == 0)
    t += "&muc=" + Fixed1(r.concurrency / 10.0);
  else
    t += "&muc=error";

  // 9
  if (r.httpResult == 0)
    t += r.httpUsed != 0 ? "&type=http" : "&type=socket";
  else
    t += "&type=error";

  // 10
  if (r.slaResult == 0)
    t += "&bwslatop=" + std::to_string(r.slaHigh) + "&bwslabot=" + std::to_string(r.slaLow);

  // 11
  t += "&sktused=" + std::to_string(r.sessions);

  // 12
  if (r.mtuResult == 0 && r.mtu > 0) {
    t += "&mtu=" + std::to_string(r.mtu);
    summary.qmvDetected = 1;
  }

  // 13 and 14
  if (summary.qmvDetected != 0) {
    if (download) {
      for (int i = 0; i < kSpeedSendCounters; ++i) t += CounterText(kSpeedSendCounterKeys[i], r.send[i]);
      t += DetailText(r.retransmits, "rtxe", "rtxt", "rtxb");
    } else {
      for (int i = 0; i < kSpeedReceiveCounters; ++i)
        t += CounterText(kSpeedReceiveCounterKeys[i], r.receive[i]);
      t += DetailText(r.losses, "losse", "losst", "lossb");
    }
  }

  // 15
  t += "&tr=1";

  // 16 and 17
  if (r.rttResult == 0) {
    UpdateRttSummary(summary, r.rttSamples);
    t += "&rsam=" + JoinList(r.rttSamples);
  } else {
    t += "&rmin=error&ravg=error&rmax=error&rnum=error&rsam=error";
  }
  const int32_t average = TakeRttAverage(summary.rttTexts);
  t += "&rmin=" + std::to_string(summary.rttLow) + "&ravg=" + std::to_string(average) +
       "&rmax=" + std::to_string(summary.rttHigh);

  // 18
  if (r.dataTimesResult == 0 && !r.dataTimes.empty())
    summary.bucketText = BuildRateBucketText(r.dataTimes);
  t += summary.bucketText;

  // 19
  if (r.dataTimesResult == 0) {
    std::string ms;
    std::string bytes;
    for (size_t i = 0; i < r.dataTimes.size(); ++i) {
      if (i > 0) {
        ms += ',';
        bytes += ',';
      }
      ms += std::to_string(r.dataTimes[i].ms);
      bytes += std::to_string(r.dataTimes[i].bytes);
    }
    t += "&dtt=" + ms + "&dtb=" + bytes;
  } else {
    t += "&dtt=error&dtb=error";
  }

  // 20
  if (r.percentileResult == 0 && !r.percentiles.empty())
    t += "&pctsize=" + std::to_string(r.percentiles.size()) + "&pctdata=" + JoinList(r.percentiles);

  if (figures != nullptr) {
    figures->rttAverage = average;
    figures->maxRoute = maxRoute;
  }
  return t;
}
