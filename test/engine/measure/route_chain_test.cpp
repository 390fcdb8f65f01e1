// The local trace on a real path: client - r1 - r2 - r3 - r4 - server in namespaces, with r2
// silent (its Time Exceeded dropped), compared with Debian's mtr and traceroute on the same
// chain; a silent target, a routing loop, and a run without root over the ping socket.
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/measure/icmp_socket.h"
#include "engine/measure/route_api.h"
#include "engine/measure/route_test.h"
#include "test/netns/netns.h"

namespace {

using netns::RouterChain;

struct Trace {
  uint32_t state = 0;
  int32_t error = 0;
  std::vector<std::string> addresses;  // "" for a hop without one
  std::vector<int32_t> numbers;
  std::vector<int32_t> avg;
};

Trace RunTrace(const RouterChain& chain, const std::string& target, int32_t pph, int32_t nodeMs) {
  Trace out;
  netns::ScopedEnter in(chain.nodes[0]);
  if (!in.ok()) return out;
  RouteTest* t = nullptr;
  if (CreateRouteTest(&t, "sid", target.c_str(), "", pph, 2000, nodeMs, 4, -1) != 0) return out;
  StartRouteTest(t, 1);
  GetRouteTestStatus(t, &out.state);
  out.error = GetRouteTestError(t);
  int32_t count = 0;
  GetRouteTestHopCount(t, &count);
  for (int32_t i = 0; i < count; ++i) {
    char text[32] = {0};
    int32_t length = sizeof text;
    GetRouteTestHopAddress(t, i, -1, text, &length);
    out.addresses.push_back(length > 0 ? text : "");
    int32_t number = 0, avg = 0;
    GetRouteTestHopNumber(t, i, &number);
    GetRouteTestHopAvgMs(t, i, &avg);
    out.numbers.push_back(number);
    out.avg.push_back(avg);
  }
  DeleteRouteTest(t);
  return out;
}

// The address per hop in a tool's numbered lines ("" for "???" or "*").
std::vector<std::string> ToolHops(const std::string& text, bool mtr) {
  std::vector<std::string> hops;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    if (first.empty() || first[0] < '1' || first[0] > '9') continue;
    if (mtr) {
      if (first.find(".|--") == std::string::npos) continue;
    }
    hops.push_back(second == "???" || second == "*" ? "" : second);
  }
  return hops;
}

class RouteChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = netns::MissingPrerequisite({"ip", "nft", "sysctl"}); !why.empty())
      GTEST_SKIP() << why;
    ASSERT_TRUE(chain.Create()) << chain.error;
  }
  RouterChain chain;
};

// The average column of mtr's report per hop (-1 when missing).
std::vector<double> MtrAverages(const std::string& text) {
  std::vector<double> averages;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(".|--") == std::string::npos) continue;
    std::istringstream words(line);
    std::string hop, address, loss, sent, last, avg;
    words >> hop >> address >> loss >> sent >> last >> avg;
    averages.push_back(address == "???" ? -1 : atof(avg.c_str()));
  }
  return averages;
}

TEST_F(RouteChainTest, HopsAsMtrAndTracerouteListThem) {
  // r3 - r4 delayed 10 ms each way when the vde tools are there: hops 4 and 5 near 20 ms.
  const bool delayed = netns::HaveTool("vde_switch") && netns::HaveTool("wirefilter");
  if (delayed) {
    ASSERT_TRUE(chain.Create(10)) << chain.error;
  }
  ASSERT_TRUE(chain.SilenceRouter(2));
  // Neighbours resolved first, so that no probe of either side pays for ARP.
  chain.Run(0, "ping -c 1 -W 2 " + RouterChain::ServerAddress());
  const Trace trace = RunTrace(chain, RouterChain::ServerAddress(), 5, 1000);
  EXPECT_EQ(trace.state, TEST_STATE_COMPLETE);
  EXPECT_EQ(trace.error, ERR_NO_DATA);
  const std::vector<std::string> want = {"10.240.1.2", "", "10.240.3.2", "10.240.4.2", "10.240.5.2"};
  EXPECT_EQ(trace.addresses, want);
  EXPECT_EQ(trace.numbers, (std::vector<int32_t>{1, 2, 3, 4, 5}));
  if (delayed && trace.avg.size() == 5) {
    // The delay can only grow when the machine is busy; the close comparison is the bench's.
    for (int hop : {3, 4}) {
      EXPECT_GE(trace.avg[hop], 19) << "hop " << hop + 1;
      EXPECT_LE(trace.avg[hop], 60) << "hop " << hop + 1;
    }
    EXPECT_LT(trace.avg[2], trace.avg[3]);
  }
  if (netns::HaveTool("mtr")) {
    const std::string mtr = chain.RunOutput(0, "mtr -n -r -c 5 -i 0.2 " + RouterChain::ServerAddress());
    EXPECT_EQ(ToolHops(mtr, true), want) << mtr;
    const std::vector<double> averages = MtrAverages(mtr);
    if (delayed && averages.size() == 5 && trace.avg.size() == 5) {
      // The engine keeps whole milliseconds.
      for (int hop : {0, 2, 3, 4})
        EXPECT_NEAR(trace.avg[hop], averages[hop], std::max(4.0, averages[hop] * 0.3)) << mtr;
    }
  }
  if (netns::HaveTool("traceroute")) {
    const std::string tr = chain.RunOutput(0, "traceroute -I -n -q 1 -w 1 " + RouterChain::ServerAddress());
    EXPECT_EQ(ToolHops(tr, false), want) << tr;
  }
}

