#include "engine/agent/servers/server_sessions.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine/agent/servers/tcp_speed_server.h"
#include "engine/runtime/log.h"
#include "engine/runtime/server_config.h"
#include "engine/runtime/socket.h"
#include "engine/runtime/stream.h"

namespace {

std::mutex gRegistryMutex;
std::atomic<uint32_t> gActiveCount{0};
std::atomic<uint32_t> gHighestCount{0};
uint32_t gIdCounter = 0;  // under gRegistryMutex
std::atomic<uint32_t> gTicketsGranted{0};

void NoteHighest(uint32_t count) {
  uint32_t seen = gHighestCount.load();
  while (count > seen && !gHighestCount.compare_exchange_weak(seen, count)) {
  }
}

// Takes one of the kMaxServerSessions slots, or fails when all are taken; the check and the
// increment are one step, so bursts from many listener threads cannot pass the limit.
bool ReserveActiveSlot() {
  uint32_t count = gActiveCount.load();
  do {
    if (count >= kMaxServerSessions) return false;
  } while (!gActiveCount.compare_exchange_weak(count, count + 1));
  NoteHighest(count + 1);
  return true;
}

void ReleaseActiveSlot() {
  uint32_t count = gActiveCount.load();
  while (count > 0 && !gActiveCount.compare_exchange_weak(count, count - 1)) {
  }
}

uint32_t NextIdLocked() {
  ++gIdCounter;
  if (gIdCounter == 0) gIdCounter = 1;
  return gIdCounter;
}

void LinkLocked(ServerSession* session, ServerSession** list) {
  session->owner = list;
  if (list == nullptr) return;
  session->next = *list;
  *list = session;
}

void UnlinkLocked(ServerSession* session) {
  if (session->owner == nullptr) return;
  for (ServerSession** link = session->owner; *link != nullptr; link = &(*link)->next) {
    if (*link == session) {
      *link = session->next;
      break;
    }
  }
  session->next = nullptr;
  session->owner = nullptr;
}

void CloseSocketOf(ServerSession* session) {
  SocketRecord* socket = session->socket;
  session->socket = nullptr;
  if (socket != nullptr && !session->sharedSocket) SocketClose(socket);
}

void FreeSession(ServerSession* session) {
  if (session->socket != nullptr && !session->closed.load()) {
    session->closed.store(1);
    CloseSocketOf(session);
  }
  SocketRecord* reply = session->replySocket.exchange(nullptr);
  if (reply != nullptr) SocketClose(reply);
  free(session->table);
  session->table = nullptr;
  if (session->privateData != nullptr) {
    if (session->freePrivate != nullptr) {
      session->freePrivate(session->privateData);
    } else {
      free(session->privateData);
    }
  }
  delete session;
}

ServerSession* NewSession() {
  ServerSession* session = new (std::nothrow) ServerSession();
  if (session == nullptr) return nullptr;
  session->references.store(1);
  return session;
}

}  // namespace

// ---- Sessions ------------------------------------------------------------------------------------

ServerSession* StartServerSession(SocketRecord* socket, uint32_t peerAddress, uint32_t peerPort,
                                  uint32_t extraWord, ServerSession** list, EngineThreadFn body,
                                  const char* threadName, uint32_t timeoutMs, void* privateData,
                                  uint32_t flags, ServerSessionSetupFn setup,
                                  void* setupArgument) {
  (void)threadName;
  bool shared = (flags & SERVER_SESSION_SHARED_SOCKET) != 0;
  auto refuse = [&]() -> ServerSession* {
    if (socket != nullptr && !shared) SocketClose(socket);
    return nullptr;
  };
  if (body == nullptr) return refuse();
  if (!ReserveActiveSlot()) return refuse();
  ServerSession* session = NewSession();
  if (session == nullptr) {
    ReleaseActiveSlot();
    return refuse();
  }
  session->counted = 1;
  session->sharedSocket = shared ? 1 : 0;
  session->socket = socket;
  session->peerAddress = peerAddress;
  session->peerPort = peerPort;
  session->extraWord = extraWord;
  session->timeout = timeoutMs != 0 ? timeoutMs : kServerSessionDefaultTimeoutMs;
  session->privateData = privateData;
  session->active.store(1);
  session->body = body;
  if (setup != nullptr) setup(session, setupArgument);
  {
    std::lock_guard<std::mutex> lock(gRegistryMutex);
    session->id = NextIdLocked();
    LinkLocked(session, list);
  }
  if (StartEngineThread(body, session, 0, nullptr) == 0) {
    // Nothing may stay registered for a thread that never ran.
    LogString("StartServerSession: failed to start session thread\n");
    {
      std::lock_guard<std::mutex> lock(gRegistryMutex);
      UnlinkLocked(session);
    }
    session->active.store(0);
    ReleaseActiveSlot();
    session->socket = nullptr;
    session->privateData = nullptr;  // still the caller's: it sees null and keeps it
    ReleaseServerSession(session);
    return refuse();
  }
  return session;
}

