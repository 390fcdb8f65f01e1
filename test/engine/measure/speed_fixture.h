// Pieces shared by the speed tests and benchmarks that run the whole client against the
// lpa-server program: the server as a child process (optionally inside a network
// namespace), the stand-in test servers around it, one bounded client run through the handle
// API, and a veth link shaped with tc tbf on both sides' egress.
//
//   speedfix::SpeedRig rig;                                  // loopback
//   ASSERT_TRUE(rig.Start(binDir, sourceDir)) << rig.error;
//   speedfix::RunResult r = speedfix::RunClient(SPEED_DOWNLOAD, rig.testServer, 3000, 1);
//
//   speedfix::ShapedLink link;                              // root only
//   ASSERT_TRUE(link.Create(50)) << link.error;             // 50 Mbit/s each way
//   rig.Start(binDir, sourceDir, link.ns.name, link.ns.peerAddr);
//
// Header-only and free of GoogleTest, so that bench/ can use it. Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/runtime/clock.h"
#include "engine/runtime/identity.h"
#include "engine/measure/speed_api.h"
#include "engine/measure/speed_test.h"
#include "test/netns/netns.h"
#include "test/peers/standin.h"

namespace speedfix {

// Transfer limit the stand-ins hand out: large enough that no run here reaches it.
constexpr const char* kLargeXfer = "100000000000";

// CPU seconds (user + system, all threads) a running process has used so far; -1 when its
// /proc entry cannot be read.
inline double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the command: state is field 3; utime and stime are fields 14 and 15.
  for (int index = 3; index <= 15 && (fields >> field); ++index) {
    if (index == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (index == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  return ticks > 0 ? static_cast<double>(utime + stime) / static_cast<double>(ticks) : -1;
}

// CPU seconds of the calling process (every thread).
inline double SelfCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A child process whose standard output is read through a pipe, started in the host's network
// namespace or in a named one (setns in the child before exec).
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Stop(); }

  // stderrPath: where its standard error goes ("" for /dev/null).
  bool Start(const std::vector<std::string>& argv, const std::string& nsName = "",
             const std::string& stderrPath = "") {
    Stop();
    int out[2];
    if (argv.empty() || pipe2(out, O_CLOEXEC) != 0) return false;
    const pid_t pid = fork();
    if (pid == 0) {
      if (!nsName.empty()) {
        const int target = open(("/var/run/netns/" + nsName).c_str(), O_RDONLY | O_CLOEXEC);
        if (target < 0 || setns(target, CLONE_NEWNET) != 0) _exit(126);
      }
      dup2(out[1], 1);
      const int err = open(stderrPath.empty() ? "/dev/null" : stderrPath.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err >= 0) dup2(err, 2);
      const int in = open("/dev/null", O_RDONLY);
      if (in >= 0) dup2(in, 0);
      std::vector<char*> cargv;
      for (const std::string& word : argv) cargv.push_back(const_cast<char*>(word.c_str()));
      cargv.push_back(nullptr);
      execvp(cargv[0], cargv.data());
      _exit(127);
    }
    close(out[1]);
    if (pid < 0) {
      close(out[0]);
      return false;
    }
    pid_ = pid;
    fd_ = out[0];
    return true;
  }

  // Reads standard output until a line starting with prefix arrives (its text, without the
  // newline) or timeoutMs passes or the output ends ("" then).
  std::string WaitLine(const std::string& prefix, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (int rounds = 0; fd_ >= 0 && rounds < 100000; ++rounds) {
      size_t nl;
      while ((nl = buffered_.find('\n')) != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        if (line.compare(0, prefix.size(), prefix) == 0) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100))) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) break;
      buffered_.append(chunk, static_cast<size_t>(n));
    }
    return "";
  }

  // Every line of standard output up to and including the first that is exactly `line` ("" when
  // it does not come in timeoutMs).
  std::string WaitUntilLine(const std::string& line, int timeoutMs) {
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      const std::string next = WaitLine("", static_cast<int>(left.count()));
      if (next.empty()) return "";
      seen += next + "\n";
      if (next == line) return seen;
    }
  }

  // The rest of standard output until it ends or timeoutMs passes (at most 16 MB).
  std::string ReadAll(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string all = buffered_;
    buffered_.clear();
    while (fd_ >= 0 && all.size() < (16u << 20)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100))) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) break;
      all.append(chunk, static_cast<size_t>(n));
    }
    return all;
  }

  // Waits for the process to exit by itself (bounded); its CPU seconds from wait4, -1 when it
  // did not end in time (it is then killed).
  double WaitExit(int timeoutMs) {
    if (pid_ <= 0) return -1;
    for (int waited = 0; waited <= timeoutMs; waited += 10) {
      rusage usage{};
      int status = 0;
      if (wait4(pid_, &status, WNOHANG, &usage) == pid_) {
        pid_ = -1;
        CloseOutput();
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
      }
      usleep(10000);
    }
    Stop();
    return -1;
  }

  // SIGTERM, then SIGKILL after 3 s; reaps it.
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      bool gone = false;
      for (int i = 0; i < 300 && !gone; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_)
          gone = true;
        else
          usleep(10000);
      }
      if (!gone) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
      pid_ = -1;
    }
    CloseOutput();
  }

  pid_t pid() const { return pid_; }
  int exitStatus() const { return exitStatus_; }

 private:
  void CloseOutput() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    buffered_.clear();
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  int exitStatus_ = -1;
  std::string buffered_;
};

