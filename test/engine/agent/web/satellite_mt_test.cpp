// The satellite router on a live engine web server in this process, with the stand-in as its
// parent: every route's exact answer, tickets, mode "no", bad input, a cached file that is
// dropped while it is being sent, and the engine's own HTTP speed test through the satellite
// with its report relayed to the parent.
#include "engine/agent/web/satellite.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/agent/servers/server_sessions.h"
#include "engine/agent/servers/tcp_speed_server.h"
#include "engine/agent/web/web_server.h"
#include "engine/measure/speed_api.h"
#include "engine/measure/speed_report.h"
#include "engine/measure/speed_test.h"
#include "engine/runtime/config_record.h"
#include "engine/runtime/log.h"
#include "engine/runtime/server_config.h"
#include "test/common/engine_log.h"
#include "test/common/loopback.h"
#include "test/common/wait.h"
#include "test/peers/standin.h"

namespace {

using test_common::ConnectLoopback;
using test_common::ReceiveText;
using test_common::SendAll;

constexpr int64_t kBigFileBytes = 6 * 1024 * 1024;

// ---- Pure pieces ----------------------------------------------------------------------------------

TEST(SatelliteParsers, ClientIpIsReplacedToTheEndOfItsLine) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"vqs.version=5\r\nvqs.clientip=1.1.1.1\r\nvqs.xfer=9\r\n", "vqs.version=5\r\nvqs.clientip=10.0.0.7\r\nvqs.xfer=9\r\n"},
      // LF-only lines keep the lines after the address.
      {"vqs.clientip=1.1.1.1\nvqs.xfer=9\n", "vqs.clientip=10.0.0.7\nvqs.xfer=9\n"},
      {"vqs.clientip=", "vqs.clientip=10.0.0.7"},
      {"a=1\nxvqs.clientip=5\nvqs.clientip=6\n", "a=1\nxvqs.clientip=5\nvqs.clientip=10.0.0.7\n"},
      {"no address here\n", "no address here\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(RewriteClientIp(c.text, "10.0.0.7"), c.want) << c.text;
}

TEST(SatelliteParsers, FileListEntries) {
  const char text[] =
      "file=/speed/a.html,size=12,getfrom=/tallyrun/files/a.html\r\n"
      "file=/b.jar\n"
      "file=/,size=3\n"
      "file=/with blank.gif,size=2,getfrom=/x\n"
      "file=/c.css,getfrom=/tallyrun/c.css?v=2,size=99999999999999999999\n";
  std::vector<SatelliteFileEntry> got;
  const int32_t n = ParseSatelliteFileList(text, static_cast<int32_t>(strlen(text)),
                                           [](const SatelliteFileEntry& e, void* a) {
                                             static_cast<std::vector<SatelliteFileEntry>*>(a)->push_back(e);
                                           },
                                           &got);
  ASSERT_EQ(n, 4);
  EXPECT_EQ(got[0].name, "speed/a.html");
  EXPECT_EQ(got[0].size, 12);
  EXPECT_EQ(got[0].getFrom, "tallyrun/files/a.html");
  EXPECT_EQ(got[1].name, "b.jar");
  EXPECT_EQ(got[1].size, 0);
  EXPECT_EQ(got[1].getFrom, "");
  EXPECT_EQ(got[2].name, "with blank.gif");  // skipped later by the fetch, not here
  EXPECT_EQ(got[3].getFrom, "tallyrun/c.css?v=2");
  EXPECT_LE(got[3].size, int64_t{1} << 41);  // a huge size is bounded, never overflows
}

