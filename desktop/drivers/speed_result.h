// The result text of one finished speed-test direction: the URL query the page gets in message
// 107 ("&dir=...&bw=...&qos=..."), in its fixed key order with the "error" forms of failed
// getters, plus the pieces the driver carries across directions (RTT low/high, route speeds,
// the last rate-bucket text).
//
// Reading and writing are split: ReadSpeedResultReadings asks a SpeedTest handle for everything
// once; BuildSpeedResultText turns those readings into the text without touching the engine, so
// the text can be checked with known values. The driver feeds the same readings to the report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/measure/data_times.h"

struct SpeedTest;  // engine/measure/speed_test.h

// ---- What one direction's handle answered ----

// One counter getter's answer: the engine result (0 = ok) and the value.
struct SpeedCounterReading {
  int32_t result = -1;
  uint32_t value = 0;
};

// The event detail (retransmissions or losses): size and the two arrays (copied).
struct SpeedEventDetail {
  int32_t result = -1;
  uint32_t size = 0;
  std::vector<uint32_t> times;
  std::vector<uint32_t> bytes;
};

constexpr int kSpeedSendCounters = 10;     // retranto ... persto
constexpr int kSpeedReceiveCounters = 14;  // pktooo ... byteslost

// Key names of the two counter groups, in the order they are written.
extern const char* const kSpeedSendCounterKeys[kSpeedSendCounters];
extern const char* const kSpeedReceiveCounterKeys[kSpeedReceiveCounters];

struct SpeedResultReadings {
  char direction = 'd';   // 'd' download, 'u' upload
  int32_t sessions = 0;   // the configured session count of the direction

  int32_t bandwidthResult = -1;
  uint32_t kbps = 0;
  int32_t qos = 0;  // per mille

  int32_t lineResult = -1;
  int64_t lineKbps = 0;
  int32_t maxPauseMs = 0;
  int32_t avgPauseMs = 0;

  int32_t routeResult = -1;
  int32_t routeKbps = 0;

  int32_t forcedIdleResult = -1;
  int32_t forcedIdle = 0;  // per mille

  int32_t percentileResult = -1;
  uint32_t percentile = 0;
  uint32_t percentileKbps = 0;
  std::vector<uint32_t> percentiles;  // P1..P100 (empty when no analysis ran)

  int32_t concurrencyResult = -1;
  int32_t concurrency = 0;  // tenths

  int32_t httpResult = -1;
  uint32_t httpUsed = 0;

  int32_t slaResult = -1;
  uint32_t slaHigh = 0;
  uint32_t slaLow = 0;

  int32_t mtuResult = -1;
  uint32_t mtu = 0;

  SpeedCounterReading send[kSpeedSendCounters];
  SpeedCounterReading receive[kSpeedReceiveCounters];
  SpeedEventDetail retransmits;
  SpeedEventDetail losses;

  int32_t rttResult = -1;
  int32_t rttMin = 0;
  int32_t rttAvg = 0;
  int32_t rttMax = 0;
  std::vector<int32_t> rttSamples;

  int32_t dataTimesResult = -1;
  std::vector<DataTimePair> dataTimes;

  int32_t sessionCountResult = -1;
  int32_t engineSessions = 0;  // GetSpeedTestSessionCount
};

// Every getter of the handle into a readings record (arrays copied; the handle may be restarted
// or deleted afterwards). direction and sessions are the caller's. Array sizes from the engine
// are capped (kMaxSpeedResultItems) before they are copied.
constexpr uint32_t kMaxSpeedResultItems = 10u * 1000u * 1000u;
SpeedResultReadings ReadSpeedResultReadings(SpeedTest* handle, char direction, int32_t sessions);

// ---- What carries over between the directions of one run ----

struct SpeedRunSummary {
  int32_t rttLow = 0;   // lowest RTT sample of the run
  int32_t rttHigh = 0;  // highest RTT sample of the run
  bool hasRtt = false;  // a sample was seen (0 ms is a real sample on loopback)
  std::vector<std::string> rttTexts;   // the samples of the current direction
  std::vector<std::string> routeTexts;  // the route speed of every finished direction
  std::string bucketText;               // the rate-bucket text of the last direction with data
  uint8_t qmvDetected = 0;              // an MTU was seen: the counter keys are written
};

// What BuildSpeedResultText worked out besides the text (the report takes these).
struct SpeedResultFigures {
  int32_t rttAverage = 0;  // "&ravg=": the integer mean of this direction's samples
  int32_t maxRoute = 0;    // "&route=": the largest route speed of the run, at least 0
};

// The result text of one direction, every key beginning with '&'. Updates summary (RTT, route
// list, bucket text, qmvDetected). Writes "Route Speed: %i\n" to the debug log when the route
// getter answered.
std::string BuildSpeedResultText(const SpeedResultReadings& r, SpeedRunSummary& summary,
                                 SpeedResultFigures* figures = nullptr);

// ---- The pieces ----

// RTT summary of a list of samples: updates low/high (the first sample sets both) and appends
// each sample to rttTexts.
void UpdateRttSummary(SpeedRunSummary& summary, const std::vector<int32_t>& samples);
// The integer mean of the texts (0 when empty); empties them.
int32_t TakeRttAverage(std::vector<std::string>& rttTexts);
// The largest route speed in the texts read as integers, at least 0.
int32_t MaxRouteSpeed(const std::vector<std::string>& routeTexts);

// Rate buckets: upper limits in bit/s.
constexpr int kRateBuckets = 9;
extern const int64_t kRateBucketLimits[kRateBuckets];
constexpr double kBucketItemShare = 0.9;  // a bucket with at least this share gets its own item

// "&sa=...&sas=...&ha=..." from the pairs; an empty text with fewer than one pair (the caller
// then writes the previous direction's text).
std::string BuildRateBucketText(const std::vector<DataTimePair>& pairs);

// "%f" of a value after it went through FormatFixed(value, 1); a value that is not a finite
// number gives "0.000000".
std::string SixDecimalsOfFixed(double value);
