// The efficiency driver: its result query from known readings, and end to end through a page
// against the stand-in front and the project's TCP speed server (lpa-server), on loopback and
// over a veth link shaped to 50 Mbit/s.
#include "desktop/drivers/efficiency_driver.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/drivers/test_runner.h"
#include "desktop/server/page_message.h"
#include "engine/runtime/identity.h"
#include "test/common/loopback.h"
#include "test/common/temp_dir.h"
#include "test/desktop/drivers/page_run.h"
#include "test/common/speed_fixture.h"
#include "test/peers/standin.h"

namespace {

using pagerun::Lines;
using pagerun::Value;

SpeedResultReadings Readings() {
  SpeedResultReadings r;
  r.bandwidthResult = 0;
  r.kbps = 8000;
  r.qos = 985;
  r.lineResult = 0;
  r.lineKbps = 20000;
  r.maxPauseMs = 12;
  r.avgPauseMs = 3;
  r.routeResult = 0;
  r.routeKbps = 15000;
  r.forcedIdleResult = 0;
  r.forcedIdle = 755;
  r.concurrencyResult = 0;
  r.concurrency = 35;
  r.httpResult = 0;
  r.httpUsed = 0;
  r.mtuResult = ERR_NO_DATA;
  r.rttResult = 0;
  r.rttMin = 1;
  r.rttAvg = 2;
  r.rttMax = 4;
  r.rttSamples = {1, 2, 4};
  return r;
}

TEST(EfficiencyResultText, KnownReadingsGiveTheQueryInItsOrder) {
  bool mtu = true;
  EXPECT_EQ(BuildEfficiencyResultText(Readings(), &mtu),
            "&bw=8000&qos=98.500000&line=20000&mp=12&ap=3&route=15000&fi=75&auc=2"
            "&muc=3.500000&type=socket&tr=1&rmin=1&ravg=2&rmax=4&rnum=3&rsam=1,2,4");
  EXPECT_FALSE(mtu);
}

TEST(EfficiencyResultText, FailedGettersAndEdgeValuesTakeTheirForms) {
  struct Case {
    const char* name;
    void (*change)(SpeedResultReadings&);
    const char* key;
    const char* value;
  } cases[] = {
      {"rate 0", [](SpeedResultReadings& r) { r.kbps = 0; }, "auc", "error"},
      {"no rate", [](SpeedResultReadings& r) { r.bandwidthResult = -7; }, "auc", "error"},
      {"no rate", [](SpeedResultReadings& r) { r.bandwidthResult = -7; }, "qos", "error"},
      {"no line", [](SpeedResultReadings& r) { r.lineResult = -7; }, "auc", "error"},
      {"no line", [](SpeedResultReadings& r) { r.lineResult = -7; }, "ap", "error"},
      {"no route", [](SpeedResultReadings& r) { r.routeResult = -7; }, "route", "error"},
      {"no idle", [](SpeedResultReadings& r) { r.forcedIdleResult = -7; }, "fi", "error"},
      {"idle 9", [](SpeedResultReadings& r) { r.forcedIdle = 9; }, "fi", "0"},
      {"no concurrency", [](SpeedResultReadings& r) { r.concurrencyResult = -7; }, "muc", "error"},
      {"http", [](SpeedResultReadings& r) { r.httpUsed = 1; }, "type", "http"},
      {"no type", [](SpeedResultReadings& r) { r.httpResult = -1; }, "type", "error"},
      {"mtu", [](SpeedResultReadings& r) { r.mtuResult = 0; r.mtu = 1500; }, "mtu", "1500"},
      {"mtu 0", [](SpeedResultReadings& r) { r.mtuResult = 0; r.mtu = 0; }, "mtu", "<none>"},
      {"no rtt", [](SpeedResultReadings& r) { r.rttResult = -7; }, "rsam", "error"},
      {"no samples", [](SpeedResultReadings& r) { r.rttSamples.clear(); }, "rnum", "0"},
      {"no samples", [](SpeedResultReadings& r) { r.rttSamples.clear(); }, "rsam", ""},
      // A rate above 4.3 Gbit/s and a line speed past 32 bits stay whole.
      {"fast", [](SpeedResultReadings& r) { r.kbps = 4000000000u; r.lineKbps = 12000000000LL; }, "auc", "3"},
      {"fast", [](SpeedResultReadings& r) { r.kbps = 4000000000u; }, "bw", "4000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.key);
    SpeedResultReadings r = Readings();
    c.change(r);
    bool mtu = false;
    const std::string text = BuildEfficiencyResultText(r, &mtu);
    EXPECT_EQ(Value(text, c.key), c.value) << text;
    EXPECT_EQ(mtu, std::string(c.name) == "mtu");
  }
}

Lines ExpectedKeys(bool metrics) {
  Lines k = {"bw", "qos", "line", "mp", "ap", "route", "fi", "auc", "muc", "type"};
  if (metrics) k.push_back("mtu");
  for (const char* key : {"tr", "rmin", "ravg", "rmax", "rnum", "rsam"}) k.push_back(key);
  return k;
}

class EfficiencyDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_common::EnterWorkDir("lpa-efficiency-driver-test");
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

  bool StartRig(const std::string& ns = "", const std::string& address = "127.0.0.1") {
    if (rig_.Start(LPA_BINARY_DIR "/bin", LPA_SOURCE_DIR, ns, address)) return true;
    ADD_FAILURE() << rig_.error;
    return false;
  }

  pagerun::PageRun Run(const std::string& testServer, const std::string& extra, int deadlineMs = 60000) {
    return pagerun::RunPage(&dispatcher_,
                            "testtype=efficiency&sid=pg1&testto=" + testServer +
                                "&testtime=1500&rttnumtests1=2&rttnumtests2=1" + extra,
                            deadlineMs);
  }

  LPBTestInstance dispatcher_;
  speedfix::SpeedRig rig_;
};

TEST_F(EfficiencyDriverTest, WithAndWithoutServerMetricsTheQueryAndTheReportFollow) {
  if (!StartRig()) return;
  // A second front on the same speed server that announces TCP metrics.
  peers::Standin qmv({"--download-port", std::to_string(rig_.downloadPort), "--upload-port",
                      std::to_string(rig_.uploadPort), "--xfer", speedfix::kLargeXfer, "--qmvver", "1"});
  ASSERT_TRUE(qmv.ok());
  struct Case {
    bool metrics;
    peers::Standin* front;
  } cases[] = {{false, rig_.standin.get()}, {true, &qmv}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metrics ? "metrics" : "no metrics");
    const pagerun::PageRun run = Run(c.front->hostPort(), "&numsockets=3");
    const Lines expected = {"Speed test created", "start", "107", "150", "120"};
    ASSERT_EQ(run.shape, expected) << pagerun::Join(run.all);
    ASSERT_EQ(run.results.size(), 1u);
    ASSERT_EQ(run.results[0].substr(0, 3), "100");
    const std::string query = run.results[0].substr(3);
    EXPECT_EQ(pagerun::Keys(query), ExpectedKeys(c.metrics)) << query;
    EXPECT_GT(std::strtoll(Value(query, "bw").c_str(), nullptr, 10), 1000) << query;
    EXPECT_EQ(Value(query, "type"), "socket");
    EXPECT_EQ(Value(query, "tr"), "1");
    EXPECT_NE(run.audit.find("Down Sessions: 3"), std::string::npos);
    EXPECT_EQ(run.channel, "03");
    EXPECT_EQ(run.reportId, "&repid=1000&tot=0");
    const std::vector<peers::StandinReport> reports = c.front->Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].lengthOk);
    // The quality report with metrics, the plain speed report without.
    const std::string& body = reports[0].body;
    EXPECT_EQ(body.find("plugin=dvk") != std::string::npos, c.metrics) << body.substr(0, 300);
    EXPECT_EQ(body.find("plugin=speed") != std::string::npos, !c.metrics) << body.substr(0, 300);
    // Live progress carried the current rate.
    bool sawRate = false;
    for (const std::string& m : run.all) sawRate |= m.rfind(pagerun::kProgress, 0) == 0 && m.find("cbw=") != std::string::npos;
    EXPECT_TRUE(sawRate);
  }
}

