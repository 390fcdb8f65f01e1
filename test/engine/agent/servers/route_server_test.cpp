// The route server behind its one-request HTTP acceptor: a client's trace from the server
// (through the stand-in's redirect), the refusal of a third-party target, the per-client cap,
// two traces at once on loopback, and the reverse hops on the router chain with the parent's
// names.
#include "engine/agent/servers/route_server.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/measure/route_api.h"
#include "engine/measure/route_test.h"
#include "engine/runtime/log.h"
#include "engine/runtime/server_config.h"
#include "engine/runtime/socket.h"
#include "test/common/loopback.h"
#include "test/common/process.h"
#include "test/netns/netns.h"
#include "test/peers/standin.h"

namespace {

struct Acceptor {
  RouteHttpAcceptor* a = StartRouteHttpAcceptor(0);
  uint16_t port = a != nullptr ? WaitRouteHttpAcceptor(a, 5000) : 0;
  ~Acceptor() { StopRouteHttpAcceptor(a); }
};

// The whole answer of one raw request.
std::string Ask(uint16_t port, const std::string& query) {
  const int fd = test_common::ConnectLoopback(port);
  if (fd < 0) return "";
  const std::string request = "GET /tallyrun/plugin/route/applet/trace?" + query + " HTTP/1.1\r\nHost: x\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
    close(fd);
    return "";
  }
  std::string answer;
  char buffer[4096];
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return answer;
}

class RouteServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitLogBuffer(0);
    FillParentServer(0, 80, nullptr, "");
  }
};

TEST_F(RouteServerTest, RefusesThirdPartyTargetsAndUnknownPaths) {
  Acceptor acceptor;
  ASSERT_NE(acceptor.port, 0);
  const std::string refused = Ask(acceptor.port, "proto=2&url=10.1.2.3&pph=2&nt=500&nhr=2");
  EXPECT_EQ(refused, std::string(kRouteServerHead) + "error=ERRSEC\r\n");
  const std::string named = Ask(acceptor.port, "url=localhost&pph=2");
  EXPECT_EQ(named, std::string(kRouteServerHead) + "error=ERRSEC\r\n");
  const int fd = test_common::ConnectLoopback(acceptor.port);
  ASSERT_GE(fd, 0);
  const char other[] = "GET /tallyrun/other HTTP/1.1\r\n\r\n";
  ASSERT_GT(send(fd, other, sizeof other - 1, MSG_NOSIGNAL), 0);
  char buffer[256] = {0};
  ASSERT_GT(recv(fd, buffer, sizeof buffer - 1, 0), 0);
  EXPECT_EQ(std::string(buffer).compare(0, 12, "HTTP/1.0 404"), 0);
  close(fd);
}

TEST_F(RouteServerTest, TracesBackAndCapsTracesPerClient) {
  if (!netns::IsRoot()) GTEST_SKIP() << "needs root (ICMP)";
  Acceptor acceptor;
  ASSERT_NE(acceptor.port, 0);
  // Five at once from one client: four trace (each its own identifier), the fifth is refused.
  std::vector<std::string> answers(5);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { answers[i] = Ask(acceptor.port, "proto=2&url=127.0.0.1&pph=3&pt=2000&nt=800&nh=0&nhr=2&dh=x"); });
  for (int i = 0; i < 200 && GetRouteServerTraceCount() < 4; ++i) usleep(10000);
  answers[4] = Ask(acceptor.port, "url=127.0.0.1&pph=3");
  for (auto& t : threads) t.join();
  EXPECT_EQ(answers[4], std::string(kRouteServerHead) + "error=ERRSEC\r\n");
  for (int i = 0; i < 4; ++i) {
    const std::string& a = answers[i];
    EXPECT_EQ(a.compare(0, strlen(kRouteServerHead), kRouteServerHead), 0) << a;
    EXPECT_NE(a.find("route=127.0.0.1,127.0.0.1,-,1,1;127.0.0.1;"), std::string::npos) << a;
    // All three probes of each trace answered once: no trace took another's replies.
    EXPECT_NE(a.find(";-1;0;-;-;-;-1,\r\n"), std::string::npos) << a;
    EXPECT_EQ(a.substr(a.size() - 8), "eof=OK\r\n") << a;
  }
}

