// The VoIP driver end to end: a page on the agent's local WebSocket server asks for
// "testtype=voip"; the test server is the stand-in front with lpa-server's VoIP and SIP servers
// on the ports the stand-in announces.
#include "desktop/drivers/voip_driver.h"

#include <unistd.h>

#include <algorithm>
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
#include "engine/runtime/identity.h"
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
using pagerun::Value;

using Lines = std::vector<std::string>;

const std::string kDone = "%%010100010401020000100";
const std::string kReporting = "%%010100010601000000";
const std::string kResults = "%%010100010701020000100";
const std::string kReportIdLong = "%%030100012001020000";
const std::string kReportIdShort = "%%020100012001020000";
const std::string kError = "%%010100040001020000";

class ServerProcess {
 public:
  ServerProcess(const std::string& parent, int voip, int upload, int sip) {
    const std::string program = std::string(LPA_BINARY_DIR) + "/bin/lpa-server";
    if (access(program.c_str(), X_OK) != 0) return;
    if (!process_.Start({program, "--parent", parent, "--web-port", "0", "--download-port", "0", "--upload-port", "0",
                         "--voip-port", std::to_string(voip), "--voip-upload-port",
                         std::to_string(upload), "--sip-port", std::to_string(sip)})) {
      return;
    }
    ready_ = process_.WaitForOutput(test_common::ServerReady);
    output_ = process_.Output();
    process_.CloseOutput();
  }
  ~ServerProcess() { process_.Stop(3000); }
  bool ready() const { return ready_; }
  const std::string& output() const { return output_; }

 private:
  test_common::ChildProcess process_;
  bool ready_ = false;
  std::string output_;
};

int Items(const std::string& list) {
  if (list.empty() || list == "<none>") return 0;
  int n = 1;
  for (char c : list) n += c == ',';
  return n;
}

struct PageRun {
  Lines all;
  Lines shape;
  std::string results;
  std::string reportId;
};

class VoipDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_common::EnterWorkDir("lpa-voip-driver-test");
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
      const int voip = test_common::FreeLoopbackPort(), upload = test_common::FreeLoopbackPort(),
                sip = test_common::FreeLoopbackPort();
      servers_.reset();
      standin_ = std::make_unique<peers::Standin>(std::vector<std::string>{
          "--voip-port", std::to_string(voip), "--voip-uploadport", std::to_string(upload),
          "--sip-port", std::to_string(sip)});
      if (!standin_->ok()) continue;
      servers_ = std::make_unique<ServerProcess>(standin_->hostPort(), voip, upload, sip);
      if (servers_->ready()) return true;
    }
    ADD_FAILURE() << "stand-in or lpa-server did not start (is it built?)";
    return false;
  }

  PageRun RunPage(const std::string& request, int deadlineMs = 90000) {
    PageRun run;
    DrivePage(&dispatcher_, request, deadlineMs, [&run](const std::string& text) {
      run.all.push_back(text);
      if (StartsWith(text, kProgress) || StartsWith(text, "%%0101000102") ||
          StartsWith(text, "%%0101000103") || StartsWith(text, "%%0101000101000000")) {
        // progress, connecting, waiting, initialising: the run loop's live messages
      } else if (text == kStarted) {
        run.shape.push_back("start");
      } else if (text == kDone) {
        run.shape.push_back("104/100");
      } else if (text == kReporting) {
        run.shape.push_back("106");
      } else if (StartsWith(text, kResults)) {
        run.shape.push_back("107");
        run.results = text.substr(kResults.size());
      } else if (StartsWith(text, kAudit)) {
        run.shape.push_back("150");
      } else if (StartsWith(text, kReportIdLong) || StartsWith(text, kReportIdShort)) {
        run.shape.push_back("120");
        run.reportId = text.substr(kReportIdLong.size());
        return false;
      } else if (StartsWith(text, kError)) {
        run.shape.push_back("400 " + text.substr(kError.size(), 20));
      } else {
        run.shape.push_back(text.substr(0, 20));
      }
      return true;
    });
    return run;
  }

  std::string Request(const std::string& extra) const {
    return "testtype=voip&sid=pg1&testto=" + standin_->hostPort() + "&rttnumtests=2" + extra;
  }

  LPBTestInstance dispatcher_;
  std::unique_ptr<peers::Standin> standin_;
  std::unique_ptr<ServerProcess> servers_;
};

