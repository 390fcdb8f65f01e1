// A loopback HTTP server for the tests that answers every connection with one canned reply and
// closes it, keeping each request head it read.
//
//   test_common::CannedHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
//   ... GET server.HostPort() ...
//   EXPECT_EQ(server.FirstRequest().rfind("GET /x HTTP/1.1\r\n", 0), 0u);
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test/common/loopback.h"

namespace test_common {

class CannedHttpServer {
 public:
  static constexpr const char* kOkReply =
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

  // Serves for lifetimeMs at the most, so a test that forgets it cannot hang on it.
  explicit CannedHttpServer(std::string reply = kOkReply, int lifetimeMs = 60000)
      : reply_(std::move(reply)), listener_(16) {
    thread_ = std::thread([this, lifetimeMs] { Serve(lifetimeMs); });
  }
  ~CannedHttpServer() {
    stop_ = true;
    thread_.join();
  }
  CannedHttpServer(const CannedHttpServer&) = delete;
  CannedHttpServer& operator=(const CannedHttpServer&) = delete;

  int port() const { return listener_.port(); }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port()); }
  int Connections() const { return connections_.load(); }

  // The request heads read so far, waiting up to ms for at least n of them.
  std::vector<std::string> Requests(size_t n = 0, int ms = 0) {
    std::unique_lock<std::mutex> lock(lock_);
    signal_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return heads_.size() >= n; });
    return heads_;
  }
  // Their request lines ("GET /x HTTP/1.1").
  std::vector<std::string> RequestLines(size_t n = 0, int ms = 0) {
    std::vector<std::string> lines;
    for (const std::string& head : Requests(n, ms))
      lines.push_back(head.substr(0, head.find("\r\n")));
    return lines;
  }
  // The first request head, waiting up to ms for it; "" when none came.
  std::string FirstRequest(int ms = 5000) {
    const std::vector<std::string> heads = Requests(1, ms);
    return heads.empty() ? std::string() : heads.front();
  }

 private:
  void Serve(int lifetimeMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(lifetimeMs);
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      const int fd = listener_.Accept(20);
      if (fd < 0) continue;
      ++connections_;
      std::string head;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 &&
             std::chrono::steady_clock::now() < deadline) {
        pollfd q{fd, POLLIN, 0};
        if (poll(&q, 1, 10) <= 0) continue;
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> g(lock_);
        heads_.push_back(head);
      }
      signal_.notify_all();
      send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      shutdown(fd, SHUT_WR);
      close(fd);
    }
  }

  const std::string reply_;
  LoopbackListener listener_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex lock_;
  std::condition_variable signal_;
  std::vector<std::string> heads_;
};

}  // namespace test_common
