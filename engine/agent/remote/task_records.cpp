#include "engine/agent/remote/task_records.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>

#include "engine/agent/remote/task_params_internal.h"
#include "engine/runtime/agent_state.h"
#include "engine/runtime/error_report.h"
#include "engine/runtime/log.h"
#include "engine/runtime/server_config.h"
#include "engine/runtime/text.h"

using namespace task_text;

namespace {

const char* const kRecordNames[kTaskPluginCount] = {
    "speed", "capacity", "voip", "route", "video", "web", "ftp",
    "dnsns", "ping", "plc", "hispeed", "firewall", "dhcp", "actions"};
const char* const kDisplayNames[kTaskPluginCount] = {
    "Speed", "Capacity", "VoIP", "Route", "Video", "HTTP", "FTP",
    "DNS", "PING", "PLC", "HiSpeed", "Firewall", "DHCP", "Actions"};

JqnContext g_context;
std::atomic<uint32_t> g_agentStatus{0};
std::atomic<uint8_t> g_tasksLoaded{0};

std::mutex g_errorLock;
std::set<std::string> g_reportedErrors;  // record texts already reported as discarded
constexpr size_t kReportedErrorsLimit = 256;
std::atomic<TaskErrorPosterFn> g_errorPoster{nullptr};

void DefaultErrorPoster(const char* taskId, const char* description) {
  PostErrorReport(GetParentServer(), 0, 0, taskId, "GeneralError", description, nullptr);
}

// Reports a discarded record once per distinct text.
void ReportDiscardedRecord(const char* recordText, const char* taskId, const char* reason) {
  {
    std::lock_guard<std::mutex> guard(g_errorLock);
    if (g_reportedErrors.count(recordText)) return;
    if (g_reportedErrors.size() >= kReportedErrorsLimit) g_reportedErrors.clear();
    g_reportedErrors.insert(recordText);
  }
  TaskErrorPosterFn poster = g_errorPoster.load();
  (poster ? poster : DefaultErrorPoster)(taskId, reason);
}

uint32_t TypeOf(const TaskSpec& spec) { return spec.flags & 7u; }

// Ids are cut like GetTaskIdText: digits, 'A'-'F' and 'a'.
std::string CutTaskId(const char* text) {
  std::string id;
  for (const char* p = text; *p && static_cast<int32_t>(id.size()) < kTaskIdLimit; ++p) {
    char c = *p;
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == 'a') {
      id.push_back(c);
    } else {
      break;
    }
  }
  return id;
}

void SetCount(TaskSpec* spec, int64_t count, int32_t isNew) {
  // remaining is i16: a larger count would start negative.
  uint16_t value = static_cast<uint16_t>(count < 0 ? 0 : (count > 32767 ? 32767 : count));
  if (isNew || value != spec->count) {
    spec->count = value;
    spec->remaining = static_cast<int16_t>(value);
    spec->runsDone = 0;
  }
}

void AddToStep(TaskSpec* spec, uint32_t plugin, uint8_t threaded) {
  if (spec->stepCount > 12) return;
  if (!threaded && spec->steps[spec->currentStep] != 0) {
    ++spec->currentStep;
    ++spec->stepCount;
  }
  spec->steps[spec->currentStep] |= 1u << plugin;
}

bool SlotBusy(const TaskSpec& spec, uint32_t plugin) {
  for (uint32_t word : spec.steps) {
    if (word & (1u << plugin)) return true;
  }
  return false;
}

}  // namespace

const char* GetTaskPluginRecordName(uint32_t plugin) {
  return plugin < kTaskPluginCount ? kRecordNames[plugin] : nullptr;
}
const char* GetTaskPluginDisplayName(uint32_t plugin) {
  return plugin < kTaskPluginCount ? kDisplayNames[plugin] : nullptr;
}
const char* GetTaskTypeName(uint32_t type) {
  switch (type) {
    case TASK_TYPE_CONTINUOUS: return "continuous";
    case TASK_TYPE_FINITE: return "finite";
    case TASK_TYPE_DISCONNECT: return "disconnect";
    case TASK_TYPE_DELAY: return "delay";
    case TASK_TYPE_INFINITE: return "infinite";
    default: return "unknown";
  }
}

