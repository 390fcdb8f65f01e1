// Sessions of the engine's test servers: one record and one engine thread per served client,
// kept in its server's list under one process-wide registry lock, with one process-wide limit of
// active sessions; the UDP reply helpers; and the server-mode controller that starts, moves and
// stops the test servers from the managing server's instructions and the satellite
// configuration.
//
// Lifetime: a session belongs to its thread, which ends it with EndServerSession. A lookup
// (FindServerSessionBy*) takes a reference under the registry lock, so the record stays valid
// until the finder calls ReleaseServerSession, also when its thread ends meanwhile; the record
// is freed by whichever of the two lets go last.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/runtime/clock.h"

struct SocketRecord;      // engine/runtime/socket.h
struct DataOutputStream;  // engine/runtime/stream.h
struct ServerRecord;      // engine/runtime/server_config.h

constexpr uint32_t kMaxServerSessions = 1024;           // active sessions, all servers together
constexpr uint32_t kServerSessionDefaultTimeoutMs = 8000;  // time-out used when 0 is given
constexpr int32_t kServerSessionHeaderBytes = 32;
constexpr int32_t kServerSessionMarkerBytes = 8;
constexpr int32_t kSatelliteHashMax = 40;  // characters kept of a satellite hash

// StartServerSession flags.
// The socket is the server's own (UDP): it is never closed through the session, neither when
// the session is refused nor when it ends.
constexpr uint32_t SERVER_SESSION_SHARED_SOCKET = 0x01;

// Frees a session's private data; null means free().
using ServerSessionFreeFn = void (*)(void* data);

// Zero-filled at allocation.
struct ServerSession {
  SocketRecord* socket;  // the client's connection; for UDP servers the server's own socket
  std::atomic<SocketRecord*> replySocket;  // TCP speed server: where an HTTP report is awaited
  uint32_t peerAddress;  // client IPv4, host order
  uint32_t peerPort;
  uint32_t extraWord;  // chosen by the server (UDP servers: their local port)
  std::atomic<uint8_t> closed;  // the socket was closed through the session
  std::atomic<uint8_t> active;
  uint32_t id;          // registry-wide, never 0
  uint32_t start;       // GetMsClock when the session became active
  uint32_t timeout;     // ms; 8000 when 0 was given
  // TCP speed server fields.
  uint32_t testLength;  // ms announced by the client; 0 = no end timer
  uint32_t limit;       // ms: the session's overall time limit
  std::atomic<uint64_t> transferId;  // HTTP form: upload/download id; 0 for the raw form
  uint64_t byteCount;   // bytes received
  uint32_t* table;      // bytes per millisecond of an upload; owned
  int32_t tableSize;
  uint32_t firstData;   // ms: the upload's header was complete
  uint32_t lastData;    // ms: last arrival
  std::atomic<uint8_t> stopFlag;    // the stream is to end
  std::atomic<uint8_t> reportSent;  // the upload report went out
  void* privateData;                // the server's per-session record; owned
  ServerSessionFreeFn freePrivate;
  uint8_t markerRing[kServerSessionMarkerBytes];  // last bytes received, to spot the stop mark
  uint32_t markerPosition;  // next ring slot to write
  uint32_t markerCount;     // bytes held (at most 8)
  uint8_t header[kServerSessionHeaderBytes];  // first bytes of an upload
  int32_t headerBytes;                       // of them received so far
  ServerSession* next;    // link in the owner's list
  ServerSession** owner;  // head of the list that holds it (null: in no list)
  // Registry internals.
  std::atomic<int32_t> references;  // the thread's own and every finder's
  std::atomic<uint8_t> ended;       // EndServerSession ran
  uint8_t counted;                  // holds one of the active slots
  uint8_t sharedSocket;             // SERVER_SESSION_SHARED_SOCKET
  EngineThreadFn body;
};

// Where a UDP reply goes.
struct ServerPeer {
  uint32_t peerAddress;  // host order
  uint16_t peerPort;
  uint16_t localPort;    // the server port the request came in on
  SocketRecord* socket;  // the server socket to send from
};

// Called on a new record before it becomes visible to lookups and before its thread starts.
using ServerSessionSetupFn = void (*)(ServerSession* session, void* argument);

// Refuses (null) when kMaxServerSessions are active, when the record cannot be had or when the
// thread cannot start; the socket is then closed (unless shared) and nothing stays registered.
// Otherwise reserves one active slot, fills the record, runs setup, links it at the front of
// *list and starts body(session) on a detached engine thread. The thread name is not used. The
// private data becomes the session's only when a session is returned; after a null result it is
// still the caller's.
// The result may be compared with null only: the session belongs to its thread, which may
// already have ended it; look it up to use it.
ServerSession* StartServerSession(SocketRecord* socket, uint32_t peerAddress, uint32_t peerPort,
                                  uint32_t extraWord, ServerSession** list, EngineThreadFn body,
                                  const char* threadName, uint32_t timeoutMs, void* privateData,
                                  uint32_t flags = 0, ServerSessionSetupFn setup = nullptr,
                                  void* setupArgument = nullptr);

