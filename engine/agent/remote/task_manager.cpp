#include "engine/agent/remote/task_manager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "engine/agent/remote/remote_protocol.h"
#include "engine/agent/remote/report_spool.h"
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
    SchedulerPass(next);
    next += kSchedulerPassMs;
    // After a long pass the missed deadlines are dropped, not run back to back.
    if (static_cast<int32_t>(GetMsClock() - next) > 0) {
      uint32_t late = GetMsClock() - next;
      next += (late / kSchedulerPassMs + 1) * kSchedulerPassMs;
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
  g_state.store(TASK_MANAGER_RUNNING);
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

// ---- The remote-agent program ------------------------------------------------------------

namespace {

std::string Trim(const std::string& text) {
  size_t a = text.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  size_t b = text.find_last_not_of(" \t\r\n");
  return text.substr(a, b - a + 1);
}

bool ParsePort(const std::string& text, int32_t* out) {
  if (text.empty() || text.size() > 5) return false;
  int32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return false;
  *out = value;
  return true;
}

bool ValidParent(const std::string& text) {
  if (text.empty() || text.size() > 255) return false;
  size_t colon = text.rfind(':');
  std::string host = colon == std::string::npos ? text : text.substr(0, colon);
  if (host.empty()) return false;
  for (char c : host) {
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')) return false;
  }
  int32_t port = 0;
  return colon == std::string::npos || (ParsePort(text.substr(colon + 1), &port) && port > 0);
}

const char* const kSettingKeys[] = {"parent", "password", "agent_name", "agent_id",
                                    "web_port", "bind", "state_dir"};

bool SetSetting(RemoteAgentSettings* s, const std::string& key, const std::string& value,
                std::string* error) {
  if (key == "parent") {
    s->parent = value;
  } else if (key == "password") {
    s->password = value;
  } else if (key == "agent_name") {
    s->agentName = value;
  } else if (key == "agent_id") {
    s->agentId = value;
  } else if (key == "web_port") {
    if (!ParsePort(value, &s->webPort)) {
      *error = "web_port must be a port number 0-65535";
      return false;
    }
  } else if (key == "bind") {
    s->bind = value;
  } else if (key == "state_dir") {
    s->stateDir = value;
  } else {
    *error = "unknown setting '" + key + "'";
    return false;
  }
  return true;
}

volatile sig_atomic_t g_signal = 0;
int g_stopPipe[2] = {-1, -1};  // the signal handler wakes the idle main thread through it
void OnStopSignal(int signal) {
  g_signal = signal;
  if (g_stopPipe[1] >= 0) {
    int saved = errno;
    ssize_t n = write(g_stopPipe[1], "s", 1);
    (void)n;
    errno = saved;
  }
}

bool MakeDirectories(const std::string& dir) {
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    std::string part = dir.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st{};
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int32_t LoadRemoteAgentSettings(const char* path, bool pathGiven, RemoteAgentSettings* out,
                                std::string* error) {
  RemoteAgentSettings s;
  if (path != nullptr) {
    FILE* file = fopen(path, "r");
    if (file == nullptr) {
      if (pathGiven || errno != ENOENT) {
        *error = std::string("cannot read the settings file ") + path + ": " + strerror(errno);
        return 0;
      }
    } else {
      struct stat st{};
      bool open = fstat(fileno(file), &st) == 0 && (st.st_mode & 0044) != 0;
      char line[1024];
      int number = 0;
      while (fgets(line, sizeof line, file) != nullptr) {
        ++number;
        std::string text = Trim(line);
        if (text.empty() || text[0] == '#') continue;
        size_t eq = text.find('=');
        if (eq == std::string::npos) {
          *error = std::string(path) + ":" + std::to_string(number) + ": expected key = value";
          fclose(file);
          return 0;
        }
        std::string key = Trim(text.substr(0, eq));
        std::string value = Trim(text.substr(eq + 1));
        if (!SetSetting(&s, key, value, error)) {
          *error = std::string(path) + ":" + std::to_string(number) + ": " + *error;
          fclose(file);
          return 0;
        }
        if (key == "password" && open) {
          *error = std::string(path) + " holds a password and others can read it (chmod 600)";
          fclose(file);
          return 0;
        }
      }
      fclose(file);
    }
  }
  for (const char* key : kSettingKeys) {
    std::string name = "LPA_";
    for (const char* p = key; *p; ++p) name.push_back(static_cast<char>(toupper(*p)));
    const char* value = getenv(name.c_str());
    if (value != nullptr && !SetSetting(&s, key, Trim(value), error)) {
      *error = name + ": " + *error;
      return 0;
    }
  }
  const char* password = getenv("LPA_PARENT_SERVER_PASSWORD");
  if (password != nullptr) s.password = password;
  if (s.parent.empty()) {
    *error = "no parent: set parent = host[:port]";
    return 0;
  }
  if (!ValidParent(s.parent)) {
    *error = "parent must be host[:port]";
    return 0;
  }
  if (!s.bind.empty()) {
    in_addr address{};
    if (inet_aton(s.bind.c_str(), &address) == 0) {
      *error = "bind must be an IPv4 address";
      return 0;
    }
  }
  if (s.stateDir.empty()) {
    const char* state = getenv("STATE_DIRECTORY");
    s.stateDir = (state != nullptr && state[0] == '/') ? state : "/var/lib/lpa";
    size_t colon = s.stateDir.find(':');  // systemd lists several as a:b
    if (colon != std::string::npos) s.stateDir.resize(colon);
  }
  if (s.stateDir[0] != '/') {
    *error = "state_dir must be an absolute path";
    return 0;
  }
  *out = s;
  return 1;
}

int RunRemoteAgentProgram(int argc, char** argv) {
  const char* settingsPath = "/etc/lpa/remote-agent.conf";
  bool pathGiven = false;
  bool echo = false;
  for (int i = 0; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "--settings" && i + 1 < argc) {
      settingsPath = argv[++i];
      pathGiven = true;
    } else if (word == "--echo") {
      echo = true;
    } else {
      fprintf(stderr, "lpa-server --remote-agent: unknown option %s\n"
                      "usage: lpa-server --remote-agent [--settings FILE] [--echo]\n", word.c_str());
      return 2;
    }
  }
  RemoteAgentSettings settings;
  std::string error;
  if (!LoadRemoteAgentSettings(settingsPath, pathGiven, &settings, &error)) {
    fprintf(stderr, "lpa-server --remote-agent: %s\n", error.c_str());
    return 2;
  }
  if (!MakeDirectories(settings.stateDir)) {
    fprintf(stderr, "lpa-server --remote-agent: cannot use the state directory %s\n",
            settings.stateDir.c_str());
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  if (pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) g_stopPipe[0] = g_stopPipe[1] = -1;
  struct sigaction action{};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  InitLogBuffer(0);
  SetLogEcho(echo ? 1 : 0);
  SetConfigDirectory(settings.stateDir.c_str());
  if (IsUninstallConfigured()) {
    printf("Work order complete. Exiting...\n");
    return 0;
  }
  if (!settings.agentId.empty()) SetConfigAgentId(settings.agentId.c_str());
  if (!settings.agentName.empty()) SetConfigAgentName(settings.agentName.c_str());
  // Reports that find their server down are kept here and sent again (also after a restart).
  StartReportSpool((settings.stateDir + "/" + kReportSpoolFolder).c_str());
  TaskManager* manager = nullptr;
  int32_t code = CreateTaskManager(&manager, settings.webPort,
                                   settings.bind.empty() ? nullptr : settings.bind.c_str(), 0,
                                   settings.parent.c_str(),
                                   settings.password.empty() ? nullptr : settings.password.c_str());
  // The password is not needed in memory any more.
  std::fill(settings.password.begin(), settings.password.end(), '\0');
  if (code == kTaskManagerUninstalled) {
    StopReportSpool();
    printf("Work order complete. Exiting...\n");
    return 0;
  }
  if (code != 0) {
    StopReportSpool();
    fprintf(stderr, "lpa-server --remote-agent: cannot start the task manager (%d)\n", code);
    return 1;
  }
  printf("READY\n");
  fflush(stdout);
  // A stop signal wakes this at once; a manager that left on its own is seen within a second.
  // (Without the pipe, poll of fd -1 only sleeps.) No faster polling: an idle agent's main
  // thread would otherwise cost more than its whole scheduler.
  while (g_signal == 0 && !TaskManagerWantsStop()) {
    pollfd wake{g_stopPipe[0], POLLIN, 0};
    poll(&wake, 1, 1000);
  }
  bool uninstall = IsUninstallConfigured() != 0;
  std::atomic<uint32_t> done{0};
  if (StopTaskManager(manager, &done) == 0) {
    // Bounded: a test that does not see stop-all in time is left to the process exit.
    for (int i = 0; i < 80 && !done.load(); ++i) SleepMs(100);
  }
  bool joined = done.load() && StopReportSpool(1500) != 0;
  if (uninstall) printf("Work order complete. Exiting...\n");
  fflush(stdout);
  if (!joined) _exit(0);
  return 0;
}
