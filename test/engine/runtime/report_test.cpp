// Report streaming, head, reply parsing and posting, against the stand-in test server.
#include "engine/runtime/report.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/runtime/agent_state.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/config_record.h"
#include "engine/runtime/log.h"
#include "engine/runtime/server_config.h"
#include "engine/runtime/socket.h"
#include "platform/linux/wifi.h"
#include "test/common/form_body.h"
#include "test/common/temp_dir.h"
#include "test/peers/standin.h"

namespace {

using test_common::FormKeys;
using test_common::FormValue;
using test_common::PercentDecode;

std::string TypeWifi() { return "WiFi"; }
std::string TypeHostile() { return "Wi&Fi=1"; }

class ReportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { SetConfigDirectory(nullptr); }
  void SetUp() override {
    ASSERT_EQ(InitLogBuffer(1 << 16), 0);
    ResetLog(0, "report test\n");
    ResetAgentState();
    SetConfigAgentName("");
    SetConfigAgentId("");
    SetLastClientAddress(0);
    ClearLocation();
    SetReportInterfaceTypeSource(nullptr);
    SetTestSpecId(0);
    SetWifiProbePathsForTest("/nonexistent-sys", "/nonexistent-proc");
    RefreshWifiReading();
    SetReportLogPattern(nullptr);
    ClearServerConfigCache();
  }
  void TearDown() override {
    SetWifiProbePathsForTest(nullptr, nullptr);
    SetReportInterfaceTypeSource(nullptr);
  }
};

// ---- Streamer ------------------------------------------------------------------------------

// A section that writes sizes[index] bytes of 'a' + index and records the room it was given.
struct SizedSections {
  std::vector<int32_t> sizes;
  std::vector<int32_t> rooms;
  int32_t flushFirstAt = -1;  // this index answers kReportSectionFlushFirst once
};

int32_t SizedSection(int32_t index, char* d, int32_t room, void* context) {
  auto* s = static_cast<SizedSections*>(context);
  s->rooms.push_back(room);
  if (index >= static_cast<int32_t>(s->sizes.size())) return -1;
  int32_t n = s->sizes[index];
  if (index == s->flushFirstAt && n > room) return kReportSectionFlushFirst;
  EXPECT_LE(n, room);
  memset(d, 'a' + index % 26, static_cast<size_t>(std::min(n, room)));
  return n;
}

TEST_F(ReportTest, FlushRuleShowsInTheRoomEachSectionGets) {
  struct Case {
    const char* name;
    std::vector<int32_t> sizes;
    std::vector<int32_t> rooms;  // rooms seen, the final (ending) call included
  };
  const Case cases[] = {
      // 300-byte sections: flushed when 1200 are held (>= 961), so never more than 1200 a piece.
      {"300s", {300, 300, 300, 300, 300}, {1280, 980, 680, 380, 1280, 980}},
      // A 600-byte section is flushed at once, with the 300 held before it.
      {"600 after 300", {300, 600, 100}, {1280, 980, 1280, 1180}},
      // 512 returned is a flush; 511 is not.
      {"512 vs 511", {512, 511, 10}, {1280, 1280, 769, 759}},
      {"empty sections", {0, 0, 0}, {1280, 1280, 1280, 1280}},
  };
  for (const Case& c : cases) {
    SizedSections s{c.sizes, {}};
    int64_t expected = 0;
    for (int32_t n : c.sizes) expected += n;
    EXPECT_EQ(SendReportSection(nullptr, SizedSection, &s), expected) << c.name;
    EXPECT_EQ(s.rooms, c.rooms) << c.name;
  }
}

TEST_F(ReportTest, FlushFirstSendsHeldBytesAndRetriesTheSameIndex) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  SocketRecord* connection = SocketAlloc();
  connection->descriptor = sv[0];
  SizedSections s{{400, 400, 500}, {}, 2};
  int32_t sent = SendReportSection(connection, SizedSection, &s);
  EXPECT_EQ(sent, 1300);
  // 800 held, 480 left: index 2 asks for a flush and gets the whole buffer again.
  EXPECT_EQ(s.rooms, (std::vector<int32_t>{1280, 880, 480, 1280, 780}));
  std::string received(2000, '\0');
  ssize_t n = recv(sv[1], received.data(), received.size(), MSG_DONTWAIT);
  ASSERT_EQ(n, 1300);
  received.resize(static_cast<size_t>(n));
  EXPECT_EQ(received, std::string(400, 'a') + std::string(400, 'b') + std::string(500, 'c'));
  SocketClose(connection);
  close(sv[1]);
}

