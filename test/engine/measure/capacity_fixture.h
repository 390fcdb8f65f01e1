// Pieces shared by the capacity tests and benchmarks that run the whole client against lpa-server:
// the server with its parent stand-in (whose satellite configuration sets the capacity limits)
// and the test stand-in that announces the server's capacity port, optionally inside a network
// namespace; one bounded client run; and iperf3 -u runs for the reference figures.
//
// Header-only and free of GoogleTest, so that bench/ can use it. Every wait is bounded.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/measure/capacity_api.h"
#include "engine/measure/capacity_test.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/log.h"
#include "engine/runtime/server_config.h"
#include "test/common/speed_fixture.h"

namespace capfix {

// Limits wide enough for every rate a run asks for (500 Mbit/s and loopback alike).
struct CapacityRig {
  std::unique_ptr<peers::Standin> parent;
  std::unique_ptr<peers::Standin> standin;
  speedfix::ChildProcess server;
  std::string testServer;
  uint16_t capacityPort = 0;
  std::string error;

  bool Start(const std::string& binDir, const std::string& sourceDir, const std::string& nsName = "",
             const std::string& bindAddr = "127.0.0.1", const std::string& maxBandwidth = "4000000000",
             const std::string& maxPps = "4000000") {
    const std::vector<std::string> limits = {"--capacity-maxbw", maxBandwidth, "--capacity-maxpps", maxPps,
                                             "--capacity-maxxfer", "4000000000"};
    parent = speedfix::StartStandin(limits, sourceDir, nsName, bindAddr);
    if (parent == nullptr || !parent->ok()) return Fail("the parent stand-in did not start");
    const std::string program = binDir + "/lpa-server";
    if (access(program.c_str(), X_OK) != 0) return Fail(program + " is not built");
    if (!server.Start({program, "--web-port", "0", "--parent", bindAddr + ":" + std::to_string(parent->port()), "--address", bindAddr,
                       "--download-port", "0", "--upload-port", "0", "--capacity-port", "0"},
                      test_common::ChildOptions{parent->stateDir() + "/server.err", nsName}))
      return Fail("lpa-server did not start");
    const std::string heads = server.WaitUntilLine("READY", 15000);
    const int port = test_common::ListenPort(heads, "capacity.port");
    if (port == 0) return Fail("lpa-server did not report its capacity port: " + heads);
    capacityPort = static_cast<uint16_t>(port);
    std::vector<std::string> args = limits;
    args.push_back("--capacity-port");
    args.push_back(std::to_string(port));
    args.push_back("--plugins");
    args.push_back("capacity");
    standin = speedfix::StartStandin(args, sourceDir, nsName, bindAddr);
    if (standin == nullptr || !standin->ok()) return Fail("the test stand-in did not start");
    testServer = bindAddr + ":" + std::to_string(standin->port());
    return true;
  }
  void Stop() {
    server.Stop();
    standin.reset();
    parent.reset();
  }
  ~CapacityRig() { Stop(); }

 private:
  bool Fail(const std::string& why) {
    error = why;
    return false;
  }
};

struct CapacityRun {
  uint32_t state = 0;
  EngineError error = -1;
  uint32_t kbps = 0;
  int32_t qos = -1;
  uint32_t finalLoss = 0;   // loss of the final stream
  uint32_t streams = 0;
  double seconds = 0;
  bool ok() const { return state == TEST_STATE_COMPLETE && error == 0; }
};

// One whole run. initialKbps: the first rate; maxKBps: the caller's limit (0: none).
inline CapacityRun RunCapacityClient(int32_t direction, const std::string& testServer, int32_t packetSize,
                                     uint32_t initialKbps, uint32_t maxKBps, int32_t confirmations = 1,
                                     int32_t finalMs = 2000) {
  CapacityRun r;
  UdpCapacityTest* test = nullptr;
  if (CreateUdpCapacityTest(direction, &test, testServer.c_str(), packetSize, initialKbps, 0, 0, -1) != 0)
    return r;
  SetUdpCapacityTestLossParams(test, confirmations, 300, 500, 100);
  SetUdpCapacityTestMaxDataRate(test, maxKBps);
  SetUdpCapacityTestFinalLength(test, finalMs);
  const auto start = std::chrono::steady_clock::now();
  StartUdpCapacityTest(test, 1);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  GetUdpCapacityTestStatus(test, &r.state);
  r.error = GetUdpCapacityTestBandwidth(test, &r.kbps, &r.qos, nullptr, nullptr);
  const uint64_t* t = nullptr;
  const uint64_t* m = nullptr;
  const uint32_t* l = nullptr;
  GetUdpCapacityTestCycleArrays(test, &t, &m, &l, &r.streams);
  if (r.streams > 0) r.finalLoss = l[r.streams - 1];
  DeleteUdpCapacityTest(test);
  return r;
}

struct UdpIperfResult {
  bool ok = false;
  double bitsPerSecond = 0;  // received
  double lostPercent = 100;
  double packetsPerSecond = 0;
};

// One iperf3 -u run of seconds at rate bits per second (0: unlimited), length bytes per
// datagram; reverse: the server sends (download).
inline UdpIperfResult RunIperf3Udp(const speedfix::Iperf3Server& server, bool reverse, int seconds,
                                   double rate, int length) {
  UdpIperfResult r;
  std::vector<std::string> argv = {"iperf3", "-c", server.address, "-p", std::to_string(server.port), "-u", "-t",
                                   std::to_string(seconds), "-l", std::to_string(length), "-b",
                                   std::to_string(static_cast<long long>(rate)), "-J"};
  if (reverse) argv.push_back("-R");
  speedfix::ChildProcess client;
  if (!client.Start(argv)) return r;
  const std::string json = client.ReadAll((seconds + 20) * 1000);
  client.WaitExit(5000);
  const size_t end = json.rfind("\"sum\"");
  if (end == std::string::npos || client.ExitStatus() != 0) return r;
  // "sum" holds the sent rate and the receiver's loss: the received rate is the part not lost.
  r.lostPercent = speedfix::JsonNumberAfter(json, end, "lost_percent");
  r.bitsPerSecond = speedfix::JsonNumberAfter(json, end, "bits_per_second") * (1 - r.lostPercent / 100);
  const double packets = speedfix::JsonNumberAfter(json, end, "packets");
  const double lost = speedfix::JsonNumberAfter(json, end, "lost_packets");
  const double secs = speedfix::JsonNumberAfter(json, end, "seconds");
  if (secs > 0) r.packetsPerSecond = (packets - lost) / secs;
  r.ok = r.bitsPerSecond > 0;
  return r;
}

// iperf3 -u's loss-free rate: the highest -b (bisected between low and high, steps runs) whose
// loss stays at or below maxLossPercent; its received rate in bits per second (0 when none was).
inline double Iperf3LossFreeRate(const speedfix::Iperf3Server& server, bool reverse, double low, double high,
                                 int steps, int length, double maxLossPercent, int seconds = 2) {
  double best = 0;
  for (int i = 0; i < steps; ++i) {
    const double rate = (low + high) / 2;
    const UdpIperfResult r = RunIperf3Udp(server, reverse, seconds, rate, length);
    if (r.ok && r.lostPercent <= maxLossPercent) {
      best = r.bitsPerSecond;
      low = rate;
    } else {
      high = rate;
    }
  }
  return best;
}

}  // namespace capfix
