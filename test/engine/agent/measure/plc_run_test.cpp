// The PLC test: per-slot accounting on packets fed with a chosen clock, the settings bounds,
// and whole runs against test/peers/plc_server.py with the reports at the stand-in.
#include "engine/agent/measure/plc_test.h"

#include <arpa/inet.h>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/runtime/log.h"
#include "engine/runtime/server_config.h"
#include "test/common/process.h"
#include "test/engine/agent/measure/measure_peers.h"
#include "test/peers/standin.h"

namespace {

PlcTestBlock Block(uint32_t n, uint32_t w, uint32_t gap, uint32_t total) {
  PlcTestBlock b{};
  b.enable = 1;
  b.target = 0x7F000001;
  b.payloadSize = 20;
  b.packetRate = gap;
  b.totalPackets = total;
  b.consolidation = n;
  b.lossWindow = w;
  return b;
}

void Feed(PlcRun* run, uint32_t sequence, uint32_t now, uint16_t session = 0) {
  uint8_t bytes[4] = {static_cast<uint8_t>(session >> 8), static_cast<uint8_t>(session),
                      static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence)};
  ProcessPlcPacket(run, bytes, 4, now);
}

std::string Letters(const PlcRun* run) {
  std::string out;
  for (uint32_t i = 0; i < run->settings.consolidation; ++i) {
    const uint32_t w = run->slots[i];
    out += (w & kPlcReceived) == 0 ? 'y' : (w & kPlcDuplicate) ? 'E' : 'n';
  }
  return out;
}

TEST(PlcSettings, OutOfRangeBlocksMakeNoRun) {
  struct Case {
    uint32_t n, w, gap, total, payload;
    bool ok;
  } cases[] = {
      {100, 10, 5, 300, 20, true},     {1, 1, 1, 1, 8, true},
      {65535, 65535, 1, 65535, 65507, true},
      {0, 0, 5, 300, 20, false},       {100, 0, 5, 300, 20, false},
      {100, 101, 5, 300, 20, false},   {100, 10, 0, 300, 20, false},
      {100, 10, 5, 99, 20, false},     {65536, 10, 5, 70000, 20, false},
      {100, 10, 5, 300, 65508, false}, {100, 10, 5, 300, 7, false},
  };
  for (const Case& c : cases) {
    PlcTestBlock b = Block(c.n, c.w, c.gap, c.total);
    b.payloadSize = c.payload;
    PlcRun* run = CreatePlcRun(&b, nullptr);
    EXPECT_EQ(run != nullptr, c.ok) << c.n << " " << c.w << " " << c.gap << " " << c.total;
    FreePlcRun(run);
  }
}

// Drops 10-12, a duplicate of 7, 20 and 21 swapped, all paced exactly; three intervals in a row
// give the same counts (packet 0 of a later interval is not out of order).
TEST(PlcAccounting, DropsDuplicateAndSwapCountExactlyInEveryInterval) {
  PlcTestBlock b = Block(100, 10, 5, 300);
  PlcRun* run = CreatePlcRun(&b, nullptr);
  ASSERT_NE(run, nullptr);
  for (int interval = 0; interval < 3; ++interval) {
    ResetPlcInterval(run);
    run->sessionId = static_cast<uint16_t>(interval + 1);
    const uint32_t base = 1000000u * static_cast<uint32_t>(interval + 1);
    run->intervalStart = base;
    std::vector<uint32_t> order;
    for (uint32_t s = 0; s < 100; ++s) order.push_back(s);
    std::swap(order[20], order[21]);
    for (uint32_t slot = 0; slot < order.size(); ++slot) {
      const uint32_t s = order[slot];
      if (s >= 10 && s <= 12) continue;
      Feed(run, s, base + slot * 5, run->sessionId);
      if (s == 7) Feed(run, s, base + slot * 5 + 1, run->sessionId);
      if (s == 30) Feed(run, 31, base + slot * 5, 0x4444);  // another session: nothing
    }
    Feed(run, 100, base + 500, run->sessionId);
    EXPECT_EQ(run->endSeen, 1);
    AnalysePlcInterval(run);
    EXPECT_EQ(run->lost, 3u);
    EXPECT_EQ(run->contiguousLoss, 3u);
    EXPECT_EQ(run->distributedLoss, 3u);
    EXPECT_EQ(run->outOfOrder, 1u) << "interval " << interval;
    EXPECT_EQ(run->duplicates, 1u);
    EXPECT_EQ(run->consistency, 850) << "17 of 20 packets in the first period";
    EXPECT_EQ(Letters(run).substr(0, 14), "nnnnnnnEnnyyyn");
    EXPECT_EQ(run->maxJitter, 15u);  // 13 came three gaps after 9
    EXPECT_EQ(run->aggLost, 3u * static_cast<uint32_t>(interval + 1));
    EXPECT_EQ(run->aggOutOfOrder, static_cast<uint32_t>(interval + 1));
  }
  FreePlcRun(run);
}