int32_t OversizedSection(int32_t index, char* d, int32_t room, void*) {
  if (index > 0) return -1;
  memset(d, 'x', static_cast<size_t>(room));
  return room + 5000;  // claims more than it was given
}

TEST_F(ReportTest, ASectionClaimingMoreThanItsRoomIsHeldToTheRoom) {
  EXPECT_EQ(SendReportSection(nullptr, OversizedSection, nullptr), kReportBufferSize);
}

TEST_F(ReportTest, ShortSendIsLoggedAndEndsThePart) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  close(sv[1]);
  SocketRecord* connection = SocketAlloc();
  connection->descriptor = sv[0];
  SizedSections s{{600, 600, 600, 600}, {}};
  SendReportSection(connection, SizedSection, &s);
  // The first flush fails on the closed peer; the part ends there instead of building the rest.
  EXPECT_EQ(s.rooms.size(), 1u);
  std::string log;
  CopyTestLogText(&log);
  EXPECT_NE(log.find("ReportSection send failed ["), std::string::npos) << log;
  EXPECT_NE(log.find(" of 600]\n"), std::string::npos) << log;
  SocketClose(connection);
}

// ---- Bounded writers -------------------------------------------------------------------------

TEST_F(ReportTest, WritersPutWholeItemsOrNothingAndNeverPassTheRoom) {
  char buffer[32];
  memset(buffer, '#', sizeof buffer);
  int32_t pos = 0;
  EXPECT_EQ(ReportAppendText(buffer, 10, &pos, "abcdef"), 1);
  EXPECT_EQ(ReportAppendText(buffer, 10, &pos, "ghijk"), 0);  // 11 > 10: left out
  EXPECT_EQ(ReportAppendKeyValue(buffer, 10, &pos, "k", "&"), 0);  // "&k=%26" is 6
  EXPECT_EQ(ReportAppendFormat(buffer, 10, &pos, "%d", 1234), 1);
  EXPECT_EQ(pos, 10);
  EXPECT_EQ(std::string(buffer, 10), "abcdef1234");
  EXPECT_EQ(buffer[10], '#');  // no NUL past the room either
  int32_t p2 = 0;
  EXPECT_EQ(AppendListIntBounded(0, buffer, 3, -12, p2), 3);
  EXPECT_EQ(AppendListIntBounded(1, buffer, 3, 5, 3), 3);
  char list[32];
  int32_t at = AppendListInt(0, list, 7, 0);
  at = AppendListInt(1, list, -8, at);
  EXPECT_EQ(std::string(list, static_cast<size_t>(at)), "7,-8");
}

// ---- Head ----------------------------------------------------------------------------------

std::string Head(const TaskContext* task, const char* plugin, const char* testTo, int32_t spec,
                 int32_t testId, const char* sid, uint8_t proxy, int32_t room = kReportBufferSize) {
  std::vector<char> buffer(static_cast<size_t>(room) + 16, '#');
  int32_t n = FormatReportHead(buffer.data(), room, task, plugin, testTo, spec, testId, sid, proxy);
  EXPECT_GE(n, 0);
  EXPECT_LE(n, room);
  for (size_t i = static_cast<size_t>(room); i < buffer.size(); ++i) EXPECT_EQ(buffer[i], '#');
  return std::string(buffer.data(), static_cast<size_t>(n));
}

std::string MakeWifiTree(int32_t level, int32_t link) {
  std::string dir = test_common::MakeTempDir("lpa-report");
  std::filesystem::create_directories(dir + "/sys/eth0");
  std::filesystem::create_directories(dir + "/sys/wlan0/wireless");
  std::ofstream(dir + "/wireless")
      << "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
      << " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n"
      << "  eth0: 0000   99.  -10.  -256        0      0      0      0      0        0\n"
      << " wlan0: 0000   " << link << ".  " << level << ".  -256        0      0      0      0      0        0\n";
  SetWifiProbePathsForTest((dir + "/sys").c_str(), (dir + "/wireless").c_str());
  return dir;
}

