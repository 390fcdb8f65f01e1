// The VoIP test against the project's own VoIP and SIP servers on loopback, with the stand-in
// front for configuration, ticket and report.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "test/engine/measure/voip_fixture.h"

namespace {

using voip_test::CountOf;
using voip_test::QueryValue;
using voip_test::Rig;
using voip_test::WaitForEnd;

struct RunCase {
  bool udp;
  bool rfc3550;
  int seconds;
};

class VoipLoopback : public ::testing::TestWithParam<RunCase> {};

TEST_P(VoipLoopback, BothDirectionsSipAndReport) {
  const RunCase c = GetParam();
  Rig rig;
  ASSERT_TRUE(rig.ok());
  VoipTest* test = nullptr;
  ASSERT_EQ(CreateVoipTestHandle(&test, "sid-7", rig.standin->hostPort().c_str(),
                                 rig.standin->hostPort().c_str(), 160, c.seconds, 50, 50, 1, 0, 1, 1,
                                 1, -1),
            0);
  SetVoipTestSipOptions(test, c.udp ? 1 : 0, 1);
  SetVoipTestJitterMethod(test, c.rfc3550 ? 1 : 0);
  SetVoipTestRttCount(test, 3);
  ASSERT_EQ(StartVoipTest(test, 0), 0);
  ASSERT_EQ(WaitForEnd(test, (c.seconds + 30) * 1000), TEST_STATE_COMPLETE);

  const uint32_t packets = static_cast<uint32_t>(50 * c.seconds);
  EXPECT_EQ(test->packetsPerTest, packets);
  uint32_t order = 0, loss = 0, discards = 0;
  ASSERT_EQ(GetVoipTestUpPacketStats(test, &order, &loss, &discards), 0);
  EXPECT_EQ(order, 10000u);
  EXPECT_EQ(loss, 0u);
  ASSERT_EQ(GetVoipTestDownPacketStats(test, &order, &loss, &discards), 0);
  EXPECT_EQ(order, 10000u);
  EXPECT_EQ(loss, 0u);
  uint32_t mos = 0;
  GetVoipTestUpMos(test, &mos);
  EXPECT_GE(mos, 40u);
  GetVoipTestDownMos(test, &mos);
  EXPECT_GE(mos, 40u);
  int32_t reg = -1, inv = -1, bye = -1, alg = -2;
  GetVoipTestSipTimes(test, &reg, &inv, &bye);
  EXPECT_GE(reg, 0);
  EXPECT_GE(inv, 0);
  EXPECT_GE(bye, 0);
  GetVoipTestSipAlg(test, &alg);
  EXPECT_EQ(alg, 0);
  // Each request is challenged once: CSeq 1 to 6.
  EXPECT_EQ(test->cseq, 6u);
  int32_t reportId = 0;
  GetVoipTestReportId(test, &reportId);
  EXPECT_EQ(reportId, 1000);

  std::vector<peers::StandinReport> reports = rig.standin->Reports();
  ASSERT_EQ(reports.size(), 1u);
  const std::string& body = reports[0].body;
  EXPECT_TRUE(reports[0].lengthOk);
  EXPECT_NE(body.find("plugin=voip"), std::string::npos) << body.substr(0, 300);
  EXPECT_EQ(QueryValue(body, "voip.sipalgfw"), "N");
  EXPECT_EQ(QueryValue(body, "voip.loss"), "0.00");
  EXPECT_EQ(QueryValue(body, "voip.dloss"), "0.00");
  EXPECT_EQ(QueryValue(body, "voip.bandwidth"), "80000");
  EXPECT_EQ(QueryValue(body, "voip.lines"), "1");
  EXPECT_EQ(CountOf(body, "&voip.discards="), 2);
  // The keys in their order.
  const char* const keys[] = {"voip.jitter", "voip.maxjitter", "voip.loss", "voip.mos",
                              "voip.updistloss", "voip.order", "voip.djitter", "voip.dmaxjitter",
                              "voip.dloss", "voip.dmos", "voip.downdistloss", "voip.dorder",
                              "voip.lines", "voip.bandwidth", "voip.register", "voip.invite",
                              "voip.bye", "voip.sipalgfw", "voip.rttmin", "voip.rttmax",
                              "voip.rttavg", "voip.rttconsistency", "detail.jtr", "detail.loss",
                              "detail.djtr", "detail.dloss"};
  size_t last = 0;
  for (const char* key : keys) {
    const size_t at = body.find(std::string("&") + key + "=");
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key;
    last = at;
  }
  const size_t lossAt = body.find("&detail.loss=");
  const std::string lossList = body.substr(lossAt, body.find('&', lossAt + 1) - lossAt);
  EXPECT_EQ(CountOf(lossList, "n,"), static_cast<int>(packets));
  const size_t jtrAt = body.find("&detail.jtr=");
  const std::string jtrList = body.substr(jtrAt, body.find('&', jtrAt + 1) - jtrAt);
  EXPECT_EQ(CountOf(jtrList, ","), static_cast<int>(packets));
  EXPECT_NE(body.find("Upload%20Voip%20packet%20detail"), std::string::npos);
  DeleteVoipTest(test);
}

INSTANTIATE_TEST_SUITE_P(Cases, VoipLoopback,
                         ::testing::Values(RunCase{false, false, 10}, RunCase{true, false, 4},
                                           RunCase{false, true, 4}, RunCase{true, true, 4}),
                         [](const ::testing::TestParamInfo<RunCase>& info) {
                           return std::string(info.param.udp ? "Udp" : "Tcp") +
                                  (info.param.rfc3550 ? "Rfc3550" : "MeanDev") +
                                  std::to_string(info.param.seconds) + "s";
                         });

TEST(VoipLoopbackFaults, SilentUpstreamServerLeavesDownstream) {
  // A UDP port that takes the datagrams and never answers.
  const int silent = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
  Rig rig(ntohs(address.sin_port));
  ASSERT_TRUE(rig.ok());
  VoipTest* test = nullptr;
  ASSERT_EQ(CreateVoipTestHandle(&test, "s", rig.standin->hostPort().c_str(),
                                 rig.standin->hostPort().c_str(), 160, 2, 50, 50, 1, 0, 0, 0, 0, -1),
            0);
  SetVoipTestRttCount(test, 0);
  ASSERT_EQ(StartVoipTest(test, 0), 0);
  EXPECT_EQ(WaitForEnd(test, 40000), TEST_STATE_COMPLETE);
  EXPECT_EQ(GetVoipTestUpPacketStats(test, nullptr, nullptr, nullptr), ERR_NO_DATA);
  uint32_t loss = 1;
  EXPECT_EQ(GetVoipTestDownPacketStats(test, nullptr, &loss, nullptr), 0);
  EXPECT_EQ(loss, 0u);
  // Three starts, all from one client port.
  uint8_t buffer[64];
  sockaddr_in from{};
  std::vector<uint16_t> ports;
  for (;;) {
    socklen_t fromLength = sizeof from;
    const ssize_t n = recvfrom(silent, buffer, sizeof buffer, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) break;
    EXPECT_EQ(n, 26);
    ports.push_back(ntohs(from.sin_port));
  }
  close(silent);
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_EQ(ports[1], ports[2]);
  const std::vector<peers::StandinReport> reports = rig.standin->Reports();
  ASSERT_EQ(reports.size(), 2u);  // the plug-in error, then the report
  EXPECT_NE(reports[0].body.find("plugin=error"), std::string::npos) << reports[0].body.substr(0, 200);
  EXPECT_EQ(QueryValue(reports[1].body, "voip.loss"), "");
  EXPECT_EQ(QueryValue(reports[1].body, "voip.dloss"), "0.00");
  EXPECT_EQ(QueryValue(reports[1].body, "voip.sipalgfw"), "NA");
  EXPECT_EQ(QueryValue(reports[1].body, "voip.register"), "-1");
  DeleteVoipTest(test);
}

TEST(VoipLoopbackFaults, NoUploadPortGivesUpstreamOnly) {
  Rig rig(-1, 0);
  ASSERT_TRUE(rig.ok());
  VoipTest* test = nullptr;
  ASSERT_EQ(CreateVoipTestHandle(&test, "s", rig.standin->hostPort().c_str(),
                                 rig.standin->hostPort().c_str(), 10, 2, 50, 50, 1, 0, 0, 0, 0, -1),
            0);
  SetVoipTestRttCount(test, 0);
  ASSERT_EQ(StartVoipTest(test, 0), 0);
  EXPECT_EQ(WaitForEnd(test, 30000), TEST_STATE_COMPLETE);
  EXPECT_EQ(GetVoipTestDownPacketStats(test, nullptr, nullptr, nullptr), ERR_NO_DATA);
  const std::vector<peers::StandinReport> reports = rig.standin->Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(QueryValue(reports[0].body, "voip.loss"), "0.00");
  EXPECT_EQ(QueryValue(reports[0].body, "voip.djitter"), "");
  EXPECT_EQ(reports[0].body.find("voip.rtt"), std::string::npos);
  EXPECT_EQ(CountOf(reports[0].body, "&voip.discards="), 1);
  DeleteVoipTest(test);
}

TEST(VoipLoopbackFaults, StopMidStream) {
  Rig rig;
  ASSERT_TRUE(rig.ok());
  VoipTest* test = nullptr;
  ASSERT_EQ(CreateVoipTestHandle(&test, "s", rig.standin->hostPort().c_str(),
                                 rig.standin->hostPort().c_str(), 160, 30, 50, 50, 1, 0, 0, 0, 0, -1),
            0);
  SetVoipTestRttCount(test, 0);
  ASSERT_EQ(StartVoipTest(test, 0), 0);
  ASSERT_TRUE(test_common::WaitFor(15000, [&] {
    uint32_t pct = 0;
    GetVoipTestProgress(test, &pct);
    return pct >= 5;
  }, 20));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(TerminateVoipTest(test), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  uint32_t state = 0;
  GetVoipTestStatus(test, &state);
  EXPECT_EQ(state, TEST_STATE_TERMINATED);
  EXPECT_EQ(test->downstreamThreads.load(), 0);
  EXPECT_TRUE(rig.standin->Reports().empty());
  DeleteVoipTest(test);
}

// A UDP relay in front of the upstream server that drops the server's first report page.
class PageDroppingRelay {
 public:
  explicit PageDroppingRelay(uint16_t serverPort) {
    front_ = socket(AF_INET, SOCK_DGRAM, 0);
    back_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(front_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(front_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    a.sin_port = htons(serverPort);
    connect(back_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    thread_ = std::thread([this] { Run(); });
  }
  ~PageDroppingRelay() {
    stop_.store(true);
    thread_.join();
    close(front_);
    close(back_);
  }
  uint16_t port() const { return port_; }
  int pageRequests() const { return pageRequests_.load(); }
  int pagesDropped() const { return dropped_.load(); }

 private:
  void Run() {
    sockaddr_in client{};
    bool haveClient = false;
    uint8_t buffer[2000];
    while (!stop_.load()) {
      pollfd p[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      if (p[0].revents & POLLIN) {
        socklen_t length = sizeof client;
        const ssize_t n = recvfrom(front_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&client), &length);
        haveClient = true;
        if (n >= 2 && buffer[1] == 4) pageRequests_.fetch_add(1);
        if (n > 0) send(back_, buffer, static_cast<size_t>(n), 0);
      }
      if (p[1].revents & POLLIN) {
        const ssize_t n = recv(back_, buffer, sizeof buffer, 0);
        if (n >= 2 && buffer[0] == 0 && buffer[1] == 5 && dropped_.load() == 0) {
          dropped_.fetch_add(1);
          continue;
        }
        if (n > 0 && haveClient) sendto(front_, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&client), sizeof client);
      }
    }
  }
  int front_ = -1, back_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> pageRequests_{0}, dropped_{0};
  std::thread thread_;
};

TEST(VoipLoopbackFaults, LostReportPageIsAskedAgain) {
  // The front announces the relay, which forwards to the upstream server.
  std::unique_ptr<PageDroppingRelay> relayHolder;
  Rig rig(-1, -1, {}, [&](uint16_t upPort) {
    relayHolder = std::make_unique<PageDroppingRelay>(upPort);
    return relayHolder->port();
  });
  ASSERT_TRUE(rig.ok());
  PageDroppingRelay& relay = *relayHolder;
  VoipTest* test = nullptr;
  ASSERT_EQ(CreateVoipTestHandle(&test, "s", rig.standin->hostPort().c_str(), nullptr, 160, 2, 50,
                                 50, 1, 0, 0, 0, 0, -1),
            0);
  SetVoipTestRttCount(test, 0);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(StartVoipTest(test, 0), 0);
  EXPECT_EQ(WaitForEnd(test, 40000), TEST_STATE_COMPLETE);
  // Streaming about 2 s and draining 3 s; the lost page adds the 5 s reply time-out.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
  EXPECT_EQ(relay.pagesDropped(), 1);
  EXPECT_EQ(relay.pageRequests(), 2 + 1);  // page 0 twice, then the empty page 1
  uint32_t loss = 1;
  EXPECT_EQ(GetVoipTestUpPacketStats(test, nullptr, &loss, nullptr), 0);
  EXPECT_EQ(loss, 0u);
  DeleteVoipTest(test);
}

TEST(VoipCreate, RefusesOutOfRangeSettings) {
  VoipTest* test = reinterpret_cast<VoipTest*>(1);
  struct Case {
    int bpp, seconds, pps, lines;
    EngineError expected;
  } cases[] = {
      {160, 10, 0, 1, ERR_INVALID_PARAM},      {160, 0, 50, 1, ERR_INVALID_PARAM},
      {-1, 10, 50, 1, ERR_INVALID_PARAM},      {160, 10, 30001, 10, ERR_INVALID_PARAM},
      {160, 10, 32767, 32767, ERR_INVALID_PARAM}, {160, 10, 50, 1, ERR_NONE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CreateVoipTestHandle(&test, "s", "127.0.0.1:9", nullptr, c.bpp, c.seconds, c.pps, 50,
                                   c.lines, 0, 0, 0, 0, -1),
              c.expected)
        << c.bpp << " " << c.seconds << " " << c.pps << " " << c.lines;
    if (c.expected != ERR_NONE) {
      EXPECT_EQ(test, nullptr);
    }
    DeleteVoipTest(test);
  }
  EXPECT_EQ(CreateVoipTestHandle(&test, "s", "", nullptr, 160, 10, 50, 50, 1, 0, 0, 0, 0, -1),
            ERR_SERVER_UNREACHABLE);
  // 50 pps, 2 lines, 3600 s: the duration becomes 3000 s; 1500 bytes become 1468.
  ASSERT_EQ(CreateVoipTestHandle(&test, "s", "127.0.0.1:9", nullptr, 1500, 3600, 50, 50, 2, 0, 0, 0,
                                 0, -1),
            0);
  EXPECT_EQ(test->duration, 3000);
  EXPECT_EQ(test->packetsPerTest, 300000u);
  EXPECT_EQ(test->bytesPerPacket, 1468);
  EXPECT_EQ(test->packetsPerSecond, 100);
  int32_t alg = 0;
  GetVoipTestSipAlg(test, &alg);
  EXPECT_EQ(alg, -1);
  EXPECT_NE(test->keyA ^ test->keyB, 0u);
  DeleteVoipTest(test);
}

}  // namespace
