// The DNS test: the names it takes, a table of hostile replies from
// test/peers/dns_hostile.py, and runs against dnsmasq with the report at the stand-in.
#include "engine/agent/measure/dns_test.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/runtime/log.h"
#include "test/common/process.h"
#include "test/engine/agent/measure/measure_peers.h"
#include "test/netns/netns.h"
#include "test/peers/standin.h"

namespace {

using measurepeers::ReportKeys;

// The query text and the reply walk are the shared query's (test/engine/agent/remote/
// dns_query_test.cpp); here the names a test is created with and its planned count.
TEST(DnsCreate, NamesAreCheckedAndQueriesPlanned) {
  const std::string label64(64, 'x');
  DnsTest* test = nullptr;
  for (const std::string& bad : {label64, std::string("a b.test"), std::string("a..b")})
    EXPECT_EQ(CreateDnsTest(&test, nullptr, "127.0.0.1", bad.c_str(), nullptr, 0, 1, 100, 100, -1),
              ERR_INVALID_PARAM) << bad;
  EXPECT_EQ(CreateDnsTest(&test, nullptr, "dns.example", "a.test", nullptr, 0, 1, 100, 100, -1),
            ERR_INVALID_PARAM);
  ASSERT_EQ(CreateDnsTest(&test, nullptr, "127.0.0.1", "a.test", nullptr, 0, 5, 30000, 100, -1), 0);
  EXPECT_EQ(test->planned, 10u);
  DeleteDnsTest(test);
  ASSERT_EQ(CreateDnsTest(&test, nullptr, "127.0.0.1", "a.test", nullptr, 0, 5, 0, 100, -1), 0);
  EXPECT_EQ(test->planned, 1u);
  DeleteDnsTest(test);
}

struct Query {
  int32_t latency;
  uint32_t address;
  double seconds;
};

Query Ask(const char* name, uint16_t port, int32_t timeout) {
  Query q{};
  const auto t0 = std::chrono::steady_clock::now();
  q.latency = DnsTestQuery(nullptr, name, 0x7F000001, port, &q.address, timeout);
  q.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return q;
}

TEST(DnsHostile, RepliesTable) {
  InitLogBuffer(1 << 20);
  struct Case {
    const char* mode;
    const char* address;  // null: the query fails
    double maxSeconds;
  } cases[] = {
      {"good", "10.9.8.7", 1},       {"cname", "10.9.8.6", 1},     {"pointerloop", "10.9.8.5", 1},
      {"rdlength", nullptr, 0.5},    {"qdcount2", nullptr, 0.5},   {"wrongid", "10.9.8.4", 1},
      {"othersource", nullptr, 1.5}, {"tc", nullptr, 0.5},         {"nodata", nullptr, 0.5},
      {"aaaaonly", nullptr, 1.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    measurepeers::PythonPeer peer("dns_hostile.py", {"--mode", c.mode});
    ASSERT_TRUE(peer.ok());
    const Query q = Ask("a.test", static_cast<uint16_t>(peer.port), 1000);
    if (c.address != nullptr) {
      EXPECT_GE(q.latency, 0);
      in_addr a{htonl(q.address)};
      EXPECT_STREQ(inet_ntoa(a), c.address);
    } else {
      EXPECT_EQ(q.latency, -1);
    }
    EXPECT_LT(q.seconds, c.maxSeconds);
  }
  // Nobody on the port: refused at once, not after the time-out.
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in own{};
  own.sin_family = AF_INET;
  own.sin_addr.s_addr = htonl(0x7F000001);
  socklen_t length = sizeof own;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length);
  close(fd);
  const Query refused = Ask("a.test", ntohs(own.sin_port), 3000);
  EXPECT_EQ(refused.latency, -1);
  EXPECT_LT(refused.seconds, 1.0);
}

class DnsDnsmasq : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = netns::MissingPrerequisite({"dnsmasq"}); !why.empty()) GTEST_SKIP() << why;
    InitLogBuffer(1 << 20);
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      const int fd = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in own{};
      own.sin_family = AF_INET;
      own.sin_addr.s_addr = htonl(0x7F000001);
      socklen_t length = sizeof own;
      bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own);
      getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length);
      close(fd);
      const int port = ntohs(own.sin_port);
      auto p = std::make_unique<test_common::ChildProcess>();
      if (!p->Start({"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--listen-address=127.0.0.1",
                     "--port=" + std::to_string(port), "--bind-interfaces", "--no-resolv", "--no-hosts",
                     "--local=/test/", "--host-record=a.test,127.1.1.1", "--cname=c.test,a.test",
                     "--host-record=six.test,::1", "--user=root"},
                    "/dev/null"))
        continue;
      SleepMs(300);
      if (DnsTestQuery(nullptr, "a.test", 0x7F000001, static_cast<uint16_t>(port), nullptr, 500) >= 0) {
        port_ = port;
        process_ = std::move(p);
      }
    }
    ASSERT_NE(port_, 0) << "dnsmasq did not answer";
  }
  int port_ = 0;
  std::unique_ptr<test_common::ChildProcess> process_;
};

