// Remote-agent tasks: the in-memory form of one task, the 25 task slots of the process-wide
// context, the two layouts of a task record, the assembly of a task's plug-ins into steps and
// the application of a work order (add, update, delete).
//
// Everything here runs on the task-manager thread between scheduler passes; task runs read the
// stored records on their own threads, and a work order is only applied while no run is active.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/agent/remote/task_params.h"
#include "engine/runtime/report.h"

struct ServerRecord;

constexpr int32_t kTaskSlots = 25;
constexpr int32_t kTaskIdLimit = 19;
constexpr int32_t kTaskMaxSteps = 14;
constexpr uint32_t kTaskPluginCount = 14;
constexpr uint32_t kDefaultPollIntervalMs = 180000;
constexpr uint32_t kTestDefinitionSize = 1400;  // the size the creation log line reports

// Task types (low 3 bits of the flags).
enum TaskType : uint32_t {
  TASK_TYPE_CONTINUOUS = 1,
  TASK_TYPE_FINITE = 2,
  TASK_TYPE_DISCONNECT = 3,
  TASK_TYPE_DELAY = 4,
  TASK_TYPE_INFINITE = 5,
};

// Plug-in numbers: a plug-in's bit in a step and its index in the dispatcher.
enum TaskPlugin : uint32_t {
  PLUGIN_SPEED = 0,
  PLUGIN_CAPACITY = 1,
  PLUGIN_VOIP = 2,
  PLUGIN_ROUTE = 3,
  PLUGIN_VIDEO = 4,
  PLUGIN_WEB = 5,
  PLUGIN_FTP = 6,
  PLUGIN_DNS = 7,
  PLUGIN_PING = 8,
  PLUGIN_PLC = 9,
  PLUGIN_HISPEED = 10,
  PLUGIN_FIREWALL = 11,
  PLUGIN_DHCP = 12,
  PLUGIN_ACTIONS = 13,
};

// "speed", ... by number; null outside 0-13.
const char* GetTaskPluginRecordName(uint32_t plugin);
// "Speed", ... by number; null outside 0-13.
const char* GetTaskPluginDisplayName(uint32_t plugin);
// "continuous", "finite", "disconnect", "delay", "infinite" or "unknown".
const char* GetTaskTypeName(uint32_t type);

// A server record owned by value: copies copy its texts.
class OwnedServer {
 public:
  OwnedServer();
  OwnedServer(const OwnedServer& other);
  OwnedServer& operator=(const OwnedServer& other);
  ~OwnedServer();
  ServerRecord* get() const { return record_; }
  ServerRecord* operator->() const { return record_; }

 private:
  ServerRecord* record_;
};

// What a record text sets: everything a parse may change. A stored task is parsed into a copy
// of this and the copy replaces it only when the parse succeeds.
struct TaskSpec {
  std::string id;  // as GetTaskIdText cuts it; set once
  OwnedServer ownServer;
  OwnedServer testServer;
  OwnedServer reportServer;
  std::string password;  // Base64 of the task password (a secret: never logged)
  uint16_t totalCount = 0;
  uint16_t count = 0;
  int16_t remaining = 0;
  uint32_t runsDone = 0;
  uint32_t intervalMs = 0;
  uint32_t flags = 0;
  uint32_t percentiles[4] = {0, 0, 0, 0};  // down pct, up pct, down Mbps, up Mbps
  uint8_t testFlags = 0;
  int32_t testSpecId = -1;
  std::vector<std::string> extras;  // header fields beginning "vx*"
  VoipTaskParams voip;
  RouteTaskParams route;
  CapacityTaskParams capacity;
  SpeedTaskParams speed;
  PlcTaskParams plc;
  PingTaskParams ping;
  DnsTaskParams dns;
  FtpTaskParams ftp;
  WebTaskParams web;
  VideoTaskParams video;
  HiSpeedTaskParams hispeed;
  TaskFirewallBlock firewall;
  DhcpTaskParams dhcp;
  ActionsTaskParams actions;
  std::string windowA, windowB;  // "swoa=", "swob=" values
  uint32_t steps[15] = {};       // plug-in bit set per step
  int32_t stepCount = 0;         // index of the last step in use
  int32_t currentStep = 0;       // the step being filled
  // Parse bookkeeping: the reason a parse failed ("" when it did not).
  std::string failure;
};

struct TestDefinition {
  TaskSpec spec;
  TaskContext context{};  // what the report head reads
  // Run-time fields (the task runner's); they survive every re-parse.
  std::atomic<uint32_t> runState{0};
  uint32_t lastRunTick = 0;
  uint32_t ticketStart = 0, ticketDelay = 0;
  uint32_t windowStart = 0, windowDelay = 0;
  std::atomic<uint32_t> runningTests{0};
  uint16_t testToStart = 0;
  int32_t runStep = 0;
};

