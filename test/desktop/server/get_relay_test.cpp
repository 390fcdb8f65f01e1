#include "desktop/server/get_relay.h"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/server/dispatcher.h"
#include "desktop/server/page_session.h"
#include "desktop/server/bridges.h"
#include "engine/runtime/codec.h"
#include "test/peers/static_http_server.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Sent {
  std::string envelope;
  Clock::time_point at;
};
std::mutex gSentMutex;
std::vector<Sent> gSent;

void CaptureSent(const std::string& envelope) {
  std::lock_guard<std::mutex> lock(gSentMutex);
  gSent.push_back({envelope, Clock::now()});
}

std::vector<Sent> TakeSent() {
  std::lock_guard<std::mutex> lock(gSentMutex);
  std::vector<Sent> out;
  out.swap(gSent);
  return out;
}

size_t SentCount() {
  std::lock_guard<std::mutex> lock(gSentMutex);
  return gSent.size();
}

constexpr uint32_t kSocket = 777;
const std::string kPrefix = "Skt=777>";

// Field 2 of a "%%" message: from the offset in positions 17-19.
std::string Field2(const std::string& message) {
  int b = std::stoi(message.substr(17, 3));
  return message.substr(static_cast<size_t>(b));
}
std::string Field1(const std::string& message) {
  int a = std::stoi(message.substr(14, 3));
  int b = std::stoi(message.substr(17, 3));
  return message.substr(static_cast<size_t>(a), static_cast<size_t>(b - a));
}

std::string Head(const std::string& path, const char* format, size_t length, size_t start,
                 size_t size, const char* eof) {
  return "msgtype=filedata&filename=" + path + "&format=" + format +
         "&length=" + std::to_string(length) + "&chunkstart=" + std::to_string(start) +
         "&chunksize=" + std::to_string(size) + "&eof=" + eof + "&data=";
}

const std::string kActionError =
    "%%010100040001020000An error occurred when trying to initiate the requested end of test "
    "action.";

class GetRelayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = new std::string(peers::MakeTempDir("lpa-relay-work"));
    ASSERT_EQ(chdir(work_->c_str()), 0);  // log.txt lands here
    root_ = new std::string(peers::MakeTempDir("lpa-relay-www"));
    const std::string& r = *root_;
    peers::WriteTreeFile(r, "tallyrun/x.txt", "Hello, page!");  // 12 printable bytes
    std::string big(12000000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    peers::WriteTreeFile(r, "tallyrun/large.dat", big);
    peers::WriteTreeFile(r, "tallyrun/blob.dat", std::string("ab\0c\xff\x7f" "z", 7));
    peers::WriteTreeFile(r, "tallyrun/high.dat", std::string("caf\xe9", 4));
    peers::WriteTreeFile(r, "tallyrun/empty.txt", "");
    peers::WriteTreeFile(r, "tallyrun/vqs/bin.cfg", "12");
    peers::WriteTreeFile(r, "tallyrun/ticket.txt", "a,,n");
    peers::WriteTreeFile(r, "tallyrun/ticket2.txt", "a,b,y,z");
    peers::WriteTreeFile(r, "secret.txt", "outside the tree");
    server_ = new peers::StaticHttpServer(r);
    ASSERT_GT(server_->port(), 0);
  }
  static void TearDownTestSuite() {
    delete server_;
    peers::RemoveTree(*root_);
    delete root_;
    if (chdir("/") == 0) peers::RemoveTree(*work_);
    delete work_;
  }
  void SetUp() override {
    ClearSessionsForTest();
    SetSendPageTextOverride(CaptureSent);
    dispatcher_ = std::make_unique<LPBTestInstance>();
    session_ = FindOrCreateSession(kSocket);
    session_->SetPeer(server_->hostPort());
    session_->SetAllowed(true);
    TakeSent();
  }
  void TearDown() override {
    if (HasFailure()) {
      printf("server %s log:\n%s\nlog.txt:\n%s\n", server_->hostPort().c_str(),
             server_->RequestLog().c_str(), peers::ReadWholeFile("log.txt").c_str());
    }
    dispatcher_.reset();
    SetSendPageTextOverride(nullptr);
    ClearSessionsForTest();
  }

  // One relay, run to its end on this thread; the messages without their envelope.
  std::vector<std::string> Relay(const std::string& url, const std::string& host = "") {
    CGetParams params(dispatcher_.get(), host.empty() ? session_->Peer() : host, url, kSocket);
    dispatcher_->RelayGet(params);
    std::vector<std::string> out;
    for (const Sent& s : TakeSent()) {
      EXPECT_EQ(s.envelope.compare(0, kPrefix.size(), kPrefix), 0);
      out.push_back(s.envelope.substr(kPrefix.size()));
    }
    return out;
  }

  static std::string* root_;
  static std::string* work_;
  static peers::StaticHttpServer* server_;
  std::unique_ptr<LPBTestInstance> dispatcher_;
  PageSessionPtr session_;
};
std::string* GetRelayTest::root_ = nullptr;
std::string* GetRelayTest::work_ = nullptr;
peers::StaticHttpServer* GetRelayTest::server_ = nullptr;

