#include "engine/agent/web/admin_pages.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "engine/agent/web/admin_credential.h"
#include "engine/agent/web/web_server.h"
#include "engine/runtime/config_record.h"
#include "test/common/engine_log.h"
#include "test/common/loopback.h"
#include "test/common/temp_dir.h"

namespace {

constexpr const char* kPassword = "correct horse";

TEST(AdminPages, FindByIndexOnTheNormalisedPath) {
  struct Case {
    const char* path;
    int32_t index;
  } cases[] = {
      {"tallyrun", ADMIN_PAGE_SYSTEM},         {"tallyrun/", ADMIN_PAGE_SYSTEM},
      {"tallyrun/admin", ADMIN_PAGE_SYSTEM},   {"tallyrun/CONFIG/Server", ADMIN_PAGE_SERVER},
      {"tallyrun/config/server?login", ADMIN_PAGE_SERVER},  // protected all the same
      {"tallyrun/config/server&.gif", ADMIN_PAGE_SERVER},   {"tallyrun/config/testopts", ADMIN_PAGE_TESTS},
      {"tallyrun/config/security", ADMIN_PAGE_SECURITY},    {"tallyrun/help", ADMIN_PAGE_HELP},
      {"tallyrun/audit.txt", ADMIN_PAGE_AUDIT},             {"tallyrun/login?url=/tallyrun/x", ADMIN_PAGE_LOGIN},
      {"tallyrun/config/serverx", ADMIN_PAGE_NONE},         {"tallyrun/styles_dvk.css", ADMIN_PAGE_NONE},
      {"tallyrunx/admin", ADMIN_PAGE_NONE},                 {"admin", ADMIN_PAGE_NONE},
  };
  for (const Case& c : cases) EXPECT_EQ(FindAdminPage(c.path), c.index) << c.path;
}

TEST(AdminPages, EscapingAndFormDecoding) {
  EXPECT_EQ(HtmlEscape("<b a=\"1\">'&'</b>"), "&lt;b a=&quot;1&quot;&gt;&#39;&amp;&#39;&lt;/b&gt;");
  std::string out;
  EXPECT_TRUE(DecodeFormValue("a+b%20c%2B", &out));
  EXPECT_EQ(out, "a b c+");
  EXPECT_FALSE(DecodeFormValue("bad%2", &out));
  EXPECT_FALSE(DecodeFormValue("bad%zz", &out));
  EXPECT_EQ(AdminFormToken(""), "");
  EXPECT_EQ(AdminFormToken("abc").size(), 32u);
  EXPECT_EQ(AdminFormToken("abc"), AdminFormToken("abc"));
  EXPECT_NE(AdminFormToken("abc"), AdminFormToken("abd"));
}

// ---- The credential -------------------------------------------------------------------------------

class AdminCredentialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetConfigDirectory(dirPath_.c_str());
    memset(QVRAGetConfig()->adminPassword, 0, sizeof QVRAGetConfig()->adminPassword);
    ResetAdminCredential();
    unlink((dir_.path() + "/" + kAdminCredentialFileName).c_str());
    SetAdminPbkdf2Iterations(1000);
  }
  void TearDown() override {
    SetAdminPbkdf2Iterations(0);
    ResetAdminCredential();
  }
  test_common::TempDir dir_{"lpa-admin-credential"};
  const std::string dirPath_ = dir_.path();  // the engine keeps the pointer
};

TEST_F(AdminCredentialTest, StoredSaltedAndPrivate) {
  EXPECT_FALSE(HasAdminPassword());
  EXPECT_EQ(SetAdminPassword("short"), -15);
  ASSERT_EQ(SetAdminPassword(kPassword), 0);
  const std::string path = dir_.path() + "/" + kAdminCredentialFileName;
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  FILE* f = fopen(path.c_str(), "r");
  char line[256] = {0};
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  fclose(f);
  EXPECT_EQ(strncmp(line, "pbkdf2-sha256:1000:", 19), 0) << line;
  EXPECT_EQ(strstr(line, kPassword), nullptr);
  // Read back as another process would.
  ResetAdminCredential();
  EXPECT_TRUE(HasAdminPassword());
  EXPECT_EQ(CheckAdminPassword(kPassword), 1);
  EXPECT_EQ(CheckAdminPassword("correct horse "), 0);
  EXPECT_EQ(CheckAdminPassword(""), 0);
}

