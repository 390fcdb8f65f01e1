#include "engine/agent/measure/dns_query.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "engine/runtime/agent_state.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/identity.h"
#include "engine/runtime/log.h"
#include "engine/runtime/text.h"

namespace {

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Skips a name at *at within length: labels up to 63, a pointer ends it. false when malformed.
bool SkipName(const uint8_t* m, int32_t length, int32_t* at) {
  int32_t p = *at;
  for (int32_t labels = 0; labels < 128; ++labels) {
    if (p >= length) return false;
    const uint8_t b = m[p];
    if ((b & 0xC0) == 0xC0) {
      if (p + 2 > length) return false;
      *at = p + 2;
      return true;
    }
    if ((b & 0xC0) != 0) return false;  // reserved label kinds
    if (b == 0) {
      *at = p + 1;
      return true;
    }
    p += 1 + b;
  }
  return false;
}

}  // namespace

int32_t BuildDnsQuery(uint8_t* out, int32_t room, const char* name, uint16_t id) {
  if (out == nullptr || name == nullptr) return 0;
  size_t n = strnlen(name, kDnsMaxName + 2);
  if (n > 0 && name[n - 1] == '.') --n;  // a trailing dot names the root
  if (n == 0 || n > static_cast<size_t>(kDnsMaxName)) return 0;
  if (static_cast<int64_t>(12 + n + 2 + 4) > room) return 0;
  memcpy(out, &id, 2);
  const uint8_t flags[10] = {0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};  // RD, one question
  memcpy(out + 2, flags, sizeof flags);
  int32_t at = 12;
  size_t start = 0;
  for (size_t i = 0; i <= n; ++i) {
    if (i < n && name[i] != '.') {
      const unsigned char c = static_cast<unsigned char>(name[i]);
      if (c <= 0x20 || c >= 0x7F) return 0;
      continue;
    }
    const size_t label = i - start;
    if (label == 0 || label > static_cast<size_t>(kDnsMaxLabel)) return 0;
    out[at++] = static_cast<uint8_t>(label);
    memcpy(out + at, name + start, label);
    at += static_cast<int32_t>(label);
    start = i + 1;
  }
  const uint8_t tail[5] = {0, 0, 1, 0, 1};  // root, QTYPE A, QCLASS IN
  memcpy(out + at, tail, sizeof tail);
  return at + 5;
}

int32_t ParseDnsAnswer(const uint8_t* m, int32_t length, uint16_t id, uint32_t* address) {
  if (m == nullptr || length < 12) return 0;
  uint16_t got;
  memcpy(&got, m, 2);
  if (got != id) return 0;           // another query's answer
  if ((m[2] & 0x80) == 0) return 0;  // a query, not a reply
  if (Be16(m + 4) != 1) return -1;
  if ((m[2] & 0x02) != 0) {
    LogPrintf("DnsTest: truncated reply\n");
    return -1;
  }
  const uint16_t answers = Be16(m + 6);
  if (answers == 0) return -1;
  int32_t at = 12;
  if (!SkipName(m, length, &at) || at + 4 > length) return -1;
  at += 4;  // QTYPE, QCLASS
  for (uint32_t i = 0; i < answers; ++i) {
    if (!SkipName(m, length, &at) || at + 10 > length) return -1;
    const uint16_t type = Be16(m + at);
    const uint16_t dataLength = Be16(m + at + 8);
    at += 10;
    if (dataLength > length - at) return -1;
    if (type == 1) {
      if (dataLength != 4) return -1;
      if (address != nullptr)
        *address = (uint32_t{m[at]} << 24) | (uint32_t{m[at + 1]} << 16) |
                   (uint32_t{m[at + 2]} << 8) | m[at + 3];
      return 1;
    }
    if (type != 5) return 0;  // another type ends the walk; the wait goes on
    at += dataLength;         // CNAME
  }
  return 0;
}

int32_t DNSQueryWithId(const std::atomic<uint8_t>* stopRequest, const char* name, uint32_t server,
                       uint16_t port, uint16_t id, uint32_t* addressOut, int32_t timeoutMs,
                       uint8_t* noSocket) {
  if (noSocket != nullptr) *noSocket = 0;
  uint8_t query[kDnsQuerySize];
  const int32_t length = BuildDnsQuery(query, sizeof query, name, id);
  if (length <= 0 || server == 0) {
    LogString("DNSTest request failed\n");
    return -1;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetLastEngineError(ERR_SOCKET_OPEN);
    if (noSocket != nullptr) *noSocket = 1;
    LogString("DNSTest request failed\n");
    return -1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(server);
  const uint32_t start = GetMsClock();
  uint32_t address = 0;
  int32_t result = -1;
  // Connected: only the server's datagrams are read, and a closed port fails at once.
  ssize_t sent = -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sent = send(fd, query, static_cast<size_t>(length), MSG_NOSIGNAL);
  }
  if (sent != length && !(sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
    LogPrintf("DNSQuery, Send returned %d. Err = %d\n", static_cast<int>(sent), errno);
  } else {
    // Bounded by the clock, by the count of idle waits (a test may hold the clock still) and
    // by the count of datagrams.
    const uint32_t limit = static_cast<uint32_t>(timeoutMs > 0 ? timeoutMs : 0);
    uint32_t idle = 0;
    for (int32_t round = 0; round < 4096 && idle <= limit / 100; ++round) {
      const uint32_t spent = GetMsClock() - start;
      if (spent >= limit || (stopRequest != nullptr && stopRequest->load() != 0) || IsStopAllSet())
        break;
      const uint32_t wait = limit - spent < 100 ? limit - spent : 100;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(wait)) <= 0) {
        ++idle;
        continue;
      }
      uint8_t reply[4096];
      const ssize_t n = recv(fd, reply, sizeof reply, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        break;  // refused: no server on that port
      }
      const int32_t verdict = ParseDnsAnswer(reply, static_cast<int32_t>(n), id, &address);
      if (verdict > 0) {
        result = static_cast<int32_t>(GetMsClock() - start);
        LogPrintf("DnsTest: Ip=%s\n", IPv4ToText(address));
        break;
      }
      if (verdict < 0) break;
    }
  }
  close(fd);
  if (result < 0) {
    LogString("DNSTest request failed\n");
    return -1;
  }
  if (addressOut != nullptr) *addressOut = address;
  LogPrintf("DNSTest received %s after %ums\n", IPv4ToText(address), static_cast<uint32_t>(result));
  return result;
}

int32_t DNSQuery(const std::atomic<uint8_t>* stopRequest, const char* name, uint32_t server,
                 uint32_t* addressOut, int32_t timeoutMs, uint16_t port) {
  const uint16_t id = static_cast<uint16_t>(time(nullptr) & 0xFFFF);
  return DNSQueryWithId(stopRequest, name, server, port, id, addressOut, timeoutMs, nullptr);
}