// ---- OwnedServer -------------------------------------------------------------------------------

OwnedServer::OwnedServer() : record_(NewServerRecord()) {}
OwnedServer::OwnedServer(const OwnedServer& other)
    : record_(other.record_ ? CopyServerRecord(other.record_) : NewServerRecord()) {}
OwnedServer& OwnedServer::operator=(const OwnedServer& other) {
  if (this != &other) {
    ServerRecord* copy = other.record_ ? CopyServerRecord(other.record_) : NewServerRecord();
    if (record_) DeleteServerRecord(record_);
    record_ = copy;
  }
  return *this;
}
OwnedServer::~OwnedServer() {
  if (record_) DeleteServerRecord(record_);
}

// ---- Context -----------------------------------------------------------------------------------

JqnContext& GetJqnContext() { return g_context; }

void ResetJqnContext() {
  for (int32_t i = 0; i < kTaskSlots; ++i) {
    FreeTestDefinition(g_context.slots[i]);
    g_context.slots[i] = nullptr;
  }
  g_context.flags = 0;
  g_context.flags2 = 0;
  g_context.runsInProgress = 0;
  g_context.pollIntervalMs = kDefaultPollIntervalMs;
  g_context.lastRefreshTick = 0;
  g_context.agentName.clear();
  g_agentStatus = 0;
  g_tasksLoaded = 0;
  ForgetReportedTaskErrors();
}

uint32_t GetRemoteAgentStatus() { return g_agentStatus.load(); }
void SetRemoteAgentStatus(uint32_t status) { g_agentStatus = status; }
uint8_t AreTasksLoaded() { return g_tasksLoaded.load(); }
void SetTasksLoaded(uint8_t loaded) { g_tasksLoaded = loaded; }

void SetTaskErrorPoster(TaskErrorPosterFn poster) { g_errorPoster = poster; }
void ForgetReportedTaskErrors() {
  std::lock_guard<std::mutex> guard(g_errorLock);
  g_reportedErrors.clear();
}

// ---- Records -----------------------------------------------------------------------------------

TestDefinition* CreateTestDefinition() {
  TestDefinition* record = new (std::nothrow) TestDefinition;
  if (record == nullptr || record->spec.ownServer.get() == nullptr ||
      record->spec.testServer.get() == nullptr || record->spec.reportServer.get() == nullptr) {
    delete record;
    return nullptr;
  }
  LogPrintf("Created new test definition. Size = %d\n", static_cast<int>(kTestDefinitionSize));
  ServerRecord* parent = CopyParentServer();  // GetParentServer fills it first when empty
  if (parent) {
    ServerRecord* own = record->spec.ownServer.get();
    SetServerRecordHost(own, parent->host);
    SetServerRecordPassword(own, parent->password);
    own->address = parent->address;
    own->port = parent->port;
    own->state = parent->state;
    own->versionMajor = parent->versionMajor;
    own->versionMinor = parent->versionMinor;
    own->versionLetter = parent->versionLetter;
    DeleteServerRecord(parent);
  }
  record->spec.flags = TASK_FLAG_RUN_NOW;
  record->context.testSpecId = -1;
  return record;
}

void FreeTestDefinition(TestDefinition* record) {
  if (record == nullptr) return;
  ReleaseTaskTestServer(record);
  ReleaseTaskReportServer(record);
  StringListFree(&record->context.extras);
  delete record;
}

void ResetTestDefinition(TaskSpec* spec) {
  spec->testSpecId = -1;
  ResetVoipTaskParams(&spec->voip);
  ResetRouteTaskParams(&spec->route);
  ResetCapacityTaskParams(&spec->capacity);
  ResetPlcTaskParams(&spec->plc);
  ResetPingTaskParams(&spec->ping);
  ResetDnsTaskParams(&spec->dns);
  ResetFtpTaskParams(&spec->ftp);
  ResetWebTaskParams(&spec->web);
  ResetVideoTaskParams(&spec->video);
  ResetFirewallTaskParams(&spec->firewall.params);
  // Capacity both ways on; VoIP, route, span trace and capacity off; the record flag kept.
  spec->testFlags = static_cast<uint8_t>((spec->testFlags & TEST_FLAG_RECORD) | TEST_FLAG_CAP_UP |
                                         TEST_FLAG_CAP_DOWN);
  spec->extras.clear();
}

