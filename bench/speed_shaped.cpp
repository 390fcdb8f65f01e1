// The speed test engine over a shaped link, against iperf3 on the same link in the same run: the
// host and a throw-away namespace joined by veth, tc tbf on both ends' egress at 20, 100 and
// 500 Mbit/s; lpa-server, the stand-ins and an iperf3 server in the namespace, the
// clients on the host. Root only (prints a skip line otherwise); the namespace is deleted at
// the end.
//
// Figures, one line each:
//   <direction> <rate> Mbit/s: engine X Mbit/s (X/rate of shaped), iperf3 Y Mbit/s (Y/rate), X/Y
//
// Usage: bench_speed_shaped [seconds per run, default 5, 1..30]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/runtime/log.h"
#include "test/common/speed_fixture.h"

namespace {

std::string SourceDir() { return std::filesystem::path(__FILE__).parent_path().parent_path().string(); }

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5;
  if (argc > 1) {
    char* end = nullptr;
    const long value = strtol(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || value < 1 || value > 30) {
      fprintf(stderr, "usage: bench_speed_shaped [seconds per run, 1..30]\n");
      return 2;
    }
    seconds = static_cast<int>(value);
  }
  if (std::string why = netns::MissingPrerequisite({"ip", "tc", "iperf3", "python3"}); !why.empty()) {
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
  {
    speedfix::SpeedRig rig;
    speedfix::Iperf3Server iperf;
    if (!rig.Start(LPA_BINARY_DIR "/bin", SourceDir(), link.ns.name, link.ns.peerAddr)) {
      fprintf(stderr, "speed rig: %s\n", rig.error.c_str());
      failures = 1;
    } else if (!iperf.Start(link.ns.peerAddr, link.ns.name)) {
      fprintf(stderr, "iperf3 server did not start in the namespace\n");
      failures = 1;
    }
    for (int rate : rates) {
      if (failures != 0) break;
      if (!link.Shape(rate)) {
        fprintf(stderr, "shaping: %s\n", link.error.c_str());
        failures = 1;
        break;
      }
      struct Figure {
        const char* name;
        uint32_t direction;
        bool reverse;
      } figures[] = {{"download", SPEED_DOWNLOAD, true}, {"upload", SPEED_UPLOAD, false}};
      for (const Figure& f : figures) {
        const speedfix::RunResult e = speedfix::RunClient(f.direction, rig.testServer, seconds * 1000, 1);
        const speedfix::Iperf3Result i = speedfix::RunIperf3({&iperf}, f.reverse, seconds);
        if (!e.ok() || !i.ok) {
          printf("%s %d Mbit/s: engine %s (state %u, error %d), iperf3 %s\n", f.name, rate, e.ok() ? "ok" : "failed",
                 e.state, e.lastError, i.ok ? "ok" : "failed");
          ++failures;
          continue;
        }
        const double engineMbit = e.kbps / 1e3;
        const double iperfMbit = i.bitsPerSecond / 1e6;
        printf("%s %d Mbit/s: engine %.1f Mbit/s (%.3f of shaped), iperf3 %.1f Mbit/s (%.3f of shaped), %.3fx\n",
               f.name, rate, engineMbit, engineMbit / rate, iperfMbit, iperfMbit / rate, engineMbit / iperfMbit);
        fflush(stdout);
      }
    }
    iperf.process.Stop();
    rig.Stop();  // the processes end before the namespace goes
  }
  link.Destroy();
  return failures == 0 ? 0 : 1;
}
