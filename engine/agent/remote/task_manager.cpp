#include "engine/agent/remote/task_manager.h"

#include <strings.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "engine/agent/remote/remote_protocol.h"
#include "engine/agent/remote/scheduler.h"
#include "engine/agent/remote/task_records.h"
#include "engine/agent/remote/task_runner.h"
#include "engine/agent/web/web_server.h"
#include "engine/runtime/agent_state.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/config_record.h"
#include "engine/runtime/log.h"
#include "engine/runtime/server_config.h"
#include "engine/runtime/socket.h"

struct TaskManager {
  std::atomic<uint8_t> stopRequest{0};
  std::atomic<uint8_t> exited{0};
  std::atomic<uint8_t> valid{0};
  std::atomic<uint8_t> leftOnItsOwn{0};
  WebServerInstance* webServer = nullptr;
  std::string bindText;
  std::thread thread;
  std::mutex lock;
  std::condition_variable wake;
};

namespace {

constexpr uint32_t kFirstPassDelayMs = 3000;
constexpr uint32_t kPassPeriodMs = 1000;
constexpr uint32_t kRunsDrainLimitMs = 60000;

std::mutex g_createLock;
TaskManager* g_manager = nullptr;
std::atomic<uint32_t> g_state{TASK_MANAGER_NONE};
std::string g_agentName;  // kept outside the context that creation clears

TaskManager* Live(TaskManager* manager) {
  return (manager != nullptr && manager == g_manager && manager->valid.load()) ? manager : nullptr;
}

void ManagerThread(TaskManager* manager) {
  g_state.store(TASK_MANAGER_RUNNING);
  // Absolute deadlines: a slow pass does not shift the grid the next ones run on.
  uint32_t next = GetMsClock() + kFirstPassDelayMs;
  while (!manager->stopRequest.load()) {
    uint32_t now = GetMsClock();
    int32_t ahead = static_cast<int32_t>(next - now);
    if (ahead > 0) {
      std::unique_lock<std::mutex> guard(manager->lock);
      manager->wake.wait_for(guard, std::chrono::milliseconds(ahead),
                             [manager] { return manager->stopRequest.load() != 0; });
      continue;
    }
    SchedulerPass();
    next += kPassPeriodMs;
    // After a long pass the missed deadlines are dropped, not run back to back.
    if (static_cast<int32_t>(GetMsClock() - next) > 0) {
      uint32_t late = GetMsClock() - next;
      next += (late / kPassPeriodMs + 1) * kPassPeriodMs;
    }
    if (GetTaskManagerStopRequest() ||
        (GetJqnContext().flags2.load() & JQN_FLAG2_REMOVING)) {
      SetTaskRunStatus(RUN_STATUS_STOPPING);
      manager->leftOnItsOwn.store(1);
      break;
    }
  }
  SetStopAll(1);
  manager->exited.store(1);
}

void StopSequence(TaskManager* manager) {
  g_state.store(TASK_MANAGER_STOPPING);
  SetStopAll(1);
  manager->stopRequest.store(1);
  {
    std::lock_guard<std::mutex> guard(manager->lock);
  }
  manager->wake.notify_all();
  if (manager->thread.joinable()) manager->thread.join();
  // Runs read their task records and servers: nothing is freed under them.
  uint32_t start = GetMsClock();
  while (GetJqnContext().runsInProgress.load() != 0) {
    if (GetMsClock() - start > kRunsDrainLimitMs) {
      LogString("Task runs still in progress; waiting for them\n");
      start = GetMsClock();
    }
    SleepMs(10);
  }
  Deauthorise();
  LogString("Stopping task manager\n");
  if (manager->webServer != nullptr) {
    DeleteWebServer(manager->webServer);
    manager->webServer = nullptr;
  }
  {
    std::lock_guard<std::mutex> guard(g_createLock);
    g_manager = nullptr;
  }
  SetTaskManagerPresent(0);
  SetTaskManagerStopRequest(0);
  DeleteAllTasks();
  SetRunsCompleted(0);
  ResetAgentLastResults();
  SetStopAll(0);
  LogString("Task manager deleted\n");
  g_state.store(TASK_MANAGER_NONE);
  delete manager;
}

}  // namespace

int32_t IsUninstallConfigured() {
  const char* url = GetConfigServerUrl();
  return (url != nullptr && strncasecmp(url, "uninstall", 9) == 0) ? 1 : 0;
}

int32_t CreateTaskManagerForAgent(TaskManager** out, const char* agentName, int32_t webPort,
                                  const char* bindText, const char* parent, const char* password) {
  if (agentName == nullptr || agentName[0] == '\0') return -15;
  g_agentName = agentName;
  SetAgentAssignedSerial(agentName);
  // The managed agent is never stand-alone.
  SetConfigAgentName("");
  SaveConfig();
  SetAuthExtra(1, 1, 1);
  return CreateTaskManager(out, webPort, bindText, 0, parent, password);
}

