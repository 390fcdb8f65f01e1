#include "engine/agent/servers/voip_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "engine/agent/server_program.h"
#include "engine/agent/servers/firewall_responder.h"
#include "engine/agent/servers/server_sessions.h"
#include "engine/agent/servers/sip_server.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/listen_registry.h"
#include "engine/runtime/log.h"
#include "engine/runtime/server_config.h"
#include "engine/runtime/socket.h"
#include "engine/runtime/stream.h"

namespace {

constexpr uint16_t kStartUp = 1, kUpStarted = 2, kData = 3, kPageRequest = 4, kPage = 5;
constexpr uint16_t kStartDown = 4097, kDownStarted = 4098;
constexpr int32_t kPageEntries = 256;
constexpr int32_t kPageStreamBytes = 1044;
constexpr uint32_t kStopWaitMs = 10000;

std::mutex gSlotMutex;
VoipServer* gSlots[2] = {nullptr, nullptr};
ServerSession* gSessions[2] = {nullptr, nullptr};  // downstream, upstream
// Firewall probes that reach a VoIP or SIP port are the firewall responder's.
int32_t ForwardToFirewallResponder(const uint8_t* bytes, int32_t length, const ServerPeer* peer) {
  return FirewallProbeHook(peer, bytes, length);
}
std::atomic<VoipSipProbeHookFn> gProbeHook{ForwardToFirewallResponder};
std::atomic<VoipSessionStartHookFn> gStartHook{nullptr};

uint32_t Elapsed(uint32_t since) { return GetMsClock() - since; }

bool ValidServer(const VoipServer* server) {
  return CheckHandle(server, TAG_VOIP_SERVER) != nullptr;
}

// One non-data datagram handed from the listener to the session thread.
struct PendingDatagram {
  int32_t length;
  uint8_t bytes[kVoipServerReadBytes];
};

struct VoipServerSession {
  ServerPeer peer{};
  std::atomic<uint64_t> key{0};  // word A in the low half
  uint32_t packetCount = 0;
  uint32_t packetsPerSecond = 0;
  uint32_t duration = 0;
  uint32_t bytesPerPacket = 0;
  uint16_t dscp = 0;
  std::atomic<uint32_t> start{0};
  std::atomic<uint8_t> started{0};
  std::atomic<uint32_t>* arrival = nullptr;  // ms since start + 1; 0 = not received
  uint32_t lastEmptyPage = 0;
  uint8_t emptyPageSent = 0;
  std::atomic<PendingDatagram*> pending{nullptr};
  const std::atomic<uint8_t>* serverStop = nullptr;
};

void FreeVoipServerSession(void* data) {
  VoipServerSession* s = static_cast<VoipServerSession*>(data);
  if (s == nullptr) return;
  delete[] s->arrival;
  delete s->pending.exchange(nullptr);
  delete s;
}

uint64_t Key(uint32_t a, uint32_t b) { return static_cast<uint64_t>(b) << 32 | a; }

void WriteHead(DataOutputStream* s, uint16_t type, uint64_t key) {
  DataOutWriteUInt16(s, type);
  DataOutWriteUInt32(s, static_cast<uint32_t>(key));
  DataOutWriteUInt32(s, static_cast<uint32_t>(key >> 32));
}

bool ReadHead(DataInputStream* in, const uint8_t* bytes, int32_t n, uint16_t* type, uint64_t* key) {
  InitDataInputStream(in, bytes, static_cast<uint32_t>(n));
  uint32_t a = 0, b = 0;
  if (!DataInReadUInt16(in, type) || !DataInReadUInt32(in, &a) || !DataInReadUInt32(in, &b)) return false;
  *key = Key(a, b);
  return true;
}

void SendShort(VoipServerSession* s, uint16_t type) {
  uint8_t buffer[10];
  DataOutputStream out{buffer, 0, sizeof buffer};
  WriteHead(&out, type, s->key.load());
  SendToPeer(&s->peer, buffer, out.position);
}

bool SessionStopping(ServerSession* session, VoipServerSession* s) {
  return session->stopFlag.load() != 0 || (s->serverStop != nullptr && s->serverStop->load() != 0);
}

// A report page: the arrival entries of packets page x 256 onward; the count of entries.
int32_t SendVoipReportPage(VoipServerSession* s, uint32_t page) {
  uint8_t buffer[kPageStreamBytes];
  DataOutputStream out{buffer, 0, sizeof buffer};
  WriteHead(&out, kPage, s->key.load());
  DataOutWriteUInt32(&out, page);
  const uint64_t first = static_cast<uint64_t>(page) * kPageEntries;
  int32_t entries = 0;
  for (uint64_t i = first; i < s->packetCount && entries < kPageEntries; ++i, ++entries) {
    const uint32_t v = s->arrival[i].load(std::memory_order_relaxed);
    DataOutWriteUInt32(&out, v == 0 ? 0xFFFFFFFFu : v);
  }
  SendToPeer(&s->peer, buffer, out.position);
  return entries;
}

void ProcessVoipUpstreamDatagram(VoipServerSession* s, const uint8_t* bytes, int32_t n) {
  DataInputStream in;
  uint16_t type = 0;
  uint64_t key = 0;
  if (!ReadHead(&in, bytes, n, &type, &key)) return;
  if (type == kStartUp) {  // the client's retry: its key, and the answer again
    s->key.store(key);
    SendShort(s, kUpStarted);
    return;
  }
  if (key != s->key.load()) return;
  if (type == kData) {
    uint32_t zero = 0, index = 0;
    if (!DataInReadUInt32(&in, &zero) || !DataInReadUInt32(&in, &index)) return;
    if (index >= s->packetCount || s->started.load() == 0) return;
    s->arrival[index].store(Elapsed(s->start.load()) + 1, std::memory_order_relaxed);
    return;
  }
  if (type == kPageRequest) {
    uint32_t page = 0;
    if (!DataInReadUInt32(&in, &page)) return;
    if (SendVoipReportPage(s, page) == 0) {
      s->lastEmptyPage = GetMsClock();
      s->emptyPageSent = 1;
    }
  }
}

// The pending datagram, taken over from the listener.
PendingDatagram* TakePending(VoipServerSession* s) { return s->pending.exchange(nullptr); }

void* VoipUpServerThread(void* argument) {
  ServerSession* session = static_cast<ServerSession*>(argument);
  VoipServerSession* s = static_cast<VoipServerSession*>(session->privateData);
  const uint32_t window = s->duration * 1000u + kVoipServerWindowExtraMs;
  BeginServerSession(session);
  s->start.store(GetMsClock());
  s->started.store(1);
  SendShort(s, kUpStarted);
  while (Elapsed(s->start.load()) < window && !SessionStopping(session, s)) {
    if (s->emptyPageSent && Elapsed(s->lastEmptyPage) > kVoipServerEndAfterEmptyPageMs) break;
    if (PendingDatagram* p = TakePending(s)) {
      ProcessVoipUpstreamDatagram(s, p->bytes, p->length);
      delete p;
    }
    SleepMs(1);
  }
  session->stopFlag.store(1);  // the listener drops what still comes
  EndServerSession(session);
  UnregisterThreadLog();
  return nullptr;
}

void* VoipDownServerThread(void* argument) {
  ServerSession* session = static_cast<ServerSession*>(argument);
  VoipServerSession* s = static_cast<VoipServerSession*>(session->privateData);
  const uint32_t total = s->duration * s->packetsPerSecond;
  const uint32_t length = s->bytesPerPacket > 22 ? s->bytesPerPacket : 22;
  uint8_t buffer[kVoipServerMaxBytes + 32];
  BeginServerSession(session);
  SendShort(s, kDownStarted);
  s->start.store(GetMsClock());
  const uint8_t* filler = GetRandomBuffer(static_cast<int32_t>(length));
  for (uint32_t i = 0; i < total && !SessionStopping(session, s); ++i) {
    const uint64_t due = static_cast<uint64_t>(i) * 1000u / s->packetsPerSecond;
    while (Elapsed(s->start.load()) < due && !SessionStopping(session, s)) {
      if (PendingDatagram* p = TakePending(s)) {
        uint16_t type = 0;
        uint64_t key = 0;
        DataInputStream in;
        // A repeated start (its answer was lost) is answered again.
        if (ReadHead(&in, p->bytes, p->length, &type, &key) && type == kStartDown &&
            key == s->key.load()) {
          SendShort(s, kDownStarted);
        }
        delete p;
      }
      SleepMs(1);
    }
    if (SessionStopping(session, s)) break;
    if (filler != nullptr) memcpy(buffer, filler, length);
    DataOutputStream out{buffer, 0, static_cast<int32_t>(sizeof buffer)};
    WriteHead(&out, kData, s->key.load());
    DataOutWriteUInt32(&out, 0);
    DataOutWriteUInt32(&out, Elapsed(s->start.load()));
    DataOutWriteUInt32(&out, i);
    SendToPeer(&s->peer, buffer, static_cast<int32_t>(length));
  }
  session->stopFlag.store(1);
  EndServerSession(session);
  UnregisterThreadLog();
  return nullptr;
}

void SetupSession(ServerSession* session, void* argument) {
  session->freePrivate = FreeVoipServerSession;
  (void)argument;
}

void StartSession(VoipServer* server, ServerSession** list, VoipServerSession* s,
                  EngineThreadFn body, const char* failText) {
  s->serverStop = &server->head.stopRequest;
  if (VoipSessionStartHookFn hook = gStartHook.load()) {
    hook(list, &s->peer, s, FreeVoipServerSession);
    return;
  }
  ServerSession* session = StartServerSession(server->socket, s->peer.peerAddress, s->peer.peerPort,
                                              s->peer.localPort, list, body, "VoipSession", 0, s,
                                              SERVER_SESSION_SHARED_SOCKET, SetupSession, nullptr);
  if (session == nullptr) {
    LogString(failText);
    FreeVoipServerSession(s);
  }
}

void StartVoipUpstreamSession(VoipServer* server, const uint8_t* bytes, int32_t n,
                              const ServerPeer* peer) {
  DataInputStream in;
  uint16_t type = 0;
  uint64_t key = 0;
  uint32_t zero = 0, count = 0, duration = 0, bpp = 0;
  if (!ReadHead(&in, bytes, n, &type, &key) || type != kStartUp || !DataInReadUInt32(&in, &zero) ||
      !DataInReadUInt32(&in, &count) || !DataInReadUInt32(&in, &duration) ||
      !DataInReadUInt32(&in, &bpp)) {
    return;
  }
  if (count > kVoipServerMaxPackets || duration > kVoipServerMaxDurationS) return;
  VoipServerSession* s = new (std::nothrow) VoipServerSession();
  if (s == nullptr) {
    LogString("Failed to start VoIP upload server thread\n");
    return;
  }
  s->peer = *peer;
  s->key.store(key);
  s->packetCount = count;
  s->duration = duration;
  s->bytesPerPacket = bpp;
  if (count > 0) {
    s->arrival = new (std::nothrow) std::atomic<uint32_t>[count];
    if (s->arrival == nullptr) {
      LogString("Failed to start VoIP upload server thread\n");
      delete s;
      return;
    }
    for (uint32_t i = 0; i < count; ++i) s->arrival[i].store(0, std::memory_order_relaxed);
  }
  StartSession(server, &gSessions[VOIP_SERVER_UPSTREAM], s, VoipUpServerThread,
               "Failed to start VoIP upload server thread\n");
}

uint32_t MaxPps() {
  uint32_t max = kServerDefaultVoipMaxPps;
  ServerRecord* parent = CopyParentServer();
  if (parent != nullptr) {
    if (parent->satelliteConfig.voipMaxPps != 0) max = parent->satelliteConfig.voipMaxPps;
    DeleteServerRecord(parent);
  }
  return max;
}

void StartVoipDownstreamSession(VoipServer* server, const uint8_t* bytes, int32_t n,
                                const ServerPeer* peer) {
  DataInputStream in;
  uint16_t type = 0;
  uint64_t key = 0;
  uint32_t bpp = 0, duration = 0, pps = 0;
  uint16_t dscp = 0;
  if (!ReadHead(&in, bytes, n, &type, &key) || type != kStartDown || !DataInReadUInt32(&in, &bpp) ||
      !DataInReadUInt32(&in, &duration) || !DataInReadUInt32(&in, &pps)) {
    return;
  }
  if (!DataInReadUInt16(&in, &dscp)) dscp = 0;  // the field is optional
  // A spoofable request must not start an unbounded stream.
  if (pps == 0 || pps > MaxPps() || duration > kVoipServerMaxDurationS ||
      static_cast<uint64_t>(pps) * duration > kVoipServerMaxPackets || bpp > kVoipServerMaxBytes) {
    return;
  }
  VoipServerSession* s = new (std::nothrow) VoipServerSession();
  if (s == nullptr) {
    LogPrintf("Failed to start VoIP server thread. PktType:%d PktLen:%d\n", 0, n);
    return;
  }
  s->peer = *peer;
  s->key.store(key);
  s->bytesPerPacket = bpp;
  s->duration = duration;
  s->packetsPerSecond = pps;
  s->dscp = dscp;
  StartSession(server, &gSessions[VOIP_SERVER_DOWNSTREAM], s, VoipDownServerThread,
               "Failed to start VoIP server thread. PktType:0\n");
}

int32_t CountSessionsOnSocket(ServerSession** list, const SocketRecord* socket, bool stop) {
  int32_t n = 0;
  LockServerSessions();
  for (ServerSession* s = *list; s != nullptr; s = s->next) {
    if (socket != nullptr && s->socket != socket) continue;
    if (stop) s->stopFlag.store(1);
    ++n;
  }
  UnlockServerSessions();
  return n;
}

void* VoipServerRun(void* argument) {
  VoipServer* server = static_cast<VoipServer*>(argument);
  SocketRecord* socket = SocketCreateBind(SOCK_DGRAM, IPPROTO_UDP, server->port, 1);
  ListenPortEntry* registered = nullptr;
  ServerSession** list = &gSessions[server->slotIndex];
  if (socket == nullptr) {
    LogString("VoIPServerRun: failed to create socket\n");
  } else {
    server->socket = socket;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    uint16_t bound = server->port;
    if (getsockname(socket->descriptor, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
      bound = ntohs(local.sin_port);
    }
    registered = RegisterListenPort(socket->descriptor, bound, LISTEN_PROTOCOL_UDP,
                                    ntohl(local.sin_addr.s_addr));
    LogPrintf("VoIPServerRun: listening on port %d\n", bound);
    server->boundPort.store(bound);
    uint8_t buffer[kVoipServerReadBytes];
    while (!server->head.stopRequest.load()) {
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      const int32_t n = RecvFromTimed(socket->descriptor, 0, 100000, buffer, sizeof buffer, &from,
                                      &fromLength);
      if (n <= 0) continue;
      ServerPeer peer{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port), bound, socket};
      HandleVoipServerDatagram(server, buffer, n, &peer);
    }
    // The streams end before the socket they send on is closed.
    const uint32_t waitStart = GetMsClock();
    while (CountSessionsOnSocket(list, socket, true) != 0 && Elapsed(waitStart) < kStopWaitMs) {
      SleepMs(5);
    }
    if (registered != nullptr) UnregisterListenPort(registered);
    if (CountSessionsOnSocket(list, socket, false) == 0) {
      PurgeProbeAnswers(socket->descriptor);  // none may leave later from a reused descriptor
      SocketClose(socket);
    } else {
      LogString("VoIPServerRun: sessions still running; socket left open\n");
    }
  }
  server->ended.store(1);
  server->head.running.store(0);
  UnregisterThreadLog();
  return nullptr;
}

EngineError TerminateLocked(VoipServer* server) {
  if (!ValidServer(server)) return ERR_INVALID_HANDLE;
  TerminateHandleRun(&server->head, kServerTerminatingText, kServerTerminatedText, kServerTerminateStepMs);
  if (server->slot != nullptr && *server->slot == server) *server->slot = nullptr;
  server->head.tag = 0;
  delete server;
  return ERR_NONE;
}

EngineError CreateLocked(int32_t slotIndex, VoipServer** out, uint16_t port) {
  VoipServer* current = gSlots[slotIndex];
  if (current != nullptr && current->port == port && port != 0) {
    *out = current;
    return ERR_NONE;
  }
  if (current != nullptr) TerminateLocked(current);
  VoipServer* server = new (std::nothrow) VoipServer();
  if (server == nullptr) return ERR_NO_RESOURCE;
  server->head.tag = TAG_VOIP_SERVER;
  server->port = port;
  server->slotIndex = slotIndex;
  server->slot = &gSlots[slotIndex];
  if (StartHandleThread(&server->head, VoipServerRun, server, 0, nullptr) != ERR_NONE) {
    server->head.tag = 0;
    delete server;
    return ERR_THREAD_START;
  }
  gSlots[slotIndex] = server;
  *out = server;
  return ERR_NONE;
}

}  // namespace