// Zero-filled record with the next id, linked at the front of *list (when given) under the
// registry lock; null on allocation failure. Its creator ends it with EndServerSession.
ServerSession* AllocServerSession(ServerSession** list);

// From the session's thread: the peer address of its socket, start = now, active = 1; takes an
// active slot when the session holds none yet (a session made by AllocServerSession).
void BeginServerSession(ServerSession* session);

// Closes the socket once (not a shared one) and forgets it.
void CloseServerSessionSocket(ServerSession* session);

// From the session's thread, once: active = 0, the active slot released, unlinked from its list
// under the lock, the socket closed; the record, its table, private data and any reply socket
// left attached are freed when no finder holds it any more.
void EndServerSession(ServerSession* session);

// Lookups under the registry lock. A found session carries a reference for the caller, who must
// hand it back with ReleaseServerSession.
ServerSession* FindServerSessionByPeer(ServerSession** list, uint32_t peerAddress,
                                       uint32_t peerPort, uint32_t extraWord);
ServerSession* FindServerSessionById(ServerSession** list, uint64_t transferId);
// First session that is not closed and holds that socket.
ServerSession* FindServerSessionBySocket(ServerSession** list, const SocketRecord* socket);
void ReleaseServerSession(ServerSession* session);

// Sessions of a list (under the lock); for servers that wait for their sessions to end.
int32_t CountServerSessions(ServerSession** list);

void LockServerSessions();
void UnlockServerSessions();

// Active sessions now, and the highest number ever active.
uint32_t GetActiveServerSessionCount();
uint32_t GetHighestServerSessionCount();
// The next id is the counter + 1 (0 skipped).
void SetServerSessionIdCounterForTest(uint32_t counter);

// Tickets granted by the satellite (the satellite router counts them).
uint32_t GetTicketsGranted();
void AddTicketGranted();

// ---- UDP replies ---------------------------------------------------------------------------------

// sendto from the peer's socket to its address and port; 1 when every byte went out. Without a
// socket, 1 only for length 0.
int32_t SendToPeer(const ServerPeer* peer, const void* bytes, int32_t length);
// SendToPeer of the stream's bytes (the stream stays the caller's).
int32_t SendStreamToPeer(const ServerPeer* peer, const DataOutputStream* stream);
// SendToPeer to the session's peer from the session's socket, then frees the stream.
int32_t SendStreamToSessionPeer(ServerSession* session, DataOutputStream* stream);

// ---- Server-mode controller --------------------------------------------------------------------

// Run-server mode of the managing server's "runserver=" instruction.
constexpr uint32_t SERVER_MODE_OFF = 0;
constexpr uint32_t SERVER_MODE_AGENTS_ONLY = 1;  // "ao"
constexpr uint32_t SERVER_MODE_ON = 2;           // "yes"

constexpr uint32_t kServerModeRecheckMs = 60000;            // same mode, satellite not fetched
constexpr uint32_t kServerModeRecheckFetchedMs = 600000;    // same mode, satellite fetched

// The server families other than TCP speed plug in here (each may stay null: that family is then
// skipped). Ports are the wanted ones, 0 to stop.
struct ServerModeHooks {
  uint32_t (*getServerMode)();  // the remote-agent context's run-server mode; null reads 0
  // slot 0 transport 0: the TCP SIP server; slot 1 transport 1: the UDP SIP server.
  void (*setSipServerPort)(int32_t slot, int32_t transport, uint16_t port);
  // slot 0: the downstream server (VoIP upload port); slot 1: the upstream server (VoIP port).
  void (*setVoipServerPort)(int32_t slot, uint16_t port);
  void (*setUdpCapacityServerPort)(uint16_t port);
  // Each value only when not 0 (the controller passes the satellite configuration's values).
  void (*setUdpCapacityLimits)(uint32_t maxPps, uint32_t maxTransfer, uint32_t maxBandwidth);
  void (*applyVideoServer)(uint8_t wanted, uint16_t port);
  void (*clearSatelliteFileListMark)();  // the satellite cache's file-list mark
};
// Copies the hooks (null clears them all).
void SetServerModeHooks(const ServerModeHooks* hooks);

// One controller pass (every scheduler pass and after each reply of the managing server).
void ApplyServerMode();
// Forgets the last pass, so that the next one runs whatever the mode (tests, restarts).
void ResetServerModeController();

// A changed hash: clears the parent's satellite-fetched flag, stores the text (at most 40
// characters) and clears the satellite cache's file-list mark.
void SetSatelliteHash(const char* text);
// The stored hash into out (room bytes, NUL-terminated); its length.
int32_t GetSatelliteHash(char* out, int32_t room);
