// `lpa-server --remote-agent` (a child, started from the same build's bin/) against the stand-in
// managing server on 127.0.0.1, two phases, then one line each:
//   schedule 120 x 5000 ms: offset p50 A s, max B s, drift +C s; floor max D s
//     an actions-only continuous task; each run is timed by the arrival of its POST at the
//     stand-in (its managed.log keeps a CLOCK_MONOTONIC time per request). Offset: arrival minus
//     the nearest point of the grid origin + k * interval. The agent's grid is its first run's
//     pass deadline + k * interval; the origin estimates it by the earliest arrival in grid
//     terms (arrival - k * interval), so offsets are 0 or more;
//     drift: the least-squares trend of the offsets over the run, last run minus first. Floor:
//     a 1 Hz clock_nanosleep(TIMER_ABSTIME) loop in this process over the same time, offset =
//     wake minus deadline.
//   runs: RSS A MiB at run 1, B after 50, C after N; threads ..   (sampled between runs)
//   idle 600 s: X CPU s/hour (Y%), floor F, Rx; RSS a -> b MiB; threads t -> u
//     a fresh program, authorised with an empty task list; CPU from /proc/<pid>/stat
//     (utime + stime), RSS and threads from /proc/<pid>/status at the start and the end. Floor:
//     a forked 1 Hz absolute-deadline loop over the same time (its one thread's schedstat: a
//     tick of stat is more than it uses in ten minutes).
// Each line is followed by its aim and whether it was met.
//
// Usage: bench_remote_agent [--runs 120] [--interval-ms 5000] [--idle-s 600] [--quick]
//                           [--only schedule|idle] [--verbose]
//   --quick: 8 runs of 2000 ms and 20 s idle (a smoke run).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test/common/process.h"
#include "test/common/temp_dir.h"
#include "test/peers/standin.h"

namespace {

std::string SourceDir() { return std::filesystem::path(__FILE__).parent_path().parent_path().string(); }
const std::string kProgram = std::string(LPA_BINARY_DIR) + "/bin/lpa-server";
// The digest the stand-in hands out for the task password "p" (cA==).
const char* kJqnPass = "516B9783FCA517EECBD1D064DA2D165310B19759";

double Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void SleepUntil(double at) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(at);
  t.tv_nsec = static_cast<long>((at - static_cast<double>(t.tv_sec)) * 1e9);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
  }
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
  chmod(path.c_str(), 0600);
}

struct ProcSample {
  double cpu = -1;     // user + system seconds
  double rssMiB = -1;  // VmRSS
  int threads = -1;
};

ProcSample Sample(pid_t pid) {
  ProcSample s;
  s.cpu = test_common::ProcessCpuSeconds(pid);
  std::istringstream in(test_common::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, 6, "VmRSS:") == 0) s.rssMiB = std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    if (line.compare(0, 8, "Threads:") == 0) s.threads = std::atoi(line.c_str() + 8);
  }
  return s;
}

// CPU seconds of one thread from its schedstat (nanoseconds, finer than the clock ticks of stat).
double ThreadCpuSeconds(pid_t pid) {
  std::string text = test_common::ReadFile("/proc/" + std::to_string(pid) + "/schedstat");
  return text.empty() ? -1 : std::strtod(text.c_str(), nullptr) / 1e9;
}

// Arrival times of the requests whose "METHOD TARGET" starts with prefix, from managed.log.
std::vector<double> Arrivals(const std::string& stateDir, const std::string& prefix) {
  std::vector<double> times;
  std::istringstream in(test_common::ReadFile(stateDir + "/managed.log"));
  for (std::string line; std::getline(in, line);) {
    size_t space = line.find(' ');
    if (space == std::string::npos || line.compare(space + 1, prefix.size(), prefix) != 0) continue;
    times.push_back(std::strtod(line.c_str(), nullptr));
  }
  return times;
}

struct GridFigures {
  double p50 = 0, max = 0, drift = 0;
  size_t n = 0;
};

// Offsets of times from the grid origin + k * period (k the nearest point); p50 and max of their
// size, and the least-squares trend across the run (fitted offset of the last minus the first).
GridFigures Grid(const std::vector<double>& times, double origin, double period) {
  GridFigures g;
  g.n = times.size();
  if (times.empty()) return g;
  std::vector<double> ks, offsets, sizes;
  for (double t : times) {
    double k = std::round((t - origin) / period);
    ks.push_back(k);
    offsets.push_back(t - (origin + k * period));
    sizes.push_back(std::fabs(offsets.back()));
  }
  std::sort(sizes.begin(), sizes.end());
  g.p50 = sizes[sizes.size() / 2];
  g.max = sizes.back();
  if (times.size() > 1) {
    double mk = 0, mo = 0;
    for (size_t i = 0; i < ks.size(); ++i) mk += ks[i], mo += offsets[i];
    mk /= ks.size();
    mo /= ks.size();
    double sxy = 0, sxx = 0;
    for (size_t i = 0; i < ks.size(); ++i) {
      sxy += (ks[i] - mk) * (offsets[i] - mo);
      sxx += (ks[i] - mk) * (ks[i] - mk);
    }
    if (sxx > 0) g.drift = sxy / sxx * (ks.back() - ks.front());
  }
  return g;
}

