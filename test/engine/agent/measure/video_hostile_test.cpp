// The video test client against test/peers/rtsp_script.py, a scripted RTSP server that answers
// the way a broken or hostile server would; the stand-in gives its port as video.port and takes
// the reports.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/agent/measure/video_test.h"
#include "test/common/engine_log.h"
#include "test/common/process.h"
#include "test/common/temp_dir.h"
#include "test/peers/standin.h"

namespace {

constexpr int32_t kVideoPps = 10, kVideoBpp = 100, kAudioPps = 5, kAudioBpp = 50, kDurationMs = 1000;

struct ClientRun {
  TestState state = 0;
  EngineError status = 0;
  double seconds = 0;
  std::vector<std::string> methods;   // the requests the script received, in order
  std::vector<std::string> sessions;  // the Session value each carried ("-": none)
  std::vector<peers::StandinReport> reports;
  std::string log;
  int64_t videoCount = 0, audioCount = 0;
  int32_t videoLoss = -1, audioLoss = -1;
  uint32_t metrics[14] = {};
  VideoTest* test = nullptr;
  ~ClientRun() {
    if (test != nullptr) DeleteVideoTest(test);
  }
  std::string Methods() const {
    std::string s;
    for (const std::string& m : methods) s += (s.empty() ? "" : " ") + m;
    return s;
  }
  std::string ErrorCode() const {
    for (const auto& r : reports) {
      const size_t at = r.body.find("&error.code=");
      if (at != std::string::npos) return r.body.substr(at + 12, r.body.find('&', at + 12) - at - 12);
    }
    return "";
  }
};

struct Settings {
  int32_t videoPps = kVideoPps, durationMs = kDurationMs, omitMs = 0;
};

// One client run against the script playing the case.
void RunCase(const std::string& name, ClientRun* run, const Settings& settings) {
  test_common::FreshEngineLog();
  test_common::DirectEngineSettings();
  test_common::TempDir dir("lpa-rtsp-script");
  const std::string script = std::string(LPA_SOURCE_DIR) + "/test/peers/rtsp_script.py";
  const std::string log = dir.path() + "/requests.log";
  test_common::ChildProcess server;
  ASSERT_TRUE(server.Start({"python3", "-u", script, "--case", name, "--log", log, "--lifetime", "60"}, dir.path() + "/err"));
  const int port = server.WaitForPort("PORT ");
  ASSERT_GT(port, 0);
  server.CloseOutput();
  peers::Standin standin({"--video-port", std::to_string(port)});
  ASSERT_TRUE(standin.ok());
  ASSERT_EQ(CreateVideoTest(&run->test, "lab/hostile", standin.hostPort().c_str(), standin.hostPort().c_str(), kVideoBpp,
                            settings.videoPps, 100, 0, kAudioBpp, kAudioPps, 100, 0, settings.durationMs, settings.omitMs,
                            -1),
            ERR_NONE);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(StartVideoTest(run->test, 1), ERR_NONE);
  run->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  GetVideoTestState(run->test, &run->state);
  run->status = GetVideoTestStatus(run->test);
  GetVideoStreamResults(run->test, 1, nullptr, &run->videoLoss, nullptr, &run->videoCount);
  GetVideoStreamResults(run->test, 0, nullptr, &run->audioLoss, nullptr, &run->audioCount);
  GetVideoTcpMetrics(run->test, run->metrics);
  run->reports = standin.Reports();
  run->log = test_common::EngineLogText();
  server.Stop();
  std::istringstream in(test_common::ReadFile(log));
  for (std::string method, cseq, session; in >> method >> cseq >> session;) {
    run->methods.push_back(method);
    run->sessions.push_back(session);
  }
}

struct Case {
  const char* name;
  TestState state;
  const char* errorCode;  // the plug-in error report's code ("" for none: the video report)
  const char* requests;
  double minSeconds, maxSeconds;
  std::function<void(const ClientRun&)> more;
  Settings settings = {};
};

TEST(VideoHostileServer, EachCaseEndsAsItShould) {
  const Case cases[] = {
      {"good", TEST_STATE_COMPLETE, "", "SETUP DESCRIBE PLAY TEARDOWN", 0.9, 6,
       [](const ClientRun& r) {
         EXPECT_EQ(r.videoCount, 10);
         EXPECT_EQ(r.audioCount, 5);
         EXPECT_EQ(r.videoLoss, 0);
         EXPECT_EQ(r.audioLoss, 0);
       }},
      // Code 3 (no stream named) and PLAY is never sent.
      {"nostream", TEST_STATE_FAILED, "262147", "SETUP DESCRIBE TEARDOWN", 0, 6, nullptr},
      // Code 2 for a SETUP refused.
      {"setup454", TEST_STATE_FAILED, "262146", "SETUP TEARDOWN", 0, 6,
       [](const ClientRun& r) { EXPECT_NE(r.log.find("Video: "), std::string::npos); }},
      // Code 4 once the PLAY answer has been waited for 10 s.
      {"noplay", TEST_STATE_FAILED, "262148", "SETUP DESCRIBE PLAY TEARDOWN", 9.9, 16, nullptr},
      // Frames on channel 7 and stray bytes are passed over; every named frame counts.
      {"badchannel", TEST_STATE_COMPLETE, "", "SETUP DESCRIBE PLAY TEARDOWN", 0.9, 6,
       [](const ClientRun& r) {
         EXPECT_EQ(r.videoLoss, 0);
         EXPECT_EQ(r.audioLoss, 0);
         EXPECT_NE(r.log.find("VideoTest: Bad packet Stream 7"), std::string::npos);
       }},
      // A frame length below 8 ends reception at once (not a drain that eats the stream).
      {"short", TEST_STATE_COMPLETE, "", "SETUP DESCRIBE PLAY TEARDOWN", 0, 6,
       [](const ClientRun& r) {
         EXPECT_GT(r.videoLoss + r.audioLoss, 0);
         EXPECT_LT(r.videoLoss + r.audioLoss, 20000);
         EXPECT_NE(r.log.find("VideoTest: broken frame"), std::string::npos);
       }},
      // No end frame: reading goes on until the duration and 10 s have passed.
      {"noend", TEST_STATE_COMPLETE, "", "SETUP DESCRIBE PLAY TEARDOWN", 10.9, 17,
       [](const ClientRun& r) {
         EXPECT_EQ(r.videoLoss, 0);
         EXPECT_EQ(r.audioLoss, 0);
       }},
      // Content-Length 2147483648 fails the request (no session then, so no TEARDOWN).
      {"hugelength", TEST_STATE_FAILED, "262146", "SETUP", 0, 6, nullptr},
      // 1,000-byte lines are cut; the lines after them still count, the session value is bounded.
      {"longlines", TEST_STATE_COMPLETE, "", "SETUP DESCRIBE PLAY TEARDOWN", 0.9, 6,
       [](const ClientRun& r) {
         EXPECT_EQ(r.videoLoss, 0);
         EXPECT_EQ(r.audioLoss, 0);
         ASSERT_EQ(r.sessions.size(), 4u);
         EXPECT_EQ(r.sessions[0], "-");
         EXPECT_GT(r.sessions[1].size(), 8u);
         EXPECT_LE(r.sessions[1].size(), 78u);
         EXPECT_EQ(r.sessions[1], std::string(r.sessions[1].size(), 'S'));
       }},
      // The TEARDOWN body's metrics reach the getters and the report.
      {"metrics", TEST_STATE_COMPLETE, "", "SETUP DESCRIBE PLAY TEARDOWN", 0.9, 6,
       [](const ClientRun& r) {
         const uint32_t want[14] = {1500, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
         for (int i = 0; i < 14; ++i) EXPECT_EQ(r.metrics[i], want[i]) << i;
         EXPECT_NE(r.reports[0].body.find("video.tcptxrtxtmo=3"), std::string::npos);
       }},
      // Omit 1000 ms at 44 per second leaves exactly the first 44 out: of video packets 0 to
      // 44 never sent, only packet 44 counts, 1 lost of 44 (2.27%).
      {"skip45", TEST_STATE_COMPLETE, "", "SETUP DESCRIBE PLAY TEARDOWN", 1.9, 7,
       [](const ClientRun& r) {
         EXPECT_EQ(r.videoCount, 88);
         EXPECT_EQ(r.videoLoss, 227);
         EXPECT_EQ(r.audioLoss, 0);
       },
       {44, 2000, 1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRun r;
    RunCase(c.name, &r, c.settings);
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.Methods(), c.requests);
    EXPECT_GE(r.seconds, c.minSeconds);
    EXPECT_LE(r.seconds, c.maxSeconds);
    ASSERT_EQ(r.reports.size(), 1u);
    EXPECT_TRUE(r.reports[0].lengthOk);
    EXPECT_EQ(r.ErrorCode(), c.errorCode);
    if (*c.errorCode != '\0') {
      EXPECT_EQ(r.status, ERR_NO_DATA);
      EXPECT_NE(r.reports[0].body.find("plugin=error"), std::string::npos);
    } else {
      EXPECT_EQ(r.status, ERR_NONE);
      EXPECT_NE(r.reports[0].body.find("plugin=video"), std::string::npos);
    }
    if (c.more) c.more(r);
  }
}

}  // namespace
