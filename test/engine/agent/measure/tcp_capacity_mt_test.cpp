// The TCP capacity test through its handle API: the failure paths, a loopback run against the
// agent's own TCP speed servers, a terminate during a phase, and (root) a shaped link with
// lpa-server in a namespace.
#include "engine/agent/measure/tcp_capacity.h"

#include <dirent.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/agent/servers/tcp_speed_server.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/log.h"
#include "engine/runtime/server_config.h"
#include "test/common/speed_fixture.h"
#include "test/peers/standin.h"

namespace {

int ThreadCount();

// The thread count once it has come back to at most limit (the in-process speed servers end their
// own session threads a moment after the client closed), waiting at most 5 s.
int SettledThreadCount(int limit) {
  int n = ThreadCount();
  for (int i = 0; i < 500 && n > limit; ++i) {
    SleepMs(10);
    n = ThreadCount();
  }
  return n;
}

int ThreadCount() {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++n;
  closedir(dir);
  return n;
}

class TcpCapacityLoopback : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitLogBuffer(1 << 20);
    ASSERT_EQ(CreateTcpSpeedServer(TCP_SPEED_SEND, &sendServer_, 0, -1), 0);
    ASSERT_EQ(CreateTcpSpeedServer(TCP_SPEED_RECEIVE, &receiveServer_, 0, -1), 0);
    downloadPort_ = WaitTcpSpeedServerListening(sendServer_, 5000);
    uploadPort_ = WaitTcpSpeedServerListening(receiveServer_, 5000);
    ASSERT_NE(downloadPort_, 0);
    parent_ = new peers::Standin({"--xfer", speedfix::kLargeXfer});
    ASSERT_TRUE(parent_->ok());
    SetParentServer(parent_->hostPort().c_str(), "");
    ASSERT_EQ(FetchSatelliteConfig(GetParentServer()), 1);
  }
  static void TearDownTestSuite() {
    TerminateTcpSpeedServer(sendServer_);
    TerminateTcpSpeedServer(receiveServer_);
    delete parent_;
  }
  std::unique_ptr<peers::Standin> TestServer(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--download-port", std::to_string(downloadPort_),
                                     "--upload-port", std::to_string(uploadPort_), "--xfer",
                                     speedfix::kLargeXfer};
    args.insert(args.end(), extra.begin(), extra.end());
    auto server = std::make_unique<peers::Standin>(args);
    EXPECT_TRUE(server->ok());
    return server;
  }
  static TcpSpeedServer* sendServer_;
  static TcpSpeedServer* receiveServer_;
  static uint16_t downloadPort_, uploadPort_;
  static peers::Standin* parent_;
};
TcpSpeedServer* TcpCapacityLoopback::sendServer_ = nullptr;
TcpSpeedServer* TcpCapacityLoopback::receiveServer_ = nullptr;
uint16_t TcpCapacityLoopback::downloadPort_ = 0;
uint16_t TcpCapacityLoopback::uploadPort_ = 0;
peers::Standin* TcpCapacityLoopback::parent_ = nullptr;