TEST(GetRelayHelpers, PathsNamesAndSafety) {
  EXPECT_EQ(RelayPath("x.txt"), "/tallyrun/x.txt");
  EXPECT_EQ(RelayPath("http://h/tallyrun/a/b.js"), "/tallyrun/a/b.js");
  EXPECT_EQ(RelayPath("/tallyrun/tallyrun/y"), "/tallyrun/tallyrun/y");
  EXPECT_EQ(PathFileName("/tallyrun/a/b.js"), "b.js");
  EXPECT_EQ(PathFileName("/tallyrun/a/"), "");
  EXPECT_EQ(PathFileName("plain"), "plain");
  EXPECT_TRUE(HasActionText("/tallyrun/actiontext.js"));
  EXPECT_FALSE(HasActionText("/tallyrun/action_text.js"));

  struct {
    const char* path;
    bool safe;
  } paths[] = {
      {"/tallyrun/x.txt", true},
      {"/tallyrun/a/b.js?sid=1&t=2", true},
      {"/tallyrun/..x/x..y/...", true},  // dots inside names are fine
      {"/tallyrun/../secret.txt", false},
      {"/tallyrun/a/..", false},
      {"/tallyrun/./x.txt", false},
      {"/tallyrun/%2e%2E/secret.txt", false},
      {"/tallyrun/.%2e/secret.txt", false},
      {"/tallyrun/..\\secret.txt", false},
      {"/tallyrun/..%2fsecret.txt", false},
      {"/tallyrun/a%2F%2E%2E%5Csecret.txt", false},
      {"/tallyrun/a%2fb.txt?x=../y", true},  // query text is not a path
      {"/tallyrun/%", true},
      {"/tallyrun/x.txt HTTP/1.1", false},
      {"/tallyrun/x.txt\r\nHost: other", false},
      {"/tallyrun/x\n", false},
      {"/tallyrun/x\t", false},
      {"/tallyrun/\x7f", false},
      {"/tallyrun/caf\xc3\xa9", false},
  };
  for (const auto& p : paths) EXPECT_EQ(IsRelayPathSafe(p.path), p.safe) << p.path;

  // The longest path whose payload head still fits three digits.
  std::string fits = "/tallyrun/" + std::string(800, 'a');
  EXPECT_TRUE(RelayPathFitsHeads(fits));
  EXPECT_FALSE(RelayPathFitsHeads("/tallyrun/" + std::string(900, 'a')));
}

TEST(GetRelayHelpers, TicketProxyFlag) {
  ClearSessionsForTest();
  PageSessionPtr s = FindOrCreateSession(99);
  struct {
    const char* reply;
    bool proxy;
  } cases[] = {{"a,b,n", false}, {"a,,n", false}, {"a,b,y", true}, {"a,b,", false},
               {"a,b", false},   {"", false},     {"a,b,N,x", true}};
  for (const auto& c : cases) {
    s->SetProxy(!c.proxy);
    ApplyTicketProxyFlag(c.reply, s.get());
    EXPECT_EQ(s->Proxy(), c.proxy) << c.reply;
  }
  ApplyTicketProxyFlag("a,b,y", nullptr);  // no session: nothing happens
  ClearSessionsForTest();
}

TEST_F(GetRelayTest, TwelveByteFileIsOneExactMessage) {
  std::vector<std::string> sent = Relay("x.txt");
  ASSERT_EQ(sent.size(), 1u);
  std::string payload = Head("/tallyrun/x.txt", "string", 12, 0, 12, "yes");
  EXPECT_EQ(sent[0], "%%010100020021020" + std::to_string(payload.size() + 20) + payload +
                         "Hello, page!");
  EXPECT_EQ(Field2(sent[0]), "Hello, page!");
  // A full URL and a "tallyrun/" path give the same fetch.
  EXPECT_EQ(Relay("http://ignored.example/tallyrun/x.txt"), sent);
}

