#include "engine/measure/result_analysis.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/runtime/log.h"
#include "test/common/engine_log.h"

namespace {

using Trace = std::vector<DataTimePair>;

class Analysis : public ::testing::Test {
 protected:
  void SetUp() override {
    test_common::FreshEngineLog(4 * 1024 * 1024);
  }
  static std::string Log() { return test_common::EngineLogText(); }
  static void ExpectLogHas(const std::string& text) {
    const std::string log = Log();
    EXPECT_NE(log.find(text), std::string::npos) << "missing: " << text << "\nin:\n" << log;
  }
};

// Pairs every `gap` ms from `start`, `count` of them, each with `bytes`.
Trace Bursts(uint32_t start, uint32_t gap, uint32_t count, uint32_t bytes) {
  Trace t;
  for (uint32_t i = 0; i < count; ++i) t.push_back({start + i * gap, bytes});
  return t;
}

Trace Eleven() {
  Trace t = Bursts(100, 100, 11, 1000);
  return t;
}

}  // namespace

TEST_F(Analysis, QosTable) {
  Trace halved = Eleven();
  halved[0].bytes = 500;
  halved[1].bytes = 500;
  Trace withEmpty = Eleven();
  withEmpty.insert(withEmpty.begin(), {40, 0});  // an empty pair is no data: first stays 100
  Trace upload = Bursts(0, 100, 11, 1000);       // a server clock starting at 0
  struct Case {
    const char* name;
    Trace pairs;
    uint32_t minDuration;
    int32_t slices;
    int32_t qos;
  } cases[] = {
      {"even", Eleven(), 0, 5, 1000},
      {"halved first slice", halved, 0, 5, 500},
      {"empty pair ignored", withEmpty, 0, 5, 1000},
      {"upload from 0", upload, 0, 5, 1000},
      {"min duration beyond the span", Eleven(), 5000, 5, 0},
      {"no pairs", {}, 8000, 5, -1},
      {"only empty pairs", {{100, 0}, {200, 0}}, 0, 5, -1},
      {"one pair, no duration", {{100, 5}}, 0, 5, -1},
      {"no slices", Eleven(), 0, 0, -1},
      {"negative slices", Eleven(), 0, -3, -1},
      {"span shorter than the slices", {{100, 5}, {103, 5}}, 0, 5, -1},
      {"one slice", Eleven(), 0, 1, 1000},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ComputeQos(c.pairs.data(), static_cast<uint32_t>(c.pairs.size()), c.minDuration,
                         c.slices),
              c.qos)
        << c.name;
}

TEST_F(Analysis, QosLogsItsSlices) {
  Trace t = Eleven();
  t[0].bytes = 500;
  t[1].bytes = 500;
  ASSERT_EQ(ComputeQos(t.data(), static_cast<uint32_t>(t.size()), 0, 5), 500);
  ExpectLogHas("[   0, 199] = 1000 bytes (40Kbps)\n[ 200, 399] = 2000 bytes (80Kbps)\n");
  ExpectLogHas("[ 800, 999] = 2000 bytes (80Kbps)\n");
  ExpectLogHas("Qos = 50.0% [1000/2000]\n");
}

// 40 Gbit/s for 10 s: every slice holds 10^10 bytes, past 32 bits.
TEST_F(Analysis, QosAtLoopbackSpeed) {
  Trace t = Bursts(1, 1, 10001, 5000000);  // span 10000 ms: slices of 2000 ms
  for (uint32_t i = 0; i < 2000; ++i) t[i].bytes = 2500000;
  ASSERT_EQ(ComputeQos(t.data(), static_cast<uint32_t>(t.size()), 0, 5), 500);
  ExpectLogHas("[2000,3999] = 10000000000 bytes (40000000Kbps)\n");
  ExpectLogHas("Qos = 50.0% [5000000000/10000000000]\n");
}

