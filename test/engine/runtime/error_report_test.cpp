// The error report and the network statistics keys.
#include "engine/runtime/error_report.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/runtime/agent_state.h"
#include "engine/runtime/config_record.h"
#include "engine/runtime/log.h"
#include "engine/runtime/server_config.h"
#include "test/common/form_body.h"
#include "test/peers/standin.h"

namespace {

using test_common::FormItems;
using test_common::PercentDecode;

class ErrorReportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { SetConfigDirectory(nullptr); }
  void SetUp() override {
    ASSERT_EQ(InitLogBuffer(1 << 16), 0);
    ResetAgentState();
    SetConfigAgentName("lab");
    SetConfigAgentId("pc-2");
    ClearServerConfigCache();
    SetNetStatCounters(NetStatCounters{});
    UpdateNetStatSeconds();
  }
};

TEST_F(ErrorReportTest, PluginNamesAndDescriptions) {
  struct Case {
    uint32_t plugin;
    uint32_t code;
    const char* name;
    const char* description;
  };
  const Case cases[] = {
      {0, 1, "DVK", "-"},
      {1, 1, "voip", "VoIP: Could not connect to VoIP port"},
      {2, 1, "speed", "Speed: Could not connect to speed port"},
      {3, 2, "route", "Route: DNS lookup failed"},
      {3, 3, "route", "Route: Failed to create raw socket"},
      {3, 4, "route", "-"},
      {4, 5, "video", "Video: Video testing is currently disabled by the server"},
      {5, 1, "iptv", "-"},
      {6, 1, "", "-"},
      {7, 2, "capacity", "Capacity: Testing server bandwidth limit setting has been reached"},
      {12, 1, "firewall", "-"},
      {17, 1, "dhcp", "DHCP: Failed to bind to DHCP client port. May require admin privileges"},
      {17, 2, "dhcp", "-"},
      {18, 1, "-", "-"},
      {4096, 1, "ping", "Ping: DNS lookup failed"},
      {4096, 2, "ping", "Ping: Failed to create raw socket"},
      {8192, 1, "ping", "-"},  // only 4096 has ping texts
      {4097, 1, "-", "-"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(GetReportPluginName(c.plugin), c.name) << c.plugin;
    EXPECT_STREQ(GetPluginErrorText(c.plugin, c.code), c.description) << c.plugin << "/" << c.code;
  }
  const char* texts[] = {"zero", nullptr, "two"};
  EXPECT_STREQ(TextOrDash(texts, 3, 0), "zero");
  EXPECT_STREQ(TextOrDash(texts, 3, 1), "-");
  EXPECT_STREQ(TextOrDash(texts, 3, 3), "-");
  EXPECT_STREQ(TextOrDash(texts, 2, 2), "-");
}

std::string HeadOf(const ErrorReportInfo& info) {
  char buffer[kReportBufferSize + 8];
  memset(buffer, '#', sizeof buffer);
  int32_t n = ErrorReportHead(0, buffer, kReportBufferSize, const_cast<ErrorReportInfo*>(&info));
  EXPECT_EQ(buffer[kReportBufferSize], '#');
  EXPECT_EQ(ErrorReportHead(1, buffer, kReportBufferSize, const_cast<ErrorReportInfo*>(&info)), -1);
  return std::string(buffer, static_cast<size_t>(n));
}

TEST_F(ErrorReportTest, HeadKeysInOrder) {
  ErrorReportInfo info{"Plugin", "route", 196610, "Route: DNS lookup failed", "ts.example:80"};
  EXPECT_EQ(HeadOf(info),
            "plugin=error&src=dvk&testspecid=0&sid=lab/pc-2&testto=ts.example:80"
            "&error.source=Lumoprobe&error.type=Plugin&error.id=route&error.code=196610"
            "&error.desc=Route: DNS lookup failed&detail.console=");
  ErrorReportInfo noTarget{"GeneralError", "DVK", 1, "-", nullptr};
  EXPECT_EQ(HeadOf(noTarget),
            "plugin=error&src=dvk&testspecid=0&sid=lab/pc-2&error.source=Lumoprobe"
            "&error.type=GeneralError&error.id=DVK&error.code=1&error.desc=-&detail.console=");
}

TEST_F(ErrorReportTest, CallerTextsCannotInjectKeys) {
  ErrorReportInfo info{"T&error.code=1", "i=d", 7, "bad&plugin=speed\r\n", "h&sid=x"};
  std::string head = HeadOf(info);
  std::vector<std::string> keys;
  for (auto& [k, v] : FormItems(head)) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"plugin", "src", "testspecid", "sid", "testto",
                                            "error.source", "error.type", "error.id",
                                            "error.code", "error.desc", "detail.console"}));
  auto items = FormItems(head);
  EXPECT_EQ(items[4].second, "h&sid=x");
  EXPECT_EQ(items[6].second, "T&error.code=1");
  EXPECT_EQ(items[7].second, "i=d");
  EXPECT_EQ(items[9].second, "bad&plugin=speed\r\n");
  // A description too long for the buffer is left out, never written past it.
  std::string huge(5000, 'D');
  ErrorReportInfo big{"Plugin", "x", 1, huge.c_str(), nullptr};
  std::string cut = HeadOf(big);
  EXPECT_EQ(cut.find("error.desc"), std::string::npos);
  EXPECT_NE(cut.find("&detail.console="), std::string::npos);
}