void SyncTaskContext(TestDefinition* record) {
  record->context.testSpecId = record->spec.testSpecId;
  StringListFree(&record->context.extras);
  for (const std::string& extra : record->spec.extras) {
    StringListFindOrAdd(&record->context.extras, extra.c_str());
  }
}

// ---- Parsing -----------------------------------------------------------------------------------

void SetPrefixedField(std::string* field, const char* prefix, const char* text) {
  const char* value = MatchKey(text, prefix);
  if (value == nullptr) {
    field->clear();
  } else {
    SetOwnedText(field, value);
  }
}

int32_t ParsePluginTriple(const char* name, const std::vector<std::string>& fields, size_t* cursor,
                          TaskSpec* spec) {
  if (*cursor >= fields.size()) return 0;  // the text ends at the Y/N
  int32_t enable = IsYes(fields[*cursor].c_str());
  ++*cursor;
  const char* params = "";
  if (*cursor < fields.size()) {
    params = fields[*cursor].c_str();
    ++*cursor;
  }
  static const struct {
    const char* name;
    uint32_t plugin;
  } kOrder[] = {{"voip", PLUGIN_VOIP},         {"speed", PLUGIN_SPEED},   {"hispeed", PLUGIN_HISPEED},
                {"route", PLUGIN_ROUTE},       {"capacity", PLUGIN_CAPACITY}, {"plc", PLUGIN_PLC},
                {"ping", PLUGIN_PING},         {"dnsns", PLUGIN_DNS},     {"ftp", PLUGIN_FTP},
                {"web", PLUGIN_WEB},           {"video", PLUGIN_VIDEO},   {"firewall", PLUGIN_FIREWALL},
                {"dhcp", PLUGIN_DHCP},         {"actions", PLUGIN_ACTIONS}};
  int32_t match = -1;
  for (size_t i = 0; i < sizeof(kOrder) / sizeof(kOrder[0]); ++i) {
    if (StartsWithNoCase(name, kOrder[i].name)) {
      match = static_cast<int32_t>(i);
      break;
    }
  }
  if (match < 0) {
    LogPrintf("PlugIn '%s' is not currently supported\n", name);
    return 1;
  }
  uint32_t plugin = kOrder[match].plugin;
  if (SlotBusy(*spec, plugin)) {
    LogPrintf("PlugIn '%s' given twice: its later parameters replace the earlier ones\n",
              kRecordNames[plugin]);
  }
  uint8_t threaded = 0;
  switch (plugin) {
    case PLUGIN_VOIP: threaded = ParseVoipTaskParams(params, enable, spec); break;
    case PLUGIN_SPEED: threaded = ParseSpeedTaskParams(params, enable, spec); break;
    case PLUGIN_HISPEED: threaded = ParseHiSpeedTaskParams(params, enable, spec); break;
    case PLUGIN_ROUTE: threaded = ParseRouteTaskParams(params, enable, spec); break;
    case PLUGIN_CAPACITY: threaded = ParseCapacityTaskParams(params, enable, spec); break;
    case PLUGIN_PLC: threaded = ParsePlcTaskParams(params, enable, spec); break;
    case PLUGIN_PING: threaded = ParsePingTaskParams(params, enable, spec); break;
    case PLUGIN_DNS: threaded = ParseDnsTaskParams(params, enable, spec); break;
    case PLUGIN_FTP: threaded = ParseFtpTaskParams(params, enable, spec); break;
    case PLUGIN_WEB: threaded = ParseWebTaskParams(params, enable, spec); break;
    case PLUGIN_VIDEO: threaded = ParseVideoTaskParams(params, enable, spec); break;
    case PLUGIN_FIREWALL: threaded = ParseFirewallTaskParams(params, enable, &spec->firewall.params); break;
    case PLUGIN_DHCP: threaded = ParseDhcpTaskParams(params, enable, spec); break;
    case PLUGIN_ACTIONS: threaded = ParseActionsTaskParams(params, enable, spec); break;
    default: break;
  }
  AddToStep(spec, plugin, threaded);
  return 1;
}

