#include "engine/measure/percentiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/runtime/log.h"
#include "test/common/engine_log.h"

namespace {

using Trace = std::vector<DataTimePair>;

class Percentiles : public ::testing::Test {
 protected:
  void SetUp() override {
    test_common::FreshEngineLog(1024 * 1024);
  }
  void TearDown() override { free(f.percentiles); }
  static std::string Log() { return test_common::EngineLogText(); }
  void Run(const Trace& t) {
    ComputePercentiles(&f, t.data(), static_cast<uint32_t>(t.size()));
  }
  uint32_t P(uint32_t k) const { return f.percentiles[k - 1]; }
  PercentileFields f{};
};

// Two gaps of 10 ms: 100 bytes/ms, then 50 bytes/ms.
const Trace kTwoGaps = {{0, 7}, {10, 1000}, {20, 500}};

}  // namespace

TEST_F(Percentiles, TwoGapsGiveTheFastHalfAndTheMean) {
  f.percentileRequest = 50;
  Run(kTwoGaps);
  ASSERT_NE(f.percentiles, nullptr);
  EXPECT_EQ(f.percentileCount, kPercentileCount);
  EXPECT_EQ(P(50), 800u);
  EXPECT_EQ(P(100), 600u);
  EXPECT_EQ(P(5), 800u);
  EXPECT_EQ(P(4), 0u) << "under 1 ms of the 20 there is no time to take";
  EXPECT_EQ(P(75), (100u * 10 + 50 * 5) * 8 / 15);  // the slower rate only partly taken
  EXPECT_EQ(f.chosenPercentile, 50u);
  EXPECT_EQ(f.chosenKbps, 800u);
  // P5..P50 are 800 and P55..P65 lie between; the low group averages P70..P100.
  uint32_t low = 0, high = 0;
  ComputeSlaBandwidth(f.percentiles, kPercentileCount, &low, &high);
  EXPECT_EQ(f.slaHighKbps, high);
  EXPECT_EQ(f.slaLowKbps, low);
  const std::string log = Log();
  EXPECT_NE(log.find("\nCalculating percentile speeds\n"), std::string::npos);
  EXPECT_NE(log.find("Speed at 5 percentile = 800 Kbps\n"), std::string::npos);
  EXPECT_NE(log.find("Speed at 100 percentile = 600 Kbps\n"), std::string::npos);
  EXPECT_EQ(log.find("Speed at 1 percentile"), std::string::npos) << "every 5th only";
  EXPECT_NE(log.find("SLA High Bandwidth = " + std::to_string(high) + "Kbps\n"), std::string::npos);
  EXPECT_NE(log.find("SLA Low Bandwidth = " + std::to_string(low) + "Kbps\n"), std::string::npos);
}

TEST_F(Percentiles, GapRules) {
  struct Case {
    const char* name;
    Trace pairs;
    uint32_t p100;
  } cases[] = {
      {"a 1 ms gap counts its bytes as the rate", {{0, 1}, {1, 500}}, 4000},
      {"a gap of 0 ms adds no time", {{0, 1}, {0, 500}, {10, 1000}}, 800},
      {"integer rate", {{0, 1}, {3, 10}}, 24},  // 10 / 3 = 3 bytes/ms
      {"empty pairs bridge the gap", {{0, 1}, {5, 0}, {10, 1000}}, 800},
      {"the first pair only starts", {{100, 999999}, {110, 1000}}, 800},
  };
  for (const Case& c : cases) {
    PercentileFields g{};
    g.percentileRequest = 100;
    ComputePercentiles(&g, c.pairs.data(), static_cast<uint32_t>(c.pairs.size()));
    ASSERT_NE(g.percentiles, nullptr) << c.name;
    EXPECT_EQ(g.percentiles[99], c.p100) << c.name;
    EXPECT_EQ(g.chosenKbps, c.p100) << c.name;
    free(g.percentiles);
  }
}

TEST_F(Percentiles, ChoiceTable) {
  struct Case {
    const char* name;
    int32_t request;
    int32_t requiredMbps;
    uint32_t percentile;
    uint32_t kbps;
  } cases[] = {
      // P100 = 600 kbps, P5..P50 = 800; P1..P4 are 0 (less than 1 ms of the 20 ms).
      {"requested percentile", 30, 0, 30, 800},
      {"requested P100", 100, 0, 100, 600},
      {"request above 100 keeps the old choice", 101, 0, 77, 7},
      {"request above 100 even with a speed", 101, 1, 77, 7},
      {"required speed nothing reaches gives P1", 0, 1, 1, 0},
      {"required speed with a negative request", -5, 1, 1, 0},
      {"a page speed past 32 bits is never reached", 0, 2147483647, 1, 0},
      {"neither: nothing happens", 0, 0, 77, 7},
  };
  for (const Case& c : cases) {
    PercentileFields g{};
    g.chosenPercentile = 77;
    g.chosenKbps = 7;
    g.percentileRequest = c.request;
    g.requiredMbps = c.requiredMbps;
    ComputePercentiles(&g, kTwoGaps.data(), static_cast<uint32_t>(kTwoGaps.size()));
    EXPECT_EQ(g.chosenPercentile, c.percentile) << c.name;
    EXPECT_EQ(g.chosenKbps, c.kbps) << c.name;
    free(g.percentiles);
  }
}