TEST_F(ReportTest, HeadBytesAndKeyOrderForAKnownState) {
  SetConfigAgentName("probe1");
  SetConfigAgentId("box-7");
  SetLastClientAddress(0x0A000005);
  SetLocation(0, 51.5, -0.25, 12.5, 0, 0);
  SetReportInterfaceTypeSource(TypeWifi);
  SetAgentInstanceId("inst9");
  std::string tree = MakeWifiTree(-52, 61);
  RefreshWifiReading();
  EXPECT_EQ(Head(nullptr, "speed", "ts.example.net:8080", 42, 77, nullptr, 1),
            "plugin=speed&src=dvk&ip=10.0.0.5&pxy=y&testto=ts.example.net:8080&testspecid=42"
            "&sid=probe1/box-7&sid_x=jqn.inst9&lat=51.5000000&lon=-0.2500000&rou=12.5"
            "&connection=WiFi&testid=77&legagent=probe1&wifisig=-52&wifiq=61");
  EXPECT_EQ(GetAgentLastSid(), "probe1/box-7");

  // A fetched test spec id wins over the given one; a task context gives the id, spec id, proxy,
  // extras and the client address of its test server.
  SetTestSpecId(9);
  ServerRecord* testServer = CreateServerRecord("127.0.0.1:9");
  testServer->clientAddress = 0xC0A80102;
  StringListNode* extras = nullptr;
  StringListFindOrAdd(&extras, "task.a=1");
  StringListFindOrAdd(&extras, "task.b=two");
  TaskContext task{testServer, nullptr, 5, -1, 0, extras};
  EXPECT_EQ(Head(&task, "route", "host", 3, 77, "LPA", 1),
            "plugin=route&src=dvk&ip=192.168.1.2&pxy=n&testto=host&testspecid=9&sid=LPA"
            "&sid_x=jqn.inst9&lat=51.5000000&lon=-0.2500000&rou=12.5&connection=WiFi&testid=5"
            "&task.a=1&task.b=two&legagent=probe1&wifisig=-52&wifiq=61");
  StringListFree(&extras);
  DeleteServerRecord(testServer);
  std::filesystem::remove_all(tree);
}

TEST_F(ReportTest, HeadOfAnUnmanagedAgentWithNothingSet) {
  EXPECT_EQ(Head(nullptr, "capacity", "ts", 0, 0, nullptr, 0),
            "plugin=capacity&src=dvk&ip=0.0.0.0&pxy=n&testto=ts&testspecid=0&sid=jqn.");
}

TEST_F(ReportTest, HostileTextsCannotAddOrChangeKeys) {
  SetConfigAgentName("n&legagent=x");
  SetReportInterfaceTypeSource(TypeHostile);
  StringListNode* extras = nullptr;
  StringListFindOrAdd(&extras, "k=v&plugin=evil");
  StringListFindOrAdd(&extras, "a+b%41=c;d#e");
  TaskContext task{nullptr, nullptr, 0, 4, 0, extras};
  const char* sid = "s&testid=99\r\nX-Header: 1";
  const char* testTo = "host&sid=stolen=1";
  std::string head = Head(&task, "speed", testTo, 0, 0, sid, 0);
  EXPECT_EQ(FormKeys(head), (std::vector<std::string>{"plugin", "src", "ip", "pxy", "testto",
                                                  "testspecid", "sid", "connection", "k",
                                                  "a+b%41", "legagent"}))
      << head;
  EXPECT_EQ(FormValue(head, "testto"), testTo);
  EXPECT_EQ(FormValue(head, "sid"), sid);
  EXPECT_EQ(FormValue(head, "connection"), "Wi&Fi=1");
  EXPECT_EQ(FormValue(head, "k"), "v&plugin=evil");
  EXPECT_EQ(FormValue(head, "a+b%41"), "c;d#e");
  EXPECT_EQ(FormValue(head, "legagent"), "n&legagent=x");
  EXPECT_EQ(head.find('\r'), std::string::npos);
  EXPECT_EQ(head.find('\n'), std::string::npos);
  StringListFree(&extras);
}

