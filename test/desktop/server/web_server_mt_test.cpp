// Several threads writing to one page while its session thread reads: frames stay whole and
// in order on the plain and the TLS server (also run under ThreadSanitizer).
#include "test/desktop/server/server_fixture.h"

using namespace server_test;

class ConcurrentSend : public ::testing::TestWithParam<bool> {};

TEST_P(ConcurrentSend, TwoWritersOneReader) {
  WorkDir();
  TestCertificatePath();
  EchoSink sink;
  LocalWebServer server(0, GetParam(), "127.0.0.1", &sink);
  sink.AddServer(&server);
  ASSERT_TRUE(server.WaitActive(5000));
  std::string out;
  EXPECT_EQ(0, RunPeer(PeerArgs(server.BoundPort(), GetParam(), "--timeout 60 --rcvbuf 8192 flood 3000"), &out))
      << out;
  sink.JoinFloods();
  server.Stop();
  sink.ClearServers();
}

// Pages connecting and leaving while another thread routes to them and the server stops.
TEST_P(ConcurrentSend, RoutingRacesConnectAndStop) {
  WorkDir();
  TestCertificatePath();
  EchoSink sink;
  auto server = std::make_unique<LocalWebServer>(0, GetParam(), "127.0.0.1", &sink);
  sink.AddServer(server.get());
  ASSERT_TRUE(server->WaitActive(5000));
  std::atomic<bool> done{false};
  std::thread router([&] {
    for (uint32_t i = 0; !done && i < 2000000; ++i) {
      server->RouteFrame("Skt=" + std::to_string(1 + i % 64) + ">hello");
      if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> pages;
  for (int i = 0; i < 4; ++i)
    pages.emplace_back([&, port = server->BoundPort()] {
      std::string o;
      RunPeer(PeerArgs(port, GetParam(), "echo-lengths"), &o);
    });
  for (auto& t : pages) t.join();
  server->Stop();
  done = true;
  router.join();
  sink.ClearServers();
  server.reset();
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ConcurrentSend, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });
