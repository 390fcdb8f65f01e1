#include "engine/agent/remote/scheduler.h"

#include <atomic>
#include <cctype>
#include <cstring>

#include "engine/agent/remote/remote_protocol.h"
#include "engine/agent/remote/task_records.h"
#include "engine/agent/remote/task_runner.h"
#include "engine/agent/servers/server_sessions.h"
#include "engine/agent/web/satellite.h"
#include "engine/runtime/agent_state.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/codec.h"
#include "engine/runtime/config_record.h"
#include "engine/runtime/error_report.h"
#include "engine/runtime/http_client.h"
#include "engine/runtime/interfaces.h"
#include "engine/runtime/log.h"
#include "engine/runtime/server_config.h"

namespace {

std::atomic<int32_t> g_cursor{0};
SchedulerHooks g_hooks{};
std::atomic<uint8_t> g_hooksSet{0};

uint32_t TypeOf(const TestDefinition* task) { return task->spec.flags & 7u; }

void DefaultStartRun(TestDefinition* task) { StartTaskRun(task, 1); }

void DefaultPostError(TestDefinition* task, const char* description) {
  ServerRecord* report = GetTaskDefaultReportServer(task);
  ServerRecord* test = GetTaskDefaultTestServer(task);
  const char* host = (test != nullptr && test->host != nullptr) ? test->host : "-";
  PostErrorReport(report, kSchedulerErrorPlugin, kSchedulerErrorCode, "-", "-", description, host);
}

int32_t DefaultSimultaneous() { return GetConfigSimTesting(); }

void CallAuthTimer() {
  if (g_hooksSet.load() && g_hooks.authTimer) {
    g_hooks.authTimer();
  } else {
    AuthTimer();
  }
}

void CallServerMode() {
  if (g_hooksSet.load() && g_hooks.serverMode) {
    g_hooks.serverMode();
  } else {
    ApplyServerMode();
  }
}

int32_t CallRefresh(const char* name) {
  if (g_hooksSet.load() && g_hooks.refreshTasks) return g_hooks.refreshTasks(name);
  return RefreshTasks(name);
}

int32_t CallGetServerConfig(ServerRecord* server) {
  if (g_hooksSet.load() && g_hooks.getServerConfig) return g_hooks.getServerConfig(server);
  return GetServerConfig(server);
}

void CallStartRun(TestDefinition* task) {
  if (g_hooksSet.load() && g_hooks.startRun) {
    g_hooks.startRun(task);
  } else {
    DefaultStartRun(task);
  }
}

void CallPostError(TestDefinition* task, const char* description) {
  if (g_hooksSet.load() && g_hooks.postError) {
    g_hooks.postError(task, description);
  } else {
    DefaultPostError(task, description);
  }
}

int32_t CallSimultaneous() {
  if (g_hooksSet.load() && g_hooks.simultaneous) return g_hooks.simultaneous();
  return DefaultSimultaneous();
}

// Sleeps out a delay in 1000 ms steps; ends early on stop-all.
void WaitOutDelay(uint32_t delayMs) {
  uint32_t start = GetMsClock();
  while (!IsStopAllSet()) {
    uint32_t spent = GetMsClock() - start;
    if (spent >= delayMs) break;
    uint32_t left = delayMs - spent;
    SleepMs(left < 1000 ? left : 1000);
  }
}

void RefreshTaskList(JqnContext& context) {
  const RemoteAuthState& auth = GetRemoteAuthState();
  int32_t loaded = 0;
  if (auth.authorised) {
    if (!auth.jqnId.empty()) {
      loaded = CallRefresh(auth.jqnId.c_str());
    } else {
      DeleteAllTasks();
    }
  } else {
    const char* name = GetConfigAgentName();
    if (name != nullptr && name[0] != '\0') {
      loaded = CallRefresh(name);
    } else {
      DeleteAllTasks();
    }
  }
  SetTasksLoaded(loaded > 0 ? 1 : 0);
  context.lastRefreshTick = GetMsClock();
  context.flags.fetch_and(static_cast<uint8_t>(~JQN_FLAG_REFRESH));
}

}  // namespace

void SetSchedulerHooksForTest(const SchedulerHooks* hooks) {
  g_hooksSet.store(0);
  g_hooks = hooks ? *hooks : SchedulerHooks{};
  if (hooks) g_hooksSet.store(1);
}

void ResetSchedulerCursor() { g_cursor.store(0); }