TEST_F(Percentiles, RequiredSpeedReportsTheSpeedItself) {
  // 2 ms at 10 Mbit/s (1250 bytes/ms), 8 ms at 1 Mbit/s. The time taken is whole ms of the
  // 10: P20..P29 take 2 ms (10000), P30..P39 take 3 ms (7000), P40 takes 4 ms (5500).
  const Trace t = {{0, 1}, {2, 2500}, {10, 1000}};
  f.requiredMbps = 7;
  Run(t);
  EXPECT_EQ(P(20), 10000u);
  EXPECT_EQ(P(29), 10000u);
  EXPECT_EQ(P(30), 7000u);
  EXPECT_EQ(P(39), 7000u);
  EXPECT_EQ(P(40), 5500u);
  EXPECT_EQ(f.chosenPercentile, 39u) << "the highest percentile that reaches 7 Mbit/s";
  EXPECT_EQ(f.chosenKbps, 7000u);
  f.requiredMbps = 9;
  Run(t);
  EXPECT_EQ(f.chosenPercentile, 29u);
  EXPECT_EQ(f.chosenKbps, 9000u) << "the required speed, not P29 itself";
  EXPECT_EQ(P(29), 10000u);
}

TEST_F(Percentiles, FewerThanTwoPairsGiveZeros) {
  for (const Trace& t : {Trace{}, Trace{{5, 1000}}, Trace{{5, 1000}, {9, 0}}}) {
    PercentileFields g{};
    g.percentileRequest = 50;
    g.slaHighKbps = g.slaLowKbps = 99;
    ComputePercentiles(&g, t.data(), static_cast<uint32_t>(t.size()));
    ASSERT_NE(g.percentiles, nullptr);
    for (uint32_t k = 0; k < kPercentileCount; ++k) EXPECT_EQ(g.percentiles[k], 0u);
    EXPECT_EQ(g.slaHighKbps, 0u);
    EXPECT_EQ(g.slaLowKbps, 0u);
    EXPECT_EQ(g.chosenPercentile, 50u);
    EXPECT_EQ(g.chosenKbps, 0u);
    free(g.percentiles);
  }
  EXPECT_EQ(Log().find("SLA"), std::string::npos) << "zero figures are not logged";
}

TEST_F(Percentiles, NothingHappensWithoutARequest) {
  Run(kTwoGaps);
  EXPECT_EQ(f.percentiles, nullptr);
  EXPECT_EQ(f.percentileCount, 0u);
  EXPECT_EQ(Log().find("percentile"), std::string::npos);
}

TEST_F(Percentiles, ARunReplacesTheEarlierArray) {
  f.percentileRequest = 1;
  Run(kTwoGaps);
  Run({{0, 1}, {1, 500}});  // the first array is freed (the leak checker watches)
  EXPECT_EQ(P(100), 4000u);
}

TEST(SlaBandwidth, Table) {
  std::vector<uint32_t> ramp(kPercentileCount);
  for (uint32_t k = 1; k <= kPercentileCount; ++k) ramp[k - 1] = 2000 - 10 * k;  // falls with k
  struct Case {
    const char* name;
    const uint32_t* array;
    uint32_t count;
    uint32_t high, low;
  } cases[] = {
      // P5..P65: 1950..1350, mean 1650; P70..P100: 1300..1000, mean 1150.
      {"full array", ramp.data(), 100, 1650, 1150},
      {"only the high group", ramp.data(), 69, 1650, 0},
      {"one value", ramp.data(), 5, 1950, 0},
      {"too short", ramp.data(), 4, 0, 0},
      {"no array", nullptr, 100, 0, 0},
  };
  for (const Case& c : cases) {
    uint32_t low = 7, high = 7;
    ComputeSlaBandwidth(c.array, c.count, &low, &high);
    EXPECT_EQ(high, c.high) << c.name;
    EXPECT_EQ(low, c.low) << c.name;
  }
  // Sums of 13 values near 2^32 would wrap in 32 bits.
  std::vector<uint32_t> top(kPercentileCount, 4000000000u);
  uint32_t low = 0, high = 0;
  ComputeSlaBandwidth(top.data(), kPercentileCount, &low, &high);
  EXPECT_EQ(high, 4000000000u);
  EXPECT_EQ(low, 4000000000u);
}

// 40 Gbit/s over 10 s: Σ rate x time is 5 * 10^10 bytes, past 32 bits.
TEST_F(Percentiles, LoopbackSpeedOverTenSeconds) {
  Trace t;
  for (uint32_t ms = 0; ms <= 10000; ++ms) t.push_back({ms, 5000000});
  f.requiredMbps = 39000;
  Run(t);
  EXPECT_EQ(P(100), 40000000u);
  EXPECT_EQ(P(1), 40000000u);
  EXPECT_EQ(f.slaHighKbps, 40000000u);
  EXPECT_EQ(f.chosenPercentile, 100u);
  EXPECT_EQ(f.chosenKbps, 39000000u);
}

