// The capacity search over a scripted stream runner: each case gives the outcome of every stream
// as a function of its rate and checks the rates asked for, the result and the end state.
#include "engine/measure/capacity_search.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test/common/engine_log.h"

namespace {

using Script = std::function<CapacityStreamOutcome(int64_t rate, int index)>;

class ScriptedRunner : public CapacityStreamRunner {
 public:
  explicit ScriptedRunner(Script script, int stopAfter = -1)
      : script_(std::move(script)), stopAfter_(stopAfter) {}
  CapacityStreamOutcome RunStream(int64_t rate, uint32_t packetRate, uint32_t lengthMs,
                                  bool finalStream) override {
    rates.push_back(rate);
    packetRates.push_back(packetRate);
    EXPECT_EQ(lengthMs, kCapacitySearchStreamMs);
    EXPECT_FALSE(finalStream);
    return script_(rate, static_cast<int>(rates.size()) - 1);
  }
  bool StopRequested() override { return stopAfter_ >= 0 && static_cast<int>(rates.size()) >= stopAfter_; }
  void Pause(uint32_t ms) override { pauses.push_back(ms); }

  std::vector<int64_t> rates;
  std::vector<uint32_t> packetRates;
  std::vector<uint32_t> pauses;

 private:
  Script script_;
  int stopAfter_;
};

CapacityStreamOutcome Stream(uint32_t loss, uint32_t elapsed = 2000) {
  CapacityStreamOutcome o;
  o.valid = true;
  o.loss = loss;
  o.elapsedMs = elapsed;
  o.maxStreamTimeMs = 2500;
  o.resultRate = 1;
  return o;
}

Script Clean() {
  return [](int64_t, int) { return Stream(0); };
}

// Loss-free below `knee`, `loss` at or above it.
Script Knee(int64_t knee, uint32_t loss) {
  return [=](int64_t rate, int) { return Stream(rate >= knee ? loss : 0); };
}

struct Case {
  const char* name;
  Script script;
  int64_t start;
  int64_t limit;
  int32_t confirmations;
  uint32_t packetSize;
  std::vector<int64_t> rates;  // every stream's rate, in order (empty: not checked)
  int64_t best;
  bool limitReached;
  bool tooLow;
};

class CapacitySearchTable : public ::testing::TestWithParam<int> {};

std::vector<Case> Cases() {
  return {
      {"growth to the limit skips the second confirmation", Clean(), 187500, 750000, 2, 1000,
       {187500, 225000, 270000, 324000, 388800, 466560, 559872, 671846, 750000}, 750000, true,
       false},
      {"every datagram lost: a quarter per cycle, then too low", [](int64_t, int) { return Stream(10000); },
       100000, 750000, 2, 1000, {100000, 25000, 6250, 1562}, 0, false, true},
      {"lossy after a known no-loss rate ends at once", Knee(120000, 600), 100000, 10000000, 1,
       1000, {100000, 120000}, 120000, false, false},
      {"heavy loss after a known no-loss rate halves first", Knee(120000, 9901), 100000, 10000000,
       1, 1000, {100000, 120000}, 60000, false, false},
      {"buffering ends the search at its rate", [](int64_t, int) { return Stream(0, 2500); }, 200000,
       10000000, 1, 1000, {200000}, 200000, false, false},
      {"second confirmation starts from the best no-loss rate", Knee(120000, 600), 100000, 10000000, 2,
       1000, {100000, 120000, 100000, 120000}, 120000, false, false},
      {"a 40 Gbit/s limit does not wrap", Clean(), 4500000000LL, 5000000000LL, 2, 1500,
       {4500000000LL, 5000000000LL}, 5000000000LL, true, false},
  };
}

TEST_P(CapacitySearchTable, Runs) {
  test_common::FreshEngineLog();
  const Case c = Cases()[static_cast<size_t>(GetParam())];
  SCOPED_TRACE(c.name);
  ScriptedRunner runner(c.script);
  CapacitySearchSettings settings;
  settings.packetSize = c.packetSize;
  settings.significantLoss = 500;
  settings.noLossThreshold = 100;
  settings.confirmations = c.confirmations;
  CapacitySearchState state;
  const int64_t best = RunCapacitySearches(&runner, settings, c.start, c.limit, &state);
  if (!c.rates.empty()) {
    EXPECT_EQ(runner.rates, c.rates);
  }
  EXPECT_EQ(best > 0 ? best : 0, c.best);
  EXPECT_EQ(state.limitReached, c.limitReached);
  EXPECT_EQ(state.packetRateTooLow, c.tooLow);
  EXPECT_FALSE(state.terminated);
  for (size_t i = 0; i < runner.rates.size(); ++i)
    EXPECT_EQ(runner.packetRates[i], static_cast<uint32_t>(runner.rates[i] / c.packetSize));
}

INSTANTIATE_TEST_SUITE_P(Cases, CapacitySearchTable, ::testing::Range(0, 7));

TEST(CapacitySearch, LimitLogLineShowsBitsPerSecond) {
  test_common::FreshEngineLog();
  ScriptedRunner runner(Clean());
  CapacitySearchSettings settings;
  settings.packetSize = 1000;
  CapacitySearchState state;
  SearchCapacity(&runner, settings, 187500, 750000, &state);
  EXPECT_NE(test_common::EngineLogText().find("Bandwidth limit reached (6000000bps)"), std::string::npos);
  // 40 Gbit/s prints as a 64-bit decimal.
  ScriptedRunner fast(Clean());
  SearchCapacity(&fast, settings, 5000000000LL, 5000000000LL, &state);
  EXPECT_NE(test_common::EngineLogText().find("Bandwidth limit reached (40000000000bps)"), std::string::npos);
}

TEST(CapacitySearch, FiftiethCycleEndsWithTheNextRate) {
  test_common::FreshEngineLog();
  ScriptedRunner runner(Clean());
  CapacitySearchSettings settings;
  settings.packetSize = 100;
  CapacitySearchState state;
  const int64_t found = SearchCapacity(&runner, settings, 1000, 5000000000LL, &state);
  ASSERT_EQ(runner.rates.size(), 50u);
  int64_t next = runner.rates.back() * 12 / 10;
  EXPECT_EQ(found, next);
  EXPECT_NE(test_common::EngineLogText().find("iteration limit reached"), std::string::npos);
}

TEST(CapacitySearch, PausesFollowTheLoss) {
  ScriptedRunner runner(Knee(120000, 600));
  CapacitySearchSettings settings;
  settings.packetSize = 1000;
  settings.significantLoss = 500;
  settings.noLossThreshold = 100;
  settings.delayAfterLossMs = 1234;
  CapacitySearchState state;
  SearchCapacity(&runner, settings, 100000, 10000000, &state);
  EXPECT_EQ(runner.pauses, (std::vector<uint32_t>{kCapacityPauseAfterCleanMs, 1234}));
}

TEST(CapacitySearch, StopEndsAsTerminated) {
  ScriptedRunner runner(Clean(), 2);
  CapacitySearchSettings settings;
  settings.packetSize = 1000;
  CapacitySearchState state;
  const int64_t best = RunCapacitySearches(&runner, settings, 100000, 100000000, &state);
  EXPECT_TRUE(state.terminated);
  EXPECT_EQ(runner.rates.size(), 2u);
  EXPECT_LE(best, 0);
}

TEST(CapacitySearch, RefusedStreamsFallBelowTheNoLossRate) {
  // Loss-free at 100000, then every stream refused: 9/10 steps until below the no-loss rate.
  ScriptedRunner runner([](int64_t rate, int) {
    if (rate <= 100000) return Stream(0);
    CapacityStreamOutcome o;
    o.serverRefused = true;
    o.maxStreamTimeMs = 2500;
    return o;
  });
  CapacitySearchSettings settings;
  settings.packetSize = 1000;
  CapacitySearchState state;
  const int64_t found = SearchCapacity(&runner, settings, 100000, 10000000, &state);
  EXPECT_EQ(runner.rates[0], 100000);
  EXPECT_EQ(runner.rates[1], 120000);
  // 120000 refused: ML = 120000, the rate 108000 counts as loss-free, the next step passes ML.
  EXPECT_EQ(runner.rates.size(), 2u);
  EXPECT_EQ(found, 108000);
}

TEST(CapacityLimits, CapsAndStartRate) {
  test_common::FreshEngineLog();
  CapacitySearchSettings settings;
  // The data-rate cap: 6000 kB/s; the start 12000 kbps stays.
  CapacityLimits l = ComputeCapacityLimits(12500000, 6000, 12000, 1000, 10000, settings);
  EXPECT_EQ(l.bandwidth, 6000000);
  EXPECT_EQ(l.startRate, 1500000);
  // The packet-rate bound 1000 × 100 lowers the limit (the start was taken before it).
  l = ComputeCapacityLimits(12500000, 0, 100000, 1000, 100, settings);
  EXPECT_EQ(l.bandwidth, 100000);
  EXPECT_EQ(l.startRate, 12500000);
  // 64 bits through: 40 Gbit/s of max bandwidth and a 40 Gbit/s start.
  l = ComputeCapacityLimits(5000000000ull, 0, 40000000, 1500, 4000000, settings);
  EXPECT_EQ(l.bandwidth, 5000000000LL);
  EXPECT_EQ(l.startRate, 5000000000LL);
}

}  // namespace
