// Download and upload through the speed test engine against the project's TCP speed server
// (lpa-server, a child process) on loopback, and iperf3 on the same path in the same run.
// The stand-ins answer the client's configuration and ticket and the server's transfer limit.
//
// Loopback rates swing by tens of percent between runs, so every figure is taken in rounds
// (three by default), engine and iperf3 alternately (the order flips each round); a line gives
// the medians of both tools' rates and the median of the per-round ratios with their spread:
//   <direction> <n> session(s): engine X Gbit/s, iperf3 Y Gbit/s, R (LOW-HIGH over 3)
//   <direction> <n> session(s) CPU: engine A s/GB (...), iperf3 B s/GB (...), R (LOW-HIGH over 3)
//   <direction> 8 clients: ...   8 engine clients at once against one lpa-server; 8 iperf3 pairs
// iperf3's parallel streams are parallel client/server process pairs (see RunIperf3).
// CPU is user + system of both ends (client: this process's getrusage, or wait4 for the iperf3
// client; servers: /proc/<pid>/stat), per 10^9 bytes received.
//
// Usage: bench_speed_loopback [seconds per run, default 5, 1..30] [client socket buffer bytes, 0: the
//        engine's own] [figures, default all: comma list of download1,download4,download8,upload1,...]
//        [rounds, default 3, 1..9]
// The buffer (SetSpeedTestBuffers, both directions) defaults to the engine's own; given, it shows
// how much of a gap the buffer explains.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/log.h"
#include "test/common/speed_fixture.h"

