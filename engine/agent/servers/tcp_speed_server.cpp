#include "engine/agent/servers/tcp_speed_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "engine/agent/server_program.h"
#include "engine/agent/servers/server_sessions.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/listen_registry.h"
#include "engine/runtime/log.h"
#include "engine/runtime/server_config.h"
#include "engine/runtime/socket.h"
#include "engine/measure/speed_exchange.h"
#include "engine/measure/tcp_metrics.h"

namespace {

std::mutex gSlotMutex;  // serialises slot changes (controller, start-up, tests)
TcpSpeedServer* gSlots[2] = {nullptr, nullptr};
ServerSession* gSessionLists[2] = {nullptr, nullptr};

std::atomic<TcpSpeedHeadFn> gHeadBuilder{nullptr};
std::atomic<int32_t> gSocketBuffer{0};  // system sizing unless set

uint32_t Elapsed(uint32_t since) { return static_cast<uint32_t>(GetMsClock() - since); }

// ---- Request values -------------------------------------------------------------------------

// The value of key in the request target: key must start the query or follow '?' or '&'. The
// value runs to '&', white space or the end. Null when absent.
const char* FindRequestValue(const char* request, const char* key, size_t* length) {
  if (request == nullptr || key == nullptr) return nullptr;
  size_t keyLength = strlen(key);
  // Only the request line: a header must not supply a value.
  const char* lineEnd = request + strcspn(request, "\r\n");
  for (const char* p = request; p + keyLength <= lineEnd; ++p) {
    if (strncmp(p, key, keyLength) != 0) continue;
    if (p != request && p[-1] != '?' && p[-1] != '&') continue;
    const char* value = p + keyLength;
    size_t n = 0;
    while (value + n < lineEnd && value[n] != '&' && value[n] != ' ' && value[n] != '\t') ++n;
    *length = n;
    return value;
  }
  return nullptr;
}

// Decimal value of key, at most max (larger values are cut to max); fallback when absent or
// not a number.
uint32_t ReadDecimal(const char* request, const char* key, uint32_t fallback, uint32_t max) {
  size_t n = 0;
  const char* value = FindRequestValue(request, key, &n);
  if (value == nullptr || n == 0) return fallback;
  uint64_t result = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!isdigit(static_cast<unsigned char>(value[i]))) return fallback;
    result = result * 10 + static_cast<uint64_t>(value[i] - '0');
    if (result > max) result = max;  // stays bounded however many digits come
  }
  return static_cast<uint32_t>(result);
}

// ---- Heads and small replies ------------------------------------------------------------------

const char* ContentTypeFor(const char* name) {
  size_t n = name != nullptr ? strlen(name) : 0;
  if (n >= 4 && strcmp(name + n - 4, ".txt") == 0) return "text/plain";
  return "application/octet-stream";
}

char* BuiltInHead(const char* statusLine, const char* name, int64_t length) {
  char buffer[512];
  int n = snprintf(buffer, sizeof buffer,
                   "%sServer: Lumoprobe\r\nCache-control: no-cache\r\nContent-Type: %s\r\n"
                   "Content-Length: %lld\r\n\r\n",
                   statusLine, ContentTypeFor(name), static_cast<long long>(length));
  if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) return nullptr;
  return strdup(buffer);
}

char* BuildHead(const char* statusLine, const char* name, int64_t length) {
  TcpSpeedHeadFn builder = gHeadBuilder.load();
  return builder != nullptr ? builder(statusLine, name, length) : BuiltInHead(statusLine, name, length);
}

// Head and body on a connection, then the connection closed.
void AnswerAndClose(SocketRecord* connection, const char* name, const char* body, int32_t length) {
  char* head = BuildHead("HTTP/1.1 200 OK\r\n", name, length);
  if (head != nullptr) {
    SocketSend(connection, head, static_cast<int32_t>(strlen(head)));
    free(head);
    if (length > 0) SocketSend(connection, body, length);
  }
  SocketClose(connection);
}

// ---- Reading ------------------------------------------------------------------------------------

