#include "desktop/drivers/test_runner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/server/dispatcher.h"
#include "desktop/server/page_session.h"
#include "desktop/server/web_server.h"
#include "desktop/server/bridges.h"
#include "engine/runtime/config_record.h"
#include "engine/runtime/identity.h"
#include "engine/runtime/log.h"
#include "test/common/page_client.h"
#include "test/common/temp_dir.h"
#include "test/common/wait.h"
#include "test/desktop/drivers/fake_driver.h"

namespace {

using fake::Script;
using fake::Step;
using Lines = std::vector<std::string>;

const std::string kStart = "%%010100010100020000";
const std::string kInitialising = "%%010100010100000000";
const std::string kConnecting = "%%010100010200000000";
const std::string kWaiting = "%%010100010300000000";
const std::string kProgress = "%%010100010401020023";

// The working directory of the whole test program: log.txt lands there.
const std::string& WorkDir() { return test_common::EnterWorkDir("lpa-runner-test"); }

std::string ReadDebugLog() { return test_common::ReadFile(WorkDir() + "/log.txt"); }

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

using test_common::WaitFor;

Step S(int state, int passes = 1, int pct = 0, std::string detail = "", int64_t seconds = -1,
       int lastError = INT_MIN) {
  Step s;
  s.state = state;
  s.passes = passes;
  s.pct = pct;
  s.detail = std::move(detail);
  s.seconds = seconds;
  s.lastError = lastError;
  return s;
}

const DriverEntry kFakeEntry = {"fake", "42", fake::Factory};

class RunLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WorkDir();
    ClearSessionsForTest();
    ClearDefaultTestServerSetting();
    ReportToTestServer.store(1);
    SetSendPageTextOverride(fake::CaptureToJournal);
    SetRunLoopSecondsForTest(fake::SecondsSource);
    fake::Seconds().store(100);
    SetLastEngineError(0);
    SetTestStatusCodes("00", "13");  // as the dispatcher leaves them for a new runner
    fake::TakeJournal();
  }
  void TearDown() override {
    SetTestDriverEntryForTest(nullptr);
    SetInterfaceTypeThreadRoutine(nullptr);
    SetRunLoopSecondsForTest(nullptr);
    SetSendPageTextOverride(nullptr);
    ClearSessionsForTest();
  }

  TestRequest Request(const std::string& text, uint32_t socket = 41) {
    TestRequest r;
    r.owner = &dispatcher_;
    r.text = text;
    r.socket = socket;
    return r;
  }

  LPBTestInstance dispatcher_;
};

TEST_F(RunLoopTest, FullRunGivesExactMessagesRepeatsAndStatuses) {
  Script script;
  script.startText = "st=go";
  script.steps = {
      S(TEST_STATE_INITIALISING, 2),
      S(TEST_STATE_CONNECTING, 2),
      S(TEST_STATE_WAITING, 1),
      S(TEST_STATE_TESTING, 1, 42, "", 100),  // new text: sent at once
      S(TEST_STATE_TESTING, 3, 42),           // same second: not again
      S(TEST_STATE_TESTING, 1, 42, "", 101),  // a second on: counter becomes 1
      S(TEST_STATE_TESTING, 1, 42),           // ... and the next pass repeats it
      S(TEST_STATE_TESTING, 2, 42),           // repeat time moved: quiet again
      S(TEST_STATE_TESTING, 1, 42, "", 103),  // counter 2, no send
      S(TEST_STATE_TESTING, 1, 50, "cbw=5300"),  // changed: sent, repeat time kept
      S(TEST_STATE_TESTING, 1, 50, "cbw=5300"),  // counter still above 0: repeated at once
      S(TEST_STATE_PROCESSING, 2),
      S(TEST_STATE_REPORTING, 2),
      S(TEST_STATE_COMPLETE),
  };
  TestRequest request = Request("testtype=fake");
  fake::FakeDriver driver(request, script);
  driver.RunLoop("abc");

  const Lines expected = {
      "init 41 sid=abc server=testserver.lpa.invalid report=testserver.lpa.invalid",
      "start 41",
      "send 41 " + kStart + "st=go",
      "send 41 " + kInitialising,
      "send 41 " + kInitialising,
      "send 41 " + kConnecting,
      "send 41 " + kConnecting,
      "send 41 " + kWaiting,
      "send 41 " + kProgress + "042",
      "send 41 " + kProgress + "042",
      "send 41 " + kProgress + "050cbw=5300",
      "send 41 " + kProgress + "050cbw=5300",
      "send 41 " + kProgress + "095",
      "send 41 " + kProgress + "095",
      "complete 41 status=07",
  };
  EXPECT_EQ(fake::TakeJournal(), expected);
  EXPECT_EQ(driver.completions(), 1);
  EXPECT_EQ(GetAgentStatusCode(), "07");
  EXPECT_EQ(GetCurrentTestTypeCode(), "00");

  // Status as each pass began: "13" until testing, "04" while testing and processing,
  // "06" once reporting.
  const Lines& st = driver.statuses();
  ASSERT_EQ(st.size(), 21u);
  EXPECT_EQ(st[5], "13");   // first testing pass
  EXPECT_EQ(st[6], "04");
  EXPECT_EQ(st[17], "04");  // second processing pass
  EXPECT_EQ(st[19], "06");  // second reporting pass
  EXPECT_EQ(st[20], "06");  // the complete pass
}