TEST(SatelliteParsers, KeysNumbersAndRelayPaths) {
  EXPECT_EQ(SatelliteCacheKey("/tallyrun/speed/a.html?x=1"), "speed/a.html");
  EXPECT_EQ(SatelliteCacheKey("examples.css"), "examples.css");
  EXPECT_EQ(QueryNumber("testid=42", "testid=", -2), 42);
  EXPECT_EQ(QueryNumber("a=1&testid=-7&b", "testid=", -2), -7);
  EXPECT_EQ(QueryNumber("xtestid=5", "testid=", -2), -2);
  EXPECT_EQ(QueryNumber("testid=5x", "testid=", -2), -2);
  EXPECT_EQ(QueryNumber("testid=99999999999", "testid=", -2), -2);
  EXPECT_EQ(QueryNumber("testid=", "testid=", -2), -2);
  struct Relay {
    const char* rest;
    bool allowed;
  } relays[] = {
      {"plugin/route/applet/relookup?ip=1", true}, {"lpalog?x=1", true}, {"jqn/dvkupass?user=a", false},
      {"JQN/dvkupass", false}, {"admin/atr", false}, {"/admin/atr", false}, {"satellite/qvsslist", false},
      {"a/../jqn/x", false}, {"a#/../x", false}, {"a\\b", false}, {"a\rb", false}, {"jqnx/ok", true},
  };
  for (const Relay& r : relays) EXPECT_EQ(IsSatelliteRelayAllowed(r.rest), r.allowed) << r.rest;
  const std::string head = BuildReportRelayHead("tallyrun/TallyrunServer/report", "parent:81", "10.1.2.3", 10);
  EXPECT_EQ(head,
            "POST /tallyrun/TallyrunServer/report HTTP/1.1\r\nAccept: */*\r\nAccept-Language: en-us\r\n"
            "User-Agent: Mozilla/4.0 (Lumoprobe)\r\nHost: parent:81\r\nX-Forwarded-For: 10.1.2.3\r\n"
            "Content-type: text/plain\r\nContent-length: 23\r\nConnection: close\r\n\r\n&ip=10.1.2.3&");
}

TEST(SatelliteTickets, HoldOffFollowsTheLastGrantAndMaxRefuses) {
  SetTestDelay("3000");
  SetMaxTestDelay("8000");
  ResetTestTickets();
  const uint32_t granted = GetTicketsGranted();
  EXPECT_EQ(GrantTestTicket(""), 0);
  const int32_t second = GrantTestTicket("");
  EXPECT_GE(second, 2500);  // the first test's remaining time
  EXPECT_LE(second, 3000);
  // Hold-off (about 6000) plus this test's delay passes the maximum.
  EXPECT_EQ(GrantTestTicket(""), -1);
  // A client's own smaller limit refuses; its delaynext never exceeds the server's default.
  ResetTestTickets();
  EXPECT_EQ(GrantTestTicket("delaynext=999999"), 0);
  const int32_t clamped = GrantTestTicket("delaymax=5000");
  EXPECT_GE(clamped, 2500);
  EXPECT_LE(clamped, 3000);
  EXPECT_EQ(GrantTestTicket("delaymax=100"), -1);
  // A short delay of its own fits where the default would not.
  EXPECT_GE(GrantTestTicket("delaynext=0"), 0);
  EXPECT_EQ(GetTicketsGranted() - granted, 5u);
  // No maximum: everything is granted.
  SetMaxTestDelay("0");
  ResetTestTickets();
  EXPECT_EQ(GrantTestTicket(""), 0);
  EXPECT_GT(GrantTestTicket(""), 0);
  SetTestDelay("0");
  ResetTestTickets();
  // Bad texts leave the values.
  SetTestDelay("12x");
  EXPECT_EQ(GrantTestTicket(""), 0);
  EXPECT_EQ(GrantTestTicket(""), 0);
}

// ---- A live satellite -------------------------------------------------------------------------------

int32_t OpenPortHook(int32_t slot, const char* path) {
  const std::string text = std::string("openport:") + path;
  SendWebResponseCopy(slot, ".txt", text.data(), static_cast<int64_t>(text.size()));
  return 1;
}

class SatelliteLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test_common::FreshEngineLog();
    SetConfigDirectory(nullptr);
    parent_ = new peers::Standin({"--sat-file", "speed/page.html=<html>cached</html>", "--sat-file-size",
                                  "big.bin=" + std::to_string(kBigFileBytes), "--sat-header", "X-Standin: 1",
                                  "--xfer", "100000000000", "--relookup-name", "1.2.3.4=router.example"});
    ASSERT_TRUE(parent_->ok());
    FillParentServer(0x7F000001u, static_cast<uint16_t>(parent_->port()), nullptr, "127.0.0.1");
    ASSERT_EQ(FetchSatelliteConfig(GetParentServer()), 1);
    SetSatelliteServerMode(SERVER_MODE_ON);
    SetSatelliteMark("1", "127.0.0.1");
    SetHeaderHash("1");
    SetTcpSpeedHeadBuilder([](const char* statusLine, const char* name, int64_t length) {
      return FormatResponseHead(statusLine, nullptr, name, length);
    });
    InstallSatelliteWebHandlers();
    server_ = CreateWebServer(0, "127.0.0.1");
    ASSERT_NE(server_, nullptr);
    port_ = WaitWebServerActive(server_, 5000);
    ASSERT_NE(port_, 0);
    ASSERT_TRUE(test_common::WaitFor(20000, [] { return IsSatelliteCacheValid() && !IsSatelliteFetchRunning(); }));
  }
  static void TearDownTestSuite() {
    DeleteWebServer(server_);
    SetWebHandlers(WebHandlers{});
    ResetSatelliteCache();
    SetSatelliteServerMode(SERVER_MODE_OFF);
    delete parent_;
  }
  void SetUp() override {
    SetSatelliteServerMode(SERVER_MODE_ON);
    SetSatelliteOpenPortHandler(nullptr);
    SetSatelliteTraceHandler(nullptr);
  }

  static std::string Ask(const std::string& request, int ms = 5000) {
    int fd = ConnectLoopback(port_);
    if (fd < 0) return "<no connect>";
    SendAll(fd, request);
    std::string answer = ReceiveText(fd, ms);
    close(fd);
    return answer;
  }
  static std::string Get(const std::string& path, bool mozilla = false) {
    const std::string slash = path.compare(0, 7, "http://") == 0 ? "" : "/";
    return Ask("GET " + slash + path + " HTTP/1.1\r\nHost: x\r\n" + (mozilla ? "User-Agent: Mozilla/4.0 (Lumoprobe)\r\n" : "") +
               "\r\n");
  }
  static std::string Body(const std::string& answer) {
    const size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
  }
  static int Status(const std::string& answer) {
    return answer.compare(0, 9, "HTTP/1.1 ") == 0 ? atoi(answer.c_str() + 9) : 0;
  }

  static peers::Standin* parent_;
  static WebServerInstance* server_;
  static uint16_t port_;
};
peers::Standin* SatelliteLive::parent_ = nullptr;
WebServerInstance* SatelliteLive::server_ = nullptr;
uint16_t SatelliteLive::port_ = 0;

