// The VoIP servers on loopback, driven by raw datagrams.
#include "engine/agent/servers/voip_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/agent/servers/server_sessions.h"
#include "engine/runtime/log.h"
#include "engine/runtime/stream.h"
#include "test/common/wait.h"

namespace {

constexpr uint32_t kA = 0x11223344, kB = 0x55667788;

class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~Client() { close(fd_); }
  void Send(const std::vector<uint8_t>& bytes) { send(fd_, bytes.data(), bytes.size(), 0); }
  // The next datagram within ms; empty when none.
  std::vector<uint8_t> Receive(int ms = 2000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return {};
    std::vector<uint8_t> buffer(2000);
    const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
    buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buffer;
  }

 private:
  int fd_ = -1;
};

std::vector<uint8_t> Message(uint16_t type, std::vector<uint32_t> words, bool dscp = false,
                             uint32_t a = kA, uint32_t b = kB) {
  DataOutputStream s{};
  InitDataOutputStream(&s, 512);
  DataOutWriteUInt16(&s, type);
  DataOutWriteUInt32(&s, a);
  DataOutWriteUInt32(&s, b);
  for (uint32_t w : words) DataOutWriteUInt32(&s, w);
  if (dscp) DataOutWriteUInt16(&s, 46);
  std::vector<uint8_t> out(s.data, s.data + s.position);
  free(s.data);
  return out;
}

uint16_t TypeOf(const std::vector<uint8_t>& d) { return d.size() >= 2 ? static_cast<uint16_t>(d[0] << 8 | d[1]) : 0; }
uint32_t WordAt(const std::vector<uint8_t>& d, size_t at) {
  return static_cast<uint32_t>(d[at]) << 24 | d[at + 1] << 16 | d[at + 2] << 8 | d[at + 3];
}

struct Servers {
  VoipServer* up = nullptr;
  VoipServer* down = nullptr;
  uint16_t upPort = 0, downPort = 0;
  Servers() {
    InitLogBuffer(0);
    CreateVoipServer(VOIP_SERVER_UPSTREAM, &up, 0, -1);
    CreateVoipServer(VOIP_SERVER_DOWNSTREAM, &down, 0, -1);
    upPort = WaitVoipServerListening(up, 5000);
    downPort = WaitVoipServerListening(down, 5000);
  }
  ~Servers() {
    TerminateVoipServer(up);
    TerminateVoipServer(down);
  }
};

TEST(VoipServer, UpstreamPagesAndEnd) {
  Servers s;
  ASSERT_NE(s.upPort, 0);
  Client c(s.upPort);
  c.Send(Message(1, {0, 1000, 10, 160}));
  std::vector<uint8_t> answer = c.Receive();
  ASSERT_EQ(answer.size(), 10u);
  EXPECT_EQ(TypeOf(answer), 2);
  // A repeated start from the same port is answered again and its key taken.
  c.Send(Message(1, {0, 1000, 10, 160}, false, 7, 8));
  answer = c.Receive();
  ASSERT_EQ(answer.size(), 10u);
  EXPECT_EQ(WordAt(answer, 2), 7u);
  for (uint32_t i = 0; i <= 1000; i += 2) c.Send(Message(3, {0, i}, false, 7, 8));  // 1000 is ignored
  c.Send(Message(3, {0, 1}, false, 1, 2));  // a foreign key: not recorded
  SleepMs(200);
  const size_t sizes[] = {256, 256, 256, 232, 0};
  for (uint32_t page = 0; page < 5; ++page) {
    c.Send(Message(4, {page}, false, 7, 8));
    answer = c.Receive();
    ASSERT_EQ(answer.size(), 14 + 4 * sizes[page]) << page;
    EXPECT_EQ(TypeOf(answer), 5);
    EXPECT_EQ(WordAt(answer, 10), page);
    if (page == 0) {
      EXPECT_NE(WordAt(answer, 14), 0xFFFFFFFFu);  // packet 0 arrived (ms + 1)
      EXPECT_GE(WordAt(answer, 14), 1u);
      EXPECT_EQ(WordAt(answer, 18), 0xFFFFFFFFu);  // packet 1 did not
    }
  }
  EXPECT_EQ(CountVoipServerSessions(VOIP_SERVER_UPSTREAM), 1);
  // 5 s after the empty page the session ends.
  EXPECT_TRUE(test_common::WaitFor(8000, [] { return CountVoipServerSessions(VOIP_SERVER_UPSTREAM) == 0; }, 50));
}

