#include "engine/agent/web/web_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/agent/web/builtin_files.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/config_record.h"
#include "engine/runtime/http_client.h"
#include "engine/runtime/listen_registry.h"
#include "engine/runtime/log.h"
#include "engine/runtime/server_config.h"
#include "engine/runtime/socket.h"

namespace {

struct Slot {
  std::atomic<uint32_t> state{WEB_SLOT_READING};
  std::atomic<uint8_t> flags{0};
  uint32_t idleTimeoutMs = 0;
  uint32_t lastActivity = 0;
  uint32_t acceptTick = 0;
  uint32_t headStart = 0;  // first byte of the current head; 0 while none
  uint32_t bodyWaitStart = 0;  // the head is whole, its buffered body is not yet
  uint32_t method = WEB_METHOD_GET;
  // The answer being sent: head first, then body.
  std::string head;
  size_t headSent = 0;
  std::vector<uint8_t> ownedBody;
  const uint8_t* body = nullptr;
  NamedBuffer* bodyRef = nullptr;
  int64_t responseLength = 0;
  int64_t bytesSent = 0;
  uint32_t lastProgress = 0;
  bool closeAfter = false;
  SocketRecord* socket = nullptr;
  uint32_t forwardedAddress = 0;
  uint32_t peerAddress = 0;
  std::string received;  // bytes of the current request (and any pipelined after it)
  std::string requestText;
  char uid[kUidCookieChars + 1] = {0};
  std::string cookieToSet;
};

Slot gSlots[kWebSlotCount];
std::mutex gHandlersMutex;
WebHandlers gHandlers;
std::atomic<int32_t> gNotFoundCount{0};

std::mutex gHeaderMutex;
std::string gHeaderBlock;
std::string gHeaderHash;
bool gHeaderFetchNeeded = false;
std::atomic<uint8_t> gHeaderFetchRunning{0};

std::once_flag gTrustedOnce;
std::vector<uint32_t> gTrustedProxies;

uint32_t Elapsed(uint32_t since) { return GetMsClock() - since; }

WebHandlers CopyHandlers() {
  std::lock_guard<std::mutex> lock(gHandlersMutex);
  return gHandlers;
}

bool ValidSlot(int32_t slot) { return slot >= 0 && slot < kWebSlotCount; }

// Proxies whose X-Forwarded-For is believed: LPA_TRUSTED_PROXIES, dotted IPv4 separated by ','.
const std::vector<uint32_t>& TrustedProxies() {
  std::call_once(gTrustedOnce, [] {
    const char* text = getenv("LPA_TRUSTED_PROXIES");
    if (text == nullptr) return;
    std::string all = text;
    size_t at = 0;
    while (at <= all.size()) {
      size_t comma = all.find(',', at);
      if (comma == std::string::npos) comma = all.size();
      std::string one = all.substr(at, comma - at);
      in_addr a{};
      if (!one.empty() && inet_pton(AF_INET, one.c_str(), &a) == 1) gTrustedProxies.push_back(ntohl(a.s_addr));
      at = comma + 1;
    }
  });
  return gTrustedProxies;
}

void FreeAnswer(Slot& s) {
  s.head.clear();
  s.head.shrink_to_fit();
  s.headSent = 0;
  s.ownedBody.clear();
  s.ownedBody.shrink_to_fit();
  s.body = nullptr;
  if (s.bodyRef != nullptr) ReleaseNamedBuffer(s.bodyRef);
  s.bodyRef = nullptr;
  s.responseLength = 0;
  s.bytesSent = 0;
}

void FreeSlot(Slot& s) {
  FreeAnswer(s);
  s.received.clear();
  s.received.shrink_to_fit();
  s.requestText.clear();
  s.requestText.shrink_to_fit();
  s.uid[0] = '\0';
  s.cookieToSet.clear();
  s.socket = nullptr;
  s.forwardedAddress = 0;
  s.peerAddress = 0;
  s.headStart = 0;
  s.bodyWaitStart = 0;
  s.closeAfter = false;
  s.state.store(WEB_SLOT_READING);
  s.flags.store(0);
}

void CloseSlot(Slot& s, bool shutdownFirst) {
  if (s.socket != nullptr) SocketCloseEx(s.socket, shutdownFirst ? 1 : 0);
  FreeSlot(s);
}

void StartAnswer(Slot& s, std::string head, const uint8_t* body, int64_t length) {
  FreeAnswer(s);
  s.head = std::move(head);
  s.body = body;
  s.responseLength = body != nullptr && length > 0 ? length : 0;
  s.lastProgress = GetMsClock();
  s.state.store(WEB_SLOT_SENDING);
}

// An answer whose body the slot owns.
void StartOwnedAnswer(Slot& s, std::string head, std::vector<uint8_t> body) {
  StartAnswer(s, std::move(head), nullptr, 0);
  s.ownedBody = std::move(body);
  s.body = s.ownedBody.data();
  s.responseLength = static_cast<int64_t>(s.ownedBody.size());
}

std::string TakeHead(char* head) {
  std::string text = head != nullptr ? head : "";
  free(head);
  return text;
}

const char* ReasonOf(int32_t status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// ---- Sending -----------------------------------------------------------------------------------

// One non-blocking step of the answer: true while there is more to send.
bool SendStep(Slot& s) {
  const int fd = s.socket->descriptor;
  for (int rounds = 0; rounds < 64; ++rounds) {
    const uint8_t* data;
    size_t left;
    bool inHead = s.headSent < s.head.size();
    if (inHead) {
      data = reinterpret_cast<const uint8_t*>(s.head.data()) + s.headSent;
      left = s.head.size() - s.headSent;
    } else if (s.bytesSent < s.responseLength) {
      data = s.body + s.bytesSent;
      left = static_cast<size_t>(s.responseLength - s.bytesSent);
    } else {
      return false;
    }
    // Head and body leave in one call: two small sends would meet Nagle and the client's
    // delayed acknowledgement and stall every answer for tens of milliseconds.
    ssize_t n;
    if (inHead && s.bytesSent < s.responseLength) {
      iovec parts[2] = {{const_cast<uint8_t*>(data), left},
                        {const_cast<uint8_t*>(s.body + s.bytesSent), static_cast<size_t>(s.responseLength - s.bytesSent)}};
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = 2;
      n = sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0 && static_cast<size_t>(n) > left) {
        s.headSent += left;
        s.bytesSent += n - static_cast<ssize_t>(left);
        s.lastProgress = GetMsClock();
        continue;
      }
    } else {
      n = send(fd, data, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      s.socket->closed.store(1);
      return false;
    }
    s.lastProgress = GetMsClock();
    if (inHead) s.headSent += static_cast<size_t>(n);
    else s.bytesSent += n;
  }
  return true;
}

void ServeSending(Slot& s) {
  if (SendStep(s)) {
    if (Elapsed(s.lastProgress) >= kWebIdleTimeoutMs) s.state.store(WEB_SLOT_CLOSE);
    return;
  }
  FreeAnswer(s);
  if (s.socket->closed.load() || s.closeAfter || s.idleTimeoutMs == 0) {
    s.state.store(WEB_SLOT_CLOSE);
    return;
  }
  s.lastActivity = GetMsClock();
  s.state.store(WEB_SLOT_READING);
}

// ---- Reading -----------------------------------------------------------------------------------

bool StartsWithNoCase(const char* text, size_t length, const char* prefix) {
  size_t n = strlen(prefix);
  if (length < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

void Dispatch(int32_t index, Slot& s, const WebRequestHead& head, const char* path) {
  const WebHandlers handlers = CopyHandlers();
  const uint8_t* body = reinterpret_cast<const uint8_t*>(s.received.data()) + head.headLength;
  const int64_t available = static_cast<int64_t>(s.received.size()) - head.headLength;
  const int64_t contentLength = head.contentLength > 0 ? head.contentLength : 0;
  const int64_t held = available < contentLength ? available : contentLength;
  if (head.method == WEB_METHOD_POST) {
    if (handlers.adminPost != nullptr && handlers.adminPost(path, index, body, held, contentLength)) return;
    if (handlers.satellitePost != nullptr && handlers.satellitePost(path, index, body, held, contentLength)) return;
    if (contentLength > kWebBodyLimit) {
      SendWebError(index, 413);
      return;
    }
    SendNotFound(path, index);
    return;
  }
  const bool builtinFirst = strncmp(path, "favicon", 7) == 0 || strncmp(path, "gimages", 7) == 0;
  if (!builtinFirst) {
    if (handlers.adminGet != nullptr && handlers.adminGet(index, path)) return;
    if (handlers.satelliteGet != nullptr && handlers.satelliteGet(index, path)) return;
  }
  const int32_t file = FindBuiltinFile(path);
  if (file >= 0) {
    const BuiltinFile& f = GetBuiltinFile(file);
    StartAnswer(s, std::string(), f.response, f.responseLength);
    return;
  }
  SendNotFound(path, index);
}

void ServeReading(int32_t index, Slot& s) {
  // Receive what is there, up to one head and one buffered body.
  char chunk[kWebReadBytes];
  bool gotBytes = false;
  for (int rounds = 0; rounds < 16 && s.received.size() < static_cast<size_t>(kWebHeadLimit + kWebBodyLimit); ++rounds) {
    ssize_t n = recv(s.socket->descriptor, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      if (s.received.empty()) s.headStart = GetMsClock();
      s.received.append(chunk, static_cast<size_t>(n));
      gotBytes = true;
      if (n < static_cast<ssize_t>(sizeof chunk)) break;
      continue;
    }
    if (n == 0) {
      s.socket->closed.store(1);
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) s.socket->closed.store(1);
    break;
  }
  if (gotBytes) s.lastActivity = GetMsClock();
  if (s.received.empty()) {
    if (s.socket->closed.load() || (s.idleTimeoutMs != 0 && Elapsed(s.lastActivity) >= s.idleTimeoutMs) ||
        (s.idleTimeoutMs == 0 && Elapsed(s.lastActivity) >= kWebIdleTimeoutMs))
      s.state.store(WEB_SLOT_CLOSE);
    return;
  }
  if (s.headStart == 0) s.headStart = GetMsClock();

  WebRequestHead head{};
  const int32_t scan = ScanWebRequestHead(s.received.data(), static_cast<int32_t>(s.received.size()), &head);
  if (scan == 1) {
    if (s.socket->closed.load()) {
      s.state.store(WEB_SLOT_CLOSE);
    } else if (Elapsed(s.headStart) >= kWebHeadTimeoutMs) {
      SendWebError(index, 408);
    }
    return;
  }
  if (scan != 0) {
    SendWebError(index, scan);
    return;
  }
  // A buffered body is read whole before the handlers see it; a longer one streams to them.
  const int64_t available = static_cast<int64_t>(s.received.size()) - head.headLength;
  if (head.method == WEB_METHOD_POST && head.contentLength > 0 && head.contentLength <= kWebBodyLimit &&
      available < head.contentLength) {
    if (s.bodyWaitStart == 0) s.bodyWaitStart = GetMsClock();
    if (s.socket->closed.load()) {
      s.state.store(WEB_SLOT_CLOSE);
    } else if (Elapsed(s.bodyWaitStart) >= kWebBodyWaitMs) {
      // Short of its length: nothing of it is applied.
      SendWebError(index, 400);
    }
    return;
  }
  s.bodyWaitStart = 0;

  // The request is whole: its fields become the slot's.
  s.method = head.method;
  s.headStart = 0;
  s.requestText.assign(s.received.data(), static_cast<size_t>(head.headLength));
  memcpy(s.uid, head.uid, sizeof s.uid);
  uint8_t flags = s.flags.load() & static_cast<uint8_t>(~(WEB_FLAG_PROXY | WEB_FLAG_MOZILLA4));
  if (head.forwarded) flags |= WEB_FLAG_PROXY;
  if (head.mozilla4) flags |= WEB_FLAG_MOZILLA4;
  s.flags.store(flags);
  s.forwardedAddress = head.forwarded ? head.forwardedAddress : 0;
  s.idleTimeoutMs = head.keepAlive ? kWebIdleTimeoutMs : 0;
  if (head.keepAlive) s.lastActivity = GetMsClock();

  char path[kWebHeadLimit + 1];
  if (NormalizeWebPath(s.received.data() + head.pathStart, head.pathLength, path, sizeof path) != 0) {
    SendWebError(index, 400);
    return;
  }
  Dispatch(index, s, head, path);
  // What the request used leaves the buffer; pipelined bytes wait for the next turn. A handler
  // that took the socket has taken its bytes too.
  if (s.socket == nullptr) return;
  int64_t used = head.headLength;
  if (head.method == WEB_METHOD_POST && head.contentLength > 0)
    used += available < head.contentLength ? available : head.contentLength;
  if (used > static_cast<int64_t>(s.received.size())) used = static_cast<int64_t>(s.received.size());
  s.received.erase(0, static_cast<size_t>(used));
  s.headStart = 0;  // leftover bytes are the next request: its turn comes without a wait
  // A streamed body the handler did not take cannot be told from the next request.
  if (head.method == WEB_METHOD_POST && head.contentLength > available) s.closeAfter = true;
}

void ServeSlot(int32_t index) {
  Slot& s = gSlots[index];
  const uint8_t flags = s.flags.load();
  if ((flags & WEB_FLAG_IN_USE) == 0 || (flags & WEB_FLAG_HELD) != 0) return;
  if (s.socket == nullptr) {
    FreeSlot(s);
    return;
  }
  uint32_t state = s.state.load();
  if (state == WEB_SLOT_READING && s.socket->closed.load() && s.received.empty()) state = WEB_SLOT_CLOSE;
  switch (state) {
    case WEB_SLOT_READING:
      ServeReading(index, s);
      break;
    case WEB_SLOT_SENDING:
      ServeSending(s);
      break;
    default:
      break;
  }
  if (s.socket == nullptr || (s.flags.load() & WEB_FLAG_HELD) != 0) return;
  state = s.state.load();
  if (state == WEB_SLOT_SENDING) ServeSending(s);  // start at once: most answers fit in one send
  state = s.state.load();
  if (state == WEB_SLOT_CLOSE || state == WEB_SLOT_CLOSE_SHUTDOWN) CloseSlot(s, state == WEB_SLOT_CLOSE_SHUTDOWN);
}

void AcceptWaiting(WebServerInstance* server) {
  for (int taken = 0; taken < kWebListenBacklog; ++taken) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int fd = accept4(server->listenDescriptor, reinterpret_cast<sockaddr*>(&peer), &length,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    server->peerAddress = peer;
    server->acceptedDescriptor = fd;
    int32_t free = -1;
    for (int32_t i = 0; i < kWebSlotCount; ++i) {
      if ((gSlots[i].flags.load() & WEB_FLAG_IN_USE) == 0) {
        free = i;
        break;
      }
    }
    SocketRecord* record = free >= 0 ? SocketAlloc() : nullptr;
    if (record == nullptr) {
      close(fd);
      continue;
    }
    record->descriptor = fd;
    record->address = peer;
    SetNoSigPipe(fd);
    Slot& s = gSlots[free];
    FreeSlot(s);
    s.socket = record;
    s.peerAddress = ntohl(peer.sin_addr.s_addr);
    s.idleTimeoutMs = kWebIdleTimeoutMs;
    s.lastActivity = s.acceptTick = GetMsClock();
    s.state.store(WEB_SLOT_READING);
    s.flags.store(WEB_FLAG_IN_USE);
  }
}

void* HeaderFetchThread(void*) {
  RefreshSatelliteHeaders();
  UnregisterThreadLog();
  gHeaderFetchRunning.store(0);
  return nullptr;
}

// A turn without readiness: only the time-outs.
void CheckSlotTimeouts(int32_t index) {
  Slot& s = gSlots[index];
  const uint8_t flags = s.flags.load();
  if ((flags & WEB_FLAG_IN_USE) == 0 || (flags & WEB_FLAG_HELD) != 0 || s.socket == nullptr) return;
  const uint32_t state = s.state.load();
  if (state == WEB_SLOT_READING) {
    if (s.received.empty()) {
      const uint32_t limit = s.idleTimeoutMs != 0 ? s.idleTimeoutMs : kWebIdleTimeoutMs;
      if (Elapsed(s.lastActivity) >= limit) CloseSlot(s, false);
    } else if ((s.headStart != 0 && Elapsed(s.headStart) >= kWebHeadTimeoutMs) ||
               (s.bodyWaitStart != 0 && Elapsed(s.bodyWaitStart) >= kWebBodyWaitMs)) {
      ServeSlot(index);
    }
  } else if (state == WEB_SLOT_SENDING) {
    if (Elapsed(s.lastProgress) >= kWebIdleTimeoutMs) CloseSlot(s, false);
  } else {
    CloseSlot(s, state == WEB_SLOT_CLOSE_SHUTDOWN);
  }
}

void* WebServerRun(void* argument) {
  auto* server = static_cast<WebServerInstance*>(argument);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    server->result.store(WEB_RESULT_SOCKET);
    LogString("WebServer: Failed to create socket\n");
    server->status.store("Stopped");
    server->exited.store(1);
    UnregisterThreadLog();
    server->running.store(0);
    return nullptr;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  server->listenDescriptor = fd;
  server->status.store("Binding");
  sockaddr_in& local = server->socketAddress;
  local.sin_family = AF_INET;
  local.sin_port = htons(server->port);
  local.sin_addr.s_addr = htonl(server->bindAddress);
  // Bind is retried until it works or a stop comes; the failure is logged once per 10 s.
  uint32_t lastLogged = 0;
  bool loggedOnce = false;
  bool bound = false;
  while (!server->stopRequest.load()) {
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) {
      bound = true;
      break;
    }
    server->status.store("Bind failed");
    if (!loggedOnce || Elapsed(lastLogged) >= 10000) {
      LogPrintf("Webserver: bind failed on port %d\n", server->port);
      lastLogged = GetMsClock();
      loggedOnce = true;
    }
    SleepMs(10);
  }
  ListenPortEntry* registered = nullptr;
  if (!bound) {
    server->result.store(WEB_RESULT_BIND);
  } else {
    sockaddr_in actual{};
    socklen_t length = sizeof actual;
    getsockname(fd, reinterpret_cast<sockaddr*>(&actual), &length);
    const uint16_t port = ntohs(actual.sin_port);
    LogPrintf("WebServer active on port %d\n", port);
    if (listen(fd, kWebListenBacklog) != 0) {
      server->result.store(WEB_RESULT_LISTEN);
      server->status.store("Listen failed");
      LogString("WebServer: listen failed\n");
    } else {
      registered = RegisterListenPort(fd, port, LISTEN_PROTOCOL_TCP, server->bindAddress);
      server->status.store("Active");
      server->boundPort.store(port);
    }
  }

  std::vector<pollfd> polls;
  std::vector<int32_t> owners;
  polls.reserve(kWebSlotCount + 1);
  owners.reserve(kWebSlotCount + 1);
  uint32_t lastRefresh = GetMsClock();
  bool refreshedOnce = false;
  uint32_t lastMode = 0;
  while (!server->stopRequest.load() && server->result.load() == WEB_RESULT_OK && server->boundPort.load() != 0) {
    polls.clear();
    owners.clear();
    polls.push_back({fd, POLLIN, 0});
    owners.push_back(-1);
    for (int32_t i = 0; i < kWebSlotCount; ++i) {
      const Slot& s = gSlots[i];
      const uint8_t flags = s.flags.load();
      if ((flags & WEB_FLAG_IN_USE) == 0 || (flags & WEB_FLAG_HELD) != 0 || s.socket == nullptr) continue;
      const short events = s.state.load() == WEB_SLOT_SENDING ? POLLOUT : POLLIN;
      polls.push_back({s.socket->descriptor, events, 0});
      owners.push_back(i);
    }
    // Bytes already buffered (pipelined requests) are worked on without waiting.
    bool buffered = false;
    for (size_t k = 1; k < owners.size() && !buffered; ++k)
      buffered = gSlots[owners[k]].state.load() == WEB_SLOT_READING && !gSlots[owners[k]].received.empty() &&
                 gSlots[owners[k]].headStart == 0;
    poll(polls.data(), static_cast<nfds_t>(polls.size()), buffered ? 0 : static_cast<int>(kWebPollMs));
    if (polls[0].revents & POLLIN) AcceptWaiting(server);
    // Ready slots do work; the others only check their time-outs.
    for (size_t k = 1; k < polls.size(); ++k) {
      const Slot& s = gSlots[owners[k]];
      const bool pending = s.state.load() == WEB_SLOT_READING && !s.received.empty() && s.headStart == 0;
      if (polls[k].revents != 0 || pending) ServeSlot(owners[k]);
      else CheckSlotTimeouts(owners[k]);
    }

    const WebHandlers handlers = CopyHandlers();
    const uint32_t mode = handlers.serverMode != nullptr ? handlers.serverMode() : 0;
    if (handlers.refreshCache != nullptr &&
        (!refreshedOnce || mode != lastMode || Elapsed(lastRefresh) >= kWebCacheRefreshMs)) {
      handlers.refreshCache();
      lastRefresh = GetMsClock();
      refreshedOnce = true;
    }
    lastMode = mode;
    if (SatelliteHeadersNeeded() && gHeaderFetchRunning.exchange(1) == 0) {
      if (!StartEngineThread(HeaderFetchThread, nullptr, 0, &gHeaderFetchRunning)) gHeaderFetchRunning.store(0);
    }
  }
  if (registered != nullptr) UnregisterListenPort(registered);
  close(fd);
  server->listenDescriptor = -1;
  server->boundPort.store(0);
  server->status.store("Stopped");
  server->exited.store(1);
  UnregisterThreadLog();
  server->running.store(0);
  return nullptr;
}

bool IsFramingHeader(const std::string& name) {
  static const char* const kNames[] = {"content-length", "content-type", "transfer-encoding", "connection",
                                       "set-cookie", "location", "server", "cache-control", "keep-alive",
                                       "upgrade", "trailer", "te"};
  for (const char* n : kNames)
    if (strcasecmp(name.c_str(), n) == 0) return true;
  return false;
}

}  // namespace

// ---- Server --------------------------------------------------------------------------------------

WebServerInstance* CreateWebServer(uint16_t port, const char* bindText) {
  auto* server = new (std::nothrow) WebServerInstance();
  if (server == nullptr) return nullptr;
  server->port = port;
  in_addr a{};
  server->bindAddress = bindText != nullptr && inet_pton(AF_INET, bindText, &a) == 1 ? ntohl(a.s_addr) : 0;
  server->listenDescriptor = -1;
  server->acceptedDescriptor = -1;
  server->status.store("Initialising");
  TrustedProxies();
  if (!StartEngineThread(WebServerRun, server, 0, &server->running)) {
    server->status.store("Thread failed");
    server->running.store(0);
    server->exited.store(1);
  }
  return server;
}

void DeleteWebServer(WebServerInstance* server) {
  if (server == nullptr) return;
  if (!server->running.load() && server->exited.load()) {
    delete server;
    return;
  }
  if (!server->running.load()) return;
  server->status.store("Stopping");
  server->stopRequest.store(1);
  for (uint32_t waited = 0; !server->exited.load() && waited < kWebDeleteWaitMs; waited += 10) SleepMs(10);
  if (!server->exited.load()) {
    server->running.store(0);  // left to itself: it still owns the record
    return;
  }
  while (server->running.load()) SleepMs(1);
  delete server;
}

uint16_t WaitWebServerActive(WebServerInstance* server, uint32_t timeoutMs) {
  if (server == nullptr) return 0;
  const uint32_t start = GetMsClock();
  while (server->boundPort.load() == 0 && !server->exited.load() && Elapsed(start) < timeoutMs) SleepMs(5);
  return server->boundPort.load();
}

void SetConfigWebPort(WebServerInstance** slot, int32_t port, const char* bindText) {
  const int32_t configured = GetConfigWebPort();
  if (port == -1) {
    port = configured;
  } else if (port < 0) {
    if (configured != 0) {
      port = configured;
    } else {
      port = -port;
      StoreConfigWebPort(static_cast<uint32_t>(port));
    }
  }
  if (slot != nullptr && *slot != nullptr && (*slot)->running.load() && port == configured) return;
  if (port >= 0 && port != configured) StoreConfigWebPort(static_cast<uint32_t>(port));
  if (slot == nullptr) return;
  if (*slot != nullptr) DeleteWebServer(*slot);
  *slot = nullptr;
  if (port > 0 && port <= 65535) *slot = CreateWebServer(static_cast<uint16_t>(port), bindText);
}

void SetWebHandlers(const WebHandlers& handlers) {
  std::lock_guard<std::mutex> lock(gHandlersMutex);
  gHandlers = handlers;
}

// ---- Request parsing -------------------------------------------------------------------------------

int32_t ScanWebRequestHead(const char* text, int32_t length, WebRequestHead* out) {
  *out = WebRequestHead{};
  out->contentLength = -1;
  if (length <= 0) return 1;
  // The method first: a prefix that can still become GET or POST waits for more.
  if (length >= 4 && memcmp(text, "GET ", 4) == 0) {
    out->method = WEB_METHOD_GET;
  } else if (length >= 5 && memcmp(text, "POST ", 5) == 0) {
    out->method = WEB_METHOD_POST;
  } else {
    if ((length < 4 && memcmp("GET ", text, static_cast<size_t>(length)) == 0) ||
        (length < 5 && memcmp("POST ", text, static_cast<size_t>(length)) == 0))
      return 1;
    return 405;
  }
  // The head ends at the first blank line.
  int32_t end = -1;
  const int32_t scanLength = length < kWebHeadLimit ? length : kWebHeadLimit;
  for (int32_t i = 0; i + 1 < scanLength; ++i) {
    if (text[i] == '\n' && text[i + 1] == '\n') {
      end = i + 2;
      break;
    }
    if (i + 3 < scanLength && text[i] == '\r' && text[i + 1] == '\n' && text[i + 2] == '\r' && text[i + 3] == '\n') {
      end = i + 4;
      break;
    }
  }
  if (end < 0) return length >= kWebHeadLimit ? 431 : 1;
  out->headLength = end;
  // The target: after the method's blank, up to the next blank on the request line.
  const int32_t start = out->method == WEB_METHOD_GET ? 4 : 5;
  int32_t stop = start;
  while (stop < end && text[stop] != ' ' && text[stop] != '\r' && text[stop] != '\n') ++stop;
  if (stop < end && (text[stop] == '\r' || text[stop] == '\n')) {
    // A target without a version is allowed; nothing more on the line.
  }
  out->pathStart = start;
  out->pathLength = stop - start;
  int32_t lineEnd = stop;
  while (lineEnd < end && text[lineEnd] != '\n') ++lineEnd;
  // Header lines.
  for (int32_t at = lineEnd + 1; at < end;) {
    int32_t eol = at;
    while (eol < end && text[eol] != '\n') ++eol;
    int32_t n = eol - at;
    if (n > 0 && text[at + n - 1] == '\r') --n;
    const char* line = text + at;
    if (n > 0) {
      const char* colon = static_cast<const char*>(memchr(line, ':', static_cast<size_t>(n)));
      const size_t nameLength = colon != nullptr ? static_cast<size_t>(colon - line) : 0;
      const char* value = colon != nullptr ? colon + 1 : line + n;
      size_t valueLength = static_cast<size_t>(line + n - value);
      while (valueLength > 0 && (*value == ' ' || *value == '\t')) {
        ++value;
        --valueLength;
      }
      auto nameIs = [&](const char* want) {
        return nameLength == strlen(want) && StartsWithNoCase(line, nameLength, want);
      };
      // "keep-alive" anywhere in the headers asks for a kept connection.
      for (int32_t k = 0; k + 10 <= n; ++k)
        if (StartsWithNoCase(line + k, static_cast<size_t>(n - k), "keep-alive")) out->keepAlive = true;
      if (nameIs("content-length")) {
        if (out->hasContentLength) return 400;
        if (valueLength == 0 || valueLength > 12) return 400;
        int64_t v = 0;
        for (size_t k = 0; k < valueLength; ++k) {
          if (!isdigit(static_cast<unsigned char>(value[k]))) return 400;
          v = v * 10 + (value[k] - '0');
        }
        out->hasContentLength = true;
        out->contentLength = v;
      } else if (nameIs("cookie")) {
        for (size_t k = 0; k + 4 <= valueLength; ++k) {
          if (memcmp(value + k, "uid=", 4) != 0 || (k > 0 && value[k - 1] != ' ' && value[k - 1] != ';')) continue;
          size_t v = k + 4, w = 0;
          while (v < valueLength && w < static_cast<size_t>(kUidCookieChars) && value[v] != ';' &&
                 !isspace(static_cast<unsigned char>(value[v])))
            out->uid[w++] = value[v++];
          out->uid[w] = '\0';
          break;
        }
      } else if (nameIs("x-forwarded-for")) {
        out->forwarded = true;
        char first[16] = {0};
        size_t w = 0;
        while (w < valueLength && w < sizeof first - 1 && value[w] != ',' && value[w] != ' ') {
          first[w] = value[w];
          ++w;
        }
        in_addr a{};
        if (inet_pton(AF_INET, first, &a) == 1) out->forwardedAddress = ntohl(a.s_addr);
      } else if (nameIs("user-agent")) {
        if (StartsWithNoCase(value, valueLength, "mozilla/4.0")) out->mozilla4 = true;
      }
    }
    at = eol + 1;
  }
  if (out->method == WEB_METHOD_GET && !out->hasContentLength) out->contentLength = -1;
  return 0;
}

int32_t NormalizeWebPath(const char* target, int32_t length, char* out, int32_t outSize) {
  if (out == nullptr || outSize <= 0) return 400;
  out[0] = '\0';
  if (length < 0 || length >= outSize) return 400;
  for (int32_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(target[i]);
    if (c == ' ') {
      length = i;
      break;
    }
    if (c < 0x20 || c == 0x7F) return 400;
  }
  const char* p = target;
  const char* end = target + length;
  // An absolute form: the scheme and host go.
  if (end - p >= 7 && strncasecmp(p, "http://", 7) == 0) {
    p += 7;
    while (p < end && *p != '/') ++p;
  }
  // Percent-decoding once; the query is decoded too but keeps its separators.
  std::string decoded;
  decoded.reserve(static_cast<size_t>(end - p));
  bool inQuery = false;
  for (const char* q = p; q < end; ++q) {
    char c = *q;
    if (c == '?') inQuery = true;
    if (c == '%' && !inQuery) {
      if (end - q < 3 || !isxdigit(static_cast<unsigned char>(q[1])) || !isxdigit(static_cast<unsigned char>(q[2])))
        return 400;
      const int v = static_cast<int>(strtol(std::string(q + 1, 2).c_str(), nullptr, 16));
      if (v == '/' || v == '\\' || v < 0x20 || v == 0x7F) return 400;
      decoded.push_back(static_cast<char>(v));
      q += 2;
      continue;
    }
    decoded.push_back(c);
  }
  // Segments of the path part: "//" collapses, "." and ".." are refused.
  const size_t queryAt = decoded.find('?');
  const std::string pathPart = decoded.substr(0, queryAt);
  const std::string query = queryAt == std::string::npos ? "" : decoded.substr(queryAt);
  std::string result;
  size_t at = 0;
  while (at <= pathPart.size()) {
    size_t slash = pathPart.find('/', at);
    if (slash == std::string::npos) slash = pathPart.size();
    const std::string segment = pathPart.substr(at, slash - at);
    if (segment == "." || segment == "..") return 400;
    if (!segment.empty()) {
      if (!result.empty()) result.push_back('/');
      result += segment;
    }
    at = slash + 1;
  }
  if (!pathPart.empty() && pathPart.back() == '/' && !result.empty()) result.push_back('/');
  result += query;
  if (static_cast<int32_t>(result.size()) >= outSize) return 400;
  memcpy(out, result.c_str(), result.size() + 1);
  return 0;
}

// ---- Responses ---------------------------------------------------------------------------------------

const char* WebContentType(const char* name) {
  static const struct {
    const char* ext;
    const char* type;
  } kTypes[] = {{"txt", "text/plain"}, {"gif", "image/gif"}, {"wav", "audio/wav"}, {"jpg", "image/jpeg"},
                {"jar", "application/java-archive"}, {"js", "application/x-javascript"},
                {"swf", "application/x-shockwave-flash"}, {"png", "image/png"}, {"css", "text/css"},
                {"pds", "application/octet-stream"}};
  const char* dot = name != nullptr ? strchr(name, '.') : nullptr;
  if (dot == nullptr) return "text/html";
  for (const auto& t : kTypes)
    if (strncasecmp(dot + 1, t.ext, strlen(t.ext)) == 0) return t.type;
  return "text/html";
}

char* FormatResponseHead(const char* statusLine, const char* cookie, const char* name, int64_t length) {
  std::string head = statusLine != nullptr ? statusLine : "HTTP/1.1 200 OK\r\n";
  head += "Server: Lumoprobe\r\nCache-control: no-cache\r\nContent-Type: ";
  head += WebContentType(name);
  head += "\r\n";
  {
    std::lock_guard<std::mutex> lock(gHeaderMutex);
    head += gHeaderBlock;
  }
  if (cookie != nullptr && *cookie != '\0') {
    head += "Set-Cookie: uid=";
    head += cookie;
    head += "; Path=/; HttpOnly; SameSite=Strict\r\n";
  }
  char tail[48];
  snprintf(tail, sizeof tail, "Content-Length: %lld\r\n\r\n", static_cast<long long>(length < 0 ? 0 : length));
  head += tail;
  return strdup(head.c_str());
}

void SendWebResponse(const char* statusLine, int32_t slot, const char* name, const void* body, int64_t length) {
  if (!ValidSlot(slot)) return;
  Slot& s = gSlots[slot];
  std::string head;
  if (name != nullptr) {
    head = TakeHead(FormatResponseHead(statusLine, s.cookieToSet.empty() ? nullptr : s.cookieToSet.c_str(), name, length));
    s.cookieToSet.clear();
  }
  StartAnswer(s, std::move(head), static_cast<const uint8_t*>(body), length);
}

void SendWebResponseOk(int32_t slot, const char* name, const void* body, int64_t length) {
  SendWebResponse("HTTP/1.1 200 OK\r\n", slot, name, body, length);
}

void SendWebResponseCopyStatus(const char* statusLine, int32_t slot, const char* name, const void* bytes,
                               int64_t count) {
  if (!ValidSlot(slot)) return;
  Slot& s = gSlots[slot];
  std::vector<uint8_t> copy;
  if (bytes != nullptr && count > 0) copy.assign(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + count);
  std::string head = TakeHead(FormatResponseHead(statusLine, s.cookieToSet.empty() ? nullptr : s.cookieToSet.c_str(),
                                                 name != nullptr ? name : ".txt", static_cast<int64_t>(copy.size())));
  s.cookieToSet.clear();
  StartOwnedAnswer(s, std::move(head), std::move(copy));
}

void SendWebResponseCopy(int32_t slot, const char* name, const void* bytes, int64_t count) {
  SendWebResponseCopyStatus("HTTP/1.1 200 OK\r\n", slot, name, bytes, count);
}

void SendWebRawCopy(int32_t slot, const void* bytes, int64_t count) {
  if (!ValidSlot(slot)) return;
  std::vector<uint8_t> copy;
  if (bytes != nullptr && count > 0) copy.assign(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + count);
  gSlots[slot].cookieToSet.clear();
  StartOwnedAnswer(gSlots[slot], std::string(), std::move(copy));
}

void SendNotFound(const char* name, int32_t slot) {
  const char* n = name != nullptr ? name : "";
  if (strcmp(n, "isettings.ini") != 0 && strcmp(n, "speeddialview.jpg") != 0 &&
      strcmp(n, "speeddialviewparts.png") != 0)
    LogPrintf("File not found '%s'\n", n);
  SendNotFoundQuiet(slot);
}

void SendNotFoundQuiet(int32_t slot) {
  gNotFoundCount.fetch_add(1);
  const std::string& page = NotFoundPage();
  SendWebResponse("HTTP/1.1 404 Not Found\r\n", slot, "fnf.htm", page.data(), static_cast<int64_t>(page.size()));
}

void SendForbidden(int32_t slot) {
  static const char kBody[] = "Forbidden";
  SendWebResponse("HTTP/1.1 403 Forbidden\r\n", slot, "forb.htm", kBody, sizeof kBody - 1);
}

void SendOkText(int32_t slot) {
  static const char kBody[] = "OK\r\n";
  SendWebResponseOk(slot, "ok.htm", kBody, sizeof kBody - 1);
}

void SendRedirect(int32_t slot, const char* host, const char* path, const char* file) {
  if (!ValidSlot(slot)) return;
  Slot& s = gSlots[slot];
  // Only a host gives the "http://" form; without one the location is a path.
  std::string location;
  if (host != nullptr && *host != '\0') location.append("http://").append(host);
  if (path != nullptr && *path != '\0') location.append("/").append(path);
  if (file != nullptr && *file != '\0') location.append("/").append(file);
  if (location.empty()) location.push_back('/');
  for (char c : location)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      SendWebError(slot, 400);
      return;
    }
  std::string body = "<html><body>Redirecting to " + location + "</body></html>";
  std::string head = "HTTP/1.1 302 Found\r\nServer: Lumoprobe\r\nLocation: " + location +
                     "\r\nContent-Type: text/html\r\n";
  if (!s.cookieToSet.empty()) {
    head += "Set-Cookie: uid=" + s.cookieToSet + "; Path=/; HttpOnly; SameSite=Strict\r\n";
    s.cookieToSet.clear();
  }
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  StartOwnedAnswer(s, std::move(head), std::vector<uint8_t>(body.begin(), body.end()));
}

void SendWebError(int32_t slot, int32_t status) {
  if (!ValidSlot(slot)) return;
  Slot& s = gSlots[slot];
  const char* reason = ReasonOf(status);
  std::string body = std::string(reason) + "\r\n";
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                     "\r\nServer: Lumoprobe\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n";
  StartOwnedAnswer(s, std::move(head), std::vector<uint8_t>(body.begin(), body.end()));
  s.closeAfter = true;
  s.received.clear();
}

void MakeUidCookie(int32_t slot) {
  if (!ValidSlot(slot)) return;
  uint8_t bytes[16];
  size_t got = 0;
  for (int tries = 0; got < sizeof bytes && tries < 8; ++tries) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  if (got < sizeof bytes) return;  // no cookie rather than a guessable one
  char text[kUidCookieChars + 1];
  for (size_t i = 0; i < sizeof bytes; ++i) snprintf(text + 2 * i, 3, "%02x", bytes[i]);
  gSlots[slot].cookieToSet = text;
}

// ---- Slots --------------------------------------------------------------------------------------------

void HoldWebConnection(int32_t slot) {
  if (!ValidSlot(slot)) return;
  gSlots[slot].flags.fetch_or(WEB_FLAG_HELD);
}

void ResumeWebConnection(int32_t slot) {
  if (!ValidSlot(slot)) return;
  Slot& s = gSlots[slot];
  // The request's own keep-alive choice stands: a resumed answer closes unless it asked.
  s.lastActivity = GetMsClock();
  s.flags.fetch_and(static_cast<uint8_t>(~WEB_FLAG_HELD));
}

void ReleaseWebConnection(int32_t slot) {
  if (!ValidSlot(slot)) return;
  Slot& s = gSlots[slot];
  s.socket = nullptr;
  FreeSlot(s);
}

void CloseWebConnection(int32_t slot) {
  if (!ValidSlot(slot)) return;
  Slot& s = gSlots[slot];
  FreeAnswer(s);
  s.received.clear();
  s.state.store(WEB_SLOT_CLOSE);
}

void CloseHeldWebConnection(int32_t slot) {
  if (!ValidSlot(slot)) return;
  Slot& s = gSlots[slot];
  s.lastActivity = GetMsClock();
  s.state.store(WEB_SLOT_CLOSE);
  s.flags.fetch_and(static_cast<uint8_t>(~WEB_FLAG_HELD));
}


void CloseWebConnections(SocketRecord* socket, uint8_t shutdownFirst) {
  if (socket == nullptr) return;
  for (Slot& s : gSlots) {
    if (s.socket == socket) {
      s.socket = nullptr;
      FreeSlot(s);
    }
  }
  SocketCloseEx(socket, shutdownFirst);
}

void ReleaseAllWebConnections() {
  for (int32_t i = 0; i < kWebSlotCount; ++i) ReleaseWebConnection(i);
}

uint32_t GetWebPeerAddress(int32_t slot) {
  if (!ValidSlot(slot)) return 0;
  const Slot& s = gSlots[slot];
  if (s.forwardedAddress != 0) {
    for (uint32_t proxy : TrustedProxies())
      if (proxy == s.peerAddress) return s.forwardedAddress;
  }
  return s.peerAddress;
}

SocketRecord* GetWebSocket(int32_t slot) { return ValidSlot(slot) ? gSlots[slot].socket : nullptr; }
uint8_t GetWebFlags(int32_t slot) { return ValidSlot(slot) ? gSlots[slot].flags.load() : 0; }
const char* GetWebUid(int32_t slot) { return ValidSlot(slot) ? gSlots[slot].uid : ""; }
const char* GetWebCookieToSet(int32_t slot) { return ValidSlot(slot) ? gSlots[slot].cookieToSet.c_str() : ""; }
const char* GetWebRequestText(int32_t slot) { return ValidSlot(slot) ? gSlots[slot].requestText.c_str() : ""; }

int32_t GetWebNotFoundCount() { return gNotFoundCount.load(); }

int32_t CountWebConnections() {
  int32_t n = 0;
  for (const Slot& s : gSlots)
    if (s.flags.load() & WEB_FLAG_IN_USE) ++n;
  return n;
}

// ---- Satellite headers ----------------------------------------------------------------------------

namespace {

int32_t HeaderBody(const char* data, int32_t length, void*, HttpRequest*) {
  ParseSatelliteHeaders(data, length);
  return 0;
}

}  // namespace

void RefreshSatelliteHeaders() {
  {
    std::lock_guard<std::mutex> lock(gHeaderMutex);
    if (!gHeaderFetchNeeded) return;
    gHeaderFetchNeeded = false;
  }
  ServerRecord* parent = CopyParentServer();
  if (parent == nullptr) return;
  if (parent->host != nullptr && parent->host[0] != '\0')
    HttpGetWhole(parent->host, parent->port, "/tallyrun/jqn/headersforsatellites", HeaderBody, nullptr);
  DeleteServerRecord(parent);
}

int32_t ParseSatelliteHeaders(const char* body, int32_t length) {
  if (body == nullptr || length < 10 || strncmp(body, "headers=", 8) != 0) return 0;
  std::string text(body + 8, static_cast<size_t>(length - 8));
  // Every line must be a printable "Name: value" of a header that does not frame the answer.
  std::string block;
  size_t at = 0;
  while (at < text.size()) {
    size_t eol = text.find('\n', at);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(at, eol - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    at = eol + 1;
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return 0;
    for (char c : line)
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) return 0;
    const std::string name = line.substr(0, colon);
    for (char c : name)
      if (!(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return 0;
    if (IsFramingHeader(name)) return 0;
    block += line + "\r\n";
  }
  if (static_cast<int32_t>(block.size()) > kSatelliteHeaderLimit) return 0;
  std::lock_guard<std::mutex> lock(gHeaderMutex);
  gHeaderBlock = block;
  return 1;
}

void SetHeaderHash(const char* text) {
  if (text == nullptr) return;
  std::lock_guard<std::mutex> lock(gHeaderMutex);
  if (gHeaderHash == text) return;
  gHeaderHash = text;
  if (strcmp(text, "0") == 0) {
    gHeaderBlock.clear();
    gHeaderFetchNeeded = false;
  } else {
    gHeaderFetchNeeded = true;
  }
}

bool SatelliteHeadersNeeded() {
  std::lock_guard<std::mutex> lock(gHeaderMutex);
  return gHeaderFetchNeeded;
}

// ---- Named buffers -----------------------------------------------------------------------------------

NamedBuffer* AddNamedBuffer(NamedBuffer** list, const char* name, int64_t capacity) {
  if (list == nullptr || name == nullptr || capacity < 0) return nullptr;
  const size_t nameLength = strlen(name) + 1;
  // Name and data in one block after the node.
  void* block = calloc(1, sizeof(NamedBuffer) + nameLength + static_cast<size_t>(capacity));
  if (block == nullptr) return nullptr;
  auto* node = new (block) NamedBuffer();
  node->name = reinterpret_cast<char*>(node + 1);
  memcpy(node->name, name, nameLength);
  node->data = reinterpret_cast<uint8_t*>(node->name + nameLength);
  node->capacity = capacity;
  node->references.store(1);
  node->lastWrite = GetMsClock();
  NamedBuffer** tail = list;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = node;
  return node;
}

NamedBuffer* FindNamedBuffer(NamedBuffer** list, const char* text) {
  if (list == nullptr || text == nullptr) return nullptr;
  const size_t n = strcspn(text, "?");
  for (NamedBuffer* node = *list; node != nullptr; node = node->next)
    if (strlen(node->name) == n && strncasecmp(node->name, text, n) == 0) return node;
  return nullptr;
}

int64_t AppendNamedBuffer(NamedBuffer* node, const void* bytes, int64_t count) {
  if (node == nullptr || bytes == nullptr || count <= 0) return 0;
  const int64_t room = node->capacity - node->fill;
  const int64_t taken = count < room ? count : room;
  if (taken > 0) memcpy(node->data + node->fill, bytes, static_cast<size_t>(taken));
  node->fill += taken > 0 ? taken : 0;
  node->lastWrite = GetMsClock();
  return taken > 0 ? taken : 0;
}

void RetainNamedBuffer(NamedBuffer* node) {
  if (node != nullptr) node->references.fetch_add(1);
}

void ReleaseNamedBuffer(NamedBuffer* node) {
  if (node == nullptr) return;
  if (node->references.fetch_sub(1) == 1) {
    node->~NamedBuffer();
    free(node);
  }
}

void RemoveNamedBuffer(NamedBuffer** list, NamedBuffer* node) {
  if (list == nullptr || node == nullptr) return;
  for (NamedBuffer** link = list; *link != nullptr; link = &(*link)->next) {
    if (*link != node) continue;
    *link = node->next;
    node->next = nullptr;
    ReleaseNamedBuffer(node);
    return;
  }
}

void FreeNamedBuffers(NamedBuffer** list) {
  if (list == nullptr) return;
  while (*list != nullptr) RemoveNamedBuffer(list, *list);
}

void SendNamedBuffer(int32_t slot, NamedBuffer* node) {
  if (!ValidSlot(slot) || node == nullptr) return;
  SendWebResponseOk(slot, node->name, node->data, node->fill);
  RetainNamedBuffer(node);
  gSlots[slot].bodyRef = node;
}

// ---- Built-in files ------------------------------------------------------------------------------------

int32_t CountBuiltinFiles() { return BuiltinFileCount(); }
const char* BuiltinFileName(int32_t index) {
  return index >= 0 && index < BuiltinFileCount() ? GetBuiltinFile(index).name : nullptr;
}

int32_t FindBuiltinFile(const char* path) {
  if (path == nullptr) return -1;
  std::string p(path, strcspn(path, "?"));
  const size_t slash = p.rfind('/');
  const std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
  if (last.empty()) return BuiltinFileCount() > 0 ? 0 : -1;
  for (int32_t i = 0; i < BuiltinFileCount(); ++i)
    if (strcasecmp(GetBuiltinFile(i).name, last.c_str()) == 0) return i;
  return -1;
}