TEST_F(EfficiencyDriverTest, FinalReportOtherThanNoPostsNothing) {
  if (!StartRig()) return;
  const pagerun::PageRun run = Run(rig_.testServer, "&finalreport=yes&groupid=4");
  const Lines expected = {"Speed test created", "start", "107", "150", "120"};
  ASSERT_EQ(run.shape, expected) << pagerun::Join(run.all);
  EXPECT_EQ(run.audit, "-1");
  EXPECT_EQ(run.reportId, "&repid=-1&tot=0");
  EXPECT_TRUE(rig_.standin->Reports().empty());
}

TEST_F(EfficiencyDriverTest, GroupIdGivesTheLongReportIdForm) {
  if (!StartRig()) return;
  const pagerun::PageRun run = Run(rig_.testServer, "&groupid=5&downtype=socket");
  ASSERT_FALSE(run.shape.empty());
  EXPECT_EQ(run.reportId, "repid=1000&gid=1001&tot=0") << pagerun::Join(run.all);
}

TEST_F(EfficiencyDriverTest, TestServerDownGivesAnEmptyQueryTheErrorAndNoReport) {
  const int closed = test_common::FreeLoopbackPort();
  const pagerun::PageRun run = Run("127.0.0.1:" + std::to_string(closed), "", 45000);
  ASSERT_GE(run.shape.size(), 4u) << pagerun::Join(run.all);
  EXPECT_EQ(Lines(run.shape.begin(), run.shape.begin() + 3), (Lines{"Speed test created", "start", "107"}))
      << pagerun::Join(run.all);
  EXPECT_EQ(run.results[0], "100");
  EXPECT_EQ(run.shape[3].rfind("error ", 0), 0u) << pagerun::Join(run.all);
  EXPECT_EQ(run.shape.back(), "120");
  EXPECT_EQ(run.reportId, "&repid=-1&tot=-1");
  EXPECT_LT(run.seconds, 40.0);
}

