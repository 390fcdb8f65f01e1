#include "engine/measure/voip_stats.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/runtime/log.h"
#include "engine/runtime/report.h"

namespace {

constexpr uint32_t L = kVoipNotReceived;

// A direction over owned tables.
struct Tables {
  std::vector<uint32_t> sent, arrival;
  VoipDirectionStats d;
  VoipStatsSettings s;
  explicit Tables(size_t n, int32_t discardMs = 50, uint8_t method = 0)
      : sent(n, 0), arrival(n, L) {
    d.sentTimes = sent.data();
    d.arrivalTimes = arrival.data();
    s.packets = static_cast<uint32_t>(n);
    s.discardMs = discardMs;
    s.jitterMethod = method;
  }
  // Packet i sent at 20 i ms with the given transit.
  void Set(size_t i, int32_t transit) {
    sent[i] = static_cast<uint32_t>(20 * i);
    arrival[i] = static_cast<uint32_t>(static_cast<int64_t>(20 * i) + transit);
  }
  void Compute() {
    ComputeVoipDirectionStats(&d, s, nullptr);
    d.resultFlag.store(1);
  }
};

TEST(VoipStats, PacketOrderScan) {
  struct Case {
    std::vector<uint32_t> arrival;
    uint32_t order;
  } cases[] = {
      {{10, 20, 15, 30}, 7500},
      // The run 15, 16 counts two, the scan resumes after 30 with 15, the final 5 one more.
      {{10, 20, 15, 16, 30, 5}, 5000},
      {{L, L, L, L}, 10000},
      {{10, 20, 30, 40}, 10000},
      // A lost entry inside a run counts as out of order.
      {{10, 20, 15, L, 30}, 6000},
      {{50, 10, 20, 30}, 2500},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ComputePacketOrder(c.arrival.data(), static_cast<uint32_t>(c.arrival.size())), c.order)
        << c.arrival.size() << " entries starting " << c.arrival[0];
  }
}

TEST(VoipStats, AllLost) {
  Tables t(50);
  t.Compute();
  EXPECT_EQ(t.d.order, 10000u);
  EXPECT_EQ(t.d.loss, 10000u);
  EXPECT_EQ(t.d.jitterMax, -1);
  EXPECT_EQ(t.d.jitterAvg, -1);
  EXPECT_EQ(t.d.meanDelay, 0);
  EXPECT_EQ(VoipDirectionMos(&t.d), 0u);
  Tables r(50, 50, 1);
  r.Compute();
  EXPECT_EQ(r.d.jitterAvg, -1);
  EXPECT_EQ(r.d.jitterMax, -1);
  EXPECT_EQ(r.d.meanDelay, 0);
}

TEST(VoipStats, WorstWindowCountsNMinusWWindows) {
  Tables t(100);
  for (size_t i = 0; i < 100; ++i) t.arrival[i] = L;
  t.Compute();
  EXPECT_EQ(t.d.worstWindow, 0u);  // no window is examined

  // 101 packets: one window only (start 0); the last packet lost is outside it.
  Tables u(101);
  for (size_t i = 0; i < 100; ++i) u.Set(i, 5);
  EXPECT_EQ(ComputeWorstWindow(u.arrival.data(), 101, 100), 0u);
  u.arrival[0] = L;
  EXPECT_EQ(ComputeWorstWindow(u.arrival.data(), 101, 100), 1u);

  // The sliding count equals a count per window.
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    const uint32_t n = 50 + random() % 400;
    const int32_t w = 1 + static_cast<int32_t>(random() % 60);
    std::vector<uint32_t> a(n);
    for (auto& x : a) x = random() % 4 == 0 ? L : 1;
    uint32_t naive = 0;
    if (n > static_cast<uint32_t>(w)) {
      for (uint32_t start = 0; start < n - w; ++start) {
        uint32_t c = 0;
        for (int32_t k = 0; k < w; ++k) c += a[start + k] == L;
        naive = std::max(naive, c);
      }
    }
    EXPECT_EQ(ComputeWorstWindow(a.data(), n, w), naive) << n << " " << w;
  }
}