struct Options {
  int runs = 120;
  int intervalMs = 5000;
  int idleS = 600;
  std::string only;
  bool verbose = false;  // every arrival and its offset
};

std::string TaskRecord(const std::string& hostPort, int intervalMs) {
  return "0|15|B1|1|" + hostPort + "|cA==|" + std::to_string(intervalMs) +
         "|1|**testserver|N|-|0|-|-|swoa=|swob=|-|actions|Y|actiontext=bench run\n";
}

struct Agent {
  test_common::TempDir dir{"lpa-bench-ra"};
  std::string tasks = dir.path() + "/tasks.txt";
  std::unique_ptr<peers::Standin> parent;
  test_common::ChildProcess child;

  // The stand-in with the task list taskText (hostPort filled in by make) and the program
  // against it; false (with a line) when either does not start.
  bool Start(int lifetimeS, const std::function<std::string(const std::string&)>& make) {
    WriteText(dir.path() + "/auth.txt", "status=authgranted\r\njqnid=J1\r\njqnname=bench\r\n");
    WriteText(tasks, "");
    parent = std::make_unique<peers::Standin>(
        std::vector<std::string>{"--tasks-file", tasks, "--auth-file", dir.path() + "/auth.txt",
                                 "--version", "8.1a", "--jqnpass", kJqnPass, "--lifetime",
                                 std::to_string(lifetimeS)},
        SourceDir());
    if (!parent->ok()) return (void)printf("skip: the stand-in did not start\n"), false;
    WriteText(tasks, make(parent->hostPort()));
    std::string settings = dir.path() + "/agent.conf";
    WriteText(settings, "parent = " + parent->hostPort() + "\nstate_dir = " + dir.path() + "/state\n");
    if (!child.Start({kProgram, "--remote-agent", "--settings", settings}, dir.path() + "/stderr.txt") ||
        child.WaitUntilLine("READY", 15000).empty()) {
      printf("skip: %s --remote-agent did not start: %s\n", kProgram.c_str(),
             test_common::ReadFile(dir.path() + "/stderr.txt").c_str());
      return false;
    }
    return true;
  }
};