TEST_F(RouteServerTest, ClientTraceFromTheServerThroughTheRedirect) {
  if (!netns::IsRoot()) GTEST_SKIP() << "needs root (ICMP)";
  Acceptor acceptor;
  ASSERT_NE(acceptor.port, 0);
  peers::Standin standin({"--trace-redirect", "127.0.0.1:" + std::to_string(acceptor.port)});
  ASSERT_TRUE(standin.ok());
  RouteTest* t = nullptr;
  ASSERT_EQ(CreateRouteTest(&t, "sid", "", standin.hostPort().c_str(), 3, 2000, 800, 2, -1), 0);
  SetRouteTestFromServer(t, standin.hostPort().c_str());
  StartRouteTest(t, 1);
  uint32_t state = 0;
  GetRouteTestStatus(t, &state);
  EXPECT_EQ(state, TEST_STATE_COMPLETE);
  int32_t hops = 0, loss = -1;
  GetRouteTestHopCount(t, &hops);
  GetRouteTestHopLoss(t, 0, &loss);
  EXPECT_EQ(hops, 1);
  EXPECT_EQ(loss, 0);
  char address[32] = {0};
  int32_t length = sizeof address;
  GetRouteTestHopAddress(t, 0, -1, address, &length);
  EXPECT_STREQ(address, "127.0.0.1");
  EXPECT_EQ(standin.Reports().size(), 1u);
  DeleteRouteTest(t);
}

// lpa-server in the server namespace of the chain (its route port behind the stand-in's
// redirect, the stand-in as its parent); the client asks from the client namespace.
TEST(RouteServerChain, ReverseHopsWithTheParentsNames) {
  if (std::string why = netns::MissingPrerequisite({"ip", "nft", "sysctl"}); !why.empty()) GTEST_SKIP() << why;
  const std::string program = std::string(LPA_BINARY_DIR) + "/bin/lpa-server";
  if (access(program.c_str(), X_OK) != 0) GTEST_SKIP() << "lpa-server not built";
  netns::RouterChain chain;
  ASSERT_TRUE(chain.Create()) << chain.error;
  ASSERT_TRUE(chain.SilenceRouter(2));
  const std::string server = netns::RouterChain::ServerAddress();
  std::unique_ptr<peers::Standin> standin;
  test_common::ChildProcess lpa;
  {
    netns::ScopedEnter in(chain.nodes[5]);
    ASSERT_TRUE(in.ok());
    standin = std::make_unique<peers::Standin>(std::vector<std::string>{
        "--bind", server, "--trace-redirect", server + ":8090", "--download-port", "", "--upload-port", ""});
    ASSERT_TRUE(standin->ok());
    ASSERT_TRUE(lpa.Start({program, "--web-port", "0", "--parent", server + ":" + std::to_string(standin->port()), "--address",
                           server, "--download-port", "0", "--upload-port", "0", "--route-port", "8090"}));
    ASSERT_TRUE(lpa.WaitForOutput(test_common::ServerReady));
    lpa.CloseOutput();
  }
  const std::string standinHost = server + ":" + std::to_string(standin->port());
  netns::ScopedEnter in(chain.nodes[0]);
  ASSERT_TRUE(in.ok());
  InitLogBuffer(0);
  RouteTest* t = nullptr;
  ASSERT_EQ(CreateRouteTest(&t, "sid", "", standinHost.c_str(), 3, 2000, 800, 4, -1), 0);
  SetRouteTestFromServer(t, standinHost.c_str());
  StartRouteTest(t, 1);
  uint32_t state = 0;
  GetRouteTestStatus(t, &state);
  EXPECT_EQ(state, TEST_STATE_COMPLETE);
  int32_t hops = 0;
  GetRouteTestHopCount(t, &hops);
  std::vector<std::string> got, names;
  for (int32_t i = 0; i < hops; ++i) {
    char text[32] = {0};
    int32_t length = sizeof text;
    GetRouteTestHopAddress(t, i, -1, text, &length);
    got.push_back(length > 0 ? text : "");
    char name[64] = {0};
    GetRouteTestHopName(t, i, name, sizeof name);
    names.push_back(name);
  }
  // r4, r3, r2 (silent), r1, then this client.
  EXPECT_EQ(got, (std::vector<std::string>{"10.240.5.1", "10.240.4.1", "", "10.240.2.1", "10.240.1.1"}));
  EXPECT_EQ(names.size(), 5u);
  if (names.size() == 5u) {
    EXPECT_EQ(names[0], "hop-10-240-5-1.standin");
    EXPECT_EQ(names[4], "hop-10-240-1-1.standin");
  }
  DeleteRouteTest(t);
  lpa.Stop();
}

}  // namespace
