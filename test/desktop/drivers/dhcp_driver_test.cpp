// The DHCP driver end to end: a page asks the agent for "testtype=dhcp"; the agent (its local
// server, runner and the engine's probe thread) and the stand-in report server run inside a
// namespace whose only link is a veth to the namespace of dnsmasq or kea.
#include "desktop/drivers/dhcp_driver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/drivers/test_runner.h"
#include "desktop/server/page_message.h"
#include "engine/runtime/identity.h"
#include "test/common/temp_dir.h"
#include "test/desktop/drivers/page_run.h"
#include "test/engine/measure/dhcp_fixture.h"
#include "test/peers/standin.h"

namespace {

using pagerun::Lines;

bool HasCode(const std::string& list, const std::string& code) {
  return ("+" + list + "+").find("+" + code + "+") != std::string::npos;
}

class DhcpDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_common::EnterWorkDir("lpa-dhcp-driver-test");
    ClearSessionsForTest();
    ClearDefaultTestServerSetting();
    ReportToTestServer.store(1);
    SetTestStatusCodes("00", "00");
    SetTestRunnerStarter(StartTestRunner);
  }
  void TearDown() override {
    SetTestRunnerStarter(nullptr);
    ClearSessionsForTest();
  }

  // Everything from here on runs in the client namespace (threads made here inherit it).
  bool Enter(dhcpfix::DhcpPeer& peer) {
    in_ = std::make_unique<netns::ScopedEnter>(peer.pair.clientNs);
    if (!in_->ok()) return false;
    standin_ = std::make_unique<peers::Standin>();
    return standin_->ok();
  }
  void TearDownNamespace() {
    standin_.reset();
    in_.reset();
  }

  pagerun::PageRun Run(const std::string& extra, int deadlineMs = 30000) {
    return pagerun::RunPage(&dispatcher_, "testtype=dhcp&sid=pg1&testto=" + standin_->hostPort() + extra,
                            deadlineMs);
  }

  LPBTestInstance dispatcher_;
  std::unique_ptr<netns::ScopedEnter> in_;
  std::unique_ptr<peers::Standin> standin_;
};

TEST_F(DhcpDriverTest, OfferFromEachServerGivesResultsAuditAndReportId) {
  for (dhcpfix::ServerKind kind : {dhcpfix::kDnsmasq, dhcpfix::kKea}) {
    SCOPED_TRACE(kind == dhcpfix::kDnsmasq ? "dnsmasq" : "kea");
    dhcpfix::DhcpPeer peer;
    if (std::string why = peer.Start(kind); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(Enter(peer));
    const pagerun::PageRun run = Run("&options=1+3+6&retry=1&timeo=3");
    const Lines expected = {"start", "104/100", "107", "150", "120"};
    EXPECT_EQ(run.shape, expected) << pagerun::Join(run.all);
    ASSERT_EQ(run.results.size(), 1u);
    const std::string& r = run.results[0];
    EXPECT_EQ(pagerun::Keys(r), (Lines{"ip", "optreq", "optrec"})) << r;
    EXPECT_EQ(pagerun::Value(r, "ip"), "1");
    EXPECT_EQ(pagerun::Value(r, "optreq"), "1+3+6");
    const std::string received = pagerun::Value(r, "optrec");
    for (const char* code : {"53", "54", "1", "3", "6"}) EXPECT_TRUE(HasCode(received, code)) << received;
    EXPECT_NE(run.audit.find("DHCP Test Audit"), std::string::npos);
    EXPECT_NE(run.audit.find("Options Requested: 1+3+6"), std::string::npos);
    EXPECT_NE(run.audit.find("DHCP discover sent"), std::string::npos);
    EXPECT_EQ(run.channel, "02");
    EXPECT_EQ(run.reportId, "&repid=1000");
    const std::vector<peers::StandinReport> reports = standin_->Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].body.find("&dhcp.offer=y&dhcp.optsreq=1%2B3%2B6"), std::string::npos);
    EXPECT_LT(run.seconds, 10.0);
    TearDownNamespace();
  }
}