TEST_F(ReportTest, AHeadTooLongForItsRoomLeavesItemsOutAndStaysInside) {
  std::string longSid(2000, 'S');
  std::string longTo(900, '&');  // 2700 bytes once encoded
  std::string head = Head(nullptr, "speed", longTo.c_str(), 1, 2, longSid.c_str(), 0);
  EXPECT_EQ(head, "plugin=speed&src=dvk&ip=0.0.0.0&pxy=n&testspecid=1&testid=2");
  std::string small = Head(nullptr, "speed", "t", 1, 0, "s", 0, 40);
  EXPECT_EQ(small, "plugin=speed&src=dvk&ip=0.0.0.0&pxy=n");
}

TEST_F(ReportTest, DefaultSid) {
  struct Case {
    const char* name;
    const char* override;
    const char* agentName;
    const char* agentId;
    bool granted;
    const char* assignedName;
    const char* assignedId;
    const char* instance;
    std::string expected;
  };
  const std::string serial = GetSerialNumber();
  const Case cases[] = {
      {"override", "sid-9", "n", "i", false, "", "", "x", "sid-9"},
      {"configured", "", "n", "i", false, "", "", "x", "n/i"},
      {"name without id", "", "n", "", false, "", "", "x", "n/"},
      {"instance", "", "", "", false, "", "", "abc", "jqn.abc"},
      {"empty instance", "", "", "", false, "", "", "", "jqn."},
      {"granted: assigned name, configured id", "", "n", "i", true, "jq", "77", "x", "jq/i"},
      {"granted: assigned id", "", "n", "", true, "jq", "77", "x", "jq/77"},
      {"granted: serial", "", "n", "", true, "jq", "", "x", "jq/" + serial},
      {"granted without a name", "", "n", "i", true, "", "", "x9", "jqn.x9"},
  };
  for (const Case& c : cases) {
    ResetAgentState();
    SetAgentSidOverride(c.override);
    SetConfigAgentName(c.agentName);
    SetConfigAgentId(c.agentId);
    SetAgentGranted(c.granted);
    SetAgentAssignedName(c.assignedName);
    SetAgentAssignedId(c.assignedId);
    SetAgentInstanceId(c.instance);
    char* sid = MakeDefaultSid();
    ASSERT_NE(sid, nullptr);
    EXPECT_EQ(std::string(sid), c.expected) << c.name;
    free(sid);
  }
  ResetAgentState();
}

TEST_F(ReportTest, WifiProbeAndKeys) {
  char buffer[64];
  EXPECT_EQ(FormatWifiKeys(buffer, sizeof buffer), 0);  // no wireless interface
  std::string tree = MakeWifiTree(-61, 48);
  EXPECT_EQ(IsWirelessInterface("wlan0"), 1);
  EXPECT_EQ(IsWirelessInterface("eth0"), 0);
  for (const char* bad : {"", "..", "wlan0/../wlan0", "averyveryverylongname0"}) {
    EXPECT_EQ(IsWirelessInterface(bad), 0) << bad;
  }
  std::filesystem::create_directories(tree + "/sys/wlp2s0/phy80211");
  EXPECT_EQ(IsWirelessInterface("wlp2s0"), 1);
  int32_t signal = 0, quality = 0;
  EXPECT_EQ(ReadWifiSignal(&signal, &quality), 0);
  EXPECT_EQ(signal, -61);
  EXPECT_EQ(quality, 48);
  RefreshWifiReading();
  int32_t n = FormatWifiKeys(buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "&wifisig=-61&wifiq=48");
  EXPECT_EQ(FormatWifiKeys(buffer, 10), 0);  // does not fit: nothing
  // A garbled reading line is no reading.
  std::ofstream(tree + "/wireless") << "h1\nh2\n wlan0: zz  x.  y.\n";
  EXPECT_EQ(ReadWifiSignal(&signal, &quality), kWifiNoData);
  std::filesystem::remove_all(tree);
}

// ---- Reply parsing ---------------------------------------------------------------------------

std::vector<std::string> g_hookTexts;
void RecordHook(void*, const char* text) { g_hookTexts.push_back(text); }