TEST_F(AdminCredentialTest, AnOlderDigestAdmitsItsPasswordOnceThenMoves) {
  const char* old = "oldpassword1";
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const uint8_t*>(old), strlen(old), digest);
  char hex[41];
  for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) snprintf(hex + 2 * i, 3, "%02X", digest[i]);
  snprintf(QVRAGetConfig()->adminPassword, sizeof QVRAGetConfig()->adminPassword, "%s", hex);
  EXPECT_TRUE(HasAdminPassword());
  // The digest itself is a wrong password, never a pass.
  EXPECT_EQ(CheckAdminPassword(hex), 0);
  EXPECT_EQ(CheckAdminPassword(old), 1);
  EXPECT_EQ(QVRAGetConfig()->adminPassword[0], '\0');
  EXPECT_EQ(access((dir_.path() + "/" + kAdminCredentialFileName).c_str(), F_OK), 0);
  EXPECT_EQ(CheckAdminPassword(old), 1);
}

TEST_F(AdminCredentialTest, SetCommandReadsTwice) {
  struct Case {
    const char* input;
    int32_t result;
  } cases[] = {{"", 1}, {"abcdefgh\nabcdefgX\n", 1}, {"short\nshort\n", 1}, {"abcd efgh\nabcd efgh\n", 0}};
  for (const Case& c : cases) {
    FILE* in = fmemopen(const_cast<char*>(c.input), strlen(c.input), "r");
    char outText[512] = {0};
    FILE* out = fmemopen(outText, sizeof outText, "w");
    EXPECT_EQ(RunSetAdminPassword(in, out), c.result) << c.input;
    fclose(in);
    fclose(out);
    EXPECT_EQ(strstr(outText, "abcd"), nullptr);  // never echoed
  }
  EXPECT_EQ(CheckAdminPassword("abcd efgh"), 1);
}

// The command runs as a process of its own beside the server: what it writes counts at once.
TEST_F(AdminCredentialTest, AFileWrittenByAnotherProcessCountsAtOnce) {
  EXPECT_FALSE(HasAdminPassword());
  const std::string path = dir_.path() + "/" + kAdminCredentialFileName;
  auto writeCredential = [&](const char* password, const char* saltHex) {
    uint8_t salt[16], key[32];
    for (int i = 0; i < 16; ++i) sscanf(saltHex + 2 * i, "%2hhx", &salt[i]);
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(password, static_cast<int>(strlen(password)), salt, 16, 1000, EVP_sha256(), 32, key), 1);
    std::string text = std::string("pbkdf2-sha256:1000:") + saltHex + ":";
    for (uint8_t b : key) {
      char hex[3];
      snprintf(hex, sizeof hex, "%02x", b);
      text += hex;
    }
    const std::string temp = path + ".new";
    FILE* f = fopen(temp.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs((text + "\n").c_str(), f);
    fclose(f);
    ASSERT_EQ(rename(temp.c_str(), path.c_str()), 0);
  };
  writeCredential("first password", "00112233445566778899aabbccddeeff");
  EXPECT_TRUE(HasAdminPassword());
  EXPECT_EQ(CheckAdminPassword("first password"), 1);
  writeCredential("second password", "ffeeddccbbaa99887766554433221100");
  EXPECT_EQ(CheckAdminPassword("first password"), 0);
  EXPECT_EQ(CheckAdminPassword("second password"), 1);
  unlink(path.c_str());
  EXPECT_FALSE(HasAdminPassword());
}

// ---- The pages through a live web server -----------------------------------------------------------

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
};

class AdminLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test_common::FreshEngineLog();
    SetAdminPbkdf2Iterations(1000);
    WebHandlers handlers;
    handlers.adminGet = AdminGet;
    handlers.adminPost = AdminPost;
    SetWebHandlers(handlers);
    server_ = CreateWebServer(0, "127.0.0.1");
    port_ = WaitWebServerActive(server_, 5000);
  }
  static void TearDownTestSuite() {
    WaitAdminChecksIdle(5000);
    DeleteWebServer(server_);
    SetWebHandlers(WebHandlers{});
    SetAdminPbkdf2Iterations(0);
    ResetAdminCredential();
    SetConfigNoWebConfig(0);
  }
  void SetUp() override {
    ASSERT_NE(port_, 0);
    SetConfigDirectory(dirPath_.c_str());
    memset(QVRAGetConfig()->adminPassword, 0, sizeof QVRAGetConfig()->adminPassword);
    ResetAdminCredential();
    ResetAdminState();
    SetConfigNoWebConfig(0);
  }

  // One request from source (a loopback address) with the uid cookie.
  static Answer Ask(const std::string& method, const std::string& path, const std::string& cookie = "",
                    const std::string& body = "", const std::string& extra = "", const char* source = "127.0.0.1") {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in to = test_common::LoopbackAddress(port_);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(fd);
      return {"<no connect>"};
    }
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    if (!cookie.empty()) request += "Cookie: uid=" + cookie + "\r\n";
    request += extra;
    if (method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    test_common::SendAll(fd, request);
    Answer a{test_common::ReceiveText(fd, 5000)};
    close(fd);
    return a;
  }

  // Logs in with the password; the session cookie.
  static std::string LogIn(const char* source = "127.0.0.1") {
    Answer page = Ask("GET", "/tallyrun/admin", "", "", "", source);
    const std::string first = page.cookie();
    Answer in = Ask("POST", "/tallyrun/admin", first, "formtoken=" + page.token() + "&enterpasswrd=correct+horse", "", source);
    return in.cookie();
  }

  static WebServerInstance* server_;
  static uint16_t port_;
  test_common::TempDir dir_{"lpa-admin-live"};
  const std::string dirPath_ = dir_.path();  // the engine keeps the pointer
};
WebServerInstance* AdminLive::server_ = nullptr;
uint16_t AdminLive::port_ = 0;

