// The whole speed test client on loopback against the agent's own TCP speed servers, with the
// stand-in test server answering configuration, ticket and the parent's satellite
// configuration: state sequence, DataTimes, results and the failure paths of the handle API.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/agent/servers/tcp_speed_server.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/identity.h"
#include "engine/runtime/log.h"
#include "engine/runtime/server_config.h"
#include "engine/measure/speed_api.h"
#include "engine/measure/speed_test.h"
#include "test/peers/standin.h"

namespace {

constexpr int32_t kLengthMs = 1000;

class SpeedLoopback : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitLogBuffer(1 << 20);
    ASSERT_EQ(CreateTcpSpeedServer(TCP_SPEED_SEND, &sendServer_, 0, -1), 0);
    ASSERT_EQ(CreateTcpSpeedServer(TCP_SPEED_RECEIVE, &receiveServer_, 0, -1), 0);
    downloadPort_ = WaitTcpSpeedServerListening(sendServer_, 5000);
    uploadPort_ = WaitTcpSpeedServerListening(receiveServer_, 5000);
    ASSERT_NE(downloadPort_, 0);
    ASSERT_NE(uploadPort_, 0);
    // The download server sends 17/16 of the parent's satellite transfer limit.
    parent_ = new peers::Standin({"--xfer", "100000000000"});
    ASSERT_TRUE(parent_->ok());
    SetParentServer(parent_->hostPort().c_str(), "");
    ASSERT_EQ(FetchSatelliteConfig(GetParentServer()), 1);
    ASSERT_GT(GetTcpSpeedSendTotal(), 100000000000ull);
  }
  static void TearDownTestSuite() {
    TerminateTcpSpeedServer(sendServer_);
    TerminateTcpSpeedServer(receiveServer_);
    delete parent_;
  }

  // A stand-in whose configuration names the speed servers' ports.
  std::unique_ptr<peers::Standin> TestServer(std::vector<std::string> extra = {},
                                             const char* xfer = "100000000000") {
    std::vector<std::string> args = {"--download-port", std::to_string(downloadPort_), "--upload-port",
                                     std::to_string(uploadPort_), "--xfer", xfer};
    args.insert(args.end(), extra.begin(), extra.end());
    auto server = std::make_unique<peers::Standin>(args);
    EXPECT_TRUE(server->ok());
    return server;
  }

  // Starts without waiting and records every state seen until the run ends.
  static std::vector<uint32_t> RunAndWatch(SpeedTest* test) {
    std::vector<uint32_t> seen;
    EXPECT_EQ(StartSpeedTest(test, 0), 0);
    const uint32_t start = GetMsClock();
    uint32_t state = 0;
    uint32_t lastProgress = 0;
    do {
      EXPECT_EQ(GetSpeedTestStatus(test, &state), 0);
      if (seen.empty() || seen.back() != state) seen.push_back(state);
      uint32_t progress = 0;
      if (state != TEST_STATE_FAILED && GetSpeedTestProgress(test, &progress) == 0) {
        EXPECT_LE(progress, 100u);
        lastProgress = progress;
      }
      SleepMs(2);
    } while (state < TEST_STATE_COMPLETE && GetMsClock() - start < 60000);
    while (test->head.running.load() && GetMsClock() - start < 70000) SleepMs(5);
    (void)lastProgress;
    return seen;
  }

  static void ExpectCompleteRun(SpeedTest* test, const std::vector<uint32_t>& seen, uint32_t direction) {
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), TEST_STATE_COMPLETE);
    // States only move forward: 1, 2, 3, 4 (each may pass unseen), then 7; a session failure may
    // show 8 for a moment.
    for (size_t i = 1; i < seen.size(); ++i)
      if (seen[i] != TEST_STATE_FAILED && seen[i - 1] != TEST_STATE_FAILED) {
        EXPECT_GT(seen[i], seen[i - 1]);
      }
    EXPECT_NE(std::find(seen.begin(), seen.end(), TEST_STATE_TESTING), seen.end());

    uint32_t kbps = 0;
    int32_t qos = -2;
    ASSERT_EQ(GetSpeedTestBandwidth(test, &kbps, &qos), 0);
    EXPECT_GT(kbps, 100000u);  // well above 100 Mbit/s on loopback
    EXPECT_GE(qos, 0);
    EXPECT_LE(qos, 1000);

    uint32_t count = 0;
    const DataTimePair* pairs = nullptr;
    ASSERT_EQ(GetSpeedTestDataTimes(test, &count, &pairs), 0);
    ASSERT_GE(count, 5u);
    ASSERT_NE(pairs, nullptr);
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < count; ++i) {
      EXPECT_GT(pairs[i].bytes, 0u);
      if (i > 0) {
        EXPECT_GT(pairs[i].ms, pairs[i - 1].ms);
      }
      bytes += pairs[i].bytes;
    }
    const uint32_t length = test->lengthMs.load();
    EXPECT_LE(length, static_cast<uint32_t>(kLengthMs));
    EXPECT_LT(pairs[count - 1].ms, length + 200);
    // The rate is the selected bytes over the longer of span and length.
    const uint32_t span = pairs[count - 1].ms - pairs[0].ms;
    EXPECT_EQ(kbps, static_cast<uint32_t>(bytes * 8 / std::max(span, length)));

    int64_t line = 0;
    int32_t maxPause = -2, avgPause = -2;
    ASSERT_EQ(GetSpeedTestLineSpeed(test, &line, &maxPause, &avgPause), 0);
    EXPECT_GE(maxPause, 0);
    EXPECT_GE(avgPause, 0);

    int32_t minMs, avgMs, maxMs, samples;
    const int32_t* rtt = nullptr;
    ASSERT_EQ(GetSpeedTestRtt(test, &minMs, &avgMs, &maxMs, &rtt, &samples), 0);
    EXPECT_GE(minMs, 1);

    uint32_t chosen = 0, chosenKbps = 0, pctCount = 0;
    const uint32_t* percentiles = nullptr;
    ASSERT_EQ(GetSpeedTestPercentile(test, &chosen, &chosenKbps, &percentiles, &pctCount), 0);
    ASSERT_EQ(pctCount, 100u);
    ASSERT_NE(percentiles, nullptr);
    EXPECT_EQ(chosen, 50u);
    EXPECT_EQ(chosenKbps, percentiles[49]);
    for (uint32_t k = 1; k < 100; ++k) EXPECT_LE(percentiles[k], percentiles[k - 1]);
    uint32_t high = 0, low = 0;
    ASSERT_EQ(GetSpeedTestSla(test, &high, &low), 0);
    EXPECT_GE(high, low);

    uint32_t http = 9;
    ASSERT_EQ(GetSpeedTestHttpUsed(test, &http), 0);
    EXPECT_EQ(http, 0u);
    int32_t current = 0;
    ASSERT_EQ(GetSpeedTestCurrentSpeed(test, &current), 0);
    EXPECT_EQ(current, static_cast<int32_t>(kbps));
    uint32_t progress = 0;
    ASSERT_EQ(GetSpeedTestProgress(test, &progress), 0);
    EXPECT_EQ(progress, 100u);
    (void)direction;
  }

  static TcpSpeedServer* sendServer_;
  static TcpSpeedServer* receiveServer_;
  static uint16_t downloadPort_;
  static uint16_t uploadPort_;
  static peers::Standin* parent_;
};

