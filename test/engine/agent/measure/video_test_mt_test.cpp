#include "engine/agent/measure/video_test.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/agent/servers/video_server.h"
#include "test/common/engine_log.h"
#include "test/common/tcp_relay.h"
#include "test/peers/standin.h"

namespace {

VideoStreamStats Stream(std::vector<int32_t>* sent, std::vector<int32_t>* arrival) {
  VideoStreamStats s{};
  s.sent = sent->data();
  s.arrival = arrival->data();
  s.count = static_cast<int64_t>(sent->size());
  return s;
}

TEST(VideoStats, MeanJitterLossAndDiscards) {
  // Delays 10, 12, lost, 30 ms: mean 17.33 ms, mean deviation 8 ms; one of four lost; the 30 ms
  // one is past a 10 ms discard threshold (deviation 12.67 ms).
  std::vector<int32_t> sent = {0, 20, 40, 60};
  std::vector<int32_t> arrival = {10, 32, -1, 90};
  VideoStreamStats s = Stream(&sent, &arrival);
  ComputeVideoStreamStats(&s, 10, 0);
  EXPECT_EQ(s.meanDelay, 1733);
  EXPECT_EQ(s.jitter, (733 + 533 + 1267 + 1) / 3);
  EXPECT_EQ(s.loss, 2500);
  EXPECT_EQ(s.discards, 2500);
  // Leaving the first two out: delays lost and 30, one of two lost, no deviation.
  ComputeVideoStreamStats(&s, 10, 2);
  EXPECT_EQ(s.meanDelay, 3000);
  EXPECT_EQ(s.jitter, 0);
  EXPECT_EQ(s.loss, 5000);
  // Nothing received: jitter -1, loss 100%.
  std::vector<int32_t> none = {-1, -1};
  std::vector<int32_t> times = {0, 1};
  VideoStreamStats empty = Stream(&times, &none);
  ComputeVideoStreamStats(&empty, 100, 0);
  EXPECT_EQ(empty.jitter, -1);
  EXPECT_EQ(empty.loss, 10000);
  // No tables.
  VideoStreamStats bare{};
  ComputeVideoStreamStats(&bare, 100, 0);
  EXPECT_EQ(bare.jitter, -1);
  EXPECT_EQ(bare.loss, 0);
}

TEST(VideoTaskParams, ItemsAndDefaults) {
  VideoSettings s;
  ResetVideoSettings(&s);
  EXPECT_EQ(s.videoPacketsPerSecond, 44);
  EXPECT_EQ(s.audioPacketsPerSecond, 23);
  EXPECT_EQ(s.durationMs, 10000);
  EXPECT_EQ(ParseVideoTaskParams("video bpp=800#audiopps=50#numsecs=5#omitms=1000#threaded=Y#colour=blue", 'Y', &s), 1);
  EXPECT_EQ(s.videoBytesPerPacket, 800);
  EXPECT_EQ(s.audioPacketsPerSecond, 50);
  EXPECT_EQ(s.durationMs, 5000);
  EXPECT_EQ(s.omitMs, 1000);
  EXPECT_EQ(s.enabled, 1);
  EXPECT_EQ(ParseVideoTaskParams("video pps=99999#numsecs=-4", 'N', &s), 0);
  EXPECT_EQ(s.videoPacketsPerSecond, 1000);
  EXPECT_EQ(s.durationMs, 0);
  EXPECT_EQ(s.enabled, 0);
}

TEST(RtspAnswers, HeadsBodiesAndBounds) {
  struct Case {
    std::string text;
    bool complete;
    int32_t status;
    int32_t audio, video;
    bool failed;
  } cases[] = {
      {"RTSP/1.0 200 \r\nCSeq: 1\r\nSession: JehDbAfC\r\nContent-Length: 0\r\n\r\n", true, 200, -1, -1, false},
      {"RTSP/1.0 200 \r\nContent-Length: 24\r\n\r\nm=audio 0 x\r\nm=video 1 y\r\n", true, 200, 0, 1, false},
      {"RTSP/1.0 200 \r\nContent-Length: 22\r\n\r\nm=audio 300 x\r\nv=0\r\n\r\n", true, 200, -1, -1, false},
      {"RTSP/1.0 454 \r\nContent-Length: 2147483648\r\n\r\n", true, 454, -1, -1, true},
      {"RTSP/1.0 200 \r\nContent-Length: 10\r\n\r\nshort", false, 200, -1, -1, false},
      {"RTSP/1.0 200 \r\n" + std::string(1000, 'X') + "\r\n\r\n", true, 200, -1, -1, false},
  };
  for (const Case& c : cases) {
    RtspAnswer a;
    std::string pending;
    // Fed in pieces of 3: the result does not depend on the split.
    bool done = false;
    for (size_t at = 0; at < c.text.size() && !done; at += 3)
      done = FeedRtspAnswer(&a, &pending, c.text.data() + at, std::min<size_t>(3, c.text.size() - at));
    EXPECT_EQ(done, c.complete) << c.text.substr(0, 40);
    EXPECT_EQ(a.status, c.status) << c.text.substr(0, 40);
    EXPECT_EQ(a.audioChannel, c.audio) << c.text.substr(0, 40);
    EXPECT_EQ(a.videoChannel, c.video) << c.text.substr(0, 40);
    EXPECT_EQ(a.failed, c.failed) << c.text.substr(0, 40);
  }
}

// The client against the project's server, the stand-in as test and report server.
TEST(VideoLoopback, ClientAgainstTheServerPostsTheReport) {
  test_common::FreshEngineLog();
  test_common::DirectEngineSettings();
  VideoServer* server = nullptr;
  ASSERT_EQ(CreateVideoServer(&server, 0, -1), ERR_NONE);
  const uint16_t port = WaitVideoServerListening(server, 5000);
  ASSERT_NE(port, 0);
  peers::Standin standin({"--video-port", std::to_string(port)});
  ASSERT_TRUE(standin.ok());
  const std::string host = "127.0.0.1:" + std::to_string(standin.port());
  VideoTest* test = nullptr;
  ASSERT_EQ(CreateVideoTest(&test, "lab/one", host.c_str(), host.c_str(), 200, 44, 100, 0, 100, 23, 100, 0, 2000, 1000, -1),
            ERR_NONE);
  ASSERT_EQ(StartVideoTest(test, 1), ERR_NONE);
  TestState state = 0;
  GetVideoTestState(test, &state);
  EXPECT_EQ(state, TEST_STATE_COMPLETE);
  EXPECT_EQ(GetVideoTestStatus(test), ERR_NONE);
  int64_t jitter = 0, count = 0;
  int32_t loss = -1, discards = -1;
  GetVideoStreamResults(test, 1, &jitter, &loss, &discards, &count);
  EXPECT_EQ(count, 88);
  EXPECT_EQ(loss, 0);
  EXPECT_GE(jitter, 0);
  GetVideoStreamResults(test, 0, nullptr, &loss, nullptr, &count);
  EXPECT_EQ(count, 46);
  EXPECT_EQ(loss, 0);
  std::vector<int32_t> lost(90, 7);
  EXPECT_EQ(GetVideoLossDetail(test, 1, lost.data(), 0, 90), ERR_NONE);
  EXPECT_EQ(lost[0], 0);
  EXPECT_EQ(lost[87], 0);
  EXPECT_EQ(lost[88], -1);
  EXPECT_EQ(GetVideoLossDetail(test, 1, lost.data(), -1, 2), ERR_INVALID_PARAM);
  EXPECT_EQ(GetVideoLossDetail(test, 1, lost.data(), 88, 2), ERR_NO_DATA);
  int32_t reportId = 0;
  GetVideoReportId(test, &reportId);
  EXPECT_GT(reportId, 0);
  const auto reports = standin.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].lengthOk);
  const std::string& body = reports[0].body;
  size_t at = 0;
  for (const char* key : {"plugin=video", "&video.ajitter=", "&video.aloss=", "&video.adiscards=", "&video.vjitter=",
                          "&video.vloss=0", "&video.vdiscards=", "&video.rtt=", "&video.maxdelay=", "&video.setuptime=",
                          "&video.describetime=", "&video.playtime=", "&detail.vdel=", "&detail.adel=", "&detail.vby=200,",
                          "&detail.aby=", "&detail.vtim=", "&detail.atim=", "&detail.vpps=44&detail.apps=23"}) {
    const size_t found = body.find(key, at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  DeleteVideoTest(test);
  TerminateVideoServer(server);
}

// The server's logged drops of one stream ("VideoTestServer: Dropping packet N stream S").
std::set<int64_t> LoggedDrops(const std::string& log, int stream) {
  std::set<int64_t> drops;
  const std::string mark = "VideoTestServer: Dropping packet ";
  for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
    std::istringstream in(log.substr(at + mark.size(), 40));
    long long packet = -1;
    std::string word;
    int s = -1;
    if (in >> packet >> word >> s && s == stream) drops.insert(packet);
  }
  return drops;
}

