#include "desktop/server/dispatcher.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/server/page_session.h"
#include "desktop/server/bridges.h"
#include "test/common/canned_http_server.h"
#include "test/common/temp_dir.h"

namespace {

// ---- What reaches the servers ----

std::mutex g_sentLock;
std::condition_variable g_sentSignal;
std::vector<std::string> g_sent;

void Capture(const std::string& envelope) {
  {
    std::lock_guard<std::mutex> g(g_sentLock);
    g_sent.push_back(envelope);
  }
  g_sentSignal.notify_all();
}

std::vector<std::string> TakeSent() {
  std::lock_guard<std::mutex> g(g_sentLock);
  std::vector<std::string> out;
  out.swap(g_sent);
  return out;
}

// Waits up to ms for at least n envelopes.
std::vector<std::string> WaitSent(size_t n, int ms) {
  std::unique_lock<std::mutex> lock(g_sentLock);
  g_sentSignal.wait_for(lock, std::chrono::milliseconds(ms), [&] { return g_sent.size() >= n; });
  std::vector<std::string> out;
  out.swap(g_sent);
  return out;
}

using test_common::ReadFile;

// "!!0101000" + N + code + A + B + payload.
std::string Msg(const std::string& code, int n, int a, int b, const std::string& payload = "") {
  char head[32];
  std::snprintf(head, sizeof head, "!!0101000%03d%s%03d%03d", n, code.c_str(), a, b);
  return head + payload;
}
// A message with two fields.
std::string Msg2(const std::string& code, int n, const std::string& f1, const std::string& f2) {
  return Msg(code, n, 20, static_cast<int>(20 + f1.size()), f1 + f2);
}

// ---- A loopback HTTP server that records request lines ----

using RecordingHttpServer = test_common::CannedHttpServer;

// ---- The runner hook ----

std::mutex g_requestsLock;
std::vector<TestRequest> g_requests;
std::atomic<int> g_starterResult{1};

int RecordingStarter(TestRequest* request) {
  {
    std::lock_guard<std::mutex> g(g_requestsLock);
    g_requests.push_back(*request);
  }
  if (g_starterResult.load() == 0) return 0;  // the dispatcher keeps and frees it
  delete request;
  return 1;
}

const std::string& WorkDir() { return test_common::EnterWorkDir("lpa-dispatcher-test"); }

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WorkDir();
    unlink("test.txt");
    SetSendPageTextOverride(Capture);
    ClearSessionsForTest();
    SetTestStatusCodes("00", "00");
    PageMinVersion = 0;
    PageMaxVersion = 0;
    CurrentVersionNumber = 0;
    CurrentBuildNumber = 0;
    CanProceedWithoutUpdate = 0;
    ClearAccessCodeSetting();
    unsetenv("LPA_ACCESS_CODE");
    SetTestRunnerStarter(nullptr);
    {
      std::lock_guard<std::mutex> g(g_requestsLock);
      g_requests.clear();
    }
    g_starterResult = 1;
    dispatcher_ = std::make_unique<LPBTestInstance>();
    TakeSent();
  }
  void TearDown() override {
    dispatcher_.reset();
    SetTestRunnerStarter(nullptr);
    ResumePageCommandWaits();
    SetSendPageTextOverride(nullptr);
    ClearSessionsForTest();
    ClearLogServerAddressSetting();
  }

  // Hands message to the dispatcher as page `socket`; returns what went out.
  std::vector<std::string> Page(uint32_t socket, const std::string& message) {
    dispatcher_->HandleMessage(SocketPrefix(socket) + message);
    return TakeSent();
  }
  void Choose(uint32_t socket, const std::string& host = "srv.example") {
    ASSERT_TRUE(Page(socket, Msg2("10", 0, host, "x=1")).empty());
    ASSERT_TRUE(FindSession(socket)->Allowed());
  }

  std::unique_ptr<LPBTestInstance> dispatcher_;
};

using Out = std::vector<std::string>;

