#include "engine/agent/remote/task_runner.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/agent/remote/remote_protocol.h"
#include "engine/agent/remote/scheduler.h"
#include "engine/agent/remote/task_records.h"
#include "engine/runtime/agent_state.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/config_record.h"
#include "engine/runtime/error_codes.h"
#include "engine/runtime/error_report.h"
#include "engine/runtime/http_client.h"
#include "engine/runtime/identity.h"
#include "engine/runtime/log.h"
#include "engine/runtime/server_config.h"
#include "engine/runtime/socket.h"
#include "engine/agent/measure/dns_test.h"
#include "engine/agent/measure/ftp_test.h"
#include "engine/agent/measure/ping_test.h"
#include "engine/agent/measure/plc_test.h"
#include "engine/agent/measure/video_test.h"
#include "engine/agent/measure/web_test.h"
#include "engine/measure/capacity_api.h"
#include "engine/measure/capacity_report.h"
#include "engine/measure/dhcp_api.h"
#include "engine/measure/dhcp_test.h"
#include "engine/measure/firewall_test.h"
#include "engine/measure/route_api.h"
#include "engine/measure/route_test.h"
#include "engine/measure/speed_api.h"
#include "engine/measure/speed_report.h"
#include "engine/measure/voip_test.h"

namespace {

std::atomic<TaskPluginEntry> g_overrides[kTaskPluginCount];
std::atomic<TaskAdmitFn> g_admit{nullptr};
std::atomic<TaskHookFn> g_hook{nullptr};
std::atomic<void*> g_hookArgument{nullptr};

void CallHook(const char* text) {
  TaskHookFn hook = g_hook.load();
  if (hook) hook(g_hookArgument.load(), text);
}

uint32_t TypeOf(const TestDefinition* task) { return task->spec.flags & 7u; }

const TaskPluginEntry kEntries[kTaskPluginCount] = {
    RunSpeedTestTask, RunCapacityTestTask, RunVoipTestTask, RunRouteTestTask,
    RunVideoTaskTest, RunWebTestTask,      RunFtpTestTask,  RunDnsTestTask,
    RunPingTestTask,  TestPLC,             RunHiSpeedTestTask, RunFirewallTestTask,
    RunDhcpTestTask,  RunActionsTask};

struct TestStart {
  TestDefinition* task;
  uint32_t plugin;
};

void* TestThread(void* argument) {
  TestStart start = *static_cast<TestStart*>(argument);
  delete static_cast<TestStart*>(argument);
  RunTaskTest(start.task, start.plugin);
  return nullptr;
}

void* RunThread(void* argument) {
  RunTask(static_cast<TestDefinition*>(argument));
  return nullptr;
}

void ClearRunningBit(TestDefinition* task, uint32_t plugin) {
  task->runningTests.fetch_and(~(1u << plugin));
}

// The action text's body: "&instanceid=<id>&tfa=" and the text, streamed in pieces.
struct ActionsBody {
  std::string head;
  const std::string* text;
};

int32_t ActionsContent(SocketRecord* connection, void* argument) {
  const ActionsBody* body = static_cast<const ActionsBody*>(argument);
  int32_t total = static_cast<int32_t>(body->head.size() + body->text->size());
  if (connection == nullptr) return total;
  if (SocketSend(connection, body->head.data(), static_cast<int32_t>(body->head.size())) !=
      static_cast<int32_t>(body->head.size())) {
    return -1;
  }
  size_t sent = 0;
  while (sent < body->text->size()) {
    size_t piece = body->text->size() - sent;
    if (piece > kActionPieceBytes) piece = kActionPieceBytes;
    if (SocketSend(connection, body->text->data() + sent, static_cast<int32_t>(piece)) !=
        static_cast<int32_t>(piece)) {
      return -1;
    }
    sent += piece;
  }
  return total;
}

int32_t IgnoreReply(const char*, int32_t, void*, HttpRequest*) { return 0; }

}  // namespace

// 1 when the work order is complete while ownRuns runs (the caller's) are still counted.
int32_t AllTasksComplete(uint32_t ownRuns);

namespace {

}  // namespace

TaskPluginEntry GetTaskPluginEntry(uint32_t plugin) {
  if (plugin >= kTaskPluginCount) return nullptr;
  TaskPluginEntry entry = g_overrides[plugin].load();
  return entry ? entry : kEntries[plugin];
}

void SetTaskPluginEntryForTest(uint32_t plugin, TaskPluginEntry entry) {
  if (plugin < kTaskPluginCount) g_overrides[plugin].store(entry);
}

void SetTaskAdmitForTest(TaskAdmitFn admit) { g_admit.store(admit); }

void SetTaskCompletionHook(void* argument, TaskHookFn hook) {
  g_hook.store(nullptr);
  g_hookArgument.store(argument);
  g_hook.store(hook);
}