TEST_F(ErrorReportTest, PluginErrorPostedToTheStandin) {
  peers::Standin server;
  ASSERT_TRUE(server.ok());
  ServerRecord* record = CreateServerRecord(server.hostPort().c_str());
  ResetLogWithHeader("Audit\n");
  LogString("the route test failed\n");
  EXPECT_EQ(PostPluginError(record, 3, 2, "target.example"), 200);
  EXPECT_EQ(PostPluginError(record, 0, 9, nullptr), 200);
  EXPECT_EQ(PostErrorReport(record, 1, 1, "voip", "Custom", "own words", nullptr), 200);
  std::vector<peers::StandinReport> reports = server.Reports();
  ASSERT_EQ(reports.size(), 3u);
  for (const auto& r : reports) EXPECT_TRUE(r.lengthOk);
  const std::string& body = reports[0].body;
  EXPECT_EQ(body.rfind("plugin=error&src=dvk&testspecid=0&sid=lab/pc-2&testto=target.example"
                       "&error.source=Lumoprobe&error.type=Plugin&error.id=route"
                       "&error.code=196610&error.desc=Route: DNS lookup failed"
                       "&detail.console=&detail.console=",
                       0),
            0u)
      << body;
  size_t tail = body.find("&detail.console=&detail.console=");
  std::string console = PercentDecode(body.substr(tail + 32));
  EXPECT_NE(console.find("Operating System: Linux\n"), std::string::npos);
  EXPECT_NE(console.find("the route test failed\n"), std::string::npos);
  EXPECT_NE(reports[1].body.find("&error.type=GeneralError&error.id=DVK&error.code=9&error.desc=-&"),
            std::string::npos);
  EXPECT_NE(reports[2].body.find("&error.type=Custom&error.id=voip&error.code=65537"
                                 "&error.desc=own words&"),
            std::string::npos);
  std::string log;
  CopyTestLogText(&log);
  EXPECT_NE(log.find("Posting Error Log Test results to 127.0.0.1"), std::string::npos);
  DeleteServerRecord(record);
}

std::string Stats(const char* prefix, int32_t room = 1024) {
  std::vector<char> buffer(static_cast<size_t>(room) + 4, '#');
  int32_t n = FormatNetStatsQuery(buffer.data(), room, prefix);
  EXPECT_EQ(buffer[static_cast<size_t>(room)], '#');
  return std::string(buffer.data(), static_cast<size_t>(n));
}

std::string Encoded(const char* text) {
  std::string out;
  for (const char* p = text; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x21 || strchr("!*'();:@&=+$,/?%#[]", c)) {
      char e[4];
      snprintf(e, sizeof e, "%%%02X", c);
      out += e;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

TEST_F(ErrorReportTest, NetworkStatisticsValues) {
  struct Case {
    const char* name;
    NetStatCounters counters;
    std::vector<int32_t> values;  // down, up, per mille, 3xx, 4xx, 5xx, other
  };
  const Case cases[] = {
      {"not valid", {0, 100000, 5000, 95000, 1, 1, 1, 1}, {-1, -1, -1, -1, -1, -1, -1}},
      {"valid code 2", {2, 100000, 5000, 95000, 1, 1, 1, 1}, {-1, -1, -1, -1, -1, -1, -1}},
      {"5000 of 100000", {1, 100000, 5000, 95000, 0, 0, 0, 0}, {5, 95, 50, 0, 0, 0, 0}},
      {"divisor 99", {1, 99000, 5000, 94000, 0, 0, 0, 0}, {5, 94, 50, 0, 0, 0, 0}},
      {"seconds round up", {1, 2000, 1, 1999, 1, 999, 1000, 1001}, {1, 2, 0, 1, 1, 1, 2}},
      {"short total", {1, 1000, 1000, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0}},
      {"all down", {1, 1728000000, 1728000000, 0, 0, 0, 0, 0}, {1728000, 0, 1000, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SetNetStatCounters(c.counters);
    std::vector<int32_t> v(7, 99);
    GetNetStatValues(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]);
    EXPECT_EQ(v, c.values) << c.name;
  }
}

TEST_F(ErrorReportTest, NetworkStatisticsKeys) {
  char version[128];
  ASSERT_GT(FormatVersionBuilt(version, sizeof version), 0);
  std::string tail = "version=" + Encoded(version);
  std::string runtime = std::to_string(GetReportPostUptime());

  EXPECT_EQ(Stats(""), "&netdownsec=-1&netupsec=-1&netdownpc=-1&http3xxsec=-1&http4xxsec=-1"
                       "&http5xxsec=-1&httpqxxsec=-1&runtime=" + runtime + "&" + tail);
  SetNetStatCounters(NetStatCounters{1, 100000, 5000, 95000, 2500, 0, 1, 30000});
  EXPECT_EQ(Stats("satellite.").find("&satellite.netdownsec=-1"), 0u);  // not refreshed yet
  UpdateNetStatSeconds();
  EXPECT_EQ(Stats("satellite."),
            "&satellite.netdownsec=5&satellite.netupsec=95&satellite.netdownpc=5.0"
            "&satellite.http3xxsec=3&satellite.http4xxsec=0&satellite.http5xxsec=1"
            "&satellite.httpqxxsec=30&satellite.runtime=" + runtime + "&satellite." + tail);
  SetNetStatCounters(NetStatCounters{1, 100000, 1234, 98766, 0, 0, 0, 0});
  UpdateNetStatSeconds();
  EXPECT_NE(Stats("").find("&netdownpc=1.2&"), std::string::npos);
  // Not enough room: nothing at all, and nothing past the room.
  EXPECT_EQ(Stats("", 40), "");
}

}  // namespace