TEST(VoipStats, DiscardThresholdIsStrict) {
  // 999 at 10 ms and one at 15: mean 10.0, the outlier deviates 5.0 ms: kept.
  Tables a(1000, 5);
  for (size_t i = 0; i < 1000; ++i) a.Set(i, i == 500 ? 15 : 10);
  a.Compute();
  EXPECT_EQ(a.d.meanDelay, 100);
  EXPECT_EQ(a.d.discards, 0u);
  // 60 at 9 ms move the mean to 9.9: the outlier deviates 5.1 ms: discarded.
  Tables b(1000, 5);
  for (size_t i = 0; i < 1000; ++i) b.Set(i, i == 500 ? 15 : (i < 60 ? 9 : 10));
  b.Compute();
  EXPECT_EQ(b.d.meanDelay, 99);
  EXPECT_EQ(b.d.jitterMax, 51);
  EXPECT_EQ(b.d.discards, 10u);  // 1 of 1000
  // Discards come from the mean deviations under the RFC 3550 method too.
  Tables c(1000, 5, 1);
  for (size_t i = 0; i < 1000; ++i) c.Set(i, i == 500 ? 15 : (i < 60 ? 9 : 10));
  c.Compute();
  EXPECT_EQ(c.d.discards, 10u);
}

TEST(VoipStats, MosTable) {
  struct Case {
    int32_t jitterTenths;
    uint32_t lossHundredths;
    uint32_t mos;
  } cases[] = {
      {0, 0, 43},    {1, 0, 42},    {100, 0, 40},  {1000, 0, 14}, {1500, 0, 12},
      {2500, 0, 10}, {0, 100, 30},  {0, 200, 25},  {0, 700, 10},  {300, 300, 20},
      {-1, 0, 0},
  };
  for (const Case& c : cases) {
    VoipDirectionStats d;
    d.jitterAvg = c.jitterTenths;
    d.loss = c.lossHundredths;
    d.resultFlag.store(1);
    EXPECT_EQ(VoipDirectionMos(&d), c.mos) << c.jitterTenths << " " << c.lossHundredths;
  }
  VoipDirectionStats none;
  EXPECT_EQ(VoipDirectionMos(&none), 0u);
  EXPECT_EQ(VoipMos(10, -1.0), 0.0);
}

TEST(VoipStats, TenthsKeepTheSign) {
  EXPECT_EQ(FormatVoipTenths(-5), "-0.5");
  EXPECT_EQ(FormatVoipTenths(-1), "-0.1");
  EXPECT_EQ(FormatVoipTenths(-15), "-1.5");
  EXPECT_EQ(FormatVoipTenths(0), "0.0");
  EXPECT_EQ(FormatVoipTenths(123), "12.3");
  EXPECT_EQ(FormatVoipHundredths(-5), "-0.05");
  EXPECT_EQ(FormatVoipHundredths(10000), "100.00");
  EXPECT_EQ(FormatVoipHundredths(7), "0.07");
}

// Straight 64-bit sums, written independently of the code under test.
struct Reference {
  int64_t m0Avg, m0Max, mean, r3Avg, r3Max, r3Mean;
};
Reference ReferenceStats(const std::vector<uint32_t>& sent, const std::vector<uint32_t>& arrival) {
  Reference r{};
  int64_t s = 0, c = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    if (arrival[i] == L) continue;
    s += static_cast<int32_t>(arrival[i] - sent[i]);
    ++c;
  }
  r.mean = (c / 2 + s * 10) / c;
  int64_t dsum = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    if (arrival[i] == L) continue;
    int64_t d = std::llabs(static_cast<int64_t>(static_cast<int32_t>(arrival[i] - sent[i])) * 10 - r.mean);
    dsum += d;
    r.m0Max = std::max(r.m0Max, d);
  }
  r.m0Avg = dsum / c;
  int64_t j = 0, big = 0, sj = 0, st = 0, k = 0, prev = INT64_MIN;
  for (size_t i = 0; i < sent.size(); ++i) {
    if (arrival[i] == L) continue;
    int64_t t = static_cast<int32_t>(arrival[i] - sent[i]);
    if (prev == INT64_MIN) prev = t;
    j += std::llabs(t - prev) - ((j + 8) >> 4);
    prev = t;
    big = std::max(big, j);
    sj += j;
    st += t;
    ++k;
  }
  r.r3Avg = sj * 10 / (k * 16);
  r.r3Max = big * 10 / 16;
  r.r3Mean = st * 10 / k;
  return r;
}

