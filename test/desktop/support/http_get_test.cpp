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
#include "test/common/canned_http_server.h"
#include "test/common/loopback.h"

namespace {

// Answers each connection on 127.0.0.1 with one canned reply and closes it.
using OneShotHttpServer = test_common::CannedHttpServer;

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
  const std::string request = server.FirstRequest();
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
  const int port = test_common::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  HttpGetResult result;
  EXPECT_EQ(HttpGetInto(result, "127.0.0.1:" + std::to_string(port), "/"), 0);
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
