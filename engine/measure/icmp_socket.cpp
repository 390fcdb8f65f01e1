#include "engine/measure/icmp_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>

#include "engine/runtime/clock.h"
#include "engine/runtime/log.h"
#include "engine/runtime/text.h"

namespace {

std::atomic<bool> gRawDisabled{false};
std::atomic<uint32_t> gIdentifierCounter{0};

void PutIpHeader(uint8_t* p, uint32_t source, int32_t totalLength) {
  memset(p, 0, 20);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(totalLength >> 8);
  p[3] = static_cast<uint8_t>(totalLength);
  p[8] = 64;
  p[9] = IPPROTO_ICMP;
  const uint32_t n = htonl(source);
  memcpy(p + 12, &n, 4);
}

int32_t OpenRaw() {
  if (gRawDisabled.load()) {
    errno = EPERM;
    return -1;
  }
  int32_t fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return -1;
  // Only what a trace can use: echo replies, unreachables, time exceeded.
  icmp_filter filter{};
  filter.data = ~((1u << ICMP_TYPE_ECHO_REPLY) | (1u << ICMP_TYPE_UNREACHABLE) |
                  (1u << ICMP_TYPE_TIME_EXCEEDED));
  setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
  return fd;
}

int32_t OpenDatagram(uint16_t* identifier) {
  int32_t fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  socklen_t length = sizeof local;
  // Binding takes the kernel's identifier now, so that replies can be checked against it.
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    close(fd);
    return -1;
  }
  // As the bytes on the wire, the way the matcher reads identifiers.
  *identifier = local.sin_port;
  return fd;
}

// Rebuilds an error-queue entry of the datagram socket as the raw packet would have been.
int32_t ErrorQueuePacket(int32_t fd, uint8_t* out, int32_t room, uint32_t* sender) {
  uint8_t quoted[kIcmpReceiveBytes];
  char control[512];
  sockaddr_in from{};
  iovec io{quoted, sizeof quoted};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
  if (n <= 0) return -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
    const sock_extended_err* e = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
    if (e->ee_origin != SO_EE_ORIGIN_ICMP) return 0;
    const sockaddr_in* offender = reinterpret_cast<const sockaddr_in*>(SO_EE_OFFENDER(e));
    if (offender->sin_family != AF_INET) return 0;
    int32_t copied = static_cast<int32_t>(n) < kIcmpEchoBytes ? static_cast<int32_t>(n) : kIcmpEchoBytes;
    int32_t total = 20 + 8 + 20 + copied;
    if (total > room) return 0;
    *sender = ntohl(offender->sin_addr.s_addr);
    PutIpHeader(out, *sender, total);
    memset(out + 20, 0, 8);
    out[20] = e->ee_type;
    out[21] = e->ee_code;
    PutIpHeader(out + 28, 0, 20 + copied);
    // The error's address is the quoted datagram's destination.
    memcpy(out + 28 + 16, &from.sin_addr.s_addr, 4);
    memcpy(out + 48, quoted, static_cast<size_t>(copied));
    return total;
  }
  return 0;
}

}  // namespace

uint32_t GetProcessId() { return static_cast<uint32_t>(getpid()); }

uint16_t NextIcmpIdentifier() {
  const uint32_t n = gIdentifierCounter.fetch_add(1) + 1;
  return static_cast<uint16_t>((GetProcessId() ^ (n * 40503u)) & 0xFFFFu);
}

void SetIcmpRawDisabledForTest(bool disabled) { gRawDisabled.store(disabled); }

int32_t OpenIcmpSocket(const char* host, sockaddr_in* address, IcmpSocket* out,
                       uint8_t* resolved) {
  if (resolved != nullptr) *resolved = 0;
  out->descriptor = -1;
  memset(address, 0, sizeof *address);
  address->sin_family = AF_INET;
  const uint32_t ip = host != nullptr ? ResolveHostIPv4(host) : 0;
  if (ip == 0) {
    LogString("Failed to resolve host name\n");
    return -1;
  }
  if (resolved != nullptr) *resolved = 1;
  address->sin_addr.s_addr = htonl(ip);
  const int32_t fd = OpenIcmpEndpoint(out);
  if (fd < 0) {
    LogErrno("ping: socket");
    LogString("Failed to create raw socket.\nMay require administrator/root privilege\n");
  }
  return fd;
}

int32_t OpenIcmpEndpoint(IcmpSocket* out) {
  out->descriptor = -1;
  int32_t fd = OpenRaw();
  if (fd >= 0) {
    out->datagram = 0;
    out->identifier = NextIcmpIdentifier();
  } else {
    uint16_t identifier = 0;
    fd = OpenDatagram(&identifier);
    if (fd < 0) return -1;
    out->datagram = 1;
    out->identifier = identifier;
  }
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  out->descriptor = fd;
  return fd;
}

