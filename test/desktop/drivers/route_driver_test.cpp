// The route driver end to end: a page on the agent's local WebSocket server asks for
// "testtype=route"; the stand-in test server traces back (scripted) and takes the reports, and
// the agent traces to the chosen target itself over ICMP.
#include "desktop/drivers/route_driver.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/drivers/test_runner.h"
#include "desktop/server/dispatcher.h"
#include "desktop/server/page_message.h"
#include "desktop/server/page_session.h"
#include "desktop/server/web_server.h"
#include "desktop/shell/agent.h"
#include "test/common/form_body.h"
#include "test/common/page_client.h"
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
using pagerun::StartsWith;

using Lines = std::vector<std::string>;
using test_common::PageClient;
using test_common::PageCommand;

const std::string kResults = "%%010100010701020000";
const std::string kReportId = "%%030100012001020000";

std::string Value(const std::string& query, const std::string& key) {
  const std::string needle = key + "=";
  size_t at = query.find("&" + needle);
  if (at == std::string::npos) {
    if (query.compare(0, needle.size(), needle) != 0) return "<none>";
    at = 0;
  } else {
    at += 1;
  }
  const size_t start = at + needle.size();
  const size_t end = query.find('&', start);
  return query.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

struct PageRun {
  Lines shape;
  Lines results;    // 107 payloads
  Lines reportIds;  // 120 payloads
  Lines liveHops;   // hop data of the progress messages
};

class RouteDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (the agent's own trace uses ICMP)";
    test_common::EnterWorkDir("lpa-route-driver-test");
    ClearSessionsForTest();
    ClearDefaultTestServerSetting();
    ReportToTestServer.store(1);
    SetTestStatusCodes("00", "00");
    SetTestRunnerStarter(StartTestRunner);
    standin_ = std::make_unique<peers::Standin>();
    ASSERT_TRUE(standin_->ok());
  }
  void TearDown() override {
    SetTestRunnerStarter(nullptr);
    SetSendPageTextOverride(nullptr);
    ClearSessionsForTest();
  }

  // Reads until the wanted number of report-id messages or the deadline.
  PageRun RunPage(const std::string& extra, size_t reports, int deadlineMs = 60000) {
    PageRun run;
    const std::string request = "testtype=route&sid=pg1&testto=" + standin_->hostPort() + extra;
    DrivePage(&dispatcher_, request, deadlineMs, [&run, reports](const std::string& text) {
      if (text == kDone) {
        run.shape.push_back("104/100");
      } else if (StartsWith(text, kProgress)) {
        if (run.shape.empty() || run.shape.back() != "104") run.shape.push_back("104");
        run.liveHops.push_back(text.substr(kProgress.size()));
      } else if (StartsWith(text, kResults)) {
        run.shape.push_back("107 " + Value(text.substr(kResults.size()), "dir"));
        run.results.push_back(text.substr(kResults.size()));
      } else if (StartsWith(text, kAudit)) {
        run.shape.push_back("150");
      } else if (StartsWith(text, kReportId)) {
        run.shape.push_back("120");
        run.reportIds.push_back(text.substr(kReportId.size()));
      } else if (StartsWith(text, kStarted)) {
        run.shape.push_back("start");
      } else if (StartsWith(text, "%%0101000400") || StartsWith(text, "%%0101000500")) {
        run.shape.push_back("error " + text.substr(20));
      }
      return run.reportIds.size() < reports;
    }, 500, 300);
    return run;
  }

  LPBTestInstance dispatcher_;
  std::unique_ptr<peers::Standin> standin_;
};

TEST_F(RouteDriverTest, EmptyQueryRunsFromTheServerThenToIt) {
  const PageRun run = RunPage("", 2);
  const Lines want = {"start", "104", "104/100", "107 from", "150", "120",
                      "start", "104", "104/100", "107 to",   "150", "120"};
  ASSERT_EQ(run.shape, want) << Join(run.shape);
  // The server's hops (no probes of ours), then the agent's own trace.
  EXPECT_EQ(Value(run.results[0], "address"), "127.0.0.1");
  EXPECT_EQ(Value(run.results[0], "pph"), "7");
  EXPECT_EQ(Value(run.results[0], "hopdata"),
            "0,10.9.0.1/2|---|---|---|---|---|---,0,2,3,1,0,-,-,-,0;"
            "1,127.0.0.1/4|---|---|---|---|---|---,0,4,5,3,0,-,-,-,0;");
  const std::string to = Value(run.results[1], "hopdata");
  EXPECT_EQ(to.compare(0, 12, "0,127.0.0.1/"), 0) << to;
  EXPECT_NE(to.find(",hop-127-0-0-1.standin,AS64500 Stand-in  Ltd,Testville,"), std::string::npos) << to;
  // Two reports, one per direction, each id on its own 120.
  const std::vector<peers::StandinReport> reports = standin_->Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(test_common::FormValue(reports[0].body, "detail.ips"), "10.9.0.1,127.0.0.1,");
  EXPECT_EQ(test_common::FormValue(reports[1].body, "detail.nname"), "hop-127-0-0-1.standin,");
  EXPECT_EQ(test_common::FormValue(reports[1].body, "route.ipto"), "127.0.0.1");
  EXPECT_EQ(run.reportIds, (Lines{"&repid=1000", "&repid=1001"}));
}

TEST_F(RouteDriverTest, GroupIdGivesTheLongFormWithBothReportIds) {
  const PageRun run = RunPage("&groupid=5&pingsperhop=2&nodetimeout=500", 2);
  ASSERT_EQ(run.reportIds.size(), 2u) << Join(run.shape);
  EXPECT_EQ(Value(run.reportIds[1], "vqsids"), "1000|1001");
  EXPECT_EQ(Value(run.reportIds[1], "gid"), "1002");
  EXPECT_EQ(Value(run.reportIds[1], "repid"), "1001");
}

TEST_F(RouteDriverTest, TargetChoice) {
  struct Case {
    std::string query;
    std::string address;
  };
  const std::vector<Case> cases = {
      {"&allowtraceany=no&tracelist=127.0.0.2+127.0.0.3", "127.0.0.2"},
      {"&defaultaddress=127.0.0.4:8080", "127.0.0.4"},
  };
  for (const Case& c : cases) {
    const PageRun run =
        RunPage(c.query + "&bidirectional=no&tracefrom=CLIENT&pingsperhop=2&nodetimeout=500", 1);
    ASSERT_EQ(run.results.size(), 1u) << c.query << "\n" << Join(run.shape);
    EXPECT_EQ(Value(run.results[0], "address"), c.address) << c.query;
    EXPECT_EQ(Value(run.results[0], "bi"), "no") << c.query;
    const std::string hops = Value(run.results[0], "hopdata");
    EXPECT_EQ(hops.compare(0, 2 + c.address.size() + 1, "0," + c.address + "/"), 0) << hops;
  }
  // Only the agent traced: the stand-in saw no trace request.
  EXPECT_EQ(standin_->CountRequests("/tallyrun/plugin/route/applet/trace"), 0);
}

}  // namespace