TEST_F(TcpCapacityLoopback, OneTestPerDirectionAndTheFailureEnds) {
  auto standin = TestServer();
  TcpCapacityTest* a = nullptr;
  TcpCapacityTest* b = reinterpret_cast<TcpCapacityTest*>(1);
  ASSERT_EQ(CreateTcpCapacityTest(kTcpCapacityDownload, &a, standin->hostPort().c_str(), 500, 300,
                                  0, 0, 0, 0, 0, 0, 0, -1), 0);
  EXPECT_EQ(CreateTcpCapacityTest(kTcpCapacityDownload, &b, "127.0.0.1", 0, 0, 0, 0, 0, 0, 0, 0, 0, -1),
            ERR_TEST_BUSY);
  EXPECT_EQ(b, nullptr);
  ASSERT_EQ(CreateTcpCapacityTest(kTcpCapacityUpload, &b, "127.0.0.1", 0, 0, 0, 0, 0, 0, 0, 0, 0, -1), 0);
  EXPECT_EQ(DeleteTcpCapacityTest(b), 0);
  uint32_t value = 0;
  EXPECT_EQ(GetTcpCapacityState(nullptr, &value), ERR_INVALID_HANDLE);
  EXPECT_EQ(GetTcpCapacityMeasured(a, &value), ERR_NO_DATA);  // before any run
  int32_t progress = 0;
  EXPECT_EQ(GetTcpCapacityProgress(a, &progress), 0);
  EXPECT_EQ(DeleteTcpCapacityTest(a), 0);
  EXPECT_EQ(CreateTcpCapacityTest(kTcpCapacityDownload, &a, "x", 60001, 0, 0, 0, 0, 0, 0, 0, 0, -1),
            ERR_INVALID_PARAM);

  auto busy = TestServer({"--ticket", "00000001,MAX"});
  struct Case {
    std::string server;
    int32_t error;
  } cases[] = {{"no-such-host.invalid:80", ERR_SERVER_UNREACHABLE}, {busy->hostPort(), ERR_SERVER_BUSY}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    TcpCapacityTest* t = nullptr;
    ASSERT_EQ(CreateTcpCapacityTest(kTcpCapacityDownload, &t, c.server.c_str(), 500, 300, 0, 0, 0,
                                    0, 0, 0, 0, -1), 0);
    EXPECT_EQ(StartTcpCapacityTest(t, 1), 0);
    uint32_t state = 0;
    GetTcpCapacityState(t, &state);
    EXPECT_EQ(state, TEST_STATE_FAILED);
    EXPECT_EQ(GetLastEngineError(), c.error);
    EXPECT_EQ(GetTcpCapacityMeasured(t, &value), c.error);
    EXPECT_EQ(DeleteTcpCapacityTest(t), 0);
  }
  // The sync run returns the failure, not the delete's result.
  EXPECT_EQ(RunTcpCapacityTestSync("no-such-host.invalid:80"), ERR_SERVER_UNREACHABLE);
  ApplyEchoArgument(0);  // the sync run turns the echo on
}

TEST_F(TcpCapacityLoopback, DownloadRunEndsCompleteWithPhasesAndResults) {
  auto standin = TestServer();
  TcpCapacityTest* t = nullptr;
  // A stated capacity skips the estimate; efficiency judged against loopback speeds.
  ASSERT_EQ(CreateTcpCapacityTest(kTcpCapacityDownload, &t, standin->hostPort().c_str(), 400, 300,
                                  2000000, 0, 3, 0, 0, 0, 0, -1), 0);
  int32_t progress = 0;
  GetTcpCapacityProgress(t, &progress);
  const int before = ThreadCount();
  ASSERT_EQ(StartTcpCapacityTest(t, 1), 0);
  uint32_t state = 0, measured = 0, phases = 0, route = 0, eq = 0;
  GetTcpCapacityState(t, &state);
  ASSERT_EQ(state, TEST_STATE_COMPLETE) << GetLastEngineError();
  EXPECT_EQ(GetTcpCapacityMeasured(t, &measured), 0);
  EXPECT_GT(measured, 1000u);
  EXPECT_EQ(GetTcpCapacityPhaseCount(t, &phases), 0);
  EXPECT_GE(phases, 1u);
  EXPECT_EQ(GetTcpCapacityRouteSpeed(t, &route), 0);
  EXPECT_GT(route, 0u);
  EXPECT_EQ(GetTcpCapacityEquilibrium(t, &eq), 0);
  EXPECT_GT(eq, 0u);
  EXPECT_EQ(GetTcpCapacityProgress(t, &progress), 0);
  EXPECT_EQ(progress, 100);
  int32_t best = 0;
  EXPECT_EQ(GetTcpCapacityBestThroughput(t, &best), 0);
  EXPECT_EQ(static_cast<uint32_t>(best), measured);
  int32_t lo = 0, hi = 0, av = 0;
  EXPECT_EQ(GetTcpCapacityRtt(t, &lo, &hi, &av), 0);
  EXPECT_GE(lo, 1);
  uint32_t sessions = 0, throughput = 0;
  for (uint32_t i = 0; i < phases; ++i) {
    EXPECT_EQ(GetTcpCapacityPhaseSessions(t, i, &sessions), 0);
    EXPECT_GE(sessions, 1u);
    EXPECT_LE(sessions, kTcpCapacityMaxSessions);
    EXPECT_EQ(GetTcpCapacityPhaseThroughput(t, i, &throughput), 0);
    EXPECT_LE(throughput, measured);
  }
  EXPECT_EQ(GetTcpCapacityPhaseSessions(t, phases, &sessions), ERR_INVALID_PARAM);
  TcpCapacityTest* results = nullptr;
  EXPECT_EQ(GetTcpCapacityResults(t, &results), 0);
  EXPECT_EQ(results, t);
  EXPECT_EQ(DeleteTcpCapacityTest(t), 0);
  EXPECT_LE(SettledThreadCount(before), before);  // every session thread is gone
}

