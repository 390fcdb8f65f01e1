// Plug-in parameter blocks: per key the field it sets, the default before it, its clamp, and the
// fields kept over a re-parse.
#include "engine/agent/remote/task_params.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/agent/remote/task_records.h"
#include "test/common/engine_log.h"

namespace {

using test_common::CountOf;
using test_common::EngineLogText;

uint32_t FakeResolve(const char* host) { return std::string(host) == "dns.test" ? 0x7F000035u : 0; }

using Parser = uint8_t (*)(const char*, int32_t, TaskSpec*);
using Getter = std::function<int64_t(const TaskSpec&)>;

struct KeyCase {
  const char* name;
  Parser parser;
  const char* text;  // "" gives the default
  Getter get;
  int64_t expect;
};

class TaskParams : public ::testing::Test {
 protected:
  void SetUp() override {
    test_common::DirectEngineSettings();
    test_common::FreshEngineLog();
    SetTaskHostResolverForTest(FakeResolve);
  }
  void TearDown() override { SetTaskHostResolverForTest(nullptr); }
};

// A fresh record as a work order makes it: reset, then the parser.
int64_t ParseOne(const KeyCase& c) {
  TaskSpec spec;
  ResetTestDefinition(&spec);
  c.parser(c.text, 1, &spec);
  return c.get(spec);
}

TEST_F(TaskParams, KeysDefaultsAndClamps) {
  const std::vector<KeyCase> cases = {
      // VoIP
      {"voip pps default", ParseVoipTaskParams, "", [](auto& s) { return s.voip.packetsPerSecond; }, 75},
      {"voip pps", ParseVoipTaskParams, "PacketsPerSecond= 50", [](auto& s) { return s.voip.packetsPerSecond; }, 50},
      {"voip bpp default", ParseVoipTaskParams, "", [](auto& s) { return s.voip.bytesPerPacket; }, 8},
      {"voip bpp saturates", ParseVoipTaskParams, "bytesperpacket=70000", [](auto& s) { return s.voip.bytesPerPacket; }, 65535},
      {"voip seconds", ParseVoipTaskParams, "simulationseconds=30", [](auto& s) { return s.voip.totalMs; }, 30000},
      {"voip seconds saturate", ParseVoipTaskParams, "simulationseconds=99999999", [](auto& s) { return s.voip.totalMs; }, 4294967295ll},
      {"voip seconds default", ParseVoipTaskParams, "", [](auto& s) { return s.voip.totalMs; }, 10000},
      {"voip lines", ParseVoipTaskParams, "lines=3", [](auto& s) { return s.voip.lines; }, 3},
      {"voip minutes", ParseVoipTaskParams, "reportinterval=5", [](auto& s) { return s.voip.longestTestS; }, 300},
      {"voip minutes saturate", ParseVoipTaskParams, "reportinterval=999999999", [](auto& s) { return s.voip.longestTestS; }, 4294967295ll},
      {"voip minutes default", ParseVoipTaskParams, "", [](auto& s) { return s.voip.longestTestS; }, 120},
      {"voip discardms", ParseVoipTaskParams, "discardms=250", [](auto& s) { return s.voip.discardMs; }, 250},
      {"voip discardtime", ParseVoipTaskParams, "discardtime=300", [](auto& s) { return s.voip.discardMs; }, 300},
      {"voip loss window", ParseVoipTaskParams, "", [](auto& s) { return s.voip.lossWindow; }, 100},
      {"voip rtt", ParseVoipTaskParams, "", [](auto& s) { return s.voip.rttSamples; }, 5},
      {"dscp 70", ParseVoipTaskParams, "dscp=70", [](auto& s) { return s.voip.dscp; }, 6},
      {"dscp negative", ParseVoipTaskParams, "dscp=-5", [](auto& s) { return s.voip.dscp; }, 0},
      {"siptests RIB", ParseVoipTaskParams, "siptests=RIB", [](auto& s) { return s.voip.sipFlags; }, 7},
      {"siptests R1B", ParseVoipTaskParams, "siptests=R1B", [](auto& s) { return s.voip.sipFlags; }, 1},
      {"siptests fx", ParseVoipTaskParams, "siptests=fx#siptype=UDP#r3=y", [](auto& s) { return s.voip.sipFlags; }, 8 | 16 | 32},
      {"voip on", ParseVoipTaskParams, "", [](auto& s) { return s.testFlags & TEST_FLAG_VOIP; }, TEST_FLAG_VOIP},
      // Speed
      {"testtime 100", ParseSpeedTaskParams, "testtime=100", [](auto& s) { return s.speed.testTimeMs; }, 400},
      {"testtime 40000", ParseSpeedTaskParams, "testtime=40000", [](auto& s) { return s.speed.testTimeMs; }, 32000},
      {"testtime 5000", ParseSpeedTaskParams, "testtime=5000", [](auto& s) { return s.speed.testTimeMs; }, 5000},
      {"speed flags on", ParseSpeedTaskParams, "", [](auto& s) { return s.flags & 0x1FC0u; }, 0x1C0},
      {"no upload", ParseSpeedTaskParams, "doupload=n", [](auto& s) { return s.flags & 0x1FC0u; }, 0xC0},
      {"downtype http", ParseSpeedTaskParams, "downtype=http#uptype=socket", [](auto& s) { return s.flags & 0x600u; }, 0x200},
      {"onlyhttp", ParseSpeedTaskParams, "onlyhttp=Y", [](auto& s) { return s.flags & 0x600u; }, 0x600},
      {"rtt after upload", ParseSpeedTaskParams, "rttnumtests=0", [](auto& s) { return s.speed.rttAfterUpload; }, 1},
      {"rtt before", ParseSpeedTaskParams, "", [](auto& s) { return s.speed.rttBeforeDownload; }, 2},
      {"rtt before set", ParseSpeedTaskParams, "rttnumtests1=9", [](auto& s) { return s.speed.rttBeforeDownload; }, 9},
      {"displayspeed", ParseSpeedTaskParams, "displayspeed=endonly", [](auto& s) { return s.speed.multiSession; }, 1},
      {"sessions", ParseSpeedTaskParams, "", [](auto& s) { return s.speed.downSessions * 10 + s.speed.upSessions; }, 41},
      {"detailreport n", ParseSpeedTaskParams, "detailreport=n#suspendlogging=y", [](auto& s) { return s.flags & 0x1800u; }, 0x1800},
      {"percentiles", ParseSpeedTaskParams, "dpctile=90#upctmbps=20", [](auto& s) { return s.percentiles[0] * 100 + s.percentiles[3]; }, 9020},
      // High speed
      {"hispeed enabled", ParseHiSpeedTaskParams, "", [](auto& s) { return s.hispeed.testTimeMs + s.hispeed.sendBuffer; }, 8000 + 65535},
      {"hispeed testtime", ParseHiSpeedTaskParams, "testtime=1", [](auto& s) { return s.hispeed.testTimeMs; }, 400},
      {"hispeed upload off", ParseHiSpeedTaskParams, "doupload=N", [](auto& s) { return s.hispeed.download * 10 + s.hispeed.upload; }, 10},
      // Route
      {"route defaults", ParseRouteTaskParams, "", [](auto& s) { return s.route.pingTimeoutMs + s.route.pingsPerHop + s.route.nodeTimeoutMs; }, 4000 + 7 + 8000},
      {"route span", ParseRouteTaskParams, "dospantrace=y", [](auto& s) { return s.testFlags & (TEST_FLAG_SPANTRACE | TEST_FLAG_ROUTE); }, TEST_FLAG_SPANTRACE | TEST_FLAG_ROUTE},
      {"route targets", ParseRouteTaskParams, "jqntraceto=a.test+b.test", [](auto& s) { return static_cast<int64_t>(s.route.targets == "a.test+b.test"); }, 1},
      {"route target with CR refused", ParseRouteTaskParams, "tracelist=a\rb", [](auto& s) { return static_cast<int64_t>(s.route.targets.size()); }, 0},
      // Capacity
      {"capacity defaults", ParseCapacityTaskParams, "", [](auto& s) { return s.capacity.downStartRate + s.capacity.upStartRate + s.capacity.packetSize; }, 1500 + 80 + 1000},
      {"significant loss", ParseCapacityTaskParams, "significantloss=2.567", [](auto& s) { return s.capacity.significantLoss; }, 256},
      {"significant default", ParseCapacityTaskParams, "", [](auto& s) { return s.capacity.significantLoss; }, 500},
      {"no loss", ParseCapacityTaskParams, "noloss=0.5", [](auto& s) { return s.capacity.noLoss; }, 50},
      {"max rate word", ParseCapacityTaskParams, "udpmaxbandwidth=none", [](auto& s) { return s.capacity.downMaxRate; }, 0},
      {"max rate", ParseCapacityTaskParams, "udpmaxubandwidth=900", [](auto& s) { return s.capacity.upMaxRate; }, 900},
      {"capacity directions", ParseCapacityTaskParams, "doupload=n", [](auto& s) { return s.testFlags & 0xE0; }, TEST_FLAG_CAPACITY | TEST_FLAG_CAP_DOWN},
      // PLC, ping, DNS
      {"plc target", ParsePlcTaskParams, "target=10.1.2.3", [](auto& s) { return s.plc.target; }, 0x0A010203},
      {"plc bad target", ParsePlcTaskParams, "target=nohost", [](auto& s) { return s.plc.target; }, 0},
      {"plc defaults", ParsePlcTaskParams, "", [](auto& s) { return s.plc.payloadSize + s.plc.packetRate + s.plc.lossWindow; }, 30 + 200 + 10},
      {"ping protocol", ParsePingTaskParams, "protocol=TCP", [](auto& s) { return s.ping.protocol; }, 2},
      {"ping protocol other", ParsePingTaskParams, "protocol=udp#protocol=gre", [](auto& s) { return s.ping.protocol; }, 1},
      {"ping defaults", ParsePingTaskParams, "", [](auto& s) { return s.ping.port + s.ping.size + s.ping.interval; }, 80 + 105 + 5000},
      {"ping host LF refused", ParsePingTaskParams, "host=a\nHost: b", [](auto& s) { return static_cast<int64_t>(s.ping.host.size()); }, 0},
      {"dns server", ParseDnsTaskParams, "host=dns.test", [](auto& s) { return s.dns.server; }, 0x7F000035},
      {"dns unresolved", ParseDnsTaskParams, "host=unknown.test", [](auto& s) { return s.dns.server; }, 0},
      {"dns interval", ParseDnsTaskParams, "", [](auto& s) { return s.dns.interval; }, 30000},
      // FTP and web
      {"putfile kB", ParseFtpTaskParams, "putfile=2048", [](auto& s) { return s.ftp.putSizeBytes; }, 2048000},
      {"putfile saturates", ParseFtpTaskParams, "putfile=99999999", [](auto& s) { return s.ftp.putSizeBytes; }, 4294967295ll},
      {"putfile name", ParseFtpTaskParams, "putfile=up.bin", [](auto& s) { return s.ftp.putSizeBytes; }, 0},
      {"ftp neither file", ParseFtpTaskParams, "host=ftp.test", [](auto& s) { return s.ftp.putSizeBytes; }, 1024000},
      {"ftp getfile only", ParseFtpTaskParams, "getfile=a.bin", [](auto& s) { return s.ftp.putSizeBytes; }, 0},
      {"ftp mode", ParseFtpTaskParams, "mode=active", [](auto& s) { return s.ftp.mode; }, 0},
      {"ftp port", ParseFtpTaskParams, "", [](auto& s) { return s.ftp.port; }, 21},
      {"ftp name with CR", ParseFtpTaskParams, "getfile=a\r\nDELE x", [](auto& s) { return static_cast<int64_t>(s.ftp.getFile.size()); }, 0},
      {"web defaults", ParseWebTaskParams, "", [](auto& s) { return s.web.port + s.web.timeoutMs; }, 80 + 5000},
      {"web url with LF", ParseWebTaskParams, "url=/a\nX: y", [](auto& s) { return static_cast<int64_t>(s.web.url.size()); }, 0},
      {"web url", ParseWebTaskParams, "url=/index.html#count=3", [](auto& s) { return static_cast<int64_t>(s.web.url.size()) * 10 + s.web.count; }, 113},
      // Actions, DHCP
      {"actions", ParseActionsTaskParams, "actiontext=reboot", [](auto& s) { return s.actions.length; }, 6},
      {"dhcp options", ParseDhcpTaskParams, "options=1,3,6", [](auto& s) { return static_cast<int64_t>(s.dhcp.options == "1,3,6"); }, 1},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseOne(c), c.expect);
  }
}