TEST_F(SatelliteLive, EveryRouteAnswersExactly) {
  SetSatelliteOpenPortHandler(OpenPortHook);
  const std::string parentHost = "127.0.0.1:" + std::to_string(parent_->port());
  enum Match { EXACT, PREFIX, CONTAINS, NONE };
  struct Row {
    const char* path;
    bool mozilla;
    int status;
    Match match;
    std::string body;
  } rows[] = {
      {"tallyrun/ipecho", false, 200, PREFIX, "127.0.0.1 Lumoprobe V"},
      {"tallyrun/TallyrunServer/vqs?testid=7", false, 200, CONTAINS, "vqs.clientip=127.0.0.1\r\n"},
      {"tallyrun/TallyrunServer/vqs?testid=7", false, 200, CONTAINS, "vqs.testid=7\r\n"},  // now cached
      {"tallyrun/TallyrunServer/vqs", false, 200, CONTAINS, "vqs.testid=-2\r\n"},
      {"tallyrun/TallyrunServer/jqnpass", true, 200, EXACT, "0123456789ABCDEF0123456789ABCDEF01234567"},
      {"tallyrun/TallyrunServer/jqnpass", false, 404, NONE, ""},
      {"tallyrun/TallyrunServer/ticket/ra", false, 404, NONE, ""},
      {"tallyrun/TallyrunServer/qmvcaps", true, 404, NONE, ""},
      {"tallyrun/TallyrunServer/other", true, 404, NONE, ""},
      {"tallyrun/plugin/speed/createupload", false, 200, PREFIX, "resultset="},
      {"tallyrun/plugin/speed/getupload?uploadid=1234", false, 404, NONE, ""},
      {"tallyrun/plugin/speed/getdownload?downloadid=99", false, 404, NONE, ""},
      {"tallyrun/plugin/speed/getdownload", false, 404, NONE, ""},
      {"tallyrun/plugin/firewall/openport?port=5000", false, 200, EXACT, "openport:plugin/firewall/openport?port=5000"},
      {"tallyrun/plugin/route/applet/trace?to=127.0.0.1", false, 404, NONE, ""},  // no route server here
      {"tallyrun/upload.bin", false, 403, EXACT, "Forbidden"},
      {"tallyrun/report.txt", false, 404, NONE, ""},
      {"tallyrun/report", false, 200, EXACT, "OK\r\n"},
      {"tallyrun/speed/page.html", false, 200, EXACT, "<html>cached</html>"},
      {"tallyrun/speed/page.html?nocache=1", false, 200, EXACT, "<html>cached</html>"},
      {"tallyrun/examples.css", false, 200, EXACT, "body { color: #123; }\n"},
      // Relayed to the parent, its answer copied back whole.
      {"tallyrun/plugin/route/applet/relookup?ip=1.2.3.4,5.6.7.8", false, 200, EXACT,
       "1.2.3.4,name=router.example\n5.6.7.8,name=host-5-6-7-8\nEOF\n"},
      {"tallyrun/nothing/there", false, 404, NONE, ""},
      {"tallyrun/jqn/dvkupass?user=a", false, 403, EXACT, "Forbidden"},
      {"tallyrun/admin/atr", false, 403, EXACT, "Forbidden"},
      {"tallyrun/satellite/qvsslist", false, 403, EXACT, "Forbidden"},
      {"styles_dvk.css", false, 200, PREFIX, "body {"},
      {"http://somehost/tallyrun/ipecho", false, 200, PREFIX, "127.0.0.1 Lumoprobe V"},
  };
  for (const Row& r : rows) {
    const std::string answer = Get(r.path, r.mozilla);
    EXPECT_EQ(Status(answer), r.status) << r.path << "\n" << answer;
    const std::string body = Body(answer);
    switch (r.match) {
      case EXACT: EXPECT_EQ(body, r.body) << r.path; break;
      case PREFIX: EXPECT_EQ(body.compare(0, r.body.size(), r.body), 0) << r.path << ": " << body; break;
      case CONTAINS: EXPECT_NE(body.find(r.body), std::string::npos) << r.path << ": " << body; break;
      case NONE: break;
    }
  }
  // The vqs page came once for test id 7 (the second answer was the cached copy).
  EXPECT_EQ(parent_->CountRequests("/tallyrun/TallyrunServer/vqs?satelliteid="), 3);  // 1 at start + ids 7, -2
  // The satellite's own answers carry the parent's header block; relayed ones are the parent's.
  EXPECT_NE(Get("tallyrun/ipecho").find("\r\nX-Standin: 1\r\n"), std::string::npos);
  // The report redirect names the parent; a path outside "tallyrun/" is closed unanswered.
  const std::string redirect = Get("tallyrun/db/report?id=5");
  EXPECT_EQ(Status(redirect), 302);
  EXPECT_NE(redirect.find("\r\nLocation: http://" + parentHost + "/tallyrun/db/report?id=5\r\n"), std::string::npos)
      << redirect;
  EXPECT_EQ(Get("etc/passwd"), "");
  // The ticket: "%08X,%d,%c".
  const std::string ticket = Body(Get("tallyrun/TallyrunServer/ticket/ra", true));
  ASSERT_EQ(ticket.size(), 12u) << ticket;
  EXPECT_EQ(ticket.substr(8), ",0,n");
  EXPECT_EQ(strspn(ticket.c_str(), "0123456789ABCDEF"), 8u);
}

