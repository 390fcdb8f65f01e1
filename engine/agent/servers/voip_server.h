// The server side of the VoIP test: an upstream server on the VoIP port records the arrival time
// of every packet of a client's stream and returns them in report pages; a downstream server on
// the VoIP upload port streams a paced voice stream to the client. The messages are those of
// engine/measure/voip_test.h. Each server is one thread on one UDP port; each client is one
// server session on the shared socket.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/runtime/identity.h"

struct SocketRecord;   // engine/runtime/socket.h
struct ServerRecord;   // engine/runtime/server_config.h
struct ServerSession;  // engine/agent/servers/server_sessions.h
struct ServerPeer;     // engine/agent/servers/server_sessions.h

constexpr int32_t VOIP_SERVER_DOWNSTREAM = 0;  // slot 0: the VoIP upload port
constexpr int32_t VOIP_SERVER_UPSTREAM = 1;    // slot 1: the VoIP port

constexpr uint32_t kVoipServerMaxPackets = 300000;
constexpr uint32_t kVoipServerMaxDurationS = 32767;
constexpr uint32_t kVoipServerMaxBytes = 1468;
constexpr uint32_t kVoipServerWindowExtraMs = 60000;
constexpr uint32_t kVoipServerEndAfterEmptyPageMs = 5000;
constexpr int32_t kVoipServerMinDatagram = 11;
constexpr int32_t kVoipServerReadBytes = 1500;

// The firewall responder's probe hook: sees every datagram first; non-zero when it took it.
// Null (the default) means no responder.
using VoipSipProbeHookFn = int32_t (*)(const uint8_t* bytes, int32_t length, const ServerPeer* peer);
void SetVoipSipProbeHook(VoipSipProbeHookFn hook);
VoipSipProbeHookFn GetVoipSipProbeHook();

// Handle (tag TAG_VOIP_SERVER).
struct VoipServer {
  EngineHandleHead head;
  std::atomic<uint8_t> ended{0};
  uint16_t port = 0;
  int32_t slotIndex = 0;
  VoipServer** slot = nullptr;
  SocketRecord* socket = nullptr;
  std::atomic<uint16_t> boundPort{0};  // the port actually bound (port 0 asks for any)
};

// echo as for every create operation. A server already on that port in the slot is kept and
// returned; else the slot's server is terminated and a new one started (-4 when it cannot be).
EngineError CreateVoipServer(int32_t slotIndex, VoipServer** out, uint16_t port, int32_t echo);
// Ends the server's streams, then its listener, and frees it.
EngineError TerminateVoipServer(VoipServer* server);
// Keep, move or stop (port 0) the slot's server.
void SetVoipServerPort(int32_t slotIndex, uint16_t port);
// The controller's step: the SIP servers first, then the downstream server on the satellite
// configuration's VoIP upload port and the upstream server on its VoIP port (both stopped when
// the voip plug-in is not offered).
void ApplyVoipServers(const ServerRecord* parent);
// Waits up to timeoutMs for the listener's socket; its port, or 0.
uint16_t WaitVoipServerListening(VoipServer* server, uint32_t timeoutMs);
// The slot's server (null when none).
VoipServer* GetVoipServer(int32_t slotIndex);

// One datagram from peer (the listener's step; tests and fuzzing call it directly).
void HandleVoipServerDatagram(VoipServer* server, const uint8_t* bytes, int32_t length,
                              const ServerPeer* peer);
// Tests and fuzzing: when set, a session that would start is handed here instead of getting a
// thread. The hook owns the record from then on (free it with freeRecord, or make it a session's
// private data with freeRecord as its free function).
using VoipSessionStartHookFn = void (*)(ServerSession** list, const ServerPeer* peer, void* record,
                                        void (*freeRecord)(void*));
void SetVoipSessionStartHookForTest(VoipSessionStartHookFn hook);
// Sessions of a role (tests).
int32_t CountVoipServerSessions(int32_t slotIndex);