TEST_F(DispatcherTest, EveryCommandAnswersWithItsExactBytes) {
  const std::string code = AccessCodeSetting();
  ASSERT_EQ(code.size(), 10u);
  const std::string help = UpdateHelpUrlSetting();
  struct Case {
    const char* name;
    bool choose;  // command 10 first
    std::string message;
    Out answers;  // without the envelope
    std::string status;  // command 08's four digits afterwards
  } cases[] = {
      {"99 version", false, "!!010100000099000000", {"%%0101000999010200005.60"}, "0000"},
      {"99 with payload", false, Msg("99", 5, 20, 0, "junk"), {"%%0101000999010200005.60"},
       "0000"},
      {"08 at start", false, "!!010100000008000000", {"%%0101001100080200000000"}, "0000"},
      {"09/248 right code", false, Msg("09", 248, 20, 0, code), {"%%010100025101000000"},
       "0000"},
      {"09/248 one longer", false, Msg("09", 248, 20, 0, code + "x"),
       {"%%010100055201000000"}, "0000"},
      {"09/248 one shorter", false, Msg("09", 248, 20, 0, code.substr(1)),
       {"%%010100055201000000"}, "0000"},
      {"09/248 empty", false, Msg("09", 248, 20, 0), {"%%010100055201000000"}, "0000"},
      {"09/249 inside", false, Msg2("09", 249, "500", "600"),
       {"%%0301000249010200005.60", "%%010100025101000000"}, "0001"},
      {"09/249 below", false, Msg2("09", 249, "561", "600"),
       {"%%0301000249010200005.60",
        "%%010100055101020093An update to the test environment is required. Click here for "
        "information" + help + "?cv=560&min=561&max=600"},
       "0001"},
      {"09/250", false, Msg("09", 250, 0, 0), {"%%010100025201000000"}, "0002"},
      {"09/550 before any check", false, Msg("09", 550, 0, 0),
       {"%%010100055101020095The test cannot proceed without an update. For more information "
        "click here." + help + "?cv=0&min=0&max=0"},
       "0003"},
      {"09/other", false, Msg("09", 247, 0, 0), {}, "0000"},
      {"10 answers nothing", false, Msg2("10", 0, "srv.example", "x=1"), {}, "0010"},
      {"10 without field 2", false, Msg("10", 0, 20, 31, "srv.example"), {}, "0000"},
      {"14 echo", true, Msg2("14", 0, "0", "42"), {"%%01010011001402000042"}, "0010"},
      {"14 negative number", true, Msg2("14", 0, "1", "-7"), {"%%010100110014020000-7"},
       "0010"},
      {"14 empty fields", true, "!!010100000014020020", {"%%0101001100140200000"}, "0010"},
      {"14 not a number", true, Msg2("14", 0, "1x", "2"), {}, "0010"},
      {"14 value too big", true, Msg2("14", 0, "0", "99999999999"), {}, "0010"},
      {"13 without the file", true, Msg("13", 0, 0, 0), {}, "0010"},
      {"unknown code", true, Msg("15", 0, 0, 0), {}, "0010"},
      {"code 00", true, Msg("00", 0, 0, 0), {}, "0010"},
  };
  uint32_t socket = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetTestStatusCodes("00", "00");
    PageMinVersion = 0;  // each row starts as before any version check
    PageMaxVersion = 0;
    CurrentVersionNumber = 0;
    CanProceedWithoutUpdate = 0;
    ++socket;
    if (c.choose) Choose(socket);
    const Out sent = Page(socket, c.message);
    Out expected;
    for (const std::string& a : c.answers) expected.push_back(SocketPrefix(socket) + a);
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(Page(socket, "!!010100000008000000"),
              Out{SocketPrefix(socket) + "%%010100110008020000" + c.status});
  }
}

TEST_F(DispatcherTest, MayProceedAfterACheckThatAllowsIt) {
  CanProceedWithoutUpdate = 1;
  EXPECT_EQ(Page(3, Msg("09", 550, 0, 0)), Out{"Skt=3>%%010100025101000000"});
  EXPECT_EQ(StatusCodesText(), "0004");
}

TEST_F(DispatcherTest, MalformedMessagesAreDroppedWithoutAnswer) {
  const std::string messages[] = {
      "!!01010000009900000",           // 19 characters
      "!!0101000000990000a0",          // a letter in the head
      "!!01010000 0099000000",         // a blank in the head
      "%%010100000099000000",          // the agent's own marker
      "!010100000099000000",           // one '!'
      "",                              // nothing
      "hello",
      std::string("!!01010000009900000\0", 20),  // a NUL in the head
  };
  for (const std::string& m : messages) {
    EXPECT_TRUE(Page(9, m).empty()) << m;
  }
  // The page's record was made before the checks.
  EXPECT_TRUE(FindSession(9));
}