TEST_F(RouteChainTest, SilentTargetEndsWithGapAndEndMarker) {
  ASSERT_EQ(chain.Run(5, "sysctl -q -w net.ipv4.icmp_echo_ignore_all=1"), 0);
  const Trace trace = RunTrace(chain, RouterChain::ServerAddress(), 2, 500);
  EXPECT_EQ(trace.state, TEST_STATE_COMPLETE);
  ASSERT_EQ(trace.numbers, (std::vector<int32_t>{1, 2, 3, 4, 999, 1000}));
  EXPECT_EQ(trace.addresses[3], "10.240.4.2");
  EXPECT_EQ(trace.addresses[4], "");
  EXPECT_EQ(trace.addresses[5], RouterChain::ServerAddress());
}

TEST_F(RouteChainTest, RoutingLoopEndsAtTheTtlLimit) {
  // r4 sends the server's packets back to r3, which sends them to r4 again.
  ASSERT_EQ(chain.Run(4, "ip route replace 10.240.5.0/24 via 10.240.4.1"), 0);
  ASSERT_EQ(chain.Run(3, "ip route replace 10.240.5.0/24 via 10.240.4.2"), 0);
  const Trace trace = RunTrace(chain, RouterChain::ServerAddress(), 1, 500);
  EXPECT_EQ(trace.state, TEST_STATE_COMPLETE);
  ASSERT_EQ(trace.numbers.size(), static_cast<size_t>(kRouteMaxTtl + 2));
  EXPECT_EQ(trace.numbers[kRouteMaxTtl - 1], kRouteMaxTtl);
  EXPECT_EQ(trace.numbers[kRouteMaxTtl], 999);
  EXPECT_EQ(trace.numbers[kRouteMaxTtl + 1], 1000);
}

// As uid 65534 in a child process: the ping socket when the group range allows it, else the
// raw-socket failure (error -6).
struct ChildResult {
  int32_t state = -1;
  int32_t error = 0;
  int32_t hops = 0;
  char last[32] = {0};
};

ChildResult TraceAsNobody(const RouterChain& chain) {
  int fds[2];
  ChildResult result;
  if (pipe(fds) != 0) return result;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    ChildResult r;
    {
      netns::ScopedEnter in(chain.nodes[0]);
      gid_t none[1] = {65534};
      if (in.ok() && setgroups(1, none) == 0 && setgid(65534) == 0 && setuid(65534) == 0) {
        RouteTest* t = nullptr;
        CreateRouteTest(&t, "sid", RouterChain::ServerAddress().c_str(), "", 2, 2000, 500, 4, -1);
        StartRouteTest(t, 1);
        uint32_t state = 0;
        GetRouteTestStatus(t, &state);
        r.state = static_cast<int32_t>(state);
        r.error = GetRouteTestError(t);
        GetRouteTestHopCount(t, &r.hops);
        int32_t length = sizeof r.last;
        if (r.hops > 0) GetRouteTestHopAddress(t, r.hops - 1, -1, r.last, &length);
        DeleteRouteTest(t);
      }
    }
    ssize_t n = write(fds[1], &r, sizeof r);
    _exit(n == static_cast<ssize_t>(sizeof r) ? 0 : 1);
  }
  close(fds[1]);
  ssize_t n = read(fds[0], &result, sizeof result);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  if (n != static_cast<ssize_t>(sizeof result)) result.state = -1;
  return result;
}

TEST_F(RouteChainTest, WithoutRootThroughThePingSocket) {
  ASSERT_TRUE(chain.SilenceRouter(2));
  ASSERT_EQ(chain.Run(0, "sysctl -q -w \"net.ipv4.ping_group_range=0 2147483647\""), 0);
  ChildResult open = TraceAsNobody(chain);
  EXPECT_EQ(open.state, static_cast<int32_t>(TEST_STATE_COMPLETE));
  EXPECT_EQ(open.hops, 5);
  EXPECT_STREQ(open.last, RouterChain::ServerAddress().c_str());

  ASSERT_EQ(chain.Run(0, "sysctl -q -w \"net.ipv4.ping_group_range=1 0\""), 0);
  ChildResult closed = TraceAsNobody(chain);
  EXPECT_EQ(closed.state, static_cast<int32_t>(TEST_STATE_FAILED));
  EXPECT_EQ(closed.error, ERR_SOCKET_OPEN);
}

}  // namespace
