#include "engine/agent/servers/udp_capacity_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "engine/agent/server_program.h"
#include "engine/agent/servers/firewall_responder.h"
#include "engine/agent/servers/server_sessions.h"
#include "engine/measure/capacity_messages.h"
#include "engine/runtime/agent_state.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/codec.h"
#include "engine/runtime/listen_registry.h"
#include "engine/runtime/log.h"
#include "engine/runtime/server_config.h"
#include "engine/runtime/socket.h"

namespace {

constexpr int32_t kSocketBuffer = 4 * 1024 * 1024;
constexpr uint32_t kSlotsPerBlock = 1000;

std::mutex gSlotMutex;
UdpCapacityServer* gSlot = nullptr;
ServerSession* gDownloadSessions = nullptr;
ServerSession* gUploadSessions = nullptr;
std::atomic<uint32_t> gMaxPacketRate{0};
std::atomic<uint32_t> gMaxTransfer{0};
std::atomic<uint32_t> gMaxBandwidth{0};
// Firewall probes that reach the capacity port are the firewall responder's.
int32_t ForwardToFirewallResponder(const uint8_t* data, int32_t length, const ServerPeer* peer) {
  return FirewallProbeHook(peer, data, length);
}
std::atomic<CapacityProbeHook> gProbeHook{ForwardToFirewallResponder};

struct SlotBlock {
  uint32_t base;  // ms since the first arrival
  uint32_t slots[kSlotsPerBlock];
};

// Where a reply goes and where it leaves from.
struct ReplyPath {
  int32_t descriptor;
  sockaddr_in to;
  in_addr local;  // the address the request reached (0: let the system choose)
};

// The private record of one stream.
struct CapacitySession {
  UdpCapacityServer* server;
  ReplyPath path;
  uint64_t key;
  uint32_t durationMs;
  uint32_t packetSize;
  uint32_t packetRate;
  uint32_t packetCount;
  uint8_t recordFlag;
  uint64_t uploadId;
  std::mutex lock;  // counting, paging and the pending request
  std::vector<SlotBlock> blocks;
  bool anyArrival = false;
  uint32_t firstArrival = 0;
  uint32_t elapsed = 0;
  uint64_t bytes = 0;
  uint32_t received = 0;
  uint32_t slotsWithData = 0;
  uint32_t loss = 0;
  bool lossComputed = false;
  bool closed = false;
  bool pending = false;
  uint8_t pendingPage = 0;
};

void FreeCapacitySession(void* data) { delete static_cast<CapacitySession*>(data); }

uint32_t Limit(const std::atomic<uint32_t>& value, uint32_t dflt) {
  const uint32_t v = value.load();
  return v != 0 ? v : dflt;
}

uint32_t CoarseMinute() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(ts.tv_sec / 60);
}

bool StopOf(const UdpCapacityServer* server) {
  return server->head.stopRequest.load() != 0 || IsStopAllSet() != 0;
}

int32_t SendReply(const ReplyPath& path, const void* bytes, size_t length) {
  iovec io{const_cast<void*>(bytes), length};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr_in*>(&path.to);
  msg.msg_namelen = sizeof path.to;
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  if (path.local.s_addr != 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst = path.local;
    memcpy(CMSG_DATA(c), &info, sizeof info);
  }
  const ssize_t n = sendmsg(path.descriptor, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n == static_cast<ssize_t>(length)) return 1;
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EINTR) ? 0 : -1;
}

void SendRefusal(UdpCapacityServer* server, const ReplyPath& path, uint64_t key) {
  uint8_t out[kCapacityErrorBytes];
  const int32_t n = WriteCapacityError(out, sizeof out, key, kCapacityRefusedCode);
  server->dropped.refused.fetch_add(1);
  SendReply(path, out, static_cast<size_t>(n));
}

int32_t SessionsOfAddress(uint32_t address) {
  int32_t n = 0;
  LockServerSessions();
  for (ServerSession* s = gDownloadSessions; s != nullptr; s = s->next)
    if (s->peerAddress == address && !s->ended.load()) ++n;
  for (ServerSession* s = gUploadSessions; s != nullptr; s = s->next)
    if (s->peerAddress == address && !s->ended.load()) ++n;
  UnlockServerSessions();
  return n;
}

