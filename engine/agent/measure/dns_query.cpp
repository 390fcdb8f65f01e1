#include "engine/agent/measure/dns_query.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "engine/runtime/agent_state.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/log.h"
#include "engine/runtime/text.h"

int32_t BuildDnsQuery(uint8_t* out, int32_t room, const char* name, uint16_t id) {
  if (out == nullptr || name == nullptr || room < 17) return 0;
  // Header: id in the machine's byte order, recursion desired, one question.
  memcpy(out, &id, 2);
  const uint8_t flags[10] = {0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  memcpy(out + 2, flags, sizeof flags);
  int32_t at = 12;
  const char* label = name;
  while (*label) {
    const char* dot = strchr(label, '.');
    int32_t n = dot ? static_cast<int32_t>(dot - label) : static_cast<int32_t>(strlen(label));
    if (n == 0 || n > 63 || at + 1 + n + 5 > room) return 0;
    out[at++] = static_cast<uint8_t>(n);
    memcpy(out + at, label, static_cast<size_t>(n));
    at += n;
    if (dot == nullptr) break;
    label = dot + 1;
    if (*label == '\0') break;  // a trailing dot ends the name
  }
  if (at == 12) return 0;
  const uint8_t tail[5] = {0, 0, 1, 0, 1};  // root, QTYPE A, QCLASS IN
  memcpy(out + at, tail, sizeof tail);
  return at + 5;
}

namespace {

// Skips a name at *at: a pointer (0xC0) is two bytes; otherwise labels up to the zero byte.
bool SkipName(const uint8_t* data, int32_t length, int32_t* at) {
  while (*at < length) {
    uint8_t b = data[*at];
    if ((b & 0xC0) == 0xC0) {
      *at += 2;
      return *at <= length;
    }
    if (b == 0) {
      *at += 1;
      return true;
    }
    *at += 1 + b;
  }
  return false;
}

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

int32_t ParseDnsAnswer(const uint8_t* data, int32_t length, uint16_t id, uint32_t* address) {
  if (data == nullptr || length < 12) return 0;
  uint16_t got;
  memcpy(&got, data, 2);
  uint16_t questions = Be16(data + 4);
  if (questions != 1) return -1;
  if (got != id) return 0;
  uint16_t answers = Be16(data + 6);
  if (answers == 0) return -1;
  int32_t at = 12;
  if (!SkipName(data, length, &at)) return -1;
  at += 4;  // QTYPE, QCLASS
  for (uint16_t i = 0; i < answers; ++i) {
    if (!SkipName(data, length, &at) || at + 10 > length) return 0;
    uint16_t type = Be16(data + at);
    uint16_t dataLength = Be16(data + at + 8);
    at += 10;
    if (type == 5) {  // CNAME
      at += dataLength;
      continue;
    }
    if (type == 1 && dataLength == 4 && at + 4 <= length) {
      *address = static_cast<uint32_t>(data[at]) << 24 | static_cast<uint32_t>(data[at + 1]) << 16 |
                 static_cast<uint32_t>(data[at + 2]) << 8 | data[at + 3];
      return 1;
    }
    return 0;  // another type ends the walk; the wait goes on
  }
  return 0;
}

int32_t DNSQuery(const std::atomic<uint8_t>* stopRequest, const char* name, uint32_t server,
                 uint32_t* addressOut, int32_t timeoutMs, uint16_t port) {
  uint8_t query[2048];
  uint16_t id = static_cast<uint16_t>(time(nullptr) & 0xFFFF);
  int32_t length = BuildDnsQuery(query, sizeof query, name, id);
  int fd = length > 0 ? socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0) : -1;
  if (fd < 0) {
    LogString("DNSTest request failed\n");
    return -1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(server);
  uint32_t start = GetMsClock();
  uint32_t address = 0;
  bool answered = false;
  // Connected: only the server's datagrams are read, and a closed port fails at once.
  ssize_t sent = -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sent = send(fd, query, static_cast<size_t>(length), MSG_NOSIGNAL);
  }
  if (sent != length && !(sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
    LogPrintf("DNSQuery, Send returned %d. Err = %d\n", static_cast<int>(sent), errno);
  } else {
    // Bounded by the clock and by the count of 100 ms waits (a test may hold the clock still).
    const uint32_t limit = static_cast<uint32_t>(timeoutMs > 0 ? timeoutMs : 0);
    for (uint32_t pass = 0; pass <= limit / 100 && GetMsClock() - start < limit; ++pass) {
      if ((stopRequest && stopRequest->load()) || IsStopAllSet()) break;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      uint8_t reply[2048];
      ssize_t n = recv(fd, reply, sizeof reply, 0);
      if (n < 0 && errno == ECONNREFUSED) break;
      if (n <= 0) continue;
      int32_t verdict = ParseDnsAnswer(reply, static_cast<int32_t>(n), id, &address);
      if (verdict < 0) break;
      if (verdict > 0) {
        answered = true;
        LogPrintf("DnsTest: Ip=%s\n", IPv4ToText(address));
        break;
      }
    }
  }
  close(fd);
  uint32_t elapsed = GetMsClock() - start;
  if (!answered) {
    LogString("DNSTest request failed\n");
    return -1;
  }
  if (addressOut) *addressOut = address;
  LogPrintf("DNSTest received %s after %ums\n", IPv4ToText(address), elapsed);
  return static_cast<int32_t>(elapsed);
}
