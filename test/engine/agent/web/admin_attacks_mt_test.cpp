// Raw requests against the administration pages that the log-in must hold against: a session
// cookie replayed from another machine (a network namespace with an address of its own), markup
// in cached file names, bodies that never arrive whole or are too large.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/agent/web/admin_credential.h"
#include "engine/agent/web/admin_pages.h"
#include "engine/agent/web/web_server.h"
#include "engine/runtime/config_record.h"
#include "test/common/engine_log.h"
#include "test/common/loopback.h"
#include "test/common/temp_dir.h"
#include "test/netns/netns.h"

namespace {

constexpr const char* kPassword = "correct horse";

struct Answer {
  std::string text;
  std::string status() const { return text.substr(0, text.find("\r\n")); }
  std::string cookie() const {
    const size_t at = text.find("Set-Cookie: uid=");
    if (at == std::string::npos) return "";
    return text.substr(at + 16, text.find(';', at) - at - 16);
  }
  std::string token() const {
    const std::string mark = "name=\"formtoken\" value=\"";
    const size_t at = text.find(mark);
    return at == std::string::npos ? "" : text.substr(at + mark.size(), 32);
  }
  bool has(const std::string& part) const { return text.find(part) != std::string::npos; }
  bool asksPassword() const { return has("name=\"enterpasswrd\""); }
};

// Connects to address:port from whatever namespace the calling thread is in.
int Connect(const std::string& address, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string Request(const std::string& method, const std::string& path, const std::string& host, const std::string& cookie,
                    const std::string& body) {
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
  if (!cookie.empty()) request += "Cookie: uid=" + cookie + "\r\n";
  if (method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return request + "\r\n" + body;
}

std::vector<std::string> gCachedNames;
void ListNames(std::vector<std::string>* names) { *names = gCachedNames; }

class AdminAttacks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test_common::FreshEngineLog();
    SetAdminPbkdf2Iterations(1000);
    WebHandlers handlers;
    handlers.adminGet = AdminGet;
    handlers.adminPost = AdminPost;
    SetWebHandlers(handlers);
  }
  static void TearDownTestSuite() {
    SetWebHandlers(WebHandlers{});
    SetAdminHooks(AdminHooks{});
    SetAdminPbkdf2Iterations(0);
    ResetAdminCredential();
  }
  void SetUp() override {
    SetConfigDirectory(dirPath_.c_str());
    memset(QVRAGetConfig()->adminPassword, 0, sizeof QVRAGetConfig()->adminPassword);
    ResetAdminCredential();
    ResetAdminState();
    ASSERT_EQ(SetAdminPassword(kPassword), 0);
  }
  void TearDown() override {
    WaitAdminChecksIdle(5000);
    if (server_ != nullptr) DeleteWebServer(server_);
    server_ = nullptr;
  }
  void Start(const char* address) {
    address_ = address;
    server_ = CreateWebServer(0, address);
    port_ = WaitWebServerActive(server_, 5000);
    ASSERT_NE(port_, 0) << address;
  }
  Answer Ask(const std::string& method, const std::string& path, const std::string& cookie = "", const std::string& body = "") {
    const int fd = Connect(address_, port_);
    if (fd < 0) return {"<no connect>"};
    test_common::SendAll(fd, Request(method, path, address_ + ":" + std::to_string(port_), cookie, body));
    Answer a{test_common::ReceiveText(fd, 5000)};
    close(fd);
    return a;
  }
  // Logs in; the session cookie.
  std::string LogIn() {
    Answer page = Ask("GET", "/tallyrun/admin");
    Answer in = Ask("POST", "/tallyrun/admin", page.cookie(), "formtoken=" + page.token() + "&enterpasswrd=correct+horse");
    return in.cookie();
  }

  test_common::TempDir dir_{"lpa-admin-attacks"};
  const std::string dirPath_ = dir_.path();  // the engine keeps the pointer
  WebServerInstance* server_ = nullptr;
  std::string address_;
  uint16_t port_ = 0;
};

TEST_F(AdminAttacks, SessionCookieFromAnotherMachineIsRefused) {
  if (!netns::IsRoot()) GTEST_SKIP() << "needs root for a network namespace";
  if (std::string why = netns::MissingPrerequisite({"ip"}); !why.empty()) GTEST_SKIP() << why;
  netns::VethNamespace ns;
  ASSERT_TRUE(ns.Create()) << ns.error;
  Start(ns.hostAddr.c_str());
  SetConfigAgentName("mine");
  const std::string session = LogIn();
  ASSERT_EQ(session.size(), 32u);
  const std::string token = "formtoken=" + AdminFormToken(session.c_str());
  ASSERT_TRUE(Ask("GET", "/tallyrun/config/server", session).has("name=\"agentname\""));

  // The other machine holds the cookie and its token: it gets the password page, changes nothing.
  Answer stolenGet, stolenPost, stolenLogout;
  {
    netns::ScopedEnter in(ns.name);
    ASSERT_TRUE(in.ok());
    stolenGet = Ask("GET", "/tallyrun/config/server", session);
    stolenPost = Ask("POST", "/tallyrun/config/server", session, token + "&agentname=stolen");
    stolenLogout = Ask("POST", "/tallyrun/logout", session, token);
  }
  EXPECT_TRUE(stolenGet.asksPassword()) << stolenGet.text.substr(0, 300);
  EXPECT_FALSE(stolenGet.has("name=\"agentname\""));
  EXPECT_TRUE(stolenPost.asksPassword()) << stolenPost.text.substr(0, 300);
  EXPECT_FALSE(stolenPost.has("Configuration successfully changed."));
  EXPECT_STREQ(GetConfigAgentName(), "mine");
  // Nor can it end the session of the machine that opened it.
  EXPECT_TRUE(Ask("GET", "/tallyrun/config/server", session).has("name=\"agentname\""));

  // A log-in from the other machine takes the one session over: the first cookie is done.
  std::string theirs;
  {
    netns::ScopedEnter in(ns.name);
    ASSERT_TRUE(in.ok());
    theirs = LogIn();
  }
  ASSERT_EQ(theirs.size(), 32u);
  EXPECT_TRUE(Ask("GET", "/tallyrun/config/server", session).asksPassword());
  // Their cookie from here is refused as well.
  EXPECT_TRUE(Ask("GET", "/tallyrun/config/server", theirs).asksPassword());
  ns.Destroy();
}

TEST_F(AdminAttacks, MarkupInCachedNamesComesBackEscaped) {
  Start("127.0.0.1");
  gCachedNames = {"<script>alert(1)</script>.txt", "a\"b' onmouseover=x.jar", "index.html"};
  AdminHooks hooks;
  hooks.listCachedFiles = ListNames;
  SetAdminHooks(hooks);
  const std::string session = LogIn();
  ASSERT_FALSE(session.empty());
  Answer help = Ask("GET", "/tallyrun/help", session);
  SetAdminHooks(AdminHooks{});
  ASSERT_TRUE(help.has("Tests available")) << help.text.substr(0, 300);
  EXPECT_TRUE(help.has(">&lt;script&gt;alert(1)&lt;/script&gt;.txt</a>")) << help.text;
  EXPECT_TRUE(help.has("href=\"/tallyrun/%3Cscript%3Ealert%281%29%3C/script%3E.txt\"")) << help.text;
  EXPECT_FALSE(help.has("<script>"));
  EXPECT_TRUE(help.has(">a&quot;b&#39; onmouseover=x.jar</a>")) << help.text;
  EXPECT_FALSE(help.has("' onmouseover"));
  EXPECT_FALSE(help.has("index.html</a>"));  // pages are not tests
}

TEST_F(AdminAttacks, BodiesShortOrTooLargeChangeNothing) {
  Start("127.0.0.1");
  SetConfigAgentName("before");
  const std::string session = LogIn();
  ASSERT_FALSE(session.empty());
  const std::string body = "formtoken=" + AdminFormToken(session.c_str()) + "&agentname=after";
  const std::string host = "127.0.0.1:" + std::to_string(port_);

  // Promised ten bytes more than sent: 400 after the wait, and the part that came is not applied.
  int fd = Connect(address_, port_);
  ASSERT_GE(fd, 0);
  std::string request = Request("POST", "/tallyrun/config/server", host, session, body);
  request.replace(request.find("Content-Length: "), std::string::npos,
                  "Content-Length: " + std::to_string(body.size() + 10) + "\r\n\r\n" + body);
  test_common::SendAll(fd, request);
  const std::string short_ = test_common::ReceiveText(fd, 3000);
  close(fd);
  EXPECT_EQ(short_.substr(0, short_.find("\r\n")), "HTTP/1.1 400 Bad Request") << short_.substr(0, 200);
  EXPECT_STREQ(GetConfigAgentName(), "before");

  // The same body in two pieces within the wait is taken whole.
  fd = Connect(address_, port_);
  ASSERT_GE(fd, 0);
  request = Request("POST", "/tallyrun/config/server", host, session, body);
  const size_t cut = request.size() - 5;
  test_common::SendAll(fd, request.substr(0, cut));
  usleep(150 * 1000);
  test_common::SendAll(fd, request.substr(cut));
  const std::string whole = test_common::ReceiveText(fd, 5000);
  close(fd);
  EXPECT_NE(whole.find("Configuration successfully changed."), std::string::npos) << whole.substr(0, 300);
  EXPECT_STREQ(GetConfigAgentName(), "after");

  // Over 16 KiB: 413, nothing applied.
  Answer large = Ask("POST", "/tallyrun/config/server", session,
                     "formtoken=" + AdminFormToken(session.c_str()) + "&agentname=large&agentid=" + std::string(kWebBodyLimit, 'x'));
  EXPECT_EQ(large.status(), "HTTP/1.1 413 Payload Too Large") << large.text.substr(0, 200);
  EXPECT_STREQ(GetConfigAgentName(), "after");
}

}  // namespace