TEST_F(GetRelayTest, LargeFileGoesInThreeChunksApart) {
  CGetParams params(dispatcher_.get(), session_->Peer(), "large.dat", kSocket);
  dispatcher_->RelayGet(params);
  std::vector<Sent> sent = TakeSent();
  ASSERT_EQ(sent.size(), 3u);
  const size_t sizes[] = {5000000, 5000000, 2000000};
  const char* eofs[] = {"no", "no", "yes"};
  std::string whole;
  for (size_t i = 0; i < 3; ++i) {
    std::string m = sent[i].envelope.substr(kPrefix.size());
    EXPECT_EQ(m.substr(0, 17), "%%010100020021020");
    EXPECT_EQ(Field1(m), Head("/tallyrun/large.dat", "string", 12000000, i * 5000000, sizes[i],
                              eofs[i]));
    std::string data = Field2(m);
    EXPECT_EQ(data.size(), sizes[i]);
    whole += data;
    if (i > 0) {
      auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(sent[i].at -
                                                                       sent[i - 1].at);
      EXPECT_GE(gap.count(), 95) << "chunks are paced";
    }
  }
  EXPECT_EQ(whole, peers::ReadWholeFile(*root_ + "/tallyrun/large.dat"));
}

TEST_F(GetRelayTest, BinaryBodiesTravelAsUpperCaseHex) {
  std::vector<std::string> sent = Relay("blob.dat");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Field1(sent[0]), Head("/tallyrun/blob.dat", "binary", 7, 0, 7, "yes"));
  EXPECT_EQ(Field2(sent[0]), "61620063FF7F7A");
  // One byte of 0x80 or above is enough.
  sent = Relay("high.dat");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Field1(sent[0]), Head("/tallyrun/high.dat", "binary", 4, 0, 4, "yes"));
  EXPECT_EQ(Field2(sent[0]), "636166E9");
}

TEST_F(GetRelayTest, FailuresGiveTheirMessages) {
  // 404 of a/b.js: 53 characters of text, so field 2 starts at 073.
  std::vector<std::string> sent = Relay("a/b.js");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], "%%010100051001020073b.js failed to resolve (404). Click for further help." +
                         RelayFailureHelpLink() + "404;b.js");
  // An "actiontext" path gets the 400 instead.
  EXPECT_EQ(Relay("actiontext.js"), std::vector<std::string>{kActionError});
  // An empty 200 reply: the page hears nothing.
  EXPECT_TRUE(Relay("empty.txt").empty());
  // A server that is down: status 0.
  std::string down = "127.0.0.1:" + std::to_string(peers::UnusedLoopbackPort());
  session_->SetPeer(down);
  sent = Relay("x.txt", down);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], "%%010100051001020072x.txt failed to resolve (0). Click for further help." +
                         RelayFailureHelpLink() + "0;x.txt");
}

TEST_F(GetRelayTest, SessionHostReadAtFetchTimeAndMissingSession) {
  // The host of the request is stale; the session's host now is what is fetched.
  std::string down = "127.0.0.1:" + std::to_string(peers::UnusedLoopbackPort());
  std::vector<std::string> sent = Relay("x.txt", down);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Field2(sent[0]), "Hello, page!");
  // No page session for the socket: nothing fetched, nothing sent.
  std::string before = server_->RequestLog();
  CGetParams params(dispatcher_.get(), server_->hostPort(), "x.txt", 31337);
  dispatcher_->RelayGet(params);
  EXPECT_EQ(SentCount(), 0u);
  EXPECT_EQ(server_->RequestLog(), before);
}

TEST_F(GetRelayTest, StatusTextsForBinAndVqsPaths) {
  SetTestStatusCodes("02", "05");
  Relay("vqs/bin.cfg");
  EXPECT_EQ(StatusCodesText(), "0012");
  SetTestStatusCodes("02", "05");
  Relay("bin-missing.js");
  EXPECT_EQ(StatusCodesText(), "0011");
}

TEST_F(GetRelayTest, TicketReplySetsTheProxyFlag) {
  session_->SetProxy(true);
  ASSERT_EQ(Relay("ticket.txt").size(), 1u);
  EXPECT_FALSE(session_->Proxy());
  ASSERT_EQ(Relay("ticket2.txt").size(), 1u);
  EXPECT_TRUE(session_->Proxy());
}

