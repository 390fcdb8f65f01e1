#include "engine/agent/servers/sip_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "engine/agent/server_program.h"
#include "engine/agent/servers/firewall_responder.h"
#include "engine/agent/servers/server_sessions.h"
#include "engine/agent/servers/voip_server.h"
#include "engine/measure/sip_probe.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/listen_registry.h"
#include "engine/runtime/log.h"
#include "engine/runtime/server_config.h"
#include "engine/runtime/socket.h"
#include "engine/runtime/text.h"

namespace {

constexpr int32_t kListenBacklog = 64;
constexpr uint32_t kStopWaitMs = 10000;

std::mutex gSlotMutex;
SipServer* gSlots[2] = {nullptr, nullptr};
ServerSession* gTcpSessions = nullptr;
std::atomic<uint32_t> gNoContactCount{0};

uint32_t Elapsed(uint32_t since) { return GetMsClock() - since; }

bool ValidServer(const SipServer* server) {
  return CheckHandle(server, TAG_SIP_SERVER) != nullptr;
}

bool StartsNoCase(const std::string& text, const char* prefix) {
  const size_t n = strlen(prefix);
  return text.size() >= n && strncasecmp(text.data(), prefix, n) == 0;
}

std::string Setting(const char* name, const char* fallback) {
  const char* value = getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

std::string Dotted(uint32_t address) {
  in_addr a{};
  a.s_addr = htonl(address);
  char text[INET_ADDRSTRLEN] = "0.0.0.0";
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

void HeaderLine(SipMessage* m, const std::string& line, bool* refused) {
  if (StartsNoCase(line, "REGISTER")) {
    m->method = 1;
  } else if (StartsNoCase(line, "INVITE")) {
    m->method = 2;
  } else if (StartsNoCase(line, "BYE")) {
    m->method = 3;
  } else if (StartsNoCase(line, "CSeq:")) {
    m->cseq = line;
  } else if (StartsNoCase(line, "Call-Id:")) {
    m->callId = line;
  } else if (StartsNoCase(line, "Contact:")) {
    m->contact = line;
  } else if (StartsNoCase(line, "To:")) {
    m->to = line;
    m->flags = static_cast<uint8_t>(m->flags & ~(SIP_MSG_RTSP | SIP_MSG_DUMMY));
    if (line.find("7635551213") != std::string::npos) m->flags |= SIP_MSG_RTSP;
    if (line.find("dummy") != std::string::npos) m->flags |= SIP_MSG_DUMMY;
  } else if (StartsNoCase(line, "From:")) {
    m->from = line;
  } else if (StartsNoCase(line, "Via:")) {
    m->via = line;
  } else if (StartsNoCase(line, "Content-Length:")) {
    size_t at = line.find_first_of("0123456789");
    uint64_t value = 0;
    while (at != std::string::npos && at < line.size() && line[at] >= '0' && line[at] <= '9') {
      value = value * 10 + static_cast<uint64_t>(line[at] - '0');
      if (value > kSipServerMaxContentLength) {
        *refused = true;
        return;
      }
      ++at;
    }
    // A second Content-Length replaces the first.
    m->bodyLength = static_cast<uint32_t>(value);
    m->body.clear();
  } else if (StartsNoCase(line, "Proxy-Authorization:")) {
    m->flags |= SIP_MSG_AUTHORIZED;
  }
}

void ClearRequest(SipMessage* m) {
  m->method = 0;
  m->body.clear();
  m->bodyLength = 0;
  m->line.clear();
  m->flags = static_cast<uint8_t>(m->flags & ~(SIP_MSG_AUTHORIZED | SIP_MSG_HEADERS_DONE));
}

std::string ContactLine(const SipMessage* m, bool dummyInvite) {
  if (dummyInvite) {
    return "Contact:<sip:" + Setting("LPA_SIP_CONTACT_ADDRESS", "192.168.100.2") +
           ":5060;transport=UDP>";
  }
  const size_t at = m->contact.find(">;transport");
  return at == std::string::npos ? m->contact : m->contact.substr(0, at + 1);
}

uint16_t SatelliteVoipPort() {
  uint16_t port = 0;
  ServerRecord* parent = CopyParentServer();
  if (parent != nullptr) {
    port = parent->satelliteConfig.voipPort;
    DeleteServerRecord(parent);
  }
  return port;
}

std::string BuildAnswer(const SipMessage* m, const char* status, bool withBody) {
  const bool invite = m->method == 2;
  const bool dummy = (m->flags & SIP_MSG_DUMMY) != 0;
  std::string body;
  if (withBody) {
    if (dummy) {
      const std::string address = Setting("LPA_SIP_SDP_ADDRESS", "192.168.100.3");
      body = BuildSipSdp(m->body, address, address, SatelliteVoipPort());
    } else {
      body = m->body;
    }
  }
  std::string a = (m->flags & SIP_MSG_RTSP) ? "RTSP/1.0 " : "SIP/2.0 ";
  a += status;
  a += "\r\n";
  a += std::string("User-Agent: ") + kSipServerProduct + "\r\n";
  for (const std::string* line : {&m->cseq, &m->to, &m->from, &m->callId, &m->via}) {
    if (!line->empty()) a += *line + "\r\n";
  }
  if (invite && dummy) {
    a += ContactLine(m, true) + "\r\n";
  } else if (!m->contact.empty()) {
    a += ContactLine(m, false) + "\r\n";
  }
  if (strncmp(status, "407", 3) == 0) {
    a += "Proxy-Authenticate: Digest nonce=\"" + SipServerNonce() + "\",algorithm=MD5,realm=\"" +
         kSipServerProduct + "\"\r\n";
  }
  if (!body.empty()) a += "Content-Type: application/sdp\r\n";
  a += FormatText("Content-Length: %zu\r\n\r\n", body.size());
  a += body;
  return a;
}

}  // namespace

std::string SipServerNonce() {
  const char* env = getenv("LPA_SIP_SERVER_NONCE");
  if (env != nullptr && *env != '\0') return env;
  static std::once_flag once;
  static std::string nonce;
  std::call_once(once, [] {
    uint8_t bytes[24] = {};
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
      for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<uint8_t>(rand());
    }
    static const char kDigits[] = "0123456789abcdef";
    for (uint8_t b : bytes) {
      nonce.push_back(kDigits[b >> 4]);
      nonce.push_back(kDigits[b & 15]);
    }
  });
  return nonce;
}

int32_t ParseSipBytes(SipMessage* m, const uint8_t* bytes, int32_t length, bool* complete) {
  *complete = false;
  if (m == nullptr || bytes == nullptr || length <= 0) return 0;
  for (int32_t i = 0; i < length; ++i) {
    const char c = static_cast<char>(bytes[i]);
    if (m->flags & SIP_MSG_HEADERS_DONE) {
      if (m->body.size() < m->bodyLength) m->body.push_back(c);
      if (m->body.size() >= m->bodyLength) {
        *complete = true;
        return i + 1;
      }
      continue;
    }
    if (c == '\r') continue;
    if (c != '\n') {
      if (m->line.size() < kSipServerLineMax) m->line.push_back(c);
      continue;
    }
    std::string line;
    line.swap(m->line);
    if (line.empty()) {
      m->flags |= SIP_MSG_HEADERS_DONE;
      if (m->bodyLength == 0) {
        *complete = true;
        return i + 1;
      }
      continue;
    }
    bool refused = false;
    HeaderLine(m, line, &refused);
    if (refused) return -1;
  }
  return length;
}

std::vector<std::string> AnswerSipRequest(SipMessage* m) {
  std::vector<std::string> answers;
  if (m == nullptr) return answers;
  if (m->method != 0) {
    if (m->contact.empty()) {
      gNoContactCount.fetch_add(1);
      LogPrintf("SIP request from %s with no contact\n", Dotted(m->clientAddress).c_str());
    }
    if (m->flags & (SIP_MSG_AUTHORIZED | SIP_MSG_DUMMY)) {
      if (m->method == 2) {
        answers.push_back(BuildAnswer(m, "100 Trying", false));
        answers.push_back(BuildAnswer(m, "180 Ringing", false));
      }
      if (m->method == 3) m->flags |= SIP_MSG_END_SESSION;
      answers.push_back(BuildAnswer(m, "200 OK", true));
    } else {
      answers.push_back(BuildAnswer(m, "407 Proxy Authentication Required", false));
    }
  }
  ClearRequest(m);
  return answers;
}

// ---- UDP ----

void PurgeSipUdpPeers(SipServer* server, uint32_t now) {
  if (server == nullptr || now - server->lastPurge < kSipServerPurgeEveryMs) return;
  server->lastPurge = now;
  for (auto it = server->udpPeers.begin(); it != server->udpPeers.end();) {
    if (now - it->lastActivity >= kSipServerSessionMs) {
      it = server->udpPeers.erase(it);
    } else {
      ++it;
    }
  }
}

void HandleSipDatagram(SipServer* server, const uint8_t* bytes, int32_t length, const ServerPeer* peer) {
  if (server == nullptr || bytes == nullptr || length <= 0 || peer == nullptr) return;
  if (VoipSipProbeHookFn hook = GetVoipSipProbeHook()) {
    if (hook(bytes, length, peer) != 0) return;
  }
  auto it = server->udpPeers.begin();
  for (; it != server->udpPeers.end(); ++it) {
    if (it->address == peer->peerAddress && it->port == peer->peerPort) break;
  }
  if (it == server->udpPeers.end()) {
    if (server->udpPeers.size() >= kSipServerMaxUdpPeers) {
      // A full list: idle peers go first; otherwise the newcomer waits.
      server->lastPurge = GetMsClock() - kSipServerPurgeEveryMs;
      PurgeSipUdpPeers(server, GetMsClock());
      if (server->udpPeers.size() >= kSipServerMaxUdpPeers) return;
    }
    server->udpPeers.emplace_front();
    it = server->udpPeers.begin();
    it->address = peer->peerAddress;
    it->port = peer->peerPort;
    it->serverPort = peer->localPort;
    it->message.flags = SIP_MSG_UDP;
    it->message.localAddress = GetLocalIpAddress();
    it->message.clientAddress = peer->peerAddress;
  }
  int32_t offset = 0;
  while (offset < length) {
    bool complete = false;
    const int32_t n = ParseSipBytes(&it->message, bytes + offset, length - offset, &complete);
    if (n < 0) {  // refused: this client's state is dropped
      server->udpPeers.erase(it);
      return;
    }
    offset += n;
    if (!complete) break;
    for (const std::string& answer : AnswerSipRequest(&it->message)) {
      SendToPeer(peer, answer.data(), static_cast<int32_t>(answer.size()));
    }
    it->lastActivity = GetMsClock();
    if (n == 0) break;
  }
}

namespace {

void* SipUdpServerRun(SipServer* server, SocketRecord* socket, uint16_t bound) {
  uint8_t buffer[kSipServerReadBytes + 1];
  LogPrintf("SIPUDPServerRun: listening on port %d\n", bound);
  while (!server->head.stopRequest.load()) {
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const int32_t n = RecvFromTimed(socket->descriptor, 0, 100000, buffer, kSipServerReadBytes, &from,
                                    &fromLength);
    if (n > 0) {
      ServerPeer peer{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port), bound, socket};
      HandleSipDatagram(server, buffer, n, &peer);
    }
    PurgeSipUdpPeers(server, GetMsClock());
  }
  server->udpPeers.clear();
  return nullptr;
}

// ---- TCP ----

struct TcpSessionData {
  SipMessage message;
  const std::atomic<uint8_t>* serverStop = nullptr;
};

void FreeTcpSessionData(void* data) { delete static_cast<TcpSessionData*>(data); }

void SetupTcpSession(ServerSession* session, void* argument) {
  session->freePrivate = FreeTcpSessionData;
  (void)argument;
}

void* SipServerSession(void* argument) {
  ServerSession* session = static_cast<ServerSession*>(argument);
  TcpSessionData* data = static_cast<TcpSessionData*>(session->privateData);
  SipMessage* m = &data->message;
  BeginServerSession(session);
  uint8_t buffer[kSipServerReadBytes + 1];
  bool end = false;
  while (!end && (m->flags & SIP_MSG_END_SESSION) == 0) {
    if (session->stopFlag.load() || data->serverStop->load()) break;
    if (Elapsed(session->start) >= kSipServerSessionMs) break;
    const int32_t n = SocketRecvSome(session->socket, buffer, kSipServerReadBytes, 100);
    if (n < 0) break;
    int32_t offset = 0;
    while (offset < n) {
      bool complete = false;
      const int32_t used = ParseSipBytes(m, buffer + offset, n - offset, &complete);
      if (used < 0) {  // refused: the connection is closed
        end = true;
        break;
      }
      offset += used;
      if (!complete) break;
      for (const std::string& answer : AnswerSipRequest(m)) {
        const int32_t size = static_cast<int32_t>(answer.size());
        if (SocketSendTimed(session->socket, 5, 0, answer.data(), size) != size) end = true;
      }
      if (used == 0) break;
    }
  }
  EndServerSession(session);  // closes the connection
  UnregisterThreadLog();
  return nullptr;
}

int32_t SessionsFrom(uint32_t address) {
  int32_t n = 0;
  LockServerSessions();
  for (ServerSession* s = gTcpSessions; s != nullptr; s = s->next) {
    if (s->peerAddress == address) ++n;
  }
  UnlockServerSessions();
  return n;
}

int32_t CountTcpSessions(bool stop) {
  int32_t n = 0;
  LockServerSessions();
  for (ServerSession* s = gTcpSessions; s != nullptr; s = s->next) {
    if (stop) s->stopFlag.store(1);
    ++n;
  }
  UnlockServerSessions();
  return n;
}

void SipTcpServerRun(SipServer* server, SocketRecord* listener, uint16_t bound) {
  SocketSetNonBlocking(listener, 1);
  if (listen(listener->descriptor, kListenBacklog) != 0) {
    LogString("SIPTCPServerRun: listen failed on port\n");
    return;
  }
  LogPrintf("SIPTCPServerRun: listening on port %d\n", bound);
  server->boundPort.store(bound);
  while (!server->head.stopRequest.load()) {
    if (SelectReadable(listener->descriptor, 0, 100000) <= 0) continue;
    for (int32_t taken = 0; taken < kListenBacklog; ++taken) {
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      const int fd = accept4(listener->descriptor, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
      if (fd < 0) break;
      const uint32_t address = ntohl(peer.sin_addr.s_addr);
      if (SessionsFrom(address) >= kSipServerMaxSessionsPerClient) {
        close(fd);
        continue;
      }
      SocketRecord* connection = SocketAlloc();
      if (connection == nullptr) {
        close(fd);
        continue;
      }
      connection->descriptor = fd;
      connection->address = peer;
      SetNoSigPipe(fd);
      TcpSessionData* data = new (std::nothrow) TcpSessionData();
      if (data == nullptr) {
        SocketClose(connection);
        continue;
      }
      data->serverStop = &server->head.stopRequest;
      data->message.clientAddress = address;
      sockaddr_in local{};
      socklen_t localLength = sizeof local;
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0) {
        data->message.localAddress = ntohl(local.sin_addr.s_addr);
      }
      if (StartServerSession(connection, address, ntohs(peer.sin_port), bound, &gTcpSessions,
                             SipServerSession, "SIPServerSession", kSipServerSessionMs, data, 0,
                             SetupTcpSession, nullptr) == nullptr) {
        delete data;
      }
    }
  }
  const uint32_t waitStart = GetMsClock();
  while (CountTcpSessions(true) != 0 && Elapsed(waitStart) < kStopWaitMs) SleepMs(5);
}

void* SipServerRun(void* argument) {
  SipServer* server = static_cast<SipServer*>(argument);
  const bool udp = server->transport == SIP_TRANSPORT_UDP;
  SocketRecord* socket = udp ? SocketCreateBind(SOCK_DGRAM, IPPROTO_UDP, server->port, 1)
                             : SocketCreateBind(SOCK_STREAM, IPPROTO_TCP, server->port, 1);
  if (socket == nullptr) {
    LogString("SIPServerRun: failed to create socket\n");
  } else {
    server->socket = socket;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    uint16_t bound = server->port;
    if (getsockname(socket->descriptor, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
      bound = ntohs(local.sin_port);
    }
    ListenPortEntry* registered = RegisterListenPort(
        socket->descriptor, bound, udp ? LISTEN_PROTOCOL_UDP : LISTEN_PROTOCOL_TCP,
        ntohl(local.sin_addr.s_addr));
    if (udp) {
      server->boundPort.store(bound);
      SipUdpServerRun(server, socket, bound);
    } else {
      SipTcpServerRun(server, socket, bound);
    }
    if (registered != nullptr) UnregisterListenPort(registered);
    if (udp) PurgeProbeAnswers(socket->descriptor);  // none may leave later from a reused descriptor
    SocketClose(socket);
    server->socket = nullptr;
  }
  server->ended.store(1);
  server->head.running.store(0);
  UnregisterThreadLog();
  return nullptr;
}

EngineError TerminateLocked(SipServer* server) {
  if (!ValidServer(server)) return ERR_INVALID_HANDLE;
  TerminateHandleRun(&server->head, kServerTerminatingText, kServerTerminatedText, kServerTerminateStepMs);
  if (server->slot != nullptr && *server->slot == server) *server->slot = nullptr;
  server->head.tag = 0;
  delete server;
  return ERR_NONE;
}

EngineError CreateLocked(int32_t slotIndex, int32_t transport, SipServer** out, uint16_t port) {
  SipServer* current = gSlots[slotIndex];
  if (current != nullptr && current->port == port && port != 0 && current->transport == transport) {
    *out = current;
    return ERR_NONE;
  }
  if (current != nullptr) TerminateLocked(current);
  SipServer* server = new (std::nothrow) SipServer();
  if (server == nullptr) return ERR_NO_RESOURCE;
  server->head.tag = TAG_SIP_SERVER;
  server->port = port;
  server->transport = transport;
  server->slotIndex = slotIndex;
  server->slot = &gSlots[slotIndex];
  if (StartHandleThread(&server->head, SipServerRun, server, 0, nullptr) != ERR_NONE) {
    server->head.tag = 0;
    delete server;
    return ERR_THREAD_START;
  }
  gSlots[slotIndex] = server;
  *out = server;
  return ERR_NONE;
}

}  // namespace

EngineError CreateSipServer(SipServer** out, int32_t slotIndex, int32_t transport, uint16_t port,
                            int32_t echo) {
  if (out == nullptr || slotIndex < 0 || slotIndex > 1 ||
      (transport != SIP_TRANSPORT_TCP && transport != SIP_TRANSPORT_UDP)) {
    return ERR_INVALID_PARAM;
  }
  ApplyEchoArgument(echo);
  std::lock_guard<std::mutex> lock(gSlotMutex);
  return CreateLocked(slotIndex, transport, out, port);
}

EngineError TerminateSipServer(SipServer* server) {
  if (!ValidServer(server)) return ERR_INVALID_HANDLE;
  std::lock_guard<std::mutex> lock(gSlotMutex);
  return TerminateLocked(server);
}

void SetSipServerPort(int32_t slotIndex, int32_t transport, uint16_t port) {
  if (slotIndex < 0 || slotIndex > 1) return;
  std::lock_guard<std::mutex> lock(gSlotMutex);
  SipServer* current = gSlots[slotIndex];
  if (current != nullptr && current->port == port && current->transport == transport) return;
  if (current != nullptr) TerminateLocked(current);
  if (port != 0) {
    SipServer* created = nullptr;
    CreateLocked(slotIndex, transport, &created, port);
  }
}

void ApplySipServers(const ServerRecord* parent) {
  bool wanted = false;
  uint16_t port = 0;
  if (parent != nullptr) {
    wanted = ((parent->satelliteConfig.plugins >> SERVER_PLUGIN_VOIP) & 1u) != 0;
    port = parent->satelliteConfig.sipPort;
  }
  SetSipServerPort(0, SIP_TRANSPORT_TCP, wanted ? port : 0);
  SetSipServerPort(1, SIP_TRANSPORT_UDP, wanted ? port : 0);
}

uint16_t WaitSipServerListening(SipServer* server, uint32_t timeoutMs) {
  if (!ValidServer(server)) return 0;
  const uint32_t start = GetMsClock();
  while (server->boundPort.load() == 0 && !server->ended.load() && Elapsed(start) < timeoutMs) SleepMs(5);
  return server->boundPort.load();
}

// ---- In the server program ----------------------------------------------------------------------

namespace {

class SipFamily : public ServerFamily {
 public:
  ~SipFamily() override { Stop(); }
  const char* Name() const override { return "sip"; }
  const char* Usage() const override {
    return "  --sip-port N        SIP port, TCP and UDP (default: the satellite configuration's)\n";
  }
  int TakeOption(const std::string& word, const char* value) override {
    if (word != "--sip-port") return 0;
    return ParseServerPort(value, &port_) ? 2 : -1;
  }
  bool Start(const ServerProgramContext& context, std::vector<ServerListener>* opened,
             std::string* error) override {
    const int32_t port = port_ >= 0 ? port_ : context.parent->satelliteConfig.sipPort;
    // TCP first: with port 0 the UDP server takes the port TCP was given.
    if (CreateSipServer(&tcp_, 0, SIP_TRANSPORT_TCP, static_cast<uint16_t>(port), -1) != ERR_NONE) {
      *error = "cannot start the TCP SIP server";
      return false;
    }
    const uint16_t tcpPort = WaitSipServerListening(tcp_, 5000);
    if (tcpPort == 0 || CreateSipServer(&udp_, 1, SIP_TRANSPORT_UDP, tcpPort, -1) != ERR_NONE) {
      *error = "the SIP servers cannot listen on " + context.address;
      return false;
    }
    const uint16_t udpPort = WaitSipServerListening(udp_, 5000);
    if (udpPort == 0) {
      *error = "the UDP SIP server cannot listen on " + context.address;
      return false;
    }
    opened->push_back({"tcp", "tcp", tcpPort});
    opened->push_back({"udp", "udp", udpPort});
    return true;
  }
  void Stop() override {
    if (tcp_ != nullptr) TerminateSipServer(tcp_);
    if (udp_ != nullptr) TerminateSipServer(udp_);
    tcp_ = udp_ = nullptr;
  }

 private:
  int32_t port_ = -1;
  SipServer* tcp_ = nullptr;
  SipServer* udp_ = nullptr;
};

}  // namespace

std::unique_ptr<ServerFamily> MakeSipFamily() { return std::make_unique<SipFamily>(); }
