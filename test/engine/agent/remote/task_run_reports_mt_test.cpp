// One task run with two report-posting steps against the project's servers behind the stand-in:
// the second report carries the test id that the answer to the first one gave.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/agent/remote/task_records.h"
#include "engine/agent/remote/task_runner.h"
#include "engine/agent/servers/tcp_speed_server.h"
#include "engine/agent/servers/udp_capacity_server.h"
#include "engine/runtime/agent_state.h"
#include "engine/runtime/error_codes.h"
#include "engine/runtime/server_config.h"
#include "test/peers/standin.h"

namespace {

int32_t Admit(TestDefinition*) { return 1; }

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