TEST(VoipServer, DownstreamStreamAndSizes) {
  Servers s;
  ASSERT_NE(s.downPort, 0);
  Client c(s.downPort);
  c.Send(Message(4097, {10, 1, 20}));  // no DSCP field: accepted
  std::vector<uint8_t> answer = c.Receive();
  ASSERT_EQ(answer.size(), 10u);
  EXPECT_EQ(TypeOf(answer), 4098);
  std::vector<uint32_t> indexes;
  for (int i = 0; i < 40; ++i) {
    std::vector<uint8_t> d = c.Receive(1500);
    if (d.empty()) break;
    EXPECT_EQ(d.size(), 22u);
    EXPECT_EQ(TypeOf(d), 3);
    indexes.push_back(WordAt(d, 18));
  }
  ASSERT_EQ(indexes.size(), 20u);
  for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(indexes[i], i);
}

TEST(VoipServer, RefusesOutOfBoundsStarts) {
  Servers s;
  Client up(s.upPort);
  up.Send(Message(1, {0, 300001, 10, 160}));
  up.Send(Message(1, {0, 100, 32768, 160}));
  EXPECT_TRUE(up.Receive(300).empty());
  Client down(s.downPort);
  const std::vector<std::vector<uint32_t>> refused = {
      {160, 10, 0}, {160, 10, 10001}, {160, 32768, 1}, {160, 3001, 100}, {1469, 1, 10}};
  for (const auto& words : refused) down.Send(Message(4097, words, true));
  EXPECT_TRUE(down.Receive(300).empty());
  // Short and foreign datagrams are dropped quietly.
  down.Send({1, 2, 3});
  down.Send(Message(1, {0, 10, 1, 160}));  // an upstream start on the downstream port
  EXPECT_TRUE(down.Receive(300).empty());
  EXPECT_EQ(CountVoipServerSessions(VOIP_SERVER_DOWNSTREAM), 0);
  EXPECT_EQ(CountVoipServerSessions(VOIP_SERVER_UPSTREAM), 0);
}

TEST(VoipServer, StoppingServerEndsItsStreams) {
  Servers s;
  Client c(s.downPort);
  c.Send(Message(4097, {160, 60, 50}, true));
  ASSERT_EQ(TypeOf(c.Receive()), 4098);
  ASSERT_FALSE(c.Receive().empty());
  EXPECT_EQ(TerminateVoipServer(s.down), 0);
  s.down = nullptr;
  EXPECT_EQ(CountVoipServerSessions(VOIP_SERVER_DOWNSTREAM), 0);
  while (!c.Receive(100).empty()) {
  }
  EXPECT_TRUE(c.Receive(500).empty());
}

int32_t TakeTests(const uint8_t* bytes, int32_t length, const ServerPeer*) {
  return length >= 4 && memcmp(bytes, "test", 4) == 0 ? 1 : 0;
}

TEST(VoipServer, ProbeHookSeesDatagramsFirst) {
  Servers s;
  SetVoipSipProbeHook(TakeTests);
  Client c(s.upPort);
  std::vector<uint8_t> start = Message(1, {0, 10, 1, 160});
  std::vector<uint8_t> probe = {'t', 'e', 's', 't'};
  probe.insert(probe.end(), start.begin() + 4, start.end());
  c.Send(probe);
  EXPECT_TRUE(c.Receive(300).empty());
  SetVoipSipProbeHook(nullptr);
  c.Send(start);
  EXPECT_EQ(TypeOf(c.Receive()), 2);
}

}  // namespace
