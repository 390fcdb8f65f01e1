// The answering side of the SIP ALG probe: two SIP servers on one port, over TCP and over UDP,
// that answer REGISTER, INVITE and BYE. Each answer echoes the request's CSeq, To, From, Call-ID
// and Via lines and, in a 200 to INVITE, its SDP body unchanged, so the client can tell whether
// something on the path rewrote the request. Every request without Proxy-Authorization is
// challenged, and any answer to the challenge is accepted: nothing is protected here, so this is
// no authentication check and must never be used as one.
//
// Settings: LPA_SIP_SERVER_NONCE (the challenge nonce; unset: 48 random hex digits per process),
// LPA_SIP_CONTACT_ADDRESS and LPA_SIP_SDP_ADDRESS (the private addresses of the "dummy" answers;
// unset: RFC 1918 addresses).
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "engine/runtime/identity.h"

struct SocketRecord;  // engine/runtime/socket.h
struct ServerRecord;  // engine/runtime/server_config.h
struct ServerPeer;    // engine/agent/servers/server_sessions.h

constexpr int32_t SIP_TRANSPORT_TCP = 0;
constexpr int32_t SIP_TRANSPORT_UDP = 1;

constexpr uint32_t kSipServerMaxContentLength = 16384;
constexpr size_t kSipServerLineMax = 512;      // longer lines keep their first 512 characters
constexpr uint32_t kSipServerSessionMs = 180000;
constexpr uint32_t kSipServerPurgeEveryMs = 60000;
constexpr int32_t kSipServerReadBytes = 1500;
constexpr int32_t kSipServerMaxSessionsPerClient = 16;
constexpr size_t kSipServerMaxUdpPeers = 1024;
constexpr const char* kSipServerProduct = "Orlesk Server Voxline";

// SipMessage::flags
constexpr uint8_t SIP_MSG_AUTHORIZED = 0x01;
constexpr uint8_t SIP_MSG_HEADERS_DONE = 0x02;
constexpr uint8_t SIP_MSG_END_SESSION = 0x04;
constexpr uint8_t SIP_MSG_UDP = 0x08;
constexpr uint8_t SIP_MSG_RTSP = 0x10;   // To holds "7635551213"
constexpr uint8_t SIP_MSG_DUMMY = 0x20;  // To holds "dummy"

// The parse state of one client's current request.
struct SipMessage {
  std::string line;
  uint32_t method = 0;  // 1 REGISTER, 2 INVITE, 3 BYE
  std::string cseq, callId, contact, to, from, via;
  std::string body;
  uint32_t bodyLength = 0;
  uint8_t flags = 0;
  uint32_t localAddress = 0;
  uint32_t clientAddress = 0;  // for the log
};

// One UDP client.
struct SipUdpPeer {
  uint32_t address = 0;
  uint16_t port = 0;
  uint16_t serverPort = 0;
  SipMessage message;
  uint32_t lastActivity = 0;  // 0 until a request was complete
};

// Handle (tag TAG_SIP_SERVER).
struct SipServer {
  EngineHandleHead head;
  std::atomic<uint8_t> ended{0};
  SocketRecord* socket = nullptr;
  uint16_t port = 0;
  int32_t transport = SIP_TRANSPORT_TCP;
  int32_t slotIndex = 0;
  SipServer** slot = nullptr;
  std::atomic<uint16_t> boundPort{0};
  std::list<SipUdpPeer> udpPeers;  // the UDP thread's alone
  uint32_t lastPurge = 0;
};

// Bytes of one request; the count consumed (the rest begins the next request), or -1 for a
// refused request (a Content-Length over the cap). *complete: the request is whole.
int32_t ParseSipBytes(SipMessage* message, const uint8_t* bytes, int32_t length, bool* complete);
// The answers to the completed request, in order (none without a method); resets the request
// state for the next one.
std::vector<std::string> AnswerSipRequest(SipMessage* message);
// The nonce of the challenge (the setting, else this process's random one).
std::string SipServerNonce();

// echo as for every create operation. A server on that port in the slot is kept; else the old
// one is terminated and a new one started (-4 no record, -18 no thread).
EngineError CreateSipServer(SipServer** out, int32_t slotIndex, int32_t transport, uint16_t port,
                            int32_t echo);
EngineError TerminateSipServer(SipServer* server);
void SetSipServerPort(int32_t slotIndex, int32_t transport, uint16_t port);
// Both servers on the satellite configuration's SIP port when its voip plug-in bit is set.
void ApplySipServers(const ServerRecord* parent);
uint16_t WaitSipServerListening(SipServer* server, uint32_t timeoutMs);

// One UDP datagram (the UDP loop's step; tests and fuzzing call it directly). Answers go out
// through the peer's socket.
void HandleSipDatagram(SipServer* server, const uint8_t* bytes, int32_t length, const ServerPeer* peer);
// Drops peers idle for 180 s, at most once a minute (now: the clock reading).
void PurgeSipUdpPeers(SipServer* server, uint32_t now);
