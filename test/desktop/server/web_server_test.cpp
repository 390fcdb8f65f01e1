// The local servers end to end: real connections from the Python WebSocket peer, openssl
// s_client and raw TCP clients, plain and TLS.
#include <regex>

#include "test/desktop/server/server_fixture.h"

using namespace server_test;

namespace {

struct ServerPair {
  EchoSink sink;
  std::unique_ptr<LocalWebServer> plain, secure;

  ServerPair() {
    WorkDir();
    TestCertificatePath();
    plain = std::make_unique<LocalWebServer>(0, false, "127.0.0.1", &sink);
    secure = std::make_unique<LocalWebServer>(0, true, "127.0.0.1", &sink);
    sink.AddServer(plain.get());
    sink.AddServer(secure.get());
    EXPECT_TRUE(plain->WaitActive(5000));
    EXPECT_TRUE(secure->WaitActive(5000));
  }
  ~ServerPair() {
    sink.JoinFloods();
    plain->Stop();
    secure->Stop();
    sink.ClearServers();
  }
  int Port(bool tls) const { return tls ? secure->BoundPort() : plain->BoundPort(); }
};

class BothServers : public ::testing::TestWithParam<bool> {
 protected:
  ServerPair servers;
  bool tls() const { return GetParam(); }
  int port() const { return servers.Port(tls()); }
};

}  // namespace

// Every exact-frame scenario of the peer, on the plain and the TLS server.
TEST_P(BothServers, PeerScenarios) {
  for (const char* scenario :
       {"rfc-handshake", "echo-lengths", "server-lengths", "latin1", "fragments", "two-in-one",
        "unmasked", "ping", "close", "bad-heads", "endless", "huge-length"}) {
    std::string out;
    EXPECT_EQ(0, RunPeer(PeerArgs(port(), tls(), scenario), &out)) << scenario << "\n" << out;
  }
}

TEST_P(BothServers, OriginAndHostChecks) {
  struct Case {
    const char* extra;
    const char* scenario;
  };
  const std::string p = std::to_string(port());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"--origin http://evil.example", "refused"},
      {"--origin null", "refused"},
      {"--origin http://127.0.0.1.evil.example", "refused"},
      {"--origin http://localhost:8000", "accepted"},
      {"--origin https://127.0.0.1", "accepted"},
      {"--origin http://[::1]:9", "accepted"},
      {"--host-header evil.example:" + p, "refused"},
      {"--host-header 127.0.0.1:1", "refused"},
      {"--host-header localhost:" + p, "accepted"},
      {"--host-header '' --origin http://localhost", "refused"},  // a browser always sends Host
      {"--host-header ''", "accepted"},                          // a local program
  };
  for (const auto& [extra, scenario] : cases) {
    std::string out;
    EXPECT_EQ(0, RunPeer(PeerArgs(port(), tls(), extra + " " + scenario), &out))
        << extra << "\n" << out;
  }
  // An origin added by the setting is accepted, exactly.
  SetAllowedOriginsSetting("https://tests.example.net, http://other.example:8080/");
  std::string out;
  EXPECT_EQ(0, RunPeer(PeerArgs(port(), tls(), "--origin https://tests.example.net accepted"), &out))
      << out;
  EXPECT_EQ(0, RunPeer(PeerArgs(port(), tls(), "--origin http://other.example:8080 accepted"), &out))
      << out;
  EXPECT_EQ(0, RunPeer(PeerArgs(port(), tls(), "--origin http://tests.example.net refused"), &out))
      << out;
  ClearAllowedOriginsSetting();
  EXPECT_NE(std::string::npos, ReadLog().find("Upgrade refused: Origin http://evil.example"));
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, BothServers, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// The envelope carries a connection id that is never reused, although Linux gives the next
// connection the same socket number; the sink hears when a page goes away.
TEST(LocalWebServer, EnvelopeCarriesConnectionId) {
  ServerPair servers;
  std::vector<uint32_t> ids;
  for (int i = 0; i < 3; ++i) {
    std::string out;
    ASSERT_EQ(0, RunPeer(PeerArgs(servers.Port(false), false, "whoami"), &out)) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("envelope: Skt=([0-9]+)>whoami")));
    ids.push_back(static_cast<uint32_t>(std::stoul(m[1])));
  }
  EXPECT_LT(ids[0], ids[1]);
  EXPECT_LT(ids[1], ids[2]);
  EXPECT_TRUE(WaitFor(3000, [&] { return servers.sink.Closed().size() >= 3; }));
  const std::vector<uint32_t> closed = servers.sink.Closed();
  for (uint32_t id : ids) EXPECT_NE(closed.end(), std::find(closed.begin(), closed.end(), id));
  // Finished sessions are reaped, and a stale id reaches no one.
  EXPECT_TRUE(WaitFor(3000, [&] { return servers.plain->SessionCount() == 0; }));
  EXPECT_EQ(0, servers.plain->RouteFrame("Skt=" + std::to_string(ids[0]) + ">late"));
}

