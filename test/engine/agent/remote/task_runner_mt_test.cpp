// The task runner with stubbed test entries: tests of a step overlap and the next step waits;
// stop-all starts nothing further but waits for the running tests; empty steps end at once;
// the missing-test entry posts a plug-in error; the actions text reaches the parent whole.
#include "engine/agent/remote/task_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/agent/remote/scheduler.h"
#include "engine/agent/servers/tcp_speed_server.h"
#include "engine/agent/servers/udp_capacity_server.h"
#include "engine/agent/remote/task_records.h"
#include "engine/runtime/agent_state.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/error_codes.h"
#include "engine/runtime/log.h"
#include "engine/runtime/report.h"
#include "engine/runtime/server_config.h"
#include "test/common/speed_servers.h"
#include "test/common/temp_dir.h"
#include "test/peers/standin.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Span {
  uint32_t plugin;
  Clock::time_point start, end;
};
std::mutex gLock;
std::vector<Span> gSpans;
std::atomic<bool> gStopAllEnded{false};

template <uint32_t P, int Ms>
void Timed(TestDefinition*) {
  Span span{P, Clock::now(), {}};
  std::this_thread::sleep_for(std::chrono::milliseconds(Ms));
  span.end = Clock::now();
  std::lock_guard<std::mutex> guard(gLock);
  gSpans.push_back(span);
}
// Runs until stop-all, then takes another 300 ms to wind down.
void UntilStopAll(TestDefinition*) {
  for (int i = 0; i < 1000 && !IsStopAllSet(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  gStopAllEnded = true;
}
int32_t Admit(TestDefinition*) { return 1; }
int32_t Refuse(TestDefinition*) { return 0; }
int32_t MissWindow(TestDefinition* task) {
  task->runState.store(TASK_RUN_WINDOW_MISSED);
  return 0;
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetJqnContext();
    SetStopAll(0);
    gSpans.clear();
    gStopAllEnded = false;
    SetTaskAdmitForTest(Admit);
    SetParentServer("127.0.0.1:1", nullptr);
    task_ = CreateTestDefinition();
    task_->spec.id = "A1";
    task_->spec.flags = TASK_TYPE_FINITE;
    task_->spec.count = 3;
    task_->spec.remaining = 2;
  }
  void TearDown() override {
    SetTaskAdmitForTest(nullptr);
    for (uint32_t p = 0; p < kTaskPluginCount; ++p) SetTaskPluginEntryForTest(p, nullptr);
    FreeTestDefinition(task_);
    SetStopAll(0);
    ResetJqnContext();
  }
  TestDefinition* task_;
};

TEST_F(RunnerTest, TestsOfAStepOverlapAndTheNextStepWaits) {
  SetTaskPluginEntryForTest(PLUGIN_SPEED, Timed<PLUGIN_SPEED, 400>);
  SetTaskPluginEntryForTest(PLUGIN_VOIP, Timed<PLUGIN_VOIP, 300>);
  SetTaskPluginEntryForTest(PLUGIN_ROUTE, Timed<PLUGIN_ROUTE, 10>);
  task_->spec.steps[0] = (1u << PLUGIN_SPEED) | (1u << PLUGIN_VOIP);
  task_->spec.steps[1] = 1u << PLUGIN_ROUTE;
  ASSERT_EQ(StartTaskRun(task_, 0), 1);
  ASSERT_EQ(gSpans.size(), 3u);
  Span speed{}, voip{}, route{};
  for (const Span& s : gSpans) (s.plugin == PLUGIN_SPEED ? speed : s.plugin == PLUGIN_VOIP ? voip : route) = s;
  EXPECT_LT(speed.start, voip.end);
  EXPECT_LT(voip.start, speed.end);
  EXPECT_GE(route.start, speed.end);
  EXPECT_GE(route.start, voip.end);
  EXPECT_EQ(task_->runState.load(), 0u);
  EXPECT_EQ(task_->spec.runsDone, 1u);
  EXPECT_EQ(GetJqnContext().runsInProgress.load(), 0u);
  EXPECT_EQ(GetTaskRunStatus(), RUN_STATUS_DONE);
}

TEST_F(RunnerTest, StopAllStartsNoFurtherTestButWaitsForTheRunning) {
  SetTaskPluginEntryForTest(PLUGIN_SPEED, UntilStopAll);
  SetTaskPluginEntryForTest(PLUGIN_VOIP, UntilStopAll);
  SetTaskPluginEntryForTest(PLUGIN_ROUTE, Timed<PLUGIN_ROUTE, 10>);
  task_->spec.steps[0] = (1u << PLUGIN_SPEED) | (1u << PLUGIN_VOIP);
  task_->spec.steps[1] = 1u << PLUGIN_ROUTE;
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    SetStopAll(1);
  });
  StartTaskRun(task_, 0);
  EXPECT_TRUE(gStopAllEnded.load()) << "the run ended before its tests did";
  stopper.join();
  EXPECT_TRUE(gSpans.empty()) << "a step started after stop-all";
  EXPECT_EQ(task_->runningTests.load(), 0u);
  EXPECT_EQ(GetJqnContext().runsInProgress.load(), 0u);
}

