#include "desktop/support/sockets.h"

#include <netinet/in.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "engine/runtime/socket.h"

namespace {

// A wait as the engine takes it: microseconds below one second, and s * 1000 + us / 1000
// inside 32 bits. Negative parts count as 0.
struct Wait {
  int32_t s;
  int32_t us;
};
constexpr long kMaxWaitSeconds = INT32_MAX / 1000 - 1;

Wait Normalize(long s, int us) {
  if (s < 0) s = 0;
  if (us < 0) us = 0;
  if (s > kMaxWaitSeconds) s = kMaxWaitSeconds;
  long total = s + us / 1000000;
  if (total > kMaxWaitSeconds) total = kMaxWaitSeconds;
  return Wait{static_cast<int32_t>(total), us % 1000000};
}

// A record that only carries the caller's descriptor for one engine call; it is never
// closed here, the descriptor stays the caller's.
struct DescriptorView {
  SocketRecord record{};
  explicit DescriptorView(int fd) {
    record.address.sin_family = AF_INET;
    record.descriptor = fd;
    record.marker = SOCKET_RECORD_MARKER;
  }
};

}  // namespace

bool SetNonBlockingMode(int fd, int on) { return SetNonBlocking(fd, on != 0 ? 1 : 0) == 1; }

int WaitReadable(int fd, long s, int us) {
  const Wait w = Normalize(s, us);
  return SelectReadable(fd, w.s, w.us);
}

int WaitWritable(int fd, long s, int us) {
  const Wait w = Normalize(s, us);
  return SelectWritable(fd, w.s, w.us);
}

int RecvTimeout(int fd, long s, int us, void* buffer, int length) {
  if (buffer == nullptr || length < 1) return 0;
  const Wait w = Normalize(s, us);
  DescriptorView view(fd);
  return SocketRecv(&view.record, w.s, w.us, buffer, length);
}

int SendTimeout(int fd, long s, int us, const void* bytes, int length) {
  if (bytes == nullptr || length < 1) return 0;
  const Wait w = Normalize(s, us);
  DescriptorView view(fd);
  return SocketSendTimed(&view.record, static_cast<uint32_t>(w.s), w.us,
                         bytes, length);
}

int RecvFromTimeout(int fd, long s, int us, void* buffer, int length, sockaddr* from,
                    socklen_t* fromLength) {
  if (buffer == nullptr || length < 1) return 0;
  // The engine speaks IPv4 addresses only; a caller's buffer smaller than one gets none.
  const Wait w = Normalize(s, us);
  sockaddr_in address{};
  socklen_t addressLength = sizeof address;
  const int n = RecvFromTimed(fd, w.s, w.us, buffer, length, &address,
                              &addressLength);
  if (n > 0 && from != nullptr && fromLength != nullptr) {
    const socklen_t copy = addressLength < *fromLength ? addressLength : *fromLength;
    std::memcpy(from, &address, copy);
    *fromLength = addressLength;
  }
  return n;
}

int RecvAllTimeout(int fd, long s, int us, void* buffer, int length) {
  if (buffer == nullptr || length < 1) return 0;
  const Wait w = Normalize(s, us);
  DescriptorView view(fd);
  return SocketRecvAll(&view.record, w.s, w.us, buffer, length);
}

int InetPton(int family, const char* text, void* out) {
  if (family == AF_INET) return InetPton4(text, static_cast<unsigned char*>(out));
  if (family == AF_INET6) return InetPton6(text, static_cast<unsigned char*>(out));
  errno = EAFNOSUPPORT;
  return -1;
}

int InetPton4(const char* text, unsigned char out[4]) {
  if (text == nullptr || out == nullptr) return 0;
  unsigned char parts[4];
  int count = 0;
  int value = -1;  // -1: no digit in the current part yet
  for (const char* p = text;; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9') {
      value = (value < 0 ? 0 : value * 10) + (c - '0');
      if (value > 255) return 0;  // checked per digit, so long runs cannot overflow
    } else if (c == '.' || c == '\0') {
      if (value < 0 || count == 4) return 0;
      parts[count++] = static_cast<unsigned char>(value);
      value = -1;
      if (c == '\0') break;
    } else {
      return 0;
    }
  }
  if (count != 4) return 0;
  std::memcpy(out, parts, 4);
  return 1;
}

int InetPton6(const char* text, unsigned char out[16]) {
  if (text == nullptr || out == nullptr) return 0;
  unsigned char bytes[16] = {};
  int filled = 0;       // bytes written so far
  int gapAt = -1;       // byte offset of the double colon
  const char* p = text;

  if (*p == ':') {  // a leading ':' only as part of "::"
    if (p[1] != ':') return 0;
    ++p;
  }
  const char* groupStart = p;
  unsigned value = 0;
  bool haveDigits = false;
  for (;; ++p) {
    const char c = *p;
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit >= 0) {
      value = value * 16 + static_cast<unsigned>(digit);
      if (value > 0xFFFF) return 0;  // a group is limited by value, not digit count
      haveDigits = true;
      continue;
    }
    if (c == ':') {
      if (!haveDigits) {
        if (gapAt >= 0) return 0;  // a second double colon (or ":::")
        gapAt = filled;
        groupStart = p + 1;
        continue;
      }
      if (p[1] == '\0') return 0;  // trailing single ':'
      if (filled + 2 > 16) return 0;
      bytes[filled++] = static_cast<unsigned char>(value >> 8);
      bytes[filled++] = static_cast<unsigned char>(value);
      value = 0;
      haveDigits = false;
      groupStart = p + 1;
      continue;
    }
    if (c == '.') {
      // Dotted IPv4 tail: re-read the current group as its first part.
      if (filled + 4 > 16) return 0;
      if (InetPton4(groupStart, bytes + filled) != 1) return 0;
      filled += 4;
      haveDigits = false;
      break;
    }
    if (c == '\0') break;
    return 0;
  }
  if (haveDigits) {
    if (filled + 2 > 16) return 0;
    bytes[filled++] = static_cast<unsigned char>(value >> 8);
    bytes[filled++] = static_cast<unsigned char>(value);
  }
  if (gapAt >= 0) {
    if (filled == 16) return 0;  // "::" with eight groups already present
    const int tail = filled - gapAt;
    std::memmove(bytes + 16 - tail, bytes + gapAt, static_cast<size_t>(tail));
    std::memset(bytes + gapAt, 0, static_cast<size_t>(16 - filled));
  } else if (filled != 16) {
    return 0;
  }
  std::memcpy(out, bytes, 16);
  return 1;
}
