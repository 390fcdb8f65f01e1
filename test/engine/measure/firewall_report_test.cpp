// The firewall test's pieces without a network: ranges, blocked lists, report sections, task
// parameters, request texts and probe datagrams.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/measure/firewall_probe.h"
#include "engine/measure/firewall_test.h"
#include "engine/runtime/log.h"
#include "engine/runtime/socket.h"

namespace {

struct Handle {
  FirewallTestHandle* h = nullptr;
  Handle() { EXPECT_EQ(CreateFirewallTest(&h, "127.0.0.1:1", nullptr, -1), 0); }
  ~Handle() { DeleteFirewallTest(h); }
  FirewallPortRange* Range(int i) {
    FirewallPortRange* r = h->ranges;
    for (; i > 0 && r != nullptr; --i) r = r->next;
    return r;
  }
};

// Gives the range its answer times: answered(port, probe) says which probes answered (time
// 10 + probe).
template <typename Fn>
void Answer(FirewallPortRange* r, Fn answered) {
  const int64_t ports = static_cast<int64_t>(r->lastPort) - r->firstPort + 1;
  r->answerCount = ports * r->probes;
  free(r->answerTimes);
  r->answerTimes = static_cast<int32_t*>(malloc(sizeof(int32_t) * (r->answerCount + 1)));
  r->open = r->blocked = 0;
  for (int64_t i = 0; i < ports; ++i) {
    bool any = false;
    for (int32_t k = 0; k < r->probes; ++k) {
      const bool yes = answered(static_cast<int32_t>(r->firstPort + i), k);
      r->answerTimes[i * r->probes + k] = yes ? 10 + k : -1;
      any = any || yes;
    }
    if (r->firstPort + i >= 1 && r->firstPort + i <= 65535) (any ? r->open : r->blocked)++;
  }
}

// The report body as it goes out (the common head and the log tail included).
std::string Body(FirewallTestHandle* h, FirewallPortRange* r) {
  h->currentRange = r;
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  SocketRecord* record = SocketAlloc();
  record->descriptor = sv[0];
  const int32_t counted = FirewallReportContent(nullptr, h);
  const int32_t sent = FirewallReportContent(record, h);
  EXPECT_EQ(counted, sent);
  SocketClose(record);
  std::string body;
  char chunk[4096];
  ssize_t n;
  while ((n = read(sv[1], chunk, sizeof chunk)) > 0) body.append(chunk, static_cast<size_t>(n));
  close(sv[1]);
  EXPECT_EQ(static_cast<int32_t>(body.size()), sent);
  return body;
}

std::string Between(const std::string& body, const std::string& key) {
  const size_t at = body.find("&" + key + "=");
  if (at == std::string::npos) return "<none>";
  const size_t start = at + key.size() + 2;
  return body.substr(start, body.find('&', start) - start);
}

TEST(FirewallRanges, AddNormalisesAndBounds) {
  Handle t;
  EXPECT_EQ(AddFirewallTestPorts(t.h, 0, 90, 80, 1), 0);
  EXPECT_EQ(AddFirewallTestPorts(t.h, 1, 443, 0, 2), 0);
  EXPECT_EQ(AddFirewallTestPortsWithCheck(t.h, 1, 5000, 5000, 1, 0, 7), 0);
  EXPECT_EQ(AddFirewallTestPortsToHost(t.h, 0, 22, 23, 1, 500, "host-1.example"), 0);
  ASSERT_EQ(t.h->rangeCount, 4u);
  EXPECT_EQ(t.Range(0)->firstPort, 80);
  EXPECT_EQ(t.Range(0)->lastPort, 90);
  EXPECT_EQ(t.Range(1)->firstPort, 443);
  EXPECT_EQ(t.Range(1)->lastPort, 443);
  EXPECT_EQ(t.Range(2)->timeoutMs, 2000u);
  EXPECT_EQ(t.Range(2)->timeoutCheck, 1);
  EXPECT_STREQ(t.Range(3)->targetHost, "host-1.example");
  EXPECT_EQ(t.h->totalProbes, 11u + 2u + 1u + 2u);

  struct Bad {
    int32_t first, last, probes, timeout;
    const char* host;
  } bad[] = {
      {1, 2, 301, 100, nullptr},          {1, 2, -1, 100, nullptr},
      {1, 2, 1, 120001, nullptr},         {1, 2, 1, 100, "a;b"},
      {1, 2, 1, 100, "http://x/"},        {1, 200000, 1, 100, nullptr},
      {INT32_MIN, INT32_MAX, 1, 100, nullptr},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(AddFirewallTestPortRange(t.h, 0, b.first, b.last, b.probes, b.timeout, 0, b.host),
              ERR_INVALID_PARAM)
        << b.first << " " << b.probes << " " << b.timeout;
  }
  // The sum over all ranges is bounded too.
  EXPECT_EQ(AddFirewallTestPorts(t.h, 0, 1, 65535, 0), 0);
  EXPECT_EQ(AddFirewallTestPorts(t.h, 1, 1, 131072 - 65535 - 15, 0), 0);  // exactly the bound
  EXPECT_EQ(AddFirewallTestPorts(t.h, 1, 1, 1, 0), ERR_INVALID_PARAM);
  EXPECT_EQ(t.h->rangeCount, 6u);

  EXPECT_EQ(AddFirewallTestPorts(nullptr, 0, 1, 2, 1), ERR_INVALID_HANDLE);
  uint32_t state = 9;
  EXPECT_EQ(GetFirewallTestStatus(nullptr, &state), ERR_INVALID_HANDLE);
  EXPECT_EQ(state, 0u);
  int32_t status = 0;
  EXPECT_EQ(GetFirewallTestPortStatus(t.h, 80, 0, &status), ERR_TEST_BUSY);  // state 1
  EXPECT_EQ(GetFirewallTestRangeReportId(t.h, -1, nullptr), ERR_INVALID_PARAM);
  EXPECT_EQ(GetFirewallTestRangeReportId(t.h, 6, nullptr), ERR_INVALID_PARAM);
  const char* text = "x";
  EXPECT_EQ(GetFirewallTestBlockedPorts(t.h, 0, &text), ERR_TEST_BUSY);
  EXPECT_EQ(text, nullptr);
}

TEST(FirewallRanges, BlockedLists) {
  struct Case {
    const char* name;
    int32_t first, last, probes;
    bool (*answered)(int32_t port, int32_t probe);
    std::string want;
  } cases[] = {
      {"runs", 10, 20, 2, [](int32_t p, int32_t) { return p >= 13 && p <= 19; }, "10:12,20,"},
      {"second probe counts", 80, 81, 2, [](int32_t p, int32_t k) { return p == 80 && k == 1; },
       "81,"},
      {"all open", 5000, 5002, 2, [](int32_t, int32_t) { return true; }, ""},
      {"no probes", 7, 9, 0, [](int32_t, int32_t) { return true; }, "7:9,"},
      {"ports outside", -2, 2, 1, [](int32_t, int32_t) { return false; }, "1:2,"},
  };
  for (const Case& c : cases) {
    Handle t;
    ASSERT_EQ(AddFirewallTestPorts(t.h, 0, c.first, c.last, c.probes), 0) << c.name;
    Answer(t.Range(0), c.answered);
    BuildBlockedList(t.Range(0));
    EXPECT_EQ(std::string(t.Range(0)->blockedText), c.want) << c.name;
    EXPECT_EQ(t.Range(0)->blockedLength, c.want.size()) << c.name;
  }
  // 300 ports alternating: the first 101 blocked ports and no more.
  Handle t;
  ASSERT_EQ(AddFirewallTestPorts(t.h, 0, 1000, 1299, 1), 0);
  Answer(t.Range(0), [](int32_t p, int32_t) { return p % 2 == 1; });
  BuildBlockedList(t.Range(0));
  std::string want;
  for (int i = 0; i < 101; ++i) want += std::to_string(1000 + 2 * i) + ",";
  EXPECT_EQ(std::string(t.Range(0)->blockedText), want);
}

TEST(FirewallReport, SectionsOfARange) {
  InitLogBuffer(0);
  Handle t;
  ASSERT_EQ(AddFirewallTestPorts(t.h, 1, 5000, 5002, 2), 0);
  ASSERT_EQ(AddFirewallTestPorts(t.h, 0, 80, 81, 2), 0);
  ASSERT_EQ(AddFirewallTestPorts(t.h, 0, 443, 443, 300), 0);
  ASSERT_EQ(AddFirewallTestPorts(t.h, 0, 2000, 2100, 1), 0);

  // UDP 5000-5002, everything answered: two times per port, no blocked list or marker.
  FirewallPortRange* udp = t.Range(0);
  Answer(udp, [](int32_t, int32_t) { return true; });
  BuildBlockedList(udp);
  t.h->openPorts.store(3);
  std::string body = Body(t.h, udp);
  EXPECT_NE(body.find("&firewall.avgresponse=10.5&firewall.maxresponse=11&firewall.minresponse=10"
                      "&firewall.ports=5000-5002&firewall.tpopen=3&firewall.tpblock=0"
                      "&firewall.popen=3&firewall.pblock=0&firewall.protocol=udp"
                      "&detail.times=p=5000U,10,11,p=5001U,10,11,p=5002U,10,11"),
            std::string::npos)
      << body;
  EXPECT_EQ(body.find("pblocklist"), std::string::npos);
  EXPECT_EQ(body.find("&detail.pblock="), std::string::npos);

  // TCP 80 and 81, only 80 answered (12 and 15 ms): the example of the times section.
  FirewallPortRange* tcp = t.Range(1);
  Answer(tcp, [](int32_t p, int32_t) { return p == 80; });
  tcp->answerTimes[0] = 12;
  tcp->answerTimes[1] = 15;
  BuildBlockedList(tcp);
  body = Body(t.h, tcp);
  EXPECT_NE(body.find("&detail.times=p=80T,12,15,p=81T,-1,-1&detail.pblock="), std::string::npos)
      << body;
  EXPECT_EQ(Between(body, "firewall.avgresponse"), "13.5");
  EXPECT_EQ(Between(body, "firewall.pblocklist"), "81,");

  // One port's 300 values pass one streaming buffer: they span pieces, none lost.
  FirewallPortRange* many = t.Range(2);
  Answer(many, [](int32_t, int32_t) { return true; });
  for (int k = 0; k < 300; ++k) many->answerTimes[k] = 10000 + k;
  BuildBlockedList(many);
  body = Body(t.h, many);
  std::string times = "p=443T";
  for (int k = 0; k < 300; ++k) times += "," + std::to_string(10000 + k);
  EXPECT_EQ(Between(body, "detail.times"), times);
  EXPECT_EQ(Between(body, "firewall.ports"), "443");

  // A blocked list of 150 bytes goes out whole, in 64-byte pieces.
  FirewallPortRange* wide = t.Range(3);
  Answer(wide, [](int32_t p, int32_t) { return p % 2 == 1; });
  BuildBlockedList(wide);
  std::string list(wide->blockedText);
  list.resize(150);
  free(wide->blockedText);
  wide->blockedText = strdup(list.c_str());
  wide->blockedLength = 150;
  body = Body(t.h, wide);
  EXPECT_EQ(Between(body, "firewall.pblocklist"), list);

  // The test failed: the totals read -1.
  t.h->state.store(TEST_STATE_FAILED);
  body = Body(t.h, udp);
  EXPECT_EQ(Between(body, "firewall.tpopen"), "-1");
  EXPECT_EQ(Between(body, "firewall.tpblock"), "-1");
}

TEST(FirewallTask, ParametersText) {
  FirewallTaskParams p{};
  const uint8_t threaded = ParseFirewallTaskParams(
      "ThreadTimeout= 5000#threaded=Yes#timeoutcheck=y#testports=++80/90/tcp/2/x/3000/yes/h1.ex"
      "+5000/4000/UDP/1+22+70000/1/udp/400+99999999999/99999999999/tcp/1+1/200000/tcp/1",
      1, &p);
  EXPECT_EQ(threaded, 1);
  EXPECT_EQ(p.enabled, 1);
  EXPECT_EQ(p.fallbackTimeoutMs, 5000u);
  EXPECT_EQ(p.timeoutCheck, 1);
  ASSERT_EQ(p.rangeCount, 5u);  // the last block passes the port bound: dropped
  const FirewallPortRange* r = p.ranges;
  EXPECT_EQ(r->firstPort, 80);
  EXPECT_EQ(r->lastPort, 90);
  EXPECT_EQ(r->udp, 0);
  EXPECT_EQ(r->probes, 2);
  EXPECT_EQ(r->timeoutMs, 3000u);
  EXPECT_EQ(r->timeoutCheck, 1);
  EXPECT_STREQ(r->targetHost, "h1.ex");
  r = r->next;
  EXPECT_EQ(r->firstPort, 4000);  // swapped
  EXPECT_EQ(r->lastPort, 5000);
  EXPECT_EQ(r->udp, 1);
  EXPECT_EQ(r->targetHost, nullptr);
  r = r->next;
  EXPECT_EQ(r->firstPort, 22);  // no '/': last 0, no probes, no port tested
  EXPECT_EQ(r->lastPort, 0);
  EXPECT_EQ(r->probes, 0);
  r = r->next;
  EXPECT_EQ(r->firstPort, 1);  // swapped, probes bounded
  EXPECT_EQ(r->lastPort, 70000);
  EXPECT_EQ(r->probes, 300);
  r = r->next;
  EXPECT_EQ(r->firstPort, INT32_MAX);  // saturated, not wrapped
  EXPECT_EQ(r->lastPort, INT32_MAX);

  FirewallTestHandle* h = AllocFirewallTest(&p, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->rangeCount, 5u);
  EXPECT_STREQ(h->ranges->targetHost, "h1.ex");
  EXPECT_NE(h->ranges->targetHost, p.ranges->targetHost);  // a deep copy
  EXPECT_EQ(h->fallbackTimeoutMs, 5000u);
  DeleteFirewallTest(h);

  EXPECT_EQ(ParseFirewallTaskParams("threaded=n", 0, &p), 0);
  EXPECT_EQ(p.rangeCount, 0u);
  EXPECT_EQ(p.defaultTimeoutMs, 2000u);
  ResetFirewallTaskParams(&p);
}

TEST(FirewallWire, OpenPortTextsAndProbes) {
  char path[140];
  EXPECT_GT(FormatOpenPortPath(path, sizeof path, 5060, 22000, 1, "10.0.0.1", 99999), 0);
  EXPECT_STREQ(path,
               "/tallyrun/plugin/firewall/openport?port=5060&threadtimeout=22000&prot=udp&ip=10.0.0.1&tok=99999");
  EXPECT_EQ(FormatOpenPortPath(path, 20, 5060, 22000, 1, "10.0.0.1", 1), 0);
  for (const char* ok : {"status=ok", "STATUS=OK\n", "Status=Ok&more"})
    EXPECT_EQ(IsOpenPortReplyOk(ok, static_cast<int32_t>(strlen(ok))), 1) << ok;
  for (const char* no : {"", "status=o", "status=error\nerror=BINDERR", " status=ok"})
    EXPECT_EQ(IsOpenPortReplyOk(no, static_cast<int32_t>(strlen(no))), 0) << no;

  auto timed = [](const std::string& text, TimedProbe* out) {
    return ParseTimedProbe(reinterpret_cast<const uint8_t*>(text.data()),
                           static_cast<int32_t>(text.size()), out);
  };
  TimedProbe p{};
  EXPECT_EQ(timed("test,3,77,500", &p), 1);
  EXPECT_EQ(p.a, 3);
  EXPECT_EQ(p.b, 77);
  EXPECT_EQ(p.delayMs, 500u);
  EXPECT_EQ(timed("test,-1,2147483647,0", &p), 1);
  for (const char* bad : {"test", "test,1,2", "test,1,2,", "test,1,2,3,4", "test,1,2,-3",
                          "test,1,2,3x", "test,99999999999,2,3", "tent,1,2,3", "test,,2,3"}) {
    EXPECT_EQ(timed(bad, &p), 0) << bad;
  }
  const std::string withNul("test,1,2,3\0,9", 13);
  EXPECT_EQ(timed(withNul, &p), 0);
  EXPECT_EQ(timed(std::string(100, '1'), &p), 0);

  auto delayed = [](const std::string& text, uint32_t token, int32_t probes) {
    return IsDelayedProbeAnswer(reinterpret_cast<const uint8_t*>(text.data()),
                                static_cast<int32_t>(text.size()), token, probes);
  };
  EXPECT_EQ(delayed("test,0,4242", 4242, 2), 1);
  EXPECT_EQ(delayed("test,1,4242", 4242, 2), 1);
  EXPECT_EQ(delayed("test,2,4242", 4242, 2), 0);        // no such probe
  EXPECT_EQ(delayed("test,0,4243", 4242, 2), 0);        // another port's token
  EXPECT_EQ(delayed("test,0,4242,3000", 4242, 2), 0);   // the echo of the probe itself
  EXPECT_EQ(delayed("test", 4242, 2), 0);

  char probe[64];
  EXPECT_EQ(FormatProbe(probe, sizeof probe, 0, 1, 5, 6), 4);
  EXPECT_EQ(std::string(probe, 4), "test");
  const int32_t n = FormatProbe(probe, sizeof probe, 1, 1, 99999, 3000);
  EXPECT_EQ(std::string(probe, static_cast<size_t>(n)), "test,1,99999,3000");
}

TEST(FirewallResponderBind, BindFirewallPort) {
  int32_t fd = 7;
  EXPECT_EQ(BindFirewallPort(0x7F000001, 0, 1, &fd), nullptr);
  ASSERT_GE(fd, 0);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length), 0);
  const int port = ntohs(local.sin_port);
  int32_t second = 7;
  EXPECT_EQ(BindFirewallPort(0x7F000001, port, 1, &second), nullptr);  // taken: closed, -1
  EXPECT_EQ(second, -1);
  close(fd);
  EXPECT_EQ(BindFirewallPort(0x0A0B0C0D, 0, 0, &second), nullptr);  // not a local address
  EXPECT_EQ(second, -1);
}

}  // namespace
