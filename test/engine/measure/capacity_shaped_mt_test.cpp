// The UDP capacity test across a veth pair into a throw-away namespace where lpa-server and the
// stand-ins run (root): against a tc tbf shaper and iperf3 -u's loss-free rate on the same link,
// with nft dropping a share of the data datagrams at random, and with nft dropping all of them.
#include <string>

#include <gtest/gtest.h>

#include "test/common/engine_log.h"
#include "test/engine/measure/capacity_fixture.h"
#include "test/netns/netns.h"

namespace {

const std::string kBin = std::string(LPA_BINARY_DIR) + "/bin";

class CapacityNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::IsRoot()) GTEST_SKIP() << "needs root (network namespaces, tc, nft)";
    const std::string missing = netns::MissingPrerequisite({"ip", "tc", "nft", "iperf3"});
    if (!missing.empty()) GTEST_SKIP() << missing;
    test_common::FreshEngineLog(4 * 1024 * 1024);
    test_common::DirectEngineSettings();
    ClearServerConfigCache();
  }
  void TearDown() override {
    TearDownDrop();
    rig_.Stop();
    link_.Destroy();
    ClearServerConfigCache();
  }
  bool Up(int mbit) {
    if (!link_.Create(mbit)) {
      ADD_FAILURE() << link_.error;
      return false;
    }
    if (!rig_.Start(kBin, LPA_SOURCE_DIR, link_.ns.name, link_.ns.peerAddr)) {
      ADD_FAILURE() << rig_.error;
      return false;
    }
    return true;
  }
  // Drops share percent (100: all) of the capacity port's data datagrams (longer than 500 bytes)
  // both ways, where they arrive: the ingress of each veth end, so that no sender sees an error
  // of its own firewall. The small control messages pass.
  bool Drop(int share) {
    const std::string port = std::to_string(rig_.capacityPort);
    const std::string cond = share >= 100 ? "" : " numgen random mod 100 lt " + std::to_string(share);
    table_ = "lpacap" + std::to_string(getpid());
    const auto rules = [&](const std::string& device, const std::string& match) {
      return "nft add table netdev " + table_ + " && nft add chain netdev " + table_ +
             " in '{ type filter hook ingress device " + device + " priority 0 ; }' && nft add rule netdev " +
             table_ + " in " + match + " " + port + " udp length gt 500" + cond + " drop";
    };
    return netns::Run("sh -c \"" + rules(link_.ns.hostIf, "udp sport") + "\"") == 0 &&
           link_.ns.Run("sh -c \"" + rules(link_.ns.peerIf, "udp dport") + "\"") == 0;
  }
  void TearDownDrop() {
    if (!table_.empty()) netns::Run("nft delete table netdev " + table_ + " 2>/dev/null");
    table_.clear();
  }
  std::string table_;
  speedfix::ShapedLink link_;
  capfix::CapacityRig rig_;
};

TEST_F(CapacityNetns, ShapedFiftyMbitWithinTenPercentOfIperf3BothWays) {
  if (!Up(50)) return;
  speedfix::Iperf3Server iperf;
  ASSERT_TRUE(iperf.Start(link_.ns.peerAddr, link_.ns.name));
  for (int32_t direction : {0, 1}) {
    SCOPED_TRACE(direction == 0 ? "download" : "upload");
    const capfix::CapacityRun run =
        capfix::RunCapacityClient(direction, rig_.testServer, 1472, 40000, 0, 1, 2000);
    ASSERT_TRUE(run.ok()) << test_common::EngineLogText();
    const double reference = capfix::Iperf3LossFreeRate(iperf, direction == 0, 30e6, 56e6, 6, 1472, 1.0);
    ASSERT_GT(reference, 0);
    const double capacity = run.kbps * 1000.0;
    EXPECT_NEAR(capacity / reference, 1.0, 0.10)
        << "capacity " << capacity / 1e6 << " Mbit/s, iperf3 -u loss-free " << reference / 1e6 << " Mbit/s";
    // tbf counts the headers: 1472 of 1514 bytes on the wire carry data.
    EXPECT_LT(capacity, 50e6);
    EXPECT_GT(capacity, 0.85 * 50e6 * 1472 / 1514);
  }
}

