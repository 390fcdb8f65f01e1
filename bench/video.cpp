// The RTSP video test against the project's video server (lpa-server, a child process) on
// loopback.
//
// Figures, one line each:
//   rtsp set-up, accept to first frame: engine 3 requests X ms, ffprobe 5 requests Y ms, per request R x
//     The video test client (in this process) and ffprobe each run N sessions through a relay
//     in this bench, which times each from its accept to the first '$' byte coming back; the
//     medians. Per request: the engine's median / 3 over ffprobe's / 5. Aim: at most 1.0x.
//   server S sessions 44x1400+23x1400 10 s: got/want frames, p99 late L ms, CPU C s
//     S raw readers at once (one poll loop here); late = the send time in a frame minus the
//     packet's due time; CPU of lpa-server over the run. Aim: no loss, p99 at most 5 ms.
//
// Usage: bench_video [set-up runs per client, default 50] [server sessions, default 200]
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/agent/measure/video_test.h"
#include "engine/agent/servers/video_server.h"
#include "engine/runtime/log.h"
#include "test/common/loopback.h"
#include "test/common/process.h"
#include "test/common/tcp_relay.h"
#include "test/netns/netns.h"
#include "test/peers/standin.h"

namespace {

std::string SourceDir() { return std::filesystem::path(__FILE__).parent_path().parent_path().string(); }

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::vector<double> SetUpTimes(const std::vector<test_common::RelayedSession>& sessions, int wantRequests,
                               int* badRequests) {
  std::vector<double> ms;
  for (const auto& s : sessions) {
    if (s.requests < wantRequests) ++*badRequests;
    if (s.sawFrame) ms.push_back(s.SetUpMs());
  }
  return ms;
}

// ---- Many readers at once ----------------------------------------------------------------------

struct Reader {
  int fd = -1;
  std::string buffer;
  int frames = 0;
  int ends = 0;
  bool done = false;
};

constexpr int kVideoPps = 44, kAudioPps = 23;

// Takes whole answers and frames from the front; lateness of each packet frame into late.
void Take(Reader* r, std::vector<int64_t>* late) {
  for (;;) {
    if (r->buffer.empty()) return;
    if (r->buffer[0] == '$') {
      if (r->buffer.size() < 4) return;
      const size_t length = (static_cast<uint8_t>(r->buffer[2]) << 8) | static_cast<uint8_t>(r->buffer[3]);
      if (r->buffer.size() < 4 + length) return;
      const uint8_t channel = static_cast<uint8_t>(r->buffer[1]);
      uint32_t sequence = 0, sent = 0;
      for (int k = 0; k < 4; ++k) sequence = (sequence << 8) | static_cast<uint8_t>(r->buffer[4 + k]);
      for (int k = 0; k < 4; ++k) sent = (sent << 8) | static_cast<uint8_t>(r->buffer[8 + k]);
      ++r->frames;
      if (sequence == kVideoEndSequence) {
        ++r->ends;
      } else {
        const int pps = channel == kVideoChannel ? kVideoPps : kAudioPps;
        late->push_back(static_cast<int64_t>(sent) - VideoPacketTimeMs(pps, sequence));
      }
      r->buffer.erase(0, 4 + length);
    } else if (r->buffer[0] == 'R') {
      const size_t head = r->buffer.find("\r\n\r\n");
      if (head == std::string::npos) return;
      size_t body = 0;
      const size_t cl = r->buffer.find("Content-Length: ");
      if (cl != std::string::npos && cl < head) body = strtoul(r->buffer.c_str() + cl + 16, nullptr, 10);
      if (r->buffer.size() < head + 4 + body) return;
      r->buffer.erase(0, head + 4 + body);
    } else {
      r->buffer.erase(0, 1);
    }
  }
}

struct ServerRun {
  int64_t frames = 0;
  int64_t want = 0;
  double p99 = -1;
  double cpu = -1;
  int failedConnects = 0;
};

ServerRun ManySessions(uint16_t port, pid_t server, int sessions, int durationMs) {
  ServerRun out;
  const int perSession = kVideoPps * durationMs / 1000 + kAudioPps * durationMs / 1000 + 2;
  out.want = static_cast<int64_t>(perSession) * sessions;
  std::vector<Reader> readers(static_cast<size_t>(sessions));
  const std::string url = "rtsp://v.44.1400.0.a.23.1400.0.t." + std::to_string(durationMs);
  const std::string requests = "SETUP " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\nDESCRIBE " + url +
                               " RTSP/1.0\r\nCSeq: 2\r\n\r\nPLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\n\r\n";
  const double cpuBefore = test_common::ProcessCpuSeconds(server);
  for (Reader& r : readers) {
    r.fd = test_common::ConnectLoopback(port);
    if (r.fd < 0) {
      ++out.failedConnects;
      r.done = true;
      continue;
    }
    test_common::SendAll(r.fd, requests);
  }
  std::vector<int64_t> late;
  late.reserve(static_cast<size_t>(out.want));
  std::vector<char> chunk(1 << 16);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(durationMs + 30000);
  while (std::chrono::steady_clock::now() < end) {
    std::vector<pollfd> polls;
    std::vector<Reader*> who;
    for (Reader& r : readers) {
      if (r.done) continue;
      polls.push_back({r.fd, POLLIN, 0});
      who.push_back(&r);
    }
    if (polls.empty()) break;
    if (poll(polls.data(), polls.size(), 100) <= 0) continue;
    for (size_t i = 0; i < polls.size(); ++i) {
      if (!(polls[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Reader* r = who[i];
      const ssize_t n = recv(r->fd, chunk.data(), chunk.size(), 0);
      if (n <= 0) {
        r->done = true;
        continue;
      }
      r->buffer.append(chunk.data(), static_cast<size_t>(n));
      Take(r, &late);
      if (r->ends >= 2) {
        test_common::SendAll(r->fd, "TEARDOWN " + url + " RTSP/1.0\r\nCSeq: 4\r\n\r\n");
        r->done = true;
      }
    }
  }
  // The server's session ends on TEARDOWN; its CPU is taken once they all have.
  usleep(300 * 1000);
  out.cpu = test_common::ProcessCpuSeconds(server) - cpuBefore;
  for (Reader& r : readers) {
    out.frames += r.frames;
    if (r.fd >= 0) close(r.fd);
  }
  if (!late.empty()) {
    std::sort(late.begin(), late.end());
    out.p99 = static_cast<double>(late[std::min(late.size() - 1, late.size() * 99 / 100)]);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 50, sessions = 200;
  for (int k = 1; k < argc && k <= 2; ++k) {
    char* end = nullptr;
    const long value = strtol(argv[k], &end, 10);
    const long high = k == 1 ? 500 : 1000;
    if (end == argv[k] || *end != '\0' || value < 1 || value > high) {
      fprintf(stderr, "usage: bench_video [set-up runs per client, 1..500] [server sessions, 1..1000]\n");
      return 2;
    }
    (k == 1 ? runs : sessions) = static_cast<int>(value);
  }
  signal(SIGPIPE, SIG_IGN);
  InitLogBuffer(1 << 20);
  // Room for every reader's socket.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 65536);
    setrlimit(RLIMIT_NOFILE, &files);
  }

  const std::string program = LPA_BINARY_DIR "/bin/lpa-server";
  if (access(program.c_str(), X_OK) != 0) {
    fprintf(stderr, "%s is not built\n", program.c_str());
    return 1;
  }
  peers::Standin parent({}, SourceDir());
  if (!parent.ok()) {
    fprintf(stderr, "the parent stand-in did not start\n");
    return 1;
  }
  test_common::ChildProcess server;
  if (!server.Start({program, "--parent", parent.hostPort(), "--address", "127.0.0.1", "--download-port", "0",
                     "--upload-port", "0", "--video-port", "0"},
                    "/dev/null")) {
    fprintf(stderr, "lpa-server did not start\n");
    return 1;
  }
  const int port = test_common::ListenPort(server.WaitUntilLine("READY", 15000), "video.rtsp");
  server.CloseOutput();
  if (port == 0) {
    fprintf(stderr, "lpa-server did not report its video port\n");
    return 1;
  }

  // Set-up: the engine through the relay (the stand-in names the relay as the video port).
  {
    test_common::TcpRelay relay;
    if (!relay.Start(static_cast<uint16_t>(port))) {
      fprintf(stderr, "relay did not start\n");
      return 1;
    }
    peers::Standin standin({"--video-port", std::to_string(relay.port())}, SourceDir());
    if (!standin.ok()) {
      fprintf(stderr, "the test stand-in did not start\n");
      return 1;
    }
    for (int i = 0; i < runs; ++i) {
      VideoTest* t = nullptr;
      if (CreateVideoTest(&t, "bench/video", standin.hostPort().c_str(), "", 1400, 44, 100, 0, 1400, 23, 100, 0, 100, 0, 0) !=
          ERR_NONE)
        break;
      StartVideoTest(t, 1);
      DeleteVideoTest(t);
    }
    int bad = 0;
    const std::vector<double> engine = SetUpTimes(relay.WaitSessions(static_cast<size_t>(runs), 10000), 3, &bad);
    relay.Stop();

    std::vector<double> ffprobe;
    int ffprobeBad = 0;
    if (netns::HaveTool("ffprobe")) {
      test_common::TcpRelay probeRelay;
      probeRelay.Start(static_cast<uint16_t>(port));
      const std::string command = "ffprobe -v error -rtsp_transport tcp -timeout 500000 -show_streams -of compact "
                                  "rtsp://127.0.0.1:" +
                                  std::to_string(probeRelay.port()) + "/v.44.1400.0.a.23.1400.0.t.100 >/dev/null 2>&1";
      for (int i = 0; i < runs; ++i) {
        if (test_common::RunCommand(command, nullptr) != 0) ++ffprobeBad;
      }
      ffprobe = SetUpTimes(probeRelay.WaitSessions(static_cast<size_t>(runs), 10000), 5, &ffprobeBad);
    }
    const double e = Median(engine), f = Median(ffprobe);
    if (ffprobe.empty()) {
      printf("rtsp set-up, accept to first frame: engine 3 requests %.2f ms (%zu/%d)\n", e, engine.size(), runs);
      printf("skip: ffprobe is not installed (apt-get install -y ffmpeg)\n");
    } else {
      printf("rtsp set-up, accept to first frame: engine 3 requests %.2f ms, ffprobe 5 requests %.2f ms, per request "
             "%.2fx (median of %zu and %zu%s)\n",
             e, f, (e / 3) / (f / 5), engine.size(), ffprobe.size(), bad + ffprobeBad > 0 ? "; some runs failed" : "");
    }
  }

  // Many sessions at once against the server.
  {
    const ServerRun r = ManySessions(static_cast<uint16_t>(port), server.Pid(), sessions, 10000);
    printf("server %d sessions 44x1400+23x1400 10 s: %lld/%lld frames, p99 late %.0f ms, CPU %.2f s%s\n", sessions,
           static_cast<long long>(r.frames), static_cast<long long>(r.want), r.p99, r.cpu,
           r.failedConnects > 0 ? " (some connections failed)" : "");
  }
  server.Stop(3000);
  return 0;
}
