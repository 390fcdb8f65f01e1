// The ping test: request layout and reply matching on built packets, then (root) runs on
// loopback and against a namespace whose nft rules drop or reject requests, with the report at
// the stand-in.
#include "engine/agent/measure/ping_test.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/measure/icmp_socket.h"
#include "engine/runtime/log.h"
#include "engine/runtime/server_config.h"
#include "test/engine/agent/measure/measure_peers.h"
#include "test/netns/netns.h"
#include "test/peers/standin.h"

namespace {

using measurepeers::ReportKeys;

constexpr uint32_t kTarget = 0x0A000002;  // 10.0.0.2
constexpr uint16_t kId = 0x4242;

std::vector<uint8_t> IpHeader(uint32_t source, uint32_t destination, uint8_t protocol) {
  std::vector<uint8_t> h(20, 0);
  h[0] = 0x45;
  h[9] = protocol;
  for (int i = 0; i < 4; ++i) {
    h[12 + i] = static_cast<uint8_t>(source >> (24 - 8 * i));
    h[16 + i] = static_cast<uint8_t>(destination >> (24 - 8 * i));
  }
  return h;
}

std::vector<uint8_t> Reply(uint16_t id, uint16_t sequence) {
  std::vector<uint8_t> p = IpHeader(kTarget, 0x0A000001, 1);
  std::vector<uint8_t> icmp(12);
  BuildPingRequest(icmp.data(), 0, id, sequence);
  icmp[0] = 0;
  p.insert(p.end(), icmp.begin(), icmp.end());
  return p;
}

std::vector<uint8_t> Error(uint8_t type, uint32_t quotedDestination, uint16_t id, uint16_t sequence) {
  std::vector<uint8_t> p = IpHeader(0x0A0000FE, 0x0A000001, 1);
  std::vector<uint8_t> head = {type, 1, 0, 0, 0, 0, 0, 0};
  p.insert(p.end(), head.begin(), head.end());
  std::vector<uint8_t> quoted = IpHeader(0x0A000001, quotedDestination, 1);
  p.insert(p.end(), quoted.begin(), quoted.end());
  std::vector<uint8_t> request(12);
  BuildPingRequest(request.data(), 0, id, sequence);
  p.insert(p.end(), request.begin(), request.begin() + 8);
  return p;
}

TEST(PingPackets, RequestCarriesTheTextThenZerosAndAValidChecksum) {
  std::vector<uint8_t> m(212);
  ASSERT_EQ(BuildPingRequest(m.data(), 200, 0x1234, 0xFFFF), 212);
  EXPECT_EQ(m[0], 8);
  EXPECT_EQ(m[4], 0x12);
  EXPECT_EQ(m[7], 0xFF);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(m.data() + 12), 24), kPingText);
  EXPECT_TRUE(std::all_of(m.begin() + 36, m.end(), [](uint8_t b) { return b == 0; }));
  uint32_t sum = 0;
  for (size_t i = 0; i < m.size(); i += 2) sum += (uint32_t{m[i]} << 8) | m[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  EXPECT_EQ(sum, 0xFFFFu);
  std::vector<uint8_t> small(17);
  BuildPingRequest(small.data(), 5, 1, 1);  // the text is cut to the size
  EXPECT_EQ(std::string(reinterpret_cast<char*>(small.data() + 12), 5), "Ping ");
}