int32_t SleepUnlessStopAll(uint32_t ms) {
  uint32_t start = GetMsClock();
  for (;;) {
    if (IsStopAllSet()) return 0;
    uint32_t spent = GetMsClock() - start;
    if (spent >= ms) return 1;
    uint32_t left = ms - spent;
    SleepMs(left < 1000 ? left : 1000);
  }
}

int32_t StartTaskRun(TestDefinition* task, uint8_t thread) {
  uint32_t idle = TASK_RUN_IDLE;
  if (!task->runState.compare_exchange_strong(idle, TASK_RUN_STARTING)) return 0;
  JqnContext& context = GetJqnContext();
  context.runsInProgress.fetch_add(1);
  ResetAgentLastResults();
  LogPrintf("\nStart Test from %s at Runtime %s\n", GetLocalEndpointText(), GetUptimeText());
  LogPrintf("Firmware %s\n", GetVersionText());
  if (!thread) {
    RunTask(task);
    return 1;
  }
  if (!StartEngineThread(RunThread, task, 0, nullptr)) {
    LogString("Cannot start the task thread\n");
    task->runState.store(TASK_RUN_IDLE);
    context.runsInProgress.fetch_sub(1);
    return 0;
  }
  return 1;
}

void RunTask(TestDefinition* task) {
  // Runs in progress was counted by StartTaskRun; a direct call counts here.
  JqnContext& context = GetJqnContext();
  if (task->runState.load() != TASK_RUN_STARTING) {
    context.runsInProgress.fetch_add(1);
    task->runState.store(TASK_RUN_STARTING);
  }
  ResolveTaskReportServer(task);
  ResolveTaskTestServer(task);
  task->context.testId = 0;
  TaskAdmitFn admit = g_admit.load();
  int32_t admitted = admit ? admit(task) : AdmitTaskRun(task);
  if (admitted) {
    task->runState.store(TASK_RUN_ADMITTED);
  } else {
    SetTaskRunStatus(RUN_STATUS_CANCELLED);
    if (task->runState.load() != TASK_RUN_WINDOW_MISSED) task->runState.store(TASK_RUN_IDLE);
  }
  if (admitted) {
    SetTaskRunStatus(RUN_STATUS_STARTING);
    for (;;) {
      uint32_t state = task->runState.load();
      if (state == TASK_RUN_ADMITTED) {
        if (task->context.testServer) GetServerConfig(task->context.testServer);
        task->runStep = 0;
        task->runState.store(TASK_RUN_STEPS);
        SetTaskRunStatus(RUN_STATUS_RUNNING);
      } else if (state == TASK_RUN_STEPS) {
        if (IsStopAllSet()) {
          task->runState.store(TASK_RUN_STEPS_DONE);
        } else if (task->runStep < kTaskMaxSteps && task->spec.steps[task->runStep] != 0) {
          RunTaskStep(task);
        } else {
          task->runState.store(TASK_RUN_STEPS_DONE);
        }
      } else if (state == TASK_RUN_STEPS_DONE) {
        SetTaskRunStatus(RUN_STATUS_DONE);
        task->runState.store(TASK_RUN_IDLE);
        AddRunsCompleted(1);
        break;
      } else {
        break;
      }
    }
  }
  ReleaseTaskReportServer(task);
  ReleaseTaskTestServer(task);
  if (TypeOf(task) == TASK_TYPE_FINITE) task->lastRunTick = GetMsClock();
  uint32_t endState = task->runState.load();
  if (endState != TASK_RUN_WINDOW_MISSED) {
    ++task->spec.runsDone;
  } else if (TypeOf(task) == TASK_TYPE_FINITE) {
    ++task->spec.remaining;  // a missed window gives the run back
  }
  CallHook("testscomplete=yes");
  // Everything that reads the task slots happens while this run is still counted: a stop
  // frees them once the count is 0.
  if (endState != TASK_RUN_WINDOW_MISSED && AllTasksComplete(1)) {
    SendFinished();
    CallHook("workordercomplete=yes");
    const char* name = GetConfigAgentName();
    if ((context.flags2.load() & JQN_FLAG2_DISCONNECT) && name != nullptr && name[0] != '\0') {
      UninstallAgent(1);
    }
  }
  task->runState.store(TASK_RUN_IDLE);
  context.runsInProgress.fetch_sub(1);
}

void RunTaskStep(TestDefinition* task) {
  uint32_t bits = task->spec.steps[task->runStep];
  ++task->runStep;
  task->runningTests.store(bits);
  ResetLogWithHeader("");
  LogStartingTests(bits);
  uint32_t count = 0;
  for (uint32_t b = bits; b; b &= b - 1) ++count;
  for (uint32_t plugin = 0; plugin < kTaskPluginCount; ++plugin) {
    if (!(bits & (1u << plugin))) continue;
    // Stop-all starts no further test; the running ones are still waited for below.
    if (IsStopAllSet()) {
      for (uint32_t rest = plugin; rest < kTaskPluginCount; ++rest) ClearRunningBit(task, rest);
      break;
    }
    if (count == 1) {
      RunTaskTest(task, plugin);
      break;
    }
    TestStart* start = new TestStart{task, plugin};
    if (!StartEngineThread(TestThread, start, 0, nullptr)) {
      delete start;
      LogPrintf("Cannot start the %s test\n", GetTaskPluginDisplayName(plugin));
      ClearRunningBit(task, plugin);
    }
  }
  // Bits of plug-ins above 13 never run.
  task->runningTests.fetch_and((1u << kTaskPluginCount) - 1);
  while (task->runningTests.load() != 0) SleepMs(10);
}

