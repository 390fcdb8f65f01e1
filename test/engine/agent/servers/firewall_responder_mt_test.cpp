#include "engine/agent/servers/firewall_responder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "engine/agent/server_program.h"
#include "engine/agent/servers/server_sessions.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/listen_registry.h"
#include "engine/runtime/log.h"
#include "engine/runtime/socket.h"
#include "test/common/loopback.h"

namespace {

std::string Open(const std::string& query, uint32_t local = 0x7F000001) {
  char reply[kFirewallReplySize];
  const int32_t n = OpenFirewallPort(query.empty() ? nullptr : strdup(query.c_str()), reply, local);
  return std::string(reply, static_cast<size_t>(n));
}

int UdpClient(int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = test_common::LoopbackAddress(port);
  connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  return fd;
}

// The next datagram within ms; empty when none.
std::string Receive(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return "";
  char buffer[256];
  const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

class FirewallResponder : public ::testing::Test {
 protected:
  void SetUp() override { InitLogBuffer(0); }
  void TearDown() override { StopFirewallResponder(); }
};

TEST_F(FirewallResponder, RequestsAndTheirAnswers) {
  EXPECT_EQ(Open(""), "status=ok");
  for (const char* q : {"port=0&prot=tcp", "port=70000&prot=udp", "prot=tcp", "port=x",
                        "port=99999999999999&prot=tcp"}) {
    EXPECT_EQ(Open(q), "status=error\nerror=NOTPERMITTED") << q;
  }
  EXPECT_EQ(GetFirewallListenerCount(), 0);

  // A port the engine already listens on needs nothing.
  const int registered = test_common::FreeLoopbackPort();
  ListenPortEntry* entry = RegisterListenPort(-1, registered, LISTEN_PROTOCOL_TCP, 0);
  EXPECT_EQ(Open("port=" + std::to_string(registered) + "&prot=tcp"), "status=ok");
  EXPECT_EQ(GetFirewallListenerCount(), 0);
  UnregisterListenPort(entry);

  // Bound to the asked address, else the request's, else any.
  const int port = test_common::FreeLoopbackPort();
  const std::string q = "PORT=" + std::to_string(port) + "&threadtimeout=5000&Prot=UDP&ip=127.0.0.1&tok=5";
  EXPECT_EQ(Open(q), "status=ok");
  EXPECT_EQ(GetFirewallListenerCount(), 1);
  EXPECT_EQ(Open(q), "status=ok");  // already open
  EXPECT_EQ(GetFirewallListenerCount(), 1);
  EXPECT_EQ(IsFirewallResponderRunning(), 1);

  const int fd = UdpClient(port);
  send(fd, "hello", 5, 0);
  EXPECT_EQ(Receive(fd, 2000), "hello");
  const uint32_t sent = GetMsClock();
  send(fd, "test,3,77,500", 13, 0);
  EXPECT_EQ(Receive(fd, 2000), "test,3,77,500");
  EXPECT_EQ(Receive(fd, 3000), "test,3,77");
  const uint32_t took = GetMsClock() - sent;
  EXPECT_GE(took, 500u);
  EXPECT_LE(took, 1700u);  // a listener's answers go out at most once a second
  EXPECT_EQ(GetPendingProbeAnswerCount(), 0);

  // Bounds of the pending answers: a delay past 120 s is not queued; at most 4096 wait.
  send(fd, "test,1,2,120001", 15, 0);
  EXPECT_EQ(Receive(fd, 2000), "test,1,2,120001");
  EXPECT_EQ(GetPendingProbeAnswerCount(), 0);
  for (int i = 0; i < 4200; ++i) {
    const std::string probe = "test," + std::to_string(i) + ",9,60000";
    send(fd, probe.data(), probe.size(), 0);
    if (i % 200 == 199) SleepMs(20);  // let the responder keep up
  }
  for (int i = 0; i < 200 && GetPendingProbeAnswerCount() < 4096; ++i) SleepMs(10);
  EXPECT_LE(GetPendingProbeAnswerCount(), 4096);
  EXPECT_GE(GetPendingProbeAnswerCount(), 3000);
  close(fd);
  StopFirewallResponder();
  EXPECT_EQ(GetPendingProbeAnswerCount(), 0);
  EXPECT_EQ(GetFirewallListenerCount(), 0);
  EXPECT_EQ(IsFirewallResponderRunning(), 0);
}

TEST_F(FirewallResponder, TcpPortClosesAfterItsIdleTimeAndARepeatKeepsItOpen) {
  const int port = test_common::FreeLoopbackPort();
  const std::string q = "port=" + std::to_string(port) + "&threadtimeout=2000&prot=tcp";
  // No "ip": bound to the request's local address.
  EXPECT_EQ(Open(q, 0x7F000001), "status=ok");
  EXPECT_TRUE(test_common::LoopbackConnects(port));
  SleepMs(1500);
  EXPECT_EQ(Open(q), "status=ok");  // refreshes its activity
  SleepMs(1000);
  EXPECT_EQ(GetFirewallListenerCount(), 1);
  const uint32_t last = GetMsClock();
  EXPECT_TRUE(test_common::LoopbackConnects(port));  // accepted and closed at once
  bool closed = false;
  for (int i = 0; i < 60 && !closed; ++i) {
    SleepMs(100);
    closed = GetFirewallListenerCount() == 0;
  }
  EXPECT_TRUE(closed);
  EXPECT_GE(GetMsClock() - last, 1900u);
  EXPECT_FALSE(test_common::LoopbackConnects(port));
  for (int i = 0; i < 50 && IsFirewallResponderRunning(); ++i) SleepMs(20);
  EXPECT_EQ(IsFirewallResponderRunning(), 0);  // nothing left: the thread ended
}

TEST_F(FirewallResponder, HookOnAnotherServersSocketAndThePurge) {
  SocketRecord* server = SocketCreateBind(SOCK_DGRAM, IPPROTO_UDP, 0, 1);
  ASSERT_NE(server, nullptr);
  const int serverPort = test_common::BoundPort(server->descriptor);
  const int client = UdpClient(serverPort);
  sockaddr_in mine{};
  socklen_t length = sizeof mine;
  getsockname(client, reinterpret_cast<sockaddr*>(&mine), &length);
  const ServerPeer peer{0x7F000001, ntohs(mine.sin_port), static_cast<uint16_t>(serverPort), server};

  auto hook = [&](const std::string& d) {
    return FirewallProbeHook(&peer, reinterpret_cast<const uint8_t*>(d.data()),
                             static_cast<int32_t>(d.size()));
  };
  EXPECT_EQ(hook("tes"), 0);
  EXPECT_EQ(hook("voip data"), 0);
  EXPECT_EQ(hook("test"), 1);
  EXPECT_EQ(Receive(client, 2000), "test");
  EXPECT_EQ(hook("test,0,5,100"), 1);
  EXPECT_EQ(Receive(client, 2000), "test,0,5,100");
  EXPECT_EQ(Receive(client, 2000), "test,0,5");  // from the global list
  EXPECT_EQ(hook("test,0,6,1500"), 1);
  EXPECT_EQ(Receive(client, 2000), "test,0,6,1500");
  EXPECT_EQ(GetPendingProbeAnswerCount(), 1);
  // The server stops: its answers go before its socket does.
  PurgeProbeAnswers(server->descriptor);
  EXPECT_EQ(GetPendingProbeAnswerCount(), 0);
  EXPECT_EQ(Receive(client, 2000), "");
  SocketClose(server);
  close(client);
}

TEST_F(FirewallResponder, WebRequestUsesTheConnectionsAddress) {
  int a = -1, b = -1;
  ASSERT_TRUE(test_common::ConnectedLoopbackPair(&a, &b));
  const int port = test_common::FreeLoopbackPort();
  char reply[kFirewallReplySize];
  int32_t length = 0;
  const std::string q = "port=" + std::to_string(port) + "&prot=udp&threadtimeout=3000";
  EXPECT_EQ(HandleOpenPortRequest(nullptr, b, q.c_str(), reply, &length, nullptr), 0);
  EXPECT_EQ(std::string(reply, static_cast<size_t>(length)), "status=ok");
  const int fd = UdpClient(port);
  send(fd, "test", 4, 0);
  EXPECT_EQ(Receive(fd, 2000), "test");
  close(fd);
  close(a);
  close(b);
}

TEST(FirewallFamily, OpenPortsOption) {
  auto family = MakeFirewallFamily();
  EXPECT_EQ(family->TakeOption("--download-port", "1"), 0);
  EXPECT_EQ(family->TakeOption("--open-ports", "tcp:5000-5009,udp:6000"), 2);
  for (const char* bad : {"", "tcp:", "tcp:0", "tcp:9-5", "icmp:5", "tcp:1-70000", "udp:5,",
                          "tcp:1-5000"}) {  // the last: more than 4096 ports
    EXPECT_EQ(family->TakeOption("--open-ports", bad), -1) << bad;
  }
  EXPECT_EQ(family->TakeOption("--open-ports", nullptr), -1);
}

}  // namespace