TEST_F(TaskParams, ThreadedAndUnusedKeys) {
  TaskSpec spec;
  ResetTestDefinition(&spec);
  EXPECT_EQ(ParseVoipTaskParams("lines=2#threaded=Y#nonsense=1", 1, &spec), 1);
  EXPECT_EQ(ParseSpeedTaskParams("THREADED= n", 1, &spec), 0);
  EXPECT_EQ(ParseVideoTaskParams("duration=5000#threaded=y#quality=hd", 1, &spec), 1);
  const std::string log = EngineLogText();
  EXPECT_EQ(CountOf(log, "Unused test parameter: nonsense=1\n"), 1);
  EXPECT_EQ(CountOf(log, "Unused test parameter: duration=5000\n"), 1);
  EXPECT_EQ(CountOf(log, "Unused test parameter: quality=hd\n"), 1);
  uint8_t yes = 9;
  EXPECT_EQ(ParseThreadedParam("threaded=yes", &yes), 1);
  EXPECT_EQ(yes, 1);
  EXPECT_EQ(ParseThreadedParam("thread=yes", &yes), 0);
}

TEST_F(TaskParams, SecretsAndControlBytesNeverLogged) {
  TaskSpec spec;
  ResetTestDefinition(&spec);
  ParseFtpTaskParams("password=s3cr\r\net#usercode=me", 1, &spec);
  ParseWebTaskParams("password=hunter2", 1, &spec);
  EXPECT_EQ(spec.ftp.password, "");
  EXPECT_EQ(spec.ftp.user, "me");
  EXPECT_EQ(spec.web.password, "hunter2");
  const std::string log = EngineLogText();
  EXPECT_EQ(log.find("s3cr"), std::string::npos);
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
  EXPECT_EQ(CountOf(log, "Refused test parameter 'password='"), 1);
}