TEST_F(TcpCapacityLoopback, UploadCountsAcknowledgedBytes) {
  auto standin = TestServer();
  TcpCapacityTest* t = nullptr;
  ASSERT_EQ(CreateTcpCapacityTest(kTcpCapacityUpload, &t, standin->hostPort().c_str(), 400, 300,
                                  2000000, 0, 2, 0, 0, 0, 0, -1), 0);
  ASSERT_EQ(StartTcpCapacityTest(t, 1), 0);
  uint32_t state = 0, measured = 0;
  GetTcpCapacityState(t, &state);
  ASSERT_EQ(state, TEST_STATE_COMPLETE) << GetLastEngineError();
  EXPECT_EQ(GetTcpCapacityMeasured(t, &measured), 0);
  EXPECT_GT(measured, 1000u);
  EXPECT_EQ(DeleteTcpCapacityTest(t), 0);
}

TEST_F(TcpCapacityLoopback, TerminateDuringAPhaseEndsNineWithNoSessionLeft) {
  auto standin = TestServer();
  const int before = ThreadCount();
  TcpCapacityTest* t = nullptr;
  ASSERT_EQ(CreateTcpCapacityTest(kTcpCapacityDownload, &t, standin->hostPort().c_str(), 3000, 3000,
                                  0, 0, 0, 0, 0, 0, 0, -1), 0);
  ASSERT_EQ(StartTcpCapacityTest(t, 0), 0);
  int32_t progress = -1;
  const uint32_t start = GetMsClock();
  while (GetMsClock() - start < 20000) {
    GetTcpCapacityProgress(t, &progress);
    if (progress >= 5 && t->measureFlag.load()) break;
    SleepMs(10);
  }
  ASSERT_TRUE(t->measureFlag.load()) << "no phase measured";
  const uint32_t stopAt = GetMsClock();
  EXPECT_EQ(TerminateTcpCapacityTest(t), 0);
  EXPECT_LT(GetMsClock() - stopAt, 4000u);
  uint32_t state = 0;
  GetTcpCapacityState(t, &state);
  EXPECT_EQ(state, TEST_STATE_TERMINATED);
  EXPECT_EQ(GetLastEngineError(), ERR_TERMINATED);
  EXPECT_EQ(DeleteTcpCapacityTest(t), 0);
  EXPECT_LE(SettledThreadCount(before), before);
}

