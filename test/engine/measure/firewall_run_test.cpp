// The firewall test against the responder in a namespace with nft rules, nmap as reference.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/measure/firewall_test.h"
#include "engine/runtime/log.h"
#include "test/engine/measure/firewall_fixture.h"

namespace {

int32_t PortStatus(FirewallTestHandle* h, int port, bool udp) {
  int32_t status = -2;
  EXPECT_EQ(GetFirewallTestPortStatus(h, port, udp ? 1 : 0, &status), 0);
  return status;
}

// The keys of a report body in order (names only).
std::vector<std::string> KeysOf(const std::string& body) {
  std::vector<std::string> keys;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t amp = body.find('&', pos);
    if (amp == std::string::npos) amp = body.size();
    const std::string item = body.substr(pos, amp - pos);
    const size_t eq = item.find('=');
    if (!item.empty()) keys.push_back(item.substr(0, eq));
    pos = amp + 1;
  }
  return keys;
}

std::string ValueOf(const std::string& body, const std::string& key) {
  const std::string needle = "&" + key + "=";
  const size_t at = body.find(needle);
  if (at == std::string::npos) return "<none>";
  const size_t start = at + needle.size();
  return body.substr(start, body.find('&', start) - start);
}

class FirewallRun : public ::testing::Test {
 protected:
  void SetUp() override {
    InitLogBuffer(0);
    if (std::string why = bed_.Start(); !why.empty()) GTEST_SKIP() << why;
  }
  firewall_bed::Bed bed_;
};

