// The speed driver end to end: a page on the agent's local WebSocket server asks for
// "testtype=speed"; the test server is the stand-in front (configuration, ticket, report) with
// the project's TCP speed server (lpa-server) on the ports the stand-in announces.
#include "desktop/drivers/speed_driver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/server/dispatcher.h"
#include "desktop/server/page_message.h"
#include "desktop/server/page_session.h"
#include "desktop/server/web_server.h"
#include "desktop/server/bridges.h"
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
using pagerun::kDone;
using pagerun::kAudit;
using pagerun::DrivePage;
using pagerun::Join;
using pagerun::Keys;
using pagerun::StartsWith;
using pagerun::Value;

using Lines = std::vector<std::string>;

const std::string kResults = "%%010100010701020000100";
const std::string kEnded = "%%010100010101020000";
const std::string kReportId = "%%030100012001020000";

void EnterWorkDir() { test_common::EnterWorkDir("lpa-speed-driver-test"); }

using test_common::FreeLoopbackPort;

// lpa-server as a child, stopped with SIGTERM.
class SpeedServerProcess {
 public:
  SpeedServerProcess(const std::string& parent, int downloadPort, int uploadPort) {
    const std::string program = std::string(LPA_BINARY_DIR) + "/bin/lpa-server";
    if (access(program.c_str(), X_OK) != 0) return;
    if (!process_.Start({program, "--parent", parent, "--web-port", "0", "--download-port",
                         std::to_string(downloadPort), "--upload-port",
                         std::to_string(uploadPort)}))
      return;
    ready_ = process_.WaitForOutput(test_common::ServerReady);
    process_.CloseOutput();
  }
  ~SpeedServerProcess() { process_.Stop(3000); }
  bool ready() const { return ready_; }

 private:
  test_common::ChildProcess process_;
  bool ready_ = false;
};

using test_common::PageClient;
using test_common::PageCommand;

// The keys a direction's result text holds, in the order they must come.
Lines ExpectedKeys(char direction, bool metrics, bool percentiles) {
  Lines k = {"dir", "bw", "qos", "line", "mp", "ap", "route", "fi", "rbrpct", "rbrmbps",
             "auc", "muc", "type", "bwslatop", "bwslabot", "sktused"};
  if (metrics) {
    k.push_back("mtu");
    if (direction == 'd') {
      for (const char* key : kSpeedSendCounterKeys) k.push_back(key);
      for (const char* key : {"rtxe", "rtxt", "rtxb"}) k.push_back(key);
    } else {
      for (const char* key : kSpeedReceiveCounterKeys) k.push_back(key);
      for (const char* key : {"losse", "losst", "lossb"}) k.push_back(key);
    }
  }
  for (const char* key : {"tr", "rsam", "rmin", "ravg", "rmax", "sa", "sas", "ha", "dtt", "dtb"})
    k.push_back(key);
  if (percentiles)
    for (const char* key : {"pctsize", "pctdata"}) k.push_back(key);
  return k;
}

// What one page saw of a test: every message, and the ones that make up the contract (the
// run loop's live progress, "cbw=...", left out).
struct PageRun {
  Lines all;
  Lines shape;        // heads and markers in order
  Lines results;      // the result queries of the 107 messages (without "100")
  std::string reportId;  // the 120 payload
  double seconds = 0;
};

class SpeedDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnterWorkDir();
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

  // Starts the stand-in and the speed server on its ports; false (with a failure) when either
  // did not come up.
  bool StartServers(const std::vector<std::string>& extra = {}) {
    // A free port found here may be taken by another test before the speed server binds it:
    // such a start is tried again on fresh ports.
    for (int attempt = 0; attempt < 3; ++attempt) {
      const int down = FreeLoopbackPort(), up = FreeLoopbackPort();
      std::vector<std::string> args = {"--download-port", std::to_string(down), "--upload-port",
                                       std::to_string(up), "--xfer", "400000000"};
      args.insert(args.end(), extra.begin(), extra.end());
      speed_.reset();
      standin_ = std::make_unique<peers::Standin>(args);
      if (!standin_->ok()) continue;
      speed_ = std::make_unique<SpeedServerProcess>(standin_->hostPort(), down, up);
      if (speed_->ready()) return true;
    }
    ADD_FAILURE() << "stand-in or lpa-server did not start (is it built?)";
    return false;
  }

  // One page: command 10, then command 12 with the request; reads until the report id or
  // the deadline.
  PageRun RunPage(const std::string& request, int deadlineMs = 90000) {
    PageRun run;
    run.seconds = DrivePage(&dispatcher_, request, deadlineMs, [&run](const std::string& text) {
      run.all.push_back(text);
      if (StartsWith(text, kProgress) && text.find("cbw=") != std::string::npos) return true;
      if (StartsWith(text, kResults)) {
        std::string query = text.substr(kResults.size());
        const bool init =
            query.size() >= 8 && query.compare(query.size() - 8, 8, "&init=01") == 0;
        if (init) query.erase(query.size() - 8);
        run.results.push_back(query);
        run.shape.push_back("107" + std::string(init ? " init" : ""));
      } else if (StartsWith(text, kAudit)) {
        run.shape.push_back("150");
      } else if (StartsWith(text, kReportId)) {
        run.shape.push_back("120");
        run.reportId = text.substr(kReportId.size());
        return false;
      } else if (text == kDone) {
        run.shape.push_back("104/100");
      } else if (text == kEnded) {
        run.shape.push_back("101");
      } else if (text == kStarted) {
        run.shape.push_back("start");
      } else if (StartsWith(text, "%%0101000400") || StartsWith(text, "%%0101000500")) {
        run.shape.push_back("error " + text.substr(20));
      } else if (StartsWith(text, "%%")) {
        run.shape.push_back("other " + text.substr(0, 20));
      } else {
        run.shape.push_back(text.substr(0, text.find(':') == std::string::npos
                                               ? text.size()
                                               : text.find(':') + 1));
      }
      return true;
    });
    return run;
  }

  std::string Request(const std::string& extra) const {
    return "testtype=speed&sid=pg1&testto=" + standin_->hostPort() +
           "&testtime=1500&rttnumtests1=2&rttnumtests2=1&rttnumtests=1" + extra;
  }

  LPBTestInstance dispatcher_;
  std::unique_ptr<peers::Standin> standin_;
  std::unique_ptr<SpeedServerProcess> speed_;
};

TEST_F(SpeedDriverTest, BothDirectionsGiveTheMessageOrderResultsAndReport) {
  if (!StartServers()) return;
  const PageRun run = RunPage(Request(""));
  const Lines expected = {"Speed test created", "Test Params:", "start", "104/100",
                          "107 init",           "101",          "104/100", "107",
                          "150",                "120"};
  ASSERT_EQ(run.shape, expected) << Join(run.all);
  ASSERT_EQ(run.results.size(), 2u);

  const std::string& down = run.results[0];
  const std::string& up = run.results[1];
  const bool metrics = Value(down, "mtu") != "<none>";
  EXPECT_EQ(Keys(down), ExpectedKeys('d', metrics, Value(down, "pctsize") != "<none>")) << down;
  EXPECT_EQ(Keys(up), ExpectedKeys('u', metrics, Value(up, "pctsize") != "<none>")) << up;
  EXPECT_EQ(Value(down, "dir"), "d");
  EXPECT_EQ(Value(up, "dir"), "u");
  EXPECT_EQ(Value(down, "type"), "socket");
  EXPECT_EQ(Value(up, "type"), "socket");
  EXPECT_EQ(Value(down, "sktused"), "1");  // displayspeed=app measures with one session
  EXPECT_GT(std::strtoll(Value(down, "bw").c_str(), nullptr, 10), 1000) << down;
  EXPECT_GT(std::strtoll(Value(up, "bw").c_str(), nullptr, 10), 1000) << up;
  EXPECT_EQ(Value(down, "ha").find("nan"), std::string::npos);
  // rmin/rmax span the run: the upload's range holds the download's.
  EXPECT_LE(std::atoi(Value(up, "rmin").c_str()), std::atoi(Value(down, "rmin").c_str()));
  EXPECT_GE(std::atoi(Value(up, "rmax").c_str()), std::atoi(Value(down, "rmax").c_str()));

  // One quality report at the stand-in, and its id on the page.
  const std::vector<peers::StandinReport> reports = standin_->Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].lengthOk);
  EXPECT_NE(reports[0].body.find("dvk."), std::string::npos);
  EXPECT_EQ(run.reportId, "&repid=1000");
  EXPECT_LT(run.seconds, 60.0);
}

