// Round-trip time of the version query (command 99) over the agent's plain and TLS WebSocket
// ports, with one page and with 100 pages connected at once, against a plain TCP echo on
// loopback measured in the same run. The agent runs in this process, started the way the
// application starts it, on free loopback ports with a throw-away certificate; its log.txt
// goes to a temporary working directory.
//
// Figures, one line each (p50 and p99 of the round trips; the ratio is against the echo's p50
// in the same arrangement):
//   1 page            one connection, one round trip after the other
//   100 pages         100 connections open; the round trips go to each in turn
//   100 pages busy    100 connections, each driven by its own thread at the same time
//
// Usage: bench_local_channel [round trips per figure, default 2000, at most 100000]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "desktop/server/tls_settings.h"
#include "desktop/server/web_server.h"
#include "desktop/shell/agent.h"
#include "test/common/loopback.h"
#include "test/common/page_client.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kVersionQuery = "!!010100000099000000";
constexpr const char* kVersionAnswer = "%%0101000999010200005.60";
constexpr int kIoTimeoutMs = 5000;   // any single read or write of the bench
constexpr int kManyPages = 100;
constexpr int kWarmUp = 50;          // round trips per connection set that are not counted
constexpr int kFigureBoundS = 20;    // a figure stops early when its round trips take longer

// ---- Plain sockets ----