TEST_F(Analysis, PauseTable) {
  struct Case {
    const char* name;
    Trace pairs;
    int32_t max;
    int32_t average;
  } cases[] = {
      {"none", {}, -1, 0},
      {"single", {{100, 5}}, -1, 0},
      {"single with empties", {{100, 0}, {150, 5}, {300, 0}}, -1, 0},
      {"two gaps", {{100, 5}, {110, 5}, {140, 5}}, 30, 20},
      {"empty pair bridged", {{100, 5}, {110, 0}, {150, 5}}, 50, 50},
      {"integer mean", {{0, 5}, {1, 5}, {3, 5}}, 2, 1},
  };
  for (const Case& c : cases) {
    const uint32_t n = static_cast<uint32_t>(c.pairs.size());
    EXPECT_EQ(MaxPause(c.pairs.data(), n), c.max) << c.name;
    EXPECT_EQ(AveragePause(c.pairs.data(), n), c.average) << c.name;
  }
}

TEST_F(Analysis, LineSpeedFromTheWeightedModalPause) {
  const Trace t = Bursts(0, 20, 101, 1250);  // 100 gaps of 20 ms, 1250 bytes each
  EXPECT_EQ(EstimateLineSpeed(t.data(), static_cast<uint32_t>(t.size()), 0), 500);
  ExpectLogHas("Weighted modal pause is 20ms, count 100\n");
  ExpectLogHas("Pause frequencies\n  20ms | 100 | (125000bytes)####################\n");
  ExpectLogHas("Most likely pause is 20ms\nConsidering pauses between 14ms and 26ms...\n");
  ExpectLogHas(
      "MaxLineSpeedKbps = 500 (Data=125000 of 125000, Time=2000 (100 of 100 samples "
      "considered))\n");
  EXPECT_EQ(EstimateLineSpeed(t.data(), static_cast<uint32_t>(t.size()), 800), 800);
  EXPECT_EQ(EstimateLineSpeed(t.data(), static_cast<uint32_t>(t.size()), 300), 500);
}

namespace {

// A trace whose gaps are the given pauses (in order), each gap ending in a pair of `bytes`.
Trace WithGaps(const std::vector<uint32_t>& gaps, uint32_t bytes) {
  Trace t{{1000, bytes}};
  for (uint32_t g : gaps) t.push_back({t.back().ms + g, bytes});
  return t;
}

}  // namespace

TEST_F(Analysis, LineSpeedBranches) {
  struct Case {
    const char* name;
    Trace pairs;
    int64_t achieved;
    int64_t kbps;
    std::vector<std::string> lines;
  } cases[] = {
      // No pause length occurs 4 times: the pauses 10..12 form one cluster of 6.
      {"unweighted cluster", WithGaps({10, 11, 12, 10, 11, 12}, 1000), 0, 727,
       {"Unweighted modal pause is 10ms, count 6\n", "Considering pauses between 7ms and 13ms...\n",
        "MaxLineSpeedKbps = 727 (Data=6000 of 6000, Time=66 (6 of 6 samples considered))\n"}},
      // Two lone gaps: nothing is typical, the average pause decides.
      {"no modal pause", WithGaps({10, 50}, 1000), 0, 266,
       {"Unweighted modal pause is 10ms, count 1\n", "Could not establish most likely pause\n",
        "Estimating line speed from average pause [30]\n",
        "MaxLineSpeedKbps = 266 (Data=2000, Time=60 (2 of 2 samples considered))\n"}},
      // The mode (1 ms, 4 times) covers too few of 44 gaps.
      {"too few near the mode",
       [] {
         std::vector<uint32_t> g{1, 1, 1, 1};
         for (uint32_t p = 100; p < 140; ++p) g.push_back(p);
         return WithGaps(g, 1000);
       }(),
       0, 73, {"Weighted modal pause is 1ms, count 4\n", "Insufficient valid samples (4 of 44)\n",
              "Estimating line speed from average pause [108]\n"}},
      {"fallback raised to the achieved rate", WithGaps({10, 50}, 1000), 1000, 1000, {}},
      {"no gaps", {{5, 100}}, 1000, 0, {"Insufficient data to estimate line speed\n"}},
      {"no pairs", {}, 1000, 0, {}},
  };
  for (const Case& c : cases) {
    ResetLog(0, nullptr);
    EXPECT_EQ(EstimateLineSpeed(c.pairs.data(), static_cast<uint32_t>(c.pairs.size()), c.achieved),
              c.kbps)
        << c.name;
    for (const std::string& line : c.lines) ExpectLogHas(line);
  }
}

