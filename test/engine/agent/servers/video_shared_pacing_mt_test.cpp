// Streaming sessions share the threads that send their frames: a session whose reader stalls
// must not hold back the others, and its own stream stays whole frames.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/agent/servers/video_server.h"
#include "test/common/engine_log.h"
#include "test/common/loopback.h"

namespace {

struct Frame {
  uint8_t channel;
  uint32_t sequence;
  uint32_t sent;
  size_t bytes;
};

// Complete interleaved frames at the front of buffer (answers skipped); false on a byte that
// starts neither.
bool TakeFrames(std::string* buffer, std::vector<Frame>* out) {
  for (;;) {
    if (buffer->empty()) return true;
    if ((*buffer)[0] == 'R') {
      const size_t head = buffer->find("\r\n\r\n");
      if (head == std::string::npos) return true;
      buffer->erase(0, head + 4);  // these answers carry no body
      continue;
    }
    if ((*buffer)[0] != '$') return false;
    if (buffer->size() < 4) return true;
    const size_t length = (static_cast<uint8_t>((*buffer)[2]) << 8) | static_cast<uint8_t>((*buffer)[3]);
    if (buffer->size() < 4 + length) return true;
    Frame f{static_cast<uint8_t>((*buffer)[1]), 0, 0, 4 + length};
    for (int k = 0; k < 4; ++k) f.sequence = (f.sequence << 8) | static_cast<uint8_t>((*buffer)[4 + k]);
    for (int k = 0; k < 4; ++k) f.sent = (f.sent << 8) | static_cast<uint8_t>((*buffer)[8 + k]);
    out->push_back(f);
    buffer->erase(0, 4 + length);
  }
}

// Reads what is there within ms; false once the peer closed.
bool ReadSome(int fd, std::string* buffer, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return true;
  char chunk[65536];
  const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer->append(chunk, static_cast<size_t>(n));
  return true;
}

std::string Play(const std::string& url) {
  return "SETUP " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\nPLAY " + url + " RTSP/1.0\r\nCSeq: 2\r\n\r\n";
}

TEST(VideoSharedPacing, AStalledReaderHoldsBackNoOtherSessionAndGetsWholeFrames) {
  test_common::FreshEngineLog();
  VideoServer* server = nullptr;
  ASSERT_EQ(CreateVideoServer(&server, 0, -1), ERR_NONE);
  const uint16_t port = WaitVideoServerListening(server, 5000);
  ASSERT_NE(port, 0);

  // Readers that never read: their sockets fill and frames go out in part. Several of them, so
  // that the steady reader below shares its sending thread with some.
  constexpr int kStalled = 6;
  std::vector<int> stalled;
  for (int i = 0; i < kStalled; ++i) {
    const int fd = test_common::ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    test_common::SendAll(fd, Play("rtsp://v.100.65535.0.a.0.8.0.t.3000"));
    stalled.push_back(fd);
  }
  usleep(300 * 1000);

  const int steady = test_common::ConnectLoopback(port);
  ASSERT_GE(steady, 0);
  test_common::SendAll(steady, Play("rtsp://v.44.1400.0.a.23.1400.0.t.2000"));
  std::string buffer;
  std::vector<Frame> frames;
  int ends = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (ends < 2 && std::chrono::steady_clock::now() < end) {
    if (!ReadSome(steady, &buffer, 50)) break;
    ASSERT_TRUE(TakeFrames(&buffer, &frames)) << "a byte that starts no frame";
    ends = 0;
    for (const Frame& f : frames) ends += f.sequence == kVideoEndSequence ? 1 : 0;
  }
  EXPECT_EQ(ends, 2);
  int video = 0, audio = 0;
  int64_t latest = 0;
  for (const Frame& f : frames) {
    if (f.sequence == kVideoEndSequence) continue;
    const bool isVideo = f.channel == kVideoChannel;
    (isVideo ? video : audio) += 1;
    EXPECT_EQ(f.bytes, 1404u);
    const int64_t late = static_cast<int64_t>(f.sent) - VideoPacketTimeMs(isVideo ? 44 : 23, f.sequence);
    latest = std::max(latest, late);
  }
  EXPECT_EQ(video, 88);
  EXPECT_EQ(audio, 46);
  // A sender waiting on a stalled socket would make these seconds late; a busy machine, some ms.
  EXPECT_LT(latest, 500) << "ms late at worst";
  close(steady);

  // The stalled streams: whole frames in order up to where each stopped (a frame cut short
  // ends its session, so only its last one may be incomplete).
  for (int fd : stalled) {
    std::string bytes;
    std::vector<Frame> got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool open = true;
    while (open && std::chrono::steady_clock::now() < until) {
      open = ReadSome(fd, &bytes, 100);
      ASSERT_TRUE(TakeFrames(&bytes, &got)) << "a byte that starts no frame";
      if (!got.empty() && got.back().sequence == kVideoEndSequence) break;
    }
    ASSERT_FALSE(got.empty());
    uint32_t next = 0;
    for (const Frame& f : got) {
      if (f.sequence == kVideoEndSequence) break;
      EXPECT_EQ(f.channel, kVideoChannel);
      EXPECT_EQ(f.sequence, next);  // no drop threshold: nothing skipped
      EXPECT_EQ(f.bytes, 65539u);
      next = f.sequence + 1;
    }
    close(fd);
  }
  EXPECT_EQ(TerminateVideoServer(server), ERR_NONE);
}

}  // namespace