void SetUploadId(ServerSession* session, void* argument) {
  session->freePrivate = FreeCapacitySession;
  if (argument != nullptr) session->transferId.store(*static_cast<const uint64_t*>(argument));
}

// ---- Sessions ----

// Packets handed to the socket in one call once they are due.
constexpr uint32_t kDownloadBatch = 64;

void* DownloadThread(void* argument) {
  ServerSession* session = static_cast<ServerSession*>(argument);
  CapacitySession* c = static_cast<CapacitySession*>(session->privateData);
  UdpCapacityServer* server = c->server;
  BeginServerSession(session);
  uint32_t length = c->packetSize > static_cast<uint32_t>(kCapacityDownloadHeadBytes)
                        ? c->packetSize
                        : static_cast<uint32_t>(kCapacityDownloadHeadBytes);
  if (length > static_cast<uint32_t>(kCapacityServerDatagramMax)) length = kCapacityServerDatagramMax;
  std::vector<uint8_t> packets(static_cast<size_t>(kDownloadBatch) * length, 0);
  struct Slot {
    iovec io;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  };
  std::vector<Slot> slots(kDownloadBatch);
  std::vector<mmsghdr> messages(kDownloadBatch);
  for (uint32_t k = 0; k < kDownloadBatch; ++k) {
    uint8_t* packet = packets.data() + static_cast<size_t>(k) * length;
    WriteCapacityDownloadHead(packet, static_cast<int32_t>(length), c->key, 0);
    slots[k].io = iovec{packet, length};
    msghdr& msg = messages[k].msg_hdr;
    msg = msghdr{};
    msg.msg_name = &c->path.to;
    msg.msg_namelen = sizeof c->path.to;
    msg.msg_iov = &slots[k].io;
    msg.msg_iovlen = 1;
    if (c->path.local.s_addr != 0) {
      memset(slots[k].control, 0, sizeof slots[k].control);
      msg.msg_control = slots[k].control;
      msg.msg_controllen = sizeof slots[k].control;
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = IPPROTO_IP;
      cm->cmsg_type = IP_PKTINFO;
      cm->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      info.ipi_spec_dst = c->path.local;
      memcpy(CMSG_DATA(cm), &info, sizeof info);
    }
  }
  const uint32_t t0 = GetMsClock();
  const uint64_t rate = c->packetRate;
  uint32_t i = 0;
  while (i < c->packetCount && !StopOf(server)) {
    const uint64_t due = static_cast<uint64_t>(i) * 1000 / rate;
    uint64_t now = GetMsClock() - t0;
    while (now < due && !StopOf(server)) {
      SleepMs(1);
      now = GetMsClock() - t0;
    }
    // Every packet due by now goes out in one call, at most a batch.
    uint32_t n = 1;
    while (n < kDownloadBatch && i + n < c->packetCount && static_cast<uint64_t>(i + n) * 1000 / rate <= now) ++n;
    for (uint32_t k = 0; k < n; ++k)
      SetCapacityDownloadSequence(packets.data() + static_cast<size_t>(k) * length, i + k);
    const int sent = sendmmsg(c->path.descriptor, messages.data(), n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      // Those not taken are sent again with their own sequence numbers.
      i += static_cast<uint32_t>(sent);
      continue;
    }
    // A full buffer is worth another try for the same packets; a hard error ends the stream.
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS && errno != EINTR) break;
    SleepMs(0);
  }
  EndServerSession(session);
  server->sessions.fetch_sub(1);
  UnregisterThreadLog();
  return nullptr;
}