uint32_t AdvanceIntervalTick(uint32_t tick, uint32_t intervalMs, uint32_t now) {
  if (intervalMs == 0) return now;
  uint32_t behind = now - tick;
  return tick + (behind / intervalMs) * intervalMs;
}

void InitJqnContext() {
  JqnContext& context = GetJqnContext();
  context.pollIntervalMs.store(kDefaultPollIntervalMs);
  context.flags.fetch_or(static_cast<uint8_t>(JQN_FLAG_REFRESH | JQN_FLAG_INITIALISED));
}

int32_t IsParentConfigured() {
  if (g_hooksSet.load() && g_hooks.parentConfigured) return g_hooks.parentConfigured();
  ServerRecord* parent = GetParentServer();
  if (parent == nullptr || parent->host == nullptr) return 0;
  const char* host = parent->host;
  while (*host == ' ' || *host == '\t') ++host;
  if (*host == '\0') return 0;
  if (strncasecmp(host, "NONE", 4) == 0) return 0;
  return 1;
}

namespace {
void Pass(bool hasPassTick, uint32_t passTick);
}  // namespace

void SchedulerPass() { Pass(false, 0); }
void SchedulerPass(uint32_t passTick) { Pass(true, passTick); }

namespace {
void Pass(bool hasPassTick, uint32_t passTick) {
  JqnContext& context = GetJqnContext();
  int32_t simultaneous = 0;
  if (CallSimultaneous()) {
    for (TestDefinition* task : context.slots) {
      if (task != nullptr && (TypeOf(task) == TASK_TYPE_CONTINUOUS ||
                              TypeOf(task) == TASK_TYPE_INFINITE)) {
        simultaneous = 1;
        break;
      }
    }
  }
  if (!(context.flags.load() & JQN_FLAG_INITIALISED)) InitJqnContext();
  if (!IsParentConfigured()) return;

  // Every exchange of the pass (authorisation, server mode, task list) ends in bounded time,
  // so a stalled parent cannot hold the pass, nor a stop waiting for it.
  HttpTimeCapScope cap(kParentRequestLimitMs);
  CallAuthTimer();
  CallServerMode();
  if (!g_hooksSet.load()) RefreshSatelliteCache();

  if (context.runsInProgress.load() == 0) {
    SetStopAll(0);
    ApplyPendingTaskDeletion();
    if (context.flags.load() & JQN_FLAG_DELETE_ALL) {
      DeleteAllTasks();
      context.flags.fetch_and(static_cast<uint8_t>(~JQN_FLAG_DELETE_ALL));
    }
    if (context.flags.load() & JQN_FLAG_REFRESH) RefreshTaskList(context);
  }
  if (IsStopAllSet()) return;

  int32_t started = 0;
  for (int32_t examined = 0; examined < kTaskSlots; ++examined) {
    if (IsStopAllSet()) break;
    if (!simultaneous && (started || context.runsInProgress.load() != 0)) break;
    int32_t slot = g_cursor.load();
    g_cursor.store(slot >= kTaskSlots - 1 ? 0 : slot + 1);
    TestDefinition* task = context.slots[slot];
    if (task == nullptr || task->runState.load() != 0) continue;
    TaskSpec& spec = task->spec;
    uint32_t type = TypeOf(task);
    if (type == TASK_TYPE_INFINITE || spec.intervalMs == 0) spec.flags |= TASK_FLAG_RUN_NOW;
    uint32_t now = GetMsClock();
    if (hasPassTick && now - passTick < kSchedulerPassMs) now = passTick;
    int32_t runNow = (spec.flags & TASK_FLAG_RUN_NOW) != 0;
    if (!runNow && now - task->lastRunTick < spec.intervalMs) {
      if (type == TASK_TYPE_FINITE && spec.remaining <= 0) {
        SetTaskRunStatus(RUN_STATUS_FINISHED);
      } else {
        SetTaskRunStatus(RUN_STATUS_WAITING);
      }
      continue;
    }
    if (type != TASK_TYPE_CONTINUOUS && type != TASK_TYPE_FINITE && type != TASK_TYPE_INFINITE) {
      continue;
    }
    if (type == TASK_TYPE_FINITE && spec.remaining <= 0) {
      spec.flags &= ~TASK_FLAG_RUN_NOW;
      SetTaskRunStatus(RUN_STATUS_FINISHED);
      continue;
    }
    // A run-now task starts a new grid (on the pass's deadline); otherwise the latest grid
    // point at or before now, so missed intervals are not made up and a tick exactly one
    // interval behind runs once.
    task->lastRunTick = runNow ? now : AdvanceIntervalTick(task->lastRunTick, spec.intervalMs, now);
    if (type == TASK_TYPE_FINITE) --spec.remaining;
    spec.flags &= ~TASK_FLAG_RUN_NOW;
    ResetLog(GetLogEcho(), nullptr);
    LogPrintf("\nRunning task %s at Ms%u. Type=%d, remaining=%d.\n", spec.id.c_str(),
              GetEngineMs(), static_cast<int>(type), static_cast<int>(spec.remaining));
    ServerRecord* server = GetTaskDefaultTestServer(task);
    if (server != nullptr && CallGetServerConfig(server)) {
      CallStartRun(task);
      started = 1;
    } else {
      LogPrintf("Failed to connect to test server: %s\n",
                (server != nullptr && server->host != nullptr) ? server->host : "-");
      CallPostError(task, "Cannot connect to server for testing");
      ++spec.runsDone;
    }
  }
}
}  // namespace

