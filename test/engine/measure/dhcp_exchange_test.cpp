// The DHCP probe against real servers: dnsmasq and kea-dhcp4 in a namespace joined only to the
// client's namespace by veth. The probe, and the stand-in report server it posts to, live in
// the client namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/measure/dhcp_api.h"
#include "engine/measure/dhcp_test.h"
#include "engine/runtime/identity.h"
#include "engine/runtime/log.h"
#include "test/engine/measure/dhcp_fixture.h"
#include "test/peers/standin.h"

namespace {

struct Outcome {
  uint32_t state = 0;
  int32_t lastError = 0;
  uint32_t offered = 0;   // GetDhcpTestOfferReceived
  uint32_t address = 0;   // yiaddr
  uint32_t dns = 0;
  std::string received = "<none>";
  std::string requested = "<none>";
  int32_t reportId = 0;
  double seconds = 0;
};

// One run to its end on an engine thread started from the calling thread.
Outcome RunProbe(const char* options, int32_t retries, int32_t timeoutS, const std::string& reportServer) {
  Outcome o;
  DhcpTest* test = nullptr;
  if (CreateDhcpTest(&test, options, "dhcp-test", 0, reportServer.c_str(), -1) != 0) return o;
  SetDhcpTestRetries(test, retries, timeoutS);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(StartDhcpTest(test, 1), 0);
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  GetDhcpTestStatus(test, &o.state);
  o.lastError = GetLastEngineError();
  GetDhcpTestOfferReceived(test, &o.offered);
  GetDhcpTestOfferAddresses(test, &o.address, nullptr, nullptr, &o.dns);
  const char* text = nullptr;
  if (GetDhcpTestOptionsReceived(test, &text) == 0) o.received = text;
  if (GetDhcpTestOptionsRequested(test, &text) == 0) o.requested = text;
  GetDhcpTestReportId(test, &o.reportId);
  uint32_t progress = 0;
  GetDhcpTestProgress(test, &progress);
  if (o.state == TEST_STATE_COMPLETE) {
    EXPECT_EQ(progress, 100u);
  }
  DeleteDhcpTest(test);
  return o;
}

bool HasCode(const std::string& list, const std::string& code) {
  return ("+" + list + "+").find("+" + code + "+") != std::string::npos;
}

class DhcpExchange : public ::testing::TestWithParam<dhcpfix::ServerKind> {
 protected:
  void SetUp() override { InitLogBuffer(1 << 20); }
};

TEST_P(DhcpExchange, OfferCarriesTheRequestedOptionsAndNoLeaseIsTaken) {
  dhcpfix::DhcpPeer peer;
  if (std::string why = peer.Start(GetParam()); !why.empty()) GTEST_SKIP() << why;
  netns::ScopedEnter in(peer.pair.clientNs);
  ASSERT_TRUE(in.ok());
  peers::Standin standin;
  ASSERT_TRUE(standin.ok());

  const Outcome o = RunProbe("1+3+6", 1, 4, standin.hostPort());
  EXPECT_EQ(o.state, TEST_STATE_COMPLETE) << o.lastError;
  EXPECT_EQ(o.offered, 1u);
  EXPECT_GE(o.address, dhcpfix::kPoolFirst);
  EXPECT_LE(o.address, dhcpfix::kPoolLast);
  EXPECT_EQ(o.dns, dhcpfix::kDnsServerValue);
  EXPECT_EQ(o.requested, "1+3+6");
  // The message type, the server id and the three asked for, in the server's own order.
  for (const char* code : {"53", "54", "1", "3", "6"}) EXPECT_TRUE(HasCode(o.received, code)) << o.received;
  EXPECT_LT(o.seconds, 3.0);

  // The report: the family keys, then the detail part, at the stand-in.
  const std::vector<peers::StandinReport> reports = standin.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].lengthOk);
  const std::string& body = reports[0].body;
  EXPECT_NE(body.find("plugin=dhcp"), std::string::npos) << body.substr(0, 400);
  EXPECT_NE(body.find("testto=DHCPservers"), std::string::npos);
  const std::string keys = "&dhcp.offer=y&dhcp.optsreq=1%2B3%2B6&dhcp.optsrecvd=";
  const size_t at = body.find(keys);
  ASSERT_NE(at, std::string::npos) << body.substr(0, 600);
  EXPECT_NE(body.find("&detail.offer=y&detail.optsreq=1%2B3%2B6&detail.optsrecvd="), std::string::npos);
  EXPECT_EQ(o.reportId, 1000);

  // Only a DISCOVER went out: the server holds no lease.
  EXPECT_EQ(peer.Leases().find("10.77.0."), std::string::npos) << peer.Leases();
}

