// The DHCP probe's time to an offer from dnsmasq, against two DHCP clients' time to a lease on
// the same link in the same run: two throw-away namespaces joined by veth, dnsmasq on one end,
// the clients on the other. The engine sends a DISCOVER and stops at the OFFER; udhcpc and
// dhclient go on to REQUEST and ACK (their scripts do nothing), so the ratio is the engine's
// offer time over udhcpc's lease time. Root only (prints a skip line otherwise).
//
// Line: dhcp: engine X ms to offer, udhcpc Y ms, dhclient Z ms, X/Yx   (medians)
//
// Usage: bench_dhcp_offer [runs per tool, default 20, 1..100]
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/measure/dhcp_api.h"
#include "engine/runtime/log.h"
#include "test/engine/measure/dhcp_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double Ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// One engine run in the client namespace (the calling thread is inside it); ms, or -1.
double EngineOffer() {
  DhcpTest* test = nullptr;
  if (CreateDhcpTest(&test, "1+3+6", "bench", 0, nullptr, -1) != 0) return -1;
  SetDhcpTestRetries(test, 0, 4);
  const auto start = Clock::now();
  StartDhcpTest(test, 1);
  const auto end = Clock::now();
  uint32_t offered = 0;
  GetDhcpTestOfferReceived(test, &offered);
  DeleteDhcpTest(test);
  return offered != 0 ? Ms(start, end) : -1;
}

// A client command to its end; ms when it exits 0, else -1.
double ClientLease(const std::string& command) {
  const auto start = Clock::now();
  const int status = netns::Run(command);
  const auto end = Clock::now();
  return status == 0 ? Ms(start, end) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20;
  if (argc > 1) {
    char* end = nullptr;
    const long value = strtol(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || value < 1 || value > 100) {
      fprintf(stderr, "usage: bench_dhcp_offer [runs per tool, 1..100]\n");
      return 2;
    }
    runs = static_cast<int>(value);
  }
  if (std::string why = netns::MissingPrerequisite({"ip", "dnsmasq", "udhcpc", "dhclient"}); !why.empty()) {
    printf("skip: %s\n", why.c_str());
    return 0;
  }
  signal(SIGPIPE, SIG_IGN);
  InitLogBuffer(1 << 20);
  dhcpfix::DhcpPeer peer;
  if (std::string why = peer.Start(dhcpfix::kDnsmasq); !why.empty()) {
    printf("skip: %s\n", why.c_str());
    return 0;
  }
  const std::string in = "ip netns exec " + peer.pair.clientNs + " ";
  const std::string lease = peer.dir.path() + "/dhclient.leases";
  const std::string pid = peer.dir.path() + "/dhclient.pid";
  std::vector<double> engine, udhcpc, dhclient;
  {
    netns::ScopedEnter enter(peer.pair.clientNs);
    if (!enter.ok()) {
      printf("skip: cannot enter the client namespace\n");
      return 0;
    }
    for (int i = 0; i < runs; ++i) {
      const double ms = EngineOffer();
      if (ms >= 0) engine.push_back(ms);
    }
  }
  for (int i = 0; i < runs; ++i) {
    // -q: quit once leased; -n: give up without one; -s: no address is configured.
    const double a = ClientLease(in + "timeout 20 udhcpc -f -q -n -t 3 -T 2 -s /bin/true -i " +
                                 peer.pair.clientIf);
    if (a >= 0) udhcpc.push_back(a);
    netns::Run("rm -f " + lease + " " + pid);
    const double b = ClientLease(in + "timeout 20 dhclient -1 -sf /bin/true -lf " + lease + " -pf " + pid +
                                 " " + peer.pair.clientIf);
    if (b >= 0) dhclient.push_back(b);
    netns::Run(in + "dhclient -x -sf /bin/true -lf " + lease + " -pf " + pid + " " + peer.pair.clientIf);
  }
  const double e = Median(engine), u = Median(udhcpc), d = Median(dhclient);
  printf("dhcp: engine %.1f ms to offer (%zu/%d), udhcpc %.0f ms (%zu/%d), dhclient %.0f ms (%zu/%d), %.3fx\n", e,
         engine.size(), runs, u, udhcpc.size(), runs, d, dhclient.size(), runs, u > 0 ? e / u : 0.0);
  return 0;
}