TEST_F(RunnerTest, EmptyAndUnknownStepsEndAtOnce) {
  task_->spec.steps[0] = 1u << 14;  // no such plug-in
  Clock::time_point start = Clock::now();
  StartTaskRun(task_, 1);
  for (int i = 0; i < 300 && GetJqnContext().runsInProgress.load() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(GetJqnContext().runsInProgress.load(), 0u);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));
  EXPECT_EQ(task_->spec.runsDone, 1u);
}

TEST_F(RunnerTest, BusyTaskIsNotStartedTwice) {
  task_->runState.store(TASK_RUN_STARTING);
  EXPECT_EQ(StartTaskRun(task_, 0), 0);
  EXPECT_EQ(GetJqnContext().runsInProgress.load(), 0u);
  task_->runState.store(0);
}

TEST_F(RunnerTest, AdmissionOutcomesSettleTheCounters) {
  struct Case {
    TaskAdmitFn admit;
    uint32_t runsDone;
    int16_t remaining;
    uint32_t status;
  } cases[] = {
      {Refuse, 1, 2, RUN_STATUS_CANCELLED},
      {MissWindow, 0, 3, RUN_STATUS_CANCELLED},  // a missed window gives the run back
  };
  for (const Case& c : cases) {
    task_->spec.runsDone = 0;
    task_->spec.remaining = 2;
    SetTaskAdmitForTest(c.admit);
    StartTaskRun(task_, 0);
    EXPECT_EQ(task_->spec.runsDone, c.runsDone);
    EXPECT_EQ(task_->spec.remaining, c.remaining);
    EXPECT_EQ(GetTaskRunStatus(), c.status);
    EXPECT_EQ(task_->runState.load(), 0u);
  }
}

// Every plug-in 0-13 has its test now: a build that leaves one out puts the missing-test entry
// in its place, as here for the web test.
void MissingWeb(TestDefinition* task) { RunMissingTestTask(task, PLUGIN_WEB); }

// A task of one run against a peer at hostPort (its test and report server and the parent),
// admitted without checks; the context is put back when it goes.
struct PeerRun {
  TestDefinition* task = nullptr;
  PeerRun(const char* id, const std::string& hostPort) {
    ResetJqnContext();
    SetStopAll(0);
    SetTaskAdmitForTest(Admit);
    SetParentServer(hostPort.c_str(), nullptr);
    task = CreateTestDefinition();
    task->spec.id = id;
    SetServerRecordHostPort(task->spec.testServer.get(), hostPort.c_str());
    SetServerRecordHostPort(task->spec.reportServer.get(), hostPort.c_str());
  }
  ~PeerRun() {
    SetTaskAdmitForTest(nullptr);
    FreeTestDefinition(task);
    ResetJqnContext();
  }
};

