#include "engine/agent/servers/video_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>

#include "engine/agent/servers/server_sessions.h"
#include "test/common/engine_log.h"
#include "test/common/loopback.h"
#include "test/common/wait.h"

namespace {

TEST(VideoUrl, SettingsAndBounds) {
  struct Case {
    const char* line;
    int32_t vpps, vbpp, vdrop, apps, abpp, adrop;
    uint32_t duration;
    bool clamped;
  } cases[] = {
      {"SETUP rtsp://v.44.1400.0.a.23.1400.0.t.10000 RTSP/1.0", 44, 1400, 0, 23, 1400, 0, 10000, false},
      {"SETUP rtsp://V.10.200.a.5.100.T.2000 RTSP/1.0", 10, 200, 0, 5, 100, 0, 2000, false},  // two numbers only
      {"SETUP rtsp://v.5000.70000.99999.a.-3.4.-1.t.999999999 RTSP/1.0", 1000, 65535, 60000, 0, 8, 0, 600000, true},
      {"SETUP rtsp://host/x RTSP/1.0", 20, 160, 0, 20, 32, 0, 10000, false},  // no settings: defaults
  };
  for (const Case& c : cases) {
    VideoUrlSettings s;
    s.video.bytesPerPacket = 160;
    s.audio.bytesPerPacket = 32;
    s.video.dropThresholdMs = 7;
    bool clamped = false;
    ParseVideoUrl(c.line, &s, &clamped);
    EXPECT_EQ(s.video.packetsPerSecond, c.vpps) << c.line;
    EXPECT_EQ(s.video.bytesPerPacket, c.vbpp) << c.line;
    EXPECT_EQ(s.audio.packetsPerSecond, c.apps) << c.line;
    EXPECT_EQ(s.audio.bytesPerPacket, c.abpp) << c.line;
    EXPECT_EQ(s.audio.dropThresholdMs, c.adrop) << c.line;
    EXPECT_EQ(s.durationMs, c.duration) << c.line;
    EXPECT_EQ(clamped, c.clamped) << c.line;
    if (strchr(c.line, 'v') != nullptr && strstr(c.line, "//host") == nullptr) {
      EXPECT_EQ(s.video.dropThresholdMs, c.vdrop) << c.line;
    }
  }
  EXPECT_EQ(VideoPacketTimeMs(44, 1), 23);
  EXPECT_EQ(VideoPacketTimeMs(44, 0), 0);
  EXPECT_EQ(VideoPacketTimeMs(1000, 2000000), 2000000);  // no 32-bit wrap
  EXPECT_EQ(MatchVideoKeyword("teardown rtsp://x"), VIDEO_REQUEST_TEARDOWN);
  EXPECT_EQ(MatchVideoKeyword("cseq: 4"), 6u);
  EXPECT_EQ(MatchVideoKeyword("GET_PARAMETER x"), 0u);
}

// A raw RTSP client: requests, answers and the interleaved frames counted byte for byte.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : fd_(test_common::ConnectLoopback(port)) {}
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void Send(const std::string& text) { test_common::SendAll(fd_, text); }
  // Reads until an answer head and its body are in (or ms pass); the answer text.
  std::string Answer(int ms = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      TakeFrames();  // frames in front of the answer are counted, not lost
      const size_t head = buffer_.find("\r\n\r\n");
      if (head != std::string::npos && buffer_[0] == 'R') {
        const size_t cl = buffer_.find("Content-Length: ");
        const size_t body = cl != std::string::npos && cl < head ? std::stoul(buffer_.substr(cl + 16)) : 0;
        if (buffer_.size() >= head + 4 + body) {
          std::string answer = buffer_.substr(0, head + 4 + body);
          buffer_.erase(0, head + 4 + body);
          return answer;
        }
      }
      Read(50);
    }
    return "";
  }
  // Frames until both streams ended, the peer closed, or ms pass.
  void Frames(int ms, int wantEnds = 2) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end && ends < wantEnds) {
      TakeFrames();
      if (!buffer_.empty() && buffer_[0] != '$') return;  // an answer in between
      if (!Read(50)) break;
    }
  }
  std::map<int, int> frames, frameBytes, endBytes;
  std::map<int, uint32_t> firstSendTime;
  int ends = 0;

 private:
  void TakeFrames() {
      while (buffer_.size() >= 4 && buffer_[0] == '$') {
        const size_t length = (static_cast<uint8_t>(buffer_[2]) << 8) | static_cast<uint8_t>(buffer_[3]);
        if (buffer_.size() < 4 + length) break;
        const uint8_t channel = static_cast<uint8_t>(buffer_[1]);
        uint32_t sequence = 0;
        for (int k = 0; k < 4; ++k) sequence = (sequence << 8) | static_cast<uint8_t>(buffer_[4 + k]);
        uint32_t sent = 0;
        for (int k = 0; k < 4; ++k) sent = (sent << 8) | static_cast<uint8_t>(buffer_[8 + k]);
        if (sequence == kVideoEndSequence) {
          ++ends;
          endBytes[channel] = 4 + length;
        } else {
          ++frames[channel];
          frameBytes[channel] = 4 + length;
          if (sequence == 1) firstSendTime[channel] = sent;
        }
        buffer_.erase(0, 4 + length);
      }
  }
  bool Read(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return true;
    char chunk[65536];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  std::string buffer_;
};

class VideoServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test_common::FreshEngineLog();
    ASSERT_EQ(CreateVideoServer(&server_, 0, -1), ERR_NONE);
    port_ = WaitVideoServerListening(server_, 5000);
    ASSERT_NE(port_, 0);
  }
  static void TearDownTestSuite() { TerminateVideoServer(server_); }
  static VideoServer* server_;
  static uint16_t port_;
};
VideoServer* VideoServerTest::server_ = nullptr;
uint16_t VideoServerTest::port_ = 0;

