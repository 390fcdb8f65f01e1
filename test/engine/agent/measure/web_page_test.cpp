// The web page test against test/peers/web_page_server.py, with the report at the stand-in:
// timing split, final-attempt bytes after a redirect, failures, and the refusals.
#include "engine/agent/measure/web_test.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/runtime/log.h"
#include "test/common/temp_dir.h"
#include "test/engine/agent/measure/measure_peers.h"
#include "test/peers/standin.h"

namespace {

using measurepeers::ReportKeys;

struct WebRun {
  uint32_t state = 0;
  EngineError status = -99;
  std::vector<uint32_t> failure, bytes, total, connect, find;
  uint32_t summaryFailure = 0, summaryTotal = 0, summaryBytes = 0;
  std::map<std::string, std::string> report;  // empty when nothing was posted
};

WebRun Fetch(const std::string& host, const std::string& path, uint32_t count, uint32_t timeout,
          peers::Standin* standin) {
  WebRun r;
  WebTest* test = nullptr;
  EXPECT_EQ(CreateWebTest(&test, "sid-1", host.c_str(), path.c_str(),
                          standin ? standin->hostPort().c_str() : nullptr, "u", "secret-pw", 5,
                          100, timeout, -1), 0);
  if (test == nullptr) return r;
  EXPECT_EQ(SetWebTestCount(test, count), 0);
  EXPECT_EQ(StartWebTest(test, 1), 0);
  GetWebTestState(test, &r.state);
  r.status = GetWebTestStatus(test);
  uint32_t n = 0;
  GetWebFetchCount(test, &n);
  EXPECT_EQ(n, count);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t f = 0, b = 0, rate = 0, t = 0, c = 0, fi = 0, rd = 0;
    EXPECT_EQ(GetWebFetchFailure(test, i, &f), 0);
    EXPECT_EQ(GetWebFetchSize(test, i, &b, &rate), 0);
    EXPECT_EQ(GetWebFetchLatency(test, i, &t, &c, &fi, &rd), 0);
    r.failure.push_back(f);
    r.bytes.push_back(b);
    r.total.push_back(t);
    r.connect.push_back(c);
    r.find.push_back(fi);
  }
  EXPECT_EQ(GetWebFetchFailure(test, n, nullptr), ERR_NO_DATA);
  GetWebSummaryFailure(test, &r.summaryFailure);
  uint32_t rate = 0;
  GetWebSummarySize(test, &r.summaryBytes, &rate);
  GetWebSummaryLatency(test, &r.summaryTotal, nullptr, nullptr, nullptr);
  EXPECT_EQ(DeleteWebTest(test), 0);
  if (standin != nullptr) {
    const auto reports = standin->Reports();
    if (!reports.empty()) {
      EXPECT_TRUE(reports.back().lengthOk);
      r.report = ReportKeys(reports.back().body);
      EXPECT_EQ(reports.back().body.find("secret-pw"), std::string::npos);
    }
  }
  return r;
}

class WebPage : public ::testing::Test {
 protected:
  void SetUp() override {
    InitLogBuffer(1 << 20);
    dir_ = test_common::MakeTempDir("lpa-web");
    peer_ = std::make_unique<measurepeers::PythonPeer>("web_page_server.py",
                                                       std::vector<std::string>{"--log", dir_ + "/requests"});
    ASSERT_TRUE(peer_->ok());
    host_ = "127.0.0.1:" + std::to_string(peer_->port);
  }
  void TearDown() override { test_common::RemoveTempTree(dir_); }
  std::string dir_, host_;
  std::unique_ptr<measurepeers::PythonPeer> peer_;
};

TEST_F(WebPage, ThreeFetchesOfAPageReportTheirSplitAndOnlyThePageIsFetched) {
  peers::Standin standin;
  ASSERT_TRUE(standin.ok());
  const WebRun r = Fetch(host_, "/p.html", 3, 5000, &standin);
  EXPECT_EQ(r.state, TEST_STATE_COMPLETE);
  EXPECT_EQ(r.status, 0);  // results ready after a complete run
  ASSERT_EQ(r.failure.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r.failure[i], 0u);
    EXPECT_GT(r.bytes[i], 100000u);  // the body and its head
    EXPECT_LT(r.bytes[i], 100400u);
    EXPECT_LE(r.connect[i] + r.find[i], r.total[i]);
  }
  EXPECT_EQ(r.summaryFailure, 0u);
  ASSERT_FALSE(r.report.empty());
  EXPECT_EQ(r.report.at("plugin"), "web");
  EXPECT_EQ(r.report.at("web.failure"), "0");
  EXPECT_EQ(r.report.at("web.url"), "/p.html");
  EXPECT_EQ(r.report.at("web.pagesize"), "100");
  EXPECT_EQ(r.report.at("detail.failure"), "0,0,0,");
  EXPECT_EQ(r.report.at("detail.pagesize"), "100,100,100,");
  EXPECT_EQ(r.report.at("detail.url"), "/p.html");
  EXPECT_EQ(std::count(r.report.at("detail.kbsec").begin(), r.report.at("detail.kbsec").end(), ','), 3);
  const std::string log = test_common::ReadFile(dir_ + "/requests");
  EXPECT_EQ(log, "GET /p.html HTTP/1.1\nGET /p.html HTTP/1.1\nGET /p.html HTTP/1.1\n");
}