// TCP: open, open, dropped, reset by a rule, closed (the kernel's RST). UDP: echoed, dropped,
// rejected by a rule, closed (the kernel's ICMP). Two probes each.
TEST_F(FirewallRun, VerdictsCountsListsAndReportsAgreeWithNmap) {
  ASSERT_TRUE(bed_.Open(5001, 5004, false));
  ASSERT_TRUE(bed_.Open(6001, 6003, true));
  ASSERT_TRUE(bed_.Rule("tcp dport 5003 drop"));
  ASSERT_TRUE(bed_.Rule("tcp dport 5004 reject with tcp reset"));
  ASSERT_TRUE(bed_.Rule("udp dport 6002 drop"));
  ASSERT_TRUE(bed_.Rule("udp dport 6003 reject"));

  FirewallTestHandle* h = nullptr;
  ASSERT_EQ(CreateFirewallTest(&h, bed_.server().c_str(), bed_.server().c_str(), -1), 0);
  ASSERT_EQ(AddFirewallTestPortsWithCheck(h, 0, 5001, 5005, 2, 600, 0), 0);
  ASSERT_EQ(AddFirewallTestPortsWithCheck(h, 1, 6001, 6004, 2, 600, 0), 0);
  ASSERT_EQ(StartFirewallTest(h, 1), 0);
  uint32_t state = 0;
  GetFirewallTestStatus(h, &state);
  ASSERT_EQ(state, TEST_STATE_COMPLETE);

  EXPECT_EQ(PortStatus(h, 5001, false), 1);
  EXPECT_EQ(PortStatus(h, 5002, false), 1);
  EXPECT_EQ(PortStatus(h, 5003, false), 0);
  EXPECT_EQ(PortStatus(h, 5004, false), 0);  // a reset is no answer
  EXPECT_EQ(PortStatus(h, 5005, false), 0);
  EXPECT_EQ(PortStatus(h, 6001, true), 1);
  EXPECT_EQ(PortStatus(h, 6002, true), 0);
  EXPECT_EQ(PortStatus(h, 6003, true), 0);
  EXPECT_EQ(PortStatus(h, 6004, true), 0);
  EXPECT_EQ(PortStatus(h, 6001, false), -1);  // no TCP range holds it
  uint32_t open = 0, blocked = 0;
  GetFirewallTestOpenCount(h, &open);
  GetFirewallTestBlockedCount(h, &blocked);
  EXPECT_EQ(open, 3u);
  EXPECT_EQ(blocked, 6u);
  const char* text = nullptr;
  ASSERT_EQ(GetFirewallTestBlockedPorts(h, 0, &text), 0);
  EXPECT_STREQ(text, "5003:5005,");
  ASSERT_EQ(GetFirewallTestBlockedPorts(h, 1, &text), 0);
  EXPECT_STREQ(text, "6002:6004,");
  int32_t progress = 0;
  GetFirewallTestProgress(h, &progress);
  EXPECT_EQ(progress, 100);

  // One open-port request per port, each with the probe time-out as threadtimeout.
  int requests = 0;
  for (const std::string& line : bed_.Requests())
    if (line.find("/tallyrun/plugin/firewall/openport?port=") != std::string::npos) {
      ++requests;
      EXPECT_NE(line.find("&threadtimeout=600&prot="), std::string::npos) << line;
      EXPECT_NE(line.find("&ip=" + bed_.ns.peerAddr + "&tok="), std::string::npos) << line;
    }
  EXPECT_EQ(requests, 9);

  // One report per range, the keys in order.
  const std::vector<std::string> reports = bed_.Reports();
  ASSERT_EQ(reports.size(), 2u);
  uint32_t id0 = 0, id1 = 0;
  GetFirewallTestRangeReportId(h, 0, &id0);
  GetFirewallTestRangeReportId(h, 1, &id1);
  EXPECT_EQ(id0, 1000u);
  EXPECT_EQ(id1, 1001u);
  EXPECT_EQ(GetFirewallTestRangeReportId(h, 2, &id1), ERR_INVALID_PARAM);
  for (size_t i = 0; i < reports.size(); ++i) {
    const std::string& body = reports[i];
    std::vector<std::string> keys = KeysOf(body);
    std::vector<std::string> fw;
    for (const std::string& k : keys)
      if (k.rfind("firewall.", 0) == 0 || k.rfind("detail.times", 0) == 0 || k == "detail.pblock")
        fw.push_back(k);
    const std::vector<std::string> want = {
        "firewall.avgresponse", "firewall.maxresponse", "firewall.minresponse",
        "firewall.ports",       "firewall.tpopen",      "firewall.tpblock",
        "firewall.popen",       "firewall.pblock",      "firewall.protocol",
        "firewall.pblocklist",  "detail.times",         "detail.pblock"};
    EXPECT_EQ(fw, want) << body;
    EXPECT_NE(body.find("plugin=firewall"), std::string::npos) << body.substr(0, 200);
  }
  EXPECT_EQ(ValueOf(reports[0], "firewall.ports"), "5001-5005");
  EXPECT_EQ(ValueOf(reports[0], "firewall.popen"), "2");
  EXPECT_EQ(ValueOf(reports[0], "firewall.pblock"), "3");
  EXPECT_EQ(ValueOf(reports[0], "firewall.tpopen"), "2");
  EXPECT_EQ(ValueOf(reports[1], "firewall.tpopen"), "3");
  EXPECT_EQ(ValueOf(reports[1], "firewall.tpblock"), "6");
  EXPECT_EQ(ValueOf(reports[0], "firewall.protocol"), "tcp");
  EXPECT_EQ(ValueOf(reports[1], "firewall.protocol"), "udp");
  EXPECT_EQ(ValueOf(reports[0], "firewall.pblocklist"), "5003:5005,");
  const std::string times = ValueOf(reports[1], "detail.times");
  EXPECT_EQ(times.substr(0, 7), "p=6001U");
  EXPECT_NE(times.find(",p=6002U,-1,-1,p=6003U,-1,-1,p=6004U,-1,-1"), std::string::npos) << times;

  // nmap on the same ports: open is open, anything else blocked.
  const std::map<int, std::string> tcp = bed_.Nmap(false, "5001-5005");
  const std::map<int, std::string> udp = bed_.Nmap(true, "6001-6004");
  if (netns::HaveTool("nmap")) {
    ASSERT_FALSE(tcp.empty());
    ASSERT_FALSE(udp.empty());
  }
  if (!tcp.empty()) {
    for (int p = 5001; p <= 5005; ++p) {
      ASSERT_TRUE(tcp.count(p)) << p;
      EXPECT_EQ(tcp.at(p) == "open", PortStatus(h, p, false) == 1) << p << " nmap " << tcp.at(p);
    }
  }
  if (!udp.empty()) {
    for (int p = 6001; p <= 6004; ++p) {
      ASSERT_TRUE(udp.count(p)) << p;
      EXPECT_EQ(udp.at(p) == "open", PortStatus(h, p, true) == 1) << p << " nmap " << udp.at(p);
    }
  }
  DeleteFirewallTest(h);
}

// A refused port answers at once: its wait ends with the outcome, not the time-out.
TEST_F(FirewallRun, RefusedPortsEndTheirWaitAtOnceDroppedOnesAtTheTimeout) {
  ASSERT_TRUE(bed_.Rule("tcp dport 5103 drop"));
  FirewallTestHandle* h = nullptr;
  ASSERT_EQ(CreateFirewallTest(&h, bed_.server().c_str(), nullptr, -1), 0);
  ASSERT_EQ(AddFirewallTestPortsToHost(h, 0, 5101, 5102, 3, 3000, bed_.ns.peerAddr.c_str()), 0);
  uint32_t start = GetMsClock();
  ASSERT_EQ(StartFirewallTest(h, 1), 0);
  EXPECT_LT(GetMsClock() - start, 1000u);
  ASSERT_EQ(AddFirewallTestPortsToHost(h, 0, 5103, 5103, 1, 700, bed_.ns.peerAddr.c_str()), 0);
  start = GetMsClock();
  ASSERT_EQ(StartFirewallTest(h, 1), 0);
  const uint32_t took = GetMsClock() - start;
  EXPECT_GE(took, 650u);  // the dropped port waits its time-out, the refused ones nothing
  EXPECT_LT(took, 2000u);
  // A target host gets no open-port request.
  for (const std::string& line : bed_.Requests())
    EXPECT_EQ(line.find("openport"), std::string::npos) << line;
  DeleteFirewallTest(h);
}