TEST_F(RunLoopTest, EndingStates) {
  struct {
    const char* name;
    int state;
    int lastError;
    Lines tail;           // after start and the testing message
    const char* status;   // at the end
    int completions;
    const char* logLine;
  } cases[] = {
      {"failed", TEST_STATE_FAILED, ERR_SERVER_BUSY,
       {"send 41 " + ErrorMessageForCode(ERR_SERVER_BUSY), "complete 41 status=04"}, "08", 1,
       "Test Failed. Error: Server Busy\n"},
      {"failed-0", TEST_STATE_FAILED, 0,
       {"send 41 %%010100040001020000The test didn't complete as expected: No Error",
        "complete 41 status=04"},
       "08", 1, "Test Failed. Error: No Error\n"},
      {"terminated", TEST_STATE_TERMINATED, ERR_TERMINATED, {}, "09", 0,
       "Test Terminated. Error: Unknown Error\n"},
      {"invalid", TEST_STATE_INVALID, ERR_DNS_LOOKUP, {}, "00", 0,
       "Test Invalid. Error: DNS lookup failed\n"},
  };
  for (const auto& c : cases) {
    SetTestStatusCodes("00", "13");
    fake::TakeJournal();  // the last case's driver has gone since
    Script script;
    script.steps = {S(TEST_STATE_TESTING, 1, 7), S(c.state, 1, 7, "", -1, c.lastError)};
    TestRequest request = Request("testtype=fake");
    fake::FakeDriver driver(request, script);
    driver.RunLoop("LPA");
    Lines expected = {"init 41 sid=LPA server=testserver.lpa.invalid "
                      "report=testserver.lpa.invalid",
                      "start 41", "send 41 " + kStart, "send 41 " + kProgress + "007"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(fake::TakeJournal(), expected) << c.name;
    EXPECT_EQ(GetAgentStatusCode(), c.status) << c.name;
    EXPECT_EQ(driver.completions(), c.completions) << c.name;
    EXPECT_EQ(driver.passes(), 2) << c.name;  // the ending pass is the last
    EXPECT_TRUE(Contains(ReadDebugLog(), c.logLine)) << c.name;
  }
}

TEST_F(RunLoopTest, InitOrStartFailureSendsNothingAndKeepsTheStatus) {
  struct {
    int init;
    int start;
    Lines journal;
    const char* logLine;
  } cases[] = {
      {ERR_INVALID_PARAM, 0, {"init 41 sid=s server=h report=h"},
       "Test Init Failed. Error: Invalid test parameter(s)\n"},
      {0, ERR_THREAD_START, {"init 41 sid=s server=h report=h", "start 41"},
       "Test Start Failed. Error: Failed to create test thread\n"},
  };
  for (const auto& c : cases) {
    SetTestStatusCodes("00", "13");
    fake::TakeJournal();  // the last case's driver has gone since
    Script script;
    script.initResult = c.init;
    script.startResult = c.start;
    script.steps = {S(TEST_STATE_COMPLETE)};
    SetDefaultTestServerSetting("h");
    TestRequest request = Request("testtype=fake");
    fake::FakeDriver driver(request, script);
    driver.RunLoop("s");
    EXPECT_EQ(fake::TakeJournal(), c.journal) << c.init << " " << c.start;
    EXPECT_EQ(driver.passes(), 0);
    EXPECT_EQ(driver.completions(), 0);
    EXPECT_EQ(GetAgentStatusCode(), "13");
    EXPECT_TRUE(Contains(ReadDebugLog(), c.logLine));
  }
}

TEST_F(RunLoopTest, NestedRunKeepsItsOwnProgressState) {
  // A driver that runs a second direction from OnTestComplete: the inner loop starts with an
  // empty last progress text, so its first "042" goes out although the outer one sent it.
  class TwoWay : public fake::FakeDriver {
   public:
    TwoWay(const TestRequest& r, const Script& s) : FakeDriver(r, s) {}
    void OnTestComplete() override {
      FakeDriver::OnTestComplete();
      if (++runs_ == 1) RunLoop("inner");
    }
    int runs_ = 0;
  };
  Script script;
  script.steps = {S(TEST_STATE_TESTING, 1, 42), S(TEST_STATE_COMPLETE),
                  S(TEST_STATE_TESTING, 1, 42), S(TEST_STATE_COMPLETE)};
  TestRequest request = Request("testtype=fake");
  TwoWay driver(request, script);
  driver.RunLoop("outer");
  const Lines sent = fake::SentTo(fake::TakeJournal(), 41);
  const Lines expected = {kStart, kProgress + "042", kStart, kProgress + "042"};
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(driver.completions(), 2);
}

// ---- Execute ----

std::atomic<int> g_ifaceCalls{0};
std::mutex g_ifaceLock;
std::string g_ifaceHost;

void* RecordInterfaceHost(void* hostCopy) {
  std::unique_ptr<std::string> host(static_cast<std::string*>(hostCopy));
  {
    std::lock_guard<std::mutex> lock(g_ifaceLock);
    g_ifaceHost = *host;
  }
  ++g_ifaceCalls;
  return nullptr;
}

TEST_F(RunLoopTest, ExecuteReadsSidAndTestServer) {
  struct {
    std::string params;
    std::string sid;
    std::string server;
  } cases[] = {
      {"testtype=fake&sid=*abc", "abc", kDefaultTestServer},
      {"testtype=fake&sid=**abc&testto=127.0.0.1:8080", "*abc", "127.0.0.1:8080"},
      {"testtype=fake", "LPA", kDefaultTestServer},
      {"testtype=fake&sid=&testto=", "LPA", kDefaultTestServer},
      {"testtype=fake&sid=s1&testto=ts.example.net", "s1", "ts.example.net"},
      {"testtype=fake&testto=[::1]:9000&sid=v6", "v6", "[::1]:9000"},
  };
  SetInterfaceTypeThreadRoutine(RecordInterfaceHost);
  for (const auto& c : cases) {
    g_ifaceCalls = 0;
    fake::TakeJournal();
    Script script;
    script.steps = {S(TEST_STATE_COMPLETE)};
    TestRequest request = Request(c.params);
    fake::FakeDriver driver(request, script);
    driver.Execute();
    const Lines journal = fake::TakeJournal();
    ASSERT_FALSE(journal.empty()) << c.params;
    EXPECT_EQ(journal[0], "init 41 sid=" + c.sid + " server=" + c.server + " report=" + c.server)
        << c.params;
    EXPECT_EQ(driver.Sid(), c.sid);
    EXPECT_EQ(driver.TestServer(), c.server);
    ASSERT_TRUE(WaitFor(3000, [] { return g_ifaceCalls.load() == 1; })) << c.params;
    std::lock_guard<std::mutex> lock(g_ifaceLock);
    EXPECT_EQ(g_ifaceHost, c.server);
  }
}

TEST_F(RunLoopTest, ExecuteRestartsTheAuditLogAndTurnsConfigFilesOff) {
  InitLogBuffer(4000);
  LogString("stale text of an earlier test\n");
  ReportToTestServer.store(0);
  Script script;
  script.steps = {S(TEST_STATE_COMPLETE)};
  TestRequest request = Request("testtype=fake&testto=10.1.2.3");
  fake::FakeDriver driver(request, script);
  driver.Execute();
  EXPECT_EQ(fake::TakeJournal()[0], "init 41 sid=LPA server=10.1.2.3 report=(null)");
  EXPECT_EQ(GetConfigFilePath(), nullptr);
  std::string audit;
  ASSERT_EQ(CopyTestLogText(&audit), ERR_NONE);
  EXPECT_FALSE(Contains(audit, "stale"));
  EXPECT_TRUE(Contains(audit, "LPA Test Audit\n"));
  EXPECT_EQ(audit.compare(0, 23, "Lumoprobe API version=3"), 0) << audit;
}

TEST_F(RunLoopTest, ExecuteRefusesATestServerThatIsNotAHost) {
  const char* bad[] = {"-oProxyCommand=x", "a b", "host/path", "user@host", "h:0", "h:65536",
                       "h:80x", "[::1", "[]", ".x", "h:", "\x01h", "ho\xe9st"};
  SetInterfaceTypeThreadRoutine(RecordInterfaceHost);
  g_ifaceCalls = 0;
  for (const char* host : bad) {
    SetTestStatusCodes("00", "13");
    fake::TakeJournal();
    Script script;
    script.steps = {S(TEST_STATE_COMPLETE)};
    TestRequest request = Request(std::string("testtype=fake&testto=") + host);
    fake::FakeDriver driver(request, script);
    driver.Execute();
    const Lines expected = {"send 41 " + ErrorMessageForCode(ERR_INVALID_PARAM)};
    EXPECT_EQ(fake::TakeJournal(), expected) << host;
    EXPECT_EQ(GetAgentStatusCode(), "00") << host;
  }
  EXPECT_EQ(g_ifaceCalls.load(), 0);
  EXPECT_TRUE(IsValidTestServer(std::string(253, 'a') + ":65535"));
  EXPECT_FALSE(IsValidTestServer(std::string(262, 'a')));
}

// ---- The runner thread routine ----

TEST_F(RunLoopTest, UnknownTestTypesGetTheThreeMessages) {
  const char* texts[] = {"testtype=Speed", "testtype=speedtest", "testtype=", "sid=x",
                         "testtype=fake2", "testtype=fak"};
  SetTestDriverEntryForTest(&kFakeEntry);
  for (const char* text : texts) {
    SetTestStatusCodes("00", "13");
    auto* request = new TestRequest(Request(text));
    EXPECT_EQ(TestRunnerThread(request), nullptr);
    const Lines expected = {"send 41 %%010100010201020000", "send 41 %%010100010701020000",
                            "send 41 %%010100012001020000"};
    EXPECT_EQ(fake::TakeJournal(), expected) << text;
    EXPECT_EQ(StatusCodesText(), "0013") << text;
  }
  EXPECT_EQ(FindDriver("Speed"), nullptr);
  EXPECT_EQ(TestRunnerThread(nullptr), nullptr);
}

TEST_F(RunLoopTest, KnownTestTypeRunsTheDriverAndDeletesIt) {
  SetTestDriverEntryForTest(&kFakeEntry);
  Script script;
  script.steps = {S(TEST_STATE_INITIALISING), S(TEST_STATE_COMPLETE)};
  fake::SetNextScript(script);
  auto* request = new TestRequest(Request("testtype=fake&sid=*p1"));
  TestRunnerThread(request);
  const Lines expected = {
      "init 41 sid=p1 server=testserver.lpa.invalid report=testserver.lpa.invalid",
      "start 41",
      "send 41 " + kStart,
      "send 41 " + kInitialising,
      "complete 41 status=07",
      "deleted 41",
  };
  EXPECT_EQ(fake::TakeJournal(), expected);
  EXPECT_EQ(StatusCodesText(), "4207");
  EXPECT_EQ(fake::Alive().load(), 0);
}

class ThrowingDriver : public fake::FakeDriver {
 public:
  ThrowingDriver(const TestRequest& r) : FakeDriver(r, Script{}) {}
  int GetState() override { throw std::runtime_error("driver fault"); }
};
CLPBTest* MakeThrowing(const TestRequest& r) { return new ThrowingDriver(r); }

TEST_F(RunLoopTest, AThrowingDriverEndsItsRunnerCleanly) {
  const DriverEntry entry = {"fake", "42", MakeThrowing};
  SetTestDriverEntryForTest(&entry);
  auto* request = new TestRequest(Request("testtype=fake"));
  EXPECT_EQ(TestRunnerThread(request), nullptr);
  const Lines journal = fake::TakeJournal();
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.back(), "deleted 41");
  EXPECT_EQ(fake::Alive().load(), 0);
  EXPECT_TRUE(Contains(ReadDebugLog(), "Test runner ended early: driver fault\n"));
}