TEST_F(VideoServerTest, StreamsThePacedFramesOfTheSetupUrl) {
  RawClient c(port_);
  ASSERT_TRUE(c.ok());
  c.Send("OPTIONS rtsp://x RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  const std::string options = c.Answer();
  EXPECT_EQ(options.rfind("RTSP/1.0 200 \r\nCSeq: 1\r\nSession: ", 0), 0u) << options;
  EXPECT_NE(options.find("Public: DESCRIBE, SETUP, PLAY, TEARDOWN\r\n"), std::string::npos);
  // An unknown method gets no answer; the next request is answered in order.
  c.Send("GET_PARAMETER rtsp://x RTSP/1.0\r\nCSeq: 2\r\n\r\nSETUP rtsp://v.44.1400.0.a.23.1400.0.t.2000 RTSP/1.0\r\nCSeq: 3\r\n\r\n");
  const std::string setup = c.Answer();
  EXPECT_NE(setup.find("CSeq: 3\r\n"), std::string::npos) << setup;
  EXPECT_NE(setup.find("Transport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=PLAY\r\n"), std::string::npos);
  c.Send("DESCRIBE rtsp://x RTSP/1.0\r\nCSeq: 4\r\n\r\n");
  const std::string describe = c.Answer();
  EXPECT_NE(describe.find("m=audio 0 RTP/AVP 96\r\nm=video 1 RTP/AVP 96\r\n"), std::string::npos) << describe;
  c.Send("PLAY rtsp://x RTSP/1.0\r\nCSeq: 5\r\n\r\n");
  EXPECT_NE(c.Answer().find("CSeq: 5"), std::string::npos);
  // A second SETUP while streaming: 455.
  c.Send("SETUP rtsp://v.1.8.0 RTSP/1.0\r\nCSeq: 6\r\n\r\n");
  c.Frames(200);
  const std::string again = c.Answer(2000);
  EXPECT_EQ(again.rfind("RTSP/1.0 455 \r\nCSeq: 6", 0), 0u) << again;
  c.Frames(8000);
  EXPECT_EQ(c.frames[kVideoChannel], 88);  // 44 per second for 2 s
  EXPECT_EQ(c.frames[kAudioChannel], 46);
  EXPECT_EQ(c.frameBytes[kVideoChannel], 1404);
  EXPECT_EQ(c.endBytes[kVideoChannel], 12);
  EXPECT_EQ(c.endBytes[kAudioChannel], 12);
  // Packet 1 is due at 23 ms ((22 + 1000) / 44): never sent before; a busy machine may wake the
  // session later, so only the lower bound is firm.
  EXPECT_GE(c.firstSendTime[kVideoChannel], 23u);
  c.Send("TEARDOWN rtsp://x RTSP/1.0\r\nCSeq: 7\r\n\r\n");
  EXPECT_NE(c.Answer().find("CSeq: 7"), std::string::npos);
}

TEST_F(VideoServerTest, AZeroRateStreamSendsNothingAndLongLinesAreCut) {
  RawClient c(port_);
  ASSERT_TRUE(c.ok());
  c.Send("SETUP rtsp://v.0.100.0.a.10.8.0.t.500" + std::string(2000, 'x') + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  EXPECT_NE(c.Answer().find("Transport:"), std::string::npos);
  c.Send("PLAY rtsp://x RTSP/1.0\r\nCSeq: 2\r\n\r\n");
  c.Answer();
  c.Frames(4000, 1);
  EXPECT_EQ(c.frames[kVideoChannel], 0);
  EXPECT_EQ(c.endBytes.count(kVideoChannel), 0u);  // not even an end frame
  EXPECT_EQ(c.frames[kAudioChannel], 5);
  EXPECT_EQ(c.frameBytes[kAudioChannel], 12);
}

TEST_F(VideoServerTest, LateReaderGetsPacketsSkippedPastTheDropThreshold) {
  RawClient c(port_);
  ASSERT_TRUE(c.ok());
  // Large frames to a reader that pauses: the socket fills, packets fall late and are skipped.
  c.Send("SETUP rtsp://v.200.65535.50.a.0.8.0.t.3000 RTSP/1.0\r\nCSeq: 1\r\n\r\nPLAY rtsp://x RTSP/1.0\r\nCSeq: 2\r\n\r\n");
  c.Answer();
  c.Answer();
  usleep(2000 * 1000);
  c.Frames(8000, 1);
  EXPECT_LT(c.frames[kVideoChannel], 600);
  EXPECT_GT(c.frames[kVideoChannel], 0);
  EXPECT_EQ(c.ends, 1);
  EXPECT_NE(test_common::EngineLogText().find("VideoTestServer: Dropping packet"), std::string::npos);
}

TEST_F(VideoServerTest, TheControllerStepMovesAndStopsTheServer) {
  const uint16_t port = test_common::FreeLoopbackPort();
  ApplyVideoServer(1, port);
  VideoServer* moved = GetVideoServer();
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(WaitVideoServerListening(moved, 5000), port);
  ApplyVideoServer(0, 0);
  EXPECT_EQ(GetVideoServer(), nullptr);
  EXPECT_FALSE(test_common::LoopbackConnects(port));
  // Back for the other cases.
  ASSERT_EQ(CreateVideoServer(&server_, 0, -1), ERR_NONE);
  port_ = WaitVideoServerListening(server_, 5000);
}

}  // namespace
