// Many pages at once: straight into the dispatcher from many threads, and end to end through
// the agent's real local servers (plain and TLS) with a raw WebSocket client.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <map>

#include "desktop/server/dispatcher.h"
#include "desktop/server/page_session.h"
#include "desktop/shell/agent.h"
#include "test/common/loopback.h"
#include "test/desktop/server/server_fixture.h"

namespace {

using server_test::WaitFor;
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

// ---- A raw WebSocket page ----

class Page {
 public:
  Page(int port, SSL_CTX* tls) {
    fd_ = server_test::ConnectTcp(port);
    if (fd_ < 0) return;
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (tls != nullptr) {
      ssl_ = SSL_new(tls);
      SSL_set_fd(ssl_, fd_);
      SSL_set_tlsext_host_name(ssl_, "localhost");
      if (SSL_connect(ssl_) != 1) {
        ERR_print_errors_fp(stderr);
        return;
      }
    }
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\n\r\n";
    if (!Write(request)) return;
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 4096) {
      char c;
      if (Read(&c, 1) != 1) return;
      head.push_back(c);
    }
    open_ = head.rfind("HTTP/1.1 101", 0) == 0;
  }
  ~Page() { Close(); }
  bool IsOpen() const { return open_; }

  bool SendText(const std::string& text) {
    std::string frame;
    frame.push_back(static_cast<char>(0x81));
    const size_t n = text.size();
    if (n < 126) {
      frame.push_back(static_cast<char>(0x80 | n));
    } else {
      frame.push_back(static_cast<char>(0x80 | 126));
      frame.push_back(static_cast<char>(n >> 8));
      frame.push_back(static_cast<char>(n & 0xFF));
    }
    const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < n; ++i) frame.push_back(static_cast<char>(text[i] ^ key[i % 4]));
    return Write(frame);
  }

  // Next text message; false on close, error or after about waitMs without one.
  bool ReadText(std::string* text, int waitMs = 5000) {
    if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, waitMs) <= 0) return false;
    }
    unsigned char h[2];
    if (!ReadAll(h, 2)) return false;
    uint64_t length = h[1] & 0x7F;
    if (length == 126) {
      unsigned char e[2];
      if (!ReadAll(e, 2)) return false;
      length = (e[0] << 8) | e[1];
    } else if (length == 127) {
      unsigned char e[8];
      if (!ReadAll(e, 8)) return false;
      length = 0;
      for (unsigned char b : e) length = (length << 8) | b;
    }
    if (length > (1u << 24)) return false;
    std::string payload(length, '\0');
    if (length > 0 && !ReadAll(payload.data(), length)) return false;
    if ((h[0] & 0x0F) != 1) return false;
    *text = payload;
    return true;
  }

  void Close() {
    if (ssl_ != nullptr) {
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    open_ = false;
  }

 private:
  bool Write(const std::string& bytes) {
    if (ssl_ != nullptr) return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
                                static_cast<int>(bytes.size());
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  int Read(void* into, size_t n) {
    if (ssl_ != nullptr) return SSL_read(ssl_, into, static_cast<int>(n));
    return static_cast<int>(recv(fd_, into, n, 0));
  }
  bool ReadAll(void* into, size_t n) {
    char* p = static_cast<char*>(into);
    while (n > 0) {
      const int got = Read(p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool open_ = false;
};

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
    client_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(client_, SSL_VERIFY_NONE, nullptr);
  }
  void TearDown() override {
    StopSoftwareAgent();
    SetAgentFactory(AgentFactory{});
    ResetAgentForTest();
    SSL_CTX_free(client_);
    ClearSessionsForTest();
  }
  int PlainPort() const { return WebSocketPort; }
  int TlsPort() const { return WebSocketPort + 2; }

  SSL_CTX* client_ = nullptr;
};

TEST_F(AgentEndToEnd, PlainAndTlsPagesGetExactAnswers) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    Page page(tls ? TlsPort() : PlainPort(), tls ? client_ : nullptr);
    ASSERT_TRUE(page.IsOpen());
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
    Page first(PlainPort(), nullptr);
    ASSERT_TRUE(first.IsOpen());
    ASSERT_TRUE(first.SendText(Msg2("10", "srv.example", "x=1")));
    ASSERT_TRUE(first.SendText(Msg2("14", "0", "1")));
    std::string got;
    ASSERT_TRUE(first.ReadText(&got));
    EXPECT_EQ(got, "%%0101001100140200001");
  }
  // The first page's record goes when its connection ends.
  ASSERT_TRUE(WaitFor(3000, [] { return SessionCountForTest() == 0; }));
  // Linux hands out the same descriptor number again at once; the new page is a stranger.
  Page second(PlainPort(), nullptr);
  ASSERT_TRUE(second.IsOpen());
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
      Page page(tls ? TlsPort() : PlainPort(), tls ? client_ : nullptr);
      if (!page.IsOpen()) return;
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
  std::vector<std::unique_ptr<Page>> pages;
  for (int p = 0; p < 4; ++p) {
    pages.push_back(std::make_unique<Page>(p % 2 ? TlsPort() : PlainPort(),
                                           p % 2 ? client_ : nullptr));
    ASSERT_TRUE(pages.back()->IsOpen());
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