TEST_F(DhcpDriverTest, NoServerAndAGroupIdGiveTheEmptyOfferOnChannelThree) {
  dhcpfix::DhcpPeer peer;
  if (std::string why = peer.Start(dhcpfix::kDnsmasq, false); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(Enter(peer));
  const pagerun::PageRun run = Run("&retry=0&timeo=1&groupid=5");
  const Lines expected = {"start", "104/100", "107", "150", "120"};
  EXPECT_EQ(run.shape, expected) << pagerun::Join(run.all);
  ASSERT_EQ(run.results.size(), 1u);
  EXPECT_EQ(run.results[0], "&ip=0&optreq=&optrec=");
  EXPECT_EQ(run.channel, "03");
  // The stand-in answers the report with the test id report id + 1.
  EXPECT_EQ(run.reportId, "repid=1000&gid=1001&ct=--&pxy=0");
  EXPECT_GE(run.seconds, 0.9);
  EXPECT_LT(run.seconds, 6.0);
}

TEST_F(DhcpDriverTest, RefusedPortSixtyEightGivesTheSocketErrorThenTheResults) {
  dhcpfix::DhcpPeer peer;
  if (std::string why = peer.Start(dhcpfix::kDnsmasq); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(Enter(peer));
  const int holder = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(68);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const pagerun::PageRun run = Run("&options=1+3+6&retry=0&timeo=1");
  close(holder);
  const std::string socketError = ErrorMessageForCode(ERR_SOCKET_OPEN).substr(20);
  const Lines expected = {"start", "error " + socketError, "104/100", "107", "150", "120"};
  EXPECT_EQ(run.shape, expected) << pagerun::Join(run.all);
  ASSERT_EQ(run.results.size(), 1u);
  EXPECT_EQ(run.results[0], "&ip=0&optreq=1+3+6&optrec=");
  EXPECT_EQ(run.reportId, "&repid=0");  // no result report, only the plug-in error
  const std::vector<peers::StandinReport> reports = standin_->Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].body.find("DHCPServer"), std::string::npos);
}

TEST_F(DhcpDriverTest, ValuesOutOfBoundsAreRefusedBeforeAnythingRuns) {
  // No namespace needed: nothing is sent.
  standin_ = std::make_unique<peers::Standin>();
  ASSERT_TRUE(standin_->ok());
  std::string many = "1";
  for (int i = 0; i < 255; ++i) many += "+1";
  const std::string refused = "error " + ErrorMessageForCode(ERR_INVALID_PARAM).substr(20);
  for (const std::string& extra :
       {std::string("&options=1+x"), std::string("&options=1%2C3"), std::string("&retry=10"),
        std::string("&retry=-1"), std::string("&timeo=0"), std::string("&timeo=61"),
        std::string("&timeo=abc"), "&options=" + many}) {
    SCOPED_TRACE(extra.substr(0, 40));
    const pagerun::PageRun run = Run(extra, 1500);
    EXPECT_EQ(run.shape, (Lines{refused})) << pagerun::Join(run.all);
  }
  EXPECT_TRUE(standin_->Reports().empty());
}

TEST(DhcpOptionList, PiecesBetweenPlusSignsAreNumbersAndEmptyOnesMinusOne) {
  EXPECT_EQ(SplitDhcpOptionList("1+3+6"), (std::vector<int32_t>{1, 3, 6}));
  EXPECT_EQ(SplitDhcpOptionList("1+3+"), (std::vector<int32_t>{1, 3, -1}));
  EXPECT_EQ(SplitDhcpOptionList("1++3"), (std::vector<int32_t>{1, -1, 3}));
  EXPECT_EQ(SplitDhcpOptionList(""), std::vector<int32_t>{});
  EXPECT_TRUE(IsValidDhcpOptionsText(""));
  EXPECT_TRUE(IsValidDhcpOptionsText("1+3+"));
  EXPECT_FALSE(IsValidDhcpOptionsText("1,3"));
  EXPECT_FALSE(IsValidDhcpOptionsText(" 1"));
}

}  // namespace