TEST_F(TaskParams, KeptFieldsSurviveReparse) {
  TaskSpec spec;
  ResetTestDefinition(&spec);
  ParseVoipTaskParams("omitpackets=9", 1, &spec);
  ParseRouteTaskParams("bidirectional=y", 1, &spec);
  ParseCapacityTaskParams("uploadwait=700", 1, &spec);
  ParseDnsTaskParams("host=dns.test", 1, &spec);
  ParseFtpTaskParams("count=4#mode=active", 1, &spec);
  ParseSpeedTaskParams("testtime=5000#sendbuff=9000#rttnumtests2=6", 1, &spec);
  ParseVoipTaskParams("lines=4", 1, &spec);
  // A second record text without those keys: reset and parsed again.
  ResetTestDefinition(&spec);
  ParseVoipTaskParams("", 1, &spec);
  ParseRouteTaskParams("", 1, &spec);
  ParseCapacityTaskParams("", 1, &spec);
  ParseDnsTaskParams("", 1, &spec);
  ParseFtpTaskParams("", 1, &spec);
  ParseSpeedTaskParams("", 1, &spec);
  EXPECT_EQ(spec.voip.omitPackets, 9);
  EXPECT_EQ(spec.voip.lines, 1);  // not kept: back to the default
  EXPECT_EQ(spec.route.bidirectional, 1);
  EXPECT_EQ(spec.capacity.uploadWaitMs, 700);
  EXPECT_EQ(spec.dns.server, 0x7F000035u);
  EXPECT_EQ(spec.ftp.count, 4);
  EXPECT_EQ(spec.ftp.mode, 0u);
  EXPECT_EQ(spec.speed.testTimeMs, 5000);
  EXPECT_EQ(spec.speed.sendBuffer, 9000);
  EXPECT_EQ(spec.speed.rttAfterDownload, 6u);
}

// The firewall block is the firewall test's; a task record's copies of it are deep, so a record
// parsed as a copy and swapped in never shares (or frees) another's ranges.
TEST_F(TaskParams, FirewallBlockCopiesAreDeep) {
  TaskFirewallBlock block;
  EXPECT_EQ(ParseFirewallTaskParams("threadtimeout=3000#threaded=y#testports=++80/90/tcp/2/-/500/yes/h.test+"
                                    "100/50/udp/1",
                                    1, &block.params),
            1);
  EXPECT_EQ(block.params.fallbackTimeoutMs, 3000u);
  ASSERT_EQ(block.RangeCount(), 2u);
  TaskFirewallBlock copy = block;
  ResetFirewallTaskParams(&block.params);  // the copy keeps its own list (ASan checks the rest)
  ASSERT_EQ(copy.RangeCount(), 2u);
  EXPECT_EQ(copy.params.ranges->firstPort, 80);
  EXPECT_STREQ(copy.params.ranges->targetHost, "h.test");
  TaskFirewallBlock assigned;
  assigned = copy;
  EXPECT_EQ(assigned.RangeCount(), 2u);
}

}  // namespace