void RunTaskTest(TestDefinition* task, uint32_t plugin) {
  // The test's own capture: its report carries what this test logged, not what the tests
  // running beside it did.
  RegisterThreadLog();
  BeginTestServerCopies(task);
  TaskPluginEntry entry = GetTaskPluginEntry(plugin);
  if (entry) entry(task);
  EndTestServerCopies();
  ClearRunningBit(task, plugin);
  UnregisterThreadLog();
}

void LogStartingTests(uint32_t stepBits) {
  std::string line = "Starting test(s):";
  for (uint32_t plugin = 0; plugin < kTaskPluginCount; ++plugin) {
    if (stepBits & (1u << plugin)) {
      line += GetTaskPluginDisplayName(plugin);
      line += ", ";
    }
  }
  line += "\n\n";
  LogString(line.c_str());
}

int32_t AreAllTasksComplete() { return AllTasksComplete(0); }

int32_t AllTasksComplete(uint32_t ownRuns) {
  JqnContext& context = GetJqnContext();
  if (context.runsInProgress.load() != ownRuns) return 0;
  for (TestDefinition* task : context.slots) {
    if (task == nullptr) continue;
    uint32_t type = TypeOf(task);
    if (type == TASK_TYPE_CONTINUOUS || type == TASK_TYPE_INFINITE) return 0;
    if (type == TASK_TYPE_FINITE && task->spec.remaining > 0) return 0;
  }
  return 1;
}

void UninstallAgent(uint8_t logout) {
  SetTaskRunStatus(RUN_STATUS_STOPPING);
  if (IsTaskManagerPresent()) {
    if (logout) SendLogout();
    SetTaskManagerStopRequest(1);
  }
  if (logout) {
    SetConfigServerUrl("uninstall");
    SaveConfig();
  }
}

void RunMissingTestTask(TestDefinition* task, uint32_t plugin) {
  const char* name = GetTaskPluginDisplayName(plugin);
  LogPrintf("The %s test is not available in this agent\n", name ? name : "-");
  ServerRecord* test = GetTaskTestServer(task);
  std::string description = std::string(name ? name : "-") + " test not available";
  PostErrorReport(GetTaskReportServer(task), kSchedulerErrorPlugin, 1, "-", "-",
                  description.c_str(), test && test->host ? test->host : "-");
}

void RunActionsTask(TestDefinition* task) {
  const ActionsTaskParams& actions = task->spec.actions;
  if (!actions.enabled || actions.text.empty() || IsStopAllSet()) return;
  ServerRecord* parent = CopyParentServer();
  if (parent == nullptr) return;
  ActionsBody body;
  body.head = "&instanceid=" + GetAgentInstanceId() + "&tfa=";
  body.text = &actions.text;
  int32_t status = HttpPost(parent->host ? parent->host : "", parent->port,
                            "/tallyrun/admin/atr", ActionsContent, IgnoreReply, &body, nullptr);
  DeleteServerRecord(parent);
  if (status != 200) LogPrintf("POST actions failed. Result=%d\n", status);
}


// ---- Family entries ------------------------------------------------------------------------