// A stand-in started inside a namespace: the forking thread enters it for the constructor, so
// the python process lives there; it binds the namespace's own address.
inline std::unique_ptr<peers::Standin> StartStandin(std::vector<std::string> args, const std::string& sourceDir,
                                                    const std::string& nsName, const std::string& bindAddr) {
  if (!bindAddr.empty()) {
    args.push_back("--bind");  // the last --bind is the one taken
    args.push_back(bindAddr);
  }
  if (nsName.empty()) return std::make_unique<peers::Standin>(args, sourceDir);
  netns::ScopedEnter in(nsName);
  if (!in.ok()) return nullptr;
  return std::make_unique<peers::Standin>(args, sourceDir);
}

// The project's TCP speed server (lpa-server) with its parent stand-in, which hands it the
// transfer limit, and the test server stand-in whose configuration names the server's ports.
// All three on one address: 127.0.0.1 or a namespace's own.
struct SpeedRig {
  std::unique_ptr<peers::Standin> parent;
  std::unique_ptr<peers::Standin> standin;  // the one the client is pointed at
  ChildProcess server;
  std::string address = "127.0.0.1";
  std::string testServer;  // "address:port" of standin
  uint16_t downloadPort = 0;
  uint16_t uploadPort = 0;
  uint16_t webPort = 0;  // lpa-server's web side (the satellite's HTTP forms)
  std::string error;
  std::string stderrPath;

  SpeedRig() = default;
  SpeedRig(const SpeedRig&) = delete;
  SpeedRig& operator=(const SpeedRig&) = delete;
  ~SpeedRig() { Stop(); }

  // binDir: the folder holding lpa-server; nsName empty: the host's namespace.
  bool Start(const std::string& binDir, const std::string& sourceDir, const std::string& nsName = "",
             const std::string& bindAddr = "127.0.0.1", const char* xfer = kLargeXfer) {
    Stop();
    address = bindAddr;
    parent = StartStandin({"--xfer", xfer}, sourceDir, nsName, bindAddr);
    if (parent == nullptr || !parent->ok()) return Fail("the parent stand-in did not start");
    const std::string program = binDir + "/lpa-server";
    if (access(program.c_str(), X_OK) != 0) return Fail(program + " is not built");
    stderrPath = parent->stateDir() + "/speed-server.err";
    if (!server.Start({program, "--parent", bindAddr + ":" + std::to_string(parent->port()), "--address", bindAddr, "--web-port", "0",
                       "--download-port", "0", "--upload-port", "0"},
                      nsName, stderrPath))
      return Fail("lpa-server did not start");
    const std::string heads = server.WaitUntilLine("READY", 15000);
    const int d = test_common::ListenPort(heads, "speed.download");
    const int u = test_common::ListenPort(heads, "speed.upload");
    if (d == 0 || u == 0) return Fail("lpa-server did not report its ports");
    webPort = static_cast<uint16_t>(test_common::PortAfterMark(heads, "WEB "));
    downloadPort = static_cast<uint16_t>(d);
    uploadPort = static_cast<uint16_t>(u);
    standin = StartStandin({"--download-port", std::to_string(d), "--upload-port", std::to_string(u), "--xfer", xfer},
                           sourceDir, nsName, bindAddr);
    if (standin == nullptr || !standin->ok()) return Fail("the test stand-in did not start");
    testServer = bindAddr + ":" + std::to_string(standin->port());
    return true;
  }

