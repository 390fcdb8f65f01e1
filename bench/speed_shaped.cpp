// The speed test engine over a shaped link, against iperf3 on the same link in the same run: the
// host and a throw-away namespace joined by veth, tc tbf on both ends' egress at 20, 100 and
// 500 Mbit/s; lpa-server, the stand-ins and an iperf3 server in the namespace, the
// clients on the host. Then, on the 100 Mbit/s link, round-trip delay and random loss: inside
// the namespace the veth end joins a bridge with tap A, a vde_switch hub on tap A and a
// wirefilter between the hub and tap B (which carries the namespace's address) delay both
// directions, and an nft rule on the bridge's forward hook drops frames at random (both
// directions, neither TCP stack sees the drop as its own). Root only (prints a skip line
// otherwise); the namespace and the processes in it end with the bench.
//
// The engine runs with the page's default settings (8 s, one session, 65,535-byte socket
// buffers) unless told otherwise; iperf3 with the same length and one stream.
//
// Figures, one line each:
//   <direction> <rate> Mbit/s: engine X Mbit/s (X/rate of shaped), iperf3 Y Mbit/s (Y/rate), X/Y
//   <direction> 100 Mbit/s, <rtt> ms[, <loss>% loss]: engine X Mbit/s, iperf3 Y Mbit/s, X/Y
// With more than one round, engine and iperf3 run alternately (the order flips each round); the
// rates are the medians, the ratio the median of the per-round ratios, followed by
// "(LOW-HIGH over N)".
//
// Usage: bench_speed_shaped [seconds per run, default 8, 1..30] [client socket buffer bytes,
//        default 65535 (the page's), 0: the engine's own] [cases: all, rates or impaired]
//        [rounds, default 1, 1..9]
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/runtime/log.h"
#include "test/common/speed_fixture.h"

namespace {

std::string SourceDir() { return std::filesystem::path(__FILE__).parent_path().parent_path().string(); }

// A long-running helper (vde_switch, wirefilter) in a namespace: its own process group, its
// standard input a pipe held open here (both read commands from it and end at its end), its
// output to a log file. Stopped by its id.
class Helper {
 public:
  Helper() = default;
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  ~Helper() { Stop(); }

  bool Start(const std::vector<std::string>& argv, const std::string& nsName, const std::string& logPath) {
    Stop();
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    const pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      // Ahead of ordinary work, so that a busy machine stretches the path's delay less.
      setpriority(PRIO_PROCESS, 0, -10);
      const int target = open(("/var/run/netns/" + nsName).c_str(), O_RDONLY | O_CLOEXEC);
      if (target < 0 || setns(target, CLONE_NEWNET) != 0) _exit(126);
      dup2(in[0], 0);
      const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (log >= 0) {
        dup2(log, 1);
        dup2(log, 2);
      }
      std::vector<char*> cargv;
      for (const std::string& word : argv) cargv.push_back(const_cast<char*>(word.c_str()));
      cargv.push_back(nullptr);
      execvp(cargv[0], cargv.data());
      _exit(127);
    }
    close(in[0]);
    if (pid < 0) {
      close(in[1]);
      return false;
    }
    pid_ = pid;
    input_ = in[1];
    // Still running after a moment: it took its options and its devices.
    usleep(300000);
    return waitpid(pid_, nullptr, WNOHANG) == 0;
  }

  void Stop() {
    if (pid_ > 0) {
      kill(-pid_, SIGTERM);
      kill(pid_, SIGTERM);
      bool gone = false;
      for (int i = 0; i < 200 && !gone; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) != 0)
          gone = true;
        else
          usleep(10000);
      }
      if (!gone) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
      pid_ = -1;
    }
    if (input_ >= 0) close(input_);
    input_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

// The namespace side of a ShapedLink turned into a delayed, lossy path (see the top of the file).
struct ImpairedPath {
  speedfix::ShapedLink* link = nullptr;
  std::string dir;  // vde_switch's control folder and the helpers' logs
  Helper hub;
  Helper filter;
  std::string error;

  static constexpr const char* kBridge = "lpabr0";
  static constexpr const char* kTapA = "lpataa";
  static constexpr const char* kTapB = "lpatab";

