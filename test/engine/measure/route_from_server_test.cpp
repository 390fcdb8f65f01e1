// The route traced by the server, against the stand-in's scripted answers (odd splits, an error
// line, a cut answer), the report it posts, and the relookup of hop names on one kept-alive
// connection during a local trace.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/measure/route_api.h"
#include "engine/measure/route_test.h"
#include "engine/runtime/log.h"
#include "test/common/form_body.h"
#include "test/netns/netns.h"
#include "test/peers/standin.h"

namespace {

const std::string kRoute =
    "route=127.0.0.1,agent,127.0.0.1,3,1;10.9.0.1;2;1;3;-1;0;gw;AS1 X;Paris;0,"
    "2;10.9.0.2;5;4;6;-1;25;-;-;-;184,950;127.0.0.1;0;0;1;-1;0;-;-;-;0,";
const std::string kBody = "percent=5\\r\\ndnstime=3\\r\\n" + kRoute + "\\r\\npercent=90\\r\\neof=OK\\r\\n";

struct RunResult {
  uint32_t state = 0;
  int32_t error = 0;
  int32_t hops = 0;
  int32_t reportId = -1;
  int32_t loss2 = -1;
  int32_t avg3 = -1;
};

RunResult RunFromServer(peers::Standin& server) {
  RunResult r;
  RouteTest* t = nullptr;
  EXPECT_EQ(CreateRouteTest(&t, "sid", "", server.hostPort().c_str(), 3, 2000, 1000, 4, -1), 0);
  SetRouteTestFromServer(t, server.hostPort().c_str());
  StartRouteTest(t, 1);
  GetRouteTestStatus(t, &r.state);
  r.error = GetRouteTestError(t);
  GetRouteTestHopCount(t, &r.hops);
  GetRouteTestReportId(t, &r.reportId);
  GetRouteTestHopLoss(t, 1, &r.loss2);
  GetRouteTestHopAvgMs(t, 2, &r.avg3);
  DeleteRouteTest(t);
  return r;
}

TEST(RouteFromServer, ScriptedAnswers) {
  InitLogBuffer(0);
  struct Case {
    const char* name;
    std::string script;
    uint32_t state;
    int32_t error;
    int32_t hops;
  };
  const std::vector<Case> cases = {
      {"whole", "trace=nolength;body=" + kBody, TEST_STATE_COMPLETE, ERR_NO_DATA, 3},
      {"byte by byte", "trace=split=1;body=" + kBody, TEST_STATE_COMPLETE, ERR_NO_DATA, 3},
      {"odd pieces", "trace=split=7;gap=5;body=" + kBody, TEST_STATE_COMPLETE, ERR_NO_DATA, 3},
      {"error line", "trace=body=" + kRoute + "\\r\\nerror=ERRDNS\\r\\n", TEST_STATE_FAILED, ERR_DNS_LOOKUP, 3},
      {"raw socket error", "trace=body=error=ERRRAN\\r\\n", TEST_STATE_FAILED, ERR_SOCKET_OPEN, 0},
      {"no eof", "trace=nolength;body=" + kRoute + "\\r\\npercent=50\\r\\n", TEST_STATE_FAILED, ERR_INVALID_PARAM, 3},
      {"server error", "trace=status=500", TEST_STATE_FAILED, ERR_SERVER_UNREACHABLE, 0},
  };
  for (const Case& c : cases) {
    peers::Standin server({"--script", c.script});
    ASSERT_TRUE(server.ok()) << c.name;
    const RunResult r = RunFromServer(server);
    EXPECT_EQ(r.state, c.state) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(r.hops, c.hops) << c.name;
    if (c.hops == 3) {
      EXPECT_EQ(r.loss2, 250) << c.name;
      EXPECT_EQ(r.avg3, 0) << c.name << ": a sub-ms target hop still counts";
    }
    const std::vector<peers::StandinReport> reports = server.Reports();
    if (c.state == TEST_STATE_COMPLETE) {
      ASSERT_EQ(reports.size(), 1u) << c.name;
      EXPECT_TRUE(reports[0].lengthOk) << c.name;
      EXPECT_EQ(r.reportId, 1000) << c.name;
      const std::string& body = reports[0].body;
      EXPECT_EQ(test_common::FormValue(body, "route.hops"), "3") << c.name;
      EXPECT_EQ(test_common::FormValue(body, "route.ipfrom"), "127.0.0.1") << c.name;
      EXPECT_EQ(test_common::FormValue(body, "route.endms"), "0") << c.name;
      EXPECT_EQ(test_common::FormValue(body, "detail.nname"), "gw,-,-,") << c.name;
      EXPECT_EQ(test_common::FormValue(body, "detail.loss"), "0,25,0,") << c.name;
      ASSERT_GE(server.CountRequests("/tallyrun/plugin/route/applet/trace?proto=2&url=127.0.0.1&dh=127.0.0.1&pph=3&pt=2000&nh=0&nhr=4&ppn=4&nt=1000&al=true&vexa=false&tspec=-3"), 1) << c.name;
    } else {
      EXPECT_TRUE(reports.empty()) << c.name;
    }
  }
}

TEST(RouteFromServer, InvalidTargetIsRefusedWithoutLookup) {
  peers::Standin server({"--script", "trace=nolength;body=" + kBody});
  ASSERT_TRUE(server.ok());
  RouteTest* t = nullptr;
  ASSERT_EQ(CreateRouteTest(&t, "sid", "bad name;x", server.hostPort().c_str(), 3, 2000, 1000, 4, -1), 0);
  SetRouteTestFromServer(t, server.hostPort().c_str());
  StartRouteTest(t, 1);
  uint32_t state = 0;
  GetRouteTestStatus(t, &state);
  EXPECT_EQ(state, TEST_STATE_FAILED);
  EXPECT_EQ(GetRouteTestError(t), ERR_DNS_LOOKUP);
  EXPECT_EQ(server.CountRequests("/tallyrun/plugin/route/applet/trace"), 0);
  DeleteRouteTest(t);
}

TEST(RouteRelookup, NamesFromTheServerDuringALocalTrace) {
  if (!netns::IsRoot()) GTEST_SKIP() << "needs root (ICMP)";
  InitLogBuffer(0);
  peers::Standin server;
  ASSERT_TRUE(server.ok());
  RouteTest* t = nullptr;
  ASSERT_EQ(CreateRouteTest(&t, "sid", "127.0.0.1", server.hostPort().c_str(), 2, 2000, 1500, 4, -1), 0);
  StartRouteTest(t, 1);
  uint32_t state = 0;
  GetRouteTestStatus(t, &state);
  EXPECT_EQ(state, TEST_STATE_COMPLETE);
  char name[64] = {0}, whois[64] = {0}, geo[64] = {0};
  EXPECT_EQ(GetRouteTestHopName(t, 0, name, sizeof name), 0);
  GetRouteTestHopWhois(t, 0, whois, sizeof whois);
  GetRouteTestHopGeo(t, 0, geo, sizeof geo);
  EXPECT_STREQ(name, "hop-127-0-0-1.standin");
  EXPECT_STREQ(whois, "AS64500 Stand-in  Ltd");
  EXPECT_STREQ(geo, "Testville");
  EXPECT_EQ(server.CountRequests("/tallyrun/plugin/route/applet/relookup?&detail.ips=127.0.0.1%2C"), 1);
  const std::vector<peers::StandinReport> reports = server.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(test_common::FormValue(reports[0].body, "detail.nname"), "hop-127-0-0-1.standin,");
  EXPECT_EQ(test_common::FormValue(reports[0].body, "route.ipto"), "127.0.0.1");
  DeleteRouteTest(t);
}

}  // namespace