// JqnContext flag bits.
constexpr uint8_t JQN_FLAG_REFRESH = 1u << 1;
constexpr uint8_t JQN_FLAG_INITIALISED = 1u << 2;
constexpr uint8_t JQN_FLAG_TALKING = 1u << 4;
constexpr uint8_t JQN_FLAG_DELETE_ALL = 1u << 6;
constexpr uint8_t JQN_FLAG2_DISCONNECT = 1u << 3;
constexpr uint8_t JQN_FLAG2_REMOVING = 1u << 4;

// The process-wide remote-agent context. The instance id, sid override, stop-all byte, pending
// text and the hook live in the runtime's agent state (the report head reads them there).
struct JqnContext {
  std::atomic<uint8_t> flags{0};
  std::atomic<uint8_t> flags2{0};
  std::atomic<uint32_t> runsInProgress{0};
  std::atomic<uint32_t> pollIntervalMs{kDefaultPollIntervalMs};
  uint32_t lastRefreshTick = 0;
  TestDefinition* slots[kTaskSlots] = {};
  std::string agentName;
};

JqnContext& GetJqnContext();
// Deletes every task and zeroes the context (task-manager creation, tests).
void ResetJqnContext();

// ---- Records -----------------------------------------------------------------------------

// A new record: the parent server filled first when it has neither host nor state, copied into
// the own server; flags "run now". Null on allocation failure.
TestDefinition* CreateTestDefinition();
void FreeTestDefinition(TestDefinition* record);
// Defaults of the parameter blocks (id, servers, schedule, windows, speed, high-speed, DHCP and
// actions blocks stay).
void ResetTestDefinition(TaskSpec* spec);

// ---- Parsing -----------------------------------------------------------------------------

// The current layout (parent version 8 and above) and the older one; 1/0. The task is changed
// in place: callers that must keep a stored record whole parse a copy.
int32_t ParseTaskRecord(const char* text, TaskSpec* spec, int32_t isNew);
int32_t ParseTaskRecordV7(const char* text, TaskSpec* spec, int32_t isNew);
// Reads the Y/N and parameter fields after a plug-in name and adds the plug-in to a step. The
// field cursor indexes fields; 1 when the triple was read, 0 when the text ended at the Y/N.
int32_t ParsePluginTriple(const char* name, const std::vector<std::string>& fields, size_t* cursor,
                          TaskSpec* spec);
// When text begins with prefix (case ignored, blanks after it skipped) the rest is stored,
// else the field is cleared.
void SetPrefixedField(std::string* field, const char* prefix, const char* text);
// The task id of a record text (layout by the parent's version) into out (limit characters at
// most); 1 when not empty.
int32_t GetTaskIdText(const char* text, char* out, int32_t limit, int32_t currentLayout);
// Layout by the parent server's version.
int32_t UseCurrentTaskLayout();

// ---- Work order --------------------------------------------------------------------------

int32_t AddOrUpdateTask(const char* text, TestDefinition* record);
void ApplyTaskList(const char* list);
int32_t ParseTasksReply(const char* body, int32_t length);
void DeleteTask(int32_t slot);
void DeleteAllTasks();
void CancelRunningTasks();
int32_t CountStoredTasks();
// The stored task with this id; null when none.
TestDefinition* FindTask(const char* id);

// Discarded records are reported to the parent once per distinct text ("GeneralError" with the
// task id). Tests and the task manager may replace the poster; null restores the default post.
using TaskErrorPosterFn = void (*)(const char* taskId, const char* description);
void SetTaskErrorPoster(TaskErrorPosterFn poster);
void ForgetReportedTaskErrors();

// ---- Servers -----------------------------------------------------------------------------

ServerRecord* GetTaskDefaultTestServer(TestDefinition* record);
ServerRecord* GetTaskDefaultReportServer(TestDefinition* record);
ServerRecord* GetTaskTestServer(TestDefinition* record);
ServerRecord* GetTaskReportServer(TestDefinition* record);
// The calling thread's own copies of the task's test and report server, which the two calls
// above then give for that task until they end: a test of a step fetches configuration into
// its own records, not into the ones the tests beside it use.
void BeginTestServerCopies(TestDefinition* record);
void EndTestServerCopies();
void ResolveTaskTestServer(TestDefinition* record);
void ResolveTaskReportServer(TestDefinition* record);
void ReleaseTaskTestServer(TestDefinition* record);
void ReleaseTaskReportServer(TestDefinition* record);

// Rebuilds the report part (test spec id, extras) from the task after a parse.
void SyncTaskContext(TestDefinition* record);

// Agent status read by the task-manager API: 1 fetching tasks, 2 list received, 3 denied.
uint32_t GetRemoteAgentStatus();
void SetRemoteAgentStatus(uint32_t status);
// Whether the last task-list refresh succeeded.
uint8_t AreTasksLoaded();
void SetTasksLoaded(uint8_t loaded);

// Caps of outside input.
constexpr uint32_t kTasksReplyLimit = 1u << 20;  // bytes of a tasks reply kept

// Whether this engine reads test definitions: always 1.
int32_t AreTestDefinitionsSupported();
