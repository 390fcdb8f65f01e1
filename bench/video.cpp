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
//   receipt over 20+5 ms: engine vjitter J ms mean M ms, capture J2 ms M2 ms, J/J2 x   (root)
//     lpa-server and the stand-ins in a namespace behind vde_switch + wirefilter -d 20+5, the
//     client in another; tcpdump on the client's tap. From the capture, a frame arrives when
//     the in-order bytes reach its end (time after the PLAY answer's end, as the client counts),
//     and the same statistics are computed from it. Aim: within 5%.
//
// Usage: bench_video [set-up runs per client, default 50] [server sessions, default 200]
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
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
#include "test/common/temp_dir.h"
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

// ---- The delayed link -------------------------------------------------------------------------

struct Capture {
  std::vector<std::pair<uint64_t, double>> reach;  // in-order end offset, capture time (s)
};

// The bytes the server sent on the video connection, from a pcap of the client's tap.
bool ReadCapture(const std::string& path, uint16_t serverPort, std::string* stream, Capture* c) {
  const std::string data = test_common::ReadFile(path);
  if (data.size() < 24) return false;
  uint32_t magic = 0;
  memcpy(&magic, data.data(), 4);
  const bool nanos = magic == 0xa1b23c4d;
  if (magic != 0xa1b2c3d4 && !nanos) return false;
  auto u16 = [](const uint8_t* p) { return static_cast<uint32_t>(p[0] << 8 | p[1]); };
  auto u32 = [](const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
  };
  bool haveBase = false;
  uint32_t base = 0;
  uint64_t contiguous = 0;
  std::map<uint64_t, std::string> held;  // segments past a gap, by offset
  for (size_t at = 24; at + 16 <= data.size();) {
    uint32_t head[4];
    memcpy(head, data.data() + at, 16);
    const size_t length = head[2];
    const double time = head[0] + head[1] / (nanos ? 1e9 : 1e6);
    const auto* p = reinterpret_cast<const uint8_t*>(data.data() + at + 16);
    at += 16 + length;
    if (at > data.size() || length < 14 + 20 + 20 || u16(p + 12) != 0x0800) continue;
    const uint8_t* ip = p + 14;
    const size_t ipLength = (ip[0] & 15) * 4;
    if (ip[9] != 6) continue;
    const uint8_t* tcp = ip + ipLength;
    if (u16(tcp) != serverPort) continue;
    const size_t tcpLength = (tcp[12] >> 4) * 4;
    const size_t total = u16(ip + 2);
    const uint32_t seq = u32(tcp + 4);
    if (tcp[13] & 0x02) {  // SYN: the first data byte follows it
      base = seq + 1;
      haveBase = true;
      continue;
    }
    if (!haveBase || total < ipLength + tcpLength) continue;
    const size_t payload = total - ipLength - tcpLength;
    if (payload == 0) continue;
    const uint64_t offset = static_cast<uint32_t>(seq - base);
    held[offset] = std::string(reinterpret_cast<const char*>(tcp + tcpLength), payload);
    bool grew = false;
    for (auto it = held.begin(); it != held.end() && it->first <= contiguous;) {
      const uint64_t end = it->first + it->second.size();
      if (end > contiguous) {
        stream->append(it->second, static_cast<size_t>(contiguous - it->first), std::string::npos);
        contiguous = end;
        grew = true;
      }
      it = held.erase(it);
    }
    if (grew) c->reach.push_back({contiguous, time});
  }
  return !c->reach.empty();
}

// When the in-order bytes first reached offset end.
double ReachTime(const Capture& c, uint64_t end) {
  auto it = std::lower_bound(c.reach.begin(), c.reach.end(), std::make_pair(end, -1.0));
  return it == c.reach.end() ? -1 : it->second;
}

struct LinkFigures {
  std::string skip;
  double engineJitter = -1, engineMean = 0, captureJitter = -1, captureMean = 0;
  int captured = 0;
};