namespace {

std::string ServerText(const ServerRecord* server) {
  if (server == nullptr || server->host == nullptr || server->host[0] == '\0') return "";
  return std::string(server->host) + ":" + std::to_string(server->port);
}

struct SpeedDirection {
  int32_t done = 0;
  int64_t kbps = 0, lineKbps = 0;
  int32_t qos = 0, maxPause = 0, avgPause = 0;
  uint32_t http = 0;
  int32_t sessions = 0;
  std::vector<DataTimePair> pairs;
  std::vector<int32_t> rtt;
  int32_t rttMin = -1, rttMax = -1;
};

// One direction of a speed run; the status code, 0 when a result came.
int32_t RunSpeedDirection(TestDefinition* task, const SpeedTaskParams& params, uint32_t direction,
                          uint32_t httpFlag, SpeedDirection* out) {
  std::string server = ServerText(GetTaskTestServer(task));
  SpeedTest* test = nullptr;
  EngineError code = CreateSpeedTest(direction, &test, server.c_str(), params.testTimeMs, -1);
  if (code != 0 || test == nullptr) return code ? code : -4;
  if (params.receiveBuffer > 0 || params.sendBuffer > 0) {
    SetSpeedTestBuffers(test, params.receiveBuffer, params.sendBuffer);
  }
  SetSpeedTestTransport(test, httpFlag ? 1 : 0);
  SetSpeedTestRttCounts(test, direction == 0 ? params.rttBeforeDownload : 0,
                        direction == 0 ? params.rttAfterDownload : params.rttAfterUpload);
  uint32_t sessions = direction == 0 ? params.downSessions : params.upSessions;
  if (params.multiSession || sessions > 1) {
    SetSpeedTestSessions(test, params.multiSession, sessions > 64 ? 64 : sessions);
  }
  code = StartSpeedTest(test, 0);
  if (code == 0) {
    // Bounded: ten minutes is far beyond the longest test.
    for (int turns = 0; turns < 6000; ++turns) {
      uint32_t state = 0;
      if (GetSpeedTestStatus(test, &state) != 0 || state == 0 || state >= TEST_STATE_COMPLETE) break;
      if (IsStopAllSet()) {
        TerminateSpeedTest(test);
        break;
      }
      SleepMs(100);
    }
    uint32_t kbps = 0;
    int32_t qos = 0;
    if (GetSpeedTestBandwidth(test, &kbps, &qos) == 0 && kbps >= 1) {
      out->done = 1;
      out->kbps = kbps;
      out->qos = qos;
      GetSpeedTestLineSpeed(test, &out->lineKbps, &out->maxPause, &out->avgPause);
      GetSpeedTestHttpUsed(test, &out->http);
      GetSpeedTestSessionCount(test, &out->sessions);
      uint32_t count = 0;
      const DataTimePair* pairs = nullptr;
      if (GetSpeedTestDataTimes(test, &count, &pairs) == 0 && pairs) out->pairs.assign(pairs, pairs + count);
      int32_t mn = 0, avg = 0, mx = 0, n = 0;
      const int32_t* samples = nullptr;
      if (GetSpeedTestRtt(test, &mn, &avg, &mx, &samples, &n) == 0 && samples && n > 0) {
        out->rtt.assign(samples, samples + n);
        out->rttMin = mn;
        out->rttMax = mx;
      }
    } else {
      code = static_cast<EngineError>(kbps == 0 ? -7 : 0);
    }
  }
  DeleteSpeedTest(test);
  return code;
}

void SendSpeedRunReport(TestDefinition* task, const SpeedDirection& down,
                        const SpeedDirection& up) {
  if (!down.done && !up.done) return;
  FreezeLogForReport();
  SpeedReport* report = nullptr;
  if (CreateSpeedReport(&report) != 0 || report == nullptr) return;
  report->testSpec = &task->context;
  int32_t mn = -1, mx = -1;
  int64_t sum = 0, n = 0;
  for (const SpeedDirection* d : {&down, &up}) {
    if (d->rtt.empty()) continue;
    if (mn < 0 || d->rttMin < mn) mn = d->rttMin;
    if (d->rttMax > mx) mx = d->rttMax;
    for (int32_t v : d->rtt) sum += v;
    n += static_cast<int64_t>(d->rtt.size());
  }
  int32_t avg = n ? static_cast<int32_t>(sum / n) : -1;
  SetSpeedReportRtt(report, mn, mx, avg, -1);
  if (down.done) {
    SetSpeedReportDownResultScaled(report, down.kbps, down.lineKbps, down.qos, down.maxPause,
                                   down.avgPause, down.pairs.data(),
                                   static_cast<uint32_t>(down.pairs.size()));
  }
  if (up.done) {
    SetSpeedReportUpResultScaled(report, up.kbps, up.lineKbps, up.qos, up.maxPause, up.avgPause,
                                 up.pairs.data(), static_cast<uint32_t>(up.pairs.size()));
  }
  SetSpeedReportHttpFlags(report, down.http, up.http);
  SetSpeedReportSessions(report, static_cast<uint32_t>(down.sessions > 0 ? down.sessions : 0),
                         static_cast<uint32_t>(up.sessions > 0 ? up.sessions : 0));
  ServerRecord* test = GetTaskTestServer(task);
  SetSpeedReportTestTo(report, test && test->host ? test->host : "");
  SetSpeedReportTestSpecId(report, task->context.testSpecId);
  if (task->context.testId) SetSpeedReportTestId(report, task->context.testId);
  std::string server = ServerText(GetTaskReportServer(task));
  int32_t reportId = -1;
  SendQualityTestReport(report, server.c_str(), nullptr, &reportId);
  // The server's test id ties the run's later reports to this one.
  int32_t testId = 0;
  if (GetSpeedReportTestId(report, &testId) == 0 && testId > 0) task->context.testId = testId;
  report->testSpec = nullptr;
  DeleteSpeedReport(report);
}

void RunSpeedWith(TestDefinition* task, uint32_t flags, const SpeedTaskParams& params) {
  if (!(flags & TASK_FLAG_SPEED_ON)) return;
  SpeedDirection down, up;
  if ((flags & TASK_FLAG_SPEED_DOWN) && !IsStopAllSet()) {
    int32_t code = RunSpeedDirection(task, params, 0, flags & TASK_FLAG_HTTP_DOWN, &down);
    if (code != 0) LogPrintf("Download speed test failed: %d\n", code);
  }
  if ((flags & TASK_FLAG_SPEED_UP) && !IsStopAllSet()) {
    int32_t code = RunSpeedDirection(task, params, 1, flags & TASK_FLAG_HTTP_UP, &up);
    if (code != 0) LogPrintf("Upload speed test failed: %d\n", code);
  }
  if (IsStopAllSet()) return;
  SendSpeedRunReport(task, down, up);
  char text[160];
  snprintf(text, sizeof text, "downkbps=%lld&upkbps=%lld&testid=%d",
           static_cast<long long>(down.done ? down.kbps : -1),
           static_cast<long long>(up.done ? up.kbps : -1), task->context.testId);
  SetAgentLastResults(text);
}

struct CapacityDirection {
  int32_t done = 0;
  uint32_t kbps = 0, packets = 0, size = 0, maxRate = 0;
  int32_t qos = 0;
  std::vector<DataTimePair> pairs;
  std::vector<uint64_t> targets, achieved;
  std::vector<uint32_t> losses;
};

void RunCapacityDirection(TestDefinition* task, int32_t direction, CapacityDirection* out) {
  const CapacityTaskParams& params = task->spec.capacity;
  std::string server = ServerText(GetTaskTestServer(task));
  uint32_t start = direction ? params.upStartRate : params.downStartRate;
  out->maxRate = direction ? params.upMaxRate : params.downMaxRate;
  UdpCapacityTest* test = nullptr;
  if (CreateUdpCapacityTest(direction, &test, server.c_str(), params.packetSize, start * 8, 0, 0,
                            -1) != 0 || test == nullptr) {
    LogString("Cannot create the capacity test\n");
    return;
  }
  SetUdpCapacityTestLossParams(test, params.confirmations, params.lossWaitMs,
                               static_cast<int32_t>(params.significantLoss),
                               static_cast<int32_t>(params.noLoss));
  SetUdpCapacityTestOverrun(test, params.overrunPercent);
  if (params.testTimeMs > 0) SetUdpCapacityTestFinalLength(test, params.testTimeMs);
  if (out->maxRate > 0) SetUdpCapacityTestMaxDataRate(test, out->maxRate);
  if (StartUdpCapacityTest(test, 0) == 0) {
    for (int turns = 0; turns < 6000; ++turns) {
      uint32_t state = 0;
      if (GetUdpCapacityTestStatus(test, &state) == 0 && state != 0 && state < TEST_STATE_COMPLETE) {
        if (IsStopAllSet()) {
          TerminateUdpCapacityTest(test);
          break;
        }
        SleepMs(100);
        continue;
      }
      uint32_t kbps = 0;
      int32_t qos = 0;
      EngineError status = GetUdpCapacityTestBandwidth(test, &kbps, &qos, nullptr, nullptr);
      if (status == 0 && kbps >= 1) {
        out->done = 1;
        out->kbps = kbps;
        out->qos = qos;
        GetUdpCapacityTestPacketRate(test, &out->packets);
        GetUdpCapacityTestPacketSize(test, &out->size);
        uint32_t count = 0;
        const DataTimePair* pairs = nullptr;
        if (GetUdpCapacityTestPacketTimes(test, &count, &pairs) == 0 && pairs) {
          out->pairs.assign(pairs, pairs + count);
        }
        const uint64_t* t = nullptr;
        const uint64_t* a = nullptr;
        const uint32_t* l = nullptr;
        uint32_t cycles = 0;
        if (GetUdpCapacityTestCycleArrays(test, &t, &a, &l, &cycles) == 0 && t && a && l) {
          out->targets.assign(t, t + cycles);
          out->achieved.assign(a, a + cycles);
          out->losses.assign(l, l + cycles);
        }
      }
      break;
    }
  }
  DeleteUdpCapacityTest(test);
}

}  // namespace