// Builds and sends the page; true when it was the last one.
bool SendResultPage(CapacitySession* c, uint8_t page) {
  std::lock_guard<std::mutex> lock(c->lock);
  const uint32_t pages = CapacityResultPageCount(c->recordFlag != 0, c->slotsWithData);
  const bool last = pages == 0 || page + 1u == pages;
  if (page != 0 && page >= pages) return false;
  if (!c->lossComputed) {
    c->loss = c->packetCount == 0 || c->received >= c->packetCount
                  ? 0
                  : static_cast<uint32_t>((static_cast<uint64_t>(c->packetCount - c->received) * 10000 +
                                           c->packetCount / 2) /
                                          c->packetCount);
    c->lossComputed = true;
  }
  uint8_t out[kCapacityResultPageMax];
  const uint32_t entries = pages == 0 ? 0 : c->slotsWithData;
  const uint32_t first = static_cast<uint32_t>(page) * kCapacityPagePairs;
  int32_t length = WriteCapacityResultPageHead(
      out, sizeof out, c->key, c->elapsed,
      c->bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(c->bytes),
      static_cast<int16_t>(c->loss), page, static_cast<uint8_t>(pages), entries, first);
  if (pages != 0) {
    uint32_t index = 0, written = 0;
    for (const SlotBlock& block : c->blocks) {
      for (uint32_t s = 0; s < kSlotsPerBlock && written < static_cast<uint32_t>(kCapacityPagePairs); ++s) {
        if (block.slots[s] == 0) continue;
        if (index++ < first) continue;
        length = AppendCapacityResultPair(out, sizeof out, length, block.base + s, block.slots[s]);
        ++written;
      }
    }
  }
  SendReply(c->path, out, static_cast<size_t>(length));
  return last;
}

void* UploadThread(void* argument) {
  ServerSession* session = static_cast<ServerSession*>(argument);
  CapacitySession* c = static_cast<CapacitySession*>(session->privateData);
  UdpCapacityServer* server = c->server;
  BeginServerSession(session);
  uint8_t accepted[kCapacityUploadAcceptedBytes];
  const int32_t n = WriteCapacityUploadAccepted(accepted, sizeof accepted, c->key, c->uploadId);
  SendReply(c->path, accepted, static_cast<size_t>(n));
  const uint32_t start = GetMsClock();
  const uint64_t end = static_cast<uint64_t>(c->durationMs) + kCapacityServerUploadLingerMs;
  uint32_t lastResult = 0;
  bool answered = false;
  while (!StopOf(server)) {
    const uint32_t now = GetMsClock();
    if (static_cast<uint64_t>(now - start) >= end) break;
    // Only once a last page went out: before that the client is still sending.
    if (answered && now - lastResult >= kCapacityServerResultLingerMs) break;
    bool have = false;
    uint8_t page = 0;
    {
      std::lock_guard<std::mutex> lock(c->lock);
      if (c->pending) {
        have = true;
        page = c->pendingPage;
        c->pending = false;
      }
    }
    if (have && SendResultPage(c, page)) {
      answered = true;
      lastResult = GetMsClock();
    }
    SleepMs(1);
  }
  {
    std::lock_guard<std::mutex> lock(c->lock);
    c->closed = true;
    c->blocks.clear();
    c->blocks.shrink_to_fit();
  }
  EndServerSession(session);
  server->sessions.fetch_sub(1);
  UnregisterThreadLog();
  return nullptr;
}

void CountUploadPacket(CapacitySession* c, uint32_t length) {
  std::lock_guard<std::mutex> lock(c->lock);
  if (c->closed) return;
  const uint32_t now = GetMsClock();
  if (!c->anyArrival) {
    c->anyArrival = true;
    c->firstArrival = now;
  }
  if (c->received >= c->packetCount) return;
  c->elapsed = now - c->firstArrival;
  ++c->received;
  c->bytes += length;
  if (!c->recordFlag) return;
  if (c->blocks.empty() || c->elapsed - c->blocks.back().base >= kSlotsPerBlock) {
    // A stream lasts at most 60 s plus its linger: the blocks stay bounded.
    if (c->blocks.size() >= (kCapacityServerMaxStreamMs + kCapacityServerUploadLingerMs) / kSlotsPerBlock + 2)
      return;
    try {
      c->blocks.push_back(SlotBlock{});
    } catch (...) {
      return;  // counted, not recorded
    }
    c->blocks.back().base = c->elapsed;
  }
  uint32_t& slot = c->blocks.back().slots[c->elapsed - c->blocks.back().base];
  if (slot == 0) ++c->slotsWithData;
  slot += length & 0xFFFF;
}

// ---- Requests ----

void SendInfo(UdpCapacityServer* server, const ReplyPath& path, uint64_t key, uint32_t address) {
  char token[21];
  MakeCapacityToken(server, address, CoarseMinute(), token);
  uint8_t out[kCapacityInfoReplyBytes];
  const int32_t n = WriteCapacityInfoReply(out, sizeof out, key, reinterpret_cast<uint8_t*>(token),
                                           GetCapacityMaxTransfer(), GetCapacityMaxBandwidth(),
                                           GetCapacityMaxPacketRate());
  SendReply(path, out, static_cast<size_t>(n));
}

