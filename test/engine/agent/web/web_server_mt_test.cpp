#include "engine/agent/web/web_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/config_record.h"
#include "engine/runtime/log.h"
#include "test/common/engine_log.h"
#include "test/common/loopback.h"
#include "test/common/wait.h"

namespace {

using test_common::ConnectLoopback;
using test_common::ReceiveText;
using test_common::SendAll;

// ---- The head scan and the path normaliser (pure) ----------------------------------------------------

TEST(WebRequestHead, ScanTable) {
  struct Case {
    const char* text;
    int32_t result;
    const char* path;  // the raw target when result is 0
  } cases[] = {
      {"GE", 1, nullptr},
      {"GET /a HTTP/1.1\r\nHost: x\r\n", 1, nullptr},
      {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n", 0, "/a"},
      {"GET /a\n\n", 0, "/a"},
      {"PUT /a HTTP/1.1\r\n\r\n", 405, nullptr},
      {"DELETE / HTTP/1.1\r\n\r\n", 405, nullptr},
      {"POST /r HTTP/1.1\r\nContent-Length: 12\r\n\r\n", 0, "/r"},
      {"POST /r HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400, nullptr},
      {"POST /r HTTP/1.1\r\nContent-Length: 1e3\r\n\r\n", 400, nullptr},
      {"POST /r HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400, nullptr},
      {"POST /r HTTP/1.1\r\nContent-Length: 99999999999999\r\n\r\n", 400, nullptr},
  };
  for (const Case& c : cases) {
    WebRequestHead head{};
    EXPECT_EQ(ScanWebRequestHead(c.text, static_cast<int32_t>(strlen(c.text)), &head), c.result) << c.text;
    if (c.result == 0 && c.path != nullptr) {
      EXPECT_EQ(std::string(c.text + head.pathStart, static_cast<size_t>(head.pathLength)), c.path) << c.text;
    }
  }
  std::string huge = "GET /" + std::string(kWebHeadLimit, 'a');
  WebRequestHead head{};
  EXPECT_EQ(ScanWebRequestHead(huge.data(), static_cast<int32_t>(huge.size()), &head), 431);
}

TEST(WebRequestHead, FieldsAreFoundInAnyCase) {
  const char text[] =
      "POST /tallyrun/x HTTP/1.1\r\nCONNECTION: Keep-Alive\r\ncontent-LENGTH: 42\r\n"
      "Cookie: theme=dark; uid=0123456789abcdef0123456789abcdefXYZ; x=1\r\n"
      "X-Forwarded-For: 10.1.2.3, 10.9.9.9\r\nUser-Agent: Mozilla/4.0 (Lumoprobe)\r\n\r\nbody";
  WebRequestHead head{};
  ASSERT_EQ(ScanWebRequestHead(text, static_cast<int32_t>(strlen(text)), &head), 0);
  EXPECT_EQ(head.method, WEB_METHOD_POST);
  EXPECT_TRUE(head.keepAlive);
  EXPECT_EQ(head.contentLength, 42);
  EXPECT_STREQ(head.uid, "0123456789abcdef0123456789abcdef");  // at most 32 characters
  EXPECT_TRUE(head.forwarded);
  EXPECT_EQ(head.forwardedAddress, 0x0A010203u);
  EXPECT_TRUE(head.mozilla4);
  EXPECT_EQ(std::string(text + head.headLength), "body");
}

TEST(WebPath, NormaliseTable) {
  struct Case {
    const char* target;
    int32_t result;
    const char* path;
  } cases[] = {
      {"/", 0, ""},
      {"/tallyrun/ipecho", 0, "tallyrun/ipecho"},
      {"//tallyrun//TallyrunServer/vqs?testid=3", 0, "tallyrun/TallyrunServer/vqs?testid=3"},
      {"http://example.test:8080/tallyrun/data.bin?x=1", 0, "tallyrun/data.bin?x=1"},
      {"/a%20b.html", 0, "a b.html"},
      {"/tallyrun/../admin", 400, nullptr},
      {"/./x", 400, nullptr},
      {"/a%2fb", 400, nullptr},
      {"/a%5Cb", 400, nullptr},
      {"/a%0d%0aSet-Cookie:x", 400, nullptr},
      {"/%2e%2e/b", 400, nullptr},
      {"/a%2e%2e/b", 0, "a../b"},
      {"/bad%zz", 400, nullptr},
      {"/a\rb", 400, nullptr},
      {"/a\x7f", 400, nullptr},
      {"/x?q=%2f", 0, "x?q=%2f"},
  };
  for (const Case& c : cases) {
    char out[256];
    EXPECT_EQ(NormalizeWebPath(c.target, static_cast<int32_t>(strlen(c.target)), out, sizeof out), c.result) << c.target;
    if (c.result == 0) {
      EXPECT_STREQ(out, c.path) << c.target;
    }
  }
}

TEST(WebResponses, ContentTypesAndHeads) {
  EXPECT_STREQ(WebContentType("styles_dvk.css"), "text/css");
  EXPECT_STREQ(WebContentType("a.TXT"), "text/plain");
  EXPECT_STREQ(WebContentType("x.jsp"), "application/x-javascript");  // prefix rule
  EXPECT_STREQ(WebContentType("noext"), "text/html");
  char* head = FormatResponseHead("HTTP/1.1 200 OK\r\n", "abc", ".txt", 5);
  ASSERT_NE(head, nullptr);
  EXPECT_STREQ(head,
               "HTTP/1.1 200 OK\r\nServer: Lumoprobe\r\nCache-control: no-cache\r\nContent-Type: text/plain\r\n"
               "Set-Cookie: uid=abc; Path=/; HttpOnly; SameSite=Strict\r\nContent-Length: 5\r\n\r\n");
  free(head);
}

TEST(SatelliteHeaders, OnlyPlainHeaderLinesAreKept) {
  struct Case {
    const char* body;
    int32_t stored;
  } cases[] = {
      {"headers=X-Satellite: 1\r\nX-Region: north\r\n", 1},
      {"headers=X-A: 1\nX-B: 2", 1},
      {"headers=Content-Length: 0\r\n", 0},
      {"headers=Set-Cookie: a=b\r\n", 0},
      {"headers=no colon here\r\n", 0},
      {"headers=X-A: \x01\r\n", 0},
      {"nothing=", 0},
      {"headers=", 0},  // shorter than 10 bytes
  };
  for (const Case& c : cases)
    EXPECT_EQ(ParseSatelliteHeaders(c.body, static_cast<int32_t>(strlen(c.body))), c.stored) << c.body;
  std::string big = "headers=";
  for (int i = 0; i < 200; ++i) big += "X-Filler-" + std::to_string(i) + ": 1234567890\r\n";
  EXPECT_EQ(ParseSatelliteHeaders(big.c_str(), static_cast<int32_t>(big.size())), 0);
  // The last stored block goes into every head; hash "0" empties it.
  ASSERT_EQ(ParseSatelliteHeaders("headers=X-Sat: yes\r\n", 20), 1);
  char* head = FormatResponseHead(nullptr, nullptr, "a.txt", 0);
  EXPECT_NE(strstr(head, "\r\nX-Sat: yes\r\nContent-Length: 0\r\n\r\n"), nullptr) << head;
  free(head);
  SetHeaderHash("abc");
  EXPECT_TRUE(SatelliteHeadersNeeded());
  SetHeaderHash("0");
  EXPECT_FALSE(SatelliteHeadersNeeded());
  head = FormatResponseHead(nullptr, nullptr, "a.txt", 0);
  EXPECT_EQ(strstr(head, "X-Sat"), nullptr);
  free(head);
}

TEST(NamedBuffers, ExactLookupAndReferences) {
  NamedBuffer* list = nullptr;
  NamedBuffer* a = AddNamedBuffer(&list, "pages/index.html", 10);
  NamedBuffer* b = AddNamedBuffer(&list, "pages/index.html2", 4);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(list, a);  // appended at the tail
  EXPECT_EQ(a->next, b);
  EXPECT_EQ(FindNamedBuffer(&list, "PAGES/index.html?x=1"), a);
  EXPECT_EQ(FindNamedBuffer(&list, "pages/index.htm"), nullptr);  // no prefix match
  EXPECT_EQ(AppendNamedBuffer(a, "0123456789abc", 13), 10);
  EXPECT_EQ(AppendNamedBuffer(a, "x", 1), 0);
  // A reference held (a slot sending it) keeps the bytes after the list lets go.
  RetainNamedBuffer(a);
  RemoveNamedBuffer(&list, a);
  EXPECT_EQ(list, b);
  EXPECT_EQ(memcmp(a->data, "0123456789", 10), 0);
  ReleaseNamedBuffer(a);
  FreeNamedBuffers(&list);
  EXPECT_EQ(list, nullptr);
}

TEST(BuiltinFiles, LookupByLastComponent) {
  EXPECT_EQ(FindBuiltinFile(""), 0);
  EXPECT_STREQ(BuiltinFileName(FindBuiltinFile("gimages/logo.gif")), "logo.gif");
  EXPECT_STREQ(BuiltinFileName(FindBuiltinFile("styles_dvk.css?v=2")), "styles_dvk.css");
  EXPECT_EQ(FindBuiltinFile("tallyrun/unknown.gif"), -1);
  EXPECT_EQ(CountBuiltinFiles(), 14);
}

// ---- A live server on loopback ----------------------------------------------------------------------

int32_t EchoPath(int32_t slot, const char* path) {
  if (strncmp(path, "echo", 4) != 0) return 0;
  std::string body = std::string(path) + " from " + std::to_string(GetWebPeerAddress(slot));
  SendWebResponseCopy(slot, ".txt", body.data(), static_cast<int64_t>(body.size()));
  return 1;
}

int32_t CookiePath(int32_t slot, const char* path) {
  if (strcmp(path, "cookie") == 0) {
    MakeUidCookie(slot);
    SendOkText(slot);
    return 1;
  }
  if (strcmp(path, "go") == 0) {
    SendRedirect(slot, "", "tallyrun", "login");
    return 1;
  }
  return 0;
}

std::string gBigBody(6 << 20, 'z');
int32_t BigPath(int32_t slot, const char* path) {
  if (strcmp(path, "big") != 0) return 0;
  SendWebResponseOk(slot, "big.bin", gBigBody.data(), static_cast<int64_t>(gBigBody.size()));
  return 1;
}

int32_t EchoPost(const char* path, int32_t slot, const uint8_t* body, int64_t held, int64_t contentLength) {
  if (strcmp(path, "post") != 0) return 0;
  std::string text = "held " + std::to_string(held) + " of " + std::to_string(contentLength) + ": " +
                     std::string(reinterpret_cast<const char*>(body), static_cast<size_t>(held));
  SendWebResponseCopy(slot, ".txt", text.data(), static_cast<int64_t>(text.size()));
  return 1;
}

int32_t AdminGet(int32_t slot, const char* path) {
  if (CookiePath(slot, path)) return 1;
  return BigPath(slot, path);
}

class WebServerLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The forwarded address counts only from this proxy (the loopback client itself).
    setenv("LPA_TRUSTED_PROXIES", "127.0.0.1", 1);
    test_common::FreshEngineLog();
    SetConfigDirectory(nullptr);
    WebHandlers handlers;
    handlers.adminGet = AdminGet;
    handlers.satelliteGet = EchoPath;
    handlers.satellitePost = EchoPost;
    SetWebHandlers(handlers);
    server_ = CreateWebServer(0, "127.0.0.1");
    ASSERT_NE(server_, nullptr);
    port_ = WaitWebServerActive(server_, 5000);
    ASSERT_NE(port_, 0);
  }
  static void TearDownTestSuite() {
    DeleteWebServer(server_);
    SetWebHandlers(WebHandlers{});
  }

  // One request on a new connection; the whole answer up to the close (or ms).
  static std::string Ask(const std::string& request, int ms = 3000) {
    int fd = ConnectLoopback(port_);
    if (fd < 0) return "<no connect>";
    SendAll(fd, request);
    std::string answer = ReceiveText(fd, ms);
    close(fd);
    return answer;
  }

  static WebServerInstance* server_;
  static uint16_t port_;
};
WebServerInstance* WebServerLive::server_ = nullptr;
uint16_t WebServerLive::port_ = 0;

TEST_F(WebServerLive, BuiltinFilesAndNotFound) {
  std::string css = Ask("GET /styles_dvk.css HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(css.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << css;
  EXPECT_NE(css.find("Content-Type: text/css\r\n"), std::string::npos);
  std::string first = Ask("GET / HTTP/1.1\r\n\r\n");
  EXPECT_NE(first.find("Content-Type: image/gif"), std::string::npos) << first;
  std::string missing = Ask("GET /nothing.html HTTP/1.1\r\n\r\n");
  EXPECT_EQ(missing.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << missing;
  EXPECT_NE(missing.find("HTTP 1.0 404 Error. File Not Found"), std::string::npos);
  EXPECT_NE(test_common::EngineLogText().find("File not found 'nothing.html'"), std::string::npos);
}

TEST_F(WebServerLive, BadInputGetsAClearAnswerThenClose) {
  struct Case {
    std::string request;
    const char* status;
  } cases[] = {
      {"PUT / HTTP/1.1\r\n\r\n", "HTTP/1.1 405 "},
      {"GET /a/../b HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /a%2fb HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"POST /post HTTP/1.1\r\nContent-Length: x\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 431 "},
      {"POST /nobody HTTP/1.1\r\nContent-Length: 100000\r\n\r\nabc", "HTTP/1.1 413 "},
  };
  for (const Case& c : cases) {
    const std::string answer = Ask(c.request);
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.request.substr(0, 60) << " -> " << answer.substr(0, 80);
  }
}

TEST_F(WebServerLive, KeepAliveServesPipelinedRequestsOnOneConnection) {
  int fd = ConnectLoopback(port_);
  ASSERT_GE(fd, 0);
  // Two requests in one send: the second waits for the first's answer, nothing is lost.
  SendAll(fd, "GET /echo1 HTTP/1.1\r\nConnection: keep-alive\r\n\r\nGET /echo2 HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
  std::string both;
  test_common::WaitFor(3000, [&] {
    both += ReceiveText(fd, 50);
    return both.find("echo2") != std::string::npos;
  });
  EXPECT_NE(both.find("echo1 from"), std::string::npos) << both;
  EXPECT_NE(both.find("echo2 from"), std::string::npos) << both;
  // Without keep-alive the connection closes after the answer.
  SendAll(fd, "GET /echo3 HTTP/1.1\r\n\r\n");
  bool closed = false;
  std::string last = ReceiveText(fd, 3000, 0, &closed);
  EXPECT_NE(last.find("echo3"), std::string::npos);
  EXPECT_TRUE(closed);
  close(fd);
}

TEST_F(WebServerLive, PostBodyReachesTheHandlerWhole) {
  // The body comes in two pieces after the head.
  int fd = ConnectLoopback(port_);
  ASSERT_GE(fd, 0);
  SendAll(fd, "POST /post HTTP/1.1\r\nContent-Length: 10\r\n\r\nhello");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  SendAll(fd, "world");
  std::string answer = ReceiveText(fd, 3000);
  close(fd);
  EXPECT_NE(answer.find("held 10 of 10: helloworld"), std::string::npos) << answer;
}

TEST_F(WebServerLive, ForwardedAddressAndCookieAndRedirect) {
  std::string echo = Ask("GET /echo HTTP/1.1\r\nX-Forwarded-For: 10.1.2.3, 10.0.0.9\r\n\r\n");
  EXPECT_NE(echo.find("echo from " + std::to_string(0x0A010203u)), std::string::npos) << echo;
  std::string cookie = Ask("GET /cookie HTTP/1.1\r\n\r\n");
  const size_t at = cookie.find("Set-Cookie: uid=");
  ASSERT_NE(at, std::string::npos) << cookie;
  const std::string value = cookie.substr(at + 16, 32);
  EXPECT_EQ(value.find_first_not_of("0123456789abcdef"), std::string::npos) << value;
  EXPECT_NE(cookie.find("; Path=/; HttpOnly; SameSite=Strict\r\n"), std::string::npos);
  std::string go = Ask("GET /go HTTP/1.1\r\n\r\n");
  EXPECT_EQ(go.rfind("HTTP/1.1 302 Found\r\n", 0), 0u) << go;
  EXPECT_NE(go.find("Location: /tallyrun/login\r\n"), std::string::npos) << go;
}

// A client that never reads a large answer, and one that sends its head a byte at a time, do not
// hold up anybody else.
TEST_F(WebServerLive, SlowClientsDoNotStallOthers) {
  int silent = ConnectLoopback(port_, 4096);
  ASSERT_GE(silent, 0);
  SendAll(silent, "GET /big HTTP/1.1\r\n\r\n");
  int dribble = ConnectLoopback(port_);
  ASSERT_GE(dribble, 0);
  SendAll(dribble, "GE");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  long long worstMs = 0;
  for (int i = 0; i < 10; ++i) {
    const auto start = std::chrono::steady_clock::now();
    std::string answer = Ask("GET /echo HTTP/1.1\r\n\r\n");
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    worstMs = std::max(worstMs, ms);
    EXPECT_NE(answer.find("echo from"), std::string::npos);
  }
  // Generous: a stalled loop would take the 10 s idle limit.
  EXPECT_LT(worstMs, 2000);
  close(silent);
  close(dribble);
}

TEST_F(WebServerLive, TableFullClosesTheExtraConnections) {
  ASSERT_TRUE(test_common::WaitFor(12000, [] { return CountWebConnections() == 0; }));
  std::vector<int> fds;
  for (int i = 0; i < kWebSlotCount + 40; ++i) {
    int fd = ConnectLoopback(port_);
    if (fd >= 0) fds.push_back(fd);
  }
  EXPECT_TRUE(test_common::WaitFor(5000, [] { return CountWebConnections() == kWebSlotCount; }));
  // The extra ones are accepted and closed at once.
  std::vector<bool> closed(fds.size(), false);
  int closedCount = 0;
  test_common::WaitFor(5000, [&] {
    for (size_t i = 0; i < fds.size(); ++i) {
      char c;
      if (!closed[i] && recv(fds[i], &c, 1, MSG_DONTWAIT) == 0) {
        closed[i] = true;
        ++closedCount;
      }
    }
    return closedCount >= static_cast<int>(fds.size()) - kWebSlotCount;
  }, 20);
  EXPECT_EQ(closedCount, static_cast<int>(fds.size()) - kWebSlotCount);
  for (int fd : fds) close(fd);
  EXPECT_TRUE(test_common::WaitFor(12000, [] { return CountWebConnections() == 0; }));
}

TEST(WebServerPort, ChangingThePortMovesTheListener) {
  SetConfigDirectory(nullptr);
  const uint16_t first = test_common::FreeLoopbackPort();
  const uint16_t second = test_common::FreeLoopbackPort();
  ASSERT_NE(first, 0);
  ASSERT_NE(second, 0);
  WebServerInstance* slot = nullptr;
  SetConfigWebPort(&slot, first, "127.0.0.1");
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(WaitWebServerActive(slot, 5000), first);
  EXPECT_EQ(GetConfigWebPort(), first);
  WebServerInstance* before = slot;
  SetConfigWebPort(&slot, -1, "127.0.0.1");  // the configured port: kept as it is
  EXPECT_EQ(slot, before);
  SetConfigWebPort(&slot, second, "127.0.0.1");
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(WaitWebServerActive(slot, 5000), second);
  EXPECT_FALSE(test_common::LoopbackConnects(first));
  SetConfigWebPort(&slot, 0, nullptr);
  EXPECT_EQ(slot, nullptr);
  EXPECT_FALSE(test_common::LoopbackConnects(second));
}

}  // namespace
