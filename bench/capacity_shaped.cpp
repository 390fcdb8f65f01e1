// The UDP capacity test across a veth pair into a throw-away namespace shaped by tc tbf at 20,
// 100 and 500 Mbit/s (root): lpa-server, the stand-ins and iperf3 -s in the namespace, the
// clients on the host, 1472-byte datagrams, the server's limits raised past every rate.
//
// Lines: <direction> <R> Mbit/s: capacity C Mbit/s (C/R of shaped), iperf3 -u loss-free I Mbit/s
// (I/R), C/Ix. iperf3's loss-free rate is the highest -b (bisected, 2 s runs) whose loss stays at
// or below 1 %, the test's no-loss threshold.
//
// Usage: bench_capacity_shaped
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "engine/runtime/config_record.h"
#include "engine/runtime/log.h"
#include "test/engine/measure/capacity_fixture.h"

namespace {

std::string SourceDir() { return std::filesystem::path(__FILE__).parent_path().parent_path().string(); }

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  InitLogBuffer(4 << 20);
  SetConfigDirectory(nullptr);
  if (!netns::IsRoot()) {
    printf("skip: needs root (network namespaces, tc)\n");
    return 0;
  }
  const std::string missing = netns::MissingPrerequisite({"ip", "tc", "iperf3"});
  if (!missing.empty()) {
    printf("skip: %s\n", missing.c_str());
    return 0;
  }
  speedfix::ShapedLink link;
  if (!link.Create(20)) {
    fprintf(stderr, "shaped link: %s\n", link.error.c_str());
    return 1;
  }
  capfix::CapacityRig rig;
  if (!rig.Start(LPA_BINARY_DIR "/bin", SourceDir(), link.ns.name, link.ns.peerAddr)) {
    fprintf(stderr, "capacity rig: %s\n", rig.error.c_str());
    return 1;
  }
  speedfix::Iperf3Server iperf;
  if (!iperf.Start(link.ns.peerAddr, link.ns.name)) {
    fprintf(stderr, "iperf3 -s did not start\n");
    return 1;
  }
  for (int mbit : {20, 100, 500}) {
    if (!link.Shape(mbit)) {
      fprintf(stderr, "tc: %s\n", link.error.c_str());
      return 1;
    }
    for (int32_t direction : {0, 1}) {
      const char* name = direction == 0 ? "download" : "upload";
      ClearServerConfigCache();
      const capfix::CapacityRun run = capfix::RunCapacityClient(
          direction, rig.testServer, 1472, static_cast<uint32_t>(mbit * 800), 0, 1, 4000);
      const double shaped = mbit * 1e6;
      const double reference = capfix::Iperf3LossFreeRate(iperf, direction == 0, 0.6 * shaped, 1.05 * shaped, 7,
                                                           1472, 1.0);
      if (!run.ok()) {
        printf("%s %d Mbit/s: capacity test failed (state %u, %d)\n", name, mbit, run.state, run.error);
        continue;
      }
      const double capacity = run.kbps * 1000.0;
      if (reference <= 0) {
        printf("%s %d Mbit/s: capacity %.1f Mbit/s (%.3f of shaped), iperf3 -u found no loss-free rate\n", name,
               mbit, capacity / 1e6, capacity / shaped);
        continue;
      }
      printf("%s %d Mbit/s: capacity %.1f Mbit/s (%.3f of shaped), iperf3 -u loss-free %.1f Mbit/s (%.3f), "
             "%.2fx\n",
             name, mbit, capacity / 1e6, capacity / shaped, reference / 1e6, reference / shaped,
             capacity / reference);
      fflush(stdout);
    }
  }
  return 0;
}