TEST_F(AdminLive, WithoutAPasswordOnlyTheLoginPageAnswers) {
  Answer admin = Ask("GET", "/tallyrun/admin");
  EXPECT_EQ(admin.status(), "HTTP/1.1 403 Forbidden");
  EXPECT_TRUE(admin.has(kAdminPasswordCommand));
  EXPECT_EQ(Ask("GET", "/tallyrun/login").status(), "HTTP/1.1 200 OK");
}

TEST_F(AdminLive, LogInChangeAndLogOut) {
  ASSERT_EQ(SetAdminPassword(kPassword), 0);
  Answer page = Ask("GET", "/tallyrun/config/server");
  EXPECT_TRUE(page.has("name=\"enterpasswrd\""));
  EXPECT_FALSE(page.has("name=\"agentname\""));
  const std::string first = page.cookie();
  ASSERT_EQ(first.size(), 32u);
  ASSERT_EQ(page.token(), AdminFormToken(first.c_str()));

  Answer wrong = Ask("POST", "/tallyrun/config/server", first, "formtoken=" + page.token() + "&enterpasswrd=nope");
  EXPECT_TRUE(wrong.has("Incorrect Password"));
  Answer in = Ask("POST", "/tallyrun/config/server", first, "formtoken=" + page.token() + "&enterpasswrd=correct+horse");
  const std::string session = in.cookie();
  ASSERT_EQ(session.size(), 32u) << in.text.substr(0, 300);
  EXPECT_NE(session, first);  // a fresh cookie at log-in
  EXPECT_TRUE(in.has("name=\"agentname\""));
  // The cookie from before the log-in is not the session's.
  EXPECT_TRUE(Ask("GET", "/tallyrun/config/server", first).has("name=\"enterpasswrd\""));

  const std::string token = AdminFormToken(session.c_str());
  Answer changed = Ask("POST", "/tallyrun/config/server", session,
                       "formtoken=" + token + "&agentname=%3Cb%3Elab%3C%2Fb%3E+one&serverport=8080");
  EXPECT_TRUE(changed.has("Configuration successfully changed.")) << changed.text.substr(0, 400);
  EXPECT_STREQ(GetConfigAgentName(), "<b>lab</b> one");
  EXPECT_TRUE(changed.has("value=\"&lt;b&gt;lab&lt;/b&gt; one\""));
  EXPECT_FALSE(changed.has("<b>lab</b>"));

  Answer out = Ask("POST", "/tallyrun/logout", session, "formtoken=" + token);
  EXPECT_EQ(out.status(), "HTTP/1.1 302 Found");
  EXPECT_TRUE(out.has("Set-Cookie: uid=; Path=/; Max-Age=0"));
  EXPECT_TRUE(Ask("GET", "/tallyrun/config/server", session).has("name=\"enterpasswrd\""));
}

TEST_F(AdminLive, ValidationDiscardsTheWholePost) {
  ASSERT_EQ(SetAdminPassword(kPassword), 0);
  const std::string session = LogIn();
  ASSERT_FALSE(session.empty());
  const std::string token = "formtoken=" + AdminFormToken(session.c_str());
  struct Case {
    const char* item;
    bool taken;
    uint16_t mtu;
  } cases[] = {{"tcpmtu=499", false, 0}, {"tcpmtu=500", true, 500}, {"tcpmtu=1492", true, 1492},
               {"tcpmtu=1493", false, 0}, {"tcpmtu=12x", false, 0}};
  for (const Case& c : cases) {
    const uint16_t before = GetConfigTcpMtu();
    Answer a = Ask("POST", "/tallyrun/config/testopts", session, token + "&tcprxwnd=5000&" + c.item);
    if (c.taken) {
      EXPECT_EQ(GetConfigTcpMtu(), c.mtu) << c.item;
    } else {
      EXPECT_EQ(GetConfigTcpMtu(), before) << c.item;
      EXPECT_TRUE(a.has("Tcp MTU - an invalid value was submitted. All changes discarded.")) << c.item;
    }
  }
  // A server password whose confirmation differs changes nothing, the agent name with it.
  const std::string nameBefore = GetConfigAgentName();
  const std::string digestBefore = GetConfigServerPassword();
  Answer a = Ask("POST", "/tallyrun/config/server", session,
                 token + "&agentname=other&serverpword=secret1&servercfmpword=secret2");
  EXPECT_TRUE(a.has("Confirm Password - an invalid value"));
  EXPECT_EQ(GetConfigAgentName(), nameBefore);
  EXPECT_EQ(GetConfigServerPassword(), digestBefore);
  // An empty server password keeps the stored digest.
  Ask("POST", "/tallyrun/config/server", session, token + "&serverpword=&servercfmpword=&agentname=kept");
  EXPECT_EQ(GetConfigServerPassword(), digestBefore);
  EXPECT_STREQ(GetConfigAgentName(), "kept");
  // A value longer than its field fails it.
  a = Ask("POST", "/tallyrun/config/server", session, token + "&agentname=" + std::string(64, 'n'));
  EXPECT_TRUE(a.has("Agent Name - an invalid value"));
}