  // Processes end before their namespace goes.
  void Stop() {
    server.Stop();
    standin.reset();
    parent.reset();
  }

 private:
  bool Fail(const std::string& why) {
    error = why;
    return false;
  }
};

// What one client run gave.
struct RunResult {
  EngineError created = -1;  // CreateSpeedTest
  EngineError started = -1;  // StartSpeedTest (with wait)
  uint32_t state = 0;
  EngineError resultError = -1;  // GetSpeedTestBandwidth
  EngineError lastError = 0;     // GetLastEngineError after a failed run
  uint32_t kbps = 0;
  int64_t totalBytes = 0;  // counted by the sessions
  int32_t sessions = 0;
  uint32_t lengthMs = 0;   // the length the result is taken over
  double seconds = 0;      // wall time of StartSpeedTest
  double cpuSeconds = 0;   // CPU of this process during it

  bool ok() const { return created == 0 && started == 0 && state == TEST_STATE_COMPLETE && resultError == 0; }
};

// One whole client run (configuration, ticket, transfer) with no RTT phases; waits for its end.
inline RunResult RunClient(uint32_t direction, const std::string& testServer, int32_t lengthMs, uint32_t sessions,
                           int32_t bufferBytes = 0) {
  RunResult r;
  SpeedTest* test = nullptr;
  r.created = CreateSpeedTest(direction, &test, testServer.c_str(), lengthMs, getenv("LPA_SPEED_ECHO") != nullptr ? 1 : 0);
  if (r.created != 0 || test == nullptr) return r;
  SetSpeedTestSessions(test, sessions > 1 ? 1 : 0, sessions);
  SetSpeedTestRttCounts(test, 0, 0);
  if (bufferBytes > 0) SetSpeedTestBuffers(test, bufferBytes, bufferBytes);
  const double cpu0 = SelfCpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  r.started = StartSpeedTest(test, 1);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.cpuSeconds = SelfCpuSeconds() - cpu0;
  GetSpeedTestStatus(test, &r.state);
  if (r.state == TEST_STATE_FAILED) r.lastError = GetLastEngineError();
  r.resultError = GetSpeedTestBandwidth(test, &r.kbps, nullptr);
  GetSpeedTestSessionCount(test, &r.sessions);
  r.totalBytes = test->totalBytes.load();
  r.lengthMs = test->lengthMs.load();
  DeleteSpeedTest(test);
  return r;
}

// ---- iperf3 as the reference on the same path ----------------------------------------------------

// A free TCP port of the calling thread's namespace on addr (0 when none could be had).
inline uint16_t FreeTcpPort(const std::string& addr) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// "iperf3 -s" on one address (and namespace), kept for every run of a bench.
struct Iperf3Server {
  ChildProcess process;
  std::string address;
  uint16_t port = 0;

  bool Start(const std::string& addr, const std::string& nsName = "") {
    address = addr;
    {
      // The port is free in the namespace the server runs in.
      std::unique_ptr<netns::ScopedEnter> in;
      if (!nsName.empty()) in = std::make_unique<netns::ScopedEnter>(nsName);
      port = FreeTcpPort(addr);
    }
    if (port == 0 || !process.Start({"iperf3", "-s", "--forceflush", "-B", addr, "-p", std::to_string(port)}, nsName)) return false;
    return !process.WaitLine("Server listening", 10000).empty();
  }
  double CpuSeconds() const { return ProcessCpuSeconds(process.pid()); }
};

