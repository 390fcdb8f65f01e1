// The task runner: one task run takes a stored task through admission, runs its steps one
// after the other (the tests of a step in parallel, one thread per test), and settles the
// task's counters; and the dispatcher from plug-in numbers to the families' task entries.
#pragma once

#include <cstdint>

struct TestDefinition;

// Run states of a task (TestDefinition::runState).
constexpr uint32_t TASK_RUN_IDLE = 0;
constexpr uint32_t TASK_RUN_WINDOW_MISSED = 1;
constexpr uint32_t TASK_RUN_ADMITTED = 2;
constexpr uint32_t TASK_RUN_STEPS = 3;
constexpr uint32_t TASK_RUN_STEPS_DONE = 4;
constexpr uint32_t TASK_RUN_STARTING = 5;  // busy from StartTaskRun until RunTask ends

// Starts a run of an idle task: the task is marked busy and counted in the runs in progress
// before the thread starts, so the next pass can never start it twice. With thread 0 the run
// is inline. 1 started, 0 busy or the thread could not start.
int32_t StartTaskRun(TestDefinition* task, uint8_t thread);
void RunTask(TestDefinition* task);
void RunTaskStep(TestDefinition* task);
// Runs one plug-in's entry and clears its bit in the running set.
void RunTaskTest(TestDefinition* task, uint32_t plugin);
void LogStartingTests(uint32_t stepBits);
int32_t AreAllTasksComplete();
void UninstallAgent(uint8_t logout);

// A plug-in's task entry.
using TaskPluginEntry = void (*)(TestDefinition* task);
// The entry of a plug-in number (0-13); null above 13.
TaskPluginEntry GetTaskPluginEntry(uint32_t plugin);
// Tests replace entries; null restores the built-in one.
void SetTaskPluginEntryForTest(uint32_t plugin, TaskPluginEntry entry);
// Admission replaced in tests (null: AdmitTaskRun).
using TaskAdmitFn = int32_t (*)(TestDefinition* task);
void SetTaskAdmitForTest(TaskAdmitFn admit);

// The completion hook: "testscomplete=yes" after every run, "workordercomplete=yes" when the
// work order is complete.
using TaskHookFn = void (*)(void* argument, const char* text);
void SetTaskCompletionHook(void* argument, TaskHookFn hook);

// The family entries (plug-in numbers 0-13).
void RunSpeedTestTask(TestDefinition* task);
void RunCapacityTestTask(TestDefinition* task);
void RunVoipTestTask(TestDefinition* task);
void RunRouteTestTask(TestDefinition* task);
void RunVideoTaskTest(TestDefinition* task);
// The agent-only tests (5 web, 6 FTP, 7 DNS, 8 ping, 9 PLC): the task's parameter block becomes
// the test's own block, posted to the task's report server with the task's report context.
void RunWebTestTask(TestDefinition* task);
void RunFtpTestTask(TestDefinition* task);
void RunDnsTestTask(TestDefinition* task);
void RunPingTestTask(TestDefinition* task);
void TestPLC(TestDefinition* task);
void RunHiSpeedTestTask(TestDefinition* task);
void RunFirewallTestTask(TestDefinition* task);
void RunDhcpTestTask(TestDefinition* task);
void RunActionsTask(TestDefinition* task);
// A plug-in whose test this agent does not carry: logged, and a plug-in error posted. No
// built-in entry needs it now; an entry a build leaves out can use it.
void RunMissingTestTask(TestDefinition* task, uint32_t plugin);

// Sleeps ms in 1000 ms steps that see stop-all; 0 when stop-all ended it.
int32_t SleepUnlessStopAll(uint32_t ms);
// The action text's pieces after the head (320 bytes each: the post's later-section limit).
constexpr uint32_t kActionPieceBytes = 320;