TEST(VoipStats, ThreeHundredThousandPacketsAtHundredMsJitter) {
  const size_t n = kVoipMaxPackets;
  std::mt19937 random(42);
  std::vector<uint32_t> sent(n), arrival(n);
  for (size_t i = 0; i < n; ++i) {
    sent[i] = static_cast<uint32_t>(i * 20 / 10);  // 500 pps
    // A base delay of 40 ms and 0-400 ms of jitter: a mean deviation near 100 ms.
    arrival[i] = random() % 50 == 0 ? L : sent[i] + 40 + random() % 401;
  }
  const Reference ref = ReferenceStats(sent, arrival);
  for (uint8_t method : {0, 1}) {
    VoipDirectionStats d;
    d.sentTimes = sent.data();
    d.arrivalTimes = arrival.data();
    VoipStatsSettings s;
    s.packets = static_cast<uint32_t>(n);
    s.discardMs = 50;
    s.jitterMethod = method;
    ComputeVoipDirectionStats(&d, s, nullptr);
    if (method == 0) {
      EXPECT_EQ(d.jitterAvg, ref.m0Avg);
      EXPECT_EQ(d.jitterMax, ref.m0Max);
      EXPECT_EQ(d.meanDelay, ref.mean);
      EXPECT_GT(d.jitterAvg, 900);
    } else {
      EXPECT_EQ(d.jitterAvg, ref.r3Avg);
      EXPECT_EQ(d.jitterMax, ref.r3Max);
      EXPECT_EQ(d.meanDelay, ref.r3Mean);
      EXPECT_GT(d.jitterAvg, 1000);  // the sums pass 2^31 on the way
    }
    EXPECT_NEAR(static_cast<double>(d.loss), 200.0, 20.0);
  }
}

// Drives a list section to its end, twice (count and send), as the report streamer does.
std::string RunList(VoipListContext* c) {
  std::string passes[2];
  for (auto& out : passes) {
    char buffer[kReportBufferSize];
    for (int32_t i = 0;; ++i) {
      int32_t n = VoipListSection(i, buffer, 320, c);
      if (n < 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
  }
  EXPECT_EQ(passes[0], passes[1]);
  return passes[0];
}

TEST(VoipStats, PerPacketLists) {
  Tables t(4);
  t.Set(0, 10);
  t.Set(1, 10);
  t.Set(3, 11);
  t.Compute();  // mean 10.3
  VoipListContext jitter{&t.d, t.s, "jtr", true};
  EXPECT_EQ(RunList(&jitter), "&detail.jtr=-0.3,-0.3,0.0,0.7,");
  VoipListContext loss{&t.d, t.s, "loss", false};
  EXPECT_EQ(RunList(&loss), "&detail.loss=n,n,y,n,");
  // The RFC 3550 list: J grows by |D| - (J + 8) / 16 per received packet.
  Tables r(4, 50, 1);
  r.Set(0, 10);
  r.Set(1, 26);
  r.Set(3, 10);
  r.Compute();
  VoipListContext rj{&r.d, r.s, "djtr", true};
  // J (ms x 16): 0, 16, (lost), 16 + 16 - 1 = 31 -> tenths 0, 10, 0, 19.
  EXPECT_EQ(RunList(&rj), "&detail.djtr=0.0,1.0,0.0,1.9,");
}

}  // namespace