INSTANTIATE_TEST_SUITE_P(Servers, DhcpExchange, ::testing::Values(dhcpfix::kDnsmasq, dhcpfix::kKea),
                         [](const ::testing::TestParamInfo<dhcpfix::ServerKind>& info) {
                           return std::string(info.param == dhcpfix::kDnsmasq ? "dnsmasq" : "kea");
                         });

TEST(DhcpNoServer, OneAttemptOfOneSecondEndsCompleteWithoutAnOffer) {
  InitLogBuffer(1 << 20);
  dhcpfix::DhcpPeer peer;
  if (std::string why = peer.Start(dhcpfix::kDnsmasq, false); !why.empty()) GTEST_SKIP() << why;
  netns::ScopedEnter in(peer.pair.clientNs);
  ASSERT_TRUE(in.ok());
  peers::Standin standin;
  ASSERT_TRUE(standin.ok());

  const Outcome o = RunProbe(nullptr, 0, 1, standin.hostPort());
  EXPECT_EQ(o.state, TEST_STATE_COMPLETE);
  EXPECT_EQ(o.offered, 0u);
  EXPECT_EQ(o.received, "<none>");
  EXPECT_EQ(o.requested, "<none>");
  EXPECT_GE(o.seconds, 0.9);
  EXPECT_LT(o.seconds, 3.0);
  std::string audit;
  CopyTestLogText(&audit);
  const std::vector<peers::StandinReport> reports = standin.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].body.find("&dhcp.offer=n&dhcp.optsreq=&dhcp.optsrecvd="), std::string::npos);
}

TEST(DhcpNoServer, ProgressRunsOnceOverAllAttemptsAndAStopEndsTheWait) {
  InitLogBuffer(1 << 20);
  dhcpfix::DhcpPeer peer;
  if (std::string why = peer.Start(dhcpfix::kDnsmasq, false); !why.empty()) GTEST_SKIP() << why;
  netns::ScopedEnter in(peer.pair.clientNs);
  ASSERT_TRUE(in.ok());
  // Two attempts of 2 s, the progress updated after each one-second wait: half way from the end
  // of the first attempt until a second into the next.
  DhcpTest* test = nullptr;
  ASSERT_EQ(CreateDhcpTest(&test, nullptr, "s", 0, nullptr, -1), 0);
  SetDhcpTestRetries(test, 1, 2);
  ASSERT_EQ(StartDhcpTest(test, 0), 0);
  EXPECT_EQ(StartDhcpTest(test, 0), ERR_TEST_BUSY);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  uint32_t progress = 0, state = 0;
  GetDhcpTestProgress(test, &progress);
  GetDhcpTestStatus(test, &state);
  EXPECT_EQ(state, TEST_STATE_TESTING);
  EXPECT_EQ(progress, 50u);
  EXPECT_EQ(GetDhcpTestResult(test), ERR_TEST_BUSY);
  DeleteDhcpTest(test);

  // Ten attempts of 60 s: a terminate ends the wait within its next second, in state 9.
  ASSERT_EQ(CreateDhcpTest(&test, nullptr, "s", 0, nullptr, -1), 0);
  SetDhcpTestRetries(test, 9, 60);
  ASSERT_EQ(StartDhcpTest(test, 0), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  TerminateDhcpTest(test);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 3.0);
  GetDhcpTestStatus(test, &state);
  EXPECT_EQ(state, TEST_STATE_TERMINATED);
  DeleteDhcpTest(test);
}

