// The VoIP test over a link with injected loss and delay/jitter, against the truth of a capture
// at both ends and against iperf3 on the same link in the same run (root only). The link: a
// client namespace and a server namespace joined through vde_switch and wirefilter (delay and
// jitter), nft numgen drops of the data packets where they arrive (one counter per direction),
// tcpdump on both taps. lpa-server and the stand-in run in the server namespace.
//
// Cases: loss 0, 1 and 5% x delay 20+0 and 30+10 ms; 50 pps of 160 bytes; per direction:
//   up loss 5% 30+10 ms: lost 74, nft 74; loss 4.93%, iperf3 5.10%; jitter 6.71 ms,
//   capture 6.60 ms, 1.02x, iperf3 6.45 ms; MOS 1.0, capture 1.0
// (jitter: the RFC 3550 method's average; capture: the same estimator over the captured
// transits; MOS from the capture's jitter and loss).
//
// Usage: bench_voip_link [seconds per run, default 30, 5..120]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/measure/voip_test.h"
#include "engine/runtime/log.h"
#include "engine/runtime/server_config.h"
#include "test/common/wait.h"
#include "test/engine/measure/voip_link.h"

namespace {

constexpr int kDataUdpLength = 8 + 160;

std::string SourceDir() { return std::filesystem::path(__FILE__).parent_path().parent_path().string(); }

VoipTest* RunTest(voip_link::Link& link, int seconds) {
  netns::ScopedEnter in(link.c);
  if (!in.ok()) return nullptr;
  ClearServerConfigCache();
  VoipTest* test = nullptr;
  if (CreateVoipTestHandle(&test, "bench", link.FrontHostPort().c_str(), nullptr, 160, seconds, 50, 50,
                           1, 0, 0, 0, 0, -1) != 0) {
    return nullptr;
  }
  SetVoipTestRttCount(test, 0);
  SetVoipTestJitterMethod(test, 1);
  if (StartVoipTest(test, 0) != 0) return test;
  uint32_t state = 0;
  test_common::WaitFor((seconds + 60) * 1000, [&] {
    GetVoipTestStatus(test, &state);
    return state == TEST_STATE_COMPLETE || state == TEST_STATE_FAILED;
  }, 50);
  test_common::WaitFor(5000, [&] { return test->head.running.load() == 0; });
  return test;
}

// iperf3's jitter (ms) and loss (%) of one UDP run; negative when it failed.
void IperfOnce(voip_link::Link& link, bool reverse, int port, int seconds, double* jitter, double* loss) {
  *jitter = *loss = -1;
  const std::string p = std::to_string(port);
  const pid_t server = voip_link::SpawnShell(
      "exec ip netns exec " + link.s + " iperf3 -s -1 -B " + link.serverAddr + " -p " + p, "/dev/null");
  for (int i = 0; i < 40 && link.RunIn(link.s, "sh -c 'ss -ltn | grep -q :" + p + "'") != 0; ++i) usleep(50000);
  const std::string json = link.OutputIn(
      link.c, "iperf3 -J -u -b 64k -l 160 -t " + std::to_string(seconds) + " -p " + p + " -c " +
                  link.serverAddr + (reverse ? " -R" : ""));
  voip_link::StopGroup(server);
  // The receiver's summary is the last "sum" block.
  const size_t sum = json.rfind("\"sum\"");
  if (sum == std::string::npos) return;
  const size_t j = json.find("\"jitter_ms\":", sum), l = json.find("\"lost_percent\":", sum);
  if (j != std::string::npos) *jitter = atof(json.c_str() + j + 12);
  if (l != std::string::npos) *loss = atof(json.c_str() + l + 15);
}

// One retry: a run that found no server (or a port still closing) gives nothing.
void Iperf(voip_link::Link& link, bool reverse, int port, int seconds, double* jitter, double* loss) {
  IperfOnce(link, reverse, port, seconds, jitter, loss);
  if (*jitter < 0) {
    usleep(1000000);
    IperfOnce(link, reverse, port, seconds, jitter, loss);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 30;
  if (argc > 1) {
    char* end = nullptr;
    const long value = strtol(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || value < 5 || value > 120) {
      fprintf(stderr, "usage: bench_voip_link [seconds per run, 5..120]\n");
      return 2;
    }
    seconds = static_cast<int>(value);
  }
  if (!netns::IsRoot()) {
    printf("skip: needs root\n");
    return 0;
  }
  if (std::string why = netns::MissingPrerequisite({"ip", "nft", "vde_switch", "wirefilter", "tcpdump", "iperf3", "python3"});
      !why.empty()) {
    printf("skip: %s\n", why.c_str());
    return 0;
  }
  InitLogBuffer(0);
  const struct {
    int delay, jitter;
  } delays[] = {{20, 0}, {30, 10}};
  int failures = 0;
  for (const auto& d : delays) {
    for (int lossPercent : {0, 1, 5}) {
      voip_link::Link link;
      if (!link.Create(d.delay, d.jitter) || !link.StartServers(SourceDir(), LPA_BINARY_DIR) ||
          !link.SetLoss(lossPercent, kDataUdpLength)) {
        printf("case %d%% %d+%d ms: link failed: %s\n", lossPercent, d.delay, d.jitter, link.error.c_str());
        ++failures;
        continue;
      }
      link.StartCapture();
      VoipTest* test = RunTest(link, seconds);
      link.StopCapture();
      // Read before the servers stop: their clean-up takes the capture files.
      const auto cUp = voip_link::ReadCapture(link.ClientCapture(), voip_link::kVoipPort, true, kDataUdpLength);
      const auto sUp = voip_link::ReadCapture(link.ServerCapture(), voip_link::kVoipPort, true, kDataUdpLength);
      const auto sDown = voip_link::ReadCapture(link.ServerCapture(), voip_link::kUploadPort, false, kDataUdpLength);
      const auto cDown = voip_link::ReadCapture(link.ClientCapture(), voip_link::kUploadPort, false, kDataUdpLength);
      const long dropped[2] = {link.Dropped(true), link.Dropped(false)};
      link.StopServers();  // iperf3 takes the ports next
      link.SetLoss(0, kDataUdpLength);
      link.SetLoss(lossPercent, kDataUdpLength);
      double iperfJitter[2], iperfLoss[2];
      Iperf(link, false, voip_link::kVoipPort, seconds, &iperfJitter[0], &iperfLoss[0]);
      Iperf(link, true, voip_link::kUploadPort, seconds, &iperfJitter[1], &iperfLoss[1]);
      uint32_t state = 0;
      if (test == nullptr || GetVoipTestStatus(test, &state) != 0 || state != TEST_STATE_COMPLETE) {
        printf("case %d%% %d+%d ms: the VoIP test did not complete (state %u)\n", lossPercent, d.delay,
               d.jitter, state);
        ++failures;
        DeleteVoipTest(test);
        continue;
      }
      for (int k = 0; k < 2; ++k) {
        const bool up = k == 0;
        const VoipDirectionStats& dir = up ? test->up : test->down;
        const voip_link::CaptureJitter c = up ? voip_link::CaptureStats(cUp, sUp) : voip_link::CaptureStats(sDown, cDown);
        uint32_t lost = 0;
        for (uint32_t i = 0; i < test->packetsPerTest; ++i) lost += dir.arrivalTimes[i] == kVoipNotReceived;
        const double jitter = dir.jitterAvg / 10.0;
        // The taps see the packets before nft drops them: the true loss is nft's count plus what
        // the link itself lost between the two captures.
        const double trueLost = static_cast<double>(dropped[k]) + (c.sent - c.received);
        const double captureLoss = 100.0 * trueLost / test->packetsPerTest;
        const double mos = VoipDirectionMos(&dir) / 10.0;
        const double captureMos = static_cast<int>(VoipMos(c.rfc3550Ms, captureLoss) * 10.0) / 10.0;
        printf("%s loss %d%% %d+%d ms: lost %u, nft %ld; loss %.2f%%, iperf3 %.2f%%; jitter %.2f ms, "
               "capture %.2f ms, %.2fx, iperf3 %.2f ms; MOS %.1f, capture %.1f\n",
               up ? "up" : "down", lossPercent, d.delay, d.jitter, lost, dropped[k], dir.loss / 100.0,
               iperfLoss[k], jitter, c.rfc3550Ms, c.rfc3550Ms > 0 ? jitter / c.rfc3550Ms : 0.0,
               iperfJitter[k], mos, captureMos);
        fflush(stdout);
        if (static_cast<long>(lost) != dropped[k]) ++failures;
      }
      DeleteVoipTest(test);
    }
  }
  return failures == 0 ? 0 : 1;
}