// One download step: up to length filler bytes within 100 ms, straight from the shared filler
// (fetched once per session: its lookup takes a process-wide lock). Sends first and waits only
// when the socket is full, so a fast stream costs one call per chunk; the wait also watches for
// bytes from the client (*readable).
int32_t SendFillerStep(SocketRecord* socket, const uint8_t* filler, int32_t length, bool* readable) {
  if (filler == nullptr) return SocketSendRandom(socket, length);
  int32_t sent = 0;
  uint32_t start = GetMsClock();
  while (sent < length && !socket->closed.load()) {
    ssize_t n = send(socket->descriptor, filler + sent, static_cast<size_t>(length - sent),
                     MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<int32_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      socket->closed.store(1);
      break;
    }
    uint32_t waited = Elapsed(start);
    if (waited >= 100) break;
    pollfd p{socket->descriptor, POLLOUT | POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(100 - waited));
    if (ready < 0 && errno != EINTR) {
      socket->closed.store(1);
      break;
    }
    if (ready > 0 && (p.revents & POLLIN)) *readable = true;
    if (ready > 0 && (p.revents & (POLLERR | POLLNVAL))) {
      socket->closed.store(1);
      break;
    }
  }
  return sent;
}

void ResetMarkerRing(ServerSession* session) {
  session->markerPosition = 0;
  session->markerCount = 0;
}

// The metrics marker and the text after it (download), or the text alone (upload).
void SendServerMetrics(ServerSession* session, bool withMarker) {
  char text[2 * kTcpMetricsTextRoom + 16];
  int32_t offset = 0;
  if (withMarker) {
    memcpy(text, kMetricsMarker, kMetricsMarkerLength);
    offset = kMetricsMarkerLength;
  }
  int32_t n = FormatServerTcpMetrics(session->socket, text + offset,
                                     static_cast<int32_t>(sizeof text) - offset);
  if (n <= 0) return;
  SocketSendTimed(session->socket, 1, 0, text, offset + n);
}

// ---- Slots --------------------------------------------------------------------------------------

EngineError TerminateLocked(TcpSpeedServer* server);

EngineError CreateLocked(uint32_t direction, TcpSpeedServer** out, uint16_t port) {
  TcpSpeedServer* current = gSlots[direction];
  if (current != nullptr && current->port == port && port != 0) {
    *out = current;
    return ERR_NONE;
  }
  if (current != nullptr) TerminateLocked(current);
  TcpSpeedServer* server = new (std::nothrow) TcpSpeedServer();
  if (server == nullptr) return ERR_NO_RESOURCE;
  server->head.tag = TAG_TCP_SPEED_SERVER;
  server->port = port;
  server->direction = direction;
  server->slot = &gSlots[direction];
  if (StartHandleThread(&server->head, TcpSpeedServerRun, server, 0, nullptr) != ERR_NONE) {
    server->head.tag = 0;
    delete server;
    return ERR_THREAD_START;
  }
  gSlots[direction] = server;
  *out = server;
  return ERR_NONE;
}

EngineError TerminateLocked(TcpSpeedServer* server) {
  if (!CheckHandle(server, TAG_TCP_SPEED_SERVER)) return ERR_INVALID_HANDLE;
  TerminateHandleRun(&server->head, kServerTerminatingText, kServerTerminatedText, kServerTerminateStepMs);
  if (server->slot != nullptr && *server->slot == server) *server->slot = nullptr;
  server->head.tag = 0;
  delete server;
  return ERR_NONE;
}

void SetPortLocked(uint32_t direction, uint16_t port) {
  TcpSpeedServer* current = gSlots[direction];
  if (current != nullptr && current->port == port) return;
  if (current != nullptr) TerminateLocked(current);
  if (port != 0) {
    TcpSpeedServer* created = nullptr;
    CreateLocked(direction, &created, port);
  }
}

}  // namespace

// ---- Servers ------------------------------------------------------------------------------------

void SetTcpSpeedSocketBufferSize(int32_t bytes) { gSocketBuffer.store(bytes > 0 ? bytes : 0); }
int32_t GetTcpSpeedSocketBufferSize() { return gSocketBuffer.load(); }

EngineError CreateTcpSpeedServer(uint32_t direction, TcpSpeedServer** out, uint16_t port,
                                 int32_t echo) {
  if (direction > TCP_SPEED_RECEIVE || out == nullptr) return ERR_INVALID_PARAM;
  ApplyEchoArgument(echo);
  std::lock_guard<std::mutex> lock(gSlotMutex);
  return CreateLocked(direction, out, port);
}