TEST_F(SatelliteLive, ReportsAreRelayedWithTheClientAddress) {
  const size_t before = parent_->Reports().size();
  struct Row {
    std::string body;
  } rows[] = {{"a=1&b=2"}, {std::string(40000, 'x')}};  // a buffered body, then a streamed one
  for (const Row& r : rows) {
    const std::string answer = Ask("POST /tallyrun/TallyrunServer/report HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                   std::to_string(r.body.size()) + "\r\n\r\n" + r.body);
    EXPECT_EQ(Status(answer), 200) << answer.substr(0, 200);
    EXPECT_NE(Body(answer).find("vqsid="), std::string::npos);
  }
  const std::vector<peers::StandinReport> reports = parent_->Reports();
  ASSERT_EQ(reports.size(), before + 2);
  for (size_t i = 0; i < 2; ++i) {
    const peers::StandinReport& r = reports[before + i];
    EXPECT_TRUE(r.lengthOk);
    EXPECT_EQ(r.body, "&ip=127.0.0.1&" + rows[i].body);
    char stem[32];
    snprintf(stem, sizeof stem, "/report-%04zu.relay", before + i + 1);
    EXPECT_NE(test_common::ReadFile(parent_->stateDir() + stem).find("ip_ok=True"), std::string::npos);
  }
  // Management paths never reach the parent.
  EXPECT_EQ(Status(Ask("POST /tallyrun/jqn/x HTTP/1.1\r\nContent-Length: 1\r\n\r\nx")), 403);
  EXPECT_EQ(Status(Ask("POST /tallyrun/iforward HTTP/1.1\r\nContent-Length: 1\r\n\r\nx")), 404);
  EXPECT_EQ(parent_->Reports().size(), before + 2);
}

TEST_F(SatelliteLive, ModeNoAnswersOnlyIpecho) {
  SetSatelliteServerMode(SERVER_MODE_OFF);
  const int relayed = parent_->CountRequests("/tallyrun/plugin/route/applet/relookup");
  EXPECT_EQ(Status(Get("tallyrun/ipecho")), 200);
  for (const char* path : {"tallyrun/TallyrunServer/vqs?testid=7", "tallyrun/speed/page.html",
                           "tallyrun/plugin/speed/createupload", "tallyrun/plugin/route/applet/relookup?ip=1.2.3.4",
                           "tallyrun/report", "tallyrun/data.bin"})
    EXPECT_EQ(Status(Get(path, true)), 404) << path;
  EXPECT_EQ(Status(Ask("POST /tallyrun/TallyrunServer/report HTTP/1.1\r\nContent-Length: 3\r\n\r\na=1")), 404);
  EXPECT_EQ(Status(Get("styles_dvk.css")), 200);  // the web server's own files stay
  EXPECT_EQ(parent_->CountRequests("/tallyrun/plugin/route/applet/relookup"), relayed);
}

TEST_F(SatelliteLive, BadInputIsRefused) {
  struct Row {
    std::string request;
    int status;  // 0: closed without an answer
  } rows[] = {
      {"GET /tallyrun/TallyrunServer/vqs?testid=12abc HTTP/1.1\r\n\r\n", 200},  // read as no id
      {"GET /tallyrun/plugin/speed/getupload?uploadid=zz HTTP/1.1\r\n\r\n", 404},
      {"GET /tallyrun/plugin/speed/getdownload?downloadid=1ffffffffffffffffff HTTP/1.1\r\n\r\n", 404},
      {"GET /tallyrun/a/%2e%2e/jqn/dvkupass HTTP/1.1\r\n\r\n", 400},
      {"GET /tallyrun/a%2Fb HTTP/1.1\r\n\r\n", 400},
      {"GET /tallyrun/../jqn/x HTTP/1.1\r\n\r\n", 400},
      {"GET /tallyrun/Admin/atr HTTP/1.1\r\n\r\n", 403},
      {"GET /tallyrun//jqn//dvkupass HTTP/1.1\r\n\r\n", 403},
      {"GET /tallyrun/x\x01y HTTP/1.1\r\n\r\n", 400},
      {"GET /tallyrun/db/report\r\nSet-Cookie: a HTTP/1.1\r\n\r\n", 302},  // the line ends the path
      {"POST /tallyrun/TallyrunServer/report HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", 413},
      {"POST /tallyrun/TallyrunServer/report HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400},
      {"POST /tallyrun/iforward HTTP/1.1\r\nContent-Length: 20000\r\n\r\n", 413},
      {"PUT /tallyrun/ipecho HTTP/1.1\r\n\r\n", 405},
      {"GET /hack HTTP/1.1\r\n\r\n", 0},
  };
  for (const Row& r : rows) {
    const std::string answer = Ask(r.request, 3000);
    EXPECT_EQ(Status(answer), r.status) << r.request << "\n" << answer.substr(0, 300);
    if (r.status == 302) {
      EXPECT_EQ(answer.find("Set-Cookie: a"), std::string::npos);
    }
  }
}

TEST_F(SatelliteLive, CachedFileSurvivesEmptyingWhileBeingSent) {
  // A fresh cache: a mode change (as in the mode test) leaves it invalid until it is emptied.
  ResetSatelliteCache();
  SetSatelliteMark("fresh", "127.0.0.1");
  RefreshSatelliteCache();
  ASSERT_TRUE(test_common::WaitFor(20000, [] { return IsSatelliteCacheValid() && !IsSatelliteFetchRunning(); }));
  int fd = ConnectLoopback(port_, 4096);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, std::string("GET /tallyrun/big.bin HTTP/1.1\r\n\r\n")));
  std::string answer = ReceiveText(fd, 300, 4096);
  ASSERT_EQ(Status(answer), 200) << answer.substr(0, 200);
  // The cache goes away under the slow reader; its entry must stay whole until sent.
  ResetSatelliteCache();
  EXPECT_EQ(CountSatelliteCacheEntries(), 0);
  answer += ReceiveText(fd, 20000, 0);
  close(fd);
  const std::string body = Body(answer);
  ASSERT_EQ(static_cast<int64_t>(body.size()), kBigFileBytes);
  EXPECT_EQ(body.substr(0, 16), "0123456789abcdef");
  EXPECT_EQ(body.substr(body.size() - 16), std::string("0123456789abcdef").substr(0, 16));
  // The next refresh fetches it again.
  SetSatelliteMark("again", "127.0.0.1");
  RefreshSatelliteCache();
  EXPECT_TRUE(test_common::WaitFor(20000, [] { return IsSatelliteCacheValid() && !IsSatelliteFetchRunning(); }));
  EXPECT_EQ(Status(Get("tallyrun/speed/page.html")), 200);
}