int32_t ParseTaskRecord(const char* text, TaskSpec* spec, int32_t isNew) {
  for (uint32_t& word : spec->steps) word = 0;
  spec->stepCount = 0;
  spec->currentStep = 0;
  spec->failure.clear();
  ResetTestDefinition(spec);
  std::vector<std::string> fields = SplitItems(text ? text : "", '|');
  int64_t headerCount = fields.size() > 1 ? LeadingInt(fields[1].c_str()) : 0;
  if (headerCount < 0) headerCount = 0;
  size_t lastHeader = static_cast<size_t>(
      std::min<int64_t>(headerCount + 1, static_cast<int64_t>(fields.size())));
  bool typeSeen = false;
  for (size_t i = 2; i <= lastHeader && i < fields.size(); ++i) {
    const char* f = fields[i].c_str();
    switch (i) {
      case 2:
        if (spec->id.empty()) spec->id = CutTaskId(f);
        break;
      case 3: {
        uint32_t type = static_cast<uint32_t>(LeadingInt(f)) & 7u;
        spec->flags = (spec->flags & ~7u) | type;
        typeSeen = true;
        if (type == TASK_TYPE_DISCONNECT) {
          GetJqnContext().flags2 |= JQN_FLAG2_DISCONNECT;
          spec->failure = "disconnect task";
          return 0;
        }
        if (type != TASK_TYPE_CONTINUOUS && type != TASK_TYPE_FINITE && type != TASK_TYPE_INFINITE) {
          spec->failure = type == TASK_TYPE_DELAY ? "delay task" : "task type not 1 to 5";
          return 0;
        }
        break;
      }
      case 4: ParseServerSpec(spec->testServer.get(), f); break;
      case 5: SetOwnedText(&spec->password, f); break;
      case 6: spec->intervalMs = ToU32(LeadingInt(f)); break;
      case 7: {
        int64_t count = LeadingInt(f);
        const char* p = f;
        while (*p == ' ' || *p == '\t' || *p == '-' || *p == '+') ++p;
        while (*p >= '0' && *p <= '9') ++p;
        while (*p && !(*p >= '0' && *p <= '9')) ++p;
        int64_t total = *p ? LeadingInt(p) : count;
        spec->totalCount = ToU16(total);
        SetCount(spec, count, isNew);
        break;
      }
      case 8: ParseServerSpec(spec->reportServer.get(), f); break;
      case 9:
        if (IsYes(f)) spec->testFlags |= TEST_FLAG_RECORD;
        else spec->testFlags &= static_cast<uint8_t>(~TEST_FLAG_RECORD);
        break;
      case 10: break;
      case 11: spec->testSpecId = ToI32(LeadingInt(f)); break;
      case 14: SetPrefixedField(&spec->windowA, "swoa=", f); break;
      case 15: SetPrefixedField(&spec->windowB, "swob=", f); break;
      default:
        if (StartsWithNoCase(f, "vx*")) {
          bool present = false;
          for (const std::string& e : spec->extras) present = present || e == f;
          if (!present && !HasControlByte(f)) spec->extras.emplace_back(f);
        }
        break;
    }
  }
  if (!typeSeen) {
    spec->failure = "no task type";
    return 0;
  }
  int32_t triples = 0;
  size_t cursor = lastHeader + 1;
  while (cursor < fields.size()) {
    std::string name = fields[cursor++];
    if (!ParsePluginTriple(name.c_str(), fields, &cursor, spec)) break;
    ++triples;
  }
  if (triples == 0) {
    spec->failure = "no plug-in triple";
    return 0;
  }
  return 1;
}

