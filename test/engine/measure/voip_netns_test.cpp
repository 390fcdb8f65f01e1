// The VoIP test over a link with real loss and jitter (root only): lost counts equal nft's drop
// counters, and both jitter methods stay within 25% of the jitter a capture at both ends gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/measure/voip_test.h"
#include "engine/runtime/log.h"
#include "engine/runtime/server_config.h"
#include "test/common/wait.h"
#include "test/engine/measure/voip_link.h"

namespace {

constexpr int kDataUdpLength = 8 + 160;

struct Outcome {
  VoipTest* test = nullptr;
  uint32_t state = 0;
};

std::string Missing() {
  if (!netns::IsRoot()) return "needs root";
  return netns::MissingPrerequisite({"ip", "nft", "vde_switch", "wirefilter", "tcpdump", "python3"});
}

// Runs one test from the client namespace; the caller deletes it.
VoipTest* RunTest(voip_link::Link& link, int seconds) {
  netns::ScopedEnter in(link.c);
  if (!in.ok()) return nullptr;
  ClearServerConfigCache();
  VoipTest* test = nullptr;
  if (CreateVoipTestHandle(&test, "netns", link.FrontHostPort().c_str(), nullptr, 160, seconds, 50, 50,
                           1, 0, 0, 0, 0, -1) != 0) {
    return nullptr;
  }
  SetVoipTestRttCount(test, 0);
  if (StartVoipTest(test, 0) != 0) return test;
  uint32_t state = 0;
  test_common::WaitFor((seconds + 40) * 1000, [&] {
    GetVoipTestStatus(test, &state);
    return state == TEST_STATE_COMPLETE || state == TEST_STATE_FAILED;
  }, 50);
  test_common::WaitFor(5000, [&] { return test->head.running.load() == 0; });
  return test;
}

uint32_t Lost(const VoipDirectionStats& d, uint32_t n) {
  uint32_t lost = 0;
  for (uint32_t i = 0; i < n; ++i) lost += d.arrivalTimes[i] == kVoipNotReceived;
  return lost;
}

TEST(VoipNetns, LostPacketsEqualTheDropCounters) {
  if (std::string why = Missing(); !why.empty()) GTEST_SKIP() << why;
  InitLogBuffer(0);
  voip_link::Link link;
  ASSERT_TRUE(link.Create(0, 0)) << link.error;
  ASSERT_TRUE(link.StartServers(LPA_SOURCE_DIR, LPA_BINARY_DIR)) << link.error;
  ASSERT_TRUE(link.SetLoss(5, kDataUdpLength));
  VoipTest* test = RunTest(link, 10);
  ASSERT_NE(test, nullptr);
  uint32_t state = 0;
  GetVoipTestStatus(test, &state);
  ASSERT_EQ(state, TEST_STATE_COMPLETE);
  const uint32_t n = test->packetsPerTest;
  const long upDropped = link.Dropped(true), downDropped = link.Dropped(false);
  printf("up lost %u, nft %ld; down lost %u, nft %ld (of %u)\n", Lost(test->up, n), upDropped,
         Lost(test->down, n), downDropped, n);
  EXPECT_EQ(static_cast<long>(Lost(test->up, n)), upDropped);
  EXPECT_EQ(static_cast<long>(Lost(test->down, n)), downDropped);
  EXPECT_GT(upDropped, 0);
  EXPECT_GT(downDropped, 0);
  DeleteVoipTest(test);
}

TEST(VoipNetns, BothJitterMethodsFollowTheCapture) {
  if (std::string why = Missing(); !why.empty()) GTEST_SKIP() << why;
  InitLogBuffer(0);
  voip_link::Link link;
  ASSERT_TRUE(link.Create(20, 10)) << link.error;
  ASSERT_TRUE(link.StartServers(LPA_SOURCE_DIR, LPA_BINARY_DIR)) << link.error;
  link.StartCapture();
  VoipTest* test = RunTest(link, 10);
  link.StopCapture();
  ASSERT_NE(test, nullptr);
  uint32_t state = 0;
  GetVoipTestStatus(test, &state);
  ASSERT_EQ(state, TEST_STATE_COMPLETE);
  const auto clientUp = voip_link::ReadCapture(link.ClientCapture(), voip_link::kVoipPort, true, kDataUdpLength);
  const auto serverUp = voip_link::ReadCapture(link.ServerCapture(), voip_link::kVoipPort, true, kDataUdpLength);
  const auto serverDown = voip_link::ReadCapture(link.ServerCapture(), voip_link::kUploadPort, false, kDataUdpLength);
  const auto clientDown = voip_link::ReadCapture(link.ClientCapture(), voip_link::kUploadPort, false, kDataUdpLength);
  const voip_link::CaptureJitter up = voip_link::CaptureStats(clientUp, serverUp);
  const voip_link::CaptureJitter down = voip_link::CaptureStats(serverDown, clientDown);
  ASSERT_GT(up.received, 400u);
  ASSERT_GT(down.received, 400u);
  for (uint8_t method : {0, 1}) {
    VoipStatsSettings s;
    s.packets = test->packetsPerTest;
    s.discardMs = 50;
    s.jitterMethod = method;
    for (bool upstream : {true, false}) {
      VoipDirectionStats& d = upstream ? test->up : test->down;
      ComputeVoipDirectionStats(&d, s, nullptr);
      const voip_link::CaptureJitter& c = upstream ? up : down;
      const double capture = method == 1 ? c.rfc3550Ms : c.meanDeviationMs;
      const double measured = d.jitterAvg / 10.0;
      printf("%s method %d: jitter %.2f ms, capture %.2f ms\n", upstream ? "up" : "down", method,
             measured, capture);
      EXPECT_NEAR(measured, capture, capture * 0.25) << (upstream ? "up" : "down") << " method " << int(method);
    }
  }
  DeleteVoipTest(test);
}

}  // namespace