TEST(DhcpNoServer, NoRouteForTheBroadcastFailsWithUnreachable) {
  InitLogBuffer(1 << 20);
  dhcpfix::DhcpPeer peer;
  if (std::string why = peer.Start(dhcpfix::kDnsmasq, false); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(peer.pair.RunClient("ip route del default"), 0);
  netns::ScopedEnter in(peer.pair.clientNs);
  ASSERT_TRUE(in.ok());
  peers::Standin standin;
  ASSERT_TRUE(standin.ok());
  const Outcome o = RunProbe("1+3+6", 2, 4, standin.hostPort());
  EXPECT_EQ(o.state, TEST_STATE_FAILED);
  EXPECT_EQ(o.lastError, ERR_SERVER_UNREACHABLE);
  EXPECT_LT(o.seconds, 2.0);  // no attempt waits for an answer to nothing sent
  EXPECT_TRUE(standin.Reports().empty());
}

// Port 68 refused: as root another socket holds it (without SO_REUSEADDR); otherwise the
// privilege is missing anyway.
TEST(DhcpBind, RefusedPortSixtyEightIsStateEightWithThePluginError) {
  InitLogBuffer(1 << 20);
  std::unique_ptr<dhcpfix::DhcpPeer> peer;
  std::unique_ptr<netns::ScopedEnter> in;
  int holder = -1;
  if (netns::IsRoot()) {
    peer = std::make_unique<dhcpfix::DhcpPeer>();
    if (std::string why = peer->Start(dhcpfix::kDnsmasq, false); !why.empty()) GTEST_SKIP() << why;
    in = std::make_unique<netns::ScopedEnter>(peer->pair.clientNs);
    ASSERT_TRUE(in->ok());
    holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(68);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  peers::Standin standin;
  ASSERT_TRUE(standin.ok());
  const Outcome o = RunProbe("1+3+6", 0, 1, standin.hostPort());
  if (holder >= 0) close(holder);
  EXPECT_EQ(o.state, TEST_STATE_FAILED);
  EXPECT_EQ(o.lastError, ERR_SOCKET_OPEN);
  const std::vector<peers::StandinReport> reports = standin.Reports();
  ASSERT_EQ(reports.size(), 1u);
  const std::string& body = reports[0].body;
  EXPECT_NE(body.find("plugin=error"), std::string::npos) << body.substr(0, 400);
  EXPECT_NE(body.find("DHCPServer"), std::string::npos) << body.substr(0, 400);
  EXPECT_EQ(body.find("dhcp.offer"), std::string::npos);
}

TEST(DhcpDnsServer, TheOfferedDnsServerForTheDnsTest) {
  InitLogBuffer(1 << 20);
  dhcpfix::DhcpPeer peer;
  if (std::string why = peer.Start(dhcpfix::kDnsmasq); !why.empty()) GTEST_SKIP() << why;
  netns::ScopedEnter in(peer.pair.clientNs);
  ASSERT_TRUE(in.ok());
  EXPECT_EQ(GetDhcpOfferedDnsServer(), dhcpfix::kDnsServerValue);
}

}  // namespace

namespace {

TEST(DhcpApiCheck, TheEngineOwnCheckPrintsTheOfferAndItsOptions) {
  dhcpfix::DhcpPeer peer;
  if (std::string why = peer.Start(dhcpfix::kDnsmasq); !why.empty()) GTEST_SKIP() << why;
  netns::ScopedEnter in(peer.pair.clientNs);
  ASSERT_TRUE(in.ok());
  peers::Standin standin;
  ASSERT_TRUE(standin.ok());
  SetDhcpApiTestServer(standin.hostPort().c_str());
  testing::internal::CaptureStdout();
  EXPECT_EQ(TestDHCPAPI(), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  SetDhcpApiTestServer(nullptr);
  EXPECT_NE(out.find("Status=Test complete\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  An address offer was received"), std::string::npos) << out;
  EXPECT_NE(out.find("  Options requested: 2+42+66+129+150+159+160+1+3+54+6\n"), std::string::npos) << out;
  EXPECT_NE(out.find("   Options received: 53+"), std::string::npos) << out;
  EXPECT_NE(out.find("  100%\n"), std::string::npos) << out;
  ASSERT_EQ(standin.Reports().size(), 1u);
  InitLogBuffer(1 << 20);
}

}  // namespace
