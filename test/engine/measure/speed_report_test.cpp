// The speed and quality reports: filled from finished speed tests the way a driver fills them,
// posted to the stand-in test server, and read back as the server's form parser sees them.
#include "engine/measure/speed_report.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/runtime/codec.h"
#include "engine/runtime/report.h"
#include "engine/runtime/rtt_sampler.h"
#include "engine/measure/speed_api.h"
#include "engine/measure/speed_test.h"
#include "engine/measure/tcp_metrics.h"
#include "test/common/form_body.h"
#include "test/peers/standin.h"

namespace {

using test_common::FormItems;
using test_common::FormValue;

// The keys from the first one named `from` to the end, in order.
std::vector<std::string> KeysFrom(const std::string& body, const std::string& from) {
  std::vector<std::string> keys;
  bool on = false;
  for (auto& [k, v] : FormItems(body)) {
    if (k == from) on = true;
    if (on) keys.push_back(k);
  }
  return keys;
}

int CountKey(const std::string& body, const std::string& key) {
  int n = 0;
  for (auto& [k, v] : FormItems(body)) n += k == key;
  return n;
}

// The raw text between two markers of the body ("" when either is missing).
std::string Between(const std::string& body, const std::string& from, const std::string& to) {
  size_t a = body.find(from);
  if (a == std::string::npos) return "";
  size_t b = body.find(to, a);
  return b == std::string::npos ? "" : body.substr(a, b - a);
}

// A finished speed test with known results, as the run leaves it.
struct FinishedTest {
  SpeedTest* test = AllocSpeedTest(nullptr);
  ~FinishedTest() { FreeSpeedTest(test); }