void RunSpeedTestTask(TestDefinition* task) {
  RunSpeedWith(task, task->spec.flags, task->spec.speed);
}

void RunHiSpeedTestTask(TestDefinition* task) {
  // A temporary setting only: the task's context, servers and extras are used, never copied
  // into something that frees them.
  const HiSpeedTaskParams& hs = task->spec.hispeed;
  if (!hs.enabled) return;
  uint32_t flags = TASK_FLAG_SPEED_ON;
  if (hs.download) flags |= TASK_FLAG_SPEED_DOWN;
  if (hs.upload) flags |= TASK_FLAG_SPEED_UP;
  SpeedTaskParams params;
  params.testTimeMs = static_cast<int32_t>(hs.testTimeMs > 32000 ? 32000 : hs.testTimeMs);
  params.multiSession = 1;
  params.downSessions = hs.downSessions;
  params.upSessions = hs.upSessions;
  params.sendBuffer = static_cast<int32_t>(hs.sendBuffer > 0x7FFFFFFF ? 0x7FFFFFFF : hs.sendBuffer);
  params.receiveBuffer =
      static_cast<int32_t>(hs.receiveBuffer > 0x7FFFFFFF ? 0x7FFFFFFF : hs.receiveBuffer);
  params.rttBeforeDownload = hs.download ? hs.rttSamples : 0;
  params.rttAfterUpload = hs.upload ? hs.rttSamples : 0;
  RunSpeedWith(task, flags, params);
}