TEST(LocalWebServer, RouteFrameFindsTheServerOfTheConnection) {
  ServerPair servers;
  // A TLS page stays connected while the test routes to it.
  const int tlsPort = servers.Port(true);
  std::thread page([&] {
    std::string out;
    EXPECT_EQ(0, RunPeer(PeerArgs(tlsPort, true, "accepted"), &out)) << out;
  });
  ASSERT_TRUE(WaitFor(10000, [&] { return !servers.sink.Envelopes().empty(); }));
  page.join();
  const std::string envelope = servers.sink.Envelopes().front();
  const std::string id = envelope.substr(4, envelope.find('>') - 4);
  // The page has gone: its id is no longer any server's.
  EXPECT_TRUE(WaitFor(3000, [&] { return servers.secure->SessionCount() == 0; }));
  EXPECT_EQ(0, servers.plain->RouteFrame("Skt=" + id + ">x"));
  EXPECT_EQ(0, servers.secure->RouteFrame("Skt=" + id + ">x"));

  // Malformed envelopes are nobody's.
  for (const char* bad : {"", "Skt", "Skt=", "Skt=>x", "skt=1>x", "Skt=-1>x",
                          "Skt=99999999999999999999>x", "Skt=0>x"}) {
    EXPECT_EQ(0, servers.plain->RouteFrame(bad)) << bad;
    EXPECT_EQ(0, servers.secure->RouteFrame(bad)) << bad;
  }
}

// Held open while routed: the plain server answers 0 and the TLS server 1 for a TLS page.
TEST(LocalWebServer, RouteFrameToLiveTlsPage) {
  ServerPair servers;
  // A TLS page through openssl s_client, kept open by a sleeping stdin.
  const std::string command = "(printf 'GET / HTTP/1.1\\r\\nUpgrade: websocket\\r\\n"
                              "Sec-WebSocket-Key: " "dGhlIHNhbXBsZSBub25jZQ==\\r\\n\\r\\n'; sleep 4) | "
                              "timeout 20 openssl s_client -quiet -no_ign_eof -connect 127.0.0.1:" +
                              std::to_string(servers.Port(true)) + " 2>/dev/null";
  FILE* client = popen(command.c_str(), "r");
  ASSERT_NE(nullptr, client);
  ASSERT_TRUE(WaitFor(10000, [&] { return servers.secure->SessionCount() >= 1; }));
  // Find the upgraded session's id from the log ("Connection N on socket S").
  std::string head;
  char line[512];
  while (head.find("\r\n\r\n") == std::string::npos && fgets(line, sizeof line, client) != nullptr)
    head += line;
  EXPECT_NE(std::string::npos, head.find("HTTP/1.1 101 Switching Protocols"));
  const std::string log = ReadLog();
  std::vector<std::string> ids;
  const std::regex connection("Connection ([0-9]+) on socket");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), connection);
       it != std::sregex_iterator(); ++it)
    ids.push_back((*it)[1]);
  ASSERT_FALSE(ids.empty());
  const std::string id = ids.back();
  EXPECT_EQ(0, servers.plain->RouteFrame("Skt=" + id + ">to the tls page"));
  EXPECT_EQ(1, servers.secure->RouteFrame("Skt=" + id + ">to the tls page"));
  std::string frame(2 + 15, '\0');
  EXPECT_EQ(frame.size(), fread(frame.data(), 1, frame.size(), client));
  EXPECT_EQ(std::string("\x81\x0f" "to the tls page", 17), frame);
  pclose(client);
}

