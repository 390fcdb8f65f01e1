#include "engine/agent/servers/route_server.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <mutex>
#include <string>

#include "engine/agent/server_program.h"
#include "engine/agent/servers/server_sessions.h"
#include "engine/measure/route_api.h"
#include "engine/measure/route_test.h"
#include "engine/runtime/codec.h"
#include "engine/runtime/log.h"
#include "engine/runtime/socket.h"
#include "engine/runtime/text.h"

namespace {

ServerSession* gRouteSessions = nullptr;
std::mutex gClientsMutex;
std::map<uint32_t, int32_t> gClientTraces;  // active traces per client address
std::atomic<int32_t> gTraceCount{0};

const char* const kQueryNames[] = {"proto", "url", "pph", "pt", "nh", "nhr", "ppn", "nt",
                                   "al",    "vexa", "tspec", nullptr};

int32_t Number(const char* text) {
  int32_t value = 0;
  return ParseIntInRange(text, &value, 1000000, 0) == 1 ? value : 0;
}

bool TakeClientSlot(uint32_t address) {
  std::lock_guard<std::mutex> lock(gClientsMutex);
  int32_t& n = gClientTraces[address];
  if (n >= kRouteServerTracesPerClient) return false;
  ++n;
  return true;
}

void ReleaseClientSlot(uint32_t address) {
  std::lock_guard<std::mutex> lock(gClientsMutex);
  auto it = gClientTraces.find(address);
  if (it == gClientTraces.end()) return;
  if (--it->second <= 0) gClientTraces.erase(it);
}

const char* ErrorToken(int32_t index) {
  switch (index) {
    case ROUTE_ERROR_LOCATION: return "ERRLOC";
    case ROUTE_ERROR_SECURITY: return "ERRSEC";
    case ROUTE_ERROR_DNS: return "ERRDNS";
    case ROUTE_ERROR_RAW: return "ERRRAN";
    default: return "";
  }
}

void* RouteServerThread(void* argument) {
  ServerSession* session = static_cast<ServerSession*>(argument);
  RouteServerRequest* request = static_cast<RouteServerRequest*>(session->privateData);
  BeginServerSession(session);
  SocketRecord* socket = session->socket;
  gTraceCount.fetch_add(1);
  RouteTest* test = AllocRouteTest(request->target, nullptr);
  if (test != nullptr) {
    SetRouteTestParameters(test, request->pingsPerHop, request->pingTimeoutMs,
                           request->nodeTimeoutMs, request->nullHops);
    test->nh = request->nh;
    SocketSend(socket, kRouteServerHead, static_cast<int32_t>(strlen(kRouteServerHead)));
    uint32_t target = 0;
    // Only the requester's own address: the server never probes a third party for a client.
    if (ParseIPv4(&target, request->target) != 1 || target == 0 || target != request->peerAddress) {
      LogPrintf("RouteServer: refused trace to %s for %s\n", request->target,
                IPv4ToText(request->peerAddress));
      SendKeyValueLine(socket, "error", ErrorToken(ROUTE_ERROR_SECURITY));
    } else {
      TraceRoute(test, socket, 0);
      if (test->errorIndex >= 1 && test->errorIndex <= 4)
        SendKeyValueLine(socket, "error", ErrorToken(test->errorIndex));
    }
    FreeRouteTest(test);
  }
  ReleaseClientSlot(request->peerAddress);
  gTraceCount.fetch_sub(1);
  EndServerSession(session);  // closes the socket, frees the request
  UnregisterThreadLog();
  return nullptr;
}

}  // namespace

int32_t SendKeyValueLine(SocketRecord* socket, const char* key, const char* value) {
  char line[50];
  snprintf(line, sizeof line, "%s=%s\r\n", key != nullptr ? key : "", value != nullptr ? value : "");
  return SocketSend(socket, line, static_cast<int32_t>(strlen(line)));
}

int32_t WriteRouteServerHead(char* buffer, int32_t room) {
  const int32_t n = static_cast<int32_t>(strlen(kRouteServerHead));
  if (buffer == nullptr || room <= n) return 0;
  memcpy(buffer, kRouteServerHead, static_cast<size_t>(n) + 1);
  return n;
}