LinkFigures DelayedLink(const std::string& program) {
  LinkFigures out;
  if (!netns::IsRoot()) {
    out.skip = "not root";
    return out;
  }
  if (const std::string why = netns::MissingPrerequisite({"ip", "vde_switch", "wirefilter", "tcpdump"}); !why.empty()) {
    out.skip = why;
    return out;
  }
  netns::RemoveStaleNamespaces();
  const std::string tag = "lpa-t" + std::to_string(getpid());
  const std::string serverNs = tag + "-vs", clientNs = tag + "-vc";
  const std::string serverIf = "lvs" + std::to_string(getpid() % 100000), clientIf = "lvc" + std::to_string(getpid() % 100000);
  const std::string dir = "/tmp/" + tag + "-video";
  const std::string serverAddr = "10.241.0.1", clientAddr = "10.241.0.2";
  auto cleanup = [&] {
    for (const char* file : {"/wf.pid", "/sw.pid"}) {
      const std::string pid = test_common::ReadFile(dir + file);
      if (atol(pid.c_str()) > 0) kill(static_cast<pid_t>(atol(pid.c_str())), SIGTERM);
    }
    netns::Run("ip netns del " + serverNs + " 2>/dev/null");
    netns::Run("ip netns del " + clientNs + " 2>/dev/null");
    netns::Run("rm -rf " + dir);
  };
  const std::string inS = "ip netns exec " + serverNs + " ", inC = "ip netns exec " + clientNs + " ";
  bool ok = netns::Run("mkdir -p " + dir) == 0 && netns::Run("ip netns add " + serverNs) == 0 &&
            netns::Run("ip netns add " + clientNs) == 0 && netns::Run(inS + "ip link set lo up") == 0 &&
            netns::Run(inC + "ip link set lo up") == 0 &&
            netns::Run(inS + "vde_switch --hub --tap " + serverIf + " -s " + dir + "/sw --daemon --pidfile " + dir +
                       "/sw.pid") == 0;
  for (int i = 0; ok && i < 100 && access((dir + "/sw/ctl").c_str(), F_OK) != 0; ++i) usleep(50 * 1000);
  ok = ok && netns::Run(inC + "wirefilter -v " + dir + "/sw:tap://" + clientIf + " -d 20+5 --daemon --pidfile " + dir +
                        "/wf.pid") == 0;
  for (int i = 0; ok && i < 100 && netns::Run(inC + "ip link show " + clientIf + " >/dev/null 2>&1") != 0; ++i)
    usleep(50 * 1000);
  ok = ok && netns::Run(inS + "ip addr add " + serverAddr + "/24 dev " + serverIf) == 0 &&
       netns::Run(inC + "ip addr add " + clientAddr + "/24 dev " + clientIf) == 0 &&
       netns::Run(inS + "ip link set " + serverIf + " up") == 0 && netns::Run(inC + "ip link set " + clientIf + " up") == 0;
  if (!ok) {
    cleanup();
    out.skip = "the delayed link could not be made";
    return out;
  }
  {
    std::unique_ptr<peers::Standin> parent, standin;
    test_common::ChildProcess server, dump;
    int port = 0;
    {
      netns::ScopedEnter in(serverNs);
      parent = std::make_unique<peers::Standin>(std::vector<std::string>{"--bind", serverAddr}, SourceDir());
      if (in.ok() && parent->ok() &&
          server.Start({program, "--parent", serverAddr + ":" + std::to_string(parent->port()), "--address", serverAddr,
                        "--download-port", "0", "--upload-port", "0", "--video-port", "0"},
                       test_common::ChildOptions{"/dev/null", serverNs})) {
        port = test_common::ListenPort(server.WaitUntilLine("READY", 15000), "video.rtsp");
        server.CloseOutput();
        if (port != 0)
          standin = std::make_unique<peers::Standin>(
              std::vector<std::string>{"--bind", serverAddr, "--video-port", std::to_string(port)}, SourceDir());
      }
    }
    if (standin == nullptr || !standin->ok()) {
      out.skip = "the servers did not start in the namespace";
    } else {
      const std::string pcap = dir + "/client.pcap";
      dump.Start({"tcpdump", "-i", clientIf, "-s", "0", "-U", "-w", pcap, "tcp port " + std::to_string(port)},
                 test_common::ChildOptions{"/dev/null", clientNs});
      usleep(1500 * 1000);
      VideoTest* t = nullptr;
      {
        netns::ScopedEnter in(clientNs);
        const std::string host = serverAddr + ":" + std::to_string(standin->port());
        if (CreateVideoTest(&t, "bench/link", host.c_str(), "", 1400, 44, 100, 0, 1400, 23, 100, 0, 10000, 0, 0) == ERR_NONE)
          StartVideoTest(t, 1);
      }
      usleep(500 * 1000);
      dump.Stop(3000);
      std::string stream;
      Capture capture;
      if (t != nullptr && t->video.arrival != nullptr && ReadCapture(pcap, static_cast<uint16_t>(port), &stream, &capture)) {
        out.engineJitter = t->video.jitter / 100.0;
        out.engineMean = t->video.meanDelay / 100.0;
        // Walk the stream: three answers, then frames; arrival counted from the PLAY answer's end.
        size_t at = 0;
        int answers = 0;
        double start = -1;
        std::vector<double> delays;
        while (at < stream.size()) {
          if (stream[at] == 'R') {
            const size_t head = stream.find("\r\n\r\n", at);
            if (head == std::string::npos) break;
            size_t body = 0;
            const size_t cl = stream.find("Content-Length: ", at);
            if (cl != std::string::npos && cl < head) body = strtoul(stream.c_str() + cl + 16, nullptr, 10);
            at = head + 4 + body;
            if (++answers == 3) start = ReachTime(capture, at);
          } else if (stream[at] == '$' && at + 12 <= stream.size()) {
            const size_t length = (static_cast<uint8_t>(stream[at + 2]) << 8) | static_cast<uint8_t>(stream[at + 3]);
            uint32_t sequence = 0, sent = 0;
            for (int k = 0; k < 4; ++k) sequence = (sequence << 8) | static_cast<uint8_t>(stream[at + 4 + k]);
            for (int k = 0; k < 4; ++k) sent = (sent << 8) | static_cast<uint8_t>(stream[at + 8 + k]);
            const double reached = ReachTime(capture, at + 4 + length);
            if (stream[at + 1] == kVideoChannel && sequence != kVideoEndSequence && start >= 0 && reached >= 0)
              delays.push_back((reached - start) * 1000 - sent);
            at += 4 + length;
          } else {
            ++at;
          }
        }
        if (!delays.empty()) {
          double sum = 0, deviation = 0;
          for (double d : delays) sum += d;
          out.captureMean = sum / static_cast<double>(delays.size());
          for (double d : delays) deviation += std::fabs(d - out.captureMean);
          out.captureJitter = deviation / static_cast<double>(delays.size());
          out.captured = static_cast<int>(delays.size());
        }
      }
      if (out.captured == 0) out.skip = "nothing usable was captured";
      if (t != nullptr) DeleteVideoTest(t);
    }
    server.Stop(3000);
  }
  cleanup();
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

  const LinkFigures link = DelayedLink(program);
  if (!link.skip.empty()) {
    printf("skip: receipt over 20+5 ms: %s\n", link.skip.c_str());
  } else {
    printf("receipt over 20+5 ms: engine vjitter %.2f ms mean %.2f ms, capture %.2f ms %.2f ms, %.2fx (%d frames)\n",
           link.engineJitter, link.engineMean, link.captureJitter, link.captureMean, link.engineJitter / link.captureJitter,
           link.captured);
  }
  return 0;
}