// ---- End to end: a page over the local WebSocket server ----

using test_common::PageClient;
using test_common::PageCommand;

std::atomic<LocalWebServer*> g_server{nullptr};
void RouteToServer(const std::string& envelope) {
  if (LocalWebServer* s = g_server.load()) s->RouteFrame(envelope);
}

TEST_F(RunLoopTest, PageOverWebSocketGetsTheRunnersMessages) {
  SetTestRunnerStarter(StartTestRunner);
  SetTestDriverEntryForTest(&kFakeEntry);
  Script script;
  script.steps = {S(TEST_STATE_INITIALISING), S(TEST_STATE_TESTING, 1, 42),
                  S(TEST_STATE_COMPLETE)};
  fake::SetNextScript(script);
  {
    LocalWebServer server(0, false, "127.0.0.1", &dispatcher_);
    ASSERT_TRUE(server.WaitActive(3000));
    g_server.store(&server);
    SetSendPageTextOverride(RouteToServer);

    PageClient page;
    ASSERT_TRUE(page.Open(server.BoundPort()));
    ASSERT_TRUE(page.SendText(PageCommand("10", "127.0.0.1", "mh=127.0.0.1")));
    ASSERT_TRUE(page.SendText(PageCommand("12", "", "testtype=Speed&sid=p")));
    Lines got;
    std::string text;
    while (got.size() < 3 && page.ReadText(&text, 5000)) got.push_back(text);
    const Lines unknown = {"%%010100010201020000", "%%010100010701020000",
                           "%%010100012001020000"};
    EXPECT_EQ(got, unknown);
    ASSERT_TRUE(page.SendText(PageCommand("08", "", "")));
    ASSERT_TRUE(page.ReadText(&text, 5000));
    EXPECT_EQ(text, "%%010100110008020000" "0013");  // no driver: codes as the dispatcher left them

    ASSERT_TRUE(page.SendText(PageCommand("12", "", "testtype=fake&sid=p")));
    got.clear();
    while (got.size() < 3 && page.ReadText(&text, 5000)) got.push_back(text);
    const Lines run = {kStart, kInitialising, kProgress + "042"};
    EXPECT_EQ(got, run);
    ASSERT_TRUE(WaitFor(5000, [] { return fake::Alive().load() == 0; }));
    ASSERT_TRUE(page.SendText(PageCommand("08", "", "")));
    ASSERT_TRUE(page.ReadText(&text, 5000));
    EXPECT_EQ(text, "%%010100110008020000" "4207");

    SetSendPageTextOverride(nullptr);
    g_server.store(nullptr);
    server.Stop();
  }
  SetTestRunnerStarter(nullptr);
}

}  // namespace