void StartStream(UdpCapacityServer* server, const ReplyPath& path, uint32_t address, uint16_t port,
                 uint64_t key, const uint8_t* data, size_t length, bool upload) {
  CapacityBegin begin;
  if (!ParseCapacityBegin(data, length, upload, &begin)) {
    server->dropped.shortDatagram.fetch_add(1);
    return;
  }
  if (!CheckCapacityToken(server, address, CoarseMinute(), begin.token)) {
    server->dropped.badToken.fetch_add(1);
    return;
  }
  // The full 32-bit rate is what is checked: its low 16 bits would let 65,536 + x pass as x.
  const uint64_t rate = begin.packetRate;
  if (rate == 0) return;
  const uint64_t duration = static_cast<uint64_t>(begin.packetCount) * 1000 / rate;
  if (rate > GetCapacityMaxPacketRate() ||
      static_cast<uint64_t>(begin.packetSize) * rate > GetCapacityMaxBandwidth() ||
      static_cast<uint64_t>(begin.packetSize) * begin.packetCount > GetCapacityMaxTransfer() ||
      duration > kCapacityServerMaxStreamMs) {
    SendRefusal(server, path, key);
    return;
  }
  ServerSession** list = upload ? &gUploadSessions : &gDownloadSessions;
  if (upload) {
    // A repeated begin (its 519 was lost) gets the session it already has.
    ServerSession* existing = FindServerSessionByPeer(list, address, port, server->boundPort.load());
    if (existing != nullptr) {
      CapacitySession* c = static_cast<CapacitySession*>(existing->privateData);
      const bool same = c != nullptr && c->key == key && !existing->ended.load();
      uint64_t id = same ? c->uploadId : 0;
      ReleaseServerSession(existing);
      if (same) {
        uint8_t out[kCapacityUploadAcceptedBytes];
        const int32_t n = WriteCapacityUploadAccepted(out, sizeof out, key, id);
        SendReply(path, out, static_cast<size_t>(n));
        return;
      }
    }
  }
  if (SessionsOfAddress(address) >= kCapacityServerSessionsPerAddress) {
    SendRefusal(server, path, key);
    return;
  }
  CapacitySession* c = new (std::nothrow) CapacitySession();
  if (c == nullptr) return;
  c->server = server;
  c->path = path;
  c->key = key;
  c->durationMs = static_cast<uint32_t>(duration);
  c->packetSize = begin.packetSize;
  c->packetRate = static_cast<uint32_t>(rate);
  c->packetCount = begin.packetCount;
  c->recordFlag = upload ? begin.recordFlag : 0;
  uint64_t id = 0;
  if (upload) {
    // The client's address and the engine clock, made unique among the running uploads.
    uint32_t high = GetEngineMs();
    for (int attempt = 0; attempt < 64; ++attempt, ++high) {
      id = static_cast<uint64_t>(address) | (static_cast<uint64_t>(high) << 32);
      ServerSession* clash = FindServerSessionById(list, id);
      if (clash == nullptr) break;
      ReleaseServerSession(clash);
    }
    c->uploadId = id;
  }
  server->sessions.fetch_add(1);
  ServerSession* session = StartServerSession(nullptr, address, port, server->boundPort.load(), list,
                                              upload ? UploadThread : DownloadThread,
                                              upload ? "UdpCapTestServUpThread" : "UdpCapTestServDownThread",
                                              0, c, SERVER_SESSION_SHARED_SOCKET, SetUploadId,
                                              upload ? &id : nullptr);
  if (session == nullptr) {
    server->sessions.fetch_sub(1);
    delete c;
  }
}

