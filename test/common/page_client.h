// A page's side of the local WebSocket for the tests: the upgrade as a browser sends it,
// masked text frames out, text frames in; and the page-message command text.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "test/common/loopback.h"

namespace test_common {

// A page's side of the WebSocket: an upgrade, masked text frames out, text frames in.
class PageClient {
 public:
  PageClient() = default;
  ~PageClient() {
    if (fd_ >= 0) close(fd_);
  }
  PageClient(const PageClient&) = delete;
  PageClient& operator=(const PageClient&) = delete;
  // Connects to 127.0.0.1:port and upgrades; true once the answer is "101".
  bool Open(int port) {
    fd_ = ConnectLoopback(port);
    if (fd_ < 0) return false;
    const std::string upgrade = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nOrigin: http://localhost\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\n\r\n";
    if (!SendAll(upgrade)) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
      if (!Fill(deadline)) return false;
    const std::string head = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    return head.compare(0, 12, "HTTP/1.1 101") == 0;
  }
  bool SendText(const std::string& text) {
    std::string f;
    f.push_back(static_cast<char>(0x81));
    const size_t n = text.size();
    if (n <= 125) {
      f.push_back(static_cast<char>(0x80 | n));
    } else {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(n >> 8));
      f.push_back(static_cast<char>(n & 0xFF));
    }
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(reinterpret_cast<const char*>(mask), 4);
    for (size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
    return SendAll(f);
  }
  // The next text message; false when none comes within ms.
  bool ReadText(std::string* out, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      while (pending_.size() < 2)
        if (!Fill(deadline)) return false;
      const unsigned op = static_cast<unsigned char>(pending_[0]) & 15;
      uint64_t len = static_cast<unsigned char>(pending_[1]) & 127;
      size_t at = 2;
      const size_t extra = len == 126 ? 2 : len == 127 ? 8 : 0;
      while (pending_.size() < at + extra)
        if (!Fill(deadline)) return false;
      if (extra != 0) {
        len = 0;
        for (size_t i = 0; i < extra; ++i)
          len = (len << 8) | static_cast<unsigned char>(pending_[at + i]);
        at += extra;
      }
      while (pending_.size() < at + len)
        if (!Fill(deadline)) return false;
      std::string payload = pending_.substr(at, static_cast<size_t>(len));
      pending_.erase(0, at + static_cast<size_t>(len));
      if (op == 1) {
        *out = payload;
        return true;
      }
    }
  }

 private:
  bool SendAll(const std::string& data) { return test_common::SendAll(fd_, data); }
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string pending_;
};

// A page message: "!!", channel 01, version 01, kind 000, number 000, the code, A, B, fields.
inline std::string PageCommand(const char* code, const std::string& field1,
                               const std::string& field2) {
  char head[32];
  std::snprintf(head, sizeof head, "!!0101000000%s%03zu%03zu", code, static_cast<size_t>(20),
                20 + field1.size());
  return head + field1 + field2;
}

}  // namespace test_common