int32_t CheckTaskPassword(TestDefinition* task) {
  // Only a task that names its own test server is checked.
  if (task->spec.testServer->state != SERVER_STATE_HOST) return 1;
  ServerRecord* server = GetTaskDefaultTestServer(task);
  if (server == nullptr || FetchJqnPass(server) != 200) {
    CallPostError(task, "Cannot connect to server for testing");
    return 0;
  }
  char decoded[256];
  const std::string& encoded = task->spec.password;
  if (!encoded.empty()) {
    if (!Base64DecodeChecked(encoded.c_str(), decoded, sizeof decoded)) decoded[0] = '\0';
  } else {
    decoded[0] = '\0';
  }
  char digest[kSha1DigestTextSize];
  MakeSha1Digest(digest, decoded);
  memset(decoded, 0, sizeof decoded);
  // Constant time: the digest is a secret the comparison must not leak byte by byte.
  size_t a = strlen(digest);
  size_t b = strnlen(server->jqnPassword, sizeof server->jqnPassword);
  uint8_t diff = static_cast<uint8_t>(a != b);
  size_t n = a < b ? a : b;
  for (size_t i = 0; i < n; ++i) {
    diff |= static_cast<uint8_t>(toupper(static_cast<unsigned char>(digest[i])) ^
                                 toupper(static_cast<unsigned char>(server->jqnPassword[i])));
  }
  if (diff == 0) return 1;
  CallPostError(task, "The password was rejected by the server");
  return 0;
}

int32_t WaitTestingWindow(TestDefinition* task) {
  const TaskSpec& spec = task->spec;
  if (spec.windowA.empty() && spec.windowB.empty()) return 1;
  ServerRecord* parent = GetParentServer();
  int32_t delay = GetTestWindowDelay(parent, spec.windowA.empty() ? nullptr : spec.windowA.c_str(),
                                     spec.windowB.empty() ? nullptr : spec.windowB.c_str());
  if (delay > 0) {
    task->windowDelay = static_cast<uint32_t>(delay);
    task->windowStart = GetMsClock();
    WaitOutDelay(static_cast<uint32_t>(delay));
  }
  task->context.proxy = (parent != nullptr && (parent->flags & SERVER_FLAG_TICKET_PERMISSION)) ? 1 : 0;
  return delay >= 0 ? 1 : 0;
}

int32_t WaitTaskTicket(TestDefinition* task) {
  ServerRecord* server = GetTaskTestServer(task);
  if (server == nullptr) server = GetTaskDefaultTestServer(task);
  MarkTicketHandled();
  int32_t delay = GetServerTicket(server);
  if (delay > 0) {
    task->ticketDelay = static_cast<uint32_t>(delay);
    task->ticketStart = GetMsClock();
    WaitOutDelay(static_cast<uint32_t>(delay));
  }
  task->context.proxy = (server != nullptr && (server->flags & SERVER_FLAG_TICKET_PERMISSION)) ? 1 : 0;
  return delay >= 0 ? 1 : 0;
}

int32_t AdmitTaskRun(TestDefinition* task) {
  if (!CheckTaskPassword(task)) {
    LogString("Test cancelled - JQN password mismatch\n");
    return 0;
  }
  if (!WaitTestingWindow(task)) {
    task->runState.store(1);
    LogString("Test cancelled - outside testing window\n");
    return 0;
  }
  if (!WaitTaskTicket(task)) {
    LogString("Test cancelled - Failed to get ticket from server\n");
    return 0;
  }
  ServerRecord* server = GetTaskTestServer(task);
  DetectLocalInterface(0, server != nullptr ? server->clientAddress : 0);
  return 1;
}
