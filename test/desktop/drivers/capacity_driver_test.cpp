// The capacity driver end to end: a page on the agent's local WebSocket server asks for
// "testtype=capacity"; the test server is the stand-in front (configuration, ticket, report)
// with the engine's UDP capacity server in lpa-server on the port the stand-in announces.
#include "desktop/drivers/capacity_driver.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/server/dispatcher.h"
#include "desktop/server/page_message.h"
#include "desktop/server/page_session.h"
#include "desktop/server/web_server.h"
#include "desktop/shell/agent.h"
#include "desktop/drivers/test_runner.h"
#include "test/common/form_body.h"
#include "test/common/loopback.h"
#include "test/common/page_client.h"
#include "test/common/process.h"
#include "test/common/temp_dir.h"
#include "test/peers/standin.h"
#include "test/desktop/drivers/page_run.h"

namespace {

using pagerun::kStarted;
using pagerun::kProgress;
using pagerun::kAudit;
using pagerun::DrivePage;
using pagerun::Join;
using pagerun::Keys;
using pagerun::StartsWith;

using Lines = std::vector<std::string>;

const std::string kDirection = "%%010100010401020025tt=cpd=";
const std::string kResults = "%%010100010701020000100";
const std::string kEnded = "%%010100010101020000";
const std::string kReportId = "%%030100012001020000";

class CapacityServerProcess {
 public:
  CapacityServerProcess(const std::string& parent, int port) {
    const std::string program = std::string(LPA_BINARY_DIR) + "/bin/lpa-server";
    if (access(program.c_str(), X_OK) != 0) return;
    // The speed family takes any free ports; only the capacity port is fixed.
    if (!process_.Start({program, "--parent", parent, "--web-port", "0", "--download-port", "0", "--upload-port", "0",
                         "--capacity-port", std::to_string(port)}))
      return;
    ready_ = process_.WaitForOutput(test_common::ServerReady);
    process_.CloseOutput();
  }
  ~CapacityServerProcess() { process_.Stop(3000); }
  bool ready() const { return ready_; }

 private:
  test_common::ChildProcess process_;
  bool ready_ = false;
};

struct PageRun {
  Lines all;
  Lines shape;
  Lines results;
  Lines live;  // the live-detail part of progress messages that carried one
  std::string reportId;
};

class CapacityDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_common::EnterWorkDir("lpa-capacity-driver-test");
    ClearSessionsForTest();
    ClearDefaultTestServerSetting();
    ReportToTestServer.store(1);
    SetTestStatusCodes("00", "00");
    SetTestRunnerStarter(StartTestRunner);
  }
  void TearDown() override {
    SetTestRunnerStarter(nullptr);
    SetSendPageTextOverride(nullptr);
    ClearSessionsForTest();
  }

  bool StartServers() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const int port = test_common::FreeLoopbackPort();
      server_.reset();
      standin_ = std::make_unique<peers::Standin>(std::vector<std::string>{
          "--plugins", "speed,capacity", "--capacity-port", std::to_string(port),
          "--capacity-maxbw", "12500000"});
      if (!standin_->ok()) continue;
      server_ = std::make_unique<CapacityServerProcess>(standin_->hostPort(), port);
      if (server_->ready()) return true;
    }
    ADD_FAILURE() << "stand-in or lpa-server did not start (is it built?)";
    return false;
  }

  PageRun RunPage(const std::string& request, int deadlineMs = 90000) {
    PageRun run;
    DrivePage(&dispatcher_, request, deadlineMs, [&run](const std::string& text) {
      run.all.push_back(text);
      if (StartsWith(text, kProgress) && text.find("cbw=") != std::string::npos) {
        const size_t tc = text.find("&tc=");
        if (tc != std::string::npos) run.live.push_back(text.substr(tc, text.find("&d=") - tc));
      } else if (StartsWith(text, kDirection)) {
        run.shape.push_back("dir " + text.substr(kDirection.size()));
      } else if (StartsWith(text, kResults)) {
        std::string query = text.substr(kResults.size());
        const bool init = query.size() >= 8 && query.compare(query.size() - 8, 8, "&init=01") == 0;
        if (init) query.erase(query.size() - 8);
        run.results.push_back(query);
        run.shape.push_back("107" + std::string(init ? " init" : ""));
      } else if (StartsWith(text, kAudit)) {
        run.shape.push_back("150");
      } else if (StartsWith(text, kReportId)) {
        run.shape.push_back("120");
        run.reportId = text.substr(kReportId.size());
        return false;
      } else if (text == kEnded) {
        run.shape.push_back("101");
      } else if (text == kStarted) {
        run.shape.push_back("start");
      } else if (!StartsWith(text, "%%")) {
        run.shape.push_back(text);
      }
      return true;
    });
    return run;
  }

  // 250 kB/s each way, started at the limit: one search stream and the final one per direction.
  std::string Request(const std::string& extra) const {
    return "testtype=capacity&sid=pg1&testto=" + standin_->hostPort() +
           "&udpinitialbandwidth=250&udpmaxbandwidth=250&udpinitialubandwidth=250"
           "&udpmaxubandwidth=250&confirmations=1&losswait=200" + extra;
  }

  LPBTestInstance dispatcher_;
  std::unique_ptr<peers::Standin> standin_;
  std::unique_ptr<CapacityServerProcess> server_;
};