// A reader that falls behind (a relay that stops reading from the server for 1.5 s): the
// server skips what is more than 50 ms late, and the packets the client counts as lost are
// exactly the ones the server logged as dropped.
TEST(VideoLoopback, LostPacketsAreTheServersLoggedDrops) {
  test_common::FreshEngineLog(4 << 20);
  test_common::DirectEngineSettings();
  VideoServer* server = nullptr;
  ASSERT_EQ(CreateVideoServer(&server, 0, -1), ERR_NONE);
  const uint16_t port = WaitVideoServerListening(server, 5000);
  ASSERT_NE(port, 0);
  test_common::TcpRelay relay;
  test_common::RelayOptions slow;
  slow.pauseAfterBytes = 1 << 20;
  slow.pauseMs = 1500;
  slow.receiveBuffer = 4096;
  ASSERT_TRUE(relay.Start(port, slow));
  peers::Standin standin({"--video-port", std::to_string(relay.port())});
  ASSERT_TRUE(standin.ok());
  VideoTest* test = nullptr;
  ASSERT_EQ(CreateVideoTest(&test, "lab/late", standin.hostPort().c_str(), "", 65535, 200, 100, 50, 200, 20, 100, 50, 3000,
                            0, -1),
            ERR_NONE);
  ASSERT_EQ(StartVideoTest(test, 1), ERR_NONE);
  TestState state = 0;
  GetVideoTestState(test, &state);
  EXPECT_EQ(state, TEST_STATE_COMPLETE);
  const std::string log = test_common::EngineLogText();
  for (const int video : {1, 0}) {
    SCOPED_TRACE(video ? "video" : "audio");
    int64_t count = 0;
    int32_t loss = 0;
    GetVideoStreamResults(test, static_cast<uint8_t>(video), nullptr, &loss, nullptr, &count);
    ASSERT_EQ(count, video ? 600 : 60);
    std::vector<int32_t> detail(static_cast<size_t>(count), 7);
    ASSERT_EQ(GetVideoLossDetail(test, static_cast<uint8_t>(video), detail.data(), 0, static_cast<int32_t>(count)), ERR_NONE);
    std::set<int64_t> lost;
    for (int64_t i = 0; i < count; ++i)
      if (detail[static_cast<size_t>(i)] == 1) lost.insert(i);
    const std::set<int64_t> dropped = LoggedDrops(log, video);
    if (video) {
      ASSERT_FALSE(dropped.empty()) << "the pause made nothing late";
    }
    EXPECT_EQ(lost, dropped);
    EXPECT_EQ(loss, static_cast<int32_t>((static_cast<int64_t>(lost.size()) * 10000 + count / 2) / count));
  }
  DeleteVideoTest(test);
  TerminateVideoServer(server);
}

