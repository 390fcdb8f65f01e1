// The desktop agent's tests end to end through lpa-server as a satellite: the stand-in is only
// the parent (satellite configuration, client configuration, relayed reports and relookup);
// every test server the agent meets is lpa-server's. Both run in a namespace of their own
// (the firewall test asks for fixed ports); the agent runs outside and reaches them over veth.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/drivers/test_runner.h"
#include "desktop/server/dispatcher.h"
#include "desktop/server/page_session.h"
#include "desktop/shell/agent.h"
#include "engine/agent/web/satellite.h"
#include "test/common/loopback.h"
#include "test/common/page_client.h"
#include "test/common/process.h"
#include "test/common/temp_dir.h"
#include "test/desktop/drivers/page_run.h"
#include "test/netns/netns.h"

namespace {

using pagerun::Lines;
using pagerun::Value;

const std::string kProgram = std::string(LPA_BINARY_DIR) + "/bin/lpa-server";

// The stand-in and lpa-server in one namespace, shared by every test of the suite.
struct Bed {
  netns::VethNamespace ns;
  test_common::ChildProcess standin;
  test_common::ChildProcess server;
  std::string stateDir;
  std::string configDir;
  int parentPort = 0;
  int webPort = 0;
  std::string output;  // lpa-server's LISTEN, SERVER and WEB lines

  std::string Start() {
    if (geteuid() != 0) return "needs root (namespaces, and the route test's ICMP)";
    if (access(kProgram.c_str(), X_OK) != 0) return "lpa-server not built";
    if (std::string why = netns::MissingPrerequisite({"ip", "nft"}); !why.empty()) return why;
    if (!ns.Create()) return "namespace: " + ns.error;
    stateDir = test_common::MakeTempDir("lpa-satfam");
    configDir = test_common::MakeTempDir("lpa-satfam-cfg");
    // The parent's own speed ports (8080, 8081) are not lpa-server's: the satellite must name its own.
    if (!standin.Start({"ip", "netns", "exec", ns.name, "python3", "-u",
                        std::string(LPA_SOURCE_DIR) + "/test/peers/standin_server.py", "--state", stateDir,
                        "--bind", ns.peerAddr, "--port", "0", "--lifetime", "600", "--capacity-maxbw",
                        "12500000"},
                       stateDir + "/stderr.log"))
      return "stand-in did not start";
    parentPort = standin.WaitForPort("PORT ");
    standin.CloseOutput();
    if (parentPort <= 0) return "stand-in did not listen";
    ns.Run("sysctl -w net.ipv4.icmp_ratelimit=0");
    if (ns.Run("nft add table inet fw") != 0 ||
        ns.Run("nft \"add chain inet fw input { type filter hook input priority 0 ; }\"") != 0 ||
        ns.Run("nft add rule inet fw input tcp dport 5002 drop") != 0 ||
        ns.Run("nft add rule inet fw input udp dport 6002 drop") != 0)
      return "nft rules";
    if (!server.Start({"ip", "netns", "exec", ns.name, kProgram, "--parent",
                       ns.peerAddr + ":" + std::to_string(parentPort), "--address", ns.peerAddr, "--web-port", "0",
                       "--config-dir", configDir, "--download-port", "0", "--upload-port", "0"},
                      stateDir + "/server.err"))
      return "lpa-server did not start";
    if (!server.WaitForOutput(test_common::ServerReady, 20000)) return "lpa-server not ready: " + server.Output();
    output = server.Output();
    webPort = test_common::PortAfterMark(output, "WEB ");
    server.CloseOutput();
    return webPort > 0 ? "" : "no WEB line";
  }
  void Stop() {
    server.Stop(5000);
    standin.Stop();
    ns.Destroy();
    test_common::RemoveTempTree(stateDir);
    test_common::RemoveTempTree(configDir);
  }
  std::string Satellite() const { return ns.peerAddr + ":" + std::to_string(webPort); }
  // The port of "LISTEN <listener> <proto> A:P".
  int Listening(const std::string& listener) const {
    const std::string mark = "LISTEN " + listener + " ";
    const size_t at = output.find(mark);
    if (at == std::string::npos) return 0;
    const size_t colon = output.find(':', at + mark.size());
    return colon == std::string::npos ? 0 : std::atoi(output.c_str() + colon + 1);
  }
  std::vector<std::string> Requests() const {
    std::vector<std::string> lines;
    const std::string text = test_common::ReadFile(stateDir + "/requests.log");
    size_t from = 0;
    for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
      lines.push_back(text.substr(from, nl - from));
    return lines;
  }
  int CountRequests(const std::string& prefix) const {
    int n = 0;
    for (const std::string& line : Requests()) n += line.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    return n;
  }
  // Reports the parent took so far (report-NNNN.meta from 0001).
  int Reports() const {
    int n = 0;
    for (;; ++n) {
      char stem[40];
      snprintf(stem, sizeof stem, "/report-%04d.meta", n + 1);
      if (access((stateDir + stem).c_str(), F_OK) != 0) return n;
    }
  }
  // What the parent checked of the relayed report number index (from 1).
  std::string Relay(int index) const {
    char stem[40];
    snprintf(stem, sizeof stem, "/report-%04d.relay", index);
    return test_common::ReadFile(stateDir + stem);
  }
  std::string ReportBody(int index) const {
    char stem[40];
    snprintf(stem, sizeof stem, "/report-%04d.body", index);
    return test_common::ReadFile(stateDir + stem);
  }
};

int ConnectTo(const std::string& address, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) == 1 &&
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
    return fd;
  close(fd);
  return -1;
}