  void Results(uint32_t kbps, int32_t qos, int64_t line, int32_t maxPause, int32_t avgPause,
               std::vector<DataTimePair> pairs) {
    test->kbps = kbps;
    test->qos = qos;
    test->lineKbps = line;
    test->maxPauseMs = maxPause;
    test->avgPauseMs = avgPause;
    test->dataTimes = static_cast<DataTimePair*>(malloc(pairs.size() * sizeof(DataTimePair) + 1));
    if (!pairs.empty()) memcpy(test->dataTimes, pairs.data(), pairs.size() * sizeof(DataTimePair));
    test->dataTimesCount = static_cast<uint32_t>(pairs.size());
    test->state.store(TEST_STATE_COMPLETE);
    test->resultsValid.store(1);
  }
  void Rtt(int32_t min, int32_t avg, int32_t max, int32_t route) {
    test->rttAll = CreateRttSamples(1);
    test->rttAll->minimum = min;
    test->rttAll->average = avg;
    test->rttAll->maximum = max;
    test->routeKbps = route;
  }
  // P_k = (101 - k) * 1000 kbps.
  void Percentiles(uint32_t chosen, uint32_t chosenKbps) {
    test->percentile.percentiles = static_cast<uint32_t*>(malloc(100 * sizeof(uint32_t)));
    for (uint32_t k = 1; k <= 100; ++k) test->percentile.percentiles[k - 1] = (101 - k) * 1000;
    test->percentile.percentileCount = 100;
    test->percentile.chosenPercentile = chosen;
    test->percentile.chosenKbps = chosenKbps;
  }
  static void Events(TcpMetricsDetail* detail, std::vector<std::pair<uint32_t, uint32_t>> events) {
    InitTcpMetricsDetail(detail, static_cast<int32_t>(events.size()));
    for (size_t i = 0; i < events.size(); ++i) {
      detail->times[i] = events[i].first;
      detail->bytes[i] = events[i].second;
    }
    detail->timesFilled = detail->bytesFilled = static_cast<uint32_t>(events.size());
  }
};

constexpr uint32_t TcpMetrics::*kTx[] = {
    &TcpMetrics::tcptxrtxtmo,        &TcpMetrics::tcptxrtxfast,   &TcpMetrics::tcptxpretx,
    &TcpMetrics::tcptxbretx,         &TcpMetrics::tcptxsndwinclose, &TcpMetrics::tcptxrcvwinupd,
    &TcpMetrics::tcptxrcvacktoomuch, &TcpMetrics::tcptxrcvdupack, &TcpMetrics::tcptxsndprobe,
    &TcpMetrics::tcptxpersisttimeo};
constexpr uint32_t TcpMetrics::*kRx[] = {
    &TcpMetrics::tcprxpooo,  &TcpMetrics::tcprxbooo,      &TcpMetrics::tcprxpow,
    &TcpMetrics::tcprxbow,   &TcpMetrics::tcprxdop,       &TcpMetrics::tcprxdob,
    &TcpMetrics::tcprxpdp,   &TcpMetrics::tcprxpdb,       &TcpMetrics::tcprxcrcerr,
    &TcpMetrics::tcprxboff,  &TcpMetrics::tcprxts,        &TcpMetrics::tcprxprobe,
    &TcpMetrics::tcprxwinzeroup, &TcpMetrics::tcpbyteslost};

// What a desktop driver does after both runs: results through the handle API into the report.
void FillReport(SpeedReport* report, SpeedTest* down, SpeedTest* up) {
  int32_t min = 0, avg = 0, max = 0, count = 0, route = 0;
  const int32_t* samples = nullptr;
  ASSERT_EQ(GetSpeedTestRtt(down, &min, &avg, &max, &samples, &count), 0);
  ASSERT_EQ(GetSpeedTestRouteSpeed(down, &route), 0);
  ASSERT_EQ(SetSpeedReportRtt(report, min, max, avg, route), 0);

  int32_t downSessions = 0, upSessions = 0;
  uint32_t downHttp = 0, upHttp = 0;
  ASSERT_EQ(GetSpeedTestSessionCount(down, &downSessions), 0);
  ASSERT_EQ(GetSpeedTestSessionCount(up, &upSessions), 0);
  ASSERT_EQ(GetSpeedTestHttpUsed(down, &downHttp), 0);
  ASSERT_EQ(GetSpeedTestHttpUsed(up, &upHttp), 0);
  SetSpeedReportSessions(report, static_cast<uint32_t>(downSessions),
                         static_cast<uint32_t>(upSessions));
  SetSpeedReportHttpFlags(report, downHttp, upHttp);

  for (SpeedTest* test : {down, up}) {
    uint32_t kbps = 0, pairCount = 0, chosen = 0, chosenKbps = 0, pctCount = 0;
    int32_t qos = 0, maxPause = 0, avgPause = 0;
    int64_t line = 0;
    const DataTimePair* pairs = nullptr;
    const uint32_t* pct = nullptr;
    ASSERT_EQ(GetSpeedTestBandwidth(test, &kbps, &qos), 0);
    ASSERT_EQ(GetSpeedTestLineSpeed(test, &line, &maxPause, &avgPause), 0);
    ASSERT_EQ(GetSpeedTestDataTimes(test, &pairCount, &pairs), 0);
    ASSERT_EQ(GetSpeedTestPercentile(test, &chosen, &chosenKbps, &pct, &pctCount), 0);
    uint32_t size = 0;
    const uint32_t* times = nullptr;
    const uint32_t* bytes = nullptr;
    uint32_t mtu = 0;
    ASSERT_EQ(GetSpeedTestTcpMtu(test, &mtu), 0);
    uint32_t counters[kSpeedReportRxCounterCount] = {};
    if (test == down) {
      ASSERT_EQ(SetSpeedReportDownResultScaled(report, kbps, line, qos, maxPause, avgPause, pairs,
                                               pairCount), 0);
      ASSERT_EQ(GetSpeedTestRetransmitDetail(test, &size, &times, &bytes), 0);
      for (size_t i = 0; i < kSpeedReportTxCounterCount; ++i) counters[i] = test->metrics.*kTx[i];
      ASSERT_EQ(SetSpeedReportTxMetrics(report, bytes, times, size, mtu, counters), 0);
    } else {
      ASSERT_EQ(SetSpeedReportUpResult(report, kbps, line, qos, maxPause, avgPause, pairs,
                                       pairCount), 0);
      ASSERT_EQ(GetSpeedTestLossDetail(test, &size, &times, &bytes), 0);
      for (size_t i = 0; i < kSpeedReportRxCounterCount; ++i) counters[i] = test->metrics.*kRx[i];
      ASSERT_EQ(SetSpeedReportRxMetrics(report, bytes, times, size, mtu, counters), 0);
    }
    ASSERT_EQ(SetSpeedReportPercentiles(report, test == down ? 0 : 1, chosen, chosenKbps, pct,
                                        pctCount), 0);
  }
}

class SpeedReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CreateSpeedReport(&report_), 0);
    // Download: 4.2 Gbit/s over 4 HTTP sessions on a 5 Gbit/s line behind a 3 Gbit/s route.
    down_.Results(4200000, 987, 5000000, 35, 12,
                  {{10, 1000}, {11, 0}, {12, 2000}, {13, 3000000000u}});
    down_.Rtt(20, 30, 40, 3000000);
    down_.Percentiles(90, 11000);
    down_.test->sessionCount = 4;
    down_.test->httpUsed.store(1);
    down_.test->metrics.tcpmtu = 1500;
    for (size_t i = 0; i < 10; ++i) down_.test->metrics.*kTx[i] = static_cast<uint32_t>(i + 1);
    FinishedTest::Events(&down_.test->metrics.x, {{100, 1448}, {200, 2896}});
    // Upload: no QoS, a pause beyond 16 bits, a server without an MTU reading.
    up_.Results(900000, -1, 950000, 40000, 7, {{0, 500}, {1, 600}});
    up_.Rtt(20, 30, 40, 3000000);
    for (size_t i = 0; i < 14; ++i) up_.test->metrics.*kRx[i] = static_cast<uint32_t>(101 + i);
    FinishedTest::Events(&up_.test->metrics.ux, {{5, 100}});
    FillReport(report_, down_.test, up_.test);
    // Texts from the page and the server that try to add keys.
    SetSpeedReportTestTo(report_, "evil.example&plugin=x");
    SetSpeedReportTypeTexts(report_, "fast&dvk.dspeed=1", nullptr);
  }
  void TearDown() override { DeleteSpeedReport(report_); }

  // Posts with the given content fn; the body the stand-in kept.
  std::string Post(bool quality, const char* sid, int32_t* id) {
    if (!server_.ok()) return "";
    EngineError e = quality ? SendQualityTestReport(report_, server_.hostPort().c_str(), sid, id)
                            : SendSpeedTestReport(report_, server_.hostPort().c_str(), sid, id);
    EXPECT_EQ(e, 0);
    std::vector<peers::StandinReport> reports = server_.Reports();
    if (reports.empty()) return "";
    EXPECT_TRUE(reports.back().lengthOk) << reports.back().contentLength << " vs "
                                         << reports.back().bodyLength;
    EXPECT_EQ(reports.back().contentLength, reports.back().bodyLength);
    return reports.back().body;
  }

  peers::Standin server_;
  SpeedReport* report_ = nullptr;
  FinishedTest down_, up_;
};