int32_t ParseTaskRecordV7(const char* text, TaskSpec* spec, int32_t isNew) {
  ResetTestDefinition(spec);
  for (uint32_t& word : spec->steps) word = 0;
  spec->stepCount = 0;
  spec->currentStep = 0;
  spec->failure.clear();
  std::vector<std::string> fields = SplitItems(text ? text : "", '|');
  size_t endField = 17;
  ServerRecord* parent = GetParentServer();
  if (parent && parent->versionMajor == 7 &&
      (parent->versionMinor <= 2 || (parent->versionMinor == 3 && parent->versionLetter < 'f'))) {
    endField = 12;
  }
  if (fields.size() <= endField) {
    spec->failure = "record ends early";
    return 0;
  }
  auto yes = [&](size_t i) { return IsYes(fields[i].c_str()); };
  auto setFlag = [&](uint32_t bit, uint8_t on) {
    if (on) spec->flags |= bit; else spec->flags &= ~bit;
  };
  auto setTestFlag = [&](uint8_t bit, uint8_t on) {
    spec->testFlags = static_cast<uint8_t>(on ? (spec->testFlags | bit) : (spec->testFlags & ~bit));
  };
  if (spec->id.empty()) spec->id = CutTaskId(fields[0].c_str());
  spec->flags = (spec->flags & ~7u) | (static_cast<uint32_t>(LeadingInt(fields[1].c_str())) & 7u);
  if ((spec->flags & 7u) == 0 || (spec->flags & 7u) > TASK_TYPE_INFINITE) {
    // This layout does not check the type; a type no scheduler knows is not stored.
    spec->failure = "task type not 1 to 5";
    return 0;
  }
  spec->testServer->address = 0;
  spec->intervalMs = ToU32(LeadingInt(fields[4].c_str()));
  setFlag(TASK_FLAG_SPEED_DOWN, yes(5));
  setFlag(TASK_FLAG_SPEED_UP, yes(6));
  setTestFlag(TEST_FLAG_VOIP, yes(7));
  setTestFlag(TEST_FLAG_ROUTE, yes(8));
  setFlag(TASK_FLAG_HTTP_DOWN | TASK_FLAG_HTTP_UP, 0);
  if (yes(9)) spec->flags |= TASK_FLAG_HTTP_DOWN | TASK_FLAG_HTTP_UP;
  SetCount(spec, LeadingInt(fields[10].c_str()), isNew);
  spec->totalCount = spec->count;
  setTestFlag(TEST_FLAG_RECORD, yes(11));
  spec->reportServer->address = 0;
  setFlag(TASK_FLAG_SPEED_ON, (spec->flags & (TASK_FLAG_SPEED_DOWN | TASK_FLAG_SPEED_UP)) != 0);
  if (endField == 17) {
    spec->voip.lines = ToU16(LeadingInt(fields[13].c_str()));
    spec->voip.bytesPerPacket = ToU16(LeadingInt(fields[14].c_str()));
    spec->voip.packetsPerSecond = ToU32(LeadingInt(fields[15].c_str()));
    spec->voip.totalMs = ToU32(LeadingInt(fields[16].c_str()));
    spec->voip.discardMs = ToU16(LeadingInt(fields[17].c_str()));
  }
  // This layout names no steps: each switched-on test gets a step of its own.
  if (spec->flags & TASK_FLAG_SPEED_ON) AddToStep(spec, PLUGIN_SPEED, 0);
  if (spec->testFlags & TEST_FLAG_VOIP) AddToStep(spec, PLUGIN_VOIP, 0);
  if (spec->testFlags & TEST_FLAG_ROUTE) AddToStep(spec, PLUGIN_ROUTE, 0);
  return 1;
}

int32_t UseCurrentTaskLayout() {
  ServerRecord* parent = GetParentServer();
  return (parent == nullptr || parent->versionMajor >= 8) ? 1 : 0;
}