TEST_F(VoipDriverTest, FullRunGivesResultsAuditAndReportId) {
  if (!StartServers()) return;
  const PageRun run = RunPage(Request("&simulationseconds=4&siptests=RIBF&siptype=udp&r3=yes"));
  const Lines expected = {"start", "104/100", "106", "107", "150", "120"};
  ASSERT_EQ(run.shape, expected) << Join(run.all);
  const Lines keys = {"rttmin", "rttav", "rttmax", "upmaxjit", "upavgjit", "dwmaxjit", "dwavgjit",
                      "uporder", "uploss", "updisc", "dworder", "dwloss", "dwdisc", "mos", "dmos",
                      "reg", "inv", "bye", "alg", "rttraw", "vlines", "jdu", "jdd", "vlu", "vld",
                      "lines"};
  EXPECT_EQ(Keys(run.results), keys) << run.results.substr(0, 400);
  EXPECT_EQ(Value(run.results, "alg"), "N");
  EXPECT_EQ(Value(run.results, "uploss"), "0.0");
  EXPECT_EQ(Value(run.results, "dwloss"), "0.0");
  EXPECT_EQ(Value(run.results, "uporder"), "100.0");
  EXPECT_EQ(Items(Value(run.results, "jdu")), 200);
  EXPECT_EQ(Items(Value(run.results, "vld")), 200);
  EXPECT_EQ(Items(Value(run.results, "rttraw")), 2);
  EXPECT_EQ(Value(run.results, "vlu").substr(0, 10), "0.00,0.00,");
  EXPECT_EQ(run.reportId, "&repid=1000");
  const std::vector<peers::StandinReport> reports = standin_->Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].body.find("&voip.sipalgfw=N"), std::string::npos);
}

TEST_F(VoipDriverTest, NoSipTestsTwoLinesAndGroupId) {
  if (!StartServers()) return;
  const PageRun run =
      RunPage(Request("&simulationseconds=2&lines=2&siptype=TCP&groupid=7&dscp=46"));
  const Lines expected = {"start", "104/100", "106", "400 Some SIP results cou", "107", "150", "120"};
  ASSERT_EQ(run.shape, expected) << Join(run.all);
  EXPECT_EQ(Value(run.results, "reg"), "<none>");
  EXPECT_EQ(Value(run.results, "alg"), "NA");
  EXPECT_EQ(Value(run.results, "lines"), "2");
  EXPECT_EQ(Items(Value(run.results, "jdd")), 200);  // 2 lines x 2 s x 50 pps
  EXPECT_EQ(run.reportId, "repid=1000&gid=1001&ct=--&pxy=0");
  const std::vector<peers::StandinReport> reports = standin_->Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].body.find("&voip.sipalgfw=NA"), std::string::npos);
  EXPECT_NE(reports[0].body.find("&voip.lines=2"), std::string::npos);
}

TEST_F(VoipDriverTest, BadRateIsRefusedAtInit) {
  if (!StartServers()) return;
  const PageRun run = RunPage(Request("&packetspersecond=0"), 5000);
  ASSERT_FALSE(run.all.empty());
  bool refused = false;
  for (const std::string& text : run.all) {
    EXPECT_FALSE(StartsWith(text, kResults));
    if (text == ErrorMessageForCode(ERR_INVALID_PARAM)) refused = true;
  }
  EXPECT_TRUE(refused) << Join(run.all);
  EXPECT_TRUE(standin_->Reports().empty());
}

class ListedVoip : public CVoIPTest {
 public:
  explicit ListedVoip(const std::string& params) : CVoIPTest(MakeRequest(params)) {
    m_testServer = "127.0.0.1:9";
  }
  static TestRequest MakeRequest(const std::string& params) {
    TestRequest r;
    r.text = params;
    return r;
  }
};

TEST(VoipDriverLists, ListsPastTheEnginesPacketsEndInQuestionMarks) {
  // 50 pps, 2 lines, 3600 s: 360,000 entries; those past the engine's 300,000 packets read "?".
  ListedVoip driver("testtype=voip&lines=2&packetspersecond=50&simulationseconds=3600&dscp=46");
  ASSERT_EQ(driver.Init("s"), 0);
  EXPECT_EQ(driver.TotalPackets(), 360000);
  EXPECT_EQ(driver.Dscp(), 0);
  const std::string lists = driver.FormatLossLists();
  const std::string up = Value(lists, "vlu");
  EXPECT_EQ(Items(up), 360000);
  EXPECT_EQ(up.substr(0, 4), "-,-,");  // nothing received yet
  EXPECT_EQ(up.substr(up.size() - 4), ",?,?");
  EXPECT_EQ(static_cast<int>(std::count(up.begin(), up.end(), '?')), 60000);

  // The page's product is held within the cap.
  ListedVoip big("testtype=voip&lines=100&packetspersecond=100&simulationseconds=3600");
  ASSERT_EQ(big.Init("s"), 0);
  EXPECT_EQ(big.TotalPackets(), kVoipDriverMaxListEntries);
  ListedVoip negative("testtype=voip&lines=-3&packetspersecond=50&simulationseconds=10");
  negative.Init("s");
  EXPECT_EQ(negative.TotalPackets(), 0);
}

}  // namespace
