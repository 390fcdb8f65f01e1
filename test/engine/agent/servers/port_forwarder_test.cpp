// The port forwarder on loopback: 100 MB byte-exact to a slow reader, a refused client, the
// idle close, two UDP clients taking turns, and lpa-server's --forward mode in front of the
// stand-in's configuration.
#include "engine/agent/servers/port_forwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/runtime/http_client.h"
#include "engine/runtime/log.h"
#include "test/common/process.h"
#include "test/peers/standin.h"

namespace {

int ListenOn(uint32_t address, uint16_t* port, int type = SOCK_STREAM) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  socklen_t length = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (type == SOCK_STREAM && listen(fd, 8) != 0) ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

int ConnectFrom(uint32_t source, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_addr.s_addr = htonl(source);
  bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s);
  sockaddr_in d{};
  d.sin_family = AF_INET;
  d.sin_addr.s_addr = htonl(0x7F000001);
  d.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&d), sizeof d) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

uint8_t PatternByte(uint64_t i) { return static_cast<uint8_t>((i * 7 + i / 4099) % 251); }

class ForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override { InitLogBuffer(0); }
  void TearDown() override {
    StopProxyForwarders();
    SetProxySettings(ProxySettings{});
  }
  void Use(const ProxySettings& settings) { SetProxySettings(settings); }
};

TEST_F(ForwarderTest, HundredMegabytesByteExactToASlowReader) {
  uint16_t upstreamPort = 0;
  const int listener = ListenOn(0x7F000001, &upstreamPort);
  ASSERT_GE(listener, 0);
  constexpr uint64_t kTotal = 100ull * 1000 * 1000;
  std::thread upstream([&] {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    std::vector<uint8_t> chunk(256 * 1024);
    uint64_t sent = 0;
    // A few bytes from the client first: the upload direction.
    char hello[5] = {0};
    recv(fd, hello, sizeof hello, MSG_WAITALL);
    while (sent < kTotal) {
      const size_t n = std::min<uint64_t>(chunk.size(), kTotal - sent);
      for (size_t i = 0; i < n; ++i) chunk[i] = PatternByte(sent + i);
      size_t off = 0;
      while (off < n) {
        const ssize_t w = send(fd, chunk.data() + off, n - off, MSG_NOSIGNAL);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
      }
      if (off < n) break;
      sent += n;
    }
    close(fd);
  });
  ProxyForwarder* f = StartForwarder(0, "127.0.0.1", upstreamPort, 0);
  const uint16_t port = WaitForwarderActive(f, 3000);
  ASSERT_NE(port, 0);
  const int client = ConnectFrom(0x7F000001, port);
  ASSERT_GE(client, 0);
  ASSERT_EQ(send(client, "hello", 5, MSG_NOSIGNAL), 5);
  std::vector<uint8_t> buffer(64 * 1024);
  uint64_t got = 0;
  bool exact = true;
  int pauses = 0;
  for (;;) {
    const ssize_t n = recv(client, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && exact; ++i) exact = buffer[i] == PatternByte(got + i);
    got += static_cast<uint64_t>(n);
    // A slow reader: the forwarder's writes fill the socket and must wait, not drop.
    if ((got >> 23) > static_cast<uint64_t>(pauses) && pauses < 12) {
      ++pauses;
      usleep(100000);
    }
  }
  close(client);
  upstream.join();
  close(listener);
  EXPECT_EQ(got, kTotal);
  EXPECT_TRUE(exact);
}

TEST_F(ForwarderTest, RefusedClientAndIdleClose) {
  ProxySettings settings;
  settings.allowed = {{0x7F000001, 0xFFFFFFFF}};
  settings.idleMs = 300;
  Use(settings);
  uint16_t upstreamPort = 0;
  const int listener = ListenOn(0x7F000001, &upstreamPort);
  ASSERT_GE(listener, 0);
  ProxyForwarder* f = StartForwarder(0, "127.0.0.1", upstreamPort, 0);
  const uint16_t port = WaitForwarderActive(f, 3000);
  ASSERT_NE(port, 0);
  // 127.0.0.3 is not in the list: closed at once, nothing reaches the server.
  const int refused = ConnectFrom(0x7F000003, port);
  ASSERT_GE(refused, 0);
  char byte = 0;
  timeval tv{3, 0};
  setsockopt(refused, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_LE(recv(refused, &byte, 1, 0), 0);
  close(refused);
  pollfd p{listener, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 200), 0) << "a refused client reached the server";
  // An allowed client that sends nothing is closed after the idle time.
  const int idle = ConnectFrom(0x7F000001, port);
  ASSERT_GE(idle, 0);
  const int server = accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);
  setsockopt(idle, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(recv(idle, &byte, 1, 0), 0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 2.5);
  EXPECT_EQ(recv(server, &byte, 1, 0), 0);
  close(idle);
  close(server);
  close(listener);
}