TEST(PingPackets, OnlyThisRunsAnswersFromTheTargetWithinTheTimeOutCount) {
  PingTestBlock block{};
  block.timeout = 1000;
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    uint32_t source;
    uint32_t at;
    int32_t counted;
    int32_t type;
  } cases[] = {
      {"reply", Reply(kId, 3), kTarget, 1050, 1, 0},
      {"other identifier", Reply(kId + 1, 3), kTarget, 1050, 0, -1},
      {"other source", Reply(kId, 3), kTarget + 1, 1050, 0, -1},
      {"too late", Reply(kId, 3), kTarget, 2001, 0, -1},
      {"unreachable quoting us", Error(3, kTarget, kId, 3), 0x0A0000FE, 1050, 1, 3},
      {"error for another target", Error(3, kTarget + 5, kId, 3), 0x0A0000FE, 1050, 0, -1},
      {"error for another pinger", Error(11, kTarget, 7, 3), 0x0A0000FE, 1050, 0, -1},
      {"unknown sequence", Reply(kId, 9), kTarget, 1050, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PingRun run{};
    run.settings = &block;
    run.target = kTarget;
    run.identifier = kId;
    run.entries.push_back(PingEntry{0, 1000, 0, -1, 3, 0});
    EXPECT_EQ(PingReplyHandler(c.packet.data(), static_cast<int32_t>(c.packet.size()), c.source, &run, c.at),
              c.counted);
    EXPECT_EQ(run.entries[0].type, c.type);
    // Every cut of the packet short of what must be read is refused without reading past it
    // (an echo reply needs its 8 bytes after the IP header; an error the quoted ones too).
    for (size_t cut = 0; cut < c.packet.size(); ++cut) {
      std::vector<uint8_t> part(c.packet.begin(), c.packet.begin() + static_cast<long>(cut));
      PingRun again{};
      again.settings = &block;
      again.target = kTarget;
      again.identifier = kId;
      again.entries.push_back(PingEntry{0, 1000, 0, -1, 3, 0});
      const int32_t got = PingReplyHandler(part.data(), static_cast<int32_t>(part.size()), c.source, &again, c.at);
      if (cut < (c.packet[20] == 0 ? 28u : 56u)) {
        EXPECT_EQ(got, 0) << cut;
      }
    }
  }
  // An answered entry is not answered twice; the sequence wraps at 16 bits.
  PingRun run{};
  run.settings = &block;
  run.target = kTarget;
  run.identifier = kId;
  run.entries.push_back(PingEntry{0, 1000, 0, -1, 0, 0});
  run.entries.push_back(PingEntry{0, 1000, 0, -1, 0, 0});  // sequence 65536 wrapped to 0
  const auto r = Reply(kId, 0);
  EXPECT_EQ(PingReplyHandler(r.data(), static_cast<int32_t>(r.size()), kTarget, &run, 1010), 1);
  EXPECT_EQ(PingReplyHandler(r.data(), static_cast<int32_t>(r.size()), kTarget, &run, 1020), 1);
  EXPECT_EQ(PingReplyHandler(r.data(), static_cast<int32_t>(r.size()), kTarget, &run, 1030), 0);
  EXPECT_EQ(run.entries[1].answered, 1020u);
}

struct PingOutcome {
  PingRun run{};
  std::map<std::string, std::string> report;
  size_t reports = 0;
  ~PingOutcome() { FreePingRun(&run); }
};

void RunPing(const char* host, uint32_t intervalMs, uint32_t durationMs, uint32_t timeout,
             PingOutcome* out) {
  peers::Standin standin;
  ASSERT_TRUE(standin.ok());
  ServerRecord* record = CreateServerRecord(standin.hostPort().c_str());
  PingTestBlock block{};
  block.enable = 1;
  block.host = host;
  block.interval = intervalMs;
  block.durationMs = durationMs;
  block.size = 56;
  block.timeout = timeout;
  RunPingTestTask(&block, nullptr, record, &out->run);
  out->run.settings = nullptr;
  DeleteServerRecord(record);
  const auto reports = standin.Reports();
  out->reports = reports.size();
  if (!reports.empty()) out->report = ReportKeys(reports.front().body);
}

TEST(PingRun, LoopbackAnswersEveryRequest) {
  if (!netns::IsRoot()) GTEST_SKIP() << "needs root for a raw ICMP socket";
  InitLogBuffer(1 << 20);
  PingOutcome o;
  RunPing("127.0.0.1", 20, 400, 1000, &o);
  EXPECT_EQ(o.run.sent, 20);
  EXPECT_EQ(o.run.received, 20);
  EXPECT_EQ(o.run.loss, 0);
  ASSERT_EQ(o.reports, 1u);
  EXPECT_EQ(o.report.at("plugin"), "ping");
  EXPECT_EQ(o.report.at("ping.loss"), "0.0");
  std::string zeros;
  for (int i = 0; i < 20; ++i) zeros += "0,";
  EXPECT_EQ(o.report.at("detail.loss"), zeros);
}

TEST(PingRun, UnresolvableTargetPostsFullLossAndAnErrorReport) {
  InitLogBuffer(1 << 20);
  PingOutcome o;
  RunPing("no-such-host.invalid", 20, 100, 100, &o);
  EXPECT_EQ(o.run.failure, 1u);
  ASSERT_EQ(o.reports, 2u);
  EXPECT_EQ(o.report.at("ping.loss"), "100.0");
  EXPECT_EQ(o.report.at("detail.loss"), "");
}

class PingNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::IsRoot()) GTEST_SKIP() << "needs root for a namespace and nft";
    if (std::string why = netns::MissingPrerequisite({"ip", "nft"}); !why.empty()) GTEST_SKIP() << why;
    InitLogBuffer(1 << 20);
    ASSERT_TRUE(ns_.Create()) << ns_.error;
    ns_.Run("sysctl -qw net.ipv4.icmp_ratelimit=0");
  }
  netns::VethNamespace ns_;
};

TEST_F(PingNamespace, EveryFourthDroppedGivesExactlyTwentyFivePercent) {
  ASSERT_EQ(ns_.Run("nft add table ip t"), 0);
  ASSERT_EQ(ns_.Run("nft 'add chain ip t in { type filter hook input priority 0; }'"), 0);
  ASSERT_EQ(ns_.Run("nft add rule ip t in icmp type echo-request numgen inc mod 4 == 0 drop"), 0);
  PingOutcome o;
  RunPing(ns_.peerAddr.c_str(), 20, 800, 500, &o);
  ASSERT_EQ(o.run.sent, 40);
  EXPECT_EQ(o.run.lost, 10u);
  EXPECT_EQ(o.run.loss, 250);
  ASSERT_EQ(o.reports, 1u);
  EXPECT_EQ(o.report.at("ping.loss"), "25.0");
  const std::string& latency = o.report.at("detail.avglatency");
  EXPECT_EQ(std::count(latency.begin(), latency.end(), '-'), 10);
  // The first of every four was dropped.
  for (size_t i = 0; i < o.run.entries.size(); ++i) EXPECT_EQ(o.run.entries[i].type == 0, i % 4 != 0) << i;
}

TEST_F(PingNamespace, RejectedRequestsAreLostWithADash) {
  ASSERT_EQ(ns_.Run("nft add table ip t"), 0);
  ASSERT_EQ(ns_.Run("nft 'add chain ip t in { type filter hook input priority 0; }'"), 0);
  ASSERT_EQ(ns_.Run("nft add rule ip t in icmp type echo-request reject with icmp type host-unreachable"), 0);
  PingOutcome o;
  RunPing(ns_.peerAddr.c_str(), 20, 200, 500, &o);
  ASSERT_EQ(o.run.sent, 10);
  EXPECT_EQ(o.run.lost, 10u);
  EXPECT_EQ(o.run.loss, 1000);
  for (const PingEntry& e : o.run.entries) EXPECT_EQ(e.type, 3);  // answered by the error
  ASSERT_EQ(o.reports, 1u);
  EXPECT_EQ(o.report.at("detail.avglatency"), "-,-,-,-,-,-,-,-,-,-,");
  EXPECT_EQ(o.report.at("ping.loss"), "100.0");
}

// Without the raw socket the datagram echo socket serves (here inside a namespace whose ping
// group range lets root open one): loopback answers every request, and rejected requests come
// back through its error queue as unreachables quoting them.
TEST_F(PingNamespace, DatagramSocketAnswersAndSeesErrors) {
  ASSERT_EQ(ns_.Run("sysctl -qw 'net.ipv4.ping_group_range=0 0'"), 0);
  struct RawOff {
    RawOff() { SetIcmpRawDisabledForTest(true); }
    ~RawOff() { SetIcmpRawDisabledForTest(false); }
  } rawOff;
  PingTestBlock block{};
  block.enable = 1;
  block.interval = 20;
  block.durationMs = 200;
  block.size = 56;
  block.timeout = 500;
  for (const int32_t type : {0, 3}) {
    SCOPED_TRACE(type);
    if (type == 3) {
      ASSERT_EQ(ns_.Run("nft add table ip t"), 0);
      ASSERT_EQ(ns_.Run("nft 'add chain ip t in { type filter hook input priority 0; }'"), 0);
      ASSERT_EQ(ns_.Run("nft add rule ip t in icmp type echo-request reject with icmp type host-unreachable"), 0);
    }
    PingRun run{};
    run.settings = &block;
    {
      netns::ScopedEnter inside(ns_.name);
      ASSERT_TRUE(inside.ok());
      RunPingTest("127.0.0.1", &run);
    }
    EXPECT_EQ(run.failure, 0u);
    ASSERT_EQ(run.sent, 10);
    EXPECT_EQ(run.received, type == 0 ? 10 : 0);
    for (const PingEntry& e : run.entries) EXPECT_EQ(e.type, type);
    FreePingRun(&run);
  }
}

}  // namespace