// A port whose first attempt never completes while the second does is open.
TEST_F(FirewallRun, OneCompletedAttemptOfTwoMakesThePortOpen) {
  ASSERT_TRUE(bed_.Open(5201, 5201, false));
  // Every other SYN to the port is dropped: the first probe's, not the second's.
  ASSERT_TRUE(bed_.Rule("tcp dport 5201 tcp flags syn / syn,ack numgen inc mod 2 0 drop"));
  FirewallTestHandle* h = nullptr;
  ASSERT_EQ(CreateFirewallTest(&h, bed_.server().c_str(), nullptr, -1), 0);
  ASSERT_EQ(AddFirewallTestPortsWithCheck(h, 0, 5201, 5201, 2, 800, 0), 0);
  ASSERT_EQ(StartFirewallTest(h, 1), 0);
  EXPECT_EQ(PortStatus(h, 5201, false), 1);
  const FirewallPortRange* r = h->ranges;
  ASSERT_NE(r->answerTimes, nullptr);
  EXPECT_EQ(r->answerTimes[0], -1);
  EXPECT_GE(r->answerTimes[1], 0);
  DeleteFirewallTest(h);
}

// The time-out check: the delayed answer after T passes; when a stateful rule with a short
// UDP conntrack time-out drops it, the port is blocked although its echo came back.
TEST_F(FirewallRun, TimeoutCheckPassesAndFailsBehindAStatefulRule) {
  ASSERT_TRUE(bed_.Open(6101, 6102, true));
  FirewallTestHandle* h = nullptr;
  ASSERT_EQ(CreateFirewallTest(&h, bed_.server().c_str(), nullptr, -1), 0);
  ASSERT_EQ(AddFirewallTestPortsWithCheck(h, 1, 6101, 6101, 2, 3000, 1), 0);
  ASSERT_EQ(StartFirewallTest(h, 1), 0);
  EXPECT_EQ(PortStatus(h, 6101, true), 1);
  const std::string request = bed_.Requests().back();
  EXPECT_NE(request.find("threadtimeout=13000"), std::string::npos) << request;
  DeleteFirewallTest(h);

  if (bed_.ns.Run("sysctl -w net.netfilter.nf_conntrack_udp_timeout=1") != 0)
    GTEST_SKIP() << "no per-namespace conntrack time-out";
  ASSERT_TRUE(bed_.Rule("udp sport 6102 ct state new drop", "output"));
  h = nullptr;
  ASSERT_EQ(CreateFirewallTest(&h, bed_.server().c_str(), nullptr, -1), 0);
  ASSERT_EQ(AddFirewallTestPortsWithCheck(h, 1, 6102, 6102, 2, 2500, 1), 0);
  ASSERT_EQ(StartFirewallTest(h, 1), 0);
  EXPECT_EQ(PortStatus(h, 6102, true), 0);
  DeleteFirewallTest(h);
}

}  // namespace

namespace {

// A failed open-port request (not 200, or not "status=ok") makes the port blocked without a
// probe, even where the responder would answer.
TEST(FirewallRunScripted, FailedOpenPortRequestsBlockThePort) {
  InitLogBuffer(0);
  firewall_bed::Bed bed;
  if (std::string why = bed.Start({"--script", "openport=status=500|body=status=error\\nerror=BINDERR|default"});
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  ASSERT_TRUE(bed.Open(5301, 5303, false));
  FirewallTestHandle* h = nullptr;
  ASSERT_EQ(CreateFirewallTest(&h, bed.server().c_str(), nullptr, -1), 0);
  ASSERT_EQ(AddFirewallTestPorts(h, 0, 5301, 5303, 1), 0);
  ASSERT_EQ(StartFirewallTest(h, 1), 0);
  EXPECT_EQ(PortStatus(h, 5301, false), 0);
  EXPECT_EQ(PortStatus(h, 5302, false), 0);
  EXPECT_EQ(PortStatus(h, 5303, false), 1);
  const char* text = nullptr;
  ASSERT_EQ(GetFirewallTestBlockedPorts(h, 0, &text), 0);
  EXPECT_STREQ(text, "5301:5302,");
  DeleteFirewallTest(h);
}

}  // namespace