EngineError TerminateTcpSpeedServer(TcpSpeedServer* server) {
  if (!CheckHandle(server, TAG_TCP_SPEED_SERVER)) return ERR_INVALID_HANDLE;
  std::lock_guard<std::mutex> lock(gSlotMutex);
  return TerminateLocked(server);
}

void SetTcpSpeedServerPort(uint32_t direction, uint16_t port) {
  if (direction > TCP_SPEED_RECEIVE) return;
  std::lock_guard<std::mutex> lock(gSlotMutex);
  SetPortLocked(direction, port);
}

void ApplyTcpSpeedServers(const ServerRecord* parent, uint32_t serverMode) {
  bool wanted = false;
  uint16_t download = 0, upload = 0;
  if (parent != nullptr && serverMode != 0) {
    const ServerConfig& sat = parent->satelliteConfig;
    wanted = ((sat.plugins >> SERVER_PLUGIN_SPEED) & 1u) || ((sat.plugins >> SERVER_PLUGIN_DVK) & 1u);
    download = sat.downloadPort;
    upload = sat.uploadPort;
  }
  SetTcpSpeedServerPort(TCP_SPEED_SEND, wanted ? download : 0);
  SetTcpSpeedServerPort(TCP_SPEED_RECEIVE, wanted ? upload : 0);
}

TcpSpeedServer* GetTcpSpeedServer(uint32_t direction) {
  if (direction > TCP_SPEED_RECEIVE) return nullptr;
  std::lock_guard<std::mutex> lock(gSlotMutex);
  return gSlots[direction];
}

uint16_t WaitTcpSpeedServerListening(TcpSpeedServer* server, uint32_t timeoutMs) {
  if (!CheckHandle(server, TAG_TCP_SPEED_SERVER)) return 0;
  uint32_t start = GetMsClock();
  while (server->boundPort.load() == 0 && !server->ended.load() && Elapsed(start) < timeoutMs) {
    SleepMs(5);
  }
  return server->boundPort.load();
}

ServerSession** GetTcpSpeedSessionList(uint32_t direction) {
  return direction <= TCP_SPEED_RECEIVE ? &gSessionLists[direction] : nullptr;
}