TEST_F(DispatcherTest, TextWithoutEnvelopeIsLogged) {
  const std::string texts[] = {"Sk", "Skx=1>!!010100000099000000", "!!010100000099000000",
                               "Skt=>!!010100000099000000", "Skt=4294967296>!!010100000099000000"};
  for (const std::string& t : texts) {
    dispatcher_->HandleMessage(t);
    EXPECT_TRUE(TakeSent().empty()) << t;
    EXPECT_NE(ReadFile(WorkDir() + "/log.txt")
                  .find("\nHandle Message = " + t + " without WebSocket\n"),
              std::string::npos)
        << t;
  }
  EXPECT_EQ(SessionCountForTest(), 0u);
}

TEST_F(DispatcherTest, GatedCommandsNeedCommand10OnTheSamePage) {
  { std::ofstream("test.txt", std::ios::binary) << "line one\nline \xE9two\n"; }
  SetTestRunnerStarter(RecordingStarter);
  RecordingHttpServer http;
  const Out none;
  const std::string gated[] = {Msg2("11", 0, "", "/tallyrun/a.txt"),
                               Msg("12", 0, 0, 0, "&testtype=speed"), Msg("13", 0, 0, 0),
                               Msg2("14", 0, "0", "5"), Msg2("16", 0, "", "/tallyrun/b?x=1")};
  for (const std::string& m : gated) EXPECT_EQ(Page(20, m), none) << m;
  Choose(21, http.HostPort());  // another page's choice opens nothing here
  for (const std::string& m : gated) EXPECT_EQ(Page(20, m), none) << m;
  EXPECT_TRUE(http.RequestLines(1, 200).empty());
  EXPECT_TRUE(g_requests.empty());

  Choose(20, http.HostPort());
  EXPECT_EQ(Page(20, Msg("13", 0, 0, 0)), Out{"Skt=20>line one\nline \xE9two\n"});
  EXPECT_EQ(Page(20, Msg2("14", 0, "0", "5")), Out{"Skt=20>%%0101001100140200005"});
  Page(20, Msg("12", 0, 0, 0, "&testtype=speed"));
  ASSERT_EQ(g_requests.size(), 1u);
  Page(20, Msg2("11", 0, "", "/tallyrun/a.txt"));
  Page(20, Msg2("16", 0, "", "/tallyrun/b.js?x=1"));
  const auto lines = http.RequestLines(2, 5000);
  ASSERT_EQ(lines.size(), 2u);
  // The relays run on threads of their own: either order.
  EXPECT_TRUE((lines[0] == "GET /tallyrun/a.txt HTTP/1.1" &&
               lines[1] == "GET /tallyrun/b.js?x=1 HTTP/1.1") ||
              (lines[1] == "GET /tallyrun/a.txt HTTP/1.1" &&
               lines[0] == "GET /tallyrun/b.js?x=1 HTTP/1.1"))
      << lines[0] << " / " << lines[1];
  WaitSent(2, 5000);  // the relays' answers
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // relay threads end
}

TEST_F(DispatcherTest, Command10ChoosesThePeer) {
  struct Case {
    std::string field1, field2, peer;
  } cases[] = {
      {"*", "dh=1.2.3.4:8080&mh=", ""},
      {"*", "dh=1.2.3.4:8080", "1.2.3.4:8080"},
      {"*", "a=1&dh=h.example:81&b=2", "h.example:81&b=2"},
      {"srv.example/path/page.html", "x=1", "srv.example"},
      {"srv.example:8080", "x=1", "srv.example:8080"},
      {"srv.example", "mh=10.0.0.1&x=1", "10.0.0.1&x=1"},
      {"srv.example", "dh=10.0.0.1", "srv.example"},  // dh= counts only with a '*'
      {"a*b/c", "xxsrv2.example", "srv2.example"},   // no dh=: from the third character
      {"*", "&cci=1&mh=h1", "h1"},                   // "&cci" before the value
  };
  uint32_t socket = 40;
  for (const Case& c : cases) {
    ++socket;
    EXPECT_TRUE(Page(socket, Msg2("10", 0, c.field1, c.field2)).empty());
    const PageSessionPtr s = FindSession(socket);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Peer(), c.peer) << c.field1 << " | " << c.field2;
    EXPECT_TRUE(s->Allowed());
    EXPECT_EQ(SessionPeerFromFields(c.field1, c.field2 + "&cci=yes"), c.peer);
  }
  // A second choice replaces the first.
  Page(41, Msg2("10", 0, "other.example", "x"));
  EXPECT_EQ(FindSession(41)->Peer(), "other.example");
}

