// Bringing the agent up and down with recording stand-ins for the dispatcher and the servers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/shell/agent.h"
#include "test/common/temp_dir.h"

namespace {

struct FakeDispatcher {
  int id = 7;
};
struct FakeServer {
  int32_t port;
  bool tls;
  int route_answer = 1;
};

std::mutex g_events_lock;
std::vector<std::string> g_events;
// Set while a test wants a bridge call to hold inside the fake until released.
std::mutex g_gate_lock;
std::condition_variable g_gate_cv;
bool g_hold = false;
bool g_inside = false;
int g_route_answer_plain = 1;

void Record(const std::string& event) {
  std::lock_guard<std::mutex> lock(g_events_lock);
  g_events.push_back(event);
}

std::vector<std::string> TakeEvents() {
  std::lock_guard<std::mutex> lock(g_events_lock);
  std::vector<std::string> events;
  events.swap(g_events);
  return events;
}

void HoldIfAsked() {
  std::unique_lock<std::mutex> lock(g_gate_lock);
  if (!g_hold) return;
  g_inside = true;
  g_gate_cv.notify_all();
  g_gate_cv.wait_for(lock, std::chrono::seconds(10), [] { return !g_hold; });
}

FakeServer* AsFake(LocalWebServer* server) { return reinterpret_cast<FakeServer*>(server); }
std::string Name(LocalWebServer* server) {
  FakeServer* s = AsFake(server);
  return std::to_string(s->port) + (s->tls ? " tls" : " plain");
}

AgentFactory RecordingFactory() {
  AgentFactory f;
  f.create_dispatcher = [] {
    Record("create dispatcher");
    return reinterpret_cast<LPBTestInstance*>(new FakeDispatcher);
  };
  f.delete_dispatcher = [](LPBTestInstance* d) {
    Record("delete dispatcher");
    delete reinterpret_cast<FakeDispatcher*>(d);
  };
  f.handle_message = [](LPBTestInstance* d, const std::string& envelope) {
    Record("handle " + std::to_string(reinterpret_cast<FakeDispatcher*>(d)->id) + " " + envelope);
    HoldIfAsked();
    Record("handle end");
  };
  f.create_server = [](int32_t port, bool tls, const char* address) {
    Record("create " + std::to_string(port) + (tls ? " tls " : " plain ") + address);
    auto* s = new FakeServer{port, tls};
    if (!tls) s->route_answer = g_route_answer_plain;
    return reinterpret_cast<LocalWebServer*>(s);
  };
  f.stop_server = [](LocalWebServer* s) { Record("stop " + Name(s)); };
  f.delete_server = [](LocalWebServer* s) {
    Record("delete " + Name(s));
    delete AsFake(s);
  };
  f.route_frame = [](LocalWebServer* s, const std::string& envelope) {
    Record("route " + Name(s) + " " + envelope);
    HoldIfAsked();
    return AsFake(s)->route_answer;
  };
  f.start_app_updater = [](const char* server, const char* root, const char* name,
                           const char* platform, int32_t major, int32_t minor) {
    Record(std::string("updater ") + server + " " + root + " " + name + " " + platform + " " +
           std::to_string(major) + "." + std::to_string(minor));
    return 0;
  };
  return f;
}

std::string ReadLog() { return test_common::ReadFile("log.txt"); }

class AgentLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    old_dir_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    ResetAgentForTest();
    SetAgentFactory(RecordingFactory());
    SetSendPageTextOverride(nullptr);
    SetAgentFinishedHook(nullptr);
    WebSocketPort = kDefaultWebSocketPort;
    ManagedMode = 0;
    NoGui = 0;
    g_route_answer_plain = 1;
    TakeEvents();
  }
  void TearDown() override {
    StopSoftwareAgent();
    {
      std::lock_guard<std::mutex> lock(g_gate_lock);
      g_hold = false;
      g_inside = false;
    }
    std::filesystem::current_path(old_dir_);
  }

  // Waits (bounded) until an event equal to `event` has been recorded.
  bool WaitForEvent(const std::string& event, std::vector<std::string>& seen) {
    for (int i = 0; i < 500; ++i) {
      for (auto& e : TakeEvents()) seen.push_back(e);
      for (auto& e : seen)
        if (e == event) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  test_common::TempDir dir_{"lpa_shell"};
  std::filesystem::path old_dir_;
};

TEST_F(AgentLifecycleTest, StartMakesDispatcherAndBothServersOnTheLoopback) {
  struct {
    int32_t port, secure;
  } const cases[] = {{32658, 32660}, {40000, 40002}, {0, 2}, {INT32_MAX, INT32_MAX}};
  for (const auto& c : cases) {
    ResetAgentForTest();
    WebSocketPort = c.port;
    EXPECT_EQ(StartSoftwareAgent(), 0);
    EXPECT_EQ(SecureWebSocketPort.load(), c.secure);
    EXPECT_NE(TheDispatcher.load(), nullptr);
    EXPECT_NE(PlainServer.load(), nullptr);
    EXPECT_NE(SecureServer.load(), nullptr);
    const std::vector<std::string> expected = {
        "create dispatcher", "create " + std::to_string(c.port) + " plain 127.0.0.1",
        "create " + std::to_string(c.secure) + " tls 127.0.0.1"};
    EXPECT_EQ(TakeEvents(), expected) << c.port;
    StopSoftwareAgent();
    TakeEvents();
  }
}

TEST_F(AgentLifecycleTest, StopEndsServersBeforeTheDispatcherAndOnlyOnce) {
  StartSoftwareAgent();
  TakeEvents();
  EXPECT_EQ(StopSoftwareAgent(), 0);
  const std::vector<std::string> expected = {"stop 32658 plain", "delete 32658 plain",
                                             "stop 32660 tls", "delete 32660 tls",
                                             "delete dispatcher"};
  EXPECT_EQ(TakeEvents(), expected);
  EXPECT_EQ(TheDispatcher.load(), nullptr);
  EXPECT_EQ(PlainServer.load(), nullptr);
  EXPECT_EQ(SecureServer.load(), nullptr);

  EXPECT_EQ(StopSoftwareAgent(), 0);  // nothing left: only the log line
  EXPECT_EQ(StopAgent(), 1);
  EXPECT_TRUE(TakeEvents().empty());

  // A start that comes after the stop (a late agent thread) brings nothing up again.
  StartSoftwareAgent();
  EXPECT_TRUE(TakeEvents().empty());
  EXPECT_EQ(TheDispatcher.load(), nullptr);

  EXPECT_EQ(ReadLog(),
            "Starting Websocket Server on port 32658\n"
            "Starting Websocket Server on port 32660\n"
            "StartSoftwareAgent\n"
            "LPA Version 5.60\n"
            "StopSoftwareAgent\nStopSoftwareAgent\nStopSoftwareAgent\n");
}

TEST_F(AgentLifecycleTest, BridgesReachDispatcherAndServers) {
  DeliverPageText("Skt=5>!!x");  // not started: nothing
  SendPageText("Skt=5>%%x");
  EXPECT_TRUE(TakeEvents().empty());

  StartSoftwareAgent();
  TakeEvents();
  DeliverPageText("Skt=5>!!x");
  SendPageText("Skt=5>%%y");  // the plain server holds the socket
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"handle 7 Skt=5>!!x", "handle end",
                                                    "route 32658 plain Skt=5>%%y"}));
  StopSoftwareAgent();

  ResetAgentForTest();
  g_route_answer_plain = 0;  // the socket is not one of the plain server's sessions
  StartSoftwareAgent();
  TakeEvents();
  SendPageText("Skt=9>%%z");
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"route 32658 plain Skt=9>%%z",
                                                    "route 32660 tls Skt=9>%%z"}));
  SetSendPageTextOverride([](const std::string& e) { Record("override " + e); });
  SendPageText("Skt=1>%%o");
  SetSendPageTextOverride(nullptr);
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"override Skt=1>%%o"}));
}