TEST_F(CapacityNetns, TwoPercentRandomDropIsMeasuredBothWays) {
  if (!Up(1000)) return;
  ASSERT_TRUE(Drop(2));
  for (int32_t direction : {0, 1}) {
    SCOPED_TRACE(direction == 0 ? "download" : "upload");
    // 2000 kB/s of 1000-byte packets, started at the limit, 2 % counted as loss-free:
    // the final stream is 10 s of 2000 packets per second, 20,000 packets.
    UdpCapacityTest* test = nullptr;
    ASSERT_EQ(CreateUdpCapacityTest(direction, &test, rig_.testServer.c_str(), 1000, 16000, 0, 0, -1), ERR_NONE);
    SetUdpCapacityTestLossParams(test, 1, 200, 1000, 500);
    SetUdpCapacityTestMaxDataRate(test, 2000);
    SetUdpCapacityTestFinalLength(test, 10000);
    StartUdpCapacityTest(test, 1);
    uint32_t state = 0;
    GetUdpCapacityTestStatus(test, &state);
    ASSERT_EQ(state, TEST_STATE_COMPLETE) << test_common::EngineLogText();
    uint32_t packets = 0;
    const DataTimePair* pairs = nullptr;
    ASSERT_EQ(GetUdpCapacityTestPacketTimes(test, &packets, &pairs), ERR_NONE);
    EXPECT_EQ(packets, 20000u) << test_common::EngineLogText();
    const uint64_t* t = nullptr;
    const uint64_t* m = nullptr;
    const uint32_t* l = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(GetUdpCapacityTestCycleArrays(test, &t, &m, &l, &n), ERR_NONE);
    ASSERT_GE(n, 2u);
    EXPECT_NEAR(l[n - 1], 200, 50) << "final stream loss " << l[n - 1] / 100.0 << " %";
    DeleteUdpCapacityTest(test);
  }
}

TEST_F(CapacityNetns, EveryDataDatagramDroppedEndsTooLow) {
  if (!Up(1000)) return;
  ASSERT_TRUE(Drop(100));
  for (int32_t direction : {1, 0}) {
    SCOPED_TRACE(direction == 0 ? "download" : "upload");
    test_common::FreshEngineLog(4 * 1024 * 1024);
    UdpCapacityTest* test = nullptr;
    // 10,000 B/s of 1000-byte packets: 10,000, 2,500, 625 (below the packet size).
    ASSERT_EQ(CreateUdpCapacityTest(direction, &test, rig_.testServer.c_str(), 1000, 80, 0, 0, -1), ERR_NONE);
    SetUdpCapacityTestLossParams(test, 2, 200, 500, 100);
    StartUdpCapacityTest(test, 1);
    uint32_t state = 0;
    GetUdpCapacityTestStatus(test, &state);
    EXPECT_EQ(state, TEST_STATE_FAILED);
    EXPECT_EQ(GetUdpCapacityTestBandwidth(test, nullptr, nullptr, nullptr, nullptr), ERR_NO_DATA);
    const std::string log = test_common::EngineLogText();
    EXPECT_NE(log.find("Packet rate too low - test failed"), std::string::npos) << log;
    uint32_t cycles = 0;
    GetUdpCapacityTestCycleCount(test, &cycles);
    EXPECT_EQ(cycles, 2u);
    for (uint32_t i = 0; i < cycles; ++i) {
      uint64_t target = 0, measured = 0;
      uint32_t loss = 0;
      GetUdpCapacityTestCycle(test, static_cast<int32_t>(i), &target, &measured, &loss);
      EXPECT_EQ(loss, 10000u) << i;
      EXPECT_EQ(target, i == 0 ? 80000u : 20000u);
    }
    DeleteUdpCapacityTest(test);
  }
}

}  // namespace