void RunCapacityTestTask(TestDefinition* task) {
  uint8_t flags = task->spec.testFlags;
  if (!(flags & TEST_FLAG_CAPACITY)) return;
  CapacityDirection down, up;
  int32_t wait = task->spec.capacity.uploadWaitMs;
  uint32_t waitMs = wait < 0 ? 0u : (wait > 600000 ? 600000u : static_cast<uint32_t>(wait));
  if ((flags & TEST_FLAG_CAP_DOWN) && !IsStopAllSet()) {
    RunCapacityDirection(task, 0, &down);
    SleepUnlessStopAll(waitMs);
  }
  if ((flags & TEST_FLAG_CAP_UP) && !IsStopAllSet()) {
    RunCapacityDirection(task, 1, &up);
    SleepUnlessStopAll(2000);
  }
  if (IsStopAllSet() || (!down.done && !up.done)) return;
  FreezeLogForReport();
  CapacityReport* report = nullptr;
  if (CreateCapacityReport(&report) != 0 || report == nullptr) return;
  SetCapacityReportTaskContext(report, &task->context);
  if (down.done) {
    SetCapacityReportDownResult(report, down.kbps, static_cast<int16_t>(down.qos), 0, 0,
                                down.packets, static_cast<int16_t>(down.size), down.pairs.data(),
                                static_cast<uint32_t>(down.pairs.size()));
    SetCapacityReportMaxBandwidth(report, 0, down.maxRate);
    SetCapacityReportCycles(report, 0, down.targets.data(), down.achieved.data(),
                            down.losses.data(), static_cast<uint32_t>(down.targets.size()));
  }
  if (up.done) {
    SetCapacityReportUpResult(report, up.kbps, static_cast<int16_t>(up.qos), 0, 0, up.packets,
                              static_cast<int16_t>(up.size), up.pairs.data(),
                              static_cast<uint32_t>(up.pairs.size()));
    SetCapacityReportMaxBandwidth(report, 1, up.maxRate);
    SetCapacityReportCycles(report, 1, up.targets.data(), up.achieved.data(), up.losses.data(),
                            static_cast<uint32_t>(up.targets.size()));
  }
  ServerRecord* test = GetTaskTestServer(task);
  SetCapacityReportTestTo(report, test && test->host ? test->host : "");
  SetCapacityReportTestSpecId(report, task->context.testSpecId);
  if (task->context.testId) SetCapacityReportTestId(report, task->context.testId);
  SetCapacityReportProxy(report, task->context.proxy);
  std::string server = ServerText(GetTaskReportServer(task));
  SendCapacityTestReport(report, server.c_str(), nullptr, nullptr);
  int32_t testId = 0;
  if (GetCapacityReportTestId(report, &testId) == 0 && testId > 0) task->context.testId = testId;
  DeleteCapacityReport(report);
}

void RunVoipTestTask(TestDefinition* task) {
  const VoipTaskParams& v = task->spec.voip;
  if (!(task->spec.testFlags & TEST_FLAG_VOIP)) {
    LogString("Not doing Voip test!!\n");
    return;
  }
  ServerRecord* testServer = GetTaskTestServer(task);
  if (testServer == nullptr || IsStopAllSet() || v.totalMs < 1000) return;
  uint32_t total = v.totalMs / 1000;
  // "reportinterval=0" means the default: one test covers the whole time.
  uint32_t longest = v.longestTestS ? v.longestTestS : total;
  uint32_t covered = 0;
  while (covered < total && !IsStopAllSet()) {
    BeginTestLog();
    uint32_t left = total - covered;
    uint32_t seconds = longest < left ? longest : left;
    VoipTest* test = CreateVoipTest(
        nullptr, testServer, GetTaskReportServer(task), v.bytesPerPacket,
        static_cast<int32_t>(seconds), static_cast<int32_t>(v.packetsPerSecond), v.discardMs,
        v.lines, v.dscp, (v.sipFlags & SIP_FLAG_REGISTER) ? 1 : 0,
        (v.sipFlags & SIP_FLAG_INVITE) ? 1 : 0, (v.sipFlags & SIP_FLAG_BYE) ? 1 : 0, v.rttSamples,
        static_cast<int32_t>(v.lossWindow));
    if (test == nullptr) {
      LogString("Cannot create the VoIP test\n");
      break;  // the same settings would fail again
    }
    SetVoipTestSipOptions(test, (v.sipFlags & SIP_FLAG_UDP) ? 1 : 0, (v.sipFlags & SIP_FLAG_ALG) ? 1 : 0);
    SetVoipTestJitterMethod(test, (v.sipFlags & SIP_FLAG_RFC3550) ? 1 : 0);
    test->task = &task->context;
    RunVoipSipAlgTests(test);
    FreeVoipTest(&test);
    covered += seconds;  // seconds is at least 1: the loop always ends
  }
}