int32_t GetTaskIdText(const char* text, char* out, int32_t limit, int32_t currentLayout) {
  if (out == nullptr || limit < 0) return 0;
  out[0] = '\0';
  if (text == nullptr) return 0;
  const char* p = text;
  if (currentLayout) {
    for (int skip = 0; skip < 2; ++skip) {
      p = strchr(p, '|');
      if (p == nullptr) return 0;
      ++p;
    }
  }
  int32_t n = 0;
  for (; p[n] && n < limit; ++n) {
    char c = p[n];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == 'a')) break;
    out[n] = c;
  }
  out[n] = '\0';
  return n > 0 ? 1 : 0;
}

// ---- Work order --------------------------------------------------------------------------------

namespace {

int32_t ParseInto(const char* text, TaskSpec* spec, int32_t isNew) {
  return UseCurrentTaskLayout() ? ParseTaskRecord(text, spec, isNew)
                                : ParseTaskRecordV7(text, spec, isNew);
}

void Discard(const char* text, const TaskSpec& spec) {
  uint32_t type = TypeOf(spec);
  LogPrintf("Discarding test definition (type=%d)\n", static_cast<int>(type));
  // One line per record; the reason goes with the error report below.
  // Disconnect and delay records are orders, not faults; a full table is not the record's fault.
  if (type == TASK_TYPE_DISCONNECT || type == TASK_TYPE_DELAY || spec.failure.empty()) return;
  char id[kTaskIdLimit + 1];
  GetTaskIdText(text, id, kTaskIdLimit, UseCurrentTaskLayout());
  ReportDiscardedRecord(text, id, spec.failure.c_str());
}

}  // namespace

int32_t AddOrUpdateTask(const char* text, TestDefinition* record) {
  if (record != nullptr) {
    // Parse a copy: a failed update keeps the stored task whole.
    TaskSpec copy = record->spec;
    if (!ParseInto(text, &copy, 0)) {
      Discard(text, copy);
      return 0;
    }
    record->spec = std::move(copy);
    SyncTaskContext(record);
    return 1;
  }
  TestDefinition* created = CreateTestDefinition();
  if (created == nullptr) {
    LogString("Failed to create test definition\n");
    return 0;
  }
  if (ParseInto(text, &created->spec, 1)) {
    JqnContext& context = GetJqnContext();
    for (int32_t i = 0; i < kTaskSlots; ++i) {
      if (context.slots[i] == nullptr) {
        SyncTaskContext(created);
        context.slots[i] = created;
        LogPrintf("Adding Task %s\n", created->spec.id.c_str());
        return 1;
      }
    }
    LogString("Failed to store Test Spec\n");
    created->spec.failure.clear();
  }
  Discard(text, created->spec);
  FreeTestDefinition(created);
  return 0;
}

TestDefinition* FindTask(const char* id) {
  JqnContext& context = GetJqnContext();
  for (TestDefinition* record : context.slots) {
    if (record && record->spec.id == id) return record;
  }
  return nullptr;
}

int32_t CountStoredTasks() {
  int32_t n = 0;
  for (TestDefinition* record : GetJqnContext().slots) n += record ? 1 : 0;
  return n;
}

void ApplyTaskList(const char* list) {
  JqnContext& context = GetJqnContext();
  for (TestDefinition* record : context.slots) {
    if (record) record->spec.flags &= ~TASK_FLAG_SEEN;
  }
  const int32_t currentLayout = UseCurrentTaskLayout();
  std::vector<std::string> pending;
  int32_t taken = 0;
  bool limitLogged = false;
  for (const std::string& entry : SplitItems(list, ';')) {
    char id[kTaskIdLimit + 1];
    if (!GetTaskIdText(entry.c_str(), id, kTaskIdLimit, currentLayout)) continue;
    if (taken >= kTaskSlots) {
      if (!limitLogged) {
        LogPrintf("\n** Maximum number of test definitions (%d) has been exceeded **\n", kTaskSlots);
        limitLogged = true;
      }
      continue;
    }
    ++taken;
    LogPrintf("Found Task Id %s\n", id);
    TestDefinition* stored = FindTask(id);
    if (stored && !(stored->spec.flags & TASK_FLAG_SEEN)) {
      stored->spec.flags |= TASK_FLAG_SEEN;
      LogPrintf("Updating Task %s\n", id);
      AddOrUpdateTask(entry.c_str(), stored);
      stored->spec.flags |= TASK_FLAG_SEEN;
    } else if (!stored) {
      // The same new id twice in one order would store two tasks under one id.
      bool listed = false;
      for (const std::string& other : pending) {
        char otherId[kTaskIdLimit + 1];
        GetTaskIdText(other.c_str(), otherId, kTaskIdLimit, currentLayout);
        listed = listed || strcmp(otherId, id) == 0;
      }
      if (listed) {
        LogPrintf("Task %s listed twice: the later entry is ignored\n", id);
      } else {
        pending.push_back(entry);
      }
    }
  }
  for (int32_t i = 0; i < kTaskSlots; ++i) {
    if (context.slots[i] && !(context.slots[i]->spec.flags & TASK_FLAG_SEEN)) DeleteTask(i);
  }
  for (const std::string& entry : pending) AddOrUpdateTask(entry.c_str(), nullptr);
  LogString("Active Tasks:-\n");
  for (TestDefinition* record : context.slots) {
    if (record) LogPrintf("%s\n", record->spec.id.c_str());
  }
}