  bool Build(speedfix::ShapedLink* shaped) {
    link = shaped;
    netns::VethNamespace& ns = link->ns;
    char pattern[] = "/tmp/lpa-vde-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return Fail("no temporary folder");
    dir = pattern;
    const std::vector<std::string> steps = {
        "ip addr del " + ns.peerAddr + "/24 dev " + ns.peerIf,
        std::string("ip link add ") + kBridge + " type bridge",
        "ip link set " + ns.peerIf + " master " + kBridge,
        std::string("ip tuntap add dev ") + kTapA + " mode tap",
        std::string("ip tuntap add dev ") + kTapB + " mode tap",
        std::string("ip link set ") + kTapA + " master " + kBridge,
        std::string("ip link set ") + kBridge + " up",
        std::string("ip link set ") + kTapA + " up",
        std::string("ip link set ") + kTapB + " up",
        "ip addr add " + ns.peerAddr + "/24 dev " + kTapB,
        "nft add table bridge lpaloss",
        "nft add chain bridge lpaloss passing '{ type filter hook forward priority 0; policy accept; }'",
    };
    for (const std::string& step : steps)
      if (ns.Run(step) != 0) return Fail("in the namespace: " + step);
    if (!hub.Start({"vde_switch", "--hub", "--tap", kTapA, "--sock", dir + "/switch"}, ns.name, dir + "/switch.log"))
      return Fail("vde_switch did not start (see " + dir + "/switch.log)");
    return true;
  }

  // rttMs round trip (half each way through wirefilter), lossPerMille frames in 1000 dropped.
  bool Set(int rttMs, int lossTenths) {
    filter.Stop();
    const std::vector<std::string> argv = {"wirefilter", "-v", dir + "/switch:tap://" + std::string(kTapB), "-d",
                                           std::to_string(rttMs / 2)};
    if (!filter.Start(argv, link->ns.name, dir + "/filter.log"))
      return Fail("wirefilter did not start (see " + dir + "/filter.log)");
    if (link->ns.Run("nft flush chain bridge lpaloss passing") != 0) return Fail("nft flush failed");
    // lossTenths: tenths of a percent, so mod 1000.
    if (lossTenths > 0 &&
        link->ns.Run("nft add rule bridge lpaloss passing ether type ip numgen random mod 1000 lt " +
                     std::to_string(lossTenths) + " counter drop") != 0)
      return Fail("nft loss rule failed");
    return true;
  }

  // Round trip through the path as ping sees it (ms; -1 when no answer).
  double MeasureRtt() const {
    const std::string out = netns::RunOutput("ping -c 5 -i 0.2 -q " + link->ns.peerAddr + " 2>/dev/null");
    const size_t at = out.find(" = ");
    if (at == std::string::npos) return -1;
    return std::strtod(out.c_str() + at + 3, nullptr);  // min/avg/max: the minimum
  }

  void Stop() {
    filter.Stop();
    hub.Stop();
    if (!dir.empty()) std::filesystem::remove_all(dir);
    dir.clear();
  }

  bool Fail(const std::string& why) {
    error = why;
    return false;
  }
};

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Figure {
  const char* name;
  uint32_t direction;
  bool reverse;  // iperf3: the server sends
};
constexpr Figure kFigures[] = {{"download", SPEED_DOWNLOAD, true}, {"upload", SPEED_UPLOAD, false}};

// The lpa-server rig and an iperf3 server, both in the namespace.
struct Servers {
  speedfix::SpeedRig rig;
  speedfix::Iperf3Server iperf;

  bool Start(const speedfix::ShapedLink& link) {
    if (!rig.Start(LPA_BINARY_DIR "/bin", SourceDir(), link.ns.name, link.ns.peerAddr)) {
      fprintf(stderr, "speed rig: %s\n", rig.error.c_str());
      return false;
    }
    if (!iperf.Start(link.ns.peerAddr, link.ns.name)) {
      fprintf(stderr, "iperf3 server did not start in the namespace\n");
      return false;
    }
    return true;
  }
  void Stop() {
    iperf.process.Stop();
    rig.Stop();
  }
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = 8;
  int32_t buffer = 65535;
  std::string cases = "all";
  int rounds = 1;
  for (int k = 1; k < argc && k <= 4; ++k) {
    if (k == 3) {
      cases = argv[k];
      if (cases != "all" && cases != "rates" && cases != "impaired") {
        fprintf(stderr, "cases: all, rates or impaired\n");
        return 2;
      }
      continue;
    }
    char* end = nullptr;
    const long value = strtol(argv[k], &end, 10);
    const bool bad = end == argv[k] || *end != '\0' ||
                     (k == 1   ? (value < 1 || value > 30)
                      : k == 2 ? (value != 0 && (value < 4096 || value > (64L << 20)))
                               : (value < 1 || value > 9));
    if (bad) {
      fprintf(stderr, "usage: bench_speed_shaped [seconds per run, 1..30] [buffer bytes, 0 or 4096..64 MB] "
                      "[all|rates|impaired] [rounds, 1..9]\n");
      return 2;
    }
    if (k == 1) seconds = static_cast<int>(value);
    else if (k == 2) buffer = static_cast<int32_t>(value);
    else rounds = static_cast<int>(value);
  }
  if (std::string why = netns::MissingPrerequisite({"ip", "tc", "iperf3", "python3", "nft", "vde_switch", "wirefilter",
                                                     "ping"});
      !why.empty()) {
    printf("skip: %s\n", why.c_str());
    return 0;
  }
  signal(SIGPIPE, SIG_IGN);
  InitLogBuffer(1 << 20);

