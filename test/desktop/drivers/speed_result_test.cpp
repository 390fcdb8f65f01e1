#include "desktop/drivers/speed_result.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/runtime/identity.h"

namespace {

// A direction whose getters all answered, with small round values.
SpeedResultReadings Good(char direction) {
  SpeedResultReadings r;
  r.direction = direction;
  r.sessions = 2;
  r.bandwidthResult = 0;
  r.kbps = 48000;
  r.qos = 987;
  r.lineResult = 0;
  r.lineKbps = 51000;
  r.maxPauseMs = 12;
  r.avgPauseMs = 3;
  r.routeResult = 0;
  r.routeKbps = 5000;
  r.forcedIdleResult = 0;
  r.forcedIdle = 755;
  r.percentileResult = 0;
  r.percentile = 90;
  r.percentileKbps = 47000;
  r.concurrencyResult = 0;
  r.concurrency = 35;
  r.httpResult = 0;
  r.httpUsed = 0;
  r.slaResult = 0;
  r.slaHigh = 50000;
  r.slaLow = 40000;
  r.mtuResult = 0;
  r.mtu = 0;
  for (auto& c : r.send) c = {0, 0};
  for (auto& c : r.receive) c = {0, 0};
  r.retransmits.result = 0;
  r.losses.result = 0;
  r.rttResult = 0;
  r.rttSamples = {4, 6};
  r.dataTimesResult = 0;
  r.dataTimes = {{0, 0}, {1, 625}};  // one sample of exactly 5,000,000 bit/s
  r.sessionCountResult = 0;
  r.engineSessions = 2;
  return r;
}

SpeedResultReadings Failed(char direction) {
  SpeedResultReadings r;  // every result -1
  r.direction = direction;
  r.sessions = 1;
  for (auto& c : r.send) c = {ERR_NO_DATA, 0};
  for (auto& c : r.receive) c = {ERR_NO_DATA, 0};
  return r;
}

// The value of the first "&key=" in text (up to the next '&'), or "<none>".
std::string Value(const std::string& text, const std::string& key) {
  const std::string needle = "&" + key + "=";
  const size_t at = text.find(needle);
  if (at == std::string::npos) return "<none>";
  const size_t start = at + needle.size();
  const size_t end = text.find('&', start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::vector<std::string> Keys(const std::string& text) {
  std::vector<std::string> keys;
  size_t at = 0;
  while ((at = text.find('&', at)) != std::string::npos) {
    const size_t eq = text.find('=', at);
    keys.push_back(text.substr(at + 1, eq - at - 1));
    ++at;
  }
  return keys;
}

TEST(SpeedResultText, WholeDownloadTextInOrder) {
  SpeedRunSummary summary;
  SpeedResultFigures figures;
  SpeedResultReadings r = Good('d');
  r.percentiles = {10, 20, 30};
  const std::string text = BuildSpeedResultText(r, summary, &figures);
  EXPECT_EQ(text,
            "&dir=d&bw=48000&qos=98.7&line=51000&mp=12&ap=3&route=5000&fi=75"
            "&rbrpct=90&rbrmbps=47000&auc=0&muc=3.5&type=socket&bwslatop=50000&bwslabot=40000"
            "&sktused=2&tr=1&rsam=4,6&rmin=4&ravg=5&rmax=6"
            "&sa=5,1,5.0,100.0;&sas=&ha=5.000000&dtt=0,1&dtb=0,625"
            "&pctsize=3&pctdata=10,20,30");
  EXPECT_EQ(figures.rttAverage, 5);
  EXPECT_EQ(figures.maxRoute, 5000);
  EXPECT_EQ(summary.qmvDetected, 0);
  EXPECT_TRUE(summary.rttTexts.empty());
}

TEST(SpeedResultText, EveryGetterFailedGivesTheErrorForms) {
  SpeedRunSummary summary;
  const std::string text = BuildSpeedResultText(Failed('u'), summary);
  EXPECT_EQ(text,
            "&dir=u&bw=error&qos=error&line=error&mp=error&ap=error&route=error&fi=error"
            "&rbrpct=-1&rbrmbps=-1&auc=0&muc=error&type=error&sktused=1&tr=1"
            "&rmin=error&ravg=error&rmax=error&rnum=error&rsam=error&rmin=0&ravg=0&rmax=0"
            "&dtt=error&dtb=error");
}

TEST(SpeedResultText, ScaledValuesAndTypes) {
  struct {
    int32_t qos, forcedIdle, concurrency;
    uint32_t http;
    const char *qosText, *fiText, *mucText, *typeText;
  } cases[] = {
      {987, 755, 35, 0, "98.7", "75", "3.5", "socket"},
      {1000, 9, 10, 1, "100.0", "0", "1.0", "http"},
      {0, -755, 0, 7, "0.0", "-75", "0.0", "http"},  // toward zero
  };
  for (const auto& c : cases) {
    SpeedRunSummary summary;
    SpeedResultReadings r = Good('d');
    r.qos = c.qos;
    r.forcedIdle = c.forcedIdle;
    r.concurrency = c.concurrency;
    r.httpUsed = c.http;
    const std::string text = BuildSpeedResultText(r, summary);
    EXPECT_EQ(Value(text, "qos"), c.qosText) << c.qos;
    EXPECT_EQ(Value(text, "fi"), c.fiText) << c.forcedIdle;
    EXPECT_EQ(Value(text, "muc"), c.mucText) << c.concurrency;
    EXPECT_EQ(Value(text, "type"), c.typeText) << c.http;
  }
}

TEST(SpeedResultText, RouteKeyCarriesTheLargestOfTheRun) {
  SpeedRunSummary summary;
  SpeedResultReadings down = Good('d');
  down.routeKbps = 5000;
  SpeedResultReadings up = Good('u');
  up.routeKbps = 4000;
  EXPECT_EQ(Value(BuildSpeedResultText(down, summary), "route"), "5000");
  SpeedResultFigures figures;
  EXPECT_EQ(Value(BuildSpeedResultText(up, summary, &figures), "route"), "5000");
  EXPECT_EQ(figures.maxRoute, 5000);
  EXPECT_EQ(summary.routeTexts, (std::vector<std::string>{"5000", "4000"}));
  // A negative route speed never pulls the key below 0.
  SpeedRunSummary fresh;
  SpeedResultReadings negative = Good('d');
  negative.routeKbps = -3;
  EXPECT_EQ(Value(BuildSpeedResultText(negative, fresh), "route"), "0");
}

TEST(SpeedResultText, RttSummaryKeepsZeroSamplesAndSpansBothDirections) {
  SpeedRunSummary summary;
  SpeedResultReadings down = Good('d');
  down.rttSamples = {0, 0, 3};  // loopback: 0 ms is a real round trip
  std::string text = BuildSpeedResultText(down, summary);
  EXPECT_EQ(Value(text, "rsam"), "0,0,3");
  EXPECT_EQ(Value(text, "rmin"), "0");
  EXPECT_EQ(Value(text, "ravg"), "1");
  EXPECT_EQ(Value(text, "rmax"), "3");

  SpeedResultReadings up = Good('u');
  up.rttSamples = {2, 0};
  text = BuildSpeedResultText(up, summary);
  EXPECT_EQ(Value(text, "rmin"), "0");
  EXPECT_EQ(Value(text, "ravg"), "1");  // the upload's own samples
  EXPECT_EQ(Value(text, "rmax"), "3");  // the run's highest

  // A failed getter in a later direction: the double keys, then the run's values.
  text = BuildSpeedResultText(Failed('u'), summary);
  EXPECT_NE(text.find("&rmin=error&ravg=error&rmax=error&rnum=error&rsam=error"
                      "&rmin=0&ravg=0&rmax=3"),
            std::string::npos)
      << text;
}

TEST(SpeedResultText, CounterKeysFollowTheMtu) {
  SpeedRunSummary summary;
  SpeedResultReadings down = Good('d');
  down.mtu = 1500;
  for (int i = 0; i < kSpeedSendCounters; ++i) down.send[i] = {0, static_cast<uint32_t>(i + 1)};
  down.send[3] = {ERR_NO_DATA, 0};
  down.retransmits = {0, 2, {100, 200}, {1448, 2896}};
  std::string text = BuildSpeedResultText(down, summary);
  EXPECT_EQ(summary.qmvDetected, 1);
  EXPECT_NE(text.find("&sktused=2&mtu=1500&retranto=1&fastretran=2&pktretran=3"
                      "&byteretran=error&winclose=5&winupd=6&acktoomuch=7&dupacks=8"
                      "&probessent=9&persto=10&rtxe=2&rtxt=100,200&rtxb=1448,2896&tr=1"),
            std::string::npos)
      << text;
  EXPECT_EQ(Value(text, "pktooo"), "<none>");

  // The upload writes the receive side because the download showed an MTU, even without one
  // of its own and with only zeros.
  SpeedResultReadings up = Good('u');
  up.mtuResult = ERR_NO_DATA;
  text = BuildSpeedResultText(up, summary);
  EXPECT_EQ(Value(text, "mtu"), "<none>");
  EXPECT_NE(text.find("&sktused=2&pktooo=0&byteooo=0&pktoutwin=0&byteoutwin=0&duponlypkts=0"
                      "&duponlybyte=0&partduppkts=0&partdupbytes=0&crc=0&badoff=0"
                      "&pktstooshort=0&probesrec=0&winupsent=0&byteslost=0"
                      "&losse=0&losst=0&lossb=0&tr=1"),
            std::string::npos)
      << text;
  EXPECT_EQ(Value(text, "retranto"), "<none>");

  // A failed detail getter: the three keys without values.
  SpeedResultReadings again = Good('d');
  again.retransmits.result = ERR_NO_DATA;
  text = BuildSpeedResultText(again, summary);
  EXPECT_NE(text.find("&persto=0&rtxe=&rtxt=&rtxb=&tr=1"), std::string::npos) << text;

  // Without any MTU nothing of the kind appears.
  SpeedRunSummary plain;
  text = BuildSpeedResultText(Good('d'), plain);
  EXPECT_EQ(Value(text, "mtu"), "<none>");
  EXPECT_EQ(Value(text, "retranto"), "<none>");
}

TEST(SpeedResultText, SlaAndPercentileListAreLeftOutWhenAbsent) {
  SpeedRunSummary summary;
  SpeedResultReadings r = Good('d');
  r.slaResult = ERR_NO_DATA;
  r.percentiles.clear();
  const std::string text = BuildSpeedResultText(r, summary);
  EXPECT_EQ(Value(text, "bwslatop"), "<none>");
  EXPECT_EQ(Value(text, "pctsize"), "<none>");
  const std::vector<std::string> keys = Keys(text);
  const std::vector<std::string> expected = {
      "dir", "bw",  "qos",  "line", "mp",   "ap",   "route", "fi",  "rbrpct", "rbrmbps",
      "auc", "muc", "type", "sktused", "tr", "rsam", "rmin", "ravg", "rmax", "sa",
      "sas", "ha",  "dtt",  "dtb"};
  EXPECT_EQ(keys, expected);
}

TEST(RateBuckets, Cases) {
  struct {
    const char* name;
    std::vector<DataTimePair> pairs;
    const char* text;
  } cases[] = {
      {"exactly 5,000,000 bit/s is the first bucket", {{0, 0}, {1, 625}},
       "&sa=5,1,5.0,100.0;&sas=&ha=5.000000"},
      {"one bit/s more is the second", {{0, 0}, {8, 5001}},
       "&sa=10,1,5.0,100.0;&sas=&ha=5.000000"},
      {"above 1 Gbit/s is dropped", {{0, 0}, {1, 125001}}, "&sa=&sas=&ha=0.000000"},
      // 600000 x 8000 wraps in 32 bits to about 505 Mbit/s; in 64 bits it is 4.8 Gbit/s.
      {"rates are 64-bit", {{0, 0}, {1, 600000}}, "&sa=&sas=&ha=0.000000"},
      {"a single pair has no samples", {{5, 1000}}, "&sa=&sas=&ha=0.000000"},
      {"the worked example", {{0, 0}, {6, 6000}, {9, 5625}, {10, 3125}},
       "&sa=10,1,8.0,60.0;20,1,15.0,30.0;30,1,25.0,10.0;&sas=&ha=11.800000"},
      {"a small share joins the small group", {{0, 0}, {199, 248750}, {200, 2500}},
       "&sa=10,1,10.0,99.5;&sas=0.5,20.0&ha=10.000000"},
      // Means 15, 8, 4 with the first bucket's 4 third: that entry is dropped from ha.
      {"third entry equal to the first bucket", {{0, 0}, {2, 1000}, {4, 2000}, {5, 1875}},
       "&sa=5,1,4.0,40.0;10,1,8.0,40.0;20,1,15.0,20.0;&sas=&ha=10.300000"},
      {"a repeated millisecond is skipped", {{0, 0}, {1, 625}, {1, 625}},
       "&sa=5,1,5.0,100.0;&sas=&ha=5.000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildRateBucketText(c.pairs), c.text) << c.name;
  EXPECT_EQ(BuildRateBucketText({}), "");
}

TEST(RateBuckets, DirectionWithoutPairsRepeatsThePreviousText) {
  SpeedRunSummary summary;
  SpeedResultReadings down = Good('d');
  down.dataTimes = {{0, 0}, {6, 6000}, {9, 5625}, {10, 3125}};
  BuildSpeedResultText(down, summary);
  SpeedResultReadings up = Good('u');
  up.dataTimes.clear();
  const std::string text = BuildSpeedResultText(up, summary);
  EXPECT_NE(text.find("&rmax=6&sa=10,1,8.0,60.0;20,1,15.0,30.0;30,1,25.0,10.0;&sas=&ha=11.800000"
                      "&dtt=&dtb="),
            std::string::npos)
      << text;
  // The first direction without pairs writes nothing there.
  SpeedRunSummary fresh;
  const std::string first = BuildSpeedResultText(up, fresh);
  EXPECT_NE(first.find("&rmax=6&dtt=&dtb="), std::string::npos) << first;
}

TEST(RateBuckets, SixDecimalsNeverPrintNan) {
  EXPECT_EQ(SixDecimalsOfFixed(11.8), "11.800000");
  EXPECT_EQ(SixDecimalsOfFixed(10.3333), "10.300000");
  EXPECT_EQ(SixDecimalsOfFixed(std::nan("")), "0.000000");
  EXPECT_EQ(SixDecimalsOfFixed(INFINITY), "0.000000");
}

TEST(RttSummary, Pieces) {
  SpeedRunSummary s;
  UpdateRttSummary(s, {0});
  EXPECT_TRUE(s.hasRtt);
  EXPECT_EQ(s.rttLow, 0);
  EXPECT_EQ(s.rttHigh, 0);
  UpdateRttSummary(s, {5, 0, 2});
  EXPECT_EQ(s.rttLow, 0);
  EXPECT_EQ(s.rttHigh, 5);
  EXPECT_EQ(TakeRttAverage(s.rttTexts), 1);  // (0 + 5 + 0 + 2) / 4
  EXPECT_TRUE(s.rttTexts.empty());
  EXPECT_EQ(TakeRttAverage(s.rttTexts), 0);
  EXPECT_EQ(MaxRouteSpeed({"12", "x", "-4", "99999999999"}), 2147483647);
  EXPECT_EQ(MaxRouteSpeed({}), 0);
}

TEST(SpeedResultReadings, BadHandleReadsAsFailures) {
  const SpeedResultReadings r = ReadSpeedResultReadings(nullptr, 'u', 3);
  EXPECT_EQ(r.direction, 'u');
  EXPECT_EQ(r.sessions, 3);
  EXPECT_NE(r.bandwidthResult, 0);
  EXPECT_NE(r.rttResult, 0);
  EXPECT_NE(r.dataTimesResult, 0);
  EXPECT_TRUE(r.dataTimes.empty());
  SpeedResultReadings failed = Failed('u');
  failed.sessions = 3;
  SpeedRunSummary a, b;
  EXPECT_EQ(BuildSpeedResultText(r, a), BuildSpeedResultText(failed, b));
}

}  // namespace
