// The remote agent's handle: creating it starts the engine web server (when a port is given),
// sets the parent server and starts the task-manager thread, which runs a scheduler pass at
// absolute one-second deadlines. Stopping it tears the agent down in order: stop-all, the
// thread joined, the runs in progress drained, then de-authorisation and the frees. At most
// one task manager exists per process.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

struct TaskManager;

// Results beyond the engine codes.
constexpr int32_t kTaskManagerUninstalled = 1;  // the server URL says "uninstall": nothing made

// Task-manager state word.
constexpr uint32_t TASK_MANAGER_NONE = 0;
constexpr uint32_t TASK_MANAGER_RUNNING = 1;
constexpr uint32_t TASK_MANAGER_STOPPING = 2;

// -15 for an empty name; otherwise as CreateTaskManager. The name survives the creation.
int32_t CreateTaskManagerForAgent(TaskManager** out, const char* agentName, int32_t webPort,
                                  const char* bindText, const char* parent, const char* password);
// 0 (a second call gives the existing handle), kTaskManagerUninstalled when the configuration's
// server URL begins with "uninstall" (the host prints "Work order complete. Exiting..." and
// leaves), -4 without memory, -18 when the thread cannot start. A null or empty bind text binds
// the web server to 127.0.0.1.
int32_t CreateTaskManager(TaskManager** out, int32_t webPort, const char* bindText,
                          uint32_t unused, const char* parent, const char* password);
// Starts the stop on a thread of its own; done (may be null) becomes 1 when the manager is
// gone. -3 for a handle that is not the live one, -18 when the thread cannot start.
int32_t StopTaskManager(TaskManager* manager, std::atomic<uint32_t>* done);
// The same stop on the caller's thread.
int32_t StopTaskManagerNow(TaskManager* manager);
void RequestUninstall();
void SetTaskHook(void* argument, void (*hook)(void* argument, const char* text));

TaskManager* GetTaskManager();
uint32_t GetTaskManagerState();
// 1 once the thread has left its loop on its own (uninstall, removal): the host should stop.
int32_t TaskManagerWantsStop();
// 1 when the configured server URL begins with "uninstall" (case ignored).
int32_t IsUninstallConfigured();

int32_t IsWorkOrderComplete(TaskManager* manager, uint32_t* out);
int32_t GetRunsCompleted(TaskManager* manager, uint32_t* out);
int32_t GetTaskRunStatus(TaskManager* manager, uint32_t* out);
int32_t GetAgentStatus(TaskManager* manager, uint32_t* out);
int32_t GetWebServerStatus(TaskManager* manager, std::string* out);
// The port the web server listens on, 0 without one.
uint16_t GetTaskManagerWebPort(TaskManager* manager);

int32_t SetAgentId(TaskManager* manager, const char* id);
int32_t SetAgentName(TaskManager* manager, const char* name);
int32_t GetAgentId(TaskManager* manager, std::string* out);
int32_t GetAgentName(TaskManager* manager, std::string* out);
int32_t SetWebPort(TaskManager* manager, int32_t port, const char* bindText);
int32_t GetWebPort(TaskManager* manager, int32_t* out);
int32_t GetWebConfigEnabled(TaskManager* manager, int32_t* out);
int32_t SetWebConfigEnabled(TaskManager* manager, int32_t enabled);
// The configured agent name's length + 15; 0 without a name.
int32_t AgentNameFieldLength();

// ---- The remote-agent program ------------------------------------------------------------

// Settings of `lpa-server --remote-agent`: "key = value" lines ('#' comments), then LPA_<KEY>
// from the environment over them (LPA_PARENT_SERVER_PASSWORD also gives the password).
struct RemoteAgentSettings {
  std::string parent;  // host[:port], required
  std::string password;
  std::string agentName;
  std::string agentId;
  int32_t webPort = 0;
  std::string bind;
  std::string stateDir;
};
// 1 and the settings, or 0 and a one-line reason. path null or missing file: only the
// environment (a missing file that was asked for by name is an error). A file holding a
// password that group or others can read is refused.
int32_t LoadRemoteAgentSettings(const char* path, bool pathGiven, RemoteAgentSettings* out,
                                std::string* error);
// The program: argv after "--remote-agent". Exit status: 0 on a stop or an uninstall, 2 for
// bad settings, 1 when the agent cannot start.
int RunRemoteAgentProgram(int argc, char** argv);