void HandleUploadRef(UdpCapacityServer* server, uint32_t address, uint16_t port, uint64_t key,
                     const uint8_t* data, size_t length, bool uploadData) {
  CapacityUploadRef ref;
  if (!ParseCapacityUploadRef(data, length, uploadData, &ref)) {
    server->dropped.shortDatagram.fetch_add(1);
    return;
  }
  ServerSession* session = FindServerSessionById(&gUploadSessions, ref.uploadId);
  if (session == nullptr) {
    server->dropped.unknownSession.fetch_add(1);
    return;
  }
  CapacitySession* c = static_cast<CapacitySession*>(session->privateData);
  if (c == nullptr || session->peerAddress != address || session->peerPort != port || c->key != key) {
    server->dropped.foreignSender.fetch_add(1);
  } else if (uploadData) {
    CountUploadPacket(c, static_cast<uint32_t>(length));
  } else {
    std::lock_guard<std::mutex> lock(c->lock);
    if (!c->closed && !c->pending) {
      c->pending = true;
      c->pendingPage = ref.page;
    }
  }
  ReleaseServerSession(session);
}

void HandleCapacityDatagram(UdpCapacityServer* server, const uint8_t* data, size_t length,
                            const sockaddr_in& from, in_addr local) {
  // The probe's answers leave from this server's own socket.
  SocketRecord own{};
  own.descriptor = server->descriptor;
  own.marker = SOCKET_RECORD_MARKER;
  ServerPeer peer{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port), server->boundPort.load(), &own};
  CapacityProbeHook hook = gProbeHook.load();
  if (hook != nullptr && hook(data, static_cast<int32_t>(length), &peer) != 0) return;
  CapacityHead head;
  if (!ParseCapacityHead(data, length, &head)) {
    server->dropped.shortDatagram.fetch_add(1);
    return;
  }
  const ReplyPath path{server->descriptor, from, local};
  switch (head.type) {
    case CAP_MSG_INFO_REQUEST:
      SendInfo(server, path, head.key, peer.peerAddress);
      break;
    case CAP_MSG_BEGIN_DOWNLOAD:
      StartStream(server, path, peer.peerAddress, peer.peerPort, head.key, data, length, false);
      break;
    case CAP_MSG_BEGIN_UPLOAD:
      StartStream(server, path, peer.peerAddress, peer.peerPort, head.key, data, length, true);
      break;
    case CAP_MSG_UPLOAD_DATA:
    case CAP_MSG_RESULT_REQUEST:
      HandleUploadRef(server, peer.peerAddress, peer.peerPort, head.key, data, length,
                      head.type == CAP_MSG_UPLOAD_DATA);
      break;
    default:
      server->dropped.ignoredType.fetch_add(1);
      break;
  }
}

int32_t OpenServerSocket(uint16_t port, uint16_t* bound) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(GetLocalEndpoint());
  address.sin_port = htons(port);
  socklen_t size = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    close(fd);
    return -1;
  }
  *bound = ntohs(address.sin_port);
  return fd;
}

void* UdpCapServerRun(void* argument) {
  UdpCapacityServer* server = static_cast<UdpCapacityServer*>(argument);
  uint16_t bound = 0;
  const int32_t fd = OpenServerSocket(server->port, &bound);
  ListenPortEntry* registered = nullptr;
  if (fd < 0) {
    LogString("UdpCapServerRun: failed to create socket\n");
  } else {
    server->descriptor = fd;
    registered = RegisterListenPort(fd, bound, LISTEN_PROTOCOL_UDP, GetLocalEndpoint());
    LogPrintf("UdpCapServerRun: listening on port %u\n", bound);
    server->boundPort.store(bound);
    uint8_t buffer[kCapacityServerDatagramMax];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    while (!StopOf(server)) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(kCapacityServerWaitMs)) <= 0) continue;
      // Drain what is queued before the next wait.
      for (int burst = 0; burst < 4096 && !StopOf(server); ++burst) {
        sockaddr_in from{};
        iovec io{buffer, sizeof buffer};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &io;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n < 0) break;
        in_addr local{};
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
          if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            memcpy(&info, CMSG_DATA(c), sizeof info);
            local = info.ipi_addr;
          }
        }
        HandleCapacityDatagram(server, buffer, static_cast<size_t>(n), from, local);
      }
    }
    // The sessions send on this socket: they end before it closes.
    for (int i = 0; i < 6000 && server->sessions.load() > 0; ++i) SleepMs(5);
    if (registered != nullptr) UnregisterListenPort(registered);
    PurgeProbeAnswers(fd);  // none may leave later from a reused descriptor
    close(fd);
  }
  server->head.running.store(0);
  server->ended.store(1);
  UnregisterThreadLog();
  return nullptr;
}