// Against a plain reference: the gaps sorted by rate, the fastest k percent of the time taken.
TEST_F(Percentiles, MatchesANaiveReferenceAndNeverRises) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 40; ++round) {
    Trace t{{0, 1}};
    const int n = 2 + static_cast<int>(rng() % 3000);
    for (int i = 0; i < n; ++i) {
      const uint32_t gap = rng() % 4 == 0 ? 1 + rng() % 50 : 1 + rng() % 3;
      const uint32_t bytes = rng() % 10 == 0 ? 0 : rng() % (round % 2 ? 5000000 : 3000);
      t.push_back({t.back().ms + gap, bytes});
    }
    struct Gap {
      uint64_t rate, weight;
    };
    std::vector<Gap> gaps;
    uint32_t prev = t[0].ms;
    for (size_t i = 1; i < t.size(); ++i) {
      if (t[i].bytes == 0) continue;
      const uint32_t g = t[i].ms - prev;
      gaps.push_back({g >= 2 ? t[i].bytes / g : t[i].bytes, g});
      prev = t[i].ms;
    }
    std::stable_sort(gaps.begin(), gaps.end(), [](const Gap& a, const Gap& b) { return a.rate > b.rate; });
    uint64_t total = 0, weighted = 0;
    for (const Gap& g : gaps) {
      total += g.weight;
      weighted += g.rate * g.weight;
    }
    PercentileFields g{};
    g.percentileRequest = 1;
    ComputePercentiles(&g, t.data(), static_cast<uint32_t>(t.size()));
    ASSERT_NE(g.percentiles, nullptr);
    for (uint32_t k = 1; k <= kPercentileCount; ++k) {
      uint64_t expected = 0;
      if (k * total >= 100) {
        const uint64_t target = k * total / 100;
        uint64_t taken = 0, sum = 0;
        for (const Gap& e : gaps) {
          if (taken >= target) break;
          const uint64_t take = std::min<uint64_t>(e.weight, target - taken);
          sum += e.rate * take;
          taken += take;
        }
        expected = taken ? sum * 8 / taken : 0;
      }
      ASSERT_EQ(g.percentiles[k - 1], expected) << "round " << round << " k " << k;
      if (k > 1 && (k - 1) * total >= 100) {  // below 1 ms of time a percentile is 0
        ASSERT_LE(g.percentiles[k - 1], g.percentiles[k - 2]) << k;
      }
    }
    EXPECT_EQ(g.percentiles[99], total ? weighted * 8 / total : 0) << "P100 is the time-weighted mean";
    free(g.percentiles);
  }
}

TEST(RateHistogramOps, EntriesShareARateAndChainBlocks) {
  RateHistogram* h = CreateRateHistogram();
  ASSERT_NE(h, nullptr);
  for (uint32_t r = 0; r < 100; ++r) ASSERT_EQ(AddRateEntry(h, (r * 37) % 100, 1), 1);
  ASSERT_EQ(AddRateEntry(h, 50, 9), 1);
  EXPECT_EQ(h->entries, 100u) << "one entry per rate";
  EXPECT_EQ(h->totalWeight, 109u);
  uint32_t blocks = 0;
  for (RateBlock* b = h->blocks; b; b = b->next) ++blocks;
  EXPECT_EQ(blocks, 4u) << "100 entries from blocks of 32";
  uint32_t expected = 99, seen = 0;
  for (RateEntry* e = h->head; e; e = e->next, --expected, ++seen) {
    ASSERT_EQ(e->rate, expected) << "descending";
    EXPECT_EQ(e->weight, e->rate == 50 ? 10u : 1u);
  }
  EXPECT_EQ(seen, 100u);
  EXPECT_EQ(RateAtPercentile(h, 0), 0u);
  FillPercentileArray(h);
  ASSERT_NE(h->percentiles, nullptr);
  EXPECT_EQ(h->percentiles[0], 99u * 8);
  InitLogBuffer(0);
  ResetLog(0, nullptr);
  PrintRateHistogram(h);
  std::string log;
  CopyTestLogText(&log);
  EXPECT_NE(log.find("      99 1\n"), std::string::npos);
  EXPECT_NE(log.find("100 entries. Total bytes = 5000, Total time = 109 (384Kbps)\n"),
            std::string::npos);
  uint32_t* taken = nullptr;
  uint32_t count = 0;
  TakePercentileArray(h, &taken, &count);
  EXPECT_EQ(count, kPercentileCount);
  EXPECT_EQ(h->percentiles, nullptr);
  free(taken);
  FreeRateBlocks(h);
  EXPECT_EQ(h->head, nullptr);
  EXPECT_EQ(RateAtPercentile(h, 50), 0u);
  FreeRateHistogram(h);
  FreeRateHistogram(nullptr);
}