// The engine's speed test over HTTP at the satellite: configuration, ticket, transfer and the
// report, which reaches the parent through the relay.
TEST_F(SatelliteLive, HttpSpeedTestBothWaysThroughTheSatellite) {
  const std::string satellite = "127.0.0.1:" + std::to_string(port_);
  const size_t reportsBefore = parent_->Reports().size();
  for (uint32_t direction : {SPEED_DOWNLOAD, SPEED_UPLOAD}) {
    SpeedTest* test = nullptr;
    ASSERT_EQ(CreateSpeedTest(direction, &test, satellite.c_str(), 2000, 0), 0);
    test->transport = SPEED_TRANSPORT_HTTP;
    SetSpeedTestSessions(test, 0, 1);
    SetSpeedTestRttCounts(test, 0, 0);
    EXPECT_EQ(StartSpeedTest(test, 1), 0) << "direction " << direction;
    uint32_t state = 0;
    GetSpeedTestStatus(test, &state);
    EXPECT_EQ(state, TEST_STATE_COMPLETE) << "direction " << direction << " error " << GetLastEngineError();
    uint32_t kbps = 0;
    EXPECT_EQ(GetSpeedTestBandwidth(test, &kbps, nullptr), 0);
    EXPECT_GT(kbps, 1000u) << "direction " << direction;
    uint32_t http = 0;
    GetSpeedTestHttpUsed(test, &http);
    EXPECT_EQ(http, 1u);
    DeleteSpeedTest(test);

    SpeedReport* report = nullptr;
    ASSERT_EQ(CreateSpeedReport(&report), 0);
    if (direction == SPEED_DOWNLOAD) SetSpeedReportDownResult(report, kbps, kbps, 0, 0, 0, nullptr, 0);
    else SetSpeedReportUpResult(report, kbps, kbps, 0, 0, 0, nullptr, 0);
    int32_t reportId = -1;
    EXPECT_EQ(SendSpeedTestReport(report, satellite.c_str(), nullptr, &reportId), 0);
    EXPECT_GE(reportId, 1000);
    DeleteSpeedReport(report);
  }
  const std::vector<peers::StandinReport> reports = parent_->Reports();
  ASSERT_EQ(reports.size(), reportsBefore + 2);
  for (size_t i = reportsBefore; i < reports.size(); ++i) {
    EXPECT_TRUE(reports[i].lengthOk);
    EXPECT_EQ(reports[i].body.compare(0, 14, "&ip=127.0.0.1&"), 0);
  }
  // The client asked the satellite for its configuration and ticket, never the parent.
  EXPECT_EQ(parent_->CountRequests("/tallyrun/TallyrunServer/ticket"), 0);
  EXPECT_EQ(parent_->CountRequests("/tallyrun/data.bin"), 0);
}

}  // namespace