TEST_F(DispatcherTest, Command12RecordsTheRequest) {
  SetTestRunnerStarter(RecordingStarter);
  Choose(7);
  FindSession(7)->SetProxy(true);
  const std::string m = Msg("12", 3, 0, 0, "&testtype=voip&sid=abc");
  EXPECT_TRUE(Page(7, m).empty());
  EXPECT_EQ(StatusCodesText(), "0013");
  Page(7, m);  // a second request starts a second runner
  g_starterResult = 0;  // a failed start: the dispatcher frees the request, nothing is sent
  EXPECT_TRUE(Page(7, m).empty());
  std::lock_guard<std::mutex> g(g_requestsLock);
  ASSERT_EQ(g_requests.size(), 3u);
  for (const TestRequest& r : g_requests) {
    EXPECT_EQ(r.owner, dispatcher_.get());
    EXPECT_EQ(r.text, m);
    EXPECT_EQ(r.proxy, 1);
    EXPECT_EQ(r.socket, 7u);
  }
}

TEST_F(DispatcherTest, Command12WithoutARunnerSendsNothing) {
  Choose(7);
  EXPECT_TRUE(Page(7, Msg("12", 0, 0, 0, "&testtype=speed")).empty());
  EXPECT_EQ(StatusCodesText(), "0013");
}

TEST_F(DispatcherTest, Command13SendsOnlyARegularFileOfThatName) {
  Choose(7);
  mkdir("test.txt", 0700);  // a directory of that name is not sent
  EXPECT_TRUE(Page(7, Msg("13", 0, 0, 0)).empty());
  rmdir("test.txt");
  ASSERT_EQ(mkfifo("test.txt", 0600), 0);  // nor a FIFO, and it must not block
  EXPECT_TRUE(Page(7, Msg("13", 0, 0, 0)).empty());
  unlink("test.txt");
  { std::ofstream("test.txt", std::ios::binary) << ""; }
  EXPECT_EQ(Page(7, Msg("13", 0, 0, 0)), Out{"Skt=7>"});
  std::string big(200000, 'q');
  big[123456] = '\0';
  { std::ofstream("test.txt", std::ios::binary) << big; }
  EXPECT_EQ(Page(7, Msg("13", 0, 0, 0)), Out{"Skt=7>" + big});
}

TEST_F(DispatcherTest, Command14DelayIsClampedAndObservesStop) {
  Choose(7);
  // A delay far beyond the clamp: a stop ends the wait, and no answer follows.
  const auto start = std::chrono::steady_clock::now();
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    StopPageCommandWaits();
  });
  EXPECT_TRUE(Page(7, Msg2("14", 0, "2000000000", "1")).empty());
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // While stopped, a delayed echo does not wait at all.
  EXPECT_TRUE(Page(7, Msg2("14", 0, "5000", "2")).empty());
  ResumePageCommandWaits();
  // A negative delay counts as none; a short one is waited for.
  EXPECT_EQ(Page(7, Msg2("14", 0, "-500", "3")), Out{"Skt=7>%%0101001100140200003"});
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Page(7, Msg2("14", 0, "120", "4")), Out{"Skt=7>%%0101001100140200004"});
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(120));
}