TEST(PlcAccounting, WindowOverTheWholeIntervalAndConsistency) {
  struct Case {
    uint32_t n, w;
    std::vector<uint32_t> missing;
    uint32_t stallFrom;  // arrivals from here on come one fifth of the interval later
    uint32_t distributed;
    int32_t cos;
  } cases[] = {
      {100, 100, {3, 50, 99}, 1000, 3, 950},  // W = N: one window, it holds every loss
      {100, 10, {}, 1000, 0, 1000},           // even pacing
      {100, 10, {}, 40, 0, 0},                // nothing arrives in the third period
      {20, 5, {0, 1, 2, 3, 4, 5}, 1000, 5, 0},  // the first period empty
      {4, 2, {}, 1000, 0, -1},                // fewer than five packets: no consistency
  };
  for (const Case& c : cases) {
    PlcTestBlock b = Block(c.n, c.w, 10, c.n);
    PlcRun* run = CreatePlcRun(&b, nullptr);
    ASSERT_NE(run, nullptr);
    ResetPlcInterval(run);
    run->intervalStart = 5000;
    for (uint32_t s = 0; s < c.n; ++s) {
      bool gone = false;
      for (uint32_t m : c.missing) gone = gone || m == s;
      if (gone) continue;
      Feed(run, s, 5000 + s * 10 + (s >= c.stallFrom ? c.n * 10 / 5 : 0));
    }
    AnalysePlcInterval(run);
    EXPECT_EQ(run->distributedLoss, c.distributed) << c.n << "/" << c.w;
    EXPECT_EQ(run->consistency, c.cos) << c.n << "/" << c.w;
    FreePlcRun(run);
  }
}

// ---- Runs against the peer -------------------------------------------------------------

using measurepeers::ReportKeys;

struct PlcPeer {
  explicit PlcPeer(const std::vector<std::string>& knobs) {
    std::vector<std::string> words = {"python3", "-u",
                                      std::string(LPA_SOURCE_DIR) + "/test/peers/plc_server.py",
                                      "--lifetime", "120"};
    words.insert(words.end(), knobs.begin(), knobs.end());
    if (process.Start(words, "/dev/null")) port = process.WaitForPort("PORT ");
  }
  test_common::ChildProcess process;
  int port = 0;
};

struct PeerRun {
  std::vector<std::string> knobs;
  uint32_t total;
  size_t reports;
};

std::vector<std::map<std::string, std::string>> RunAgainstPeer(const std::vector<std::string>& knobs,
                                                               uint32_t total, PlcTestBlock* out) {
  std::vector<std::map<std::string, std::string>> result;
  PlcPeer peer(knobs);
  peers::Standin standin;
  if (peer.port <= 0 || !standin.ok()) {
    ADD_FAILURE() << "peers did not start";
    return result;
  }
  ServerRecord* record = CreateServerRecord(standin.hostPort().c_str());
  PlcTestBlock b = Block(100, 10, 5, total);
  *out = b;
  RunPlcTest(&b, nullptr, record, static_cast<uint16_t>(peer.port));
  DeleteServerRecord(record);
  for (const peers::StandinReport& r : standin.Reports()) {
    EXPECT_TRUE(r.lengthOk);
    result.push_back(ReportKeys(r.body));
  }
  return result;
}

TEST(PlcRun, ThreeIntervalsAgainstTheServerReportExactCounts) {
  InitLogBuffer(1 << 20);
  PlcTestBlock b{};
  const auto reports = RunAgainstPeer({"--drop", "10,11,12,50", "--dup", "7", "--swap", "20",
                                       "--foreign", "50", "--other-source", "50"},
                                      300, &b);
  ASSERT_EQ(reports.size(), 3u);
  for (size_t i = 0; i < reports.size(); ++i) {
    const auto& k = reports[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(k.at("plugin"), "plc");
    EXPECT_EQ(k.at("plc.lostpackets"), "4");
    EXPECT_EQ(k.at("plc.loss"), "4.0");
    EXPECT_EQ(k.at("plc.contlostpackets"), "3");
    EXPECT_EQ(k.at("plc.distlostpackets"), "3");
    EXPECT_EQ(k.at("plc.distloss"), "30.0");
    EXPECT_EQ(k.at("plc.norderpackets"), "1");
    EXPECT_EQ(k.at("plc.norder"), "1.0");
    EXPECT_EQ(k.at("plc.echopackets"), "1");
    EXPECT_EQ(k.at("plc.agglostpackets"), std::to_string(4 * (i + 1)));
    EXPECT_EQ(k.at("plc.aggnorderpackets"), std::to_string(i + 1));
    EXPECT_EQ(k.at("detail.gap"), "5");
    const std::string& loss = k.at("detail.dloss");
    EXPECT_EQ(loss.substr(0, 30), "n,n,n,n,n,n,n,n,e,n,n,y,y,y,n,") << loss;
    EXPECT_EQ(std::count(loss.begin(), loss.end(), 'y'), 4);
    // One jitter value per slot plus one for the duplicate.
    const std::string& jitter = k.at("detail.djtr");
    EXPECT_EQ(std::count(jitter.begin(), jitter.end(), ','), 101);
    EXPECT_NE(k.at("detail.console").find("PLC%20received%20times"), std::string::npos);
  }
}

TEST(PlcRun, NoEndMarkIsStillPostedAndAStallGivesNoConsistency) {
  InitLogBuffer(1 << 20);
  PlcTestBlock b{};
  const auto noEnd = RunAgainstPeer({"--no-end"}, 100, &b);
  ASSERT_EQ(noEnd.size(), 1u);
  EXPECT_EQ(noEnd[0].at("plc.lostpackets"), "0");
  const auto stall = RunAgainstPeer({"--stall"}, 100, &b);
  ASSERT_EQ(stall.size(), 1u);
  EXPECT_EQ(stall[0].at("plc.cos"), "0.0");
  EXPECT_EQ(stall[0].at("plc.lostpackets"), "0");
}

TEST(PlcRun, NoServerOrNoStartReplyPostsNothing) {
  InitLogBuffer(1 << 20);
  PlcTestBlock b{};
  EXPECT_TRUE(RunAgainstPeer({"--no-discover-reply"}, 100, &b).empty());
  EXPECT_TRUE(RunAgainstPeer({"--no-start-reply"}, 100, &b).empty());
}

}  // namespace