int32_t ParseTasksReply(const char* body, int32_t length) {
  if (body == nullptr || length < 0) return 0;
  if (static_cast<uint32_t>(length) > kTasksReplyLimit) {
    LogPrintf("Task list of %d bytes refused (limit %u)\n", length, kTasksReplyLimit);
    return 0;
  }
  std::string text(body, static_cast<size_t>(length));
  text.resize(strlen(text.c_str()));  // a NUL ends the text
  JqnContext& context = GetJqnContext();
  context.flags2 &= static_cast<uint8_t>(~JQN_FLAG2_DISCONNECT);
  if (StartsWithNoCase(text.c_str(), "uninstall")) {
    LogString("\n***Server has requested uninstall***\n");
    DeleteAllTasks();
    if (IsTaskManagerPresent()) SetTaskManagerUninstallRequest(1);
    return 0;
  }
  if (StartsWithNoCase(text.c_str(), "accessdenied")) {
    SetRemoteAgentStatus(3);
    LogString("\n***Server has denied access***\n");
    DeleteAllTasks();
    return 0;
  }
  std::vector<std::string> fields = SplitItems(text.c_str(), ',');
  if (!fields.empty()) LogPrintf("AgentID = %s\n", fields[0].c_str());
  if (fields.size() > 5) {
    const char* poll = fields[5].c_str();
    LogPrintf("Polling Interval = %s\n", poll);
    const char* p = SkipWhite(poll);
    if (*p >= '0' && *p <= '9') {
      int64_t seconds = LeadingInt(p);
      if (seconds < 60) seconds = 60;
      context.pollIntervalMs = MulSat(seconds, 1000);
    } else if (*p == 'n' || *p == 'N') {
      context.pollIntervalMs = 180000;
    } else {
      context.pollIntervalMs = 60000;
    }
  }
  if (fields.size() > 2) {
    if (fields.size() > 3) ApplyTaskList(fields[3].c_str());
    SetRemoteAgentStatus(2);
    return 1;
  }
  return 0;
}

void DeleteTask(int32_t slot) {
  if (slot < 0 || slot >= kTaskSlots) return;
  JqnContext& context = GetJqnContext();
  TestDefinition* record = context.slots[slot];
  if (record == nullptr) return;
  LogPrintf("Deleting Task %s\n", record->spec.id.c_str());
  context.slots[slot] = nullptr;
  FreeTestDefinition(record);
}

void DeleteAllTasks() {
  JqnContext& context = GetJqnContext();
  context.flags &= static_cast<uint8_t>(~JQN_FLAG_DELETE_ALL);
  SetTasksLoaded(0);
  SetStopAll(1);
  context.pollIntervalMs = kDefaultPollIntervalMs;
  for (int32_t i = 0; i < kTaskSlots; ++i) DeleteTask(i);
}