TEST(RunnerPeers, MissingTestPostsAPluginErrorAndActionsArriveWhole) {
  peers::Standin parent;
  ASSERT_TRUE(parent.ok());
  PeerRun run("B2", parent.hostPort());
  TestDefinition* task = run.task;
  task->spec.flags = TASK_TYPE_FINITE;
  task->spec.remaining = 1;
  std::string text;
  for (int i = 0; i < 1201; ++i) text.push_back(static_cast<char>('a' + i % 26));
  task->spec.actions.enabled = 1;
  task->spec.actions.text = text;
  task->spec.actions.length = 1201;
  task->spec.steps[0] = (1u << PLUGIN_WEB) | (1u << PLUGIN_ACTIONS);
  SetTaskPluginEntryForTest(PLUGIN_WEB, MissingWeb);
  StartTaskRun(task, 0);
  SetTaskPluginEntryForTest(PLUGIN_WEB, nullptr);
  std::vector<peers::StandinReport> reports = parent.Reports();
  ASSERT_EQ(reports.size(), 1u);
  const std::string& body = reports[0].body;
  EXPECT_TRUE(body.find("not%20available") != std::string::npos ||
              body.find("HTTP test not available") != std::string::npos) << body;
  EXPECT_NE(body.find("error.code=16777217"), std::string::npos) << "plug-in 256, code 1";
  std::string atr = test_common::ReadFile(parent.stateDir() + "/atr-0001.body");
  EXPECT_EQ(atr, "&instanceid=&tfa=" + text);
}

}  // namespace

namespace {

// A speed task against the project's TCP speed servers behind the stand-in: download off gives
// an upload-only report, with the task's "vx*" extras in its head.
TEST(RunnerPeers, SpeedTaskWithDownloadOffPostsAnUploadOnlyReport) {
  test_common::LocalSpeedServers speed;
  ASSERT_TRUE(speed.Start(true, true));
  const uint16_t down = speed.down, up = speed.up;
  peers::Standin server({"--download-port", std::to_string(down), "--upload-port", std::to_string(up)});
  ASSERT_TRUE(server.ok());
  PeerRun run("C3", server.hostPort());
  TestDefinition* task = run.task;
  task->spec.flags = TASK_TYPE_CONTINUOUS | TASK_FLAG_SPEED_ON | TASK_FLAG_SPEED_UP;
  task->spec.speed.testTimeMs = 2000;
  task->spec.extras.push_back("vx*site=7");
  SyncTaskContext(task);
  task->spec.steps[0] = 1u << PLUGIN_SPEED;
  StartTaskRun(task, 0);
  std::vector<peers::StandinReport> reports = server.Reports();
  ASSERT_EQ(reports.size(), 1u);
  const std::string& body = reports[0].body;
  EXPECT_NE(body.find("dvk.uspeed="), std::string::npos) << body.substr(0, 300);
  EXPECT_EQ(body.find("dvk.uspeed=0&"), std::string::npos) << body.substr(0, 300);
  EXPECT_TRUE(body.find("dvk.dspeed=0&") != std::string::npos ||
              body.find("dvk.dspeed=-1") != std::string::npos) << body.substr(0, 300);
  EXPECT_NE(body.find("vx*site=7"), std::string::npos) << body.substr(0, 300);
}

}  // namespace

