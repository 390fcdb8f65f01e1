// The two bridges between the local servers and the dispatcher, and the agent's start and stop
// as the server layer asks for them. The shell fills them in when it brings the agent up and
// clears the object pointers when it brings it down; until then every call here does nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

class LPBTestInstance;  // the page-message dispatcher
class LocalWebServer;   // a local HTTP/WebSocket server

// Written only by the shell's start and stop; read by the bridges and the dispatcher.
extern std::atomic<LPBTestInstance*> TheDispatcher;
extern std::atomic<LocalWebServer*> PlainServer;
extern std::atomic<LocalWebServer*> SecureServer;

// How the bridges reach the objects behind the pointers (the shell's factory gives them, so
// that tests can put stand-ins behind the pointers). A null member: that bridge does nothing.
struct PageBridgeCalls {
  void (*handle_message)(LPBTestInstance* dispatcher, const std::string& envelope) = nullptr;
  // 1 when the envelope's socket is one of the server's sessions.
  int (*route_frame)(LocalWebServer* server, const std::string& envelope) = nullptr;
};
void SetPageBridgeCalls(const PageBridgeCalls& calls);

// Page text from a session ("Skt=<socket>><message>") to the dispatcher, when there is one.
void DeliverPageText(const std::string& envelope);
// A message to a page: the plain server first, the TLS server when the plain one is absent
// or does not hold the socket.
void SendPageText(const std::string& envelope);

// Tests: when set, SendPageText hands every envelope to this instead of the servers.
void SetSendPageTextOverride(void (*sink)(const std::string& envelope));

// For the stop, after it has cleared the pointers: waits up to ms for calls already inside a
// server (SendPageText) or the dispatcher (DeliverPageText) to leave; true when none is left.
bool WaitForServerCallsToLeave(int32_t ms);
bool WaitForDispatcherCallsToLeave(int32_t ms);

// The agent's start and stop as the shell installs them; each returns the hook's result,
// 0 when none is installed.
struct AgentControlHooks {
  int (*start)() = nullptr;
  int (*stop)() = nullptr;
};
void SetAgentControlHooks(const AgentControlHooks& hooks);
int RequestAgentStart();
int RequestAgentStop();