void* TcpSpeedServerRun(void* argument) {
  TcpSpeedServer* server = static_cast<TcpSpeedServer*>(argument);
  // Bound even for port 0 (any port), so that the port is known before listen.
  SocketRecord* listener = SocketCreateBind(SOCK_STREAM, IPPROTO_TCP, server->port, 1);
  if (listener == nullptr) LogString("TcpSpeedServerRun: failed to create socket\n");
  server->listenSocket = listener;
  ListenPortEntry* registered = nullptr;
  bool listening = false;
  if (listener != nullptr) {
    SocketSetNonBlocking(listener, 1);
    if (listen(listener->descriptor, kTcpSpeedListenBacklog) != 0) {
      LogString("TcpSpeedServerRun: listen failed on port\n");
    } else {
      listening = true;
      sockaddr_in local{};
      socklen_t length = sizeof local;
      uint16_t bound = server->port;
      if (getsockname(listener->descriptor, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        bound = ntohs(local.sin_port);
      }
      LogPrintf("TcpSpeedServerRun: listening on port %d\n", bound);
      registered = RegisterListenPort(listener->descriptor, bound, LISTEN_PROTOCOL_TCP,
                                      ntohl(local.sin_addr.s_addr));
      server->boundPort.store(bound);
    }
  }
  bool receive = server->direction == TCP_SPEED_RECEIVE;
  while (listening && !server->head.stopRequest.load()) {
    if (SelectReadable(listener->descriptor, 0, kTcpSpeedAcceptWaitMs * 1000) <= 0) continue;
    // Take every waiting connection before waiting again.
    for (int32_t taken = 0;
         taken < kTcpSpeedListenBacklog && !server->head.stopRequest.load(); ++taken) {
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      int fd = accept4(listener->descriptor, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
      if (fd < 0) break;
      SocketRecord* connection = SocketAlloc();
      if (connection == nullptr) {
        close(fd);
        continue;
      }
      connection->descriptor = fd;
      connection->address = peer;
      SetNoSigPipe(fd);
      if (receive) {
        StartServerSession(connection, 0, 0, 0, &gSessionLists[TCP_SPEED_RECEIVE],
                           SatServerRecvPackets, "SatServerRecvPackets", kTcpSpeedRawUploadTimeoutMs,
                           nullptr);
      } else {
        StartServerSession(connection, 0, 0, 0, &gSessionLists[TCP_SPEED_SEND],
                           SatServerSendPackets, "SatServerSendPackets", 0, nullptr);
      }
    }
  }
  if (registered != nullptr) UnregisterListenPort(registered);
  server->listenSocket = nullptr;
  if (listener != nullptr) SocketClose(listener);
  server->ended.store(1);
  UnregisterThreadLog();
  server->head.running.store(0);  // last touch: the terminator frees the record after this
  return nullptr;
}

// ---- Download --------------------------------------------------------------------------------

uint64_t GetTcpSpeedSendTotal() {
  ServerRecord* parent = CopyParentServer();
  if (parent == nullptr) return 0;
  uint64_t t = parent->satelliteConfig.transferLimit;
  DeleteServerRecord(parent);
  return t + t / 16;
}

void* SatServerSendPackets(void* argument) {
  ServerSession* session = static_cast<ServerSession*>(argument);
  SocketRecord* socket = session->socket;
  uint64_t remaining = GetTcpSpeedSendTotal();
  if (gSocketBuffer.load() > 0) SocketSetBufferSize(socket, SOCKET_BUFFER_SEND, gSocketBuffer.load());
  BeginServerSession(session);
  SocketSetNonBlocking(socket, 1);
  // HTTP form: the reply head handed over by StartHttpDownload goes first.
  if (session->privateData != nullptr) {
    char* head = static_cast<char*>(session->privateData);
    session->privateData = nullptr;
    SocketSend(socket, head, static_cast<int32_t>(strlen(head)));
    free(head);
  }
  uint8_t control[kTcpSpeedControlReadBytes];
  const uint8_t* filler = GetRandomBuffer(kTcpSpeedChunkBytes);
  int32_t chunk = 0;
  uint32_t step = 0;
  do {
    if (session->closed.load() || socket->closed.load()) break;
    chunk = remaining < static_cast<uint64_t>(kTcpSpeedChunkBytes) ? static_cast<int32_t>(remaining)
                                                                   : kTcpSpeedChunkBytes;
    bool readable = false;
    if (chunk > 0) {
      int32_t sent = SendFillerStep(socket, filler, chunk, &readable);
      if (sent > 0) remaining -= static_cast<uint64_t>(sent);
    }
    // The client sends nothing but the stop mark: look when a wait saw bytes, and every few
    // steps otherwise, so that a stream at full speed spends no call per step on it.
    if (!session->stopFlag.load() && (readable || chunk <= 0 || (++step & 7u) == 0)) {
      int32_t n = SocketRecvSome(socket, control, sizeof control, 0);
      if (n > 0 && ScanStopMarker(session, control, n)) {
        session->stopFlag.store(1);
        SendServerMetrics(session, true);
      }
    }
  } while (!socket->closed.load() && !session->stopFlag.load() && chunk > 0);
  // HTTP form: stays findable for its getdownload request, which clears the id.
  for (uint32_t waited = 0; session->transferId.load() != 0 && waited < kTcpSpeedHttpWaitMs;
       waited += 1000) {
    SleepMs(1000);
  }
  EndServerSession(session);
  UnregisterThreadLog();
  return nullptr;
}

// ---- Upload ------------------------------------------------------------------------------------

int32_t ScanStopMarker(ServerSession* session, const uint8_t* bytes, int32_t length) {
  if (session == nullptr || bytes == nullptr || length <= 0) return 0;
  int32_t take = length < kStopMarkLength ? length : kStopMarkLength;
  for (int32_t i = length - take; i < length; ++i) {
    session->markerRing[session->markerPosition] = bytes[i];
    session->markerPosition = (session->markerPosition + 1) % kServerSessionMarkerBytes;
    if (session->markerCount < static_cast<uint32_t>(kServerSessionMarkerBytes)) ++session->markerCount;
  }
  if (session->markerCount < static_cast<uint32_t>(kStopMarkLength)) return 0;
  for (int32_t i = 0; i < kStopMarkLength; ++i) {
    uint32_t at = (session->markerPosition + static_cast<uint32_t>(i)) % kServerSessionMarkerBytes;
    if (session->markerRing[at] != static_cast<uint8_t>(kStopMark[i])) return 0;
  }
  return 1;
}

void ProcessUploadBytes(ServerSession* session, const uint8_t* bytes, int32_t length) {
  if (session == nullptr || bytes == nullptr || length <= 0) return;
  uint32_t now = GetMsClock();
  if (session->headerBytes < kServerSessionHeaderBytes) {
    int32_t take = kServerSessionHeaderBytes - session->headerBytes;
    if (take > length) take = length;
    memcpy(session->header + session->headerBytes, bytes, static_cast<size_t>(take));
    session->headerBytes += take;
    if (session->headerBytes == kServerSessionHeaderBytes) {
      int32_t announced = 0;
      int32_t size = 0;
      if (ParseTestLengthAnnouncement(reinterpret_cast<const char*>(session->header),
                                      kServerSessionHeaderBytes, &announced)) {
        if (announced > 0) {
          uint32_t ms = static_cast<uint32_t>(announced);
          if (ms > kTcpSpeedMaxTestLengthMs) ms = kTcpSpeedMaxTestLengthMs;
          session->testLength = ms;
          session->limit = 4 * ms;
          size = static_cast<int32_t>(ms);
        } else {
          session->testLength = 0;
          size = kTcpSpeedDefaultTableSize;
        }
      } else {
        size = session->testLength != 0 ? static_cast<int32_t>(session->testLength)
                                        : kTcpSpeedDefaultTableSize;
      }
      free(session->table);
      session->table = static_cast<uint32_t*>(calloc(static_cast<size_t>(size), sizeof(uint32_t)));
      session->tableSize = session->table != nullptr ? size : 0;
      session->firstData = now;
    }
  }
  int32_t counted = length;
  if (ScanStopMarker(session, bytes, length)) {
    session->stopFlag.store(1);
    // The data in front of the mark in this piece still arrived within the test.
    counted = length > kStopMarkLength ? length - kStopMarkLength : 0;
    if (counted == 0) return;
  } else if (session->stopFlag.load()) {
    return;
  }
  session->byteCount += static_cast<uint64_t>(counted);
  session->lastData = now;
  if (session->table != nullptr) {
    uint32_t ms = now - session->firstData;
    if (ms < static_cast<uint32_t>(session->tableSize)) session->table[ms] += static_cast<uint32_t>(counted);
  }
}

int32_t SendUploadReport(ServerSession* session) {
  if (session == nullptr || session->socket == nullptr) return 0;
  uint32_t count = 0;
  for (int32_t i = 0; i < session->tableSize; ++i) {
    if (session->table[i] != 0) ++count;
  }
  uint8_t piece[kUploadReportPieceBytes];
  int32_t used = kUploadReportCountBytes;
  EncodeUploadReportCount(piece, count);
  int32_t ok = 1;
  for (int32_t i = 0; i < session->tableSize; ++i) {
    if (session->table[i] == 0) continue;
    EncodeUploadReportSample(piece + used, static_cast<uint32_t>(i), session->table[i]);
    used += kUploadReportSampleBytes;
    if (used >= kUploadReportPieceSendAt) {
      if (SocketSendTimed(session->socket, 1, 0, piece, used) != used) ok = 0;
      used = 0;
    }
  }
  if (used > 0 && SocketSendNoSigPipe(session->socket, piece, used) != used) ok = 0;
  return ok;
}

int32_t SendHttpUploadReport(ServerSession* session) {
  if (session == nullptr) return 0;
  SocketRecord* reply = session->replySocket.exchange(nullptr);
  if (reply == nullptr) return 0;
  session->stopFlag.store(1);
  SleepMs(100);
  uint32_t count = 0;
  for (int32_t i = 0; i < session->tableSize; ++i) {
    if (session->table[i] != 0) ++count;
  }
  std::string body;
  body.reserve(16 + static_cast<size_t>(count) * 20);
  char line[48];
  snprintf(line, sizeof line, "len=%u\r\n", count);
  body += line;
  for (int32_t i = 0; i < session->tableSize; ++i) {
    if (session->table[i] == 0) continue;
    snprintf(line, sizeof line, "%d,%u\r\n", i, session->table[i]);
    body += line;
  }
  char* head = BuildHead("HTTP/1.1 200 OK\r\n", ".txt", static_cast<int64_t>(body.size()));
  int32_t ok = 0;
  if (head != nullptr) {
    int32_t headLength = static_cast<int32_t>(strlen(head));
    ok = SocketSend(reply, head, headLength) == headLength &&
         SocketSend(reply, body.data(), static_cast<int32_t>(body.size())) ==
             static_cast<int32_t>(body.size());
    free(head);
  }
  SocketClose(reply);
  return ok;
}

void* SatServerRecvPackets(void* argument) {
  ServerSession* session = static_cast<ServerSession*>(argument);
  SocketRecord* socket = session->socket;
  bool http = session->transferId.load() != 0;
  // The time-out doubles as the test length until the client announces its own.
  session->testLength = session->timeout;
  session->limit = 4 * session->timeout;
  BeginServerSession(session);
  if (gSocketBuffer.load() > 0) SocketSetBufferSize(socket, SOCKET_BUFFER_RECEIVE, gSocketBuffer.load());
  // HTTP form: body bytes the web server read with the head count first.
  if (session->privateData != nullptr) {
    auto* initial = static_cast<int32_t*>(session->privateData);
    session->privateData = nullptr;
    if (*initial > 0) ProcessUploadBytes(session, reinterpret_cast<const uint8_t*>(initial + 1), *initial);
    free(initial);
  }
  uint8_t* buffer = static_cast<uint8_t*>(malloc(kTcpSpeedReadBytes));
  if (buffer == nullptr) {
    LogString("SatServerRecvPackets: Failed to allocate buffer\n");
  } else {
    while (Elapsed(session->start) < session->limit) {
      if (session->closed.load()) break;
      int32_t n = SocketRecvSome(socket, buffer, kTcpSpeedReadBytes, 100);
      if (n > 0) ProcessUploadBytes(session, buffer, n);
      if (n < 0) break;
      if (session->headerBytes >= kServerSessionHeaderBytes && session->testLength != 0 &&
          Elapsed(session->firstData) >= session->testLength + kTcpSpeedEndGraceMs) {
        session->stopFlag.store(1);
      }
      if (!session->stopFlag.load()) continue;
      if (http) {
        CloseServerSessionSocket(session);
        break;
      }
      SendUploadReport(session);
      // Let the client read the report; a second stop mark asks for our TCP counters.
      ResetMarkerRing(session);
      uint32_t linger = GetMsClock();
      bool metricsSent = false;
      while (Elapsed(linger) < kTcpSpeedReportLingerMs) {
        int32_t m = SocketRecvSome(socket, buffer, kTcpSpeedReadBytes, 100);
        if (m < 0) break;
        if (m > 0 && !metricsSent && ScanStopMarker(session, buffer, m)) {
          SendServerMetrics(session, false);
          metricsSent = true;
        }
      }
      session->reportSent.store(1);
      break;
    }
    if (http) {
      for (uint32_t waited = 0; waited < kTcpSpeedHttpWaitMs; waited += 100) {
        if (session->replySocket.load() != nullptr) {
          SendHttpUploadReport(session);
          session->reportSent.store(1);
          break;
        }
        SleepMs(100);
      }
    }
  }
  free(buffer);
  EndServerSession(session);
  UnregisterThreadLog();
  return nullptr;
}

// ---- TCP counters -------------------------------------------------------------------------------

int32_t FormatServerTcpMetrics(SocketRecord* socket, char* out, int32_t room) {
  if (socket == nullptr || out == nullptr || room <= 0) return 0;
  out[0] = '\0';
  struct tcp_info info {};
  socklen_t length = sizeof info;
  if (getsockopt(socket->descriptor, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
  TcpMetrics record{};
  record.tcpmtu = info.tcpi_pmtu;
  record.tcptxpretx = info.tcpi_total_retrans;
  record.tcptxbretx = static_cast<uint32_t>(info.tcpi_bytes_retrans > 0xFFFFFFFFull
                                                ? 0xFFFFFFFFull
                                                : info.tcpi_bytes_retrans);
  record.tcprxpooo = info.tcpi_rcv_ooopack;
  record.tcpbyteslost = info.tcpi_lost * info.tcpi_snd_mss;
  char tx[kTcpMetricsTextRoom];
  char rx[kTcpMetricsTextRoom];
  int32_t txLength = FormatTcpTxMetrics(tx, sizeof tx, "", &record);
  int32_t rxLength = FormatTcpRxMetrics(rx, sizeof rx, "", &record);
  if (txLength <= 0 || rxLength <= 0) return 0;
  int n = snprintf(out, static_cast<size_t>(room), "%s%s&eof=", tx, rx);
  if (n < 0 || n >= room) {
    out[0] = '\0';
    return 0;
  }
  return n;
}

// ---- HTTP form -----------------------------------------------------------------------------------

void SetTcpSpeedHeadBuilder(TcpSpeedHeadFn builder) { gHeadBuilder.store(builder); }

uint64_t ReadTransferId(const char* request, const char* key) {
  size_t n = 0;
  const char* value = FindRequestValue(request, key, &n);
  if (value == nullptr || n == 0 || n > 16) return 0;
  uint64_t id = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = value[i];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return 0;
    id = (id << 4) | static_cast<uint64_t>(digit);
  }
  return id;
}

namespace {

void SetTransferId(ServerSession* session, void* argument) {
  session->transferId.store(*static_cast<const uint64_t*>(argument));
}

}  // namespace

int32_t StartHttpDownload(SocketRecord* connection, const char* request) {
  if (connection == nullptr) return 0;
  uint64_t id = ReadTransferId(request, "downloadid=");
  uint64_t t = 0;
  ServerRecord* parent = CopyParentServer();
  if (parent != nullptr) {
    t = parent->satelliteConfig.transferLimit;
    DeleteServerRecord(parent);
  }
  int64_t length = t < static_cast<uint64_t>(kTcpSpeedHttpLengthCap) ? static_cast<int64_t>(t)
                                                                      : kTcpSpeedHttpLengthCap;
  // The session thread sends the head, so that the web server's thread never waits on it.
  char* head = BuildHead("HTTP/1.1 200 OK\r\n", "data.bin", length);
  if (head == nullptr) {
    SocketClose(connection);
    return 0;
  }
  uint32_t peer = ntohl(connection->address.sin_addr.s_addr);
  ServerSession* session = StartServerSession(
      connection, peer, ntohs(connection->address.sin_port), 0, &gSessionLists[TCP_SPEED_SEND],
      SatServerSendPackets, "SatServerSendPackets", 0, head, 0, SetTransferId, &id);
  if (session == nullptr) {
    free(head);
    return 0;
  }
  return 1;
}

int32_t StartHttpUpload(SocketRecord* connection, const char* request) {
  return StartHttpUploadWithBytes(connection, request, nullptr, 0);
}

int32_t StartHttpUploadWithBytes(SocketRecord* connection, const char* request, const uint8_t* initial,
                                 int32_t count) {
  if (connection == nullptr) return 0;
  if (initial == nullptr || count < 0) count = 0;
  uint64_t id = ReadTransferId(request, "uploadid=");
  // Id 0 is the raw form's: such a session could never be asked for its report.
  ServerSession* existing = id != 0 ? FindServerSessionById(&gSessionLists[TCP_SPEED_RECEIVE], id) : nullptr;
  if (id == 0 || existing != nullptr) {
    ReleaseServerSession(existing);
    SocketClose(connection);
    return 0;
  }
  uint32_t testLength =
      ReadDecimal(request, "to=", kTcpSpeedRawUploadTimeoutMs, kTcpSpeedMaxTestLengthMs);
  // The session's private data: a length word, then the bytes.
  int32_t* block = static_cast<int32_t*>(malloc(sizeof(int32_t) + static_cast<size_t>(count)));
  if (block == nullptr) {
    SocketClose(connection);
    return 0;
  }
  *block = count;
  if (count > 0) memcpy(block + 1, initial, static_cast<size_t>(count));
  uint32_t peer = ntohl(connection->address.sin_addr.s_addr);
  ServerSession* session = StartServerSession(
      connection, peer, ntohs(connection->address.sin_port), 0, &gSessionLists[TCP_SPEED_RECEIVE],
      SatServerRecvPackets, "SatServerRecvPackets", testLength, block, 0, SetTransferId, &id);
  if (session == nullptr) free(block);
  return session != nullptr ? 1 : 0;
}

int32_t HandleUploadReportRequest(SocketRecord* connection, const char* request) {
  if (connection == nullptr) return 0;
  uint64_t id = ReadTransferId(request, "uploadid=");
  if (id == 0) return 0;
  ServerSession* session = FindServerSessionById(&gSessionLists[TCP_SPEED_RECEIVE], id);
  if (session == nullptr) return 0;
  SocketRecord* previous = session->replySocket.exchange(connection);
  if (previous != nullptr) SocketClose(previous);
  session->stopFlag.store(1);
  ReleaseServerSession(session);
  return 1;
}

namespace {

void AnswerDownloadReportNow(SocketRecord* connection) {
  SleepMs(50);
  static const char kBody[] = "&eof=yes";
  AnswerAndClose(connection, ".txt", kBody, static_cast<int32_t>(sizeof kBody - 1));
}

void* AnswerDownloadReport(void* argument) {
  AnswerDownloadReportNow(static_cast<SocketRecord*>(argument));
  UnregisterThreadLog();
  return nullptr;
}

}  // namespace

int32_t HandleDownloadReportRequest(SocketRecord* connection, const char* request) {
  if (connection == nullptr) return 0;
  uint64_t id = ReadTransferId(request, "downloadid=");
  if (id == 0) return 0;
  ServerSession* session = FindServerSessionById(&gSessionLists[TCP_SPEED_SEND], id);
  if (session == nullptr) return 0;
  session->stopFlag.store(1);
  session->transferId.store(0);  // ends the session's wait for this request
  ReleaseServerSession(session);
  // The 50 ms pause lets the stream stop before the answer; it runs on a thread of its own so
  // that the web server's one thread does not wait.
  if (StartEngineThread(AnswerDownloadReport, connection, 0, nullptr) == 0) {
    AnswerDownloadReportNow(connection);
  }
  return 1;
}

// ---- In the server program ----------------------------------------------------------------------

namespace {

class TcpSpeedFamily : public ServerFamily {
 public:
  ~TcpSpeedFamily() override { Stop(); }
  const char* Name() const override { return "speed"; }
  const char* Usage() const override {
    return "  --download-port N   TCP speed download port (default: the satellite configuration's)\n"
           "  --upload-port N     TCP speed upload port (default: the satellite configuration's)\n";
  }
  int TakeOption(const std::string& word, const char* value) override {
    int32_t* port = word == "--download-port" ? &downloadPort_ : word == "--upload-port" ? &uploadPort_ : nullptr;
    if (port == nullptr) return 0;
    return ParseServerPort(value, port) ? 2 : -1;
  }
  bool Start(const ServerProgramContext& context, std::vector<ServerListener>* opened,
             std::string* error) override {
    const ServerConfig& sat = context.parent->satelliteConfig;
    const int32_t download = downloadPort_ >= 0 ? downloadPort_ : sat.downloadPort;
    const int32_t upload = uploadPort_ >= 0 ? uploadPort_ : sat.uploadPort;
    if (CreateTcpSpeedServer(TCP_SPEED_SEND, &send_, static_cast<uint16_t>(download), -1) != ERR_NONE ||
        CreateTcpSpeedServer(TCP_SPEED_RECEIVE, &receive_, static_cast<uint16_t>(upload), -1) != ERR_NONE) {
      *error = "cannot start the TCP speed servers";
      return false;
    }
    const uint16_t boundDownload = WaitTcpSpeedServerListening(send_, 5000);
    const uint16_t boundUpload = WaitTcpSpeedServerListening(receive_, 5000);
    if (boundDownload == 0 || boundUpload == 0) {
      *error = "the TCP speed servers cannot listen on " + context.address;
      return false;
    }
    opened->push_back({"download", "tcp", boundDownload});
    opened->push_back({"upload", "tcp", boundUpload});
    return true;
  }
  void Stop() override {
    // Sessions still running end with the process.
    if (send_ != nullptr) TerminateTcpSpeedServer(send_);
    if (receive_ != nullptr) TerminateTcpSpeedServer(receive_);
    send_ = receive_ = nullptr;
  }

 private:
  int32_t downloadPort_ = -1, uploadPort_ = -1;
  TcpSpeedServer* send_ = nullptr;
  TcpSpeedServer* receive_ = nullptr;
};

}  // namespace

std::unique_ptr<ServerFamily> MakeTcpSpeedFamily() { return std::make_unique<TcpSpeedFamily>(); }