EngineError TerminateLocked(UdpCapacityServer* server) {
  if (CheckHandle(server, TAG_UDP_CAPACITY_SERVER) == nullptr) return ERR_INVALID_HANDLE;
  TerminateHandleRun(&server->head, kServerTerminatingText, kServerTerminatedText, kServerTerminateStepMs);
  // Its sessions send on the server's socket: they are gone before the record is.
  while (server->sessions.load() > 0) SleepMs(kServerTerminateStepMs);
  server->head.tag = 0;
  if (gSlot == server) gSlot = nullptr;
  delete server;
  return ERR_NONE;
}

}  // namespace

void SetCapacityProbeHook(CapacityProbeHook hook) { gProbeHook.store(hook); }

uint32_t GetCapacityMaxPacketRate() { return Limit(gMaxPacketRate, kCapacityServerDefaultMaxPacketRate); }
uint32_t GetCapacityMaxTransfer() { return Limit(gMaxTransfer, kCapacityServerDefaultMaxTransfer); }
uint32_t GetCapacityMaxBandwidth() { return Limit(gMaxBandwidth, kCapacityServerDefaultMaxBandwidth); }

void ResetUdpCapacityLimits() {
  gMaxPacketRate.store(0);
  gMaxTransfer.store(0);
  gMaxBandwidth.store(0);
}

void SetUdpCapacityLimits(uint32_t maxPacketRate, uint32_t maxTransfer, uint32_t maxBandwidth) {
  if (maxPacketRate != 0) gMaxPacketRate.store(maxPacketRate);
  if (maxTransfer != 0) gMaxTransfer.store(maxTransfer);
  if (maxBandwidth != 0) gMaxBandwidth.store(maxBandwidth);
}

uint32_t CapacityResultPageCount(bool recorded, uint32_t slotsWithData) {
  if (!recorded) return 0;
  uint32_t pages = (slotsWithData + kCapacityPagePairs - 1) / kCapacityPagePairs;
  if (pages < 1) pages = 1;
  if (pages > static_cast<uint32_t>(kCapacityServerMaxPages)) pages = kCapacityServerMaxPages;
  return pages;
}

void MakeCapacityToken(const UdpCapacityServer* server, uint32_t address, uint32_t minute,
                       char out[21]) {
  char key[65];
  BytesToHexUpper(key, server->secret, sizeof server->secret);
  key[64] = '\0';
  char text[128];
  snprintf(text, sizeof text, "%s|%08x|%08x", key, address, minute);
  char digest[kSha1DigestTextSize];
  MakeSha1Digest(digest, text);
  snprintf(out, 21, "%08x%.12s", minute, digest);
}

bool CheckCapacityToken(const UdpCapacityServer* server, uint32_t address, uint32_t minute,
                        const uint8_t* token) {
  char text[21];
  memcpy(text, token, 20);
  text[20] = '\0';
  uint32_t issued = 0;
  for (int i = 0; i < 8; ++i) {
    const int32_t v = HexCharValue(text[i]);
    if (v < 0 || (text[i] >= 'A' && text[i] <= 'F')) return false;
    issued = (issued << 4) | static_cast<uint32_t>(v);
  }
  if (issued > minute || minute - issued > kCapacityServerTokenMinutes) return false;
  char expected[21];
  MakeCapacityToken(server, address, issued, expected);
  // Fixed-time compare: the digest part must not leak through timing.
  uint8_t diff = 0;
  for (int i = 0; i < 20; ++i) diff |= static_cast<uint8_t>(expected[i] ^ text[i]);
  return diff == 0;
}