TEST_F(GetRelayTest, UnsafeOrOverlongPathsAreRefusedUnfetched) {
  const std::string before = server_->RequestLog();
  const char* urls[] = {"../secret.txt", "a/../../secret.txt", "%2e%2e/secret.txt",
                        "x.txt\r\nX-Injected: 1", "x.txt HTTP/1.0", "x\ttxt"};
  for (const char* url : urls) {
    EXPECT_EQ(Relay(url), std::vector<std::string>{kActionError}) << url;
  }
  EXPECT_EQ(Relay(std::string(900, 'a') + ".txt"), std::vector<std::string>{kActionError});
  EXPECT_EQ(server_->RequestLog(), before) << "nothing reached the server";
  EXPECT_EQ(peers::CountRequests(server_->RequestLog(), "/secret.txt"), 0);
}

TEST_F(GetRelayTest, RedirectsStayOnTheChosenServer) {
  // Connection 0 sends the page elsewhere (another loopback host, same port); connection 1
  // would answer there, and must never be asked.
  const std::string script = R"({"connections": [
    {"steps": [{"op": "read_request"},
               {"op": "send", "data": "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.2:{port}/tallyrun/x.txt\r\nContent-Length: 0\r\n\r\n"}]},
    {"steps": [{"op": "read_request"},
               {"op": "send", "data": "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstolen"}]}]})";
  peers::ScriptedHttpServer other(LPA_SOURCE_DIR, script, "127.0.0.1,127.0.0.2");
  ASSERT_GT(other.port(), 0);
  std::string host = "127.0.0.1:" + std::to_string(other.port());
  session_->SetPeer(host);
  std::vector<std::string> sent = Relay("x.txt", host);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].substr(0, 17), "%%010100051001020");
  EXPECT_NE(sent[0].find("x.txt failed to resolve (302)"), std::string::npos) << sent[0];
  EXPECT_NE(other.Request(0).find("GET /tallyrun/x.txt HTTP/1.1\r\n"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(other.HadConnection(1)) << "the redirect to another host was followed";

  // A redirect on the same server is followed.
  const std::string same = R"({"connections": [
    {"steps": [{"op": "read_request"},
               {"op": "send", "data": "HTTP/1.1 301 Moved\r\nLocation: /tallyrun/y.txt\r\nContent-Length: 0\r\n\r\n"}]},
    {"steps": [{"op": "read_request"},
               {"op": "send", "data": "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nyes"}]}]})";
  peers::ScriptedHttpServer local(LPA_SOURCE_DIR, same);
  ASSERT_GT(local.port(), 0);
  host = "127.0.0.1:" + std::to_string(local.port());
  session_->SetPeer(host);
  sent = Relay("x.txt", host);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Field2(sent[0]), "yes");
  EXPECT_NE(local.Request(1).find("GET /tallyrun/y.txt HTTP/1.1\r\n"), std::string::npos);
}

TEST_F(GetRelayTest, ForbiddenAndOversizedReplies) {
  const std::string script = R"({"connections": [
    {"steps": [{"op": "read_request"},
               {"op": "send", "data": "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"}]},
    {"steps": [{"op": "read_request"},
               {"op": "send", "data": "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"}]},
    {"steps": [{"op": "read_request"},
               {"op": "send", "data": "HTTP/1.1 200 OK\r\nContent-Length: 2000000000\r\n\r\n"},
               {"op": "sleep", "ms": 3000}]}]})";
  peers::ScriptedHttpServer server(LPA_SOURCE_DIR, script);
  ASSERT_GT(server.port(), 0);
  std::string host = "127.0.0.1:" + std::to_string(server.port());
  session_->SetPeer(host);
  EXPECT_EQ(Relay("js/initiate.js", host),
            std::vector<std::string>{
                "%%010100050401020155Web tests for public users have not been permitted. To "
                "learn why please contact the test provider. To learn more about this click "
                "here." +
                RelayForbiddenHelpLink()});
  EXPECT_TRUE(Relay("other.js", host).empty());  // any other 403: silence
  // A body above the cap is refused at its header, not read.
  auto start = Clock::now();
  std::vector<std::string> sent = Relay("huge.dat", host);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("huge.dat failed to resolve (413)"), std::string::npos) << sent[0];
}

TEST_F(GetRelayTest, StartGetRelayRunsOnItsOwnThread) {
  dispatcher_->StartGetRelay(session_.get(), "x.txt");
  for (int i = 0; i < 1000 && SentCount() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<Sent> sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Field2(sent[0].envelope.substr(kPrefix.size())), "Hello, page!");
  std::string log = peers::ReadWholeFile("log.txt");
  EXPECT_NE(log.find("RV for /tallyrun/x.txt is 200\n"), std::string::npos) << log;
}

}  // namespace
