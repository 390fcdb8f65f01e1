// Start-up and shut-down of the desktop agent and its command line.
#include "desktop/shell/agent.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine/runtime/clock.h"
#include "engine/runtime/log.h"

int32_t WebSocketPort = kDefaultWebSocketPort;
std::atomic<int32_t> SecureWebSocketPort{kDefaultWebSocketPort + kSecurePortOffset};
uint8_t ManagedMode = 0;
uint8_t NoGui = 0;
int AppArgc = 0;
char** AppArgv = nullptr;
int AgentArgc = 0;
char** AgentArgv = nullptr;
const char* AgentArgv0 = nullptr;

const char* OptionPsText = nullptr;
int32_t OptionPoValue = 0;
const char* OptionPuText = nullptr;
const char* OptionPpText = nullptr;

namespace {

// Start and stop run on different threads (agent thread, main thread, signal watcher) and may
// meet: they are serialised, and once a stop has run nothing is brought up again. The lock and
// its condition are never destroyed, so a thread still waiting at process exit is harmless.
std::mutex& LifecycleMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::condition_variable& StopCondition() {
  static std::condition_variable* c = new std::condition_variable;
  return *c;
}
bool g_stopped = false;  // under LifecycleMutex

AgentFactory g_factory_storage;
std::atomic<bool> g_factory_set{false};

std::atomic<void (*)()> g_finished_hook{nullptr};
std::atomic<bool> g_agent_started{false};
std::atomic<bool> g_agent_finished{false};

const AgentFactory& Factory() {
  return g_factory_set.load() ? g_factory_storage : DefaultAgentFactory();
}

// Leading decimal integer with an optional sign, as atoi reads it, but saturating at the
// 32-bit range instead of overflowing. 0 when there is none.
int32_t LeadingInteger(const char* text, bool allow_sign) {
  if (text == nullptr) return 0;
  const char* p = text;
  bool negative = false;
  if (allow_sign) {
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
  }
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > static_cast<int64_t>(INT32_MAX) + 1) value = static_cast<int64_t>(INT32_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  if (value < INT32_MIN) value = INT32_MIN;
  return static_cast<int32_t>(value);
}

int32_t SecurePortFor(int32_t port) {
  int64_t secure = static_cast<int64_t>(port) + kSecurePortOffset;
  return secure > INT32_MAX ? INT32_MAX : static_cast<int32_t>(secure);
}

void StartUpdaterIfManaged() {
  if (ManagedMode != 1) return;
  const AgentFactory& f = Factory();
  if (f.start_app_updater == nullptr) return;
  f.start_app_updater(kDefaultUpdateServerHost, kAppUpdatePathRoot, AgentArgv0,
                      kAppUpdatePlatform, kAgentMajorVersion, kAgentMinorVersion);
}

void RunConsoleKeys() {
  std::printf("\nCommands:\n q = quit\n s = support\n b = bind error help\n");
  std::fflush(stdout);
  for (;;) {
    int c = std::getchar();
    if (c == EOF) break;
    c = std::tolower(static_cast<unsigned char>(c));
    if (c == 'q') break;
    if (c == '?') PrintUsage();
    // 's', 'b' and everything else: no effect
  }
}

int StartAgentThread() {
  g_agent_started.store(true);
  if (StartEngineThread(AgentThread, nullptr, 0, nullptr) == 1) {
    std::printf("LPA thread started OK");
    std::fflush(stdout);
    return 1;
  }
  g_agent_started.store(false);
  std::printf("Failed to start LPA thread");
  std::fflush(stdout);
  return 0;
}

}  // namespace

void SetAgentFactory(const AgentFactory& factory) {
  std::lock_guard<std::mutex> lock(LifecycleMutex());
  g_factory_storage = factory;
  g_factory_set.store(true);
}

void ResetAgentForTest() {
  std::lock_guard<std::mutex> lock(LifecycleMutex());
  g_stopped = false;
  g_agent_started.store(false);
  g_agent_finished.store(false);
}

uint8_t GetManagedMode() { return ManagedMode; }

void SetAgentFinishedHook(void (*hook)()) { g_finished_hook.store(hook); }

bool AgentThreadFinished() { return g_agent_finished.load(); }

bool WaitForAgentThreadEnd(int32_t ms) {
  if (!g_agent_started.load() || !NoGui) return true;
  constexpr int32_t kStepMs = 10;
  for (int32_t waited = 0; waited < ms; waited += kStepMs) {
    if (g_agent_finished.load()) return true;
    SleepMs(kStepMs);
  }
  return g_agent_finished.load();
}

// ---- Command line ----

void PrintUsage() {
  std::printf("LPA V%d.%d\nOptions:\n       -p = Sets Websocket server port (default=%d)\n",
              kAgentMajorVersion, kAgentMinorVersion, WebSocketPort);
  std::fflush(stdout);
}

void ParseOption(const char* word) {
  if (word == nullptr) return;
  if (word[0] != '-') {
    if (strcasecmp(word, "managed") == 0) ManagedMode = 1;
    // "quiet" is accepted and has no effect; anything else is ignored
    return;
  }
  if (word[1] == '\0') return;
  const char* letter = std::strpbrk(word + 1, "pP");
  if (letter == nullptr) return;
  const char c = letter[1];
  const char* value = (c == '\0') ? letter + 1 : letter + 2;
  switch (std::tolower(static_cast<unsigned char>(c))) {
    case 's': OptionPsText = value; break;
    case 'o': OptionPoValue = LeadingInteger(value, false); break;
    case 'u': OptionPuText = value; break;
    case 'p': OptionPpText = value; break;
    default: WebSocketPort = LeadingInteger(letter + 1, true); break;
  }
}