TEST(TcpCapacityShaped, FortyMegabitsAreFoundOnAShortPath) {
  if (!netns::IsRoot()) GTEST_SKIP() << "needs root for a namespace and tc";
  if (std::string why = netns::MissingPrerequisite({"ip", "tc", "python3"}); !why.empty()) GTEST_SKIP() << why;
  InitLogBuffer(1 << 20);
  speedfix::ShapedLink link;
  ASSERT_TRUE(link.Create(40)) << link.error;
  speedfix::SpeedRig rig;
  ASSERT_TRUE(rig.Start(LPA_BINARY_DIR "/bin", LPA_SOURCE_DIR, link.ns.name, link.ns.peerAddr)) << rig.error;
  TcpCapacityTest* t = nullptr;
  // Connect times round up to 1 ms on this path: the estimate is the equilibrium, not the route.
  ASSERT_EQ(CreateTcpCapacityTest(kTcpCapacityDownload, &t, rig.testServer.c_str(), 1500, 800, 0, 0,
                                  4, 0, 0, 0, 1, -1), 0);
  ASSERT_EQ(SetTcpCapacityBuffers(t, 16384, 0), 0);
  ASSERT_EQ(StartTcpCapacityTest(t, 1), 0);
  uint32_t state = 0, measured = 0, route = 0;
  GetTcpCapacityState(t, &state);
  ASSERT_EQ(state, TEST_STATE_COMPLETE) << GetLastEngineError();
  GetTcpCapacityMeasured(t, &measured);
  GetTcpCapacityRouteSpeed(t, &route);
  printf("capacity %u kbps over %u sockets, route speed %u\n", measured, t->bestSessions, route);
  EXPECT_GT(measured, 40000u * 0.9);
  EXPECT_LT(measured, 40000u * 1.05);
  uint32_t efficiency = 0;
  EXPECT_EQ(GetTcpCapacityPhaseEfficiency(t, 0, &efficiency), 0);
  EXPECT_LT(efficiency, 1000u);  // judged against a real reference, not a zero one
  EXPECT_GE(t->bestSessions, 1u);
  EXPECT_GT(route, 0u);
  EXPECT_EQ(DeleteTcpCapacityTest(t), 0);
  rig.Stop();
  link.Destroy();
}

}  // namespace

namespace {

TEST(TcpCapacityDelayed, FortyMegabitsAtFortyMsAreFoundOverTwoOrMoreSockets) {
  if (!netns::IsRoot()) GTEST_SKIP() << "needs root for a namespace, taps and tc";
  if (std::string why = netns::MissingPrerequisite({"ip", "tc", "vde_switch", "wirefilter", "python3"}); !why.empty())
    GTEST_SKIP() << why;
  InitLogBuffer(1 << 20);
  netns::DelayedLink link;
  ASSERT_TRUE(link.Create(20)) << link.error;
  ASSERT_TRUE(link.Shape(40));
  speedfix::SpeedRig rig;
  ASSERT_TRUE(rig.Start(LPA_BINARY_DIR "/bin", LPA_SOURCE_DIR, link.name, link.peerAddr)) << rig.error;
  TcpCapacityTest* t = nullptr;
  ASSERT_EQ(CreateTcpCapacityTest(kTcpCapacityDownload, &t, rig.testServer.c_str(), 2000, 1000, 0, 0, 4, 0, 0, 0,
                                  1, -1), 0);
  ASSERT_EQ(StartTcpCapacityTest(t, 1), 0);
  uint32_t state = 0, measured = 0, route = 0;
  GetTcpCapacityState(t, &state);
  ASSERT_EQ(state, TEST_STATE_COMPLETE) << GetLastEngineError();
  GetTcpCapacityMeasured(t, &measured);
  GetTcpCapacityRouteSpeed(t, &route);
  int32_t rttMin = 0;
  GetTcpCapacityRtt(t, &rttMin, nullptr, nullptr);
  printf("capacity %u kbps over %u sockets, RTT %d ms, route speed %u\n", measured, t->bestSessions, rttMin, route);
  EXPECT_GE(rttMin, 38);
  EXPECT_LE(rttMin, 60);
  EXPECT_GT(measured, 40000u * 0.9);
  EXPECT_LT(measured, 40000u * 1.1);
  EXPECT_GE(t->bestSessions, 2u);  // one 64 KB window carries about 13 Mbit/s at 40 ms
  EXPECT_EQ(DeleteTcpCapacityTest(t), 0);
  rig.Stop();
  link.Destroy();
}

}  // namespace