void SetVoipSipProbeHook(VoipSipProbeHookFn hook) { gProbeHook.store(hook); }
void SetVoipSessionStartHookForTest(VoipSessionStartHookFn hook) { gStartHook.store(hook); }
VoipSipProbeHookFn GetVoipSipProbeHook() { return gProbeHook.load(); }

void HandleVoipServerDatagram(VoipServer* server, const uint8_t* bytes, int32_t length,
                              const ServerPeer* peer) {
  if (!ValidServer(server) || bytes == nullptr || peer == nullptr) return;
  if (VoipSipProbeHookFn hook = gProbeHook.load()) {
    if (hook(bytes, length, peer) != 0) return;
  }
  if (length < kVoipServerMinDatagram) return;
  const bool upstream = server->slotIndex == VOIP_SERVER_UPSTREAM;
  ServerSession** list = &gSessions[upstream ? VOIP_SERVER_UPSTREAM : VOIP_SERVER_DOWNSTREAM];
  const uint16_t type = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
  ServerSession* session = FindServerSessionByPeer(list, peer->peerAddress, peer->peerPort, peer->localPort);
  if (session != nullptr) {
    VoipServerSession* s = static_cast<VoipServerSession*>(session->privateData);
    if (session->stopFlag.load() == 0 && s != nullptr) {
      if (type == kData) {
        if (upstream) ProcessVoipUpstreamDatagram(s, bytes, length);
      } else if (length <= kVoipServerReadBytes) {
        PendingDatagram* p = new (std::nothrow) PendingDatagram();
        if (p != nullptr) {
          p->length = length;
          memcpy(p->bytes, bytes, static_cast<size_t>(length));
          PendingDatagram* expected = nullptr;
          if (!s->pending.compare_exchange_strong(expected, p)) delete p;  // slot taken: dropped
        }
      }
    }
    ReleaseServerSession(session);
    return;
  }
  if (upstream && type == kStartUp) {
    StartVoipUpstreamSession(server, bytes, length, peer);
  } else if (!upstream && type == kStartDown) {
    StartVoipDownstreamSession(server, bytes, length, peer);
  }
}

