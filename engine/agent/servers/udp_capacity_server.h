// The server side of the UDP capacity test: one UDP port that answers info requests (516 with
// 517: token and limits), streams paced download streams (513 -> 514 data) and records upload
// streams per millisecond (518 -> 519, 520 data) and reports them page by page (521 -> 522).
// The messages are those of engine/measure/capacity_messages.h.
//
// The sender of a request is not checked by UDP, so the server guards itself: the 517 token is
// a keyed digest of the client's IPv4 and a coarse time, and a begin request (513/518) is served
// only with a token issued to that address within 30 minutes; upload data and result requests
// are taken only from the session's own address and port; a stream beyond the limits (rate,
// bandwidth, max transfer, 60 s) is refused with 515/4096; a client address holds at most 16
// sessions. Replies leave from the address the request reached.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/runtime/identity.h"

struct ServerSession;    // engine/agent/servers/server_sessions.h
struct ServerPeer;
struct ServerRecord;     // engine/runtime/server_config.h
struct ServerModeHooks;

constexpr uint32_t kCapacityServerDefaultMaxPacketRate = 10000;
constexpr uint32_t kCapacityServerDefaultMaxTransfer = 100000000;
constexpr uint32_t kCapacityServerDefaultMaxBandwidth = 12500000;
constexpr uint32_t kCapacityServerMaxStreamMs = 60000;
constexpr uint32_t kCapacityServerUploadLingerMs = 60000;  // after the stream's duration
constexpr uint32_t kCapacityServerResultLingerMs = 5000;   // after the last result page
constexpr uint32_t kCapacityServerTokenMinutes = 30;
constexpr int32_t kCapacityServerSessionsPerAddress = 16;
constexpr int32_t kCapacityServerMaxPages = 255;
constexpr uint32_t kCapacityServerWaitMs = 100;

struct CapacityServerDrops {
  std::atomic<uint32_t> shortDatagram{0};
  std::atomic<uint32_t> badToken{0};
  std::atomic<uint32_t> foreignSender{0};  // 520/521 not from the session's address and port
  std::atomic<uint32_t> unknownSession{0};
  std::atomic<uint32_t> ignoredType{0};
  std::atomic<uint32_t> refused{0};        // answered 515
};

// Handle (tag TAG_UDP_CAPACITY_SERVER).
struct UdpCapacityServer {
  EngineHandleHead head;
  std::atomic<uint8_t> ended;
  uint16_t port;                     // asked for (0: any free port)
  std::atomic<uint16_t> boundPort;   // listened on
  int32_t descriptor;
  uint8_t secret[32];                // token key, from getrandom
  std::atomic<int32_t> sessions;     // session threads of this server still running
  CapacityServerDrops dropped;
};

// The firewall responder's hook: sees every datagram first; non-zero when it took it.
using CapacityProbeHook = int32_t (*)(const uint8_t* data, int32_t length, const ServerPeer* peer);
void SetCapacityProbeHook(CapacityProbeHook hook);

// echo as for every create operation. The slot keeps a server already on that port (returned in
// *out); otherwise the slot's server is terminated and a new one started. ERR_NO_RESOURCE,
// ERR_THREAD_START.
EngineError StartUdpCapacityServer(UdpCapacityServer** out, uint16_t port, int32_t echo);
// Stops the listener and every session of the server, then frees it.
EngineError TerminateUdpCapacityServer(UdpCapacityServer* server);
// Keep, move or stop (port 0) the slot's server.
void SetUdpCapacityServerPort(uint16_t port);
// Each limit only when not 0.
void SetUdpCapacityLimits(uint32_t maxPacketRate, uint32_t maxTransfer, uint32_t maxBandwidth);
// The controller's step: port and limits from the parent's satellite configuration.
void ApplyUdpCapacityServer(const ServerRecord* parent);
// Fills the capacity hooks of the server-mode controller.
void FillUdpCapacityServerHooks(ServerModeHooks* hooks);
UdpCapacityServer* GetUdpCapacityServer();
// Waits up to timeoutMs for the listener; its port, or 0.
uint16_t WaitUdpCapacityServerListening(UdpCapacityServer* server, uint32_t timeoutMs);

uint32_t GetCapacityMaxPacketRate();
uint32_t GetCapacityMaxTransfer();
uint32_t GetCapacityMaxBandwidth();
// Limits back to their defaults (tests).
void ResetUdpCapacityLimits();

// The token for a client address at a coarse time (minutes), 20 characters and a NUL.
void MakeCapacityToken(const UdpCapacityServer* server, uint32_t address, uint32_t minute,
                       char out[21]);
// True for a token issued to address at most 30 minutes before minute.
bool CheckCapacityToken(const UdpCapacityServer* server, uint32_t address, uint32_t minute,
                        const uint8_t* token);

// The result pages of an upload record: ceil(slots with data / 125), at least 1, at most 255,
// when recorded; 0 otherwise.
uint32_t CapacityResultPageCount(bool recorded, uint32_t slotsWithData);