TEST_F(WebPage, RedirectCountsOnlyTheFinalAttemptAndTheFirstByteWaitIsFind) {
  const WebRun redirected = Fetch(host_, "/r", 1, 5000, nullptr);
  const WebRun direct = Fetch(host_, "/p.html", 1, 5000, nullptr);
  ASSERT_EQ(redirected.bytes.size(), 1u);
  EXPECT_EQ(redirected.failure[0], 0u);
  EXPECT_NEAR(static_cast<double>(redirected.bytes[0]), static_cast<double>(direct.bytes[0]), 10.0);
  const WebRun late = Fetch(host_, "/first", 1, 5000, nullptr);
  ASSERT_EQ(late.find.size(), 1u);
  EXPECT_GE(late.find[0], 280u);
  EXPECT_EQ(late.failure[0], 0u);
}

TEST_F(WebPage, FailuresAreLeftOutOfTheAveragesAndAllFailedGivesZeroAndHundred) {
  struct Case {
    std::string host, path;
    uint32_t timeout;
  } cases[] = {
      {host_, "/e", 5000},                       // 500
      {"no-such-host.invalid", "/p.html", 5000},  // does not resolve
      {host_, "/slow", 400},                      // past the time-out
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + c.path);
    peers::Standin standin;
    ASSERT_TRUE(standin.ok());
    const WebRun r = Fetch(c.host, c.path, 2, c.timeout, &standin);
    EXPECT_EQ(r.state, TEST_STATE_COMPLETE);
    EXPECT_EQ(r.failure, (std::vector<uint32_t>{100, 100}));
    EXPECT_EQ(r.summaryFailure, 100u);
    EXPECT_EQ(r.summaryTotal, 0u);
    ASSERT_FALSE(r.report.empty());
    EXPECT_EQ(r.report.at("web.failure"), "100");
    EXPECT_EQ(r.report.at("web.latency"), "0");
  }
}

TEST_F(WebPage, PathTextsAreEncodedOrRefused) {
  peers::Standin standin;
  ASSERT_TRUE(standin.ok());
  const WebRun r = Fetch(host_, "//p.html?x=1&plugin=evil", 1, 5000, &standin);
  ASSERT_FALSE(r.report.empty());
  EXPECT_EQ(r.report.at("web.url"), "/p.html?x%3D1%26plugin%3Devil");
  EXPECT_EQ(r.report.at("plugin"), "web");
  WebTest* test = nullptr;
  for (const char* path : {"/p\r\nX: 1", "/p\nHost: x"})
    EXPECT_EQ(CreateWebTest(&test, nullptr, "127.0.0.1", path, nullptr, "", "", 1, 100, 100, -1),
              ERR_INVALID_PARAM);
  EXPECT_EQ(CreateWebTest(&test, nullptr, "127.0.0.1", "/", nullptr, "", "", 1, 100, 60001, -1),
            ERR_INVALID_PARAM);
  // Duration 5 and interval 30000 give 10 fetches; duration 0 still one.
  uint32_t n = 0;
  ASSERT_EQ(CreateWebTest(&test, nullptr, "127.0.0.1", "/", nullptr, "", "", 5, 30000, 0, -1), 0);
  GetWebFetchCount(test, &n);
  EXPECT_EQ(n, 10u);
  DeleteWebTest(test);
  ASSERT_EQ(CreateWebTest(&test, nullptr, "127.0.0.1", "/", nullptr, "", "", 0, 30000, 0, -1), 0);
  GetWebFetchCount(test, &n);
  EXPECT_EQ(n, 1u);
  int32_t progress = 0;
  EXPECT_EQ(GetWebTestProgress(test, &progress), 0);
  EXPECT_EQ(progress, -1);
  DeleteWebTest(test);
}

}  // namespace