Bed* gBed = nullptr;
std::string gWhy;

// One page run that waits for `reports` report-id messages (the route test sends two).
struct MultiRun {
  Lines results;
  Lines reportIds;
  Lines all;
};

MultiRun RunReports(LPBTestInstance* dispatcher, const std::string& request, size_t reports, int deadlineMs) {
  MultiRun run;
  LocalWebServer server(0, false, "127.0.0.1", dispatcher);
  if (!server.WaitActive(3000)) {
    ADD_FAILURE() << "local server did not start";
    return run;
  }
  pagerun::ServerCell().store(&server);
  SetSendPageTextOverride(pagerun::RouteToServer);
  {
    test_common::PageClient page;
    EXPECT_TRUE(page.Open(server.BoundPort()));
    EXPECT_TRUE(page.SendText(test_common::PageCommand("10", "127.0.0.1", "mh=127.0.0.1")));
    EXPECT_TRUE(page.SendText(test_common::PageCommand("12", "", request)));
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
    std::string text;
    while (std::chrono::steady_clock::now() < end && run.reportIds.size() < reports) {
      if (!page.ReadText(&text, 300)) continue;
      run.all.push_back(text);
      if (pagerun::StartsWith(text, pagerun::kResults)) run.results.push_back(text.substr(pagerun::kResults.size()));
      if (pagerun::StartsWith(text, pagerun::kReportId3)) run.reportIds.push_back(text.substr(pagerun::kReportId3.size()));
      text.clear();
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  SetSendPageTextOverride(nullptr);
  pagerun::ServerCell().store(nullptr);
  server.Stop();
  return run;
}

class SatelliteFamilies : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gBed = new Bed;
    gWhy = gBed->Start();
  }
  static void TearDownTestSuite() {
    gBed->Stop();
    delete gBed;
    gBed = nullptr;
  }
  void SetUp() override {
    if (!gWhy.empty()) GTEST_SKIP() << gWhy;
    test_common::EnterWorkDir("lpa-satellite-families-test");
    ClearSessionsForTest();
    ClearDefaultTestServerSetting();
    ReportToTestServer.store(1);
    SetTestStatusCodes("00", "00");
    SetTestRunnerStarter(StartTestRunner);
    reportsBefore_ = gBed->Reports();
  }
  void TearDown() override {
    SetTestRunnerStarter(nullptr);
    SetSendPageTextOverride(nullptr);
    ClearSessionsForTest();
  }
  std::string Request(const std::string& type, const std::string& extra) const {
    return "testtype=" + type + "&sid=pg1&testto=" + gBed->Satellite() + extra;
  }
  // Every report of this test reached the parent through the satellite: relayed with the agent's
  // address, and the page got the last one's id.
  void ExpectRelayedReports(int count, const std::string& reportId, const std::string& joined) {
    ASSERT_EQ(gBed->Reports() - reportsBefore_, count) << joined;
    for (int i = reportsBefore_ + 1; i <= reportsBefore_ + count; ++i) {
      const std::string relay = gBed->Relay(i);
      EXPECT_NE(relay.find("ip=" + gBed->ns.hostAddr + "\n"), std::string::npos) << relay;
      EXPECT_NE(relay.find("ip_ok=True"), std::string::npos) << relay;
    }
    EXPECT_NE(reportId.find("repid=" + std::to_string(999 + reportsBefore_ + count)), std::string::npos)
        << reportId << "\n" << joined;
  }

  LPBTestInstance dispatcher_;
  int reportsBefore_ = 0;
};