namespace {

// A capacity task (download only) against the project's UDP capacity server behind the
// stand-in: one report, with the server's answer's test id kept for the run's next report.
TEST(RunnerPeers, CapacityTaskPostsOneReport) {
  UdpCapacityServer* capacity = nullptr;
  ASSERT_EQ(StartUdpCapacityServer(&capacity, 0, -1), ERR_NONE);
  uint16_t port = WaitUdpCapacityServerListening(capacity, 5000);
  ASSERT_NE(port, 0);
  peers::Standin server({"--capacity-port", std::to_string(port)});
  ASSERT_TRUE(server.ok());
  PeerRun run("D4", server.hostPort());
  TestDefinition* task = run.task;
  task->spec.flags = TASK_TYPE_CONTINUOUS;
  task->spec.testFlags = TEST_FLAG_CAPACITY | TEST_FLAG_CAP_DOWN;
  task->spec.capacity.testTimeMs = 1000;
  task->spec.capacity.downStartRate = 200;
  task->spec.capacity.downMaxRate = 400;
  task->spec.capacity.uploadWaitMs = -5;  // clamped to 0: no endless sleep
  task->spec.extras.push_back("vx*probe=d4");
  SyncTaskContext(task);
  task->spec.steps[0] = 1u << PLUGIN_CAPACITY;
  Clock::time_point start = Clock::now();
  StartTaskRun(task, 0);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(120));
  std::vector<peers::StandinReport> reports = server.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].body.find("capacity"), std::string::npos) << reports[0].body.substr(0, 300);
  EXPECT_NE(reports[0].body.find("vx*probe=d4"), std::string::npos) << reports[0].body.substr(0, 300);
  EXPECT_NE(task->context.testId, 0);
  TerminateUdpCapacityServer(capacity);
}