// openssl s_client completes a handshake and verifies the certificate for 127.0.0.1.
TEST(LocalWebServer, OpensslClientHandshake) {
  ServerPair servers;
  std::string out;
  const std::string command = "echo | timeout 20 openssl s_client -connect 127.0.0.1:" +
                              std::to_string(servers.Port(true)) + " -verify_ip 127.0.0.1 -CAfile " +
                              TestCertificatePath() + " -verify_return_error 2>&1";
  ASSERT_NE(-1, test_common::RunCommand(command, &out));
  EXPECT_NE(std::string::npos, out.find("Verify return code: 0 (ok)")) << out;
}

// A client that connects to the TLS port and sends nothing neither blocks another page nor
// the stop; its handshake gives up at its deadline.
TEST(LocalWebServer, SilentTlsClientBlocksNothing) {
  ServerPair servers;
  const int silent = ConnectTcp(servers.Port(true));
  ASSERT_GE(silent, 0);
  const auto start = std::chrono::steady_clock::now();
  std::string out;
  EXPECT_EQ(0, RunPeer(PeerArgs(servers.Port(true), true, "accepted"), &out)) << out;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The silent connection is closed by the agent after the handshake deadline.
  pollfd p{silent, POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, kTlsHandshakeMs + 5000));
  char byte;
  EXPECT_LE(recv(silent, &byte, 1, 0), 0);
  close(silent);
  EXPECT_NE(std::string::npos, ReadLog().find("TLS handshake not completed"));
}

// Stop returns in bounded time with pages connected, one of them inside a page command.
TEST(LocalWebServer, StopWithOpenSessionsIsBounded) {
  WorkDir();
  TestCertificatePath();
  EchoSink sink;
  auto plain = std::make_unique<LocalWebServer>(0, false, "127.0.0.1", &sink);
  auto secure = std::make_unique<LocalWebServer>(0, true, "127.0.0.1", &sink);
  sink.AddServer(plain.get());
  sink.AddServer(secure.get());
  ASSERT_TRUE(plain->WaitActive(5000));
  ASSERT_TRUE(secure->WaitActive(5000));
  const int silentTls = ConnectTcp(secure->BoundPort());
  const int idlePlain = ConnectTcp(plain->BoundPort());
  ASSERT_GE(silentTls, 0);
  ASSERT_GE(idlePlain, 0);
  // A page whose command does not return (the sink blocks until released).
  std::string req = "GET / HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: k\r\n\r\n";
  const int blocker = ConnectTcp(plain->BoundPort());
  ASSERT_GE(blocker, 0);
  ASSERT_EQ(static_cast<ssize_t>(req.size()), send(blocker, req.data(), req.size(), MSG_NOSIGNAL));
  char answer[256];
  ASSERT_GT(recv(blocker, answer, sizeof answer, 0), 0);
  const char blockFrame[] = {'\x81', '\x85', 0, 0, 0, 0, 'b', 'l', 'o', 'c', 'k'};
  ASSERT_EQ(11, send(blocker, blockFrame, sizeof blockFrame, MSG_NOSIGNAL));
  ASSERT_TRUE(WaitFor(5000, [&] { return sink.Blocked(); }));

  const auto start = std::chrono::steady_clock::now();
  plain->Stop();
  secure->Stop();
  const auto took = std::chrono::steady_clock::now() - start;
  // One bounded wait per server that has a command under way (the plain one).
  EXPECT_LT(took, std::chrono::milliseconds(LocalWebServer::kStopWaitMs + 3000));
  EXPECT_FALSE(plain->DrainedAtStop());  // the blocked command was let go
  EXPECT_TRUE(secure->DrainedAtStop());
  // Every connection is shut down by the stop.
  for (int fd : {silentTls, idlePlain}) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(1, poll(&p, 1, 5000));
  }
  sink.ClearServers();
  sink.Release();
  EXPECT_TRUE(WaitFor(5000, [&] { return sink.Active() == 0; }));
  plain.reset();
  secure.reset();
  for (int fd : {silentTls, idlePlain, blocker}) close(fd);
}