TEST_F(DispatcherTest, Command16ReencodesTheQuery) {
  RecordingHttpServer http;
  Choose(7, http.HostPort());
  Page(7, Msg2("16", 0, "", "/tallyrun/vqs/q.js?a=1&b=x%2Fy&c=~"));
  Page(7, Msg2("16", 0, "", "/tallyrun/e.js?"));  // an empty query becomes "Z"
  Page(7, Msg2("16", 0, "", "/tallyrun/noquery.js"));  // no '?': nothing
  const auto lines = http.RequestLines(2, 5000);
  ASSERT_EQ(lines.size(), 2u);
  std::vector<std::string> sorted = lines;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted[0], "GET /tallyrun/e.js?Z HTTP/1.1");
  EXPECT_EQ(sorted[1], "GET /tallyrun/vqs/q.js?a=1&b=x%2Fy&c=~ HTTP/1.1");
  EXPECT_TRUE(http.RequestLines(3, 300).size() == 2u);
  const std::string log = ReadFile(WorkDir() + "/log.txt");
  EXPECT_NE(log.find("Encoded: a%3d1%26b%3dx%252Fy%26c%3d%7e\n"), std::string::npos);
  EXPECT_NE(log.find("Decoded: a=1&b=x%2Fy&c=~\n"), std::string::npos);
  WaitSent(2, 5000);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // relay threads end
}

TEST_F(DispatcherTest, UrlCodec) {
  const LPBTestInstance& d = *dispatcher_;
  EXPECT_EQ(d.UrlEncode(""), "Z");
  EXPECT_EQ(d.UrlDecode(""), "Z");
  EXPECT_EQ(d.UrlEncode("a b/c?"), "a+b/c%3f");
  EXPECT_EQ(d.UrlEncode("\n"), "%0a");
  EXPECT_EQ(d.UrlEncode("\xE9\xFF"), "%e9%ff");
  EXPECT_EQ(d.UrlEncode(std::string(1, '\0')), "%00");
  EXPECT_EQ(d.UrlDecode("a+b%2fc%3F"), "a b/c?");
  EXPECT_EQ(d.UrlDecode("100%"), "100%");    // '%' at the end
  EXPECT_EQ(d.UrlDecode("%4"), "%4");        // one digit only
  EXPECT_EQ(d.UrlDecode("%zz%41"), "%zzA");  // not hex: copied, decoding goes on
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    std::string text(1 + random() % 64, '\0');
    for (char& c : text) c = static_cast<char>(random() & 0xFF);
    const std::string encoded = d.UrlEncode(text);
    for (size_t i = 0; i < encoded.size(); ++i) {
      if (encoded[i] != '%') continue;
      ASSERT_LT(i + 2, encoded.size());
      ASSERT_TRUE(isxdigit(static_cast<unsigned char>(encoded[i + 1])) &&
                  !isupper(static_cast<unsigned char>(encoded[i + 1])));
      ASSERT_TRUE(isxdigit(static_cast<unsigned char>(encoded[i + 2])) &&
                  !isupper(static_cast<unsigned char>(encoded[i + 2])));
    }
    ASSERT_EQ(d.UrlDecode(encoded), text);
  }
}

TEST_F(DispatcherTest, AccessCodeIsASetting) {
  setenv("LPA_ACCESS_CODE", "fromenv123", 1);
  EXPECT_EQ(Page(3, Msg("09", 248, 20, 0, "fromenv123")), Out{"Skt=3>%%010100025101000000"});
  SetAccessCodeSetting("set-by-call");
  EXPECT_EQ(Page(3, Msg("09", 248, 20, 0, "fromenv123")), Out{"Skt=3>%%010100055201000000"});
  EXPECT_EQ(Page(3, Msg("09", 248, 20, 0, "set-by-call")), Out{"Skt=3>%%010100025101000000"});
  // Field 1 ends at B: the code must be exactly field 1.
  EXPECT_EQ(Page(3, Msg("09", 248, 20, 31, "set-by-callXYZ")),
            Out{"Skt=3>%%010100025101000000"});
  unsetenv("LPA_ACCESS_CODE");
  ClearAccessCodeSetting();
  EXPECT_EQ(ReadFile(WorkDir() + "/log.txt").find("set-by-call"), std::string::npos);
  EXPECT_EQ(ReadFile(WorkDir() + "/log.txt").find(AccessCodeSetting()), std::string::npos);
}