void Schedule(const Options& o) {
  const double period = o.intervalMs / 1000.0;
  const double span = o.runs * period;
  Agent agent;
  if (!agent.Start(static_cast<int>(span) + 300,
                   [&](const std::string& hp) { return TaskRecord(hp, o.intervalMs); })) return;
  // The floor runs beside it over the same time.
  std::vector<double> floorWakes, floorDeadlines;
  std::thread floor([&] {
    const int ticks = static_cast<int>(std::ceil(span));
    double deadline = std::floor(Now()) + 1;
    for (int i = 0; i < ticks; ++i, deadline += 1) {
      SleepUntil(deadline);
      floorWakes.push_back(Now());
      floorDeadlines.push_back(deadline);
    }
  });
  const std::string prefix = "POST /tallyrun/admin/atr";
  const pid_t pid = agent.child.Pid();
  const size_t marks[] = {1, static_cast<size_t>(std::min(50, o.runs)), static_cast<size_t>(o.runs)};
  ProcSample samples[3];
  int nextMark = 0;
  double sampleAt = -1;
  std::vector<double> arrivals;
  const double end = Now() + span + 60;
  while (nextMark < 3 && Now() < end) {
    arrivals = Arrivals(agent.parent->stateDir(), prefix);
    // Each sample is taken halfway to the next run, when no run thread is up.
    if (sampleAt < 0 && arrivals.size() >= marks[nextMark])
      sampleAt = arrivals[marks[nextMark] - 1] + period / 2;
    if (sampleAt >= 0 && Now() >= sampleAt) {
      samples[nextMark++] = Sample(pid);
      sampleAt = -1;
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  floor.join();
  agent.child.Stop(12000);
  if (arrivals.size() > static_cast<size_t>(o.runs)) arrivals.resize(o.runs);
  if (arrivals.size() < 2) {
    printf("schedule: only %zu runs arrived\n", arrivals.size());
    return;
  }
  // The agent's grid is its first run's pass deadline + k * interval; its best estimate is the
  // earliest arrival in grid terms (the run with the least latency), so offsets are 0 or more.
  double origin = arrivals.front();
  for (double t : arrivals) origin = std::min(origin, t - std::round((t - arrivals.front()) / period) * period);
  GridFigures g = Grid(arrivals, origin, period);
  for (size_t i = 0; o.verbose && i < arrivals.size(); ++i)
    printf("  run %zu at +%.3f s (gap %.3f s, offset %.3f s)\n", i + 1, arrivals[i] - arrivals[0],
           i ? arrivals[i] - arrivals[i - 1] : 0.0,
           arrivals[i] - origin - std::round((arrivals[i] - origin) / period) * period);
  std::vector<double> floorOffsets;
  for (size_t i = 0; i < floorWakes.size(); ++i) floorOffsets.push_back(floorWakes[i] - floorDeadlines[i]);
  double floorMax = floorOffsets.empty() ? 0 : *std::max_element(floorOffsets.begin(), floorOffsets.end());
  GridFigures f = Grid(floorWakes, floorDeadlines.empty() ? 0 : floorDeadlines.front(), 1.0);
  printf("schedule %zu x %d ms: offset p50 %.3f s, max %.3f s, drift %+.3f s; floor max %.3f s"
         " (drift %+.4f s)\n",
         arrivals.size(), o.intervalMs, g.p50, g.max, g.drift, floorMax, f.drift);
  printf("  aim: all within 1 s, drift under 0.1 s, %d runs: %s\n", o.runs,
         g.max < 1.0 && std::fabs(g.drift) < 0.1 && g.n == static_cast<size_t>(o.runs) ? "met" : "MISSED");
  printf("runs: RSS %.1f MiB at run 1, %.1f after %zu, %.1f after %zu; threads %d, %d, %d\n",
         samples[0].rssMiB, samples[1].rssMiB, marks[1], samples[2].rssMiB, marks[2], samples[0].threads,
         samples[1].threads, samples[2].threads);
}

void Idle(const Options& o) {
  Agent agent;
  if (!agent.Start(o.idleS + 300, [](const std::string&) { return std::string(); })) return;
  // Authorised and the (empty) list fetched, then a few passes to settle.
  const double until = Now() + 30;
  while (Now() < until && Arrivals(agent.parent->stateDir(), "GET /tallyrun/jqn/tasks").empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (Arrivals(agent.parent->stateDir(), "GET /tallyrun/jqn/tasks").empty()) {
    printf("idle: the program never fetched its task list\n");
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const pid_t floorPid = fork();
  if (floorPid == 0) {
    // The floor: wakes at 1 s absolute deadlines and does nothing else.
    double deadline = std::floor(Now()) + 1;
    for (int i = 0; i < o.idleS + 60; ++i, deadline += 1) SleepUntil(deadline);
    _exit(0);
  }
  const pid_t pid = agent.child.Pid();
  const double t0 = Now();
  ProcSample a = Sample(pid);
  double fa = ThreadCpuSeconds(floorPid);
  SleepUntil(t0 + o.idleS);
  ProcSample b = Sample(pid);
  double fb = ThreadCpuSeconds(floorPid);
  const double seconds = Now() - t0;
  kill(floorPid, SIGKILL);
  waitpid(floorPid, nullptr, 0);
  const size_t polls = Arrivals(agent.parent->stateDir(), "GET ").size();
  agent.child.Stop(12000);
  const double perHour = (b.cpu - a.cpu) * 3600.0 / seconds;
  const double floorPerHour = (fb - fa) * 3600.0 / seconds;
  char ratio[32] = "-";
  if (floorPerHour > 0) snprintf(ratio, sizeof ratio, "%.1fx", perHour / floorPerHour);
  printf("idle %d s: %.2f CPU s/hour (%.3f%%), floor %.3f, %s; RSS %.1f -> %.1f MiB; threads %d -> %d"
         " (%zu parent requests in all)\n",
         o.idleS, perHour, perHour / 36.0, floorPerHour, ratio, a.rssMiB, b.rssMiB, a.threads,
         b.threads, polls);
  const bool flat = b.rssMiB - a.rssMiB < 0.5 && b.threads == a.threads;
  printf("  aim: below 0.1%% CPU, RSS and threads flat: %s\n",
         perHour / 36.0 < 0.1 && flat ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    auto number = [&](int* out, int low, int high) {
      if (i + 1 >= argc) return false;
      char* end = nullptr;
      long v = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || v < low || v > high) return false;
      *out = static_cast<int>(v);
      return true;
    };
    bool ok = true;
    if (word == "--runs") ok = number(&o.runs, 2, 10000);
    else if (word == "--interval-ms") ok = number(&o.intervalMs, 1000, 3600000);
    else if (word == "--idle-s") ok = number(&o.idleS, 1, 86400);
    else if (word == "--quick") o.runs = 8, o.intervalMs = 2000, o.idleS = 20;
    else if (word == "--verbose") o.verbose = true;
    else if (word == "--only" && i + 1 < argc) o.only = argv[++i];
    else ok = false;
    if (!ok || (o.only != "" && o.only != "schedule" && o.only != "idle")) {
      fprintf(stderr, "usage: bench_remote_agent [--runs N] [--interval-ms MS] [--idle-s S] [--quick]"
                      " [--verbose] [--only schedule|idle]\n");
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (o.only != "idle") Schedule(o);
  if (o.only != "schedule") Idle(o);
  return 0;
}