TEST_F(ReportTest, ReplyParsing) {
  struct Case {
    const char* body;
    int32_t reportId;
    int32_t testId;
    int32_t taskTestId;  // the task context's test id afterwards (it starts at 555)
    std::vector<std::string> hook;
  };
  const Case cases[] = {
      {"vqsid=12345\r\ntestid=678\r\n", 12345, 678, 678, {"vqsid=12345&sid=me/1"}},
      {"vqsid=0\r\n", -1, -1, 0, {"vqsid=0&sid=me/1"}},
      {"vqsid=0\r\ntestid=0\r\n", -1, -1, 0, {"vqsid=0&sid=me/1"}},
      {"vqsid=44\r\n", 44, -1, 44, {"vqsid=44&sid=me/1"}},
      {"testid=9\r\n", -1, 9, 9, {}},
      {"error=length\r\n", -1, -1, 0, {}},
      {"vqsid=\r\ntestid=x", -1, -1, 0, {}},
      {"vqsid=99999999999\r\ntestid=3", -1, 3, 3, {}},  // an id beyond 32 bits is no id
      {"", -1, -1, 0, {}},
  };
  SetAgentReportHook(RecordHook, nullptr);
  for (const Case& c : cases) {
    g_hookTexts.clear();
    SetAgentLastSid("me/1");
    ClearLastTestId();
    int32_t reportId = 7, testId = 7;
    TaskContext task{nullptr, nullptr, 555, -1, 0, nullptr};
    HttpRequest request{};
    request.extra = &task;
    EXPECT_EQ(ParseReportReply(c.body, static_cast<int32_t>(strlen(c.body)), &reportId, &testId,
                               &request),
              1);
    EXPECT_EQ(reportId, c.reportId) << c.body;
    EXPECT_EQ(testId, c.testId) << c.body;
    EXPECT_EQ(task.testId, c.taskTestId) << c.body;
    EXPECT_EQ(GetLastTestId(), c.testId > 0 ? c.testId : 0) << c.body;
    EXPECT_EQ(g_hookTexts, c.hook) << c.body;
  }
  // Without a task context the request's extra is null and nothing else changes.
  int32_t r = 0, t = 0;
  EXPECT_EQ(ParseReportReply("vqsid=5&testid=6", 16, &r, &t, nullptr), 1);
  EXPECT_EQ(ParseReportReplyGlobal("vqsid=31\ntestid=32\n", 19, nullptr, nullptr), 1);
  EXPECT_EQ(GetLastReportId(), 31);
  EXPECT_EQ(GetLastReplyTestId(), 32);
  ResetAgentState();
}

TEST_F(ReportTest, PendingTextGoesWithTheNextNotificationOnly) {
  SetPendingReportText("&speed.down=5");  // no hook: not kept
  EXPECT_EQ(GetAgentPendingText(), "");
  SetAgentReportHook(RecordHook, nullptr);
  g_hookTexts.clear();
  SetAgentLastSid("a&b");
  SetPendingReportText("&speed.down=5");
  NotifyReportPosted(12);
  NotifyReportPosted(13);
  EXPECT_EQ(g_hookTexts,
            (std::vector<std::string>{"vqsid=12&sid=a%26b&speed.down=5", "vqsid=13&sid=a%26b"}));
  ResetAgentState();
}

struct SpeedLike {
  uint32_t tag;
  int32_t reportId;
  int32_t testId;
};
int32_t ResolveSpeedLike(void* object, int32_t** reportId, int32_t** testId) {
  auto* s = static_cast<SpeedLike*>(object);
  *reportId = &s->reportId;
  *testId = &s->testId;
  return 1;
}

TEST_F(ReportTest, SpeedReportReplyNeedsTheTag) {
  SetSpeedReportIdResolver(ResolveSpeedLike);
  SpeedLike good{TAG_SPEED_REPORT, 0, 0};
  SpeedLike foreign{0x12345678, 0, 0};
  const char* body = "vqsid=70\ntestid=71\n";
  ParseSpeedReportReply(body, 19, &good, nullptr);
  ParseSpeedReportReply(body, 19, &foreign, nullptr);
  EXPECT_EQ(good.reportId, 70);
  EXPECT_EQ(good.testId, 71);
  EXPECT_EQ(foreign.reportId, 0);
  SetSpeedReportIdResolver(nullptr);
}

// ---- Posting against the stand-in ------------------------------------------------------------

struct Family {
  std::string testTo = "127.0.0.1";
  std::string keys = "&speed.down=1000";
};

int32_t FamilyHead(int32_t index, char* d, int32_t room, void* context) {
  if (index != 0) return -1;
  auto* f = static_cast<Family*>(context);
  int32_t n = FormatReportHead(d, room, nullptr, "speed", f->testTo.c_str(), 3, 0, "LPA", 0);
  ReportAppendText(d, room, &n, f->keys.c_str());
  return n;
}

