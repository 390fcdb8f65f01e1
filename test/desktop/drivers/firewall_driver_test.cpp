// The firewall driver: its parse of the page's port list, progress and summaries on a handle
// set up by hand, and end to end through a WebSocket page against the responder and the
// stand-in in a namespace.
#include "desktop/drivers/firewall_driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "desktop/server/dispatcher.h"
#include "desktop/server/page_session.h"
#include "desktop/server/web_server.h"
#include "desktop/shell/agent.h"
#include "desktop/drivers/test_runner.h"
#include "engine/measure/firewall_test.h"
#include "engine/runtime/log.h"
#include "test/common/page_client.h"
#include "test/common/temp_dir.h"
#include "test/engine/measure/firewall_fixture.h"
#include "test/desktop/drivers/page_run.h"

namespace {

using pagerun::DrivePage;
using pagerun::StartsWith;

using Lines = std::vector<std::string>;

class FirewallDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_common::EnterWorkDir("lpa-firewall-driver-test");
    InitLogBuffer(0);
  }
  // A driver with the request text, Init run; its result in *rc.
  std::unique_ptr<CFirewallTest> Driver(const std::string& query, int* rc) {
    TestRequest request;
    request.text = "testtype=firewall&" + query;
    auto driver = std::make_unique<CFirewallTest>(request);
    *rc = driver->Init("sid1");
    return driver;
  }
};

const FirewallPortRange* RangeAt(FirewallTestHandle* h, int i) {
  const FirewallPortRange* r = h->ranges;
  for (; i > 0 && r != nullptr; --i) r = r->next;
  return r;
}