int32_t GetRouteServerTraceCount() { return gTraceCount.load(); }

int32_t HandleRouteServerRequest(SocketRecord* connection, const char* query, uint32_t peerAddress) {
  RouteServerRequest* request = static_cast<RouteServerRequest*>(calloc(1, sizeof(RouteServerRequest)));
  if (request == nullptr) return 0;
  request->peerAddress = peerAddress;
  std::string copy = query != nullptr ? query : "";
  char* cursor = copy.data();
  for (int32_t round = 0; round < 64 && cursor != nullptr && *cursor != '\0'; ++round) {
    char* value = nullptr;
    const int32_t index = NextQueryParam(&cursor, kQueryNames, &value);
    if (value == nullptr) break;
    UrlDecodeInPlace(value);
    switch (index) {
      case 1: snprintf(request->target, sizeof request->target, "%s", value); break;
      case 2: request->pingsPerHop = Number(value); break;
      case 3: request->pingTimeoutMs = Number(value); break;
      case 4: request->nh = Number(value); break;
      case 5: request->nullHops = Number(value); break;
      case 7: request->nodeTimeoutMs = Number(value); break;
      default: break;  // read and ignored
    }
  }
  if (!TakeClientSlot(peerAddress)) {
    LogPrintf("RouteServer: %s has %d traces running\n", IPv4ToText(peerAddress),
              kRouteServerTracesPerClient);
    SocketSend(connection, kRouteServerHead, static_cast<int32_t>(strlen(kRouteServerHead)));
    SendKeyValueLine(connection, "error", "ERRSEC");
    SocketClose(connection);
    free(request);
    return 1;
  }
  if (StartServerSession(connection, peerAddress, 0, 0, &gRouteSessions, RouteServerThread,
                         "RouteServerThread", 0, request) == nullptr) {
    // The session refused it: the socket is closed, the request is still ours.
    ReleaseClientSlot(peerAddress);
    free(request);
  }
  return 1;
}

// ---- One-request HTTP acceptor -------------------------------------------------------------

namespace {

constexpr int32_t kAcceptorMaxPending = 64;
std::atomic<int32_t> gPendingReads{0};

struct PendingConnection {
  SocketRecord* socket;
  uint32_t peer;
};

void* ReadRouteRequest(void* argument) {
  PendingConnection* pending = static_cast<PendingConnection*>(argument);
  SocketRecord* socket = pending->socket;
  const uint32_t peer = pending->peer;
  free(pending);
  std::string head;
  const uint32_t start = GetMsClock();
  char buffer[1024];
  while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos &&
         head.size() < static_cast<size_t>(kRouteServerRequestBytes) &&
         GetMsClock() - start < kRouteServerRequestWaitMs) {
    const int32_t n = SocketRecv(socket, 0, 100000, buffer, sizeof buffer);
    if (n < 0) break;
    head.append(buffer, static_cast<size_t>(n));
  }
  const std::string prefix = "GET /tallyrun/plugin/route/applet/trace?";
  const size_t lineEnd = head.find_first_of("\r\n");
  bool handed = false;
  if (lineEnd != std::string::npos && head.compare(0, prefix.size(), prefix) == 0) {
    std::string target = head.substr(prefix.size(), lineEnd - prefix.size());
    const size_t space = target.find(' ');
    if (space != std::string::npos) target.resize(space);
    handed = HandleRouteServerRequest(socket, target.c_str(), peer) == 1;
  }
  if (!handed) {
    static const char kNotFound[] = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    SocketSend(socket, kNotFound, static_cast<int32_t>(sizeof kNotFound - 1));
    SocketClose(socket);
  }
  gPendingReads.fetch_sub(1);
  UnregisterThreadLog();
  return nullptr;
}