int32_t FamilyContent(SocketRecord* connection, void* argument) {
  int32_t total = SendReportSectionLogged(connection, FamilyHead, argument);
  return total + SendConsoleAndThreadLog(connection, argument);
}

std::string ConsoleAndLog(const std::string& body) {
  // The body ends with the console key, whose value runs to the end (the log continues it).
  size_t at = body.find("&detail.console=");
  return at == std::string::npos ? "" : PercentDecode(body.substr(at + 16));
}

TEST_F(ReportTest, ReportArrivesByteForByteWithItsTail) {
  peers::Standin server;
  ASSERT_TRUE(server.ok());
  ServerRecord* record = CreateServerRecord(server.hostPort().c_str());
  ResetLogWithHeader("Audit\n");
  LogString("line one & two = three %\n");
  Family family;
  int32_t status = PostTestResults(record, "Speed", FamilyContent, ParseReportReplyGlobal,
                                   &family, nullptr);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(GetLastReportId(), 1000);
  EXPECT_EQ(GetLastReplyTestId(), 1001);
  std::vector<peers::StandinReport> reports = server.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].lengthOk);
  EXPECT_EQ(reports[0].path, "/tallyrun/TallyrunServer/report");
  const std::string& body = reports[0].body;
  EXPECT_EQ(body.rfind("plugin=speed&src=dvk&ip=127.0.0.1&pxy=n&testto=127.0.0.1&testspecid=3"
                       "&sid=LPA&speed.down=1000&detail.console=",
                       0),
            0u)
      << body;
  std::string tail = ConsoleAndLog(body);
  EXPECT_NE(tail.find("\n\nSerial number   : " + std::string(GetSerialNumber()) + "\n"),
            std::string::npos);
  EXPECT_NE(tail.find("Firmware version: V3.0.0.39 (Nov 30 2023)\nOperating System: Linux\n"
                      "Local IP address: 127.0.0.1\n"),
            std::string::npos)
      << tail;
  EXPECT_NE(tail.find("line one & two = three %\n"), std::string::npos) << tail;
  // The console and the log are fully encoded: no raw separators after the key.
  std::string raw = body.substr(body.find("&detail.console=") + 16);
  EXPECT_EQ(raw.find_first_of("&= \n"), std::string::npos);
  std::string log;
  CopyTestLogText(&log);
  DeleteServerRecord(record);
}

TEST_F(ReportTest, FourTriesWithoutAPauseThenTheAnswer) {
  peers::Standin server({"--script", "report=close|close|close|default"});
  ASSERT_TRUE(server.ok());
  ServerRecord* record = CreateServerRecord(server.hostPort().c_str());
  ResetLogWithHeader("Audit\n");
  Family family;
  EXPECT_EQ(PostTestResults(record, "Speed", FamilyContent, ParseReportReplyGlobal, &family,
                            nullptr),
            200);
  std::vector<peers::StandinReport> reports = server.Reports();
  ASSERT_EQ(reports.size(), 4u);
  for (const peers::StandinReport& r : reports) {
    EXPECT_TRUE(r.lengthOk);
    EXPECT_EQ(r.body, reports[0].body);  // every try sends the same body
  }
  std::string log;
  FreezeLogForReport();
  CopyTestLogText(&log);
  EXPECT_NE(log.find("\nPosting Speed Test results to 127.0.0.1, port " +
                     std::to_string(server.port()) + "\n"),
            std::string::npos);
  EXPECT_NE(log.find("(0 tries remaining)\n"), std::string::npos) << log;
  DeleteServerRecord(record);
}

TEST_F(ReportTest, NoAnswerInFourTriesIsAFailedReport) {
  peers::Standin server({"--script", "report=close"});
  ASSERT_TRUE(server.ok());
  ServerRecord* record = CreateServerRecord(server.hostPort().c_str());
  ResetLogWithHeader("Audit\n");
  Family family;
  EXPECT_EQ(PostTestResults(record, "Speed", FamilyContent, nullptr, &family, nullptr), 0);
  EXPECT_EQ(server.Reports().size(), 4u);
  std::string log;
  CopyTestLogText(&log);
  EXPECT_NE(log.find("Failed to send report\n"), std::string::npos);
  DeleteServerRecord(record);
}