EngineError StartUdpCapacityServer(UdpCapacityServer** out, uint16_t port, int32_t echo) {
  ApplyEchoArgument(echo);
  std::lock_guard<std::mutex> lock(gSlotMutex);
  if (gSlot != nullptr && gSlot->port == port && port != 0 && !gSlot->ended.load()) {
    if (out != nullptr) *out = gSlot;
    return ERR_NONE;
  }
  if (gSlot != nullptr) TerminateLocked(gSlot);
  if (out != nullptr) *out = nullptr;
  UdpCapacityServer* server = new (std::nothrow) UdpCapacityServer{};
  if (server == nullptr) return ERR_NO_RESOURCE;
  server->head.tag = TAG_UDP_CAPACITY_SERVER;
  server->port = port;
  server->descriptor = -1;
  if (getrandom(server->secret, sizeof server->secret, 0) != static_cast<ssize_t>(sizeof server->secret)) {
    delete server;
    return ERR_NO_RESOURCE;
  }
  if (StartHandleThread(&server->head, UdpCapServerRun, server, 0, nullptr) != ERR_NONE) {
    delete server;
    return ERR_THREAD_START;
  }
  gSlot = server;
  if (out != nullptr) *out = server;
  return ERR_NONE;
}

EngineError TerminateUdpCapacityServer(UdpCapacityServer* server) {
  std::lock_guard<std::mutex> lock(gSlotMutex);
  return TerminateLocked(server);
}

void SetUdpCapacityServerPort(uint16_t port) {
  {
    std::lock_guard<std::mutex> lock(gSlotMutex);
    if (port == 0) {
      if (gSlot != nullptr) TerminateLocked(gSlot);
      return;
    }
    if (gSlot != nullptr && gSlot->port == port && !gSlot->ended.load()) return;
  }
  StartUdpCapacityServer(nullptr, port, -1);
}

void ApplyUdpCapacityServer(const ServerRecord* parent) {
  if (parent == nullptr) return;
  const ServerConfig& sat = parent->satelliteConfig;
  SetUdpCapacityLimits(sat.capacityMaxPps, sat.capacityMaxXfer, sat.capacityMaxBw);
  SetUdpCapacityServerPort((sat.plugins >> SERVER_PLUGIN_CAPACITY) & 1u ? sat.capacityPort : 0);
}

void FillUdpCapacityServerHooks(ServerModeHooks* hooks) {
  if (hooks == nullptr) return;
  hooks->setUdpCapacityServerPort = SetUdpCapacityServerPort;
  hooks->setUdpCapacityLimits = SetUdpCapacityLimits;
}

UdpCapacityServer* GetUdpCapacityServer() {
  std::lock_guard<std::mutex> lock(gSlotMutex);
  return gSlot;
}

uint16_t WaitUdpCapacityServerListening(UdpCapacityServer* server, uint32_t timeoutMs) {
  if (server == nullptr) return 0;
  const uint32_t start = GetMsClock();
  while (server->boundPort.load() == 0 && !server->ended.load() && GetMsClock() - start < timeoutMs)
    SleepMs(5);
  return server->boundPort.load();
}

// ---- In the server program ----------------------------------------------------------------------

namespace {

class UdpCapacityFamily : public ServerFamily {
 public:
  ~UdpCapacityFamily() override { Stop(); }
  const char* Name() const override { return "capacity"; }
  const char* Usage() const override {
    return "  --capacity-port N   UDP capacity port (default: the satellite configuration's)\n";
  }
  int TakeOption(const std::string& word, const char* value) override {
    if (word != "--capacity-port") return 0;
    return ParseServerPort(value, &port_) ? 2 : -1;
  }
  bool Start(const ServerProgramContext& context, std::vector<ServerListener>* opened,
             std::string* error) override {
    const ServerConfig& sat = context.parent->satelliteConfig;
    SetUdpCapacityLimits(sat.capacityMaxPps, sat.capacityMaxXfer, sat.capacityMaxBw);
    const int32_t port = port_ >= 0 ? port_ : sat.capacityPort;
    if (StartUdpCapacityServer(&server_, static_cast<uint16_t>(port), -1) != ERR_NONE) {
      *error = "cannot start the UDP capacity server";
      return false;
    }
    const uint16_t bound = WaitUdpCapacityServerListening(server_, 5000);
    if (bound == 0) {
      *error = "the UDP capacity server cannot listen on " + context.address;
      return false;
    }
    opened->push_back({"port", "udp", bound});
    return true;
  }
  void Stop() override {
    if (server_ != nullptr) TerminateUdpCapacityServer(server_);
    server_ = nullptr;
  }

 private:
  int32_t port_ = -1;
  UdpCapacityServer* server_ = nullptr;
};

}  // namespace

std::unique_ptr<ServerFamily> MakeUdpCapacityFamily() { return std::make_unique<UdpCapacityFamily>(); }