EngineError CreateVoipServer(int32_t slotIndex, VoipServer** out, uint16_t port, int32_t echo) {
  if (slotIndex < 0 || slotIndex > 1 || out == nullptr) return ERR_INVALID_PARAM;
  ApplyEchoArgument(echo);
  std::lock_guard<std::mutex> lock(gSlotMutex);
  return CreateLocked(slotIndex, out, port);
}

EngineError TerminateVoipServer(VoipServer* server) {
  if (!ValidServer(server)) return ERR_INVALID_HANDLE;
  std::lock_guard<std::mutex> lock(gSlotMutex);
  return TerminateLocked(server);
}

void SetVoipServerPort(int32_t slotIndex, uint16_t port) {
  if (slotIndex < 0 || slotIndex > 1) return;
  std::lock_guard<std::mutex> lock(gSlotMutex);
  VoipServer* current = gSlots[slotIndex];
  if (current != nullptr && current->port == port) return;
  if (current != nullptr) TerminateLocked(current);
  if (port != 0) {
    VoipServer* created = nullptr;
    CreateLocked(slotIndex, &created, port);
  }
}

void ApplyVoipServers(const ServerRecord* parent) {
  ApplySipServers(parent);
  bool wanted = false;
  uint16_t port = 0, uploadPort = 0;
  if (parent != nullptr) {
    const ServerConfig& sat = parent->satelliteConfig;
    wanted = ((sat.plugins >> SERVER_PLUGIN_VOIP) & 1u) != 0;
    port = sat.voipPort;
    uploadPort = sat.voipUploadPort;
  }
  SetVoipServerPort(VOIP_SERVER_DOWNSTREAM, wanted ? uploadPort : 0);
  SetVoipServerPort(VOIP_SERVER_UPSTREAM, wanted ? port : 0);
}