TEST_F(SpeedReportTest, SpeedReportQueryTextAndKeyOrder) {
  ASSERT_TRUE(server_.ok());
  SetLastTestId(0);
  int32_t id = 0;
  std::string body = Post(false, "me&sid=other#", &id);
  ASSERT_FALSE(body.empty());
  EXPECT_EQ(id, 1000);                // the stand-in's first report id
  EXPECT_EQ(report_->reportId, 1000);
  EXPECT_EQ(report_->testId, 1001);   // its "testid=" answer replaces the caller's
  EXPECT_EQ(GetLastTestId(), 1001);
  EXPECT_EQ(body.rfind("plugin=speed&", 0), 0u);

  // Exact text of the family keys: 64-bit bandwidth and route speed, rounded QoS, -1 for a
  // QoS never computed, forced idle in whole percent, encoded test type.
  EXPECT_EQ(Between(body, "&speed.dspeed=", "&detail."),
            "&speed.dspeed=4200000&speed.uspeed=900000&speed.qos=99&speed.uqos=-1"
            "&speed.rtt=20&speed.rttmax=40&speed.rttavg=30&speed.rttconsistency=50"
            "&speed.maxpause=35&speed.avgpause=12&speed.bandwidth=5000000000"
            "&speed.routespeed=3000000000&speed.forcedidle=40&speed.routeconc=1.7"
            "&speed.dtesttype=h4 fast%26dvk.dspeed%3D1&speed.utesttype=s1 "
            "&speed.dpctile=90&speed.dpctkbps=11000&speed.upctile=0&speed.upctkbps=0"
            "&speed.dslahighkbps=66000&speed.dslalowkbps=16000");

  std::vector<std::string> expected = {
      "speed.dspeed", "speed.uspeed", "speed.qos", "speed.uqos", "speed.rtt", "speed.rttmax",
      "speed.rttavg", "speed.rttconsistency", "speed.maxpause", "speed.avgpause",
      "speed.bandwidth", "speed.routespeed", "speed.forcedidle", "speed.routeconc",
      "speed.dtesttype", "speed.utesttype", "speed.dpctile", "speed.dpctkbps", "speed.upctile",
      "speed.upctkbps", "speed.dslahighkbps", "speed.dslalowkbps", "detail.dms", "detail.dby",
      "detail.xms", "detail.xby", "detail.dpctkbps", "detail.ums", "detail.uby", "detail.uxms",
      "detail.uxby", "detail.console"};
  EXPECT_EQ(KeysFrom(body, "speed.dspeed"), expected);

  // Hostile texts stay inside their values.
  EXPECT_EQ(CountKey(body, "plugin"), 1);
  EXPECT_EQ(CountKey(body, "sid"), 1);
  EXPECT_EQ(CountKey(body, "dvk.dspeed"), 0);
  EXPECT_EQ(FormValue(body, "testto"), "evil.example&plugin=x");
  EXPECT_EQ(FormValue(body, "sid"), "me&sid=other#");
  EXPECT_STREQ(report_->sid, "me&sid=other#");

  // Lists: only pairs that hold bytes, 32-bit values beyond 2^31 as unsigned decimals.
  EXPECT_EQ(FormValue(body, "detail.dms"), "10,12,13,");
  EXPECT_EQ(FormValue(body, "detail.dby"), "1000,2000,3000000000,");
  EXPECT_EQ(FormValue(body, "detail.xms"), "100,200,");
  EXPECT_EQ(FormValue(body, "detail.xby"), "1448,2896,");
  std::string pct;
  for (uint32_t k = 1; k <= 100; ++k) pct += std::to_string((101 - k) * 1000) + ",";
  EXPECT_EQ(FormValue(body, "detail.dpctkbps"), pct);
  EXPECT_EQ(FormValue(body, "detail.ums"), "0,1,");
  EXPECT_EQ(FormValue(body, "detail.uby"), "500,600,");
  EXPECT_EQ(FormValue(body, "detail.uxms"), "5,");
  EXPECT_EQ(FormValue(body, "detail.uxby"), "100,");

  // The packet detail continues the console value, after the test log.
  std::string console = FormValue(body, "detail.console");
  EXPECT_NE(console.find("\nDownload packet detail\n10 1000\n12 2000\n13 3000000000\n"
                         "\nUpload packet detail\n0 500\n1 600\n"),
            std::string::npos);
  EXPECT_EQ(console.find("11 0\n"), std::string::npos);
}