struct Iperf3Result {
  bool ok = false;
  double bitsPerSecond = 0;  // at the receiver
  double bytes = 0;          // received
  double clientCpuSeconds = 0;
  double serverCpuSeconds = 0;
};

// The number after "key": at or after from in a JSON text (0 when absent).
inline double JsonNumberAfter(const std::string& json, size_t from, const std::string& key) {
  const size_t at = json.find("\"" + key + "\":", from);
  if (at == std::string::npos) return 0;
  return std::strtod(json.c_str() + at + key.size() + 3, nullptr);
}

// iperf3 runs: reverse for the server sending (download); seconds long; one client process
// per server given, all at the same time (iperf3 before 3.16 runs every stream of one process
// on one thread, so parallel streams are parallel processes here, as the engine's sessions are
// parallel threads). The figures are summed. From this process's namespace.
inline Iperf3Result RunIperf3(const std::vector<Iperf3Server*>& servers, bool reverse, int seconds) {
  Iperf3Result r;
  std::vector<std::unique_ptr<ChildProcess>> clients;
  std::vector<double> server0;
  for (Iperf3Server* server : servers) server0.push_back(server->CpuSeconds());
  for (Iperf3Server* server : servers) {
    std::vector<std::string> argv = {"iperf3", "-c", server->address, "-p", std::to_string(server->port), "-t",
                                     std::to_string(seconds), "-J"};
    if (reverse) argv.push_back("-R");
    clients.push_back(std::make_unique<ChildProcess>());
    if (!clients.back()->Start(argv)) return r;
  }
  bool ok = !servers.empty();
  for (size_t k = 0; k < clients.size(); ++k) {
    const std::string json = clients[k]->ReadAll((seconds + 20) * 1000);
    const double cpu = clients[k]->WaitExit(5000);
    r.serverCpuSeconds += servers[k]->CpuSeconds() - server0[k];
    const size_t end = json.rfind("\"sum_received\"");
    if (end == std::string::npos || clients[k]->exitStatus() != 0 || cpu < 0) {
      ok = false;
      continue;
    }
    r.clientCpuSeconds += cpu;
    r.bytes += JsonNumberAfter(json, end, "bytes");
    r.bitsPerSecond += JsonNumberAfter(json, end, "bits_per_second");
  }
  r.ok = ok && r.bitsPerSecond > 0;
  return r;
}

// tbf burst for a rate: at least one 64 KB GSO packet, else about a millisecond of the rate.
inline std::string TbfBurst(int mbit) {
  const long bytes = std::max<long>(65536, static_cast<long>(mbit) * 1000000L / 8 / 1000);
  return std::to_string(bytes);
}

// The host and one namespace joined by a veth pair, each end's egress shaped by tc tbf: the
// host end shapes what the host sends (upload), the namespace end what the namespace sends
// (download). Deleting the namespace deletes the pair and its qdiscs.
struct ShapedLink {
  netns::VethNamespace ns;
  std::string error;
  int mbit = 0;

  bool Create(int rateMbit) {
    if (!ns.Create()) {
      error = ns.error;
      return false;
    }
    return Shape(rateMbit);
  }

  // Replaces the shaping of both ends.
  bool Shape(int rateMbit) {
    mbit = rateMbit;
    const std::string tbf = " root tbf rate " + std::to_string(rateMbit) + "mbit burst " + TbfBurst(rateMbit) +
                            " latency 50ms";
    if (netns::Run("tc qdisc replace dev " + ns.hostIf + tbf) != 0) {
      error = "tc on " + ns.hostIf + " failed";
      return false;
    }
    if (ns.Run("tc qdisc replace dev " + ns.peerIf + tbf) != 0) {
      error = "tc on " + ns.peerIf + " failed";
      return false;
    }
    return true;
  }

  void Destroy() { ns.Destroy(); }
};

}  // namespace speedfix
