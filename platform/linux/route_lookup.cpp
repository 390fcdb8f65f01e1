#include "platform/linux/route_lookup.h"

#include <algorithm>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string DottedText(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {0};
  if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return std::string();
  return text;
}

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// The local address a UDP socket connected to destination gets; false when there is no route.
bool LocalAddressTowards(const in_addr& destination, in_addr* local) {
  Fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = destination;
  to.sin_port = htons(9);  // any port: connect() on UDP only picks the route
  if (connect(sock.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return false;
  sockaddr_in me{};
  socklen_t len = sizeof me;
  if (getsockname(sock.fd, reinterpret_cast<sockaddr*>(&me), &len) != 0 || me.sin_family != AF_INET)
    return false;
  *local = me.sin_addr;
  return true;
}

std::atomic<uint32_t> g_sequence{1};

}  // namespace

int32_t LookupRouteNetlink(const in_addr& destination, RouteLookupResult* out) {
  if (out == nullptr) return -1;
  Fd sock(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (sock.fd < 0) return -1;

  struct {
    nlmsghdr header;
    rtmsg route;
    char attributes[64];
  } request;
  memset(&request, 0, sizeof request);
  const uint32_t sequence = g_sequence.fetch_add(1);
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = sequence;
  request.route.rtm_family = AF_INET;
  request.route.rtm_dst_len = 32;
  rtattr* dst = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) +
                                          NLMSG_ALIGN(request.header.nlmsg_len));
  dst->rta_type = RTA_DST;
  dst->rta_len = RTA_LENGTH(sizeof(in_addr));
  memcpy(RTA_DATA(dst), &destination, sizeof(in_addr));
  request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(dst->rta_len);

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(sock.fd, &request, request.header.nlmsg_len, 0,
             reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    return -1;
  }

  const int64_t deadline = MonotonicMs() + kRouteLookupTimeoutMs;
  alignas(nlmsghdr) char buffer[8192];
  // Bounded: each pass either returns or waits; stray messages (another sequence) are skipped.
  for (int pass = 0; pass < 16; ++pass) {
    int64_t left = deadline - MonotonicMs();
    if (left <= 0) return -1;
    pollfd p{sock.fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return -1;
    sockaddr_nl from{};
    socklen_t fromLen = sizeof from;
    ssize_t got = recvfrom(sock.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                           &fromLen);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;
    }
    if (from.nl_pid != 0) continue;  // only the kernel answers this

    // NLMSG_OK and NLMSG_NEXT spelled out with one unsigned count (the macros mix signedness).
    size_t remaining = static_cast<size_t>(got);
    for (nlmsghdr* message = reinterpret_cast<nlmsghdr*>(buffer);
         remaining >= sizeof(nlmsghdr) && message->nlmsg_len >= sizeof(nlmsghdr) &&
         message->nlmsg_len <= remaining;
         remaining -= std::min(remaining, static_cast<size_t>(NLMSG_ALIGN(message->nlmsg_len))),
                  message = reinterpret_cast<nlmsghdr*>(reinterpret_cast<char*>(message) +
                                                        NLMSG_ALIGN(message->nlmsg_len))) {
      if (message->nlmsg_seq != sequence) continue;
      if (message->nlmsg_type == NLMSG_ERROR || message->nlmsg_type == NLMSG_DONE) return -1;
      if (message->nlmsg_type != RTM_NEWROUTE) continue;
      if (message->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return -1;
      const rtmsg* route = static_cast<const rtmsg*>(NLMSG_DATA(message));
      if (route->rtm_type == RTN_UNREACHABLE || route->rtm_type == RTN_BLACKHOLE ||
          route->rtm_type == RTN_PROHIBIT || route->rtm_type == RTN_THROW) {
        return -1;
      }

      int attributesLength = static_cast<int>(RTM_PAYLOAD(message));
      bool haveInterface = false;
      uint32_t interfaceIndex = 0;
      bool haveSource = false;
      in_addr source{};
      for (rtattr* attribute = RTM_RTA(route); RTA_OK(attribute, attributesLength);
           attribute = RTA_NEXT(attribute, attributesLength)) {
        const size_t size = RTA_PAYLOAD(attribute);
        if (attribute->rta_type == RTA_OIF && size >= sizeof(uint32_t)) {
          memcpy(&interfaceIndex, RTA_DATA(attribute), sizeof(uint32_t));
          haveInterface = true;
        } else if (attribute->rta_type == RTA_PREFSRC && size >= sizeof(in_addr)) {
          memcpy(&source, RTA_DATA(attribute), sizeof(in_addr));
          haveSource = true;
        }
      }
      if (!haveInterface) return -1;
      char name[IF_NAMESIZE] = {0};
      if (if_indextoname(interfaceIndex, name) == nullptr) return -1;
      out->interfaceName = name;
      if (!haveSource) haveSource = LocalAddressTowards(destination, &source);
      out->localAddress = haveSource ? DottedText(source) : std::string();
      return 0;
    }
  }
  return -1;
}

int32_t LookupRouteUdpConnect(const in_addr& destination, RouteLookupResult* out) {
  if (out == nullptr) return -1;
  in_addr local{};
  if (!LocalAddressTowards(destination, &local)) return -1;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return -1;
  int32_t result = -1;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_name == nullptr)
      continue;
    const sockaddr_in* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (address->sin_addr.s_addr != local.s_addr) continue;
    out->interfaceName = entry->ifa_name;
    out->localAddress = DottedText(local);
    result = 0;
    break;
  }
  freeifaddrs(list);
  return result;
}

int32_t LookupRoute(const in_addr& destination, RouteLookupResult* out) {
  if (out == nullptr) return -1;
  if (LookupRouteNetlink(destination, out) == 0) return 0;
  return LookupRouteUdpConnect(destination, out);
}
