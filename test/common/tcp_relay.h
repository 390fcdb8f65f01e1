// A TCP relay on 127.0.0.1 for tests and benches that need to see or slow an RTSP session: it
// takes connections one after another, connects each to the target port and copies both ways.
// Per connection it keeps the accept time, the time the first '$' (the first interleaved
// frame) came from the target, the requests the client sent (counted by their empty line) and
// the bytes each way. It can stop reading from the target for a while, once some bytes went,
// so that the target's socket fills and its sends fall late.
//
//   test_common::TcpRelay relay;
//   ASSERT_TRUE(relay.Start(serverPort));            // or Start(port, {pauseAfterBytes, pauseMs})
//   ... a client connects to relay.port() ...
//   std::vector<test_common::RelayedSession> s = relay.WaitSessions(1, 30000);
//
// Header-only and free of GoogleTest, so that bench/ can use it. Every wait is bounded.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test/common/loopback.h"

namespace test_common {

struct RelayedSession {
  std::chrono::steady_clock::time_point accepted;
  std::chrono::steady_clock::time_point firstFrame;  // valid when sawFrame
  bool sawFrame = false;
  int requests = 0;
  uint64_t upBytes = 0;    // client to target
  uint64_t downBytes = 0;  // target to client
  double SetUpMs() const {
    return sawFrame ? std::chrono::duration<double, std::milli>(firstFrame - accepted).count() : -1;
  }
};

struct RelayOptions {
  uint64_t pauseAfterBytes = 0;  // 0: never pause
  int pauseMs = 0;
  int receiveBuffer = 0;  // SO_RCVBUF of the connection to the target (0: the system's)
  int lifetimeMs = 120000;
};

class TcpRelay {
 public:
  TcpRelay() = default;
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;
  ~TcpRelay() { Stop(); }

  bool Start(uint16_t target, const RelayOptions& options = RelayOptions()) {
    listener_ = ListenLoopback(0, 16);
    if (listener_ < 0) return false;
    port_ = static_cast<uint16_t>(BoundPort(listener_));
    target_ = target;
    options_ = options;
    thread_ = std::thread([this] { Serve(); });
    return true;
  }
  uint16_t port() const { return port_; }

  // The sessions ended so far, once at least n have (or ms passed).
  std::vector<RelayedSession> WaitSessions(size_t n, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (done_.size() >= n || std::chrono::steady_clock::now() >= end) return done_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
  }

 private:
  static int Since(std::chrono::steady_clock::time_point t) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
  }

  void Serve() {
    const auto start = std::chrono::steady_clock::now();
    while (!stop_.load() && Since(start) < options_.lifetimeMs) {
      const int client = AcceptWithin(listener_, 50);
      if (client < 0) continue;
      RelayedSession s;
      s.accepted = std::chrono::steady_clock::now();
      const int upstream = ConnectLoopback(target_, options_.receiveBuffer);
      // What comes is passed on at once: the relay adds no Nagle wait of its own.
      const int one = 1;
      setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (upstream >= 0) setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (upstream >= 0) Copy(client, upstream, start, &s);
      if (upstream >= 0) close(upstream);
      close(client);
      std::lock_guard<std::mutex> lock(mutex_);
      done_.push_back(s);
    }
  }

  void Copy(int client, int upstream, std::chrono::steady_clock::time_point start, RelayedSession* s) {
    bool clientOpen = true, upstreamOpen = true, paused = false;
    std::chrono::steady_clock::time_point pauseEnd{};
    std::string tail;  // the last bytes from the client, for an empty line split across reads
    std::vector<char> buffer(1 << 16);
    while ((clientOpen || upstreamOpen) && !stop_.load() && Since(start) < options_.lifetimeMs) {
      const bool holding = paused && std::chrono::steady_clock::now() < pauseEnd;
      pollfd p[2] = {{client, static_cast<short>(clientOpen ? POLLIN : 0), 0},
                     {upstream, static_cast<short>(upstreamOpen && !holding ? POLLIN : 0), 0}};
      if (poll(p, 2, holding ? 5 : 50) <= 0) continue;
      if (clientOpen && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t n = recv(client, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
          clientOpen = false;
          shutdown(upstream, SHUT_WR);
        } else {
          s->upBytes += static_cast<uint64_t>(n);
          tail.append(buffer.data(), static_cast<size_t>(n));
          for (size_t at = tail.find("\r\n\r\n"); at != std::string::npos; at = tail.find("\r\n\r\n", at + 4))
            ++s->requests;
          if (tail.size() > 3) tail.erase(0, tail.size() - 3);
          if (!SendAll(upstream, buffer.data(), static_cast<size_t>(n))) clientOpen = false;
        }
      }
      if (upstreamOpen && !holding && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t n = recv(upstream, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
          upstreamOpen = false;
          shutdown(client, SHUT_WR);
        } else {
          if (!s->sawFrame && memchr(buffer.data(), '$', static_cast<size_t>(n)) != nullptr) {
            s->sawFrame = true;
            s->firstFrame = std::chrono::steady_clock::now();
          }
          s->downBytes += static_cast<uint64_t>(n);
          if (!SendAll(client, buffer.data(), static_cast<size_t>(n))) upstreamOpen = false;
          if (!paused && options_.pauseAfterBytes > 0 && s->downBytes >= options_.pauseAfterBytes) {
            paused = true;
            pauseEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.pauseMs);
          }
        }
      }
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  uint16_t target_ = 0;
  RelayOptions options_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<RelayedSession> done_;
};

}  // namespace test_common