TEST_F(SpeedReportTest, QualityReportQueryTextAndKeyOrder) {
  ASSERT_TRUE(server_.ok());
  int32_t id = 0;
  std::string body = Post(true, "agent/42", &id);
  ASSERT_FALSE(body.empty());
  EXPECT_EQ(id, 1000);
  EXPECT_EQ(body.rfind("plugin=dvk&", 0), 0u);

  // Scaled download speed gets "000"; route speed x sessions and line speeds in 64 bits; the
  // receive block of the upload (mtu 0, still written), then the send block of the download.
  EXPECT_EQ(Between(body, "&dvk.dspeed=", "&detail."),
            "&dvk.dspeed=4200000000&dvk.uspeed=900000&dvk.qos=99&dvk.uqos=-1&dvk.rtt=20"
            "&dvk.rttmax=40&dvk.rttavg=30&dvk.maxpause=35&dvk.umaxpause=32767"
            "&dvk.dtesttype=h4 fast%26dvk.dspeed%3D1&dvk.utesttype=s1 &dvk.tcpmtu=1500"
            "&dvk.maxroutespeed=12000000&dvk.umaxroutespeed=3000000"
            "&dvk.maxlinespeed=5000000&dvk.concurrenttcp=1.7&dvk.tcpforcedidle=40.0"
            "&dvk.umaxlinespeed=950000&dvk.uconcurrenttcp=1.0&dvk.utcpforcedidle=0.0"
            "&dvk.dpctile=90&dvk.dpctkbps=11000&dvk.upctile=0&dvk.upctkbps=0"
            "&dvk.dslahighkbps=66000&dvk.dslalowkbps=16000"
            "&dvk.tcprxpooo=101&dvk.tcprxbooo=102&dvk.tcprxpow=103&dvk.tcprxbow=104"
            "&dvk.tcprxdop=105&dvk.tcprxdob=106&dvk.tcprxpdp=107&dvk.tcprxpdb=108"
            "&dvk.tcprxcrcerr=109&dvk.tcprxboff=110&dvk.tcprxts=111&dvk.tcprxprobe=112"
            "&dvk.tcprxwinzeroup=113&dvk.tcpbyteslost=114&dvk.tcpmtu=0"
            "&dvk.tcptxrtxtmo=1&dvk.tcptxrtxfast=2&dvk.tcptxpretx=3&dvk.tcptxbretx=4"
            "&dvk.tcptxsndwinclose=5&dvk.tcptxrcvwinupd=6&dvk.tcptxrcvacktoomuch=7"
            "&dvk.tcptxrcvdupack=8&dvk.tcptxsndprobe=9&dvk.tcptxpersisttimeo=10"
            "&dvk.tcpmtu=1500");

  // The network statistics come between the head and the family keys.
  std::vector<std::string> stats = {"dvk.netdownsec", "dvk.netupsec", "dvk.netdownpc",
                                    "dvk.http3xxsec", "dvk.http4xxsec", "dvk.http5xxsec",
                                    "dvk.httpqxxsec", "dvk.runtime", "dvk.version",
                                    "dvk.dspeed"};
  std::vector<std::string> keys = KeysFrom(body, "dvk.netdownsec");
  ASSERT_GE(keys.size(), stats.size());
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 10), stats);
  EXPECT_EQ(FormValue(body, "detail.dms"), "10,12,13,");
}