TEST_F(AdminLive, AttacksFail) {
  ASSERT_EQ(SetAdminPassword(kPassword), 0);
  // Paths that name a protected page in another way give the password page or 400, never a form.
  const char* bypass[] = {"/tallyrun/config/server?login", "/tallyrun/config/server?x.css", "/tallyrun/config/server&.gif",
                          "/TALLYRUN/CONFIG/SERVER",        "//tallyrun//config/server",     "/tallyrun/%2e%2e/config/server",
                          "/tallyrun/%63onfig/server",      "http://127.0.0.1/tallyrun/config/server"};
  for (const char* path : bypass) {
    Answer a = Ask("GET", path);
    EXPECT_FALSE(a.has("name=\"agentname\"")) << path;
    EXPECT_TRUE(a.has("name=\"enterpasswrd\"") || a.status() == "HTTP/1.1 400 Bad Request") << path << ": " << a.status();
  }
  Answer page = Ask("GET", "/tallyrun/admin");
  const std::string cookie = page.cookie();
  const std::string token = "formtoken=" + page.token();
  // A stolen digest is not the password.
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const uint8_t*>(kPassword), strlen(kPassword), digest);
  char hex[41];
  for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) snprintf(hex + 2 * i, 3, "%02X", digest[i]);
  EXPECT_TRUE(Ask("POST", "/tallyrun/admin", cookie, token + "&enterpasswrd=" + hex).has("Incorrect Password"));
  // No token, a wrong one, or another origin: 403 and nothing changes.
  EXPECT_EQ(Ask("POST", "/tallyrun/admin", cookie, "enterpasswrd=correct+horse").status(), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(Ask("POST", "/tallyrun/admin", cookie, "formtoken=00000000000000000000000000000000&enterpasswrd=correct+horse")
                .status(),
            "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(Ask("POST", "/tallyrun/admin", cookie, token + "&enterpasswrd=correct+horse", "Origin: http://evil.test\r\n").status(),
            "HTTP/1.1 403 Forbidden");
  // The session's cookie from another address is refused.
  const std::string session = LogIn();
  ASSERT_FALSE(session.empty());
  EXPECT_TRUE(Ask("GET", "/tallyrun/config/server", session, "", "", "127.0.0.2").has("name=\"enterpasswrd\""));
  EXPECT_TRUE(Ask("GET", "/tallyrun/config/server", session).has("name=\"agentname\""));
  // Five failures lock the address out; the sixth attempt waits.
  for (int i = 0; i < kAdminLockoutFailures; ++i) Ask("POST", "/tallyrun/admin", cookie, token + "&enterpasswrd=wrong" + std::to_string(i));
  Answer locked = Ask("POST", "/tallyrun/admin", cookie, token + "&enterpasswrd=correct+horse");
  EXPECT_EQ(locked.status(), "HTTP/1.1 429 Too Many Requests");
  EXPECT_TRUE(locked.has("Retry-After: 30\r\n"));
  // Another address is not locked out.
  Answer other = Ask("GET", "/tallyrun/admin", "", "", "", "127.0.0.3");
  Answer otherIn = Ask("POST", "/tallyrun/admin", other.cookie(), "formtoken=" + other.token() + "&enterpasswrd=correct+horse",
                       "", "127.0.0.3");
  EXPECT_EQ(otherIn.status(), "HTTP/1.1 200 OK");
  EXPECT_FALSE(otherIn.cookie().empty());
}

TEST_F(AdminLive, WebConfigurationOffLeavesOnlyTheLoginPage) {
  ASSERT_EQ(SetAdminPassword(kPassword), 0);
  SetConfigNoWebConfig(1);
  EXPECT_EQ(Ask("GET", "/tallyrun/admin").status(), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(Ask("GET", "/tallyrun/login").status(), "HTTP/1.1 200 OK");
  SetConfigNoWebConfig(0);
}

}  // namespace