TcpSpeedServer* SpeedLoopback::sendServer_ = nullptr;
TcpSpeedServer* SpeedLoopback::receiveServer_ = nullptr;
uint16_t SpeedLoopback::downloadPort_ = 0;
uint16_t SpeedLoopback::uploadPort_ = 0;
peers::Standin* SpeedLoopback::parent_ = nullptr;

struct RunCase {
  const char* name;
  uint32_t direction;
  uint32_t sessions;
};

class SpeedLoopbackRuns : public SpeedLoopback, public ::testing::WithParamInterface<RunCase> {};

TEST_P(SpeedLoopbackRuns, CompletesWithResults) {
  const RunCase c = GetParam();
  auto server = TestServer();
  SpeedTest* test = nullptr;
  // LPA_SPEED_ECHO=1 shows the run's log on standard output.
  ASSERT_EQ(CreateSpeedTest(c.direction, &test, server->hostPort().c_str(), kLengthMs,
                            getenv("LPA_SPEED_ECHO") != nullptr ? 1 : 0),
            0);
  ASSERT_EQ(SetSpeedTestSessions(test, c.sessions > 1 ? 1 : 0, c.sessions), 0);
  ASSERT_EQ(SetSpeedTestRttCounts(test, 5, 2), 0);
  ASSERT_EQ(SetSpeedTestPercentile(test, 50, 0), 0);
  const std::vector<uint32_t> seen = RunAndWatch(test);
  ExpectCompleteRun(test, seen, c.direction);
  int32_t sessions = 0;
  ASSERT_EQ(GetSpeedTestSessionCount(test, &sessions), 0);
  EXPECT_EQ(sessions, static_cast<int32_t>(c.sessions));
  // The merged RTT set holds both phases.
  int32_t minMs, avgMs, maxMs, samples;
  const int32_t* rtt = nullptr;
  ASSERT_EQ(GetSpeedTestRtt(test, &minMs, &avgMs, &maxMs, &rtt, &samples), 0);
  EXPECT_EQ(samples, 7);
  EXPECT_EQ(DeleteSpeedTest(test), 0);
}