TEST_F(SpeedReportTest, FlagsLeaveOutListsAndPacketDetail) {
  ASSERT_TRUE(server_.ok());
  report_->noDetailLists = 1;
  report_->noPacketDetail = 1;
  int32_t id = 0;
  std::string body = Post(false, nullptr, &id);
  EXPECT_EQ(id, 1000);
  EXPECT_EQ(CountKey(body, "detail.dms"), 0);
  EXPECT_EQ(CountKey(body, "detail.upctkbps"), 0);
  EXPECT_EQ(FormValue(body, "detail.console").find("packet detail"), std::string::npos);
  // No sid given: the report core's default, kept as the report's sid.
  ASSERT_NE(report_->sid, nullptr);
  EXPECT_EQ(FormValue(body, "sid"), report_->sid);
}

// Long outside texts must not overrun the 1280-byte streaming buffer: every key arrives whole.
TEST_F(SpeedReportTest, LongTypeTextsStayWholeAndBounded) {
  ASSERT_TRUE(server_.ok());
  std::string hostile(1000, '&');
  SetSpeedReportTypeTexts(report_, hostile.c_str(), hostile.c_str());
  int32_t id = 0;
  std::string body = Post(true, nullptr, &id);
  EXPECT_EQ(id, 1000);
  std::string cut(kSpeedReportTypeTextMax, '&');
  EXPECT_EQ(FormValue(body, "dvk.dtesttype"), "h4 " + cut);
  EXPECT_EQ(FormValue(body, "dvk.utesttype"), "s1 " + cut);
  EXPECT_EQ(FormValue(body, "dvk.tcpmtu"), "1500");
  EXPECT_EQ(CountKey(body, "dvk.dslalowkbps"), 1);
}