TEST_F(AgentLifecycleTest, StopWaitsForCallsInsideTheDispatcherAndServers) {
  StartSoftwareAgent();
  TakeEvents();
  for (bool into_dispatcher : {true, false}) {
    {
      std::lock_guard<std::mutex> lock(g_gate_lock);
      g_hold = true;
      g_inside = false;
    }
    std::thread caller([into_dispatcher] {
      if (into_dispatcher) {
        DeliverPageText("Skt=3>!!held");
      } else {
        SendPageText("Skt=3>%%held");
      }
    });
    {
      std::unique_lock<std::mutex> lock(g_gate_lock);
      ASSERT_TRUE(g_gate_cv.wait_for(lock, std::chrono::seconds(5), [] { return g_inside; }));
    }
    std::thread stopper([] { StopSoftwareAgent(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
      std::lock_guard<std::mutex> lock(g_gate_lock);
      g_hold = false;
    }
    g_gate_cv.notify_all();
    caller.join();
    stopper.join();

    const std::vector<std::string> events = TakeEvents();
    auto index = [&](const std::string& e) {
      for (size_t i = 0; i < events.size(); ++i)
        if (events[i] == e) return static_cast<int>(i);
      return -1;
    };
    if (into_dispatcher) {
      ASSERT_GE(index("handle end"), 0);
      ASSERT_GE(index("delete dispatcher"), 0);
      EXPECT_LT(index("handle end"), index("delete dispatcher"));
      EXPECT_LT(index("delete 32660 tls"), index("delete dispatcher"));
    } else {
      ASSERT_GE(index("route 32658 plain Skt=3>%%held"), 0);
      ASSERT_GE(index("delete 32658 plain"), 0);
      // The held call returned 1 before the plain server could be deleted.
      EXPECT_LT(index("route 32658 plain Skt=3>%%held"), index("delete 32658 plain"));
    }
    ResetAgentForTest();
    StartSoftwareAgent();
    TakeEvents();
  }
}

TEST_F(AgentLifecycleTest, ApplicationStartIgnoresItsCommandLine) {
  std::string words[] = {"/opt/lpa/lpa-agent", "-p40000", "managed", "quiet"};
  char* argv[] = {words[0].data(), words[1].data(), words[2].data(), words[3].data(), nullptr};
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(LaunchAgentThread(4, argv), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "LPA thread started OK");
  EXPECT_EQ(AgentArgc, 1);
  EXPECT_EQ(NoGui, 1);
  EXPECT_EQ(ManagedMode, 0);
  std::vector<std::string> seen;
  ASSERT_TRUE(WaitForEvent("create 32660 tls 127.0.0.1", seen));
  EXPECT_EQ(WebSocketPort, kDefaultWebSocketPort);
  EXPECT_STREQ(AgentArgv0, "/opt/lpa/lpa-agent");
  for (auto& e : seen) EXPECT_EQ(e.rfind("updater", 0), std::string::npos) << e;

  // The agent thread rests until the stop and then ends.
  StopSoftwareAgent();
  for (int i = 0; i < 500 && !AgentThreadFinished(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(AgentThreadFinished());
}

TEST_F(AgentLifecycleTest, ConsoleStartHonoursOptionsAndManagedMode) {
  std::string words[] = {"./lpa-agent-console", "managed", "nogui", "-p40100"};
  char* argv[] = {words[0].data(), words[1].data(), words[2].data(), words[3].data(), nullptr};
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(LaunchConsoleAgent(4, argv), 1);
  ::testing::internal::GetCapturedStdout();
  std::vector<std::string> seen;
  ASSERT_TRUE(WaitForEvent("create 40102 tls 127.0.0.1", seen));
  EXPECT_EQ(seen.front(), "updater appupdate.lpa.invalid appupdates ./lpa-agent-console linux 5.60");
  EXPECT_EQ(NoGui, 1);
  StopSoftwareAgent();
  for (int i = 0; i < 500 && !AgentThreadFinished(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(AgentThreadFinished());
}

}  // namespace
