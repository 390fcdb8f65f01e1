// The task manager against the stand-in managing server: it authorises, fetches the task list,
// runs an actions task on its interval (its POST arrives whole), and stops in order; one
// handle per process; the "uninstall" URL creates nothing.
#include "engine/agent/remote/task_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "engine/agent/remote/remote_protocol.h"
#include "engine/agent/remote/task_records.h"
#include "engine/runtime/agent_state.h"
#include "engine/runtime/config_record.h"
#include "engine/runtime/server_config.h"
#include "test/common/temp_dir.h"
#include "test/peers/standin.h"

namespace {

constexpr const char* kTaskPasswordDigest = "516B9783FCA517EECBD1D064DA2D165310B19759";  // "p"

int CountAtr(const std::string& dir) {
  int n = 0;
  for (int i = 1; i < 100; ++i) {
    std::ifstream in(dir + "/atr-" + std::string(i < 10 ? "000" : "00") + std::to_string(i) + ".body");
    if (!in) break;
    ++n;
  }
  return n;
}

class TaskManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetConfigDirectory(dir_.path().c_str());
    SetConfigServerUrl("");
    ResetRemoteProtocol();
  }
  void TearDown() override {
    if (GetTaskManager()) StopTaskManagerNow(GetTaskManager());
    SetConfigServerUrl("");
  }
  test_common::TempDir dir_{"lpa-taskmgr"};
};

TEST_F(TaskManagerTest, RunsTheListedTaskOnItsIntervalAndStopsInOrder) {
  std::string tasks = dir_.path() + "/tasks.txt";
  std::string auth = dir_.path() + "/auth.txt";
  std::ofstream(auth) << "status=authgranted\r\njqnid=J1\r\njqnname=probe\r\n";
  peers::Standin parent({"--tasks-file", tasks, "--auth-file", auth, "--jqnpass", kTaskPasswordDigest, "--version", "8.1a"});
  ASSERT_TRUE(parent.ok());
  std::string text(700, 'x');
  std::ofstream(tasks) << "0|15|A1|1|" << parent.hostPort() << "|cA==|2000|1|**testserver|N|-|0|-|-|"
                          "swoa=|swob=|vx*site=7|actions|Y|actiontext=" << text << "\n";
  TaskManager* manager = nullptr;
  ASSERT_EQ(CreateTaskManagerForAgent(&manager, "agent-7", 0, "127.0.0.1",
                                      parent.hostPort().c_str(), "parent-secret"), 0);
  ASSERT_NE(manager, nullptr);
  TaskManager* again = nullptr;
  EXPECT_EQ(CreateTaskManager(&again, 0, nullptr, 0, "127.0.0.1:1", nullptr), 0);
  EXPECT_EQ(again, manager);
  EXPECT_EQ(GetJqnContext().agentName, "agent-7") << "the name must survive the creation";
  // First pass after 3 s, then every 2 s.
  for (int i = 0; i < 150 && CountAtr(parent.stateDir()) < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(CountAtr(parent.stateDir()), 2);
  std::string body = test_common::ReadFile(parent.stateDir() + "/atr-0001.body");
  ASSERT_GE(body.size(), text.size());
  EXPECT_EQ(body.substr(0, 12), "&instanceid=");
  EXPECT_EQ(body.substr(body.size() - text.size() - 5), "&tfa=" + text);
  uint32_t runs = 0;
  EXPECT_EQ(GetRunsCompleted(manager, &runs), 0);
  EXPECT_GE(runs, 1u);
  std::string status;
  EXPECT_EQ(GetWebServerStatus(manager, &status), 0);
  EXPECT_EQ(status, "No webserver");
  EXPECT_EQ(StopTaskManagerNow(manager), 0);
  EXPECT_EQ(StopTaskManagerNow(manager), -3);
  EXPECT_EQ(GetTaskManager(), nullptr);
  EXPECT_EQ(GetTaskManagerState(), TASK_MANAGER_NONE);
  EXPECT_EQ(CountStoredTasks(), 0);
  EXPECT_EQ(GetJqnContext().runsInProgress.load(), 0u);
}

TEST_F(TaskManagerTest, AsyncStopSetsDoneAndUninstallCreatesNothing) {
  TaskManager* manager = nullptr;
  ASSERT_EQ(CreateTaskManager(&manager, 0, nullptr, 0, "127.0.0.1:1", nullptr), 0);
  std::atomic<uint32_t> done{0};
  EXPECT_EQ(StopTaskManager(manager, &done), 0);
  for (int i = 0; i < 500 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(done.load(), 1u);
  EXPECT_EQ(StopTaskManager(manager, nullptr), -3);
  SetConfigServerUrl("uninstall");
  TaskManager* none = nullptr;
  EXPECT_EQ(CreateTaskManager(&none, 0, nullptr, 0, "127.0.0.1:1", nullptr), kTaskManagerUninstalled);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(CreateTaskManagerForAgent(&none, "", 0, nullptr, "127.0.0.1:1", nullptr), -15);
}

}  // namespace