TEST_F(CapacityDriverTest, BothDirectionsGiveTheMessageOrderResultsAndReport) {
  if (!StartServers()) return;
  const PageRun run = RunPage(Request("&udppacketsize=1000"));
  const Lines expected = {"Cap test created", "Test Init Entered", "start", "dir down", "107 init",
                          "101", "dir up", "107", "150", "120"};
  ASSERT_EQ(run.shape, expected) << Join(run.all);
  ASSERT_EQ(run.results.size(), 2u);
  const Lines keys = {"dir", "bw", "qos", "fps", "pps"};
  EXPECT_EQ(Keys(run.results[0]), keys);
  EXPECT_EQ(Keys(run.results[1]), keys);
  EXPECT_NE(run.results[0].find("&dir=down"), std::string::npos);
  EXPECT_NE(run.results[1].find("&dir=up"), std::string::npos);
  EXPECT_NE(run.results[0].find("&fps=1000"), std::string::npos);
  for (const std::string& r : run.results) {
    const int bw = std::stoi(test_common::FormValue(r.substr(1), "bw"));
    EXPECT_GT(bw, 1700) << r;
    EXPECT_LT(bw, 2200) << r;
  }
  EXPECT_EQ(run.reportId, "&repid=1000");
  // The live detail: each new cycle once per direction, with the engine's packet size.
  ASSERT_FALSE(run.live.empty()) << Join(run.all);
  int firstCycles = 0;
  for (const std::string& live : run.live) firstCycles += live.rfind("&tc=1&", 0) == 0;
  EXPECT_EQ(firstCycles, 2) << Join(run.live);
  EXPECT_NE(run.live[0].find("&tbw=2000000&abw="), std::string::npos) << run.live[0];
  EXPECT_NE(run.live[0].find("&tpktps=250&apktps="), std::string::npos) << run.live[0];
  std::vector<peers::StandinReport> reports = standin_->Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].lengthOk);
  const std::string& body = reports[0].body;
  EXPECT_EQ(test_common::FormValue(body, "plugin"), "capacity");
  EXPECT_NE(test_common::FormValue(body, "capacity.dcapacity"), "<none>");
  EXPECT_NE(test_common::FormValue(body, "capacity.ucapacity"), "<none>");
  EXPECT_EQ(test_common::FormValue(body, "capacity.dmaxbandwidth"), "2000000");
  EXPECT_EQ(test_common::FormValue(body, "capacity.packetsize"), "1000");
  EXPECT_EQ(test_common::FormValue(body, "testspecid"), "-7");
}

TEST_F(CapacityDriverTest, DownloadOnlyWithPacketSizeZero) {
  if (!StartServers()) return;
  const PageRun run = RunPage(Request("&doupload=no&udppacketsize=0"));
  const Lines expected = {"Cap test created", "Test Init Entered", "start", "dir down", "107", "150", "120"};
  ASSERT_EQ(run.shape, expected) << Join(run.all);
  EXPECT_NE(run.results[0].find("&fps=300"), std::string::npos) << run.results[0];
  // The live packet rates use the engine's 300 bytes, never the page's 0.
  for (const std::string& text : run.all) EXPECT_EQ(text.find("pktps=inf"), std::string::npos) << text;
  ASSERT_FALSE(run.live.empty());
  EXPECT_NE(run.live[0].find("&tpktps=833&"), std::string::npos) << run.live[0];
  std::vector<peers::StandinReport> reports = standin_->Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(test_common::FormValue(reports[0].body, "capacity.ucapacity"), "<none>");
  EXPECT_EQ(test_common::FormValue(reports[0].body, "capacity.packetsize"), "300");
}

TEST_F(CapacityDriverTest, ATestServerWithoutCapacityServiceFailsBothDirections) {
  // The stand-in announces a port nobody serves.
  standin_ = std::make_unique<peers::Standin>(std::vector<std::string>{
      "--plugins", "capacity", "--capacity-port", std::to_string(test_common::FreeLoopbackPort())});
  ASSERT_TRUE(standin_->ok());
  const PageRun run = RunPage(Request("&dodownload=no&udppacketsize=1000"), 60000);
  // Upload only: three info tries of 4 s, then the failure and the report of nothing.
  ASSERT_FALSE(run.shape.empty());
  EXPECT_EQ(run.shape.back(), "120") << Join(run.all);
  ASSERT_EQ(run.results.size(), 1u);
  EXPECT_EQ(run.results[0], "");
}

TEST(CapacityDriverFigures, PacketsPerSecondRoundsUp) {
  EXPECT_EQ(CapacityPacketsPerSecond(8000001, 1000, 3), 1001);
  EXPECT_EQ(CapacityPacketsPerSecond(8000000, 1000, 3), 1000);
  EXPECT_EQ(CapacityPacketsPerSecond(8000000, 0, 3), 0);
  EXPECT_EQ(CapacityPacketsPerSecond(-1, 1000, 3), 0);
  EXPECT_EQ(CapacityPacketsPerSecond(8000000, 1000, 0), 0);
  EXPECT_EQ(CapacityPacketsPerSecond(40000000000LL, 1500, 1), 3333334);
}

}  // namespace