TEST_F(SatelliteFamilies, ClientConfigurationNamesTheSatellitesOwnPorts) {
  const int fd = ConnectTo(gBed->ns.peerAddr, gBed->webPort);
  ASSERT_GE(fd, 0);
  test_common::SendAll(fd, "GET /tallyrun/TallyrunServer/vqs?testid=7 HTTP/1.1\r\nHost: x\r\n"
                           "User-Agent: Mozilla/4.0 (Lumoprobe)\r\n\r\n");
  const std::string answer = test_common::ReceiveText(fd, 5000);
  close(fd);
  struct Row {
    const char* key;
    const char* listener;
  };
  for (const Row& row : {Row{"vqs.download.port", "speed.download"}, Row{"vqs.upload.port", "speed.upload"},
                         Row{"capacity.port", "capacity.port"}, Row{"voip.port", "voip.upstream"},
                         Row{"voip.uploadport", "voip.downstream"}, Row{"voip.sipport", "sip.udp"}}) {
    const int port = gBed->Listening(row.listener);
    ASSERT_NE(port, 0) << row.listener << "\n" << gBed->output;
    EXPECT_NE(answer.find(std::string("\n") + row.key + "=" + std::to_string(port) + "\r\n"), std::string::npos)
        << row.key << "\n" << answer;
  }
  EXPECT_NE(answer.find("\nvqs.clientip=" + gBed->ns.hostAddr + "\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\nvqs.testid=7\r\n"), std::string::npos) << answer;
}

TEST_F(SatelliteFamilies, SpeedRawAndHttpBothWays) {
  for (const char* extra : {"", "&downtype=http&uptype=http"}) {
    const int before = gBed->Reports();
    reportsBefore_ = before;
    const pagerun::PageRun run = pagerun::RunPage(
        &dispatcher_, Request("speed", "&testtime=1500&rttnumtests1=2&rttnumtests2=1&rttnumtests=1") + extra, 90000);
    const std::string joined = pagerun::Join(run.all);
    ASSERT_EQ(run.results.size(), 2u) << extra << "\n" << joined;
    const char* type = *extra == '\0' ? "socket" : "http";
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(Value(run.results[i], "dir"), i == 0 ? "d" : "u") << run.results[i];
      EXPECT_EQ(Value(run.results[i], "type"), type) << run.results[i];
      EXPECT_GT(std::strtoll(Value(run.results[i], "bw").c_str(), nullptr, 10), 1000) << run.results[i];
    }
    ExpectRelayedReports(1, run.reportId, joined);
  }
}

TEST_F(SatelliteFamilies, Capacity) {
  const pagerun::PageRun run = pagerun::RunPage(
      &dispatcher_,
      Request("capacity", "&udpinitialbandwidth=250&udpmaxbandwidth=250&udpinitialubandwidth=250"
                          "&udpmaxubandwidth=250&confirmations=1&losswait=200&udppacketsize=1000"),
      90000);
  const std::string joined = pagerun::Join(run.all);
  ASSERT_EQ(run.results.size(), 2u) << joined;
  for (const std::string& result : run.results)
    EXPECT_GT(std::strtoll(Value(result, "bw").c_str(), nullptr, 10), 0) << result;
  ExpectRelayedReports(1, run.reportId, joined);
}

TEST_F(SatelliteFamilies, VoipWithSip) {
  const pagerun::PageRun run = pagerun::RunPage(
      &dispatcher_, Request("voip", "&rttnumtests=2&simulationseconds=3&siptests=RIBF&siptype=udp&r3=yes"), 90000);
  const std::string joined = pagerun::Join(run.all);
  ASSERT_EQ(run.results.size(), 1u) << joined;
  const std::string& r = run.results[0];
  EXPECT_EQ(Value(r, "alg"), "N") << r;  // every SIP step answered by lpa-server's SIP server
  EXPECT_EQ(Value(r, "uploss"), "0.0") << r;
  EXPECT_EQ(Value(r, "dwloss"), "0.0") << r;
  EXPECT_NE(Value(r, "mos"), "<none>") << r;
  ExpectRelayedReports(1, run.reportId, joined);
  EXPECT_NE(gBed->ReportBody(reportsBefore_ + 1).find("&voip.sipalgfw=N"), std::string::npos);
}

