#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "desktop/support/support.h"
#include "engine/runtime/server_config.h"

namespace {

// Answers each connection on 127.0.0.1 with one canned reply and closes it.
class OneShotHttpServer {
 public:
  explicit OneShotHttpServer(std::string reply) : reply_(std::move(reply)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 4);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~OneShotHttpServer() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Request() {
    // Bounded wait for the serving thread to record the request.
    for (int i = 0; i < 500 && !served_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return served_ ? request_ : std::string();
  }
  int Connections() const { return connections_; }

 private:
  void Serve() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections_;
      std::string request;
      char buffer[2048];
      for (int i = 0; i < 200 && request.find("\r\n\r\n") == std::string::npos; ++i) {
        pollfd q{fd, POLLIN, 0};
        if (poll(&q, 1, 10) <= 0) continue;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      if (!served_) request_ = request;
      send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      shutdown(fd, SHUT_WR);
      close(fd);
      served_ = true;
    }
  }

  std::string reply_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> served_{false};
  std::atomic<int> connections_{0};
  std::string request_;
};

TEST(HttpGetIntoTest, WholeBodyByteExact) {
  const std::string body("ab\0cd\xff", 6);
  OneShotHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n" + body);
  HttpGetResult result;
  StoreHttpBody(result, "stale", 5);
  EXPECT_EQ(HttpGetInto(result, server.HostPort(), "/relay/x?a=1"), 200);
  EXPECT_EQ(result.status, 200);
  ASSERT_NE(result.body, nullptr);
  EXPECT_EQ(std::string(result.body, result.bodyLength), body);
  EXPECT_EQ(result.body[result.bodyLength], '\0');
  const std::string request = server.Request();
  EXPECT_EQ(request.rfind("GET /relay/x?a=1 HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("\r\nHost: 127.0.0.1\r\n"), std::string::npos) << request;
}

TEST(HttpGetIntoTest, StatusWithoutBody) {
  struct Case {
    const char* reply;
    int status;
  } cases[] = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nnope!", 404},  // body not kept
      {"HTTP/1.1 200 OK\r\n\r\nno length", 200},  // no Content-Length: body dropped
      {"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", 204},
  };
  for (const Case& c : cases) {
    OneShotHttpServer server(c.reply);
    HttpGetResult result;
    EXPECT_EQ(HttpGetInto(result, server.HostPort(), "/x"), c.status) << c.reply;
    EXPECT_EQ(result.body, nullptr) << c.reply;
    EXPECT_EQ(result.bodyLength, 0u);
  }
}

TEST(HttpGetIntoTest, NoServerGivesZero) {
  // A port that was just free: bind, read it back, close.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  HttpGetResult result;
  EXPECT_EQ(HttpGetInto(result, "127.0.0.1:" + std::to_string(ntohs(address.sin_port)), "/"), 0);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.body, nullptr);
}

TEST(HttpGetIntoTest, RefusesTextThatWouldSplitTheRequest) {
  OneShotHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx");
  const std::string bad_paths[] = {"/a\r\nX-Injected: 1", "/a b", std::string("/a\0b", 4), "/a\x7f"};
  for (const std::string& path : bad_paths) {
    HttpGetResult result;
    EXPECT_EQ(HttpGetInto(result, server.HostPort(), path), 0);
  }
  HttpGetResult result;
  EXPECT_EQ(HttpGetInto(result, server.HostPort() + "\r\nX: y", "/"), 0);
  EXPECT_EQ(HttpGetInto(result, "", "/"), 0);
  EXPECT_EQ(server.Connections(), 0);
}

TEST(HttpGetIntoTest, TicketPathMarksTheTicketHandled) {
  OneShotHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n1,0,y\r\n");
  HttpGetResult result;
  EXPECT_EQ(HttpGetInto(result, server.HostPort(), "/plain"), 200);
  EXPECT_EQ(IsTicketHandled(), 0);
  EXPECT_EQ(HttpGetInto(result, server.HostPort(), "/tallyrun/ticket/ra"), 200);
  EXPECT_EQ(IsTicketHandled(), 1);
}

}  // namespace