namespace {

std::string SourceDir() { return std::filesystem::path(__FILE__).parent_path().parent_path().string(); }

constexpr int kClients = 8;  // the many-clients figure

// One round of one tool: the rate at the receiver and the CPU of both ends per GB.
struct Round {
  bool ok = false;
  double gbit = 0;
  double cpuPerGb = 0;
  double clientCpu = 0;
  double serverCpu = 0;
};

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// clients engine runs at once, each with `sessions` sessions; the rates add up.
Round RunEngine(speedfix::SpeedRig& rig, uint32_t direction, int seconds, int sessions, int clients, int32_t buffer) {
  Round r;
  const double server0 = speedfix::ProcessCpuSeconds(rig.server.Pid());
  const double self0 = speedfix::SelfCpuSeconds();
  std::vector<speedfix::RunResult> results(static_cast<size_t>(clients));
  if (clients == 1) {
    results[0] = speedfix::RunClient(direction, rig.testServer, seconds * 1000, static_cast<uint32_t>(sessions), buffer);
  } else {
    std::vector<std::thread> threads;
    for (int k = 0; k < clients; ++k)
      threads.emplace_back([&, k] {
        results[static_cast<size_t>(k)] = speedfix::RunClient(direction, rig.testServer, seconds * 1000,
                                                              static_cast<uint32_t>(sessions), buffer);
      });
    for (std::thread& t : threads) t.join();
  }
  r.clientCpu = speedfix::SelfCpuSeconds() - self0;
  r.serverCpu = speedfix::ProcessCpuSeconds(rig.server.Pid()) - server0;
  double bytes = 0;
  r.ok = true;
  for (const speedfix::RunResult& e : results) {
    if (!e.ok()) {
      fprintf(stderr, "engine run failed (state %u, error %d)\n", e.state, e.lastError);
      r.ok = false;
    }
    r.gbit += e.kbps / 1e6;
    bytes += static_cast<double>(e.totalBytes);
  }
  if (bytes > 0) r.cpuPerGb = (r.clientCpu + r.serverCpu) / (bytes / 1e9);
  return r;
}

Round RunReference(const std::vector<speedfix::Iperf3Server*>& servers, bool reverse, int seconds) {
  Round r;
  const speedfix::Iperf3Result i = speedfix::RunIperf3(servers, reverse, seconds);
  r.ok = i.ok;
  if (!i.ok) {
    fprintf(stderr, "iperf3 run failed\n");
    return r;
  }
  r.gbit = i.bitsPerSecond / 1e9;
  r.clientCpu = i.clientCpuSeconds;
  r.serverCpu = i.serverCpuSeconds;
  r.cpuPerGb = (i.clientCpuSeconds + i.serverCpuSeconds) / (i.bytes / 1e9);
  return r;
}

// "1.02x (0.97-1.05 over 3)" from the per-round ratios.
std::string RatioText(const std::vector<double>& ratios) {
  char text[96];
  const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
  snprintf(text, sizeof text, "%.2fx (%.2f-%.2f over %zu)", Median(ratios), *low, *high, ratios.size());
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5;
  int32_t buffer = 0;
  int rounds = 3;
  std::string only = "all";
  for (int k = 1; k < argc && k <= 4; ++k) {
    if (k == 3) {
      only = argv[k];
      continue;
    }
    char* end = nullptr;
    const long value = strtol(argv[k], &end, 10);
    const long low = k == 1 ? 1 : k == 2 ? 0 : 1, high = k == 1 ? 30 : k == 2 ? 64L << 20 : 9;
    if (end == argv[k] || *end != '\0' || value < low || value > high || (k == 2 && value != 0 && value < 4096)) {
      fprintf(stderr,
              "usage: bench_speed_loopback [seconds per run, 1..30] [buffer bytes, 0 or 4096..64 MB] "
              "[figures: all or download1,download4,download8,upload1,upload4,upload8] [rounds, 1..9]\n");
      return 2;
    }
    if (k == 1) seconds = static_cast<int>(value);
    else if (k == 2) buffer = static_cast<int32_t>(value);
    else rounds = static_cast<int>(value);
  }
  signal(SIGPIPE, SIG_IGN);
  InitLogBuffer(1 << 20);

  if (!netns::HaveTool("iperf3")) {
    printf("skip: iperf3 is not installed (apt-get install -y iperf3)\n");
    return 0;
  }
  speedfix::SpeedRig rig;  // started for each figure
  // One iperf3 server per parallel stream or client (see RunIperf3).
  speedfix::Iperf3Server iperfServers[kClients];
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
  // sessions of one client, and clients at once
  const struct Shape {
    int sessions;
    int clients;
  } shapes[] = {{1, 1}, {4, 1}, {1, kClients}};
  for (const Figure& f : figures) {
    for (const Shape& s : shapes) {
      const int streams = s.sessions * s.clients;
      const std::string key = std::string(f.name) + std::to_string(streams);
      if (only != "all" && ("," + only + ",").find("," + key + ",") == std::string::npos) continue;
      char label[64];
      if (s.clients > 1)
        snprintf(label, sizeof label, "%s %d clients", f.name, s.clients);
      else
        snprintf(label, sizeof label, "%s %d %s", f.name, s.sessions, s.sessions == 1 ? "session" : "sessions");
      const std::vector<speedfix::Iperf3Server*> servers(iperf.begin(), iperf.begin() + streams);
      // The stand-ins end by themselves after five minutes: a fresh rig for every figure.
      if (!rig.Start(LPA_BINARY_DIR "/bin", SourceDir())) {
        fprintf(stderr, "speed rig: %s\n", rig.error.c_str());
        return 1;
      }
      std::vector<Round> engine, reference;
      for (int round = 0; round < rounds; ++round) {
        // The order flips each round, so that neither tool always runs on a machine the other warmed.
        for (int turn = 0; turn < 2; ++turn) {
          if ((turn == 0) == (round % 2 == 0))
            engine.push_back(RunEngine(rig, f.direction, seconds, s.sessions, s.clients, buffer));
          else
            reference.push_back(RunReference(servers, f.reverse, seconds));
        }
      }
      std::vector<double> rates[2], cpus[2], clientCpu[2], serverCpu[2], rateRatios, cpuRatios;
      for (int round = 0; round < rounds; ++round) {
        const Round& e = engine[static_cast<size_t>(round)];
        const Round& i = reference[static_cast<size_t>(round)];
        if (!e.ok || !i.ok) continue;
        const Round* both[2] = {&e, &i};
        for (int t = 0; t < 2; ++t) {
          rates[t].push_back(both[t]->gbit);
          cpus[t].push_back(both[t]->cpuPerGb);
          clientCpu[t].push_back(both[t]->clientCpu);
          serverCpu[t].push_back(both[t]->serverCpu);
        }
        rateRatios.push_back(e.gbit / i.gbit);
        cpuRatios.push_back(e.cpuPerGb / i.cpuPerGb);
      }
      if (rateRatios.size() < static_cast<size_t>(rounds)) {
        printf("%s: %zu of %d rounds failed\n", label, static_cast<size_t>(rounds) - rateRatios.size(), rounds);
        ++failures;
        if (rateRatios.empty()) continue;
      }
      printf("%s: engine %.1f Gbit/s, iperf3 %.1f Gbit/s, %s\n", label, Median(rates[0]), Median(rates[1]),
             RatioText(rateRatios).c_str());
      printf("%s CPU: engine %.3f s/GB (client %.2f s, server %.2f s), iperf3 %.3f s/GB (client %.2f s, "
             "server %.2f s), %s\n",
             label, Median(cpus[0]), Median(clientCpu[0]), Median(serverCpu[0]), Median(cpus[1]),
             Median(clientCpu[1]), Median(serverCpu[1]), RatioText(cpuRatios).c_str());
      fflush(stdout);
    }
  }
  for (speedfix::Iperf3Server& server : iperfServers) server.process.Stop();
  rig.Stop();
  return failures == 0 ? 0 : 1;
}