namespace {

// The body bytes that arrive with the uploadtest head count like every later byte.
TEST_F(SatelliteLive, UploadBytesReadWithTheHeadAreCounted) {
  int fd = ConnectLoopback(port_);
  ASSERT_GE(fd, 0);
  const std::string first(5000, 'a'), rest(20000, 'b');
  ASSERT_TRUE(SendAll(fd, "POST /tallyrun/llplugin/speed/uploadtest?uploadid=5a7e&to=1000 HTTP/1.1\r\nHost: x\r\n"
                          "Content-Length: 1000000\r\n\r\n" + first));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(SendAll(fd, rest));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string report = Body(Get("tallyrun/plugin/speed/getupload?uploadid=5a7e"));
  close(fd);
  ASSERT_EQ(report.compare(0, 4, "len="), 0) << report;
  uint64_t total = 0;
  for (size_t at = report.find('\n'); at != std::string::npos && at + 1 < report.size(); at = report.find('\n', at + 1)) {
    const size_t comma = report.find(',', at);
    if (comma != std::string::npos) total += strtoull(report.c_str() + comma + 1, nullptr, 10);
  }
  // Without the first piece at most the second would be counted.
  EXPECT_GT(total, rest.size());
  EXPECT_LE(total, first.size() + rest.size());
}

}  // namespace

namespace {

// The log-in requirement is a setting, off unless asked for; on, a protected cached page sends
// the client to the log-in page with a fresh uid cookie.
TEST_F(SatelliteLive, LoginGateOnlyWhenRequired) {
  SetSatelliteProtectedPathCheck([](const char* path) { return strncmp(path, "speed/", 6) == 0; });
  EXPECT_EQ(Status(Get("tallyrun/speed/page.html")), 200);
  SetSatelliteLoginRequired(true);
  const std::string answer = Get("tallyrun/speed/page.html");
  EXPECT_EQ(Status(answer), 302) << answer;
  EXPECT_NE(answer.find("\r\nLocation: /tallyrun/login\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\nSet-Cookie: uid="), std::string::npos);
  EXPECT_EQ(Status(Get("tallyrun/examples.css")), 200);  // not protected
  SetSatelliteLoginRequired(false);
  SetSatelliteProtectedPathCheck(nullptr);
  EXPECT_EQ(Status(Get("tallyrun/speed/page.html")), 200);
}

}  // namespace

namespace {

// Fetches and relays of many clients at once each hold their own slot; every client gets its
// own answer.
TEST_F(SatelliteLive, ParallelFetchesAndRelaysAnswerEachClient) {
  constexpr int kClients = 24;
  std::vector<std::string> answers(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([i, &answers] {
      const std::string path = i % 2 == 0 ? "tallyrun/TallyrunServer/vqs?testid=" + std::to_string(1000 + i)
                                          : "tallyrun/plugin/route/applet/relookup?ip=10.0.0." + std::to_string(i);
      answers[i] = Get(path);
    });
  }
  for (std::thread& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(Status(answers[i]), 200) << i;
    const std::string want = i % 2 == 0 ? "vqs.testid=" + std::to_string(1000 + i) + "\r\n"
                                        : "10.0.0." + std::to_string(i) + ",name=";
    EXPECT_NE(Body(answers[i]).find(want), std::string::npos) << i << ": " << answers[i];
  }
  EXPECT_TRUE(test_common::WaitFor(2000, [] { return CountWebConnections() == 0; }));
}

}  // namespace
