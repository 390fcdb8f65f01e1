// The route server: a client's route test asks this server to trace the route back to the
// client; the trace runs here (ICMP) and its progress and hop lines stream back on the request's
// connection until "eof=OK", or an "error=" line after an early failure.
//
// Safe form: a trace goes only to the requesting client's own address (anything else gets
// "error=ERRSEC"), at most kRouteServerTracesPerClient at a time per client; the request's
// numbers are bounded as the route test bounds them.
//
// Until the engine web server hands requests over, RouteHttpAcceptor serves one request per
// connection: a GET of "/tallyrun/plugin/route/applet/trace?..." goes to the route server,
// anything else gets 404.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/runtime/clock.h"

struct SocketRecord;

constexpr int32_t kRouteServerTracesPerClient = 4;
constexpr int32_t kRouteServerRequestBytes = 4096;  // the request head the acceptor reads
constexpr uint32_t kRouteServerRequestWaitMs = 5000;
constexpr const char* kRouteServerHead =
    "HTTP/1.0 200 OK\r\nServer: Lumoprobe\r\nContent-Type: text\r\n\r\n";

struct RouteServerRequest {
  char target[64];
  int32_t pingsPerHop;
  int32_t pingTimeoutMs;
  int32_t nodeTimeoutMs;
  int32_t nh;
  int32_t nullHops;
  uint32_t peerAddress;  // the requesting client, host order
  int32_t spare[2];
};

// Takes the connection over (the caller sends nothing more on it and does not close it): parses
// the query (the text after '?') and starts the trace session. 1, or 0 when the request record
// cannot be made (the connection is then still the caller's).
int32_t HandleRouteServerRequest(SocketRecord* connection, const char* query, uint32_t peerAddress);
// "%s=%s\r\n" (at most 49 characters).
int32_t SendKeyValueLine(SocketRecord* socket, const char* key, const char* value);
// The answer head into buffer (room bytes); its length.
int32_t WriteRouteServerHead(char* buffer, int32_t room);
// Traces running now (all clients).
int32_t GetRouteServerTraceCount();

// ---- One-request HTTP acceptor -------------------------------------------------------------

struct RouteHttpAcceptor {
  std::atomic<uint8_t> running{0};
  std::atomic<uint8_t> stopRequest{0};
  std::atomic<uint16_t> boundPort{0};
  std::atomic<uint8_t> failed{0};
  uint16_t port = 0;
};

// Starts listening on the engine's local endpoint and port (0: any); the acceptor, or null.
RouteHttpAcceptor* StartRouteHttpAcceptor(uint16_t port);
// The bound port once listening (waits up to waitMs); 0 when it failed.
uint16_t WaitRouteHttpAcceptor(RouteHttpAcceptor* acceptor, uint32_t waitMs);
// Stops and frees it (running traces end on their own).
void StopRouteHttpAcceptor(RouteHttpAcceptor* acceptor);