void SetTimeouts(int fd) {
  timeval tv{kIoTimeoutMs / 1000, (kIoTimeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int ConnectLoopback(int port) {
  const int fd = test_common::ConnectLoopback(port);
  if (fd >= 0) SetTimeouts(fd);
  return fd;
}

// ---- The reference: a TCP echo on loopback ----

class EchoServer {
 public:
  bool Start() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0) return false;
    const int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listen_, 256) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return false;
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
    return true;
  }

  void Stop() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
    if (listen_ >= 0) close(listen_);
    listen_ = -1;
  }

  ~EchoServer() { Stop(); }
  int Port() const { return port_; }

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      SetTimeouts(fd);
      workers_.emplace_back([this, fd] { Echo(fd); });
    }
  }

  void Echo(int fd) {
    char buffer[4096];
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      const int ready = poll(&p, 1, 50);
      if (ready == 0) continue;
      if (ready < 0 && errno == EINTR) continue;
      const ssize_t n = ready > 0 ? recv(fd, buffer, sizeof buffer, 0) : -1;
      if (n <= 0 || send(fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    close(fd);
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;  // touched by the acceptor only until Stop joins it
};

class EchoClient {
 public:
  ~EchoClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool Open(int port) { return (fd_ = ConnectLoopback(port)) >= 0; }
  // The same 20 bytes as the version query, back as they went.
  bool RoundTrip() {
    const size_t n = std::strlen(kVersionQuery);
    if (send(fd_, kVersionQuery, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return false;
    char back[64];
    size_t got = 0;
    while (got < n) {
      const ssize_t r = recv(fd_, back + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return std::memcmp(back, kVersionQuery, n) == 0;
  }

 private:
  int fd_ = -1;
};

// ---- Measuring ----

struct Figure {
  bool ok = false;
  double p50Us = 0;
  double p99Us = 0;
  size_t trips = 0;    // round trips counted
  size_t planned = 0;  // round trips asked for
};

Figure Summarise(std::vector<int64_t>& ns) {
  Figure f;
  if (ns.empty()) return f;
  std::sort(ns.begin(), ns.end());
  const size_t n = ns.size();
  f.p50Us = static_cast<double>(ns[n / 2]) / 1000.0;
  f.p99Us = static_cast<double>(ns[std::min(n - 1, n * 99 / 100)]) / 1000.0;
  f.trips = n;
  f.ok = true;
  return f;
}

// Times count calls of roundTrip(i), i going round the connections, until the deadline;
// false ends the run.
template <typename RoundTrip>
bool TimeRoundTrips(int count, int connections, Clock::time_point deadline, RoundTrip roundTrip,
                    std::vector<int64_t>* ns) {
  for (int i = 0; i < kWarmUp; ++i)
    if (!roundTrip(i % connections)) return false;
  ns->reserve(ns->size() + static_cast<size_t>(count));
  for (int i = 0; i < count && Clock::now() < deadline; ++i) {
    const Clock::time_point t0 = Clock::now();
    if (!roundTrip(i % connections)) return false;
    ns->push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
  }
  return true;
}

using test_common::PageClient;

bool PageRoundTrip(PageClient& page) {
  std::string answer;
  return page.SendText(kVersionQuery) && page.ReadText(&answer, kIoTimeoutMs) &&
         answer == kVersionAnswer;
}

enum class Shape { kOnePage, kManyInTurn, kManyBusy };

const char* ShapeName(Shape s) {
  switch (s) {
    case Shape::kOnePage: return "1 page";
    case Shape::kManyInTurn: return "100 pages";
    case Shape::kManyBusy: return "100 pages busy";
  }
  return "";
}

int Connections(Shape s) { return s == Shape::kOnePage ? 1 : kManyPages; }

// Runs count round trips in the given shape over connections made by open(i) and driven by
// trip(connection index); busy: one thread per connection, count / connections trips each.
template <typename Trip>
Figure Run(Shape shape, int count, Trip trip) {
  const int connections = Connections(shape);
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(kFigureBoundS);
  std::vector<int64_t> ns;
  if (shape != Shape::kManyBusy) {
    if (!TimeRoundTrips(count, connections, deadline, trip, &ns)) return Figure{};
    Figure f = Summarise(ns);
    f.planned = static_cast<size_t>(count);
    return f;
  }
  const int each = std::max(1, count / connections);
  std::vector<std::vector<int64_t>> per(static_cast<size_t>(connections));
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      auto one = [&](int) { return trip(c); };
      if (!TimeRoundTrips(each, 1, deadline, one, &per[static_cast<size_t>(c)])) failed = true;
    });
  }
  for (std::thread& t : threads) t.join();
  if (failed) return Figure{};
  for (auto& v : per) ns.insert(ns.end(), v.begin(), v.end());
  Figure f = Summarise(ns);
  f.planned = static_cast<size_t>(each) * static_cast<size_t>(connections);
  return f;
}

Figure MeasurePages(int port, bool tls, Shape shape, int count) {
  std::vector<std::unique_ptr<PageClient>> pages;
  for (int i = 0; i < Connections(shape); ++i) {
    pages.push_back(std::make_unique<PageClient>());
    // No Origin: a local program, as the agent's upgrade check allows.
    if (!pages.back()->Open(port, {tls, ""})) {
      std::fprintf(stderr, "page %d could not connect to port %d\n", i, port);
      return Figure{};
    }
  }
  return Run(shape, count, [&](int i) { return PageRoundTrip(*pages[static_cast<size_t>(i)]); });
}

Figure MeasureEcho(int port, Shape shape, int count) {
  std::vector<std::unique_ptr<EchoClient>> clients;
  for (int i = 0; i < Connections(shape); ++i) {
    clients.push_back(std::make_unique<EchoClient>());
    if (!clients.back()->Open(port)) return Figure{};
  }
  return Run(shape, count, [&](int i) { return clients[static_cast<size_t>(i)]->RoundTrip(); });
}

int ParseCount(const char* text) {
  if (text == nullptr) return 2000;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 100 || v > 100000) return -1;
  return static_cast<int>(v);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const int count = ParseCount(argc > 1 ? argv[1] : nullptr);
  if (count < 0) {
    std::fprintf(stderr, "usage: %s [round trips per figure, 100..100000]\n", argv[0]);
    return 2;
  }

  // A scratch working directory for log.txt and the certificate pair.
  char pattern[] = "/tmp/bench_local_channel.XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string work = pattern;
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(work);
  auto cleanup = [&] {
    std::error_code ignored;
    std::filesystem::current_path(cwd, ignored);
    std::filesystem::remove_all(work, ignored);
  };

  TlsKeyPair pair;
  std::string why;
  const std::string certPath = work + "/cert.pem";
  const std::string keyPath = work + "/key.pem";
  if (!GenerateSelfSignedPair(pair, certPath, keyPath, &why)) {
    std::fprintf(stderr, "test certificate: %s\n", why.c_str());
    cleanup();
    return 1;
  }
  SetTlsFiles(certPath, keyPath);
  SetTlsConfigDirectory(work);

  const int port = test_common::FreeLoopbackPortPair();
  if (port <= 0) {
    std::fprintf(stderr, "no free loopback port pair\n");
    cleanup();
    return 1;
  }
  WebSocketPort = port;
  StartSoftwareAgent();
  LocalWebServer* plain = PlainServer.load();
  LocalWebServer* secure = SecureServer.load();
  if (plain == nullptr || secure == nullptr || !plain->WaitActive(5000) ||
      !secure->WaitActive(5000)) {
    std::fprintf(stderr, "the agent's servers did not come up on %d and %d\n", port, port + 2);
    StopSoftwareAgent();
    cleanup();
    return 1;
  }

  EchoServer echo;
  if (!echo.Start()) {
    std::fprintf(stderr, "echo server could not start\n");
    StopSoftwareAgent();
    cleanup();
    return 1;
  }

  std::printf("local channel: %d round trips per figure, command 99, agent on 127.0.0.1:%d/%d\n",
              count, port, port + 2);
  int failures = 0;
  for (Shape shape : {Shape::kOnePage, Shape::kManyInTurn, Shape::kManyBusy}) {
    const Figure reference = MeasureEcho(echo.Port(), shape, count);
    for (bool tls : {false, true}) {
      const Figure f = MeasurePages(tls ? port + 2 : port, tls, shape, count);
      if (!f.ok || !reference.ok) {
        std::printf("%s %s: FAILED (no exact answer within %d ms)\n", tls ? "wss" : "ws",
                    ShapeName(shape), kIoTimeoutMs);
        ++failures;
        continue;
      }
      std::printf("%s %s: p50 %.0f us, p99 %.0f us; tcp echo p50 %.0f us, p99 %.0f us; "
                  "ratio %.1fx (p99 %.1fx)",
                  tls ? "wss" : "ws", ShapeName(shape), f.p50Us, f.p99Us, reference.p50Us,
                  reference.p99Us, f.p50Us / std::max(reference.p50Us, 0.001),
                  f.p99Us / std::max(reference.p99Us, 0.001));
      if (f.trips < f.planned)
        std::printf(" [%zu round trips within the %d s bound]", f.trips, kFigureBoundS);
      std::printf("\n");
      std::fflush(stdout);
    }
  }

  echo.Stop();
  StopSoftwareAgent();
  cleanup();
  return failures == 0 ? 0 : 1;
}
