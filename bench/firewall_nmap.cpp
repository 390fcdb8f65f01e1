// The firewall test against nmap on the same ports in the same run: a throw-away namespace
// joined by veth holds the stand-in test server (the open-port answers) and the firewall
// responder's ports; nft there accepts, resets or drops. The engine runs on the host, nmap -sT
// (TCP) and -sU (UDP) likewise. Root only (prints a skip line otherwise).
//
// Figures, one line each:
//   <case>: agree A/N with nmap -sT          (open = open, anything else blocked)
//   <case>, per 1000 ports: engine X s, nmap -sT -T4 Y s, X/Yx
// Cases: tcp open, tcp open to a target host (no open-port requests), tcp refused, tcp dropped,
// tcp mixed 25/25/50 (open, reset, dropped), udp 30 (10 open, 10 rejected, 10 dropped).
//
// Usage: bench_firewall_nmap [TCP ports per case, default 1000, 10..5000] [probe time-out ms,
// default 200, 50..2000]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/measure/firewall_test.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/log.h"
#include "test/engine/measure/firewall_fixture.h"

namespace {

std::string SourceDir() { return std::filesystem::path(__FILE__).parent_path().parent_path().string(); }

long Arg(int argc, char** argv, int index, long fallback, long low, long high) {
  if (argc <= index) return fallback;
  char* end = nullptr;
  const long value = strtol(argv[index], &end, 10);
  if (end == argv[index] || *end != '\0' || value < low || value > high) {
    fprintf(stderr, "usage: bench_firewall_nmap [ports 10..5000] [time-out ms 50..2000]\n");
    exit(2);
  }
  return value;
}

struct Run {
  bool ok = false;
  double seconds = 0;
  FirewallTestHandle* handle = nullptr;
};

// One engine run over one range; the handle is kept for the port status.
Run Engine(const firewall_bed::Bed& bed, bool udp, int first, int last, int timeoutMs,
           bool toHost) {
  Run run;
  if (CreateFirewallTest(&run.handle, bed.server().c_str(), nullptr, -1) != 0) return run;
  const EngineError added =
      toHost ? AddFirewallTestPortsToHost(run.handle, udp ? 1 : 0, first, last, 1, timeoutMs,
                                          bed.ns.peerAddr.c_str())
             : AddFirewallTestPortsWithCheck(run.handle, udp ? 1 : 0, first, last, 1, timeoutMs, 0);
  if (added != 0) return run;
  const uint32_t start = GetMsClock();
  if (StartFirewallTest(run.handle, 1) != 0) return run;
  run.seconds = (GetMsClock() - start) / 1000.0;
  uint32_t state = 0;
  GetFirewallTestStatus(run.handle, &state);
  run.ok = state == TEST_STATE_COMPLETE;
  return run;
}

void Report(const firewall_bed::Bed& bed, const char* name, bool udp, int first, int last,
            int timeoutMs, bool toHost = false) {
  const int n = last - first + 1;
  Run run = Engine(bed, udp, first, last, timeoutMs, toHost);
  if (!run.ok) {
    printf("%s: engine run failed\n", name);
    DeleteFirewallTest(run.handle);
    return;
  }
  const std::string ports = std::to_string(first) + "-" + std::to_string(last);
  const auto nmap = bed.NmapScan(udp, ports, "-T4");
  int agree = 0;
  for (int p = first; p <= last; ++p) {
    int32_t status = -1;
    GetFirewallTestPortStatus(run.handle, p, udp ? 1 : 0, &status);
    if ((status == 1) == (nmap.State(p) == "open")) ++agree;
  }
  const char* tool = udp ? "nmap -sU" : "nmap -sT";
  printf("%s: agree %d/%d with %s\n", name, agree, n, tool);
  const double per = 1000.0 / n;
  printf("%s, per 1000 ports: engine %.2f s, %s -T4 %.2f s, %.1fx\n", name, run.seconds * per, tool,
         nmap.seconds * per, nmap.seconds > 0 ? run.seconds / nmap.seconds : 0.0);
  fflush(stdout);
  DeleteFirewallTest(run.handle);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = static_cast<int>(Arg(argc, argv, 1, 1000, 10, 5000));
  const int timeoutMs = static_cast<int>(Arg(argc, argv, 2, 200, 50, 2000));
  if (std::string why = netns::MissingPrerequisite({"ip", "nft", "nmap"}); !why.empty()) {
    printf("skip: %s\n", why.c_str());
    return 0;
  }
  InitLogBuffer(0);
  firewall_bed::Bed bed;
  // The dropped cases alone take minutes: the stand-in outlives the whole run.
  if (std::string why = bed.Start({"--lifetime", "7200"}, SourceDir()); !why.empty()) {
    printf("skip: %s\n", why.c_str());
    return 0;
  }
  printf("%d TCP ports per case, probe time-out %d ms, one probe per port\n", n, timeoutMs);
  const int open = 20000, refused = 30000, dropped = 40000, mixed = 50000, udp = 60000;
  bool ready = bed.Open(open, open + n - 1, false);
  ready = ready && bed.Rule("tcp dport " + std::to_string(dropped) + "-" + std::to_string(dropped + n - 1) + " drop");
  // Mixed: the first quarter open, the second reset by a rule (over open ports), the rest dropped.
  const int quarter = n / 4;
  ready = ready && bed.Open(mixed, mixed + 2 * quarter - 1, false);
  ready = ready && bed.Rule("tcp dport " + std::to_string(mixed + quarter) + "-" +
                            std::to_string(mixed + 2 * quarter - 1) + " reject with tcp reset");
  ready = ready && bed.Rule("tcp dport " + std::to_string(mixed + 2 * quarter) + "-" +
                            std::to_string(mixed + n - 1) + " drop");
  // UDP: 10 echoed, 10 rejected (ICMP), 10 dropped.
  ready = ready && bed.Open(udp, udp + 19, true);
  ready = ready && bed.Rule("udp dport " + std::to_string(udp + 10) + "-" + std::to_string(udp + 19) + " reject");
  ready = ready && bed.Rule("udp dport " + std::to_string(udp + 20) + "-" + std::to_string(udp + 29) + " drop");
  if (!ready) {
    printf("skip: the namespace's ports or rules could not be set up\n");
    return 0;
  }
  Report(bed, "tcp open", false, open, open + n - 1, timeoutMs);
  Report(bed, "tcp open, target host", false, open, open + n - 1, timeoutMs, true);
  Report(bed, "tcp refused", false, refused, refused + n - 1, timeoutMs);
  Report(bed, "tcp dropped", false, dropped, dropped + n - 1, timeoutMs);
  Report(bed, "tcp mixed", false, mixed, mixed + n - 1, timeoutMs);
  Report(bed, "udp 30", true, udp, udp + 29, timeoutMs);
  return 0;
}
