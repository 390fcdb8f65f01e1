// Loopback sockets of the tests: free ports, listeners, connections and waits, all on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace test_common {

inline sockaddr_in LoopbackAddress(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// The port a socket is bound to; 0 when it cannot be read.
inline int BoundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// A loopback port that was free a moment ago (bound, read back, closed); 0 on failure.
inline uint16_t FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a = LoopbackAddress(0);
  const int port = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? BoundPort(fd) : 0;
  close(fd);
  return static_cast<uint16_t>(port);
}

// True when a loopback TCP listener could bind port now.
inline bool LoopbackPortFree(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = LoopbackAddress(port);
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return free;
}

// A plain port P and TLS port P + 2 that are both free, for the agent's two servers; 0 when
// none is found. Pairs are 4 apart and start from an offset of the process id, so the pairs of
// two test processes (consecutive ids too) never overlap; they lie below the range the kernel
// hands out as source ports (32768 and up), so no client of another test takes one between this
// probe and the agent's bind.
inline int FreeLoopbackPortPair() {
  constexpr int kFirst = 10000, kPairs = 2500;  // 10000 .. 19999
  const int start = static_cast<int>(getpid() % kPairs);
  for (int i = 0; i < kPairs; ++i) {
    const int port = kFirst + ((start + i) % kPairs) * 4;
    if (LoopbackPortFree(port) && LoopbackPortFree(port + 2)) return port;
  }
  return 0;
}

// A TCP listener on 127.0.0.1 (port 0: any free one), SO_REUSEADDR set; -1 on failure.
inline int ListenLoopback(int port = 0, int backlog = 16) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = LoopbackAddress(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A blocking TCP connection to 127.0.0.1:port; -1 on failure. receiveBuffer > 0 sets SO_RCVBUF
// first (before the connect, so that the window is sized by it).
inline int ConnectLoopback(int port, int receiveBuffer = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in a = LoopbackAddress(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  close(fd);
  return -1;
}

// True when something accepts a connection on 127.0.0.1:port now.
inline bool LoopbackConnects(int port) {
  const int fd = ConnectLoopback(port);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

// Sends all of data (blocking, MSG_NOSIGNAL); false when the connection failed first.
inline bool SendAll(int fd, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}
inline bool SendAll(int fd, const std::string& data) {
  return SendAll(fd, data.data(), data.size());
}

// Reads until the peer closes, max bytes are in (0: no limit) or ms pass. keep: where the bytes
// go (null: only counted); closed: set when the peer closed (or the read failed). The count.
inline uint64_t ReceiveFor(int fd, int ms, std::string* keep, size_t max = 0,
                           bool* closed = nullptr) {
  std::vector<char> buffer(1 << 16);
  uint64_t total = 0;
  if (closed != nullptr) *closed = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end && (max == 0 || total < max)) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    size_t want = buffer.size();
    if (max != 0 && max - total < want) want = static_cast<size_t>(max - total);
    const ssize_t n = recv(fd, buffer.data(), want, 0);
    if (n <= 0) {
      if (closed != nullptr) *closed = true;
      break;
    }
    total += static_cast<uint64_t>(n);
    if (keep != nullptr) keep->append(buffer.data(), static_cast<size_t>(n));
  }
  return total;
}

// The bytes ReceiveFor reads.
inline std::string ReceiveText(int fd, int ms, size_t max = 0, bool* closed = nullptr) {
  std::string data;
  ReceiveFor(fd, ms, &data, max, closed);
  return data;
}

// A connected TCP pair over 127.0.0.1: *client from connect, *server from accept (peer: the
// client's address as accept saw it). False, with both -1, on failure.
inline bool ConnectedLoopbackPair(int* client, int* server, sockaddr_in* peer = nullptr) {
  *client = *server = -1;
  const int listener = ListenLoopback(0, 1);
  if (listener < 0) return false;
  *client = ConnectLoopback(BoundPort(listener));
  if (*client >= 0) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    *server = accept(listener, reinterpret_cast<sockaddr*>(&from), &length);
    if (peer != nullptr) *peer = from;
  }
  close(listener);
  if (*server < 0 && *client >= 0) {
    close(*client);
    *client = -1;
  }
  return *server >= 0;
}

// Tries to connect every 50 ms until something listens on port; false after ms.
inline bool WaitForLoopbackPort(int port, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (LoopbackConnects(port)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// One accepted connection within ms; -1 when none came.
inline int AcceptWithin(int listener, int ms) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return -1;
  return accept(listener, nullptr, nullptr);
}

// A listening socket on 127.0.0.1 that closes with the object.
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 16) : fd_(ListenLoopback(0, backlog)) {
    if (fd_ >= 0) port_ = BoundPort(fd_);
  }
  ~LoopbackListener() { Close(); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  bool ok() const { return fd_ >= 0 && port_ > 0; }
  int fd() const { return fd_; }
  int port() const { return port_; }
  int Accept(int ms) const { return AcceptWithin(fd_, ms); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace test_common
