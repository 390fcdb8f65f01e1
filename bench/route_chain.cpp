// The local trace against Debian's mtr and traceroute on the router chain (client - r1 - r2 -
// r3 - r4 - server in namespaces, r2 silent, r3 - r4 delayed 10 ms each way through vde): per
// hop the address, average and loss of each tool, then the whole trace's time against
// traceroute's. Root only; prints "skip:" otherwise.
//
//   bench_route_chain [pings per hop, default 7] [node time-out ms, default 5000]
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "engine/measure/route_api.h"
#include "engine/measure/route_test.h"
#include "engine/runtime/log.h"
#include "test/netns/netns.h"

namespace {

struct ToolHop {
  std::string address;
  double avg = -1;
  double loss = -1;
};

std::vector<ToolHop> ParseMtr(const std::string& text) {
  std::vector<ToolHop> hops;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(".|--") == std::string::npos) continue;
    std::istringstream w(line);
    std::string n, address, loss, sent, last, avg;
    w >> n >> address >> loss >> sent >> last >> avg;
    ToolHop h;
    h.address = address == "???" ? "" : address;
    h.loss = atof(loss.c_str());
    h.avg = h.address.empty() ? -1 : atof(avg.c_str());
    hops.push_back(h);
  }
  return hops;
}

std::vector<std::string> ParseTraceroute(const std::string& text) {
  std::vector<std::string> hops;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    std::string n, address;
    w >> n >> address;
    if (n.empty() || n[0] < '1' || n[0] > '9') continue;
    hops.push_back(address == "*" ? "" : address);
  }
  return hops;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int pph = argc > 1 ? atoi(argv[1]) : 7;
  const int nodeMs = argc > 2 ? atoi(argv[2]) : 5000;
  if (std::string why = netns::MissingPrerequisite({"ip", "nft", "mtr", "traceroute", "vde_switch", "wirefilter"});
      !why.empty()) {
    printf("skip: %s\n", why.c_str());
    return 0;
  }
  InitLogBuffer(0);
  netns::RouterChain chain;
  if (!chain.Create(10) || !chain.SilenceRouter(2)) {
    printf("skip: chain: %s\n", chain.error.c_str());
    return 0;
  }
  const std::string target = netns::RouterChain::ServerAddress();
  chain.Run(0, "ping -c 1 -W 2 " + target);  // neighbours resolved before any tool runs

  // The engine.
  std::vector<ToolHop> engine;
  double engineSeconds = 0;
  {
    netns::ScopedEnter in(chain.nodes[0]);
    RouteTest* t = nullptr;
    CreateRouteTest(&t, "bench", target.c_str(), "", pph, 2000, nodeMs, 4, -1);
    const auto start = std::chrono::steady_clock::now();
    StartRouteTest(t, 1);
    engineSeconds = Seconds(start);
    int32_t count = 0;
    GetRouteTestHopCount(t, &count);
    for (int32_t i = 0; i < count; ++i) {
      ToolHop h;
      char text[32] = {0};
      int32_t length = sizeof text;
      GetRouteTestHopAddress(t, i, -1, text, &length);
      h.address = length > 0 ? text : "";
      int32_t avg = -1, loss = 0;
      GetRouteTestHopAvgMs(t, i, &avg);
      GetRouteTestHopLoss(t, i, &loss);
      h.avg = avg;
      h.loss = loss / 10.0;
      engine.push_back(h);
    }
    DeleteRouteTest(t);
  }
  const std::vector<ToolHop> mtr = ParseMtr(chain.RunOutput(0, "mtr -n -r -c 20 -i 0.1 " + target));
  const auto trStart = std::chrono::steady_clock::now();
  const std::vector<std::string> tr =
      ParseTraceroute(chain.RunOutput(0, "traceroute -I -n -q " + std::to_string(pph) + " -w " +
                                             std::to_string(nodeMs / 1000) + " " + target));
  const double trSeconds = Seconds(trStart);

  const size_t hops = std::max(engine.size(), std::max(mtr.size(), tr.size()));
  bool sameAddresses = true, closeAverages = true;
  for (size_t i = 0; i < hops; ++i) {
    const ToolHop e = i < engine.size() ? engine[i] : ToolHop{};
    const ToolHop m = i < mtr.size() ? mtr[i] : ToolHop{};
    const std::string t = i < tr.size() ? tr[i] : "";
    const bool same = e.address == m.address && e.address == t;
    sameAddresses = sameAddresses && same;
    const double diff = (e.avg >= 0 && m.avg >= 0) ? std::fabs(e.avg - m.avg) : 0;
    if (e.avg >= 0 && m.avg >= 0 && diff > std::max(0.5, 0.1 * m.avg)) closeAverages = false;
    printf("hop %zu: engine %s %.0f ms %.0f%% | mtr %s %.2f ms %.0f%% | traceroute %s | %s, %.2f ms\n",
           i + 1, e.address.empty() ? "???" : e.address.c_str(), e.avg, e.loss,
           m.address.empty() ? "???" : m.address.c_str(), m.avg, m.loss, t.empty() ? "*" : t.c_str(),
           same ? "same" : "DIFFERENT", diff);
  }
  printf("full trace: engine %.2f s, traceroute %.2f s, %.2fx\n", engineSeconds, trSeconds,
         trSeconds > 0 ? engineSeconds / trSeconds : 0.0);
  printf("aims: same address per hop %s; averages within 10%% or 0.5 ms of mtr %s; at most 1.1x "
         "traceroute's time %s\n",
         sameAddresses ? "met" : "MISSED", closeAverages ? "met" : "MISSED",
         trSeconds > 0 && engineSeconds / trSeconds <= 1.1 ? "met" : "MISSED");
  return 0;
}