  const int rates[] = {20, 100, 500};
  speedfix::ShapedLink link;
  if (!link.Create(rates[0])) {
    fprintf(stderr, "shaped link: %s\n", link.error.c_str());
    return 1;
  }
  int failures = 0;
  // Both tools, rounds times each; false when a run failed. *spread gets " (LOW-HIGH over N)"
  // for more than one round.
  auto runBoth = [&](const Figure& f, double* engineMbit, double* iperfMbit, double* ratio, std::string* spread,
                     Servers& servers) {
    // The stand-ins end by themselves after five minutes: fresh servers for every figure.
    servers.Stop();
    if (!servers.Start(link)) {
      ++failures;
      return false;
    }
    std::vector<double> engine, reference, ratios;
    for (int round = 0; round < rounds; ++round) {
      double e = 0, i = 0;
      for (int turn = 0; turn < 2; ++turn) {
        if ((turn == 0) == (round % 2 == 0)) {
          const speedfix::RunResult r =
              speedfix::RunClient(f.direction, servers.rig.testServer, seconds * 1000, 1, buffer);
          if (!r.ok()) {
            printf("%s: engine failed (state %u, error %d)\n", f.name, r.state, r.lastError);
            ++failures;
            return false;
          }
          e = r.kbps / 1e3;
        } else {
          const speedfix::Iperf3Result r = speedfix::RunIperf3({&servers.iperf}, f.reverse, seconds);
          if (!r.ok) {
            printf("%s: iperf3 failed\n", f.name);
            ++failures;
            return false;
          }
          i = r.bitsPerSecond / 1e6;
        }
      }
      engine.push_back(e);
      reference.push_back(i);
      ratios.push_back(e / i);
    }
    *engineMbit = Median(engine);
    *iperfMbit = Median(reference);
    *ratio = Median(ratios);
    spread->clear();
    if (rounds > 1) {
      char text[64];
      const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
      snprintf(text, sizeof text, " (%.2f-%.2f over %d)", *low, *high, rounds);
      *spread = text;
    }
    return true;
  };
  if (cases != "impaired") {
    Servers servers;
    for (int rate : rates) {
      if (failures != 0) break;
      if (!link.Shape(rate)) {
        fprintf(stderr, "shaping: %s\n", link.error.c_str());
        failures = 1;
        break;
      }
      for (const Figure& f : kFigures) {
        double engineMbit = 0, iperfMbit = 0, ratio = 0;
        std::string spread;
        if (!runBoth(f, &engineMbit, &iperfMbit, &ratio, &spread, servers)) continue;
        printf("%s %d Mbit/s: engine %.1f Mbit/s (%.3f of shaped), iperf3 %.1f Mbit/s (%.3f of shaped), %.3fx%s\n",
               f.name, rate, engineMbit, engineMbit / rate, iperfMbit, iperfMbit / rate, ratio, spread.c_str());
        fflush(stdout);
      }
    }
    servers.Stop();  // the processes end before the path changes
  }
  if (cases != "rates" && failures == 0) {
    ImpairedPath path;
    const struct Case {
      int rttMs;
      int lossTenths;  // of a percent
    } impaired[] = {{20, 0}, {20, 1}, {20, 10}, {80, 0}, {80, 1}, {80, 10}};
    Servers servers;
    if (!link.Shape(100)) {
      fprintf(stderr, "shaping: %s\n", link.error.c_str());
      failures = 1;
    } else if (!path.Build(&link)) {
      fprintf(stderr, "delayed path: %s\n", path.error.c_str());
      failures = 1;
    }
    for (const Case& c : impaired) {
      if (failures != 0) break;
      if (!path.Set(c.rttMs, c.lossTenths)) {
        fprintf(stderr, "delayed path: %s\n", path.error.c_str());
        failures = 1;
        break;
      }
      char label[64];
      if (c.lossTenths > 0)
        snprintf(label, sizeof label, "100 Mbit/s, %d ms, %g%% loss", c.rttMs, c.lossTenths / 10.0);
      else
        snprintf(label, sizeof label, "100 Mbit/s, %d ms", c.rttMs);
      if (c.lossTenths == 0) printf("path %s: ping round trip %.1f ms\n", label, path.MeasureRtt());
      for (const Figure& f : kFigures) {
        double engineMbit = 0, iperfMbit = 0, ratio = 0;
        std::string spread;
        if (!runBoth(f, &engineMbit, &iperfMbit, &ratio, &spread, servers)) continue;
        printf("%s %s: engine %.1f Mbit/s, iperf3 %.1f Mbit/s, %.2fx%s\n", f.name, label, engineMbit, iperfMbit, ratio,
               spread.c_str());
        fflush(stdout);
      }
    }
    servers.Stop();
    path.Stop();
  }
  link.Destroy();
  return failures == 0 ? 0 : 1;
}
