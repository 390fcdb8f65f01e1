// The remote agent's scheduler: one pass per second on the task-manager thread decides whether
// the task list is refreshed and which stored task runs next; and the admission checks a run
// passes before its tests start (task password, testing window, ticket).
//
// Ticks are 32-bit milliseconds: every comparison is an unsigned difference, so the clock may
// wrap between two runs of a task.
#pragma once

#include <cstdint>

struct TestDefinition;
struct ServerRecord;

// Run status words (SetTaskRunStatus).
constexpr uint32_t RUN_STATUS_WAITING = 2;
constexpr uint32_t RUN_STATUS_FINISHED = 3;
constexpr uint32_t RUN_STATUS_STARTING = 5;
constexpr uint32_t RUN_STATUS_CANCELLED = 6;
constexpr uint32_t RUN_STATUS_RUNNING = 7;
constexpr uint32_t RUN_STATUS_DONE = 8;
constexpr uint32_t RUN_STATUS_STOPPING = 9;

// Error report of a test server that cannot be reached: plug-in 256, code 9.
constexpr uint32_t kSchedulerErrorPlugin = 256;
constexpr uint32_t kSchedulerErrorCode = 9;

// Passes run at absolute deadlines this far apart.
constexpr uint32_t kSchedulerPassMs = 1000;

void SchedulerPass();
// The same for the pass due at passTick (the task manager's deadline): due checks and new
// interval points use it while the clock is less than one pass past it, so a run never slips
// to the following pass because this pass woke or talked to the parent a little less late
// than the one that set its tick.
void SchedulerPass(uint32_t passTick);
int32_t IsParentConfigured();
int32_t CheckTaskPassword(TestDefinition* task);
int32_t WaitTestingWindow(TestDefinition* task);
int32_t WaitTaskTicket(TestDefinition* task);
int32_t AdmitTaskRun(TestDefinition* task);
void InitJqnContext();
// The round-robin cursor back to slot 0 (tests, task-manager creation).
void ResetSchedulerCursor();

// The latest point of the grid tick + k * interval at or before now (k >= 0); now itself when
// the interval is 0. Unsigned differences: correct across a wrap of the clock.
uint32_t AdvanceIntervalTick(uint32_t tick, uint32_t intervalMs, uint32_t now);

// The outside calls of a pass; tests replace them. A null member keeps the real call.
struct SchedulerHooks {
  void (*authTimer)();
  int32_t (*refreshTasks)(const char* agentName);  // the tasks-loaded value
  int32_t (*getServerConfig)(ServerRecord* server);
  void (*startRun)(TestDefinition* task);          // default: StartTaskRun on a thread
  void (*postError)(TestDefinition* task, const char* description);
  int32_t (*simultaneous)();                       // the configuration's flag
  int32_t (*parentConfigured)();
  void (*serverMode)();                            // the server-mode controller
};
void SetSchedulerHooksForTest(const SchedulerHooks* hooks);  // null restores the real calls