TEST_F(DispatcherTest, LogUploadPathEncodesTheEnvelope) {
  struct Case {
    std::string envelope, path;
  } cases[] = {
      {"Skt=7>%%0101000999010200005.60", "/tallyrun/lpalog?Skt=7%3E%25%250101000999010200005.60"},
      {"Skt=1>a b\"c#d<e>f", "/tallyrun/lpalog?Skt=1%3Ea%20b%22c%23d%3Ce%3Ef"},
      {std::string("Skt=1>\r\n\t\x7F\x80\xFF", 12), "/tallyrun/lpalog?Skt=1%3E%0D%0A%09%7F%80%FF"},
      {"Skt=1>&x=1/?ok~", "/tallyrun/lpalog?Skt=1%3E&x=1/?ok~"},
      {"Skt=1>filename=/tallyrun/a.bin&data=", "/tallyrun/lpalog?Bin%20File%20Sent"},
  };
  for (const Case& c : cases) EXPECT_EQ(LPBTestInstance::LogUploadPath(c.envelope), c.path);
}

TEST_F(DispatcherTest, LogChannelUploadsEveryMessageAndStillSendsIt) {
  RecordingHttpServer http;
  SetLogServerAddressSetting(http.HostPort());
  dispatcher_ = std::make_unique<LPBTestInstance>();  // copies the setting when made
  EXPECT_EQ(dispatcher_->LogHost(), http.HostPort());
  Choose(7, http.HostPort());
  EXPECT_EQ(Page(7, "!!010100000099000000"), Out{"Skt=7>%%0101000999010200005.60"});
  dispatcher_->SendToSocket(7, "msgtype=filedata&filename=/tallyrun/x.bin&data=00");
  EXPECT_EQ(TakeSent(), Out{"Skt=7>msgtype=filedata&filename=/tallyrun/x.bin&data=00"});
  const auto lines = http.RequestLines(2, 5000);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "GET /tallyrun/lpalog?Skt=7%3E%25%250101000999010200005.60 HTTP/1.1");
  EXPECT_EQ(lines[1], "GET /tallyrun/lpalog?Bin%20File%20Sent HTTP/1.1");
  // Another page is no log channel.
  Page(8, "!!010100000099000000");
  EXPECT_EQ(http.RequestLines(3, 300).size(), 2u);
}

TEST_F(DispatcherTest, LogChannelWithItsServerDownStillReachesThePage) {
  SetLogServerAddressSetting("127.0.0.1:1");  // nothing listens there
  dispatcher_ = std::make_unique<LPBTestInstance>();
  Choose(7, "127.0.0.1:1");
  EXPECT_EQ(Page(7, "!!010100000099000000"), Out{"Skt=7>%%0101000999010200005.60"});
}

TEST_F(DispatcherTest, EmptyLogServerSettingMarksNoPage) {
  SetLogServerAddressSetting("");
  dispatcher_ = std::make_unique<LPBTestInstance>();
  EXPECT_EQ(Page(7, "!!010100000099000000"), Out{"Skt=7>%%0101000999010200005.60"});
}

TEST_F(DispatcherTest, StatusTextsTakeOnlyTwoCharacters) {
  SetTestStatusCodes("02", "04");
  SetCurrentTestTypeCode("123");
  SetAgentStatusCode("");
  SetAgentStatusCode(nullptr);
  EXPECT_EQ(StatusCodesText(), "0204");
  SetAgentStatusCode("07");
  EXPECT_EQ(GetCurrentTestTypeCode(), "02");
  EXPECT_EQ(GetAgentStatusCode(), "07");
  EXPECT_EQ(Page(1, "!!010100000008000000"), Out{"Skt=1>%%0101001100080200000207"});
}

TEST_F(DispatcherTest, RandomInputNeverThrowsOrAnswersGarbage) {
  std::mt19937 random(11);
  const std::string alphabet = "!%0123456789>Skt=&*/?";
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    if (round % 2 == 0) text = "!!0101000";
    const size_t n = random() % 40;
    for (size_t i = 0; i < n; ++i) {
      text.push_back(round % 3 == 0 ? static_cast<char>(random() & 0xFF)
                                    : alphabet[random() % alphabet.size()]);
    }
    // Commands 11 and 16 start relays and 14 may wait: left out.
    if (text.find("11") != std::string::npos || text.find("14") != std::string::npos ||
        text.find("16") != std::string::npos)
      continue;
    dispatcher_->HandleMessage("Skt=5>" + text);
    for (const std::string& e : TakeSent()) {
      ASSERT_EQ(e.rfind("Skt=5>%%", 0), 0u) << e;
    }
  }
}

}  // namespace