TEST_F(SatelliteFamilies, FirewallTcpAndUdpOpenedThroughTheSatellite) {
  // 5001 and 6001 pass; the namespace drops 5002 (TCP) and 6002 (UDP).
  const MultiRun run = RunReports(
      &dispatcher_,
      Request("firewall", "&testports=5001/5002/tcp/2/600/no+6001/6002/udp/1/600/no&groupid=-1"), 1, 90000);
  std::string joined;
  for (const std::string& l : run.all) joined += l.substr(0, 300) + "\n";
  ASSERT_EQ(run.results.size(), 1u) << joined;
  EXPECT_EQ(run.results[0], "op=5001:TCP;6001:UDP&bp=5002:TCP;6002:UDP&popen=2&pblock=2") << joined;
  ASSERT_EQ(run.reportIds.size(), 1u);
  ExpectRelayedReports(2, run.reportIds[0], joined);
  // The parent never saw an open-port request: lpa-server opened the ports itself.
  EXPECT_EQ(gBed->CountRequests("GET /tallyrun/plugin/firewall/openport"), 0);
}

TEST_F(SatelliteFamilies, RouteFromTheServerThenToItWithRelookupRelayed) {
  const MultiRun run = RunReports(&dispatcher_, Request("route", "&pingsperhop=2&nodetimeout=500"), 2, 90000);
  std::string joined;
  for (const std::string& l : run.all) joined += l.substr(0, 300) + "\n";
  ASSERT_EQ(run.results.size(), 2u) << joined;
  // lpa-server's route server traced back to the agent: one hop over the veth.
  EXPECT_EQ(Value(run.results[0], "dir"), "from") << run.results[0];
  const std::string from = Value(run.results[0], "hopdata");
  EXPECT_EQ(from.compare(0, 2 + gBed->ns.hostAddr.size() + 1, "0," + gBed->ns.hostAddr + "/"), 0) << from;
  EXPECT_EQ(Value(run.results[1], "dir"), "to") << run.results[1];
  const std::string to = Value(run.results[1], "hopdata");
  EXPECT_EQ(to.compare(0, 2 + gBed->ns.peerAddr.size() + 1, "0," + gBed->ns.peerAddr + "/"), 0) << to;
  // The names came from the parent through the satellite's relay.
  std::string dashed = gBed->ns.peerAddr;
  for (char& c : dashed)
    if (c == '.') c = '-';
  EXPECT_NE(to.find(",hop-" + dashed + ".standin,"), std::string::npos) << to;
  EXPECT_GE(gBed->CountRequests("GET /tallyrun/plugin/route/applet/relookup"), 1);
  EXPECT_EQ(gBed->CountRequests("GET /tallyrun/plugin/route/applet/trace"), 0);
  ASSERT_EQ(run.reportIds.size(), 2u);
  ExpectRelayedReports(2, run.reportIds[1], joined);
}

// The satellite's own ports replace the parent's, key by exact key; what the parent left out
// stays out.
TEST(SatelliteOwnPorts, ReplaceByExactKey) {
  ClearSatelliteOwnPorts();
  SetSatelliteOwnPort("voip.port", 4000);
  SetSatelliteOwnPort("vqs.download.port", 9000);
  SetSatelliteOwnPort("capacity.port", 7000);
  SetSatelliteOwnPort("vqs.download.port", 9001);  // set again: the last one holds
  EXPECT_EQ(RewriteOwnPorts("vqs.download.port=8080\r\nvoip.uploadport=0\r\nvoip.port=0\r\nxcapacity.port=1\r\n"),
            "vqs.download.port=9001\r\nvoip.uploadport=0\r\nvoip.port=4000\r\nxcapacity.port=1\r\n");
  EXPECT_EQ(RewriteOwnPorts("vqs.version=5.2c\nvoip.port=5060"), "vqs.version=5.2c\nvoip.port=4000");
  ClearSatelliteOwnPorts();
  EXPECT_EQ(RewriteOwnPorts("voip.port=0\r\n"), "voip.port=0\r\n");
}

}  // namespace
