#include "engine/runtime/agent_state.h"

#include <deque>
#include <mutex>

namespace {

AgentState g_state;

struct AgentTexts {
  std::mutex lock;
  std::string instanceId, sidOverride, lastSid, pendingText, assignedName, assignedId;
  AgentReportHookFn hook = nullptr;
  void* hookArgument = nullptr;
  // Every assigned serial ever set is kept, so a pointer handed out stays valid while another
  // thread replaces it. Changes are rare (task-manager start).
  std::deque<std::string> serials;
};

AgentTexts& Texts() {
  static AgentTexts texts;
  return texts;
}

std::atomic<const char*> g_assignedSerial{nullptr};

std::atomic<uint8_t> g_taskManagerPresent{0};
std::atomic<uint8_t> g_uninstallRequest{0};
std::atomic<uint8_t> g_stopRequest{0};
std::atomic<uint32_t> g_runsCompleted{0};
std::atomic<uint32_t> g_lastResultsGeneration{0};
std::atomic<uint32_t> g_serverMode{0};
std::mutex g_lastResultsLock;
std::string g_lastResults;

std::string Read(const std::string& field) {
  std::lock_guard<std::mutex> guard(Texts().lock);
  return field;
}

void Write(std::string& field, const char* text) {
  std::lock_guard<std::mutex> guard(Texts().lock);
  field = text ? text : "";
}

}  // namespace

AgentState& GetAgentState() { return g_state; }

void ResetAgentState() {
  g_state.stopAll = 0;
  g_state.granted = 0;
  g_state.webConfigOff = 0;
  g_state.netDownMonOff = 0;
  g_assignedSerial = nullptr;
  g_taskManagerPresent = 0;
  g_uninstallRequest = 0;
  g_stopRequest = 0;
  g_runsCompleted = 0;
  g_serverMode = 0;
  ResetAgentLastResults();
  AgentTexts& t = Texts();
  std::lock_guard<std::mutex> guard(t.lock);
  t.instanceId.clear();
  t.sidOverride.clear();
  t.lastSid.clear();
  t.pendingText.clear();
  t.assignedName.clear();
  t.assignedId.clear();
  t.hook = nullptr;
  t.hookArgument = nullptr;
}

uint8_t IsStopAllSet() { return g_state.stopAll.load(); }
void SetStopAll(uint8_t on) { g_state.stopAll = on ? 1 : 0; }

uint8_t IsAgentGranted() { return g_state.granted.load(); }
void SetAgentGranted(uint8_t on) { g_state.granted = on ? 1 : 0; }
uint8_t GetAgentWebConfigOff() { return g_state.webConfigOff.load(); }
void SetAgentWebConfigOff(uint8_t on) { g_state.webConfigOff = on ? 1 : 0; }
uint8_t GetAgentNetDownMonOff() { return g_state.netDownMonOff.load(); }
void SetAgentNetDownMonOff(uint8_t on) { g_state.netDownMonOff = on ? 1 : 0; }

const char* GetAgentAssignedSerial() { return g_assignedSerial.load(); }

void SetAgentAssignedSerial(const char* serial) {
  if (!serial || !*serial) {
    g_assignedSerial = nullptr;
    return;
  }
  AgentTexts& t = Texts();
  std::lock_guard<std::mutex> guard(t.lock);
  t.serials.emplace_back(serial);
  g_assignedSerial = t.serials.back().c_str();
}

std::string GetAgentInstanceId() { return Read(Texts().instanceId); }
void SetAgentInstanceId(const char* id) { Write(Texts().instanceId, id); }
std::string GetAgentSidOverride() { return Read(Texts().sidOverride); }
void SetAgentSidOverride(const char* sid) { Write(Texts().sidOverride, sid); }
std::string GetAgentLastSid() { return Read(Texts().lastSid); }
void SetAgentLastSid(const char* sid) { Write(Texts().lastSid, sid); }
std::string GetAgentPendingText() { return Read(Texts().pendingText); }
void SetAgentPendingText(const char* text) { Write(Texts().pendingText, text); }
std::string GetAgentAssignedName() { return Read(Texts().assignedName); }
void SetAgentAssignedName(const char* name) { Write(Texts().assignedName, name); }
std::string GetAgentAssignedId() { return Read(Texts().assignedId); }
void SetAgentAssignedId(const char* id) { Write(Texts().assignedId, id); }

void SetAgentReportHook(AgentReportHookFn hook, void* argument) {
  AgentTexts& t = Texts();
  std::lock_guard<std::mutex> guard(t.lock);
  t.hook = hook;
  t.hookArgument = argument;
}

int32_t GetAgentReportHook(AgentReportHookFn* hook, void** argument) {
  AgentTexts& t = Texts();
  std::lock_guard<std::mutex> guard(t.lock);
  if (!t.hook) return 0;
  if (hook) *hook = t.hook;
  if (argument) *argument = t.hookArgument;
  return 1;
}

uint8_t IsTaskManagerPresent() { return g_taskManagerPresent.load(); }
void SetTaskManagerPresent(uint8_t present) { g_taskManagerPresent = present ? 1 : 0; }
uint8_t GetTaskManagerUninstallRequest() { return g_uninstallRequest.load(); }
void SetTaskManagerUninstallRequest(uint8_t request) { g_uninstallRequest = request; }
uint8_t GetTaskManagerStopRequest() { return g_stopRequest.load(); }
void SetTaskManagerStopRequest(uint8_t request) { g_stopRequest = request; }

uint32_t GetRunsCompleted() { return g_runsCompleted.load(); }
void SetRunsCompleted(uint32_t count) { g_runsCompleted = count; }
void AddRunsCompleted(uint32_t n) { g_runsCompleted += n; }

std::string GetAgentLastResults() {
  std::lock_guard<std::mutex> guard(g_lastResultsLock);
  return g_lastResults;
}
void SetAgentLastResults(const char* text) {
  std::lock_guard<std::mutex> guard(g_lastResultsLock);
  g_lastResults = text ? text : "";
}
void ResetAgentLastResults() {
  {
    std::lock_guard<std::mutex> guard(g_lastResultsLock);
    g_lastResults.clear();
  }
  ++g_lastResultsGeneration;
}
uint32_t GetAgentLastResultsGeneration() { return g_lastResultsGeneration.load(); }

uint32_t GetAgentServerMode() { return g_serverMode.load(); }
void SetAgentServerMode(uint32_t mode) { g_serverMode = mode; }
