// The UDP capacity test on loopback against the engine's capacity server (lpa-server, a child
// process), and iperf3 -u -b 0 on the same address in the same run: the packet rate each gets
// through with 1472-byte datagrams.
//
// Lines: loopback <direction> 1472 B: capacity X Gbit/s, server N pps, iperf3 -u M pps, N/Mx
// where N is the capacity test's final stream (received datagrams per second) and M iperf3's
// received datagrams per second (-R for the download).
//
// Usage: bench_capacity_loopback [initial Mbit/s, default 2000]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/runtime/config_record.h"
#include "engine/runtime/log.h"
#include "test/engine/measure/capacity_fixture.h"

namespace {

std::string SourceDir() { return std::filesystem::path(__FILE__).parent_path().parent_path().string(); }

}  // namespace

int main(int argc, char** argv) {
  long initialMbit = 2000;
  if (argc > 1) {
    char* end = nullptr;
    initialMbit = strtol(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || initialMbit < 1 || initialMbit > 30000) {
      fprintf(stderr, "usage: bench_capacity_loopback [initial Mbit/s, 1..30000]\n");
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  InitLogBuffer(4 << 20);
  SetConfigDirectory(nullptr);
  if (!netns::HaveTool("iperf3")) {
    printf("skip: iperf3 is not installed (apt-get install -y iperf3)\n");
    return 0;
  }
  capfix::CapacityRig rig;
  if (!rig.Start(LPA_BINARY_DIR "/bin", SourceDir())) {
    fprintf(stderr, "capacity rig: %s\n", rig.error.c_str());
    return 1;
  }
  speedfix::Iperf3Server iperf;
  if (!iperf.Start("127.0.0.1")) {
    fprintf(stderr, "iperf3 -s did not start\n");
    return 1;
  }
  const int size = 1472;
  for (int32_t direction : {0, 1}) {
    const char* name = direction == 0 ? "download" : "upload";
    ClearServerConfigCache();
    const capfix::CapacityRun run = capfix::RunCapacityClient(
        direction, rig.testServer, size, static_cast<uint32_t>(initialMbit * 1000), 0, 1, 4000);
    if (!run.ok()) {
      printf("loopback %s %d B: capacity test failed (state %u, %d)\n", name, size, run.state, run.error);
      continue;
    }
    const double capacityBits = run.kbps * 1000.0;
    const double serverPps = capacityBits / (size * 8.0);
    const capfix::UdpIperfResult ref = capfix::RunIperf3Udp(iperf, direction == 0, 5, 0, size);
    if (!ref.ok) {
      printf("loopback %s %d B: capacity %.1f Gbit/s, server %.0fk pps, iperf3 -u failed\n", name, size,
             capacityBits / 1e9, serverPps / 1000);
      continue;
    }
    printf("loopback %s %d B: capacity %.1f Gbit/s, server %.0fk pps, iperf3 -u %.0fk pps, %.2fx\n", name, size,
           capacityBits / 1e9, serverPps / 1000, ref.packetsPerSecond / 1000, serverPps / ref.packetsPerSecond);
    printf("  (%u streams, final stream loss %.2f %%, iperf3 -u loss %.2f %%)\n", run.streams, run.finalLoss / 100.0,
           ref.lostPercent);
    fflush(stdout);
  }
  return 0;
}