// A trace of pairs of the same millisecond (gaps of 0 ms): the summed time is 0, and the
// estimate is 0 rather than a division by zero.
TEST_F(Analysis, LineSpeedWithZeroLengthPauses) {
  const Trace t = {{5, 100}, {5, 100}, {5, 100}, {5, 100}, {5, 100}, {5, 100}};
  EXPECT_EQ(EstimateLineSpeed(t.data(), static_cast<uint32_t>(t.size()), 0), 0);
}

// 4 GB per millisecond every millisecond: the rate is 3.2 * 10^10 kbit/s, past 31 bits.
TEST_F(Analysis, LineSpeedPastThirtyTwoBits) {
  const Trace t = Bursts(0, 1, 2001, 4000000000u);
  EXPECT_EQ(EstimateLineSpeed(t.data(), static_cast<uint32_t>(t.size()), 0), 32000000000LL);
  ExpectLogHas("MaxLineSpeedKbps = 32000000000 (Data=8000000000000 of 8000000000000");
}

TEST_F(Analysis, PauseListKeepsAscendingOrder) {
  PauseNode* list = nullptr;
  for (uint32_t p : {30u, 10u, 20u, 10u, 40u, 5u}) ASSERT_EQ(AddPause(&list, p, p * 100), 1);
  std::vector<uint32_t> pauses, counts;
  for (PauseNode* n = list; n; n = n->next) {
    pauses.push_back(n->pause);
    counts.push_back(n->count);
  }
  EXPECT_EQ(pauses, (std::vector<uint32_t>{5, 10, 20, 30, 40}));
  EXPECT_EQ(counts, (std::vector<uint32_t>{1, 2, 1, 1, 1}));
  EXPECT_EQ(list->next->bytes, 2000u);
  FreePauseList(&list);
  EXPECT_EQ(list, nullptr);
}

TEST_F(Analysis, SpeedBucketsTable) {
  struct Case {
    uint64_t bytes;
    uint32_t dt;
    int32_t bucket;  // -1: in none
  } cases[] = {
      {625, 1, 0},            // exactly 5 Mbit/s: the bound is inclusive
      {626, 1, 1},
      {1000, 1, 1},           // 8 Mbit/s
      {12500, 1, 7},          // 100 Mbit/s
      {12501, 1, 8},
      {125000, 1, 8},         // 1 Gbit/s
      {125001, 1, -1},        // above 1 Gbit/s: left out, also of the total
      {5000000, 1, -1},       // loopback speed
      {1, 0, -1},             // no time: no rate
  };
  for (const Case& c : cases) {
    SpeedBuckets r{};
    AddSpeedBucketSample(&r, 100 + c.dt, 100, c.bytes);
    for (int32_t i = 0; i < kSpeedBucketCount; ++i)
      EXPECT_EQ(r.count[i], i == c.bucket ? 1u : 0u) << c.bytes << " bucket " << i;
    EXPECT_EQ(r.total, c.bucket >= 0 ? c.dt : 0u) << c.bytes;
  }
}

TEST_F(Analysis, SpeedAnalysisLogsBucketsAndEffectiveBandwidth) {
  // Half of the time at 3 Mbit/s, half at 50 Mbit/s; the pairs at 0 and 10 ms form one group.
  Trace t = {{0, 100}, {0, 100}};
  for (int i = 1; i <= 10; ++i) t.push_back({static_cast<uint32_t>(i * 10), 3750});
  for (int i = 11; i <= 20; ++i) t.push_back({static_cast<uint32_t>(i * 10), 62500});
  LogSpeedAnalysis(t.data(), static_cast<uint32_t>(t.size()), 0, "Download");
  ExpectLogHas("\nSpeed analysis - (Download)\n--------------\n");
  ExpectLogHas("Up to 5Mbps: count is 10. Speed 3.0Mbps, 50.0%\n");
  ExpectLogHas("Up to 10Mbps: count is 0. Speed 0.0Mbps, 0.0%\n");
  ExpectLogHas("Up to 60Mbps: count is 10. Speed 50.0Mbps, 50.0%\n");
  ExpectLogHas("Up to 1000Mbps: count is 0. Speed 0.0Mbps, 0.0%\n");
  ExpectLogHas("Highest achieved = 26.5\n\n");
  ExpectLogHas("\nMbpsec: 3.000000\npercent: 50.000000\nPercent 50.000000 more than or equal to 0.95\n"
               "Low: 0.000000\nMiddle: 0.000000\nHigh: 3.000000\n\n");
  ExpectLogHas("\nMbpsec: 0.000000\npercent: 0.000000\nPercent 0.000000 less than 0.95\n");
  ExpectLogHas("High Mbps Low: 0.000000\nHigh Mbps Middle: 3.000000\nHigh Mbps High: 50.000000\n"
               "High Pct Low: 0.000000\nHigh Pct Middle: 50.000000\nHigh Pct High: 50.000000\n");
  ExpectLogHas("Low Mbps * Low Pct: 0.000000\nMid Mbps * Mid Pct: 150.000000\n"
               "High Mbps * High Pct: 2500.000000\nThe percentages added up: 100.000000\n"
               "The mbps * pct added up: 2650.000000\nMax Effective Bandwidth: 26.500000\n");
  EXPECT_EQ(Log().find("3rd position"), std::string::npos);
}