// Settings past the server's bounds are asked and counted as the server streams them (1000 per
// second, not 5000, so nothing looks lost), and a stream of 0 per second, which the server
// does not send at all, is not waited for.
TEST(VideoLoopback, SettingsOutOfBoundsAreCountedAsTheServerSendsThem) {
  test_common::FreshEngineLog();
  test_common::DirectEngineSettings();
  VideoServer* server = nullptr;
  ASSERT_EQ(CreateVideoServer(&server, 0, -1), ERR_NONE);
  const uint16_t port = WaitVideoServerListening(server, 5000);
  ASSERT_NE(port, 0);
  peers::Standin standin({"--video-port", std::to_string(port)});
  ASSERT_TRUE(standin.ok());
  VideoTest* test = nullptr;
  ASSERT_EQ(CreateVideoTest(&test, "lab/bounds", standin.hostPort().c_str(), "", 4, 5000, 100, 0, 100, 0, 100, 0, 1000, 5000,
                            -1),
            ERR_NONE);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(StartVideoTest(test, 1), ERR_NONE);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 6.0);
  TestState state = 0;
  GetVideoTestState(test, &state);
  EXPECT_EQ(state, TEST_STATE_COMPLETE);
  int64_t count = 0;
  int32_t loss = -1;
  GetVideoStreamResults(test, 1, nullptr, &loss, nullptr, &count);
  EXPECT_EQ(count, 1000);
  EXPECT_EQ(loss, 0);  // omit 5000 ms is cut to the duration: nothing left to count
  GetVideoStreamResults(test, 0, nullptr, nullptr, nullptr, &count);
  EXPECT_EQ(count, 0);
  const std::string log = test_common::EngineLogText();
  EXPECT_NE(log.find("rtsp://v.1000.8.0.a.0.100.0.t.1000"), std::string::npos);
  DeleteVideoTest(test);
  TerminateVideoServer(server);
}

TEST(VideoLoopback, NoVideoPortIsAPluginFailure) {
  test_common::FreshEngineLog();
  test_common::DirectEngineSettings();
  peers::Standin standin({"--video-port", "0"});
  ASSERT_TRUE(standin.ok());
  const std::string host = "127.0.0.1:" + std::to_string(standin.port());
  VideoTest* test = nullptr;
  ASSERT_EQ(CreateVideoTest(&test, "", host.c_str(), host.c_str(), 200, 44, 100, 0, 100, 23, 100, 0, 1000, 0, -1), ERR_NONE);
  ASSERT_EQ(StartVideoTest(test, 1), ERR_NONE);
  TestState state = 0;
  GetVideoTestState(test, &state);
  EXPECT_EQ(state, TEST_STATE_FAILED);
  EXPECT_EQ(GetVideoTestStatus(test), ERR_NO_DATA);
  EXPECT_EQ(standin.Reports().size(), 1u);  // the plug-in error report
  DeleteVideoTest(test);
  EXPECT_EQ(CreateVideoTest(&test, "", "", host.c_str(), 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, -1), ERR_INVALID_PARAM);
}

}  // namespace