void CancelRunningTasks() {
  SetTasksLoaded(0);
  JqnContext& context = GetJqnContext();
  if (context.runsInProgress.load() == 0) return;
  SetStopAll(1);
  for (TestDefinition* record : context.slots) {
    if (record == nullptr) continue;
    uint32_t state = record->runState.load();
    if (state == 2 || state == 3) {
      record->lastRunTick = 0;
      record->ticketDelay = 0;
      record->windowDelay = 0;
    }
  }
}

// ---- Servers -----------------------------------------------------------------------------------

ServerRecord* GetTaskDefaultTestServer(TestDefinition* record) {
  if (record == nullptr) return GetParentServer();
  if (record->spec.testServer->state == SERVER_STATE_HOST) return record->spec.testServer.get();
  if (record->spec.ownServer->state == SERVER_STATE_HOST) return record->spec.ownServer.get();
  return GetParentServer();
}

ServerRecord* GetTaskDefaultReportServer(TestDefinition* record) {
  if (record == nullptr) return GetParentServer();
  uint32_t state = record->spec.reportServer->state;
  if (state == SERVER_STATE_TESTSERVER) return GetTaskDefaultTestServer(record);
  if (state == SERVER_STATE_HOST) return record->spec.reportServer.get();
  return GetParentServer();
}

namespace {

// The servers of the test running on this thread: the tests of a step run side by side, and
// fetching a server's configuration writes into the record it is given.
struct OwnTestServers {
  TestDefinition* task = nullptr;
  ServerRecord* test = nullptr;
  ServerRecord* report = nullptr;
};
thread_local OwnTestServers t_ownServers;

ServerRecord* SharedTaskTestServer(TestDefinition* record) {
  if (record && record->context.testServer) return record->context.testServer;
  return GetTaskDefaultTestServer(record);
}

ServerRecord* SharedTaskReportServer(TestDefinition* record) {
  if (record && record->context.reportServer) return record->context.reportServer;
  return GetTaskDefaultReportServer(record);
}

// The parent record is copied under its lock: the task-manager thread writes it.
ServerRecord* CopyShared(ServerRecord* record) {
  if (record != nullptr && record == GetParentServer()) return CopyParentServer();
  return CopyServerRecord(record);
}

}  // namespace

ServerRecord* GetTaskTestServer(TestDefinition* record) {
  if (record != nullptr && t_ownServers.task == record && t_ownServers.test) return t_ownServers.test;
  return SharedTaskTestServer(record);
}

ServerRecord* GetTaskReportServer(TestDefinition* record) {
  if (record != nullptr && t_ownServers.task == record && t_ownServers.report) {
    return t_ownServers.report;
  }
  return SharedTaskReportServer(record);
}

void BeginTestServerCopies(TestDefinition* record) {
  EndTestServerCopies();
  if (record == nullptr) return;
  t_ownServers.test = CopyShared(SharedTaskTestServer(record));
  t_ownServers.report = CopyShared(SharedTaskReportServer(record));
  t_ownServers.task = record;
}

void EndTestServerCopies() {
  if (t_ownServers.test) DeleteServerRecord(t_ownServers.test);
  if (t_ownServers.report) DeleteServerRecord(t_ownServers.report);
  t_ownServers = OwnTestServers();
}

void ResolveTaskTestServer(TestDefinition* record) {
  if (record == nullptr) return;
  ReleaseTaskTestServer(record);
  record->context.testServer = CopyServerRecord(GetTaskDefaultTestServer(record));
}

void ResolveTaskReportServer(TestDefinition* record) {
  if (record == nullptr) return;
  ReleaseTaskReportServer(record);
  record->context.reportServer = CopyServerRecord(GetTaskDefaultReportServer(record));
}

void ReleaseTaskTestServer(TestDefinition* record) {
  if (record && record->context.testServer) {
    DeleteServerRecord(record->context.testServer);
    record->context.testServer = nullptr;
  }
}

void ReleaseTaskReportServer(TestDefinition* record) {
  if (record && record->context.reportServer) {
    DeleteServerRecord(record->context.reportServer);
    record->context.reportServer = nullptr;
  }
}

int32_t AreTestDefinitionsSupported() { return 1; }