int32_t CreateTaskManager(TaskManager** out, int32_t webPort, const char* bindText,
                          uint32_t /*unused*/, const char* parent, const char* password) {
  std::lock_guard<std::mutex> guard(g_createLock);
  if (IsUninstallConfigured()) return kTaskManagerUninstalled;
  if (g_manager != nullptr) {
    if (out) *out = g_manager;
    return 0;
  }
  ResetJqnContext();
  GetJqnContext().agentName = g_agentName;
  ResetSchedulerCursor();
  TaskManager* manager = new (std::nothrow) TaskManager();
  if (manager == nullptr) return -4;
  ResetEngineClock();
  manager->bindText = (bindText != nullptr && bindText[0] != '\0') ? bindText : "127.0.0.1";
  manager->valid.store(1);
  if (bindText != nullptr && bindText[0] != '\0') SetLocalEndpoint(bindText);
  if (webPort > 0) SetConfigWebPort(&manager->webServer, webPort, manager->bindText.c_str());
  if (parent != nullptr && parent[0] != '\0') SetParentServer(parent, password);
  SaveConfig();
  SetStopAll(0);
  g_manager = manager;
  SetTaskManagerPresent(1);
  try {
    manager->thread = std::thread(ManagerThread, manager);
  } catch (...) {
    g_manager = nullptr;
    SetTaskManagerPresent(0);
    if (manager->webServer) DeleteWebServer(manager->webServer);
    delete manager;
    return -18;
  }
  if (out) *out = manager;
  return 0;
}

int32_t StopTaskManagerNow(TaskManager* manager) {
  {
    std::lock_guard<std::mutex> guard(g_createLock);
    if (Live(manager) == nullptr) return -3;
    manager->valid.store(0);
  }
  StopSequence(manager);
  return 0;
}

int32_t StopTaskManager(TaskManager* manager, std::atomic<uint32_t>* done) {
  if (done) done->store(0);
  {
    std::lock_guard<std::mutex> guard(g_createLock);
    if (Live(manager) == nullptr) return -3;
    manager->valid.store(0);
  }
  try {
    std::thread([manager, done] {
      StopSequence(manager);
      if (done) done->store(1);
    }).detach();
  } catch (...) {
    manager->valid.store(1);
    return -18;
  }
  return 0;
}

void RequestUninstall() {
  if (Live(g_manager)) SetTaskManagerUninstallRequest(1);
}

void SetTaskHook(void* argument, void (*hook)(void* argument, const char* text)) {
  SetTaskCompletionHook(argument, hook);
}

TaskManager* GetTaskManager() { return g_manager; }
uint32_t GetTaskManagerState() { return g_state.load(); }
int32_t TaskManagerWantsStop() {
  TaskManager* manager = g_manager;
  return (manager != nullptr && manager->leftOnItsOwn.load()) ? 1 : 0;
}

int32_t IsWorkOrderComplete(TaskManager* manager, uint32_t* out) {
  if (Live(manager) == nullptr) return -3;
  if (out) *out = static_cast<uint32_t>(AreAllTasksComplete());
  return 0;
}
int32_t GetRunsCompleted(TaskManager* manager, uint32_t* out) {
  if (Live(manager) == nullptr) return -3;
  if (out) *out = GetRunsCompleted();
  return 0;
}
int32_t GetTaskRunStatus(TaskManager* manager, uint32_t* out) {
  if (Live(manager) == nullptr) return -3;
  if (out) *out = GetTaskRunStatus();
  return 0;
}
int32_t GetAgentStatus(TaskManager* manager, uint32_t* out) {
  if (Live(manager) == nullptr) return -3;
  if (out) *out = GetRemoteAgentStatus();
  return 0;
}
int32_t GetWebServerStatus(TaskManager* manager, std::string* out) {
  if (Live(manager) == nullptr) return -3;
  if (out) {
    const char* status = manager->webServer ? manager->webServer->status.load() : nullptr;
    *out = status ? status : "No webserver";
  }
  return 0;
}
uint16_t GetTaskManagerWebPort(TaskManager* manager) {
  if (Live(manager) == nullptr || manager->webServer == nullptr) return 0;
  return WaitWebServerActive(manager->webServer, 5000);
}

int32_t SetAgentId(TaskManager*, const char* id) {
  SetConfigAgentId(id ? id : "");
  SaveConfig();
  return 0;
}
int32_t SetAgentName(TaskManager*, const char* name) {
  SetConfigAgentName(name ? name : "");
  SaveConfig();
  return 0;
}
int32_t GetAgentId(TaskManager*, std::string* out) {
  const char* id = GetConfigAgentId();
  if (out) *out = id ? id : "";
  return 0;
}
int32_t GetAgentName(TaskManager*, std::string* out) {
  const char* name = GetConfigAgentName();
  if (out) *out = name ? name : "";
  return 0;
}
int32_t SetWebPort(TaskManager* manager, int32_t port, const char* bindText) {
  std::lock_guard<std::mutex> guard(g_createLock);
  if (Live(manager)) {
    SetConfigWebPort(&manager->webServer, port, bindText);
  } else {
    SetConfigWebPort(nullptr, port, bindText);
  }
  return 0;
}
int32_t GetWebPort(TaskManager*, int32_t* out) {
  if (out) *out = GetConfigWebPort();
  return 0;
}
int32_t GetWebConfigEnabled(TaskManager*, int32_t* out) {
  if (out) *out = GetConfigNoWebConfig() ? 0 : 1;
  return 0;
}
int32_t SetWebConfigEnabled(TaskManager*, int32_t enabled) {
  SetConfigNoWebConfig(enabled ? 0 : 1);
  SaveConfig();
  return 0;
}
int32_t AgentNameFieldLength() {
  const char* name = GetConfigAgentName();
  return (name != nullptr && name[0] != '\0') ? static_cast<int32_t>(strlen(name)) + 15 : 0;
}