TEST_F(SpeedDriverTest, OneDirectionRunsAndGroupIdGivesTheLongReportForm) {
  if (!StartServers()) return;
  struct {
    const char* extra;
    char direction;
    const char* reportId;
  } cases[] = {
      {"&doupload=no&displayspeed=end&numsockets=3", 'd', "&repid=1000"},
      {"&dodownload=no&groupid=5", 'u', "repid=1001&gid=1002&ct=--&pxy=0"},
  };
  for (const auto& c : cases) {
    const PageRun run = RunPage(Request(c.extra));
    Lines expected = {"Speed test created", "Test Params:"};
    if (c.direction == 'd') expected.push_back("NumSessionsDown:");
    if (c.direction == 'd') expected.push_back("NumSessionsUp:");
    for (const char* s : {"start", "104/100", "107", "150", "120"}) expected.push_back(s);
    EXPECT_EQ(run.shape, expected) << c.extra << "\n" << Join(run.all);
    ASSERT_EQ(run.results.size(), 1u) << c.extra;
    EXPECT_EQ(Value(run.results[0], "dir"), std::string(1, c.direction));
    if (c.direction == 'd') {
      EXPECT_EQ(Value(run.results[0], "sktused"), "3");
    }
    EXPECT_EQ(run.reportId, c.reportId) << c.extra;
  }
  EXPECT_EQ(standin_->Reports().size(), 2u);
}

TEST_F(SpeedDriverTest, HttpTypeWithoutAnHttpSpeedFrontFailsThatDirectionOnly) {
  // The stand-in answers no data.bin: the HTTP download fails, the socket upload still runs,
  // and the failed direction resends the previous (empty) text.
  if (!StartServers()) return;
  const PageRun run = RunPage(Request("&downtype=http"));
  const Lines expected = {"Speed test created", "Test Params:", "start", "104/100",
                          "107 init",           "101",          "104/100", "107",
                          "150",                "120"};
  ASSERT_EQ(run.shape, expected) << Join(run.all);
  EXPECT_EQ(run.results[0], "");  // the previous (empty) text, then "&init=01"
  EXPECT_EQ(Value(run.results[1], "dir"), "u");
  EXPECT_EQ(Value(run.results[1], "type"), "socket");
  EXPECT_EQ(run.reportId, "&repid=1000");
}

TEST_F(SpeedDriverTest, TestServerDownEndsWithTheErrorAndNoReport) {
  // Nothing listens on the test server's port: both directions fail, the page gets both 107s,
  // the failure text, the audit text and report id -1, all without hanging.
  const int closed = FreeLoopbackPort();
  standin_.reset();
  const std::string request = "testtype=speed&sid=pg1&testto=127.0.0.1:" +
                              std::to_string(closed) + "&testtime=1500";
  const PageRun run = RunPage(request, 60000);
  ASSERT_GE(run.shape.size(), 9u) << Join(run.all);
  const Lines head(run.shape.begin(), run.shape.begin() + 8);
  const Lines expected = {"Speed test created", "Test Params:", "start", "104/100",
                          "107 init",           "101",          "104/100", "107"};
  EXPECT_EQ(head, expected) << Join(run.all);
  EXPECT_TRUE(StartsWith(run.shape[8], "error ")) << Join(run.all);
  EXPECT_EQ(run.shape.back(), "120");
  EXPECT_EQ(run.reportId, "&repid=-1");
  EXPECT_LT(run.seconds, 45.0);
}

TEST_F(SpeedDriverTest, DownstreamHandleThatCannotBeMadeEndsInit) {
  // A test length the engine refuses: the handle is not created.
  const PageRun run = RunPage(
      "testtype=speed&sid=pg1&testto=127.0.0.1:9&testtime=999999999", 5000);
  const Lines expected = {"Speed test created", "Test Params:",
                          "error Downstream Initialisation Failed"};
  EXPECT_EQ(run.shape, expected) << Join(run.all);
}

}  // namespace
