// The desktop agent's outermost layer: its globals, the command-line words, the agent thread and
// the operations that bring the agent up and down (they fill in and clear the page bridges of
// desktop/server/bridges.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "desktop/server/bridges.h"
#include "desktop/support/debug_log.h"
#include "desktop/support/version.h"

constexpr int32_t kDefaultWebSocketPort = 32658;
constexpr int32_t kSecurePortOffset = 2;  // the TLS server listens on the plain port + 2
constexpr const char* kLocalListenAddress = "127.0.0.1";
constexpr const char* kAppUpdatePathRoot = "appupdates";
constexpr const char* kAppUpdatePlatform = "linux";
// Setting: the update server the managed mode's updater asks (host with optional ":port").
constexpr const char* kDefaultUpdateServerHost = "appupdate.lpa.invalid";
constexpr int32_t kAgentSleepStepMs = 10000;
// How long a stop waits for calls already inside a server or the dispatcher to leave before it
// deletes them; an object still in use after that is left alone (the process ends next).
constexpr int32_t kStopDrainTimeoutMs = 5000;

// ---- Globals ----
// Options are written before the agent thread starts and only read afterwards; the TLS port is
// written only by StartSoftwareAgent.
extern int32_t WebSocketPort;                     // 32658; option "-p"
extern std::atomic<int32_t> SecureWebSocketPort;  // 32660; WebSocketPort + 2 at start
extern uint8_t ManagedMode;                       // word "managed": start the updater
extern uint8_t NoGui;                             // agent thread sleeps instead of reading keys
extern int AppArgc;                               // as the process received them
extern char** AppArgv;
extern int AgentArgc;                             // as handed to the agent thread
extern char** AgentArgv;
extern const char* AgentArgv0;                    // program path, the updater's application name

// Values of "-ps", "-pu", "-pp" (texts, pointing into argv) and "-po" (leading digits); stored
// and never read.
extern const char* OptionPsText;
extern int32_t OptionPoValue;
extern const char* OptionPuText;
extern const char* OptionPpText;

// ---- The objects the agent holds ----
// How StartSoftwareAgent makes the dispatcher and the two servers, and how the bridges and
// StopSoftwareAgent use and end them (StartSoftwareAgent hands handle_message and route_frame
// to the bridges). DefaultAgentFactory() is what the application uses; a member left null
// means that object is not made (or that call does nothing).
struct AgentFactory {
  LPBTestInstance* (*create_dispatcher)() = nullptr;
  void (*delete_dispatcher)(LPBTestInstance* dispatcher) = nullptr;  // virtual destructor
  void (*handle_message)(LPBTestInstance* dispatcher, const std::string& envelope) = nullptr;
  // port, TLS on/off, listen address; the server starts its own listener thread.
  LocalWebServer* (*create_server)(int32_t port, bool tls, const char* address) = nullptr;
  void (*stop_server)(LocalWebServer* server) = nullptr;    // LocalWebServer::Stop
  void (*delete_server)(LocalWebServer* server) = nullptr;
  // LocalWebServer::RouteFrame: 1 when the envelope's socket is one of the server's sessions.
  int (*route_frame)(LocalWebServer* server, const std::string& envelope) = nullptr;
  // The engine's application updater (managed mode only): base folder none, update server,
  // path root, application name, platform word, major, minor, then 0 for the revision letter,
  // the automatic-update flag and the check interval. 0, or -1 when it cannot start.
  int32_t (*start_app_updater)(const char* update_server, const char* path_root,
                               const char* app_name, const char* platform, int32_t major,
                               int32_t minor) = nullptr;
};
const AgentFactory& DefaultAgentFactory();
// Replaces the factory; call only while the agent is not started (tests).
void SetAgentFactory(const AgentFactory& factory);

// ---- Operations ----

// The application's start: clamps the arguments to the program path, sets NoGui, parses what
// is left and starts AgentThread detached through the engine's thread start. Prints
// "LPA thread started OK" or "Failed to start LPA thread" (no line end); 1 started, 0 failed.
int LaunchAgentThread(int argc, char** argv);

// The console start: the same without the clamp and without forcing NoGui, so every option
// applies; '?' prints the usage and ends the process with status 0 before any thread starts.
int LaunchConsoleAgent(int argc, char** argv);

void* AgentThread(void* unused);  // runs AgentMain(AgentArgv), then ends its thread log
int AgentMain(char** argv);       // only argv[0] is used; 0

// True once AgentThread has returned from AgentMain (console mode: 'q' or end of input).
bool AgentThreadFinished();
// Waits up to ms for a started agent thread that rests (NoGui) to have ended after the stop,
// so that the process does not tear down its globals under it; true when it has ended or
// there is none to wait for. A thread reading console keys is not waited for.
bool WaitForAgentThreadEnd(int32_t ms);
// How long the front ends wait for it on their way out: the exit never hangs on the thread.
constexpr int32_t kAgentThreadEndWaitMs = 1000;
// Called once when AgentThread returns (the console front end wakes its loop with it).
void SetAgentFinishedHook(void (*hook)());

void ParseArguments(int argc, char** argv);
void ParseOption(const char* word);
void PrintUsage();

int StartSoftwareAgent();  // 0
// 0. Stops the servers first, then deletes the dispatcher, so that no session reaches a
// deleted dispatcher. After the first call nothing is left to stop and a later
// StartSoftwareAgent makes nothing: every later call only writes its log line.
int StopSoftwareAgent();
int StopAgent();  // StopSoftwareAgent; 1

// Waits up to ms for StopSoftwareAgent to have run; true when it has.
bool WaitForAgentStop(int32_t ms);

// Tests: forgets that a stop has run, so that StartSoftwareAgent brings the agent up again;
// call only while the agent is stopped.
void ResetAgentForTest();

uint8_t GetManagedMode();
