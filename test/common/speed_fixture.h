// Pieces shared by the speed tests and benchmarks that run the whole client against the
// lpa-server program: the server as a child process (test_common::ChildProcess, optionally
// inside a network namespace), the stand-in test servers around it, one bounded client run through the handle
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
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/runtime/clock.h"
#include "engine/runtime/identity.h"
#include "engine/measure/speed_api.h"
#include "engine/measure/speed_test.h"
#include "test/common/process.h"
#include "test/netns/netns.h"
#include "test/peers/standin.h"

namespace speedfix {

// Transfer limit the stand-ins hand out: large enough that no run here reaches it.
constexpr const char* kLargeXfer = "100000000000";

// CPU seconds of the calling process (every thread).
inline double SelfCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

using test_common::ChildOptions;
using test_common::ChildProcess;
using test_common::ProcessCpuSeconds;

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
    stderrPath = parent->stateDir() + "/lpa-server.err";
    if (!server.Start({program, "--parent", bindAddr + ":" + std::to_string(parent->port()), "--address", bindAddr,
                       "--web-port", "0",
                       "--download-port", "0", "--upload-port", "0"},
                      ChildOptions{stderrPath, nsName}))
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
    server.Stop(3000);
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
    if (port == 0 || !process.Start({"iperf3", "-s", "--forceflush", "-B", addr, "-p", std::to_string(port)},
                                    ChildOptions{"/dev/null", nsName}))
      return false;
    return !process.WaitLine("Server listening", 10000).empty();
  }
  double CpuSeconds() const { return process.CpuSeconds(); }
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
    if (!clients.back()->Start(argv, ChildOptions{"/dev/null", ""})) return r;
  }
  bool ok = !servers.empty();
  for (size_t k = 0; k < clients.size(); ++k) {
    const std::string json = clients[k]->ReadAll((seconds + 20) * 1000);
    const double cpu = clients[k]->WaitExit(5000);
    r.serverCpuSeconds += servers[k]->CpuSeconds() - server0[k];
    const size_t end = json.rfind("\"sum_received\"");
    if (end == std::string::npos || clients[k]->ExitStatus() != 0 || cpu < 0) {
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