INSTANTIATE_TEST_SUITE_P(Loopback, SpeedLoopbackRuns,
                         ::testing::Values(RunCase{"Download1", SPEED_DOWNLOAD, 1}, RunCase{"Download4", SPEED_DOWNLOAD, 4},
                                           RunCase{"Upload1", SPEED_UPLOAD, 1}, RunCase{"Upload4", SPEED_UPLOAD, 4}),
                         [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

TEST_F(SpeedLoopback, DataLimitEndsEverySessionAndShortensTheLength) {
  auto server = TestServer({}, "20000000");
  SpeedTest* test = nullptr;
  ASSERT_EQ(CreateSpeedTest(SPEED_DOWNLOAD, &test, server->hostPort().c_str(), 4000, 0), 0);
  ASSERT_EQ(SetSpeedTestSessions(test, 1, 3), 0);
  ASSERT_EQ(SetSpeedTestRttCounts(test, 1, 0), 0);
  const uint32_t start = GetMsClock();
  ASSERT_EQ(StartSpeedTest(test, 1), 0);
  EXPECT_LT(GetMsClock() - start, 3500u);  // ended well before the 4 s length
  uint32_t state = 0;
  ASSERT_EQ(GetSpeedTestStatus(test, &state), 0);
  ASSERT_EQ(state, TEST_STATE_COMPLETE);
  EXPECT_EQ(test->endFlag.load(), 1);
  EXPECT_LT(test->lengthMs.load(), 4000u);
  uint32_t kbps = 0;
  ASSERT_EQ(GetSpeedTestBandwidth(test, &kbps, nullptr), 0);
  EXPECT_GT(kbps, 0u);
  EXPECT_EQ(DeleteSpeedTest(test), 0);
}

TEST_F(SpeedLoopback, PreTestEstimatesABoundedSessionCount) {
  auto server = TestServer();
  SpeedTest* test = nullptr;
  ASSERT_EQ(CreateSpeedTest(SPEED_DOWNLOAD, &test, server->hostPort().c_str(), 500, 0), 0);
  ASSERT_EQ(SetSpeedTestSessions(test, 1, 0), 0);
  ASSERT_EQ(SetSpeedTestRttCounts(test, 1, 0), 0);
  ASSERT_EQ(StartSpeedTest(test, 1), 0);
  uint32_t state = 0;
  ASSERT_EQ(GetSpeedTestStatus(test, &state), 0);
  EXPECT_EQ(state, TEST_STATE_COMPLETE);
  int32_t sessions = 0;
  ASSERT_EQ(GetSpeedTestSessionCount(test, &sessions), 0);
  EXPECT_GE(sessions, 1);
  EXPECT_LE(sessions, kSpeedMaxSessions);
  // Without an RTT phase after the transfer the pre-test leaves no route speed.
  int32_t route = 0;
  ASSERT_EQ(GetSpeedTestRouteSpeed(test, &route), 0);
  EXPECT_EQ(route, -1);
  EXPECT_EQ(DeleteSpeedTest(test), 0);
}

TEST_F(SpeedLoopback, NoSessionConnectsEndsFailedWithTheSessionsError) {
  // Nothing listens on port 1 of loopback.
  auto server = peers::Standin({"--download-port", "1", "--upload-port", "1"});
  ASSERT_TRUE(server.ok());
  SpeedTest* test = nullptr;
  ASSERT_EQ(CreateSpeedTest(SPEED_DOWNLOAD, &test, server.hostPort().c_str(), 500, 0), 0);
  ASSERT_EQ(SetSpeedTestSessions(test, 1, 2), 0);
  ASSERT_EQ(SetSpeedTestRttCounts(test, 0, 0), 0);
  ASSERT_EQ(StartSpeedTest(test, 1), 0);
  uint32_t state = 0;
  ASSERT_EQ(GetSpeedTestStatus(test, &state), 0);
  EXPECT_EQ(state, TEST_STATE_FAILED);
  uint32_t kbps = 0;
  EXPECT_EQ(GetSpeedTestBandwidth(test, &kbps, nullptr), ERR_SERVER_UNREACHABLE);
  int32_t current = 0;
  EXPECT_EQ(GetSpeedTestCurrentSpeed(test, &current), ERR_SERVER_UNREACHABLE);
  EXPECT_EQ(DeleteSpeedTest(test), 0);
}

TEST_F(SpeedLoopback, FallbackToHttpOnlyWithTransportOne) {
  // The raw port is closed; the HTTP port is the stand-in, which serves no data.bin: the run
  // connects over HTTP but gets no data.
  auto server = peers::Standin({"--download-port", "1", "--upload-port", "1"});
  ASSERT_TRUE(server.ok());
  struct Case {
    uint32_t transport;
    uint8_t httpUsed;
    EngineError error;
  } cases[] = {{SPEED_TRANSPORT_RAW, 0, ERR_SERVER_UNREACHABLE}, {SPEED_TRANSPORT_RAW_THEN_HTTP, 1, ERR_NO_DATA}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transport);
    SpeedTest* test = nullptr;
    ASSERT_EQ(CreateSpeedTest(SPEED_DOWNLOAD, &test, server.hostPort().c_str(), 300, 0), 0);
    ASSERT_EQ(SetSpeedTestTransport(test, c.transport), 0);
    ASSERT_EQ(SetSpeedTestRttCounts(test, 0, 0), 0);
    ASSERT_EQ(StartSpeedTest(test, 1), 0);
    uint32_t state = 0;
    ASSERT_EQ(GetSpeedTestStatus(test, &state), 0);
    EXPECT_EQ(state, TEST_STATE_FAILED);
    EXPECT_EQ(GetLastEngineError(), c.error);
    EXPECT_EQ(test->httpUsed.load(), c.httpUsed);
    EXPECT_EQ(DeleteSpeedTest(test), 0);
  }
  EXPECT_GE(server.CountRequests("/tallyrun/data.bin"), 1);
}

TEST_F(SpeedLoopback, StopDuringTheTicketWaitEndsTerminatedWithoutResults) {
  auto server = TestServer({"--ticket", "00000001,4000,y"});
  SpeedTest* test = nullptr;
  ASSERT_EQ(CreateSpeedTest(SPEED_DOWNLOAD, &test, server->hostPort().c_str(), 500, 0), 0);
  ASSERT_EQ(StartSpeedTest(test, 0), 0);
  uint32_t state = 0;
  const uint32_t start = GetMsClock();
  while (GetMsClock() - start < 10000) {
    GetSpeedTestStatus(test, &state);
    if (state == TEST_STATE_WAITING && test->ticketDelayMs.load() != 0) break;
    SleepMs(5);
  }
  ASSERT_EQ(state, TEST_STATE_WAITING);
  EXPECT_EQ(StartSpeedTest(test, 0), ERR_TEST_BUSY);  // no second start while it runs
  uint32_t kbps = 0;
  EXPECT_EQ(GetSpeedTestBandwidth(test, &kbps, nullptr), ERR_TEST_BUSY);
  SleepMs(500);
  uint32_t progress = 0;
  ASSERT_EQ(GetSpeedTestProgress(test, &progress), 0);
  EXPECT_GE(progress, 5u);  // follows the 4 s ticket delay
  EXPECT_LE(progress, 50u);
  ASSERT_EQ(TerminateSpeedTest(test), 0);
  ASSERT_EQ(GetSpeedTestStatus(test, &state), 0);
  EXPECT_EQ(state, TEST_STATE_TERMINATED);
  EXPECT_EQ(test->head.running.load(), 0);
  int64_t line;
  int32_t a, b;
  uint32_t count;
  const DataTimePair* pairs;
  EXPECT_EQ(GetSpeedTestBandwidth(test, &kbps, nullptr), ERR_NO_DATA);
  EXPECT_EQ(GetSpeedTestLineSpeed(test, &line, &a, &b), ERR_NO_DATA);
  EXPECT_EQ(GetSpeedTestDataTimes(test, &count, &pairs), ERR_NO_DATA);
  EXPECT_EQ(GetSpeedTestTcpMtu(test, &count), ERR_NO_DATA);
  EXPECT_EQ(DeleteSpeedTest(test), 0);
}

TEST_F(SpeedLoopback, StopDuringTheMeasurementEndsTerminated) {
  auto server = TestServer();
  SpeedTest* test = nullptr;
  ASSERT_EQ(CreateSpeedTest(SPEED_UPLOAD, &test, server->hostPort().c_str(), 8000, 0), 0);
  ASSERT_EQ(SetSpeedTestSessions(test, 1, 2), 0);
  ASSERT_EQ(SetSpeedTestRttCounts(test, 0, 0), 0);
  ASSERT_EQ(StartSpeedTest(test, 0), 0);
  const uint32_t start = GetMsClock();
  while (test->dataSpanMs.load() < 300 && GetMsClock() - start < 10000) SleepMs(10);
  ASSERT_EQ(TerminateSpeedTest(test), 0);
  EXPECT_LT(GetMsClock() - start, 5000u);
  uint32_t state = 0;
  ASSERT_EQ(GetSpeedTestStatus(test, &state), 0);
  EXPECT_EQ(state, TEST_STATE_TERMINATED);
  EXPECT_EQ(GetLastEngineError(), ERR_TERMINATED);
  int32_t route;
  EXPECT_EQ(GetSpeedTestRouteSpeed(test, &route), ERR_NO_DATA);
  EXPECT_EQ(DeleteSpeedTest(test), 0);
}

// ---- Handle rules without a run ------------------------------------------------------------------

TEST(SpeedApi, HandleAndSettingRules) {
  uint32_t state = 99;
  EXPECT_EQ(GetSpeedTestStatus(nullptr, &state), ERR_INVALID_HANDLE);
  EXPECT_EQ(state, 0u);
  SpeedTest* test = reinterpret_cast<SpeedTest*>(0x1);
  EXPECT_EQ(CreateSpeedTest(0, &test, "127.0.0.1:9", 0, -1), 0);
  ASSERT_NE(test, nullptr);
  EXPECT_EQ(CheckSpeedTestHandle(test), test);
  EXPECT_EQ(test->lengthMs.load(), kSpeedDefaultLengthMs);
  EXPECT_EQ(test->state.load(), TEST_STATE_INITIALISING);
  EXPECT_EQ(SetSpeedTestTransport(test, 1), 0);
  EXPECT_EQ(SetSpeedTestTransport(test, 3), ERR_INVALID_PARAM);
  EXPECT_EQ(test->transport, 1u);
  EXPECT_EQ(SetSpeedTestSessions(test, 1, 65), ERR_INVALID_PARAM);
  EXPECT_EQ(SetSpeedTestSessions(test, 1, 64), 0);
  EXPECT_EQ(SetSpeedTestRttCounts(test, 201, 0), ERR_INVALID_PARAM);
  uint32_t kbps;
  EXPECT_EQ(GetSpeedTestBandwidth(test, &kbps, nullptr), ERR_TEST_BUSY);  // state 1
  EXPECT_EQ(DeleteSpeedTest(test), 0);

  SpeedTest* other = nullptr;
  EXPECT_EQ(CreateSpeedTest(2, &other, "127.0.0.1", 1000, -1), ERR_INVALID_PARAM);
  EXPECT_EQ(CreateSpeedTest(0, &other, "127.0.0.1", kSpeedMaxLengthMs + 1, -1), ERR_INVALID_PARAM);
  EXPECT_EQ(other, nullptr);
  SpeedTest fake{};
  EXPECT_EQ(CheckSpeedTestHandle(&fake), nullptr);
  EXPECT_EQ(SetSpeedTestBuffers(&fake, 1, 1), ERR_INVALID_HANDLE);
  EXPECT_EQ(StartSpeedTest(nullptr, 0), ERR_INVALID_HANDLE);
}

TEST(SpeedApi, RouteRatios) {
  struct Case {
    int64_t route;
    int64_t line;
    int32_t concurrency;
    int32_t forcedIdle;
  } cases[] = {
      {1000, 4000, 40, 750},
      {-1, 4000, 10, 0},
      {4000, 4000, 10, 0},
      {5000, 4000, 10, 0},
      {1000, 0, 10, 0},
      {3000, 4000, 13, 250},
      {1000000, 5000000, 50, 800},     // a 5 Gbit/s line: (line - route) x 1000 passes 2^31
      {400000, 40000000, 1000, 990},  // 40 Gbit/s loopback
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ComputeRouteConcurrency(c.route, c.line), c.concurrency);
    EXPECT_EQ(ComputeForcedIdle(c.route, c.line), c.forcedIdle);
  }
}

}  // namespace