namespace {

void TraceTaskTarget(TestDefinition* task, const char* target) {
  ServerRecord* testServer = GetTaskTestServer(task);
  std::string host = target;
  if (host.find("CLIENT") != std::string::npos) host = testServer && testServer->host ? testServer->host : "";
  if (host.empty()) return;
  RouteTest* test = AllocRouteTest(host.c_str(), GetTaskReportServer(task));
  if (test == nullptr) return;
  const RouteTaskParams& r = task->spec.route;
  test->task = &task->context;
  SetRouteTestParameters(test, r.pingsPerHop, r.pingTimeoutMs, r.nodeTimeoutMs, r.nullTerminate);
  if (TraceRoute(test, nullptr, 1) < 0) {
    PostPluginError(GetTaskReportServer(task), 3, GetRouteTestError(test) == -6 ? 3 : 2,
                    host.c_str());
  }
  FreeRouteTest(test);
}

}  // namespace

void RunRouteTestTask(TestDefinition* task) {
  if (!(task->spec.testFlags & TEST_FLAG_ROUTE)) {
    LogString("Not doing Route test!!\n");
    return;
  }
  const RouteTaskParams& r = task->spec.route;
  if (!r.bidirectional && !r.targets.empty()) {
    std::string list = r.targets;
    size_t at = 0;
    for (int guard = 0; guard < 64 && at < list.size() && !IsStopAllSet(); ++guard) {
      size_t end = list.find_first_of("+ ", at);
      if (end == std::string::npos) end = list.size();
      if (end > at) TraceTaskTarget(task, list.substr(at, end - at).c_str());
      at = end + 1;
    }
    return;
  }
  if (r.bidirectional) {
    RouteTest* test = AllocRouteTest(nullptr, GetTaskReportServer(task));
    if (test != nullptr) {
      test->task = &task->context;
      std::string server = ServerText(GetTaskTestServer(task));
      SetRouteTestFromServer(test, server.c_str());
      RunServerRouteTest(test, 1);
      FreeRouteTest(test);
    }
  }
  if (!IsStopAllSet()) TraceTaskTarget(task, "CLIENT");
}

void RunFirewallTestTask(TestDefinition* task) {
  if (!task->spec.firewall.params.enabled || IsStopAllSet()) return;
  FirewallTestHandle* test = AllocFirewallTest(&task->spec.firewall.params, GetTaskTestServer(task),
                                               GetTaskReportServer(task));
  if (test == nullptr) return;
  SetFirewallTestTaskContext(test, &task->context);
  StartFirewallTest(test, 1);
  DeleteFirewallTest(test);
}

void RunDhcpTestTask(TestDefinition* task) {
  if (!task->spec.dhcp.enabled || IsStopAllSet()) return;
  DhcpTest* test = AllocDhcpTest(task->spec.dhcp.options.c_str(), GetTaskReportServer(task));
  if (test == nullptr) return;
  test->taskContext = &task->context;
  RunDhcpTest(test);
  DeleteDhcpTest(test);
}

void RunVideoTaskTest(TestDefinition* task) {
  if (!task->spec.video.enabled || IsStopAllSet()) return;
  VideoSettings s;
  ResetVideoSettings(&s);
  s.durationMs = static_cast<int32_t>(task->spec.video.durationMs);
  std::string testServer = ServerText(GetTaskTestServer(task));
  std::string reportServer = ServerText(GetTaskReportServer(task));
  VideoTest* test = nullptr;
  if (CreateVideoTest(&test, nullptr, testServer.c_str(), reportServer.c_str(),
                      s.videoBytesPerPacket, s.videoPacketsPerSecond, s.videoDiscardMs,
                      s.videoDropMs, s.audioBytesPerPacket, s.audioPacketsPerSecond,
                      s.audioDiscardMs, s.audioDropMs, s.durationMs, s.omitMs, -1) != 0 ||
      test == nullptr) {
    LogString("Cannot create the video test\n");
    return;
  }
  SetVideoTestSpecId(test, task->context.testSpecId);
  if (task->context.testId) SetVideoTestId(test, task->context.testId);
  SetVideoTestProxy(test, task->context.proxy);
  StartVideoTest(test, 1);
  DeleteVideoTest(test);
}

// ---- Agent-only tests: the task's block becomes the test's own settings ----------------------