// A run with two report-posting steps: the second report carries the test id that the answer
// to the first gave; two tests of one step each report their own log.
int32_t HeadAndThreadLog(SocketRecord* connection, void* argument) {
  return SendConsoleAndThreadLog(connection, argument);
}
// Logs its own lines around the other test's, then posts with the report's log section.
template <char Tag>
void LoggingTest(TestDefinition* task) {
  for (int i = 0; i < 5; ++i) {
    LogPrintf("line-of-test-%c-%d\n", Tag, i);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  PostTestResults(task->spec.reportServer.get(), "web", HeadAndThreadLog, nullptr, nullptr, nullptr);
}

TEST(RunnerPeers, TestsOfOneStepEachReportTheirOwnLog) {
  ASSERT_EQ(InitLogBuffer(65536), 0);
  peers::Standin server;
  ASSERT_TRUE(server.ok());
  PeerRun run("F6", server.hostPort());
  TestDefinition* task = run.task;
  SetTaskPluginEntryForTest(PLUGIN_WEB, LoggingTest<'W'>);
  SetTaskPluginEntryForTest(PLUGIN_FTP, LoggingTest<'F'>);
  task->spec.flags = TASK_TYPE_CONTINUOUS;
  task->spec.steps[0] = (1u << PLUGIN_WEB) | (1u << PLUGIN_FTP);
  StartTaskRun(task, 0);
  std::vector<peers::StandinReport> reports = server.Reports();
  ASSERT_EQ(reports.size(), 2u);
  int web = 0;
  for (const peers::StandinReport& r : reports) {
    bool hasW = r.body.find("line-of-test-W-4") != std::string::npos;
    bool hasF = r.body.find("line-of-test-F-4") != std::string::npos;
    EXPECT_NE(hasW, hasF) << r.body.substr(0, 600);
    web += hasW ? 1 : 0;
  }
  EXPECT_EQ(web, 1);
  SetTaskPluginEntryForTest(PLUGIN_WEB, nullptr);
  SetTaskPluginEntryForTest(PLUGIN_FTP, nullptr);
}

TEST(RunnerPeers, SecondReportOfARunCarriesTheFirstAnswersTestId) {
  UdpCapacityServer* capacity = nullptr;
  ASSERT_EQ(StartUdpCapacityServer(&capacity, 0, -1), ERR_NONE);
  uint16_t capacityPort = WaitUdpCapacityServerListening(capacity, 5000);
  ASSERT_NE(capacityPort, 0);
  test_common::LocalSpeedServers speed;
  ASSERT_TRUE(speed.Start(false, true));
  const uint16_t up = speed.up;
  peers::Standin server({"--capacity-port", std::to_string(capacityPort), "--upload-port",
                         std::to_string(up), "--testid", "4242"});
  ASSERT_TRUE(server.ok());
  PeerRun run("E5", server.hostPort());
  TestDefinition* task = run.task;
  task->spec.flags = TASK_TYPE_CONTINUOUS | TASK_FLAG_SPEED_ON | TASK_FLAG_SPEED_UP;
  task->spec.testFlags = TEST_FLAG_CAPACITY | TEST_FLAG_CAP_DOWN;
  task->spec.capacity.testTimeMs = 1000;
  task->spec.capacity.downStartRate = 200;
  task->spec.capacity.downMaxRate = 400;
  task->spec.speed.testTimeMs = 1000;
  SyncTaskContext(task);
  task->spec.steps[0] = 1u << PLUGIN_CAPACITY;
  task->spec.steps[1] = 1u << PLUGIN_SPEED;
  StartTaskRun(task, 0);
  std::vector<peers::StandinReport> reports = server.Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_NE(reports[0].body.find("capacity"), std::string::npos) << reports[0].body.substr(0, 300);
  EXPECT_EQ(reports[0].body.find("&testid=4242"), std::string::npos);
  EXPECT_NE(reports[1].body.find("dvk.uspeed="), std::string::npos) << reports[1].body.substr(0, 300);
  EXPECT_NE(reports[1].body.find("&testid=4242"), std::string::npos) << reports[1].body.substr(0, 400);
  TerminateUdpCapacityServer(capacity);
}

// Tests of one step fetch the server configuration at the same time: each into its own copy of
// the task's servers (TSan sees the shared record written from two threads otherwise).
std::mutex gSeenLock;
std::vector<ServerRecord*> gSeen;
std::atomic<int> gFetchersIn{0};
void FetchingTest(TestDefinition* task) {
  ServerRecord* report = GetTaskReportServer(task);
  ServerRecord* test = GetTaskTestServer(task);
  // Both tests hold their records at once (bounded wait), so their copies are live together.
  ++gFetchersIn;
  for (int i = 0; i < 200 && gFetchersIn.load() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int i = 0; i < 50; ++i) {
    GetServerConfig(report);
    GetServerConfig(test);
  }
  {
    std::lock_guard<std::mutex> guard(gSeenLock);
    gSeen.push_back(report);
    gSeen.push_back(test);
  }
  ++gFetchersIn;
  for (int i = 0; i < 200 && gFetchersIn.load() < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(RunnerPeers, TestsOfOneStepFetchIntoTheirOwnServerRecords) {
  peers::Standin server;
  ASSERT_TRUE(server.ok());
  PeerRun run("G7", server.hostPort());
  TestDefinition* task = run.task;
  task->spec.flags = TASK_TYPE_CONTINUOUS;
  SetTaskPluginEntryForTest(PLUGIN_WEB, FetchingTest);
  SetTaskPluginEntryForTest(PLUGIN_FTP, FetchingTest);
  task->spec.steps[0] = (1u << PLUGIN_WEB) | (1u << PLUGIN_FTP);
  gSeen.clear();
  gFetchersIn = 0;
  StartTaskRun(task, 0);
  SetTaskPluginEntryForTest(PLUGIN_WEB, nullptr);
  SetTaskPluginEntryForTest(PLUGIN_FTP, nullptr);
  ASSERT_EQ(gSeen.size(), 4u);
  for (size_t i = 0; i < gSeen.size(); ++i) {
    EXPECT_NE(gSeen[i], GetTaskReportServer(task));
    EXPECT_NE(gSeen[i], GetTaskTestServer(task));
    for (size_t j = i + 1; j < gSeen.size(); ++j) EXPECT_NE(gSeen[i], gSeen[j]);
  }
}

}  // namespace
