// A page's side of the local WebSocket for the tests and benches: the upgrade as a browser sends
// it, masked text frames out, text frames in, over plain TCP or TLS; and the page-message
// command text.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "test/common/loopback.h"

namespace test_common {

struct PageClientOptions {
  // TLS first, then the upgrade. The certificate is not checked: the tests' and the agent's
  // own certificates are self-signed.
  bool tls = false;
  // The upgrade's Origin header; empty sends none (a local program rather than a page).
  std::string origin = "http://localhost";
};

// A page's side of the WebSocket. One client per thread; many clients may run side by side.
class PageClient {
 public:
  // Bounds every single blocking read or write (a TLS record may block inside OpenSSL).
  static constexpr int kIoTimeoutMs = 5000;
  // Server frames are never larger than this in the tests.
  static constexpr uint64_t kMaxFrame = 1u << 24;

  PageClient() = default;
  ~PageClient() { Close(); }
  PageClient(const PageClient&) = delete;
  PageClient& operator=(const PageClient&) = delete;

  // Connects to 127.0.0.1:port and upgrades; true once the answer is "101".
  bool Open(int port, const PageClientOptions& options = {}) {
    Close();
    fd_ = ConnectLoopback(port);
    if (fd_ < 0) return false;
    timeval tv{kIoTimeoutMs / 1000, (kIoTimeoutMs % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (options.tls) {
      SSL_CTX* context = ClientContext();
      if (context == nullptr || (ssl_ = SSL_new(context)) == nullptr) return false;
      SSL_set_tlsext_host_name(ssl_, "localhost");
      if (SSL_set_fd(ssl_, fd_) != 1 || SSL_connect(ssl_) != 1) return false;
    }
    std::string upgrade = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!options.origin.empty()) upgrade += "Origin: " + options.origin + "\r\n";
    upgrade += "Upgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n";
    if (!SendAll(upgrade)) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (pending_.size() > 4096 || !Fill(deadline)) return false;
    }
    const std::string head = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    open_ = head.compare(0, 12, "HTTP/1.1 101") == 0;
    return open_;
  }

  bool IsOpen() const { return open_; }

  void Close() {
    if (ssl_ != nullptr) {
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    open_ = false;
    pending_.clear();
  }

  // One masked text frame (a page must mask).
  bool SendText(const std::string& text) {
    std::string f;
    f.push_back(static_cast<char>(0x81));
    const uint64_t n = text.size();
    if (n <= 125) {
      f.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 0xFFFF) {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(n >> 8));
      f.push_back(static_cast<char>(n & 0xFF));
    } else {
      f.push_back(static_cast<char>(0x80 | 127));
      for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((n >> shift) & 0xFF));
    }
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(reinterpret_cast<const char*>(mask), 4);
    for (size_t i = 0; i < text.size(); ++i) f.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
    return SendAll(f);
  }

  // The next text message; false when none comes within ms, on a close frame, a masked or
  // oversized frame from the server, or a failed connection. Other control frames are skipped.
  bool ReadText(std::string* out, int ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      while (pending_.size() < 2)
        if (!Fill(deadline)) return false;
      const unsigned op = static_cast<unsigned char>(pending_[0]) & 15;
      const bool masked = (static_cast<unsigned char>(pending_[1]) & 0x80) != 0;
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
      if (masked || len > kMaxFrame) return false;  // the agent never masks
      while (pending_.size() < at + len)
        if (!Fill(deadline)) return false;
      std::string payload = pending_.substr(at, static_cast<size_t>(len));
      pending_.erase(0, at + static_cast<size_t>(len));
      if (op == 1) {
        *out = std::move(payload);
        return true;
      }
      if (op == 8) return false;
    }
  }

 private:
  // One client context for every TLS client of the process, made on first use and kept.
  static SSL_CTX* ClientContext() {
    static SSL_CTX* const context = [] {
      SSL_CTX* c = SSL_CTX_new(TLS_client_method());
      if (c != nullptr) SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
      return c;
    }();
    return context;
  }

  bool SendAll(const std::string& data) {
    if (fd_ < 0) return false;
    if (ssl_ == nullptr) return test_common::SendAll(fd_, data);
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
      const int n = SSL_write(ssl_, p, static_cast<int>(left));
      if (n <= 0) return false;
      p += n;
      left -= static_cast<size_t>(n);
    }
    return true;
  }

  bool Fill(std::chrono::steady_clock::time_point deadline) {
    if (fd_ < 0) return false;
    // Bytes OpenSSL already holds do not show on the socket.
    if (ssl_ == nullptr || SSL_has_pending(ssl_) == 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    }
    char chunk[65536];
    const ssize_t n = ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk)
                                      : recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool open_ = false;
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
