// Many pages at once: straight into the dispatcher from many threads, and end to end through
// the agent's real local servers (plain and TLS) with a raw WebSocket client.
#include <map>

#include "desktop/server/dispatcher.h"
#include "desktop/server/page_session.h"
#include "desktop/shell/agent.h"
#include "test/common/loopback.h"
#include "test/common/page_client.h"
#include "test/desktop/server/server_fixture.h"

namespace {

using server_test::WaitFor;
using test_common::PageClient;
using server_test::WorkDir;

std::string Msg(const std::string& code, int n, int a, int b, const std::string& payload = "") {
  char head[32];
  std::snprintf(head, sizeof head, "!!0101000%03d%s%03d%03d", n, code.c_str(), a, b);
  return head + payload;
}
std::string Msg2(const std::string& code, const std::string& f1, const std::string& f2) {
  return Msg(code, 0, 20, static_cast<int>(20 + f1.size()), f1 + f2);
}

// ---- Straight into the dispatcher ----

std::mutex g_byPageLock;
std::map<uint32_t, std::vector<std::string>> g_byPage;

void CaptureByPage(const std::string& envelope) {
  uint32_t socket = 0;
  ASSERT_TRUE(ParseEnvelopeSocket(envelope, &socket));
  std::lock_guard<std::mutex> g(g_byPageLock);
  g_byPage[socket].push_back(envelope.substr(envelope.find('>') + 1));
}

TEST(DispatcherConcurrency, PagesOnManyThreadsGetTheirOwnAnswersInOrder) {
  WorkDir();
  SetSendPageTextOverride(CaptureByPage);
  ClearSessionsForTest();
  {
    LPBTestInstance dispatcher;
    constexpr int kPages = 16, kRounds = 150;
    std::vector<std::thread> pages;
    for (int p = 0; p < kPages; ++p) {
      pages.emplace_back([&dispatcher, p] {
        const uint32_t socket = 1000 + static_cast<uint32_t>(p);
        const std::string prefix = SocketPrefix(socket);
        // Half the pages never choose a server: their echoes must stay unanswered.
        if (p % 2 == 0) dispatcher.HandleMessage(prefix + Msg2("10", "h" + std::to_string(p), "x"));
        for (int i = 0; i < kRounds; ++i) {
          dispatcher.HandleMessage(prefix + Msg2("14", "0", std::to_string(i)));
          dispatcher.HandleMessage(prefix + "!!010100000099000000");
          dispatcher.HandleMessage(prefix + "!!010100000008000000");
          // Lookups of other ids purge and append beside this page's use.
          FindOrCreateSession(5000 + static_cast<uint32_t>(p * kRounds + i));
          if (i % 10 == 0) SetTestStatusCodes("02", "04");
        }
        dispatcher.OnPageClosed(socket);
      });
    }
    for (auto& t : pages) t.join();
    std::lock_guard<std::mutex> g(g_byPageLock);
    for (int p = 0; p < kPages; ++p) {
      const auto& got = g_byPage[1000 + static_cast<uint32_t>(p)];
      size_t k = 0;
      for (int i = 0; i < kRounds; ++i) {
        if (p % 2 == 0) {
          ASSERT_LT(k, got.size());
          EXPECT_EQ(got[k++], "%%010100110014020000" + std::to_string(i)) << p;
        }
        ASSERT_LT(k + 1, got.size());
        EXPECT_EQ(got[k++], "%%0101000999010200005.60");
        const std::string& status = got[k++];
        EXPECT_EQ(status.substr(0, 20), "%%010100110008020000");
        EXPECT_TRUE(status.substr(20) == "0000" || status.substr(20) == "0010" ||
                    status.substr(20) == "0204")
            << status;
      }
      EXPECT_EQ(k, got.size());
      EXPECT_EQ(FindSession(1000 + p), nullptr);  // dropped at the close
    }
  }
  SetSendPageTextOverride(nullptr);
  ClearSessionsForTest();
  g_byPage.clear();
}

// ---- The agent brought up with the real dispatcher and servers ----

AgentFactory RealFactory() {
  AgentFactory f;
  f.create_dispatcher = [] { return new LPBTestInstance(); };
  f.delete_dispatcher = [](LPBTestInstance* d) { delete d; };
  f.handle_message = [](LPBTestInstance* d, const std::string& e) { d->HandleMessage(e); };
  f.create_server = [](int32_t port, bool tls, const char* address) {
    return new LocalWebServer(port, tls, address, AgentPageSink());
  };
  f.stop_server = [](LocalWebServer* s) { s->Stop(); };
  f.delete_server = [](LocalWebServer* s) { delete s; };
  f.route_frame = [](LocalWebServer* s, const std::string& e) { return s->RouteFrame(e); };
  return f;
}

class AgentEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    WorkDir();
    server_test::TestCertificatePath();
    ClearSessionsForTest();
    SetTestStatusCodes("00", "00");
    // A port pair of its own, away from the agent's default.
    WebSocketPort = test_common::FreeLoopbackPortPair();
    ASSERT_NE(WebSocketPort, 0) << "no free port pair";
    SetAgentFactory(RealFactory());
    ResetAgentForTest();
    StartSoftwareAgent();
    ASSERT_NE(PlainServer.load(), nullptr);
    ASSERT_NE(SecureServer.load(), nullptr);
    ASSERT_TRUE(PlainServer.load()->WaitActive(5000));
    ASSERT_TRUE(SecureServer.load()->WaitActive(5000));
  }
  void TearDown() override {
    StopSoftwareAgent();
    SetAgentFactory(AgentFactory{});
    ResetAgentForTest();
    ClearSessionsForTest();
  }
  int PlainPort() const { return WebSocketPort; }
  int TlsPort() const { return WebSocketPort + 2; }
};