void CloseIcmpSocket(IcmpSocket* socket) {
  if (socket == nullptr || socket->descriptor < 0) return;
  close(socket->descriptor);
  socket->descriptor = -1;
}

int32_t SetIcmpTtl(const IcmpSocket* socket, int32_t ttl) {
  if (socket == nullptr || socket->descriptor < 0) return -1;
  return setsockopt(socket->descriptor, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) == 0 ? 0 : -1;
}

uint16_t InternetChecksum(const void* data, int32_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t sum = 0;
  int32_t i = 0;
  for (; i + 1 < length; i += 2) sum += static_cast<uint32_t>(p[i] | (p[i + 1] << 8));
  if (i < length) sum += p[i];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void FillIcmpEcho(uint8_t* packet, uint16_t identifier, const char* text, int32_t payloadLength) {
  memset(packet, 0, static_cast<size_t>(kIcmpHeaderBytes + kIcmpStampBytes));
  packet[0] = ICMP_TYPE_ECHO_REQUEST;
  packet[1] = 0;
  // As the machine stores it.
  memcpy(packet + 4, &identifier, 2);
  uint8_t* payload = packet + kIcmpHeaderBytes + kIcmpStampBytes;
  if (text != nullptr) {
    const size_t n = strlen(text);
    for (int32_t i = 0; i < payloadLength; ++i) payload[i] = i < static_cast<int32_t>(n) ? text[i] : 0;
  } else {
    memset(payload, 'E', static_cast<size_t>(payloadLength));
  }
}

int32_t SendIcmpEcho(const IcmpSocket* socket, const sockaddr_in* address, uint8_t* packet,
                     int32_t payloadLength, uint32_t sequence) {
  if (socket == nullptr || socket->descriptor < 0) return -1;
  const uint16_t seq = static_cast<uint16_t>(sequence);
  memcpy(packet + 6, &seq, 2);
  const uint32_t stamp = static_cast<uint32_t>(clock());
  memcpy(packet + 8, &stamp, 4);
  packet[2] = packet[3] = 0;
  const int32_t length = payloadLength + kIcmpHeaderBytes + kIcmpStampBytes;
  const uint16_t sum = InternetChecksum(packet, length);
  memcpy(packet + 2, &sum, 2);
  ssize_t n = sendto(socket->descriptor, packet, static_cast<size_t>(length), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(address), sizeof *address);
  return n < 0 ? -1 : static_cast<int32_t>(n);
}

int32_t RecvIcmpReplies(const IcmpSocket* socket, uint32_t timeoutMs, IcmpReplyFn fn,
                        void* context) {
  if (socket == nullptr || socket->descriptor < 0) return 0;
  const uint32_t start = GetMsClock();
  int32_t handed = 0;
  // Bounded also in count, so a flood cannot hold the caller past its time.
  for (int32_t round = 0; round < 4096; ++round) {
    const uint32_t spent = GetMsClock() - start;
    const int32_t left = spent >= timeoutMs ? 0 : static_cast<int32_t>(timeoutMs - spent);
    pollfd p{socket->descriptor, POLLIN, 0};
    const int r = poll(&p, 1, left);
    if (r <= 0) {
      if (r < 0 && errno == EINTR && left > 0) continue;
      break;
    }
    uint8_t packet[kIcmpReceiveBytes + 64];
    uint32_t sender = 0;
    int32_t length = -1;
    if (socket->datagram && (p.revents & POLLERR)) {
      length = ErrorQueuePacket(socket->descriptor, packet, sizeof packet, &sender);
    } else if (p.revents & POLLIN) {
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      uint8_t* at = socket->datagram ? packet + 20 : packet;
      ssize_t n = recvfrom(socket->descriptor, at, kIcmpReceiveBytes, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n > 0) {
        sender = ntohl(from.sin_addr.s_addr);
        length = static_cast<int32_t>(n);
        if (socket->datagram) {
          length += 20;
          PutIpHeader(packet, sender, length);
        }
      }
    } else if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
      break;
    }
    if (length > 0 && fn != nullptr) {
      fn(packet, length, sender, socket->identifier, context);
      ++handed;
    }
    if (left == 0) {
      // Drain what is queued without waiting, then stop.
      pollfd q{socket->descriptor, POLLIN, 0};
      if (poll(&q, 1, 0) <= 0) break;
    }
  }
  return handed;
}