// A port held by another socket: one bind failure a second, then the server binds.
TEST(LocalWebServer, BindRetriesUntilThePortFrees) {
  WorkDir();
  const int holder = test_common::ListenLoopback(0, 1);
  ASSERT_GE(holder, 0);
  const int port = test_common::BoundPort(holder);

  LocalWebServer server(port, false, "127.0.0.1");
  const std::string failed = "Webserver: bind failed on port " + std::to_string(port) + " [";
  ASSERT_TRUE(WaitFor(5000, [&] {
    const std::string log = ReadLog();
    size_t count = 0;
    for (size_t at = log.find(failed); at != std::string::npos; at = log.find(failed, at + 1)) ++count;
    return count >= 2;
  }));
  EXPECT_STREQ("", server.StatusText());
  close(holder);
  ASSERT_TRUE(server.WaitActive(5000));
  EXPECT_NE(std::string::npos, ReadLog().find("WebServer active on port " + std::to_string(port)));
  EXPECT_EQ(port, server.BoundPort());
  std::string out;
  EXPECT_EQ(0, RunPeer(PeerArgs(port, false, "rfc-handshake"), &out)) << out;
  server.Stop();
}

// Stopped during the bind retries: "Bind failed", result -3, quickly.
TEST(LocalWebServer, StopDuringBindRetries) {
  WorkDir();
  const int holder = test_common::ListenLoopback(0, 1);
  ASSERT_GE(holder, 0);
  LocalWebServer server(test_common::BoundPort(holder), false, "127.0.0.1");
  ASSERT_TRUE(WaitFor(3000, [&] { return ReadLog().find("bind failed") != std::string::npos; }));
  const auto start = std::chrono::steady_clock::now();
  server.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_STREQ("Bind failed", server.StatusText());
  EXPECT_EQ(-3, server.Result());
  close(holder);
}

// Rejected certificate settings leave the TLS port closed; the plain server is unaffected.
TEST(LocalWebServer, BadCertificateSettingsLeaveNoTlsListener) {
  WorkDir();
  const std::string junk = WorkDir() + "/junk.b64";
  {
    std::ofstream(junk) << "bm90IGEgY2VydGlmaWNhdGU=\n";  // Base64, but not DER
  }
  SetTlsFiles(junk, junk);
  LocalWebServer secure(0, true, "127.0.0.1");
  EXPECT_FALSE(secure.HasListener());
  const std::string log = ReadLog();
  EXPECT_NE(std::string::npos, log.find("SSL_CTX_use_certificate failed\n"));
  EXPECT_NE(std::string::npos, log.find("SSL Failed to init\n"));
  LocalWebServer plain(0, false, "127.0.0.1");
  ASSERT_TRUE(plain.WaitActive(5000));
  std::string out;
  EXPECT_EQ(0, RunPeer(PeerArgs(plain.BoundPort(), false, "rfc-handshake"), &out)) << out;
  secure.Stop();
  plain.Stop();
  SetTlsFiles("", "");
}