TEST_F(EfficiencyDriverTest, HandleThatCannotBeMadeEndsInit) {
  const pagerun::PageRun run = pagerun::RunPage(
      &dispatcher_, "testtype=efficiency&sid=pg1&testto=127.0.0.1:9&testtime=999999999", 3000);
  EXPECT_EQ(run.shape, (Lines{"Speed test created", "error Downstream Initialisation Failed"}))
      << pagerun::Join(run.all);
}

TEST_F(EfficiencyDriverTest, ShapedLinkRateIsMeasured) {
  if (std::string why = netns::MissingPrerequisite({"ip", "tc", "python3"}); !why.empty()) GTEST_SKIP() << why;
  speedfix::ShapedLink link;
  ASSERT_TRUE(link.Create(50)) << link.error;
  if (!StartRig(link.ns.name, link.ns.peerAddr)) return;
  const pagerun::PageRun run = Run(rig_.testServer, "&testtime=3000&numsockets=2");
  ASSERT_EQ(run.results.size(), 1u) << pagerun::Join(run.all);
  const std::string query = run.results[0].substr(3);
  const double kbps = std::strtod(Value(query, "bw").c_str(), nullptr);
  printf("efficiency over 50 Mbit/s: %.0f kbps, line %s kbps\n", kbps, Value(query, "line").c_str());
  EXPECT_GT(kbps, 50000 * 0.9) << query;
  EXPECT_LT(kbps, 50000 * 1.1) << query;
  // iperf3 -R with two streams on the same link is the reference.
  if (netns::HaveTool("iperf3")) {
    speedfix::Iperf3Server a, b;
    ASSERT_TRUE(a.Start(link.ns.peerAddr, link.ns.name) && b.Start(link.ns.peerAddr, link.ns.name));
    const speedfix::Iperf3Result ref = speedfix::RunIperf3({&a, &b}, true, 3);
    ASSERT_TRUE(ref.ok);
    const double refKbps = ref.bitsPerSecond / 1000;
    printf("iperf3 -R, two streams: %.0f kbps\n", refKbps);
    EXPECT_NEAR(kbps, refKbps, refKbps * 0.1);
  }
  rig_.Stop();
}

}  // namespace