void ParseArguments(int argc, char** argv) {
  if (argv == nullptr) return;
  for (int i = 0; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg == nullptr) continue;
    if (strcasecmp(arg, "managed") == 0) ManagedMode = 1;
    if (i < 1) continue;
    if (std::strchr(arg, '?') != nullptr) {
      PrintUsage();
      std::exit(0);
    }
    if (strcasecmp(arg, "nogui") == 0) {
      NoGui = 1;
    } else {
      ParseOption(arg);
    }
  }
}

// ---- Agent thread ----

int LaunchAgentThread(int argc, char** argv) {
  // The application never lets its command line take effect: only the program path remains.
  AgentArgc = argc > 1 ? 1 : argc;
  AgentArgv = argv;
  NoGui = 1;
  ParseArguments(AgentArgc, AgentArgv);
  return StartAgentThread();
}

int LaunchConsoleAgent(int argc, char** argv) {
  AgentArgc = argc;
  AgentArgv = argv;
  ParseArguments(AgentArgc, AgentArgv);
  return StartAgentThread();
}

int AgentMain(char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  AgentArgv0 = (argv != nullptr) ? argv[0] : nullptr;
  StartUpdaterIfManaged();
  StartSoftwareAgent();
  WaitForAgentStop(1000);
  if (NoGui) {
    // The thread has nothing more to do; it rests until the agent is stopped (or the process
    // ends under it).
    while (!WaitForAgentStop(kAgentSleepStepMs)) {
    }
    return 0;
  }
  RunConsoleKeys();
  StopSoftwareAgent();
  return 0;
}

void* AgentThread(void*) {
  try {
    AgentMain(AgentArgv);
  } catch (...) {
    // nothing may escape a thread body; the agent simply ends
  }
  // This thread made the TLS context (and maybe the key pair): the TLS library keeps random
  // generators of its own for it. They are freed here, before the thread counts as finished,
  // since the process may end as soon as it does; left to the thread's exit they race the
  // library's clean-up at process end (a leak or a double free).
  OPENSSL_thread_stop();
  g_agent_finished.store(true);
  if (auto hook = g_finished_hook.load()) hook();
  UnregisterThreadLog();
  return nullptr;
}

// ---- Start and stop ----

int StartSoftwareAgent() {
  std::lock_guard<std::mutex> lock(LifecycleMutex());
  if (g_stopped) return 0;  // a stop came first: bring nothing up
  const AgentFactory& f = Factory();
  // The server layer restarts and stops the agent (update check) through these.
  SetAgentControlHooks({StartSoftwareAgent, StopSoftwareAgent});
  SetPageBridgeCalls({f.handle_message, f.route_frame});

  if (f.create_dispatcher) TheDispatcher.store(f.create_dispatcher());

  const int32_t port = WebSocketPort;
  DebugLog("Starting Websocket Server on port %d\n", port);
  if (f.create_server) PlainServer.store(f.create_server(port, false, kLocalListenAddress));

  const int32_t secure_port = SecurePortFor(port);
  SecureWebSocketPort.store(secure_port);
  DebugLog("Starting Websocket Server on port %d\n", secure_port);
  if (f.create_server) SecureServer.store(f.create_server(secure_port, true, kLocalListenAddress));

  DebugLog("StartSoftwareAgent\n");
  DebugLog("LPA Version %i.%i\n", kAgentMajorVersion, kAgentMinorVersion);
  return 0;
}

int StopSoftwareAgent() {
  DebugLog("StopSoftwareAgent\n");
  std::lock_guard<std::mutex> lock(LifecycleMutex());
  g_stopped = true;
  const AgentFactory& f = Factory();

  // The servers go first, so that no session is left to hand page text to the dispatcher.
  LocalWebServer* servers[2] = {PlainServer.exchange(nullptr), SecureServer.exchange(nullptr)};
  if (servers[0] != nullptr || servers[1] != nullptr) {
    const bool unused = WaitForServerCallsToLeave(kStopDrainTimeoutMs);
    for (LocalWebServer* server : servers) {
      if (server == nullptr) continue;
      if (f.stop_server) f.stop_server(server);
      // A server still in use after the wait is left allocated: the process ends next.
      if (unused && f.delete_server) f.delete_server(server);
    }
  }

  if (LPBTestInstance* dispatcher = TheDispatcher.exchange(nullptr)) {
    if (WaitForDispatcherCallsToLeave(kStopDrainTimeoutMs) && f.delete_dispatcher) {
      f.delete_dispatcher(dispatcher);
    }
  }

  StopCondition().notify_all();
  return 0;
}

int StopAgent() {
  StopSoftwareAgent();
  return 1;
}

bool WaitForAgentStop(int32_t ms) {
  std::unique_lock<std::mutex> lock(LifecycleMutex());
  if (ms < 0) ms = 0;
  return StopCondition().wait_for(lock, std::chrono::milliseconds(ms), [] { return g_stopped; });
}
