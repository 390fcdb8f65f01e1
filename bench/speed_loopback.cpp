// Download and upload through the speed test engine against the project's TCP speed server
// (lpa-server, a child process) on loopback, and iperf3 on the same path in the same run.
// The stand-ins answer the client's configuration and ticket and the server's transfer limit.
//
// Figures, one line each:
//   <direction> <n> session(s): engine X Gbit/s, iperf3 Y Gbit/s, X/Y
//   <direction> <n> session(s) CPU: engine A s/GB, iperf3 B s/GB, A/B
// iperf3's parallel streams are parallel client/server process pairs (see RunIperf3).
// CPU is user + system of both ends (client: this process's getrusage, or wait4 for the iperf3
// client; servers: /proc/<pid>/stat), per 10^9 bytes received.
//
// Usage: bench_speed_loopback [seconds per run, default 5, 1..30] [client socket buffer bytes]
// The buffer (SetSpeedTestBuffers, both directions) defaults to the engine's own; given, it shows
// how much of a gap the buffer explains.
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

const char* SessionWord(int n) { return n == 1 ? "session" : "sessions"; }

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5;
  int32_t buffer = 0;
  for (int k = 1; k < argc && k <= 2; ++k) {
    char* end = nullptr;
    const long value = strtol(argv[k], &end, 10);
    const long low = k == 1 ? 1 : 4096, high = k == 1 ? 30 : 64L << 20;
    if (end == argv[k] || *end != '\0' || value < low || value > high) {
      fprintf(stderr, "usage: bench_speed_loopback [seconds per run, 1..30] [buffer bytes, 4096..64 MB]\n");
      return 2;
    }
    if (k == 1) seconds = static_cast<int>(value);
    else buffer = static_cast<int32_t>(value);
  }
  signal(SIGPIPE, SIG_IGN);
  InitLogBuffer(1 << 20);

  if (!netns::HaveTool("iperf3")) {
    printf("skip: iperf3 is not installed (apt-get install -y iperf3)\n");
    return 0;
  }
  speedfix::SpeedRig rig;
  if (!rig.Start(LPA_BINARY_DIR "/bin", SourceDir())) {
    fprintf(stderr, "speed rig: %s\n", rig.error.c_str());
    return 1;
  }
  // One iperf3 server per parallel stream (see RunIperf3).
  speedfix::Iperf3Server iperfServers[4];
  std::vector<speedfix::Iperf3Server*> iperf;
  for (speedfix::Iperf3Server& server : iperfServers) {
    if (!server.Start("127.0.0.1")) {
      fprintf(stderr, "iperf3 server did not start\n");
      return 1;
    }
    iperf.push_back(&server);
  }

  int failures = 0;
  struct Figure {
    const char* name;
    uint32_t direction;
    bool reverse;  // iperf3: the server sends
  } figures[] = {{"download", SPEED_DOWNLOAD, true}, {"upload", SPEED_UPLOAD, false}};
  for (const Figure& f : figures) {
    for (int sessions : {1, 4}) {
      const double server0 = speedfix::ProcessCpuSeconds(rig.server.Pid());
      const speedfix::RunResult e = speedfix::RunClient(f.direction, rig.testServer, seconds * 1000, sessions, buffer);
      const double engineServerCpu = speedfix::ProcessCpuSeconds(rig.server.Pid()) - server0;
      const speedfix::Iperf3Result i = speedfix::RunIperf3(
          std::vector<speedfix::Iperf3Server*>(iperf.begin(), iperf.begin() + sessions), f.reverse, seconds);
      if (!e.ok() || !i.ok) {
        printf("%s %d %s: engine %s (state %u, error %d), iperf3 %s\n", f.name, sessions, SessionWord(sessions),
               e.ok() ? "ok" : "failed", e.state, e.lastError, i.ok ? "ok" : "failed");
        ++failures;
        continue;
      }
      const double engineGbit = e.kbps / 1e6;
      const double iperfGbit = i.bitsPerSecond / 1e9;
      printf("%s %d %s: engine %.1f Gbit/s, iperf3 %.1f Gbit/s, %.2fx\n", f.name, sessions, SessionWord(sessions),
             engineGbit, iperfGbit, engineGbit / iperfGbit);
      const double engineCpuPerGb = (e.cpuSeconds + engineServerCpu) / (static_cast<double>(e.totalBytes) / 1e9);
      const double iperfCpuPerGb = (i.clientCpuSeconds + i.serverCpuSeconds) / (i.bytes / 1e9);
      printf("%s %d %s CPU: engine %.3f s/GB (client %.2f s, server %.2f s), iperf3 %.3f s/GB (client %.2f s, "
             "server %.2f s), %.2fx\n",
             f.name, sessions, SessionWord(sessions), engineCpuPerGb, e.cpuSeconds, engineServerCpu, iperfCpuPerGb,
             i.clientCpuSeconds, i.serverCpuSeconds, engineCpuPerGb / iperfCpuPerGb);
      fflush(stdout);
    }
  }
  for (speedfix::Iperf3Server& server : iperfServers) server.process.Stop();
  rig.Stop();
  return failures == 0 ? 0 : 1;
}
