// Process-wide state of the remote-agent mode that lower layers read: the stop-all byte, the
// service's answers that override configuration getters, the serial the managing server
// assigned, and the report fields of the remote-agent context. It starts with the values of an
// agent that is not managed; the remote-agent mode fills it in.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

struct AgentState {
  std::atomic<uint8_t> stopAll{0};        // stop every running test and task
  std::atomic<uint8_t> granted{0};        // authorised by the remote-agent service
  std::atomic<uint8_t> webConfigOff{0};   // service said "webconfig=no"
  std::atomic<uint8_t> netDownMonOff{0};  // service's network-down monitoring is off (not Y)
};

AgentState& GetAgentState();

// Back to the unmanaged values (texts cleared, hook removed, flags 0).
void ResetAgentState();

// Stop-all: every engine test loop treats it like its own stop request.
uint8_t IsStopAllSet();
void SetStopAll(uint8_t on);

// Authorisation answers read by the configuration getters.
uint8_t IsAgentGranted();
void SetAgentGranted(uint8_t on);
uint8_t GetAgentWebConfigOff();
void SetAgentWebConfigOff(uint8_t on);
uint8_t GetAgentNetDownMonOff();
void SetAgentNetDownMonOff(uint8_t on);

// Serial assigned for this agent (the agent name given to the task manager); null when none.
// The returned text stays valid for the life of the process.
const char* GetAgentAssignedSerial();
void SetAgentAssignedSerial(const char* serial);  // null or empty clears

// Report fields of the remote-agent context (copies; thread-safe).
std::string GetAgentInstanceId();  // empty when not managed
void SetAgentInstanceId(const char* id);
std::string GetAgentSidOverride();  // empty when none
void SetAgentSidOverride(const char* sid);
std::string GetAgentLastSid();
void SetAgentLastSid(const char* sid);
std::string GetAgentPendingText();
void SetAgentPendingText(const char* text);
// Name and id the service assigned (used by the report sid while granted).
std::string GetAgentAssignedName();
void SetAgentAssignedName(const char* name);
std::string GetAgentAssignedId();
void SetAgentAssignedId(const char* id);

// Hook called with (argument, text) when a report was posted.
using AgentReportHookFn = void (*)(void* argument, const char* text);
void SetAgentReportHook(AgentReportHookFn hook, void* argument);
// Returns 1 and fills both when a hook is set, else 0.
int32_t GetAgentReportHook(AgentReportHookFn* hook, void** argument);

// ---- Remote-agent words read by the task runner and task manager ----------------------------

// Whether a task manager exists (created and valid); its uninstall request (0 none, 1 asked,
// 2 removal confirmed by the parent) and its stop request.
uint8_t IsTaskManagerPresent();
void SetTaskManagerPresent(uint8_t present);
uint8_t GetTaskManagerUninstallRequest();
void SetTaskManagerUninstallRequest(uint8_t request);
uint8_t GetTaskManagerStopRequest();
void SetTaskManagerStopRequest(uint8_t request);

// Task runs completed since the last de-authorisation.
uint32_t GetRunsCompleted();
void SetRunsCompleted(uint32_t count);
void AddRunsCompleted(uint32_t n);

// The last results record of the task runner: a text of "key=value&..." items; the reset
// generation grows at every reset so a runner can tell its record was cleared.
std::string GetAgentLastResults();
void SetAgentLastResults(const char* text);
void ResetAgentLastResults();
uint32_t GetAgentLastResultsGeneration();

// Run-server mode the managing server asked for: 2 "yes", 1 "ao" (agents only), 0 otherwise.
uint32_t GetAgentServerMode();
void SetAgentServerMode(uint32_t mode);