TEST_F(SpeedReportTest, ItemThatDoesNotFitAsksForAFlush) {
  char buffer[kReportBufferSize];
  // Index 1 is the first family key; with little room left it is not cut.
  EXPECT_EQ(WriteSpeedReportBody(1, buffer, 5, report_), kReportSectionFlushFirst);
  int32_t n = WriteSpeedReportBody(1, buffer, kReportBufferSize, report_);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n > 0 ? n : 0)), "&speed.dspeed=4200000");
  EXPECT_LT(WriteSpeedReportBody(1000, buffer, kReportBufferSize, report_), 0);
}

// The derived figures of the speed report, one row per edge.
TEST(SpeedReportFigures, DerivedValues) {
  peers::Standin server;
  ASSERT_TRUE(server.ok());
  struct Row {
    const char* name;
    int32_t rttMin, rttMax, route;
    int64_t downKbps, downLine, upKbps, upLine;
    int32_t upMaxPause;
    uint32_t downSessions;
    std::vector<std::pair<std::string, std::string>> expect;  // speed report
    std::vector<std::pair<std::string, std::string>> quality;  // quality report
  };
  std::vector<Row> rows = {
      {"forced idle 755 per mille is 75", 20, 40, 245, 500, 1000, 0, 0, 3, 0,
       {{"speed.forcedidle", "75"}, {"speed.routeconc", "4.1"}, {"speed.rttconsistency", "50"},
        {"speed.bandwidth", "1000000"}, {"speed.qos", "-1"}},
       {{"dvk.tcpforcedidle", "75.5"}, {"dvk.concurrenttcp", "4.1"}, {"dvk.qos", "-1"},
        {"dvk.tcpmtu", "-1"}, {"dvk.maxroutespeed", "245"}}},
      {"no download: the upload's figures", 20, -1, 245, 0, 0, 800, 1000, 17, 0,
       {{"speed.forcedidle", "75"}, {"speed.maxpause", "17"}, {"speed.bandwidth", "1000000"},
        {"speed.rttconsistency", "-1"}, {"speed.dtesttype", "s1 "}, {"speed.utesttype", "s1 "}},
       {{"dvk.dspeed", "0"}, {"dvk.maxpause", "1"}, {"dvk.umaxpause", "17"},
        {"dvk.utcpforcedidle", "75.5"}}},
      {"kbps beyond 32 bits", 5, 10, 1500000000, 5000000000LL, 6000000000LL, 0, 0, 0, 4,
       {{"speed.dspeed", "5000000000"}, {"speed.bandwidth", "6000000000000"},
        {"speed.routespeed", "1500000000000"}, {"speed.forcedidle", "75"},
        {"speed.routeconc", "4.0"}, {"speed.dtesttype", "s4 "}},
       {{"dvk.dspeed", "5000000000"}, {"dvk.maxroutespeed", "6000000000"},
        {"dvk.maxlinespeed", "6000000000"}, {"dvk.tcpforcedidle", "75.0"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SpeedReport* report = nullptr;
    ASSERT_EQ(CreateSpeedReport(&report), 0);
    SetSpeedReportRtt(report, row.rttMin, row.rttMax, 10, row.route);
    SetSpeedReportDownResult(report, row.downKbps, row.downLine, -10, 1, 1, nullptr, 0);
    SetSpeedReportUpResult(report, row.upKbps, row.upLine, -10, row.upMaxPause, 1, nullptr, 0);
    SetSpeedReportSessions(report, row.downSessions, 0);
    for (bool quality : {false, true}) {
      int32_t id = 0;
      ASSERT_EQ(quality ? SendQualityTestReport(report, server.hostPort().c_str(), "s", &id)
                        : SendSpeedTestReport(report, server.hostPort().c_str(), "s", &id),
                0);
      EXPECT_GT(id, 0);
      std::vector<peers::StandinReport> reports = server.Reports();
      ASSERT_FALSE(reports.empty());
      const std::string& body = reports.back().body;
      EXPECT_TRUE(reports.back().lengthOk);
      for (auto& [key, value] : quality ? row.quality : row.expect) {
        EXPECT_EQ(FormValue(body, key), value) << key;
      }
      // No pairs: no lists and no packet detail.
      EXPECT_EQ(CountKey(body, "detail.dms"), 0);
      EXPECT_EQ(CountKey(body, "detail.ums"), 0);
      EXPECT_EQ(FormValue(body, "detail.console").find("packet detail"), std::string::npos);
    }
    DeleteSpeedReport(report);
  }
}

TEST(SpeedReportPost, FailuresGiveMinusOneAfterOneTry) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
  };
  std::vector<Row> rows = {
      {"500", {"--script", "report=status=500;body=vqsid=77"}},
      {"2xx without an id", {"--script", "report=body=hello"}},
      {"connection closed", {"--script", "report=close"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    peers::Standin server(row.args);
    ASSERT_TRUE(server.ok());
    SpeedReport* report = nullptr;
    ASSERT_EQ(CreateSpeedReport(&report), 0);
    SetSpeedReportTestId(report, 55);
    int32_t id = 0;
    EXPECT_EQ(SendQualityTestReport(report, server.hostPort().c_str(), "s", &id), 0);
    EXPECT_EQ(id, -1);
    int32_t testId = 0;
    EXPECT_EQ(GetSpeedReportTestId(report, &testId), 0);
    EXPECT_EQ(testId, 55);  // no answer replaced it
    EXPECT_EQ(server.CountRequests("/tallyrun/TallyrunServer/report", "POST"), 1);
    DeleteSpeedReport(report);
  }
  SpeedReport* report = nullptr;
  ASSERT_EQ(CreateSpeedReport(&report), 0);
  int32_t id = 0;
  EXPECT_EQ(SendSpeedTestReport(report, "127.0.0.1:1", "s", &id), 0);
  EXPECT_EQ(id, -1);
  EXPECT_EQ(SendSpeedTestReport(report, nullptr, "s", &id), 0);
  EXPECT_EQ(id, -1);
  DeleteSpeedReport(report);
}

TEST(SpeedReportRecord, HandleAndResetRules) {
  struct Foreign {
    uint32_t tag = 0x12345678;
    char rest[sizeof(SpeedReport)] = {};
  } foreign;
  for (SpeedReport* bad : {static_cast<SpeedReport*>(nullptr),
                           reinterpret_cast<SpeedReport*>(&foreign)}) {
    SpeedReport* out = reinterpret_cast<SpeedReport*>(&foreign);
    int32_t id = 5;
    EXPECT_EQ(CheckSpeedReportHandle(bad, &out), ERR_INVALID_HANDLE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(ResetSpeedReport(bad), ERR_INVALID_HANDLE);
    EXPECT_EQ(SetSpeedReportRtt(bad, 1, 2, 3, 4), ERR_INVALID_HANDLE);
    EXPECT_EQ(SetSpeedReportTestTo(bad, "x"), ERR_INVALID_HANDLE);
    EXPECT_EQ(SetSpeedReportUpResult(bad, 1, 1, 1, 1, 1, nullptr, 0), ERR_INVALID_HANDLE);
    EXPECT_EQ(SetSpeedReportTxMetrics(bad, nullptr, nullptr, 0, 0, nullptr), ERR_INVALID_HANDLE);
    EXPECT_EQ(SetSpeedReportPercentiles(bad, 0, 0, 0, nullptr, 0), ERR_INVALID_HANDLE);
    EXPECT_EQ(GetSpeedReportTestId(bad, &id), ERR_INVALID_HANDLE);
    EXPECT_EQ(SendSpeedTestReport(bad, "127.0.0.1:1", nullptr, &id), ERR_INVALID_HANDLE);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(DeleteSpeedReport(bad), ERR_INVALID_HANDLE);
  }
  EXPECT_EQ(CreateSpeedReport(nullptr), ERR_INVALID_PARAM);

  SpeedReport* r = nullptr;
  ASSERT_EQ(CreateSpeedReport(&r), 0);
  EXPECT_EQ(r->tag, TAG_SPEED_REPORT);
  EXPECT_EQ(r->rttMin, -1);
  EXPECT_EQ(r->routeKbps, -1);
  EXPECT_EQ(r->down.qos, -10);
  EXPECT_EQ(r->up.maxPause, -1);
  EXPECT_EQ(SetSpeedReportPercentiles(r, 2, 1, 1, nullptr, 0), ERR_INVALID_PARAM);

  // Pauses and QoS keep the 16-bit field without wrapping.
  SetSpeedReportDownResult(r, 1, 1, 70000, 40000, -40000, nullptr, 0);
  EXPECT_EQ(r->down.qos, INT16_MAX);
  EXPECT_EQ(r->down.maxPause, INT16_MAX);
  EXPECT_EQ(r->down.avgPause, INT16_MIN);

  // Percentiles: a later call without an array keeps the copy and recomputes the SLA from it.
  uint32_t pct[100];
  for (uint32_t k = 1; k <= 100; ++k) pct[k - 1] = (101 - k) * 1000;
  ASSERT_EQ(SetSpeedReportPercentiles(r, 1, 50, 51000, pct, 100), 0);
  ASSERT_EQ(SetSpeedReportPercentiles(r, 1, 60, 41000, nullptr, 0), 0);
  EXPECT_EQ(r->up.percentileCount, 100u);
  EXPECT_EQ(r->up.slaHighKbps, 66000u);
  EXPECT_EQ(r->up.chosenPercentile, 60u);

  // A block with a count but no arrays holds no events.
  uint32_t times[2] = {1, 2};
  ASSERT_EQ(SetSpeedReportRxMetrics(r, nullptr, times, 2, 1500, nullptr), 0);
  ASSERT_NE(r->up.metrics, nullptr);
  EXPECT_EQ(r->up.metrics->count, 0u);
  EXPECT_EQ(r->up.metrics->mtu, 1500u);

  SetSpeedReportTestId(r, 9);
  SetLastTestId(9);
  EXPECT_EQ(ResetSpeedReport(r), 0);
  EXPECT_EQ(r->testId, 0);
  EXPECT_EQ(GetLastTestId(), 0);
  EXPECT_EQ(r->up.metrics, nullptr);
  EXPECT_EQ(r->up.percentiles, nullptr);
  EXPECT_EQ(r->down.qos, -10);
  EXPECT_EQ(DeleteSpeedReport(r), 0);
}

TEST(SpeedReportRecord, CounterTextsAsTheMetricsRecordWritesThem) {
  SpeedReportMetrics m{};
  for (uint32_t i = 0; i < kSpeedReportRxCounterCount; ++i) m.counters[i] = 4000000000u + i;
  m.mtu = 9000;
  char text[kTcpMetricsTextRoom];
  ASSERT_GT(FormatSpeedReportTxMetrics(text, sizeof text, "video.", &m), 0);
  TcpMetrics record{};
  for (size_t i = 0; i < 10; ++i) record.*kTx[i] = m.counters[i];
  record.tcpmtu = 9000;
  char reference[kTcpMetricsTextRoom];
  FormatTcpTxMetrics(reference, sizeof reference, "video.", &record);
  EXPECT_STREQ(text, reference);
  m.mtu = 0;
  ASSERT_GT(FormatSpeedReportRxMetrics(text, sizeof text, "dvk.", &m), 0);
  std::string rx = text;
  EXPECT_EQ(rx.rfind("&dvk.tcprxpooo=4000000000&", 0), 0u);
  EXPECT_EQ(rx.substr(rx.size() - 13), "&dvk.tcpmtu=0");
  EXPECT_EQ(FormatSpeedReportRxMetrics(text, 8, "dvk.", &m), 0);
  EXPECT_EQ(FormatSpeedReportRxMetrics(text, sizeof text, "dvk.", nullptr), 0);
}

}  // namespace
