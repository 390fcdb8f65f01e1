// The HTTP speed forms through lpa-server's web side (the satellite): data.bin and uploadtest by
// the engine's speed test, data.bin by curl, beside the raw TCP form and iperf3 on the same
// loopback path in the same run, one session each.
//
// Lines:
//   http download: engine X Gbit/s, curl Y, raw Z, iperf3 W, X/Y curl, X/Z raw
//   http upload: engine X Gbit/s, raw Z, iperf3 W, X/Z raw
//
// Usage: bench_satellite_speed [seconds per run, default 5, 1..30]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/runtime/log.h"
#include "test/common/process.h"
#include "test/common/speed_fixture.h"

namespace {

std::string SourceDir() { return std::filesystem::path(__FILE__).parent_path().parent_path().string(); }

// One engine run with the given transport; Gbit/s, 0 when it failed.
double EngineRun(uint32_t direction, const std::string& server, uint32_t transport, int seconds) {
  SpeedTest* test = nullptr;
  if (CreateSpeedTest(direction, &test, server.c_str(), seconds * 1000, 0) != 0 || test == nullptr) return 0;
  test->transport = transport;
  SetSpeedTestSessions(test, 0, 1);
  SetSpeedTestRttCounts(test, 0, 0);
  uint32_t state = 0, kbps = 0;
  const bool ok = StartSpeedTest(test, 1) == 0 && GetSpeedTestStatus(test, &state) == 0 &&
                  state == TEST_STATE_COMPLETE && GetSpeedTestBandwidth(test, &kbps, nullptr) == 0;
  DeleteSpeedTest(test);
  return ok ? kbps / 1e6 : 0;
}

// curl fetching data.bin (2,000,000,000 bytes at most); Gbit/s, 0 when it failed.
double CurlDownload(uint16_t webPort, int seconds) {
  std::string out;
  const std::string command = "curl -s -o /dev/null --max-time " + std::to_string(seconds + 5) +
                              " -w '%{speed_download}' http://127.0.0.1:" + std::to_string(webPort) +
                              "/tallyrun/data.bin";
  test_common::RunCommand(command, &out);
  return atof(out.c_str()) * 8 / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5;
  if (argc > 1) {
    char* end = nullptr;
    const long value = strtol(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || value < 1 || value > 30) {
      fprintf(stderr, "usage: bench_satellite_speed [seconds per run, 1..30]\n");
      return 2;
    }
    seconds = static_cast<int>(value);
  }
  signal(SIGPIPE, SIG_IGN);
  InitLogBuffer(1 << 20);
  if (!netns::HaveTool("iperf3") || !netns::HaveTool("curl")) {
    printf("skip: iperf3 and curl are needed (apt-get install -y iperf3 curl)\n");
    return 0;
  }
  speedfix::SpeedRig rig;
  if (!rig.Start(LPA_BINARY_DIR "/bin", SourceDir()) || rig.webPort == 0) {
    fprintf(stderr, "speed rig: %s\n", rig.error.empty() ? "no WEB port" : rig.error.c_str());
    return 1;
  }
  speedfix::Iperf3Server iperf;
  if (!iperf.Start("127.0.0.1")) {
    fprintf(stderr, "iperf3 server did not start\n");
    return 1;
  }
  const std::string satellite = "127.0.0.1:" + std::to_string(rig.webPort);
  int failures = 0;
  for (uint32_t direction : {SPEED_DOWNLOAD, SPEED_UPLOAD}) {
    const bool down = direction == SPEED_DOWNLOAD;
    const double engine = EngineRun(direction, satellite, SPEED_TRANSPORT_HTTP, seconds);
    const double raw = EngineRun(direction, rig.testServer, SPEED_TRANSPORT_RAW, seconds);
    const speedfix::Iperf3Result i = speedfix::RunIperf3({&iperf}, down, seconds);
    const double ref = i.ok ? i.bitsPerSecond / 1e9 : 0;
    if (engine <= 0 || raw <= 0) ++failures;
    if (down) {
      const double curl = CurlDownload(rig.webPort, seconds);
      if (curl <= 0) ++failures;
      printf("http download: engine %.1f Gbit/s, curl %.1f, raw %.1f, iperf3 %.1f, %.2fx curl, %.2fx raw\n", engine,
             curl, raw, ref, curl > 0 ? engine / curl : 0, raw > 0 ? engine / raw : 0);
    } else {
      printf("http upload: engine %.1f Gbit/s, raw %.1f, iperf3 %.1f, %.2fx raw\n", engine, raw, ref,
             raw > 0 ? engine / raw : 0);
    }
    fflush(stdout);
  }
  return failures == 0 ? 0 : 1;
}