TEST_F(DnsDnsmasq, RecordsTable) {
  struct Case {
    const char* name;
    uint32_t address;  // 0: fails
    double maxSeconds;
  } cases[] = {
      {"a.test", 0x7F010101, 1}, {"c.test", 0x7F010101, 1},
      {"six.test", 0, 0.5},   // NODATA: at once
      {"none.test", 0, 0.5},  // NXDOMAIN: at once
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Query q = Ask(c.name, static_cast<uint16_t>(port_), 2000);
    EXPECT_EQ(q.latency >= 0, c.address != 0);
    if (c.address != 0) {
      EXPECT_EQ(q.address, c.address);
    }
    EXPECT_LT(q.seconds, c.maxSeconds);
  }
}

TEST_F(DnsDnsmasq, RunPostsLatencyAndFailureShare) {
  struct Case {
    const char* name;
    const char* failure;
    const char* detail;
  } cases[] = {{"a.test", "0.0", "0,0,0,"}, {"six.test", "100.0", "100,100,100,"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peers::Standin standin;
    ASSERT_TRUE(standin.ok());
    DnsTest* test = nullptr;
    // Duration 1 minute at 20 s gives three queries; the clock is not waited for past the last.
    ASSERT_EQ(CreateDnsTest(&test, "sid", "127.0.0.1", c.name, standin.hostPort().c_str(), 0, 1, 20000,
                            1000, -1), 0);
    ASSERT_EQ(SetDnsTestPort(test, static_cast<uint16_t>(port_)), 0);
    test->interval = 50;  // short spacing for the run; the plan stays three
    ASSERT_EQ(StartDnsTest(test, 1), 0);
    uint32_t state = 0;
    GetDnsTestState(test, &state);
    EXPECT_EQ(state, TEST_STATE_COMPLETE);
    EXPECT_EQ(GetDnsTestStatus(test), 0);
    int32_t requests = 0;
    GetDnsRequestCount(test, &requests);
    EXPECT_EQ(requests, 3);
    DeleteDnsTest(test);
    const auto reports = standin.Reports();
    ASSERT_EQ(reports.size(), 1u);
    const auto keys = ReportKeys(reports[0].body);
    EXPECT_EQ(keys.at("plugin"), "dnsns");
    EXPECT_EQ(keys.at("dnsns.failure"), c.failure);
    EXPECT_EQ(keys.at("dnsns.qname"), c.name);
    EXPECT_EQ(keys.at("detail.failure"), c.detail);
  }
}

TEST_F(DnsDnsmasq, FailedConnectCheckEndsEightWithFullFailure) {
  DnsTest* test = nullptr;
  ASSERT_EQ(CreateDnsTest(&test, nullptr, "127.0.0.1", "a.test", nullptr, 1, 1, 20000, 500, -1), 0);
  // The check connects over TCP to a port nothing listens on.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in own{};
  own.sin_family = AF_INET;
  own.sin_addr.s_addr = htonl(0x7F000001);
  socklen_t length = sizeof own;
  bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own);
  getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length);
  close(fd);
  SetDnsTestPort(test, ntohs(own.sin_port));
  ASSERT_EQ(StartDnsTest(test, 1), 0);
  uint32_t state = 0;
  GetDnsTestState(test, &state);
  EXPECT_EQ(state, TEST_STATE_FAILED);
  int32_t percent = 0;
  GetDnsFailurePercent(test, &percent);
  EXPECT_EQ(percent, 100);
  DeleteDnsTest(test);
}

}  // namespace