uint16_t WaitVoipServerListening(VoipServer* server, uint32_t timeoutMs) {
  if (!ValidServer(server)) return 0;
  const uint32_t start = GetMsClock();
  while (server->boundPort.load() == 0 && !server->ended.load() && Elapsed(start) < timeoutMs) SleepMs(5);
  return server->boundPort.load();
}

VoipServer* GetVoipServer(int32_t slotIndex) {
  if (slotIndex < 0 || slotIndex > 1) return nullptr;
  std::lock_guard<std::mutex> lock(gSlotMutex);
  return gSlots[slotIndex];
}

int32_t CountVoipServerSessions(int32_t slotIndex) {
  if (slotIndex < 0 || slotIndex > 1) return 0;
  return CountServerSessions(&gSessions[slotIndex]);
}

// ---- In the server program ----------------------------------------------------------------------

namespace {

class VoipFamily : public ServerFamily {
 public:
  ~VoipFamily() override { Stop(); }
  const char* Name() const override { return "voip"; }
  const char* Usage() const override {
    return "  --voip-port N        VoIP upstream port, UDP (default: the satellite configuration's)\n"
           "  --voip-upload-port N VoIP downstream port, UDP (default: the satellite configuration's)\n";
  }
  int TakeOption(const std::string& word, const char* value) override {
    int32_t* port = word == "--voip-port" ? &port_ : word == "--voip-upload-port" ? &uploadPort_ : nullptr;
    if (port == nullptr) return 0;
    return ParseServerPort(value, port) ? 2 : -1;
  }
  bool Start(const ServerProgramContext& context, std::vector<ServerListener>* opened,
             std::string* error) override {
    const ServerConfig& sat = context.parent->satelliteConfig;
    const int32_t port = port_ >= 0 ? port_ : sat.voipPort;
    const int32_t upload = uploadPort_ >= 0 ? uploadPort_ : sat.voipUploadPort;
    if (CreateVoipServer(VOIP_SERVER_UPSTREAM, &up_, static_cast<uint16_t>(port), -1) != ERR_NONE ||
        CreateVoipServer(VOIP_SERVER_DOWNSTREAM, &down_, static_cast<uint16_t>(upload), -1) != ERR_NONE) {
      *error = "cannot start the VoIP servers";
      return false;
    }
    const uint16_t boundUp = WaitVoipServerListening(up_, 5000);
    const uint16_t boundDown = WaitVoipServerListening(down_, 5000);
    if (boundUp == 0 || boundDown == 0) {
      *error = "the VoIP servers cannot listen on " + context.address;
      return false;
    }
    opened->push_back({"upstream", "udp", boundUp});
    opened->push_back({"downstream", "udp", boundDown});
    return true;
  }
  void Stop() override {
    if (up_ != nullptr) TerminateVoipServer(up_);
    if (down_ != nullptr) TerminateVoipServer(down_);
    up_ = down_ = nullptr;
  }

 private:
  int32_t port_ = -1, uploadPort_ = -1;
  VoipServer* up_ = nullptr;
  VoipServer* down_ = nullptr;
};

}  // namespace

std::unique_ptr<ServerFamily> MakeVoipFamily() { return std::make_unique<VoipFamily>(); }
