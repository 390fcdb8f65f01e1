#include "desktop/support/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "test/common/loopback.h"

namespace {

// A connected TCP pair over 127.0.0.1.
class LoopbackPair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test_common::ConnectedLoopbackPair(&client_, &server_));
  }
  void TearDown() override {
    if (client_ >= 0) close(client_);
    if (server_ >= 0) close(server_);
  }
  static long ElapsedMs(std::chrono::steady_clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - since)
                                 .count());
  }
  int client_ = -1;
  int server_ = -1;
};

TEST_F(LoopbackPair, WaitReadableAndRecv) {
  char buffer[64];
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitReadable(server_, 0, 100000), 0);  // time-out
  EXPECT_GE(ElapsedMs(start), 90);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(RecvTimeout(server_, 0, 100000, buffer, sizeof buffer), 0);
  EXPECT_GE(ElapsedMs(start), 90);
  EXPECT_GT(WaitWritable(client_, 1, 0), 0);

  ASSERT_EQ(send(client_, "hello", 5, MSG_NOSIGNAL), 5);
  EXPECT_GT(WaitReadable(server_, 2, 0), 0);
  EXPECT_GT(WaitReadable(server_, LONG_MAX, INT_MAX), 0);  // huge waits are clamped, not wrapped
  EXPECT_EQ(RecvTimeout(server_, LONG_MAX, INT_MAX, buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");

  EXPECT_EQ(RecvTimeout(server_, 1, 0, buffer, 0), 0);  // nothing to read into
  EXPECT_EQ(RecvTimeout(server_, -5, -7, buffer, sizeof buffer), 0);  // negative: no wait

  close(client_);
  client_ = -1;
  EXPECT_GT(WaitReadable(server_, 2, 0), 0);  // a close is readable
  EXPECT_EQ(RecvTimeout(server_, 2, 0, buffer, sizeof buffer), -1);
}

TEST_F(LoopbackPair, SendWholeBufferAndPartialAtDeadline) {
  const std::string text = "frame";
  EXPECT_EQ(SendTimeout(client_, 2, 0, text.data(), static_cast<int>(text.size())), 5);
  char buffer[8];
  EXPECT_EQ(RecvTimeout(server_, 2, 0, buffer, sizeof buffer), 5);

  // The peer never reads: the send stops at its deadline with what the buffers took.
  const int small = 4096;
  setsockopt(client_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(server_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(SetNonBlockingMode(client_, 1));
  const std::vector<char> big(8 << 20, 'x');
  const auto start = std::chrono::steady_clock::now();
  const int sent = SendTimeout(client_, 0, 300000, big.data(), static_cast<int>(big.size()));
  const long elapsed = ElapsedMs(start);
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, static_cast<int>(big.size()));
  EXPECT_GE(elapsed, 280);
  EXPECT_LT(elapsed, 2000);  // at most one 100 ms step over, with slack for a loaded host
}

TEST_F(LoopbackPair, SendToClosedPeerReturnsEarly) {
  close(server_);
  server_ = -1;
  const std::vector<char> data(1 << 20, 'y');
  const auto start = std::chrono::steady_clock::now();
  const int sent = SendTimeout(client_, 5, 0, data.data(), static_cast<int>(data.size()));
  EXPECT_LT(sent, static_cast<int>(data.size()));
  EXPECT_LT(ElapsedMs(start), 4000);  // the reset ends it, not the 5 s deadline
}

TEST_F(LoopbackPair, DescriptorAbove1024) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 2100) {
    if (limit.rlim_max < 2100) GTEST_SKIP() << "descriptor limit too low";
    limit.rlim_cur = 2100;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  const int high = fcntl(server_, F_DUPFD, 2000);
  ASSERT_GE(high, 2000);
  char buffer[8];
  EXPECT_EQ(WaitReadable(high, 0, 50000), 0);
  ASSERT_EQ(send(client_, "abc", 3, MSG_NOSIGNAL), 3);
  EXPECT_GT(WaitReadable(high, 2, 0), 0);
  EXPECT_EQ(RecvTimeout(high, 2, 0, buffer, sizeof buffer), 3);
  EXPECT_GT(WaitWritable(high, 1, 0), 0);
  EXPECT_EQ(SendTimeout(high, 1, 0, "de", 2), 2);
  EXPECT_EQ(RecvTimeout(client_, 2, 0, buffer, sizeof buffer), 2);
  close(high);
}

TEST_F(LoopbackPair, RecvFromAndRecvAll) {
  ASSERT_EQ(send(client_, "abcdef", 6, MSG_NOSIGNAL), 6);
  char buffer[16];
  sockaddr_in from{};
  socklen_t fromLength = sizeof from;
  EXPECT_EQ(RecvFromTimeout(server_, 2, 0, buffer, 3, reinterpret_cast<sockaddr*>(&from), &fromLength), 3);
  EXPECT_EQ(RecvAllTimeout(server_, 0, 200000, buffer, 8), 3);  // the rest, then a time-out
  EXPECT_EQ(std::string(buffer, 3), "def");
}

TEST(SocketWaitTest, BadDescriptor) {
  char buffer[4];
  EXPECT_FALSE(SetNonBlockingMode(-1, 1));
  EXPECT_LT(WaitReadable(-1, 0, 1000), 0);
  EXPECT_LT(WaitWritable(-1, 0, 1000), 0);
  EXPECT_EQ(RecvTimeout(-1, 0, 1000, buffer, sizeof buffer), -1);
  EXPECT_EQ(SendTimeout(-1, 0, 1000, "x", 1), 0);
}

TEST(InetPtonTest, V4) {
  struct Case {
    const char* text;
    int ok;
    unsigned char bytes[4];
  } cases[] = {
      {"127.0.0.1", 1, {127, 0, 0, 1}},
      {"255.255.255.255", 1, {255, 255, 255, 255}},
      {"001.02.0003.4", 1, {1, 2, 3, 4}},  // leading zeros accepted
      {"0000000000000000000001.1.1.1", 1, {1, 1, 1, 1}},
      {"1.2.3.4.5", 0, {}},
      {"1.2.3.256", 0, {}},
      {"1.2.3.", 0, {}},
      {"1.2.3.4.", 0, {}},
      {".1.2.3", 0, {}},
      {"1..2.3", 0, {}},
      {"1.2.3", 0, {}},
      {"", 0, {}},
      {"1.2.3.4 ", 0, {}},
      {"1.2.3.-4", 0, {}},
      {"1.2.3.99999999999999999999", 0, {}},
      {"0x1.2.3.4", 0, {}},
  };
  for (const Case& c : cases) {
    unsigned char out[4] = {9, 9, 9, 9};
    EXPECT_EQ(InetPton4(c.text, out), c.ok) << c.text;
    const unsigned char untouched[4] = {9, 9, 9, 9};
    EXPECT_EQ(std::memcmp(out, c.ok ? c.bytes : untouched, 4), 0) << c.text;
  }
  EXPECT_EQ(InetPton4(nullptr, nullptr), 0);
}

TEST(InetPtonTest, V6) {
  struct Case {
    const char* text;
    int ok;
    const char* canonical;  // as glibc prints the result
  } cases[] = {
      {"::", 1, "::"},
      {"::1", 1, "::1"},
      {"1::", 1, "1::"},
      {"1:2:3:4:5:6:7:8", 1, "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7::", 1, "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", 1, "0:2:3:4:5:6:7:8"},
      {"FE80::aBcD", 1, "fe80::abcd"},
      {"::ffff:1.2.3.4", 1, "::ffff:1.2.3.4"},
      {"1:2:3:4:5:6:1.2.3.4", 1, "1:2:3:4:5:6:102:304"},
      {"00000001::", 1, "1::"},  // digit count is not limited
      {"0000ffff::", 1, "ffff::"},
      {"10000::", 0, nullptr},
      {":1", 0, nullptr},
      {"1:", 0, nullptr},
      {"1::2:", 0, nullptr},
      {":::", 0, nullptr},
      {"1::2::3", 0, nullptr},
      {"1:2:3:4:5:6:7:8:9", 0, nullptr},
      {"1:2:3:4:5:6:7::8", 0, nullptr},  // "::" with eight groups
      {"1:2:3:4:5:6:7", 0, nullptr},
      {"1:2:3:4:5:6:7:1.2.3.4", 0, nullptr},
      {"::1.2.3", 0, nullptr},
      {"::1.2.3.4:5", 0, nullptr},
      {"::1.2.3.256", 0, nullptr},
      {"::g", 0, nullptr},
      {"", 0, nullptr},
      {":", 0, nullptr},
      {"1.2.3.4", 0, nullptr},
  };
  for (const Case& c : cases) {
    unsigned char out[16];
    std::memset(out, 0xAB, sizeof out);
    EXPECT_EQ(InetPton6(c.text, out), c.ok) << c.text;
    if (c.ok) {
      char text[INET6_ADDRSTRLEN];
      ASSERT_NE(inet_ntop(AF_INET6, out, text, sizeof text), nullptr);
      EXPECT_STREQ(text, c.canonical) << c.text;
    } else {
      for (unsigned char b : out) EXPECT_EQ(b, 0xAB) << c.text;
    }
  }
}

TEST(InetPtonTest, Family) {
  unsigned char out[16];
  EXPECT_EQ(InetPton(AF_INET, "10.1.2.3", out), 1);
  EXPECT_EQ(out[0], 10);
  EXPECT_EQ(InetPton(AF_INET6, "::1", out), 1);
  EXPECT_EQ(out[15], 1);
  errno = 0;
  EXPECT_EQ(InetPton(AF_UNIX, "x", out), -1);
  EXPECT_EQ(errno, EAFNOSUPPORT);
}

}  // namespace