TEST_F(Analysis, EffectiveBandwidthDropsALowPlaceThatIsTheFirstBucket) {
  Trace t = {{0, 1}};
  uint32_t ms = 0;
  for (uint32_t bytes : {375u, 1000u, 6250u}) {  // 3, 8 and 50 Mbit/s, a third of the time each
    for (int i = 0; i < 10; ++i) t.push_back({ms += 1, bytes});
  }
  LogSpeedAnalysis(t.data(), static_cast<uint32_t>(t.size()), 0, "Upload");
  ExpectLogHas("3rd position Mbps matches the lowest Mbps recorded\n");
  ExpectLogHas("Low Mbps * Low Pct: 0.000000\n");
  ExpectLogHas("Max Effective Bandwidth: 29.000000\n");
  ExpectLogHas("Highest achieved = 20.3\n");
}

// Everything above 1 Gbit/s (common on loopback): no bucket passes, and the quotient of two
// zero sums is written as 0, never as "nan".
TEST_F(Analysis, NoBucketGivesZeroNotNan) {
  const Trace t = Bursts(0, 1, 100, 5000000);
  LogSpeedAnalysis(t.data(), static_cast<uint32_t>(t.size()), 40000000, "Download");
  ExpectLogHas("Up to 1000Mbps: count is 0. Speed 0.0Mbps, 0.0%\n");
  ExpectLogHas("Highest achieved = 0.0\n\n");
  ExpectLogHas("The percentages added up: 0.000000\n");
  ExpectLogHas("Max Effective Bandwidth: 0.000000\n");
  EXPECT_EQ(Log().find("nan"), std::string::npos);

  // One pair: only the heading; no pairs: nothing at all.
  ResetLog(0, nullptr);
  LogSpeedAnalysis(t.data(), 1, 0, "Upload");
  ExpectLogHas("Max Effective Bandwidth: 0.000000\n");
  EXPECT_EQ(Log().find("nan"), std::string::npos);
  ResetLog(0, nullptr);
  const std::string before = Log();
  LogSpeedAnalysis(nullptr, 0, 0, "Upload");
  EXPECT_EQ(Log(), before);
}

TEST_F(Analysis, BytesInWindowAndMtu) {
  const Trace big = Bursts(0, 1, 2000, 4000000000u);
  EXPECT_EQ(BytesInWindow(big.data(), 2000, 0, 1999), 8000000000000ull);
  EXPECT_EQ(BytesInWindow(big.data(), 2000, 10, 10), 4000000000ull);
  EXPECT_EQ(BytesInWindow(big.data(), 2000, 3000, 4000), 0u);

  Trace mtu = Bursts(0, 1, 10, 1448);
  mtu.push_back({20, 60000});
  EXPECT_EQ(EstimateMtu(mtu.data(), static_cast<uint32_t>(mtu.size())), 1448u);
  ExpectLogHas("Estimating MTU\nPass 1: Average packet size less than or equal to 65535 is 6770 bytes\n"
               "Pass 2: Average packet size less than or equal to 10155 is 1448 bytes\n"
               "Pass 3: Average packet size less than or equal to 2172 is 1448 bytes\n"
               "Maximum packet size less than or equal to 2172 is 1448\nMTU is around 1448 bytes\n");
  EXPECT_EQ(EstimateMtu(nullptr, 0), 1520u);
  const Trace jumbo = Bursts(0, 1, 5, 70000);  // nothing at or below 65535
  EXPECT_EQ(EstimateMtu(jumbo.data(), 5), 1520u);
}
