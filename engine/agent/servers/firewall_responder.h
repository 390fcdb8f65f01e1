// The server side of the firewall test. An open-port request opens a TCP or UDP port for a
// while; one responder thread answers what arrives there: a TCP connection is accepted and
// closed at once, a UDP datagram is echoed and, when it is a timed probe
// ("test,<a>,<b>,<delay>"), answered again with "test,<a>,<b>" after its delay. The UDP
// capacity, VoIP and SIP servers hand every datagram to FirewallProbeHook first, so the same
// probes are answered on their ports.
//
// One mutex (the firewall mutex) guards the listener list, every answer list and the start of
// the responder thread; the poll itself runs without it.
#pragma once

#include <netinet/in.h>

#include <cstdint>

struct ServerPeer;       // engine/agent/servers/server_sessions.h
struct ListenPortEntry;  // engine/runtime/listen_registry.h

constexpr int32_t kFirewallReplySize = 128;           // reply buffer of an open-port request
constexpr int32_t kFirewallMaxListeners = 512;        // opened at once; later requests wait
constexpr int32_t kFirewallMaxWaitingWorkers = 64;    // requests waiting for a free listener
constexpr int32_t kFirewallMaxPendingAnswers = 4096;  // timed answers queued, all lists
constexpr uint32_t kFirewallMaxDelayMs = 120000;      // a timed probe's delay
constexpr int32_t kFirewallMaxThreadTimeoutMs = 120000;
constexpr int32_t kFirewallDefaultIdleMs = 2000;

// One pending timed answer (begins with its next pointer, as a listener's attached records do).
struct ProbeAnswer {
  ProbeAnswer* next;
  sockaddr_in client;
  int32_t descriptor;  // answered from
  int32_t a, b;
  uint32_t created;
  uint32_t delayMs;
};

// How a held request is finally answered (the web server's reply and release of the slot).
using OpenPortAnswerFn = void (*)(void* slot, const char* reply, int32_t length);

// The openport request of a web connection (connectionFd: its socket, for the local address).
// 0: the reply is in reply (kFirewallReplySize bytes) with its length in *replyLength. 1: 512
// listeners are open; a worker thread answers through answer(slot, ...) once one is free.
int32_t HandleOpenPortRequest(void* slot, int32_t connectionFd, const char* query, char* reply,
                              int32_t* replyLength, OpenPortAnswerFn answer);

// Opens the port the query names ("port", "threadtimeout", "prot", "ip") and writes the reply
// ("status=ok", or "status=error\nerror=<why>") into reply (kFirewallReplySize bytes); its
// length. The query text is owned and freed here (null: "status=ok"). localAddress: host order.
int32_t OpenFirewallPort(char* query, char* reply, uint32_t localAddress);

// Opens one port directly (for the server program): idleMs 0 keeps it open until
// StopFirewallResponder. 0, or the error text's word.
const char* OpenFirewallPortFor(int32_t port, uint8_t udp, uint32_t address, int32_t idleMs);

// 1 when the datagram begins with "test" (echoed from the server's socket, a timed probe
// queued on the global list); 0 for anything else, which the server handles itself.
int32_t FirewallProbeHook(const ServerPeer* peer, const uint8_t* datagram, int32_t length);

// Call with the firewall mutex held (LockFirewallResponder). Parses a timed probe and queues
// its answer at the front of *list; 1 when queued.
int32_t ScheduleProbeAnswer(ProbeAnswer** list, int32_t descriptor, const sockaddr_in* client,
                            const uint8_t* text, int32_t length);
// Call with the mutex held: sends and frees the due answers of the listener, or of the global
// list when listener is null.
void SendDueProbeAnswers(ListenPortEntry* listener);
// A server whose socket is about to close: its answers on the global list are dropped first,
// so that none is later sent from a reused descriptor.
void PurgeProbeAnswers(int32_t descriptor);

// Closes every listener, drops every pending answer and waits (bounded) for the responder
// thread to end.
void StopFirewallResponder();

void LockFirewallResponder();
void UnlockFirewallResponder();

// Tests and diagnostics.
int32_t GetFirewallListenerCount();
int32_t GetPendingProbeAnswerCount();
int32_t IsFirewallResponderRunning();