TEST_F(ReportTest, NoServerConfigurationMeansNoPost) {
  peers::Standin server({"--script", "jqnpass=status=404"});
  ASSERT_TRUE(server.ok());
  ServerRecord* record = CreateServerRecord(server.hostPort().c_str());
  Family family;
  EXPECT_EQ(PostTestResults(record, "Speed", FamilyContent, nullptr, &family, nullptr), 0);
  EXPECT_EQ(server.CountRequests("/tallyrun/TallyrunServer/report", "POST"), 0);
  EXPECT_EQ(PostTestResults(nullptr, "Speed", FamilyContent, nullptr, &family, nullptr), 0);
  DeleteServerRecord(record);
}

TEST_F(ReportTest, ATestLogLongerThanTheBufferArrivesWhole) {
  peers::Standin server;
  ASSERT_TRUE(server.ok());
  ServerRecord* record = CreateServerRecord(server.hostPort().c_str());
  ResetLogWithHeader("Audit\n");
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    char line[64];
    snprintf(line, sizeof line, "line %03d: a&b=c %%d +\xe9\n", i);
    expected += line;
    LogString(line);
  }
  ASSERT_GT(expected.size(), 3u * kReportBufferSize);
  Family family;
  ASSERT_EQ(PostTestResults(record, "Speed", FamilyContent, nullptr, &family, nullptr), 200);
  std::vector<peers::StandinReport> reports = server.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].lengthOk);
  std::string tail = ConsoleAndLog(reports[0].body);
  EXPECT_NE(tail.find(expected), std::string::npos);
  DeleteServerRecord(record);
}

TEST_F(ReportTest, ThreadCaptureIsTheLogOfThePostingThread) {
  peers::Standin server;
  ASSERT_TRUE(server.ok());
  ServerRecord* record = CreateServerRecord(server.hostPort().c_str());
  struct Run {
    ServerRecord* record;
    int32_t status = 0;
  } run{record};
  std::atomic<uint8_t> running{0};
  LogString("shared text only\n");
  StartEngineThread(
      [](void* a) -> void* {
        auto* r = static_cast<Run*>(a);
        RegisterThreadLog();
        LogString("captured by the test thread\n");
        Family family;
        r->status = PostTestResults(r->record, "Speed", FamilyContent, nullptr, &family, nullptr);
        UnregisterThreadLog();
        return nullptr;
      },
      &run, 1, &running);
  EXPECT_EQ(run.status, 200);
  std::vector<peers::StandinReport> reports = server.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].lengthOk);
  std::string tail = ConsoleAndLog(reports[0].body);
  EXPECT_NE(tail.find("captured by the test thread\n"), std::string::npos) << tail;
  EXPECT_EQ(tail.find("shared text only"), std::string::npos);
  DeleteServerRecord(record);
}

TEST_F(ReportTest, ReportLogFileGetsOneLinePerLoggedPart) {
  std::string dir = test_common::MakeTempDir("lpa-report");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  SetReportLogPattern("reports-%Y.log");
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  SocketRecord* connection = SocketAlloc();
  connection->descriptor = sv[0];
  SizedSections s{{5, 3}, {}};
  SendReportSectionLogged(connection, SizedSection, &s);
  SizedSections quiet{{4}, {}};
  SendReportSection(connection, SizedSection, &quiet);  // not logged
  SendReportSectionLogged(nullptr, SizedSection, &quiet);  // counting pass: not logged
  SocketClose(connection);
  close(sv[1]);
  ASSERT_EQ(chdir(cwd), 0);
  SetReportLogPattern(nullptr);
  char year[8];
  time_t now = time(nullptr);
  strftime(year, sizeof year, "%Y", localtime(&now));
  std::ifstream in(dir + "/reports-" + year + ".log", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "%y%m%d %H%M%S " is 14 characters, then the serial and ": ".
  ASSERT_GT(text.size(), 14u);
  std::string rest = text.substr(14);
  EXPECT_EQ(rest, std::string(GetSerialNumber()) + ": aaaaabbb\r\n");
  struct stat st;
  ASSERT_EQ(stat((dir + "/reports-" + year + ".log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::filesystem::remove_all(dir);
}

}  // namespace