TEST_F(ForwarderTest, UdpClientsTakingTurns) {
  uint16_t upstreamPort = 0;
  const int echo = ListenOn(0x7F000001, &upstreamPort, SOCK_DGRAM);
  ASSERT_GE(echo, 0);
  std::atomic<bool> stop{false};
  std::vector<uint16_t> sources;
  std::thread server([&] {
    char buffer[2048];
    while (!stop.load()) {
      pollfd p{echo, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n = recvfrom(echo, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n <= 0) continue;
      sources.push_back(ntohs(from.sin_port));
      const std::string answer = "echo:" + std::string(buffer, static_cast<size_t>(n));
      sendto(echo, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  });
  ProxyForwarder* f = StartForwarder(0, "127.0.0.1", upstreamPort, 1);
  const uint16_t port = WaitForwarderActive(f, 3000);
  ASSERT_NE(port, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(0x7F000001);
  to.sin_port = htons(port);
  int clients[2];
  for (int& c : clients) {
    c = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{2, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  const char* order[] = {"a1", "a2", "b1", "a3", "b2"};
  for (const char* message : order) {
    const int c = clients[message[0] == 'a' ? 0 : 1];
    ASSERT_EQ(sendto(c, message, 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 2);
    char buffer[64] = {0};
    const ssize_t n = recv(c, buffer, sizeof buffer - 1, 0);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), std::string("echo:") + message);
  }
  stop.store(true);
  server.join();
  for (int c : clients) close(c);
  close(echo);
  // A new upstream socket at every change of client: a, b, a, b.
  EXPECT_EQ(f->upstreamSockets.load(), 4u);
  ASSERT_EQ(sources.size(), 5u);
  EXPECT_EQ(sources[0], sources[1]);
  EXPECT_NE(sources[1], sources[2]);
}

TEST_F(ForwarderTest, TakenPortIsRetriedEverySecond) {
  uint16_t taken = 0;
  const int holder = ListenOn(0x7F000001, &taken);
  ASSERT_GE(holder, 0);
  ProxyForwarder* f = StartForwarder(taken, "127.0.0.1", 9, 0);
  EXPECT_EQ(WaitForwarderActive(f, 2300), 0);
  EXPECT_STREQ(f->statusText.load(), "Binding");
  std::string log;
  CopyTestLogText(&log);
  size_t failures = 0;
  const std::string line = "ProxyServer: bind failed on TCP port " + std::to_string(taken);
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++failures;
  EXPECT_GE(failures, 2u) << log;
  close(holder);
  EXPECT_EQ(WaitForwarderActive(f, 3000), taken);
  EXPECT_STREQ(f->statusText.load(), "Active");
}

TEST(ForwarderProgram, ForwardModeServesTheConfiguration) {
  const std::string program = std::string(LPA_BINARY_DIR) + "/bin/lpa-server";
  if (access(program.c_str(), X_OK) != 0) GTEST_SKIP() << "lpa-server not built";
  peers::Standin standin({"--download-port", "", "--upload-port", "", "--capacity-port", "",
                          "--voip-port", "", "--voip-uploadport", "", "--sip-port", ""});
  ASSERT_TRUE(standin.ok());
  test_common::ChildProcess lpa;
  ASSERT_TRUE(lpa.Start({program, "--web-port", "0", "--parent", standin.hostPort(), "--address", "127.0.0.2",
                         "--download-port", "0", "--upload-port", "0", "--forward", standin.hostPort(),
                         "--forward-http-port", "0"}));
  std::string output;
  ASSERT_TRUE(lpa.WaitForOutput([&](const std::string& text) {
    output = text;
    return test_common::ServerReady(text);
  }));
  const size_t at = output.find("LISTEN forward.http tcp 127.0.0.2:");
  ASSERT_NE(at, std::string::npos) << output;
  const int port = atoi(output.c_str() + at + strlen("LISTEN forward.http tcp 127.0.0.2:"));
  ASSERT_GT(port, 0);
  std::string body;
  const int32_t status = HttpGetWhole("127.0.0.2", static_cast<uint16_t>(port), "/tallyrun/TallyrunServer/vqs",
                                      [](const char* data, int32_t length, void* argument, HttpRequest*) {
                                        static_cast<std::string*>(argument)->assign(data, static_cast<size_t>(length));
                                        return 0;
                                      },
                                      &body);
  EXPECT_EQ(status, 200);
  EXPECT_NE(body.find("vqs.plugins="), std::string::npos) << body;
  lpa.Stop();
}

}  // namespace