void* RouteAcceptorRun(void* argument) {
  RouteHttpAcceptor* acceptor = static_cast<RouteHttpAcceptor*>(argument);
  SocketRecord* listener = SocketCreateBind(SOCK_STREAM, IPPROTO_TCP, acceptor->port, 1);
  bool listening = listener != nullptr && listen(listener->descriptor, 64) == 0;
  if (listening) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(listener->descriptor, reinterpret_cast<sockaddr*>(&local), &length);
    acceptor->boundPort.store(ntohs(local.sin_port));
    SocketSetNonBlocking(listener, 1);
  } else {
    acceptor->failed.store(1);
  }
  while (listening && !acceptor->stopRequest.load()) {
    if (SelectReadable(listener->descriptor, 0, 100000) <= 0) continue;
    for (int32_t taken = 0; taken < 64; ++taken) {
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      int fd = accept4(listener->descriptor, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
      if (fd < 0) break;
      SocketRecord* connection = SocketAlloc();
      PendingConnection* pending =
          connection != nullptr ? static_cast<PendingConnection*>(malloc(sizeof(PendingConnection))) : nullptr;
      if (pending == nullptr || gPendingReads.load() >= kAcceptorMaxPending) {
        free(pending);
        if (connection != nullptr) {
          connection->descriptor = fd;
          SocketClose(connection);
        } else {
          close(fd);
        }
        continue;
      }
      connection->descriptor = fd;
      connection->address = peer;
      SetNoSigPipe(fd);
      pending->socket = connection;
      pending->peer = ntohl(peer.sin_addr.s_addr);
      gPendingReads.fetch_add(1);
      if (StartEngineThread(ReadRouteRequest, pending, 0, nullptr) == 0) {
        gPendingReads.fetch_sub(1);
        SocketClose(connection);
        free(pending);
      }
    }
  }
  if (listener != nullptr) SocketClose(listener);
  UnregisterThreadLog();
  acceptor->running.store(0);
  return nullptr;
}

}  // namespace

RouteHttpAcceptor* StartRouteHttpAcceptor(uint16_t port) {
  RouteHttpAcceptor* acceptor = new (std::nothrow) RouteHttpAcceptor;
  if (acceptor == nullptr) return nullptr;
  acceptor->port = port;
  if (StartEngineThread(RouteAcceptorRun, acceptor, 0, &acceptor->running) == 0) {
    delete acceptor;
    return nullptr;
  }
  return acceptor;
}

uint16_t WaitRouteHttpAcceptor(RouteHttpAcceptor* acceptor, uint32_t waitMs) {
  const uint32_t start = GetMsClock();
  while (acceptor->boundPort.load() == 0 && !acceptor->failed.load() && GetMsClock() - start < waitMs)
    SleepMs(10);
  return acceptor->boundPort.load();
}

void StopRouteHttpAcceptor(RouteHttpAcceptor* acceptor) {
  if (acceptor == nullptr) return;
  acceptor->stopRequest.store(1);
  while (acceptor->running.load()) SleepMs(10);
  delete acceptor;
}

// ---- In the server program ----------------------------------------------------------------------

namespace {

class RouteFamily : public ServerFamily {
 public:
  ~RouteFamily() override { Stop(); }
  const char* Name() const override { return "route"; }
  const char* Usage() const override {
    return "  --route-port N      serve route traces back to clients on this HTTP port (0: any)\n";
  }
  int TakeOption(const std::string& word, const char* value) override {
    if (word != "--route-port") return 0;
    return ParseServerPort(value, &port_) ? 2 : -1;
  }
  bool Start(const ServerProgramContext& context, std::vector<ServerListener>* opened,
             std::string* error) override {
    if (port_ < 0) return true;  // not asked for
    acceptor_ = StartRouteHttpAcceptor(static_cast<uint16_t>(port_));
    const uint16_t bound = acceptor_ != nullptr ? WaitRouteHttpAcceptor(acceptor_, 5000) : 0;
    if (bound == 0) {
      *error = "the route server cannot listen on " + context.address;
      return false;
    }
    opened->push_back({"http", "tcp", bound});
    return true;
  }
  void Stop() override {
    StopRouteHttpAcceptor(acceptor_);
    acceptor_ = nullptr;
  }

 private:
  int32_t port_ = -1;
  RouteHttpAcceptor* acceptor_ = nullptr;
};

}  // namespace

std::unique_ptr<ServerFamily> MakeRouteFamily() { return std::make_unique<RouteFamily>(); }