ServerSession* AllocServerSession(ServerSession** list) {
  ServerSession* session = NewSession();
  if (session == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(gRegistryMutex);
  session->id = NextIdLocked();
  LinkLocked(session, list);
  return session;
}

void BeginServerSession(ServerSession* session) {
  if (session == nullptr) return;
  if (session->socket != nullptr && !session->sharedSocket) {
    uint32_t peer = GetPeerIp(session->socket);
    if (peer != 0) session->peerAddress = peer;
  }
  if (!session->counted) {
    session->counted = 1;
    NoteHighest(gActiveCount.fetch_add(1) + 1);
  }
  session->start = GetMsClock();
  session->active.store(1);
}

void CloseServerSessionSocket(ServerSession* session) {
  if (session == nullptr) return;
  uint8_t expected = 0;
  if (session->closed.compare_exchange_strong(expected, 1)) CloseSocketOf(session);
}

void EndServerSession(ServerSession* session) {
  if (session == nullptr) return;
  uint8_t expected = 0;
  if (!session->ended.compare_exchange_strong(expected, 1)) return;
  session->active.store(0);
  CloseServerSessionSocket(session);
  {
    std::lock_guard<std::mutex> lock(gRegistryMutex);
    UnlinkLocked(session);
  }
  if (session->counted) {
    session->counted = 0;
    ReleaseActiveSlot();
  }
  ReleaseServerSession(session);
}

void ReleaseServerSession(ServerSession* session) {
  if (session == nullptr) return;
  if (session->references.fetch_sub(1) == 1) FreeSession(session);
}

namespace {

template <typename Match>
ServerSession* FindLocked(ServerSession** list, Match match) {
  if (list == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(gRegistryMutex);
  for (ServerSession* s = *list; s != nullptr; s = s->next) {
    if (match(s)) {
      s->references.fetch_add(1);
      return s;
    }
  }
  return nullptr;
}

}  // namespace

ServerSession* FindServerSessionByPeer(ServerSession** list, uint32_t peerAddress,
                                       uint32_t peerPort, uint32_t extraWord) {
  return FindLocked(list, [&](const ServerSession* s) {
    return s->peerAddress == peerAddress && s->peerPort == peerPort && s->extraWord == extraWord;
  });
}

ServerSession* FindServerSessionById(ServerSession** list, uint64_t transferId) {
  return FindLocked(list, [&](const ServerSession* s) { return s->transferId.load() == transferId; });
}

ServerSession* FindServerSessionBySocket(ServerSession** list, const SocketRecord* socket) {
  return FindLocked(list, [&](const ServerSession* s) {
    return !s->closed.load() && s->socket == socket;
  });
}

int32_t CountServerSessions(ServerSession** list) {
  if (list == nullptr) return 0;
  std::lock_guard<std::mutex> lock(gRegistryMutex);
  int32_t n = 0;
  for (ServerSession* s = *list; s != nullptr; s = s->next) ++n;
  return n;
}

void LockServerSessions() { gRegistryMutex.lock(); }
void UnlockServerSessions() { gRegistryMutex.unlock(); }

uint32_t GetActiveServerSessionCount() { return gActiveCount.load(); }
uint32_t GetHighestServerSessionCount() { return gHighestCount.load(); }

void SetServerSessionIdCounterForTest(uint32_t counter) {
  std::lock_guard<std::mutex> lock(gRegistryMutex);
  gIdCounter = counter;
}

uint32_t GetTicketsGranted() { return gTicketsGranted.load(); }
void AddTicketGranted() { gTicketsGranted.fetch_add(1); }

// ---- UDP replies ---------------------------------------------------------------------------------

int32_t SendToPeer(const ServerPeer* peer, const void* bytes, int32_t length) {
  if (peer == nullptr || length < 0) return 0;
  if (peer->socket == nullptr) return length == 0 ? 1 : 0;
  if (length > 0 && bytes == nullptr) return 0;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(peer->peerAddress);
  to.sin_port = htons(peer->peerPort);
  ssize_t sent = sendto(peer->socket->descriptor, bytes, static_cast<size_t>(length), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&to), sizeof to);
  return sent == static_cast<ssize_t>(length) ? 1 : 0;
}

int32_t SendStreamToPeer(const ServerPeer* peer, const DataOutputStream* stream) {
  if (stream == nullptr) return 0;
  return SendToPeer(peer, stream->data, stream->position);
}

int32_t SendStreamToSessionPeer(ServerSession* session, DataOutputStream* stream) {
  if (stream == nullptr) return 0;
  int32_t result = 0;
  if (session != nullptr) {
    ServerPeer peer{};
    peer.peerAddress = session->peerAddress;
    peer.peerPort = static_cast<uint16_t>(session->peerPort);
    peer.localPort = static_cast<uint16_t>(session->extraWord);
    peer.socket = session->socket;
    result = SendStreamToPeer(&peer, stream);
  }
  DeleteDataOutputStream(stream);
  return result;
}

// ---- Server-mode controller --------------------------------------------------------------------

namespace {

std::mutex gHooksMutex;
ServerModeHooks gHooks{};

std::atomic<uint8_t> gControllerBusy{0};
bool gControllerRan = false;  // the fields below belong to the pass holding gControllerBusy
uint32_t gControllerTick = 0;
uint32_t gControllerMode = 0;

std::mutex gHashMutex;
char gSatelliteHash[kSatelliteHashMax + 1] = {0};

ServerModeHooks CopyHooks() {
  std::lock_guard<std::mutex> lock(gHooksMutex);
  return gHooks;
}

bool Offers(const ServerConfig& config, uint32_t bit) { return (config.plugins >> bit) & 1u; }

}  // namespace

void SetServerModeHooks(const ServerModeHooks* hooks) {
  std::lock_guard<std::mutex> lock(gHooksMutex);
  gHooks = hooks != nullptr ? *hooks : ServerModeHooks{};
}

void ResetServerModeController() {
  uint8_t expected = 0;
  // A pass in progress keeps its notes; the next one after it runs anyway.
  while (!gControllerBusy.compare_exchange_weak(expected, 1)) {
    expected = 0;
    SleepMs(1);
  }
  gControllerRan = false;
  gControllerTick = 0;
  gControllerMode = 0;
  gControllerBusy.store(0);
}

void ApplyServerMode() {
  // Passes come from the scheduler and from the managing server's replies; one at a time, and a
  // pass that finds another running leaves the work to it.
  uint8_t expected = 0;
  if (!gControllerBusy.compare_exchange_strong(expected, 1)) return;
  ServerModeHooks hooks = CopyHooks();
  ServerRecord* parent = GetParentServer();
  if (parent == nullptr || (parent->host == nullptr && parent->state == SERVER_STATE_NONE)) {
    gControllerBusy.store(0);
    return;
  }
  uint32_t mode = hooks.getServerMode != nullptr ? hooks.getServerMode() : SERVER_MODE_OFF;
  uint32_t now = GetMsClock();
  if (gControllerRan && mode == gControllerMode) {
    uint32_t interval = (parent->flags & SERVER_FLAG_SATELLITE_FETCHED) ? kServerModeRecheckFetchedMs
                                                                        : kServerModeRecheckMs;
    if (static_cast<uint32_t>(now - gControllerTick) < interval) {
      gControllerBusy.store(0);
      return;
    }
  }
  gControllerRan = true;
  gControllerTick = now;
  gControllerMode = mode;
  if (mode != SERVER_MODE_OFF && FetchSatelliteConfig(parent) == 0) {
    gControllerBusy.store(0);
    return;
  }
  ServerRecord* copy = CopyParentServer();
  if (copy == nullptr) {
    gControllerBusy.store(0);
    return;
  }
  const ServerConfig& sat = copy->satelliteConfig;
  bool on = mode != SERVER_MODE_OFF;

  ApplyTcpSpeedServers(copy, mode);

  bool voip = on && Offers(sat, SERVER_PLUGIN_VOIP);
  if (hooks.setSipServerPort != nullptr) {
    uint16_t port = voip ? sat.sipPort : 0;
    hooks.setSipServerPort(0, 0, port);
    hooks.setSipServerPort(1, 1, port);
  }
  if (hooks.setVoipServerPort != nullptr) {
    hooks.setVoipServerPort(0, voip ? sat.voipUploadPort : 0);
    hooks.setVoipServerPort(1, voip ? sat.voipPort : 0);
  }
  bool capacity = on && Offers(sat, SERVER_PLUGIN_CAPACITY);
  if (hooks.setUdpCapacityServerPort != nullptr) {
    hooks.setUdpCapacityServerPort(capacity ? sat.capacityPort : 0);
  }
  if (hooks.setUdpCapacityLimits != nullptr) {
    hooks.setUdpCapacityLimits(sat.capacityMaxPps, sat.capacityMaxXfer, sat.capacityMaxBw);
  }
  bool video = on && Offers(sat, SERVER_PLUGIN_VIDEO);
  if (hooks.applyVideoServer != nullptr) {
    hooks.applyVideoServer(video ? 1 : 0, video ? sat.videoPort : 0);
  }
  DeleteServerRecord(copy);
  gControllerBusy.store(0);
}

void SetSatelliteHash(const char* text) {
  if (text == nullptr) text = "";
  char value[kSatelliteHashMax + 1];
  snprintf(value, sizeof value, "%s", text);
  {
    std::lock_guard<std::mutex> lock(gHashMutex);
    if (strcmp(value, gSatelliteHash) == 0) return;
    memcpy(gSatelliteHash, value, sizeof value);
  }
  ServerRecord* parent = GetParentServer();
  if (parent != nullptr) {
    parent->flags &= static_cast<uint8_t>(~SERVER_FLAG_SATELLITE_FETCHED);
  }
  ServerModeHooks hooks = CopyHooks();
  if (hooks.clearSatelliteFileListMark != nullptr) hooks.clearSatelliteFileListMark();
}

int32_t GetSatelliteHash(char* out, int32_t room) {
  if (out == nullptr || room <= 0) return 0;
  std::lock_guard<std::mutex> lock(gHashMutex);
  int32_t n = snprintf(out, static_cast<size_t>(room), "%s", gSatelliteHash);
  return n < room ? n : room - 1;
}