// A local program's page: no Origin header.
test_common::PageClientOptions Plain() { return {false, ""}; }
test_common::PageClientOptions Tls() { return {true, ""}; }

TEST_F(AgentEndToEnd, PlainAndTlsPagesGetExactAnswers) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    PageClient page;
    ASSERT_TRUE(page.Open(tls ? TlsPort() : PlainPort(), tls ? Tls() : Plain()));
    std::string got;
    ASSERT_TRUE(page.SendText("!!010100000099000000"));
    ASSERT_TRUE(page.ReadText(&got));
    EXPECT_EQ(got, "%%0101000999010200005.60");
    ASSERT_TRUE(page.SendText("!!010100000008000000"));
    ASSERT_TRUE(page.ReadText(&got));
    EXPECT_EQ(got.substr(0, 20), "%%010100110008020000");
    ASSERT_TRUE(page.SendText(Msg("09", 249, 20, 23, "500600")));
    ASSERT_TRUE(page.ReadText(&got));
    EXPECT_EQ(got, "%%0301000249010200005.60");
    ASSERT_TRUE(page.ReadText(&got));
    EXPECT_EQ(got, "%%010100025101000000");
    ASSERT_TRUE(page.SendText(Msg2("14", "0", "7")));  // gated: no answer
    ASSERT_TRUE(page.SendText(Msg2("10", "srv.example", "x=1")));
    ASSERT_TRUE(page.SendText(Msg2("14", "0", "8")));
    ASSERT_TRUE(page.ReadText(&got));
    EXPECT_EQ(got, "%%0101001100140200008");
  }
}

TEST_F(AgentEndToEnd, NewPageAfterAClosedOneInheritsNothing) {
  {
    PageClient first;
    ASSERT_TRUE(first.Open(PlainPort(), Plain()));
    ASSERT_TRUE(first.SendText(Msg2("10", "srv.example", "x=1")));
    ASSERT_TRUE(first.SendText(Msg2("14", "0", "1")));
    std::string got;
    ASSERT_TRUE(first.ReadText(&got));
    EXPECT_EQ(got, "%%0101001100140200001");
  }
  // The first page's record goes when its connection ends.
  ASSERT_TRUE(WaitFor(3000, [] { return SessionCountForTest() == 0; }));
  // Linux hands out the same descriptor number again at once; the new page is a stranger.
  PageClient second;
  ASSERT_TRUE(second.Open(PlainPort(), Plain()));
  ASSERT_TRUE(second.SendText(Msg2("14", "0", "2")));
  ASSERT_TRUE(second.SendText("!!010100000099000000"));
  std::string got;
  ASSERT_TRUE(second.ReadText(&got));
  EXPECT_EQ(got, "%%0101000999010200005.60");  // the echo was dropped: not allowed
  EXPECT_FALSE(second.ReadText(&got, 200));
}

TEST_F(AgentEndToEnd, ManyPagesAtOnce) {
  constexpr int kPages = 24, kRounds = 20;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kPages; ++p) {
    threads.emplace_back([this, p, &good] {
      const bool tls = p % 3 == 0;
      PageClient page;
      if (!page.Open(tls ? TlsPort() : PlainPort(), tls ? Tls() : Plain())) return;
      if (!page.SendText(Msg2("10", "srv" + std::to_string(p), "x=1"))) return;
      for (int i = 0; i < kRounds; ++i) {
        const std::string v = std::to_string(p * 1000 + i);
        std::string got;
        if (!page.SendText(Msg2("14", "1", v)) || !page.ReadText(&got)) return;
        if (got != "%%010100110014020000" + v) return;
        if (!page.SendText("!!010100000099000000") || !page.ReadText(&got)) return;
        if (got != "%%0101000999010200005.60") return;
      }
      ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kPages);
}

TEST_F(AgentEndToEnd, StopIsBoundedWhilePagesWait) {
  std::vector<std::unique_ptr<PageClient>> pages;
  for (int p = 0; p < 4; ++p) {
    pages.push_back(std::make_unique<PageClient>());
    ASSERT_TRUE(pages.back()->Open(p % 2 ? TlsPort() : PlainPort(), p % 2 ? Tls() : Plain()));
    ASSERT_TRUE(pages.back()->SendText(Msg2("10", "srv.example", "x=1")));
    // Far beyond the clamp: each page's thread is inside its wait when the stop comes.
    ASSERT_TRUE(pages.back()->SendText(Msg2("14", "2000000000", "1")));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  StopSoftwareAgent();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(3)) << "stop took "
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  std::string got;
  for (auto& page : pages) EXPECT_FALSE(page->ReadText(&got, 500));
}

}  // namespace
