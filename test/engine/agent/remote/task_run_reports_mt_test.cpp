// One task run with two report-posting steps against the project's servers behind the stand-in:
// the second report carries the test id that the answer to the first one gave; two tests of one
// step each report their own log.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/agent/remote/task_records.h"
#include "engine/agent/remote/task_runner.h"
#include "engine/agent/servers/tcp_speed_server.h"
#include "engine/agent/servers/udp_capacity_server.h"
#include "engine/runtime/agent_state.h"
#include "engine/runtime/error_codes.h"
#include "engine/runtime/log.h"
#include "engine/runtime/report.h"
#include "engine/runtime/server_config.h"
#include "test/peers/standin.h"

namespace {

int32_t Admit(TestDefinition*) { return 1; }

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

TEST(TaskRunReports, TestsOfOneStepEachReportTheirOwnLog) {
  ASSERT_EQ(InitLogBuffer(65536), 0);
  peers::Standin server;
  ASSERT_TRUE(server.ok());
  ResetJqnContext();
  SetStopAll(0);
  SetTaskAdmitForTest(Admit);
  SetTaskPluginEntryForTest(PLUGIN_WEB, LoggingTest<'W'>);
  SetTaskPluginEntryForTest(PLUGIN_FTP, LoggingTest<'F'>);
  TestDefinition* task = CreateTestDefinition();
  task->spec.id = "F6";
  task->spec.flags = TASK_TYPE_CONTINUOUS;
  SetServerRecordHostPort(task->spec.testServer.get(), server.hostPort().c_str());
  SetServerRecordHostPort(task->spec.reportServer.get(), server.hostPort().c_str());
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
  SetTaskAdmitForTest(nullptr);
  FreeTestDefinition(task);
  ResetJqnContext();
}

TEST(TaskRunReports, SecondReportOfARunCarriesTheFirstAnswersTestId) {
  UdpCapacityServer* capacity = nullptr;
  ASSERT_EQ(StartUdpCapacityServer(&capacity, 0, -1), ERR_NONE);
  TcpSpeedServer* receive = nullptr;
  ASSERT_EQ(CreateTcpSpeedServer(TCP_SPEED_RECEIVE, &receive, 0, -1), ERR_NONE);
  uint16_t capacityPort = WaitUdpCapacityServerListening(capacity, 5000);
  uint16_t up = WaitTcpSpeedServerListening(receive, 5000);
  ASSERT_NE(capacityPort, 0);
  ASSERT_NE(up, 0);
  peers::Standin server({"--capacity-port", std::to_string(capacityPort), "--upload-port",
                         std::to_string(up), "--testid", "4242"});
  ASSERT_TRUE(server.ok());
  ResetJqnContext();
  SetStopAll(0);
  SetTaskAdmitForTest(Admit);
  SetParentServer(server.hostPort().c_str(), nullptr);
  TestDefinition* task = CreateTestDefinition();
  task->spec.id = "E5";
  task->spec.flags = TASK_TYPE_CONTINUOUS | TASK_FLAG_SPEED_ON | TASK_FLAG_SPEED_UP;
  task->spec.testFlags = TEST_FLAG_CAPACITY | TEST_FLAG_CAP_DOWN;
  task->spec.capacity.testTimeMs = 1000;
  task->spec.capacity.downStartRate = 200;
  task->spec.capacity.downMaxRate = 400;
  task->spec.speed.testTimeMs = 1000;
  SyncTaskContext(task);
  SetServerRecordHostPort(task->spec.testServer.get(), server.hostPort().c_str());
  SetServerRecordHostPort(task->spec.reportServer.get(), server.hostPort().c_str());
  task->spec.steps[0] = 1u << PLUGIN_CAPACITY;
  task->spec.steps[1] = 1u << PLUGIN_SPEED;
  StartTaskRun(task, 0);
  std::vector<peers::StandinReport> reports = server.Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_NE(reports[0].body.find("capacity"), std::string::npos) << reports[0].body.substr(0, 300);
  EXPECT_EQ(reports[0].body.find("&testid=4242"), std::string::npos);
  EXPECT_NE(reports[1].body.find("dvk.uspeed="), std::string::npos) << reports[1].body.substr(0, 300);
  EXPECT_NE(reports[1].body.find("&testid=4242"), std::string::npos) << reports[1].body.substr(0, 400);
  SetTaskAdmitForTest(nullptr);
  FreeTestDefinition(task);
  ResetJqnContext();
  TerminateTcpSpeedServer(receive);
  TerminateUdpCapacityServer(capacity);
}

}  // namespace