TEST_F(FirewallDriverTest, PortListsBecomeRangesCountsAndNames) {
  int rc = 0;
  auto d = Driver("testports=80/81/tcp/2+5000/5000/udp/1/3000/yes", &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(d->PortsToTest(), 3);
  EXPECT_EQ(d->GetStartText(), "ptbt=3");
  EXPECT_EQ(d->PortNames(), (Lines{"80 TCP", "81 TCP", "5000 UDP"}));
  EXPECT_EQ(d->LastBlockIndex(), 1);
  const FirewallPortRange* tcp = RangeAt(d->Handle(), 0);
  const FirewallPortRange* udp = RangeAt(d->Handle(), 1);
  ASSERT_NE(udp, nullptr);
  EXPECT_EQ(tcp->udp, 0);
  EXPECT_EQ(tcp->probes, 2);
  EXPECT_EQ(tcp->timeoutMs, 2000u);
  EXPECT_EQ(udp->udp, 1);
  EXPECT_EQ(udp->firstPort, 5000);
  EXPECT_EQ(udp->timeoutMs, 3000u);
  EXPECT_EQ(udp->timeoutCheck, 1);

  struct Case {
    const char* list;
    int64_t ports;
    int32_t first, last, probes;
    bool udp;
    const char* host;
  } cases[] = {
      {"90/80/tcp/1", 11, 80, 90, 1, false, nullptr},
      {"80", 1, 80, 80, 80, true, nullptr},  // every field reads "80": UDP, 80 probes
      {"5/0/TCP/1", 1, 5, 5, 1, false, nullptr},
      {"0/3/tcp/1", 3, 0, 3, 1, false, nullptr},  // port 0 is neither counted nor named
      {"65534/70000/udp/1", 2, 65534, 70000, 1, true, nullptr},
      {"443/443/tcp/3/5000/no/host-1.example", 1, 443, 443, 3, false, "host-1.example"},
      {"7/7/Tcp/1/100/yes", 1, 7, 7, 1, true, nullptr},  // only "tcp" or "TCP" is TCP
      {"7/7/tcp/x", 1, 7, 7, 0, false, nullptr},
  };
  for (const Case& c : cases) {
    d = Driver(std::string("testports=") + c.list, &rc);
    ASSERT_EQ(rc, 0) << c.list;
    EXPECT_EQ(d->PortTotal(), c.ports) << c.list;
    const FirewallPortRange* r = RangeAt(d->Handle(), 0);
    ASSERT_NE(r, nullptr) << c.list;
    EXPECT_EQ(r->firstPort, c.first) << c.list;
    EXPECT_EQ(r->lastPort, c.last) << c.list;
    EXPECT_EQ(r->probes, c.probes) << c.list;
    EXPECT_EQ(r->udp, c.udp ? 1 : 0) << c.list;
    EXPECT_STREQ(r->targetHost, c.host) << c.list;
  }
  // A five-field block ignores its time-out.
  EXPECT_EQ(ParseFirewallBlock("1/2/tcp/1/3000").timeoutMs, 0);
  EXPECT_EQ(ParseFirewallBlock("1/2/tcp/1/3000/no").timeoutMs, 3000);
  EXPECT_EQ(ParseFirewallBlock("1/2/tcp/1/3000/no/a/b").targetHost, "a/b");

  // Out of the page's bounds: the -15 message, no test.
  for (const char* list : {"1/2/tcp/301", "1/2/tcp/-1", "1/2/tcp/1/120001/no", "1/200000/tcp/1",
                           "1/65535/tcp/1+1/65535/udp/1+1/10/tcp/1", "1/2/tcp/1/100/no/a;b",
                           "1/2/tcp/1/100/no/h:80", "1/99999999999999/tcp/1"}) {
    d = Driver(std::string("testports=") + list, &rc);
    EXPECT_EQ(rc, ERR_INVALID_PARAM) << list;
  }
  // No block at all: a test without ranges.
  d = Driver("testports=+", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(d->PortsToTest(), 0);
  EXPECT_EQ(d->LastBlockIndex(), -1);
}

TEST_F(FirewallDriverTest, ProgressSummariesAndPortStatusText) {
  int rc = 0;
  auto d = Driver("testports=1/3/tcp/1", &rc);
  ASSERT_EQ(rc, 0);
  FirewallTestHandle* h = d->Handle();
  EXPECT_EQ(d->GetProgress(), 0);
  h->openPorts.store(1);
  EXPECT_EQ(d->GetProgress(), 33);
  EXPECT_EQ(d->GetResultSummary(), "po=1&pb=0&info=2 TCP&tgt=&tpp=1");

  d = Driver("testports=1/300/udp/1", &rc);
  h = d->Handle();
  h->openPorts.store(200);
  h->blockedPorts.store(99);
  EXPECT_EQ(d->GetProgress(), 99);  // never 100 before the last port
  h->blockedPorts.store(100);
  EXPECT_EQ(d->GetProgress(), 100);

  // The report ids come with the summary after 101 and after 201 posted ranges.
  std::string list = "testports=1/1/tcp/1";
  for (int i = 2; i <= 250; ++i) list += "+" + std::to_string(i) + "/" + std::to_string(i) + "/tcp/1";
  d = Driver(list, &rc);
  ASSERT_EQ(rc, 0);
  h = d->Handle();
  h->state.store(TEST_STATE_TESTING);
  std::vector<FirewallPortRange*> ranges;
  for (FirewallPortRange* r = h->ranges; r != nullptr; r = r->next) ranges.push_back(r);
  ASSERT_EQ(ranges.size(), 250u);
  int carried = 0;
  std::vector<int> when;
  for (int posted = 1; posted <= 250; ++posted) {
    ranges[static_cast<size_t>(posted - 1)]->reportId.store(static_cast<uint32_t>(5000 + posted));
    h->openPorts.store(static_cast<uint32_t>(posted));
    for (int poll = 0; poll < 3; ++poll) {
      const std::string s = d->GetResultSummary();
      if (s.find("&blk=comp&vqsids=") != std::string::npos) {
        ++carried;
        when.push_back(posted);
        if (posted == 101) {
          std::string ids = "5001";
          for (int i = 2; i <= 101; ++i) ids += "|" + std::to_string(5000 + i);
          EXPECT_NE(s.find("&blk=comp&vqsids=" + ids), std::string::npos);
          EXPECT_EQ(s.substr(s.size() - 4), "5101");
        }
      }
    }
  }
  EXPECT_EQ(carried, 2);
  EXPECT_EQ(when, (std::vector<int>{101, 201}));

  // The port status text once the test is complete.
  d = Driver("testports=80/80/tcp/1+443/443/tcp/1+5000/5000/udp/1", &rc);
  h = d->Handle();
  for (FirewallPortRange* r = h->ranges; r != nullptr; r = r->next) {
    r->answerTimes = static_cast<int32_t*>(malloc(sizeof(int32_t)));
    r->answerCount = 1;
    r->answerTimes[0] = r->udp ? -1 : 7;
  }
  EXPECT_EQ(d->BuildPortStatusText(), "op=&bp=&popen=0&pblock=0");  // not complete
  h->state.store(TEST_STATE_COMPLETE);
  EXPECT_EQ(d->BuildPortStatusText(), "op=80:TCP;443:TCP&bp=5000:UDP&popen=2&pblock=1");
  h->state.store(TEST_STATE_INITIALISING);
}

// ---- Through a page ----

Lines RunPage(LPBTestInstance* dispatcher, const std::string& request, int deadlineMs) {
  Lines all;
  DrivePage(dispatcher, request, deadlineMs, [&all](const std::string& text) {
    all.push_back(text);
    return !StartsWith(text, "%%030100012001020000");
  });
  return all;
}

TEST_F(FirewallDriverTest, PageRunsATestAgainstTheResponder) {
  firewall_bed::Bed bed;
  if (std::string why = bed.Start(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(bed.Open(5001, 5002, false));
  ASSERT_TRUE(bed.Open(6001, 6001, true));
  ASSERT_TRUE(bed.Rule("tcp dport 5002 drop"));
  ClearSessionsForTest();
  ClearDefaultTestServerSetting();
  ReportToTestServer.store(1);
  SetTestStatusCodes("00", "00");
  SetTestRunnerStarter(StartTestRunner);
  LPBTestInstance dispatcher;
  const Lines all = RunPage(&dispatcher,
                            "testtype=firewall&sid=pg1&testto=" + bed.server() +
                                "&testports=5001/5002/tcp/2/600/no+6001/6002/udp/1/600/no&groupid=-1",
                            60000);
  SetTestRunnerStarter(nullptr);
  ClearSessionsForTest();

  std::string joined;
  for (const std::string& l : all) joined += l + "\n";
  Lines shape;
  std::string progressSeen;
  for (const std::string& t : all) {
    if (t == "Firewall test created" || StartsWith(t, "Test Params: ")) shape.push_back(t.substr(0, 13));
    if (StartsWith(t, "%%010100010100020000")) shape.push_back("start " + t.substr(20));
    // The run loop's progress reaches 100 with the last port, before the final summary.
    const bool summary = t.find("&blk=comp") != std::string::npos;
    if (StartsWith(t, "%%010100010401020023") && !summary) progressSeen += t.substr(20) + "\n";
    if (StartsWith(t, "%%010100010401020023100") && summary) shape.push_back("done " + t.substr(23));
    if (StartsWith(t, "%%010100010701020000")) shape.push_back("results " + t.substr(20));
    if (StartsWith(t, "%%010100015001020000&ad=")) shape.push_back("audit");
    if (StartsWith(t, "%%030100012001020000")) shape.push_back("report " + t.substr(20));
  }
  const Lines want = {"Firewall test",
                      "Test Params: ",
                      "start ptbt=4",
                      "done po=2&pb=2&blk=comp&vqsids=1000|1001",
                      "results op=5001:TCP;6001:UDP&bp=5002:TCP;6002:UDP&popen=2&pblock=2",
                      "audit",
                      "report &repid=1001"};
  EXPECT_EQ(shape, want) << joined;
  // The dropped port waits its 600 ms: long enough to be seen as the next port (1 of 4 done).
  EXPECT_NE(progressSeen.find("025po=1&pb=0&info=5002 TCP&tgt=&tpp=2"), std::string::npos) << progressSeen;
  EXPECT_EQ(bed.Reports().size(), 2u);
}

}  // namespace