namespace {

uint32_t NotNegative(int32_t value) { return value < 0 ? 0u : static_cast<uint32_t>(value); }

// The report server as "host:port" for the tests that take a text; null when there is none
// (then nothing is posted).
struct ReportServerText {
  explicit ReportServerText(TestDefinition* task) : text(ServerText(GetTaskReportServer(task))) {}
  const char* get() const { return text.empty() ? nullptr : text.c_str(); }
  std::string text;
};

// The tests refuse these blocks without a word; the task log says why nothing ran.
bool Runnable(const char* test, const std::string& host, uint64_t timeoutMs, uint64_t limitMs) {
  if (host.empty()) {
    LogPrintf("%s test not run: no server given\n", test);
    return false;
  }
  if (timeoutMs > limitMs) {
    LogPrintf("%s test not run: time-out %llums over %llums\n", test,
              static_cast<unsigned long long>(timeoutMs), static_cast<unsigned long long>(limitMs));
    return false;
  }
  return true;
}

}  // namespace

void RunWebTestTask(TestDefinition* task) {
  const WebTaskParams& w = task->spec.web;
  if (!w.enabled || IsStopAllSet()) return;
  if (!Runnable("HTTP", w.host, w.timeoutMs, kWebMaxTimeoutMs)) return;
  WebTestBlock b{};
  b.host = w.host.c_str();
  b.port = w.port;
  b.path = w.url.c_str();
  b.user = w.user.c_str();
  b.password = w.password.c_str();
  b.duration = w.duration;
  b.interval = w.interval;
  b.timeout = w.timeoutMs;
  b.count = w.count;
  b.enable = w.enabled;
  ReportServerText report(task);
  RunWebTestTask(&b, &task->context, report.get());
}

void RunFtpTestTask(TestDefinition* task) {
  const FtpTaskParams& f = task->spec.ftp;
  if (!f.enabled || IsStopAllSet()) return;
  if (!Runnable("FTP", f.host, NotNegative(f.timeoutMs), kFtpMaxTimeoutMs)) return;
  if (f.port < 0 || f.port > 65535) {
    LogPrintf("FTP test not run: port %d\n", f.port);
    return;
  }
  FtpTestBlock b{};
  b.host = f.host.c_str();
  b.port = static_cast<uint16_t>(f.port);
  b.user = f.user.c_str();
  b.password = f.password.c_str();
  b.getFile = f.getFile.empty() ? nullptr : f.getFile.c_str();
  b.putFile = f.putFile.empty() ? nullptr : f.putFile.c_str();
  b.putSize = f.putSizeBytes / 1000;  // the test takes thousands of bytes
  b.passive = f.mode != 0 ? 1 : 0;
  b.rttSamples = 0;  // a task has no RTT phase for FTP
  b.rttPort = 0;
  b.duration = NotNegative(f.duration);
  b.interval = NotNegative(f.interval);
  b.timeout = NotNegative(f.timeoutMs);
  b.count = NotNegative(f.count);
  b.enable = f.enabled;
  ReportServerText report(task);
  RunFtpTestTask(&b, &task->context, report.get());
}

void RunDnsTestTask(TestDefinition* task) {
  const DnsTaskParams& d = task->spec.dns;
  if (!d.enabled || IsStopAllSet()) return;
  if (d.timeoutMs < 0 || d.timeoutMs > kDnsMaxTimeoutMs) {
    LogPrintf("DNS test not run: time-out %dms\n", d.timeoutMs);
    return;
  }
  // An empty name or one holding "CLIENT" is looked up as the task's test server host; the
  // test does that from the run's resolved test server in the context.
  DnsTestBlock b{};
  b.name = d.name.c_str();
  b.server = d.server;
  b.duration = d.duration;
  b.interval = d.interval;
  b.timeout = d.timeoutMs;
  b.connectCheck = d.check;
  b.enable = d.enabled;
  ReportServerText report(task);
  RunDnsTestTask(&b, &task->context, report.get());
}

void RunPingTestTask(TestDefinition* task) {
  const PingTaskParams& p = task->spec.ping;
  if (!p.enabled || IsStopAllSet()) return;
  // The host text goes to the test as sent: the report names it, and the test pings the task's
  // test server host for an empty one or one holding "CLIENT".
  PingTestBlock b{};
  b.enable = p.enabled;
  b.host = p.host.c_str();
  b.duration = p.duration;
  b.interval = p.interval;
  b.protocol = static_cast<uint8_t>(p.protocol);
  b.port = p.port;
  b.size = p.size;
  b.timeout = NotNegative(p.timeoutMs);
  b.durationMs = 0;
  RunPingTestTask(&b, &task->context, GetTaskReportServer(task));
}

void TestPLC(TestDefinition* task) {
  const PlcTaskParams& p = task->spec.plc;
  if (!p.enabled || IsStopAllSet()) return;
  PlcTestBlock b{};
  b.enable = p.enabled;
  b.target = p.target;
  b.payloadSize = p.payloadSize;  // the test raises it to 8
  b.packetRate = p.packetRate;
  b.totalPackets = p.totalPackets;
  b.consolidation = p.consolidationInterval;
  b.lossWindow = p.lossWindow;
  TestPLC(&b, &task->context, GetTaskReportServer(task));
}
