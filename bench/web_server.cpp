// The engine web server (in lpa-server) against nginx with one worker, both on loopback and both
// serving the same bytes, measured by wrk with a keep-alive header: a built-in file
// (styles_dvk.css), a file from the satellite cache (fetched from the stand-in parent), at 50, 200
// and 500 connections, and 50 connections beside a client that asked for a 6 MiB file and never
// reads it.
//
// Lines:
//   built-in 200 conns: engine X req/s p99 A ms, nginx Y req/s p99 B ms, X/Yx, p99 A/Bx
//   ... silent reader: ... (the engine's p99 is also compared with its own 50-connection run)
//   logins 4/s: p99 A ms, Bx without   (the cached file at 50 connections while an administrator
//                                       logs in 4 times a second; B: p99 over the run without)
//
// Usage: bench_web_server [seconds per run, default 5, 1..30]
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test/common/loopback.h"
#include "test/common/process.h"
#include "test/common/temp_dir.h"
#include "test/common/speed_fixture.h"

namespace {

std::string SourceDir() { return std::filesystem::path(__FILE__).parent_path().parent_path().string(); }

struct WrkResult {
  double requests = 0;  // per second
  double p99Ms = 0;
};

double LatencyMs(const std::string& text) {
  const double value = atof(text.c_str());
  if (text.find("us") != std::string::npos) return value / 1000;
  if (text.find("ms") != std::string::npos) return value;
  if (text.find('s') != std::string::npos) return value * 1000;
  return value;
}

WrkResult RunWrk(const std::string& url, int connections, int seconds) {
  std::string out;
  const int threads = connections < 4 ? 1 : 4;
  test_common::RunCommand("wrk -t" + std::to_string(threads) + " -c" + std::to_string(connections) + " -d" +
                              std::to_string(seconds) + "s --latency -H 'Connection: keep-alive' '" + url + "' 2>&1",
                          &out);
  WrkResult r;
  const size_t rps = out.find("Requests/sec:");
  if (rps != std::string::npos) r.requests = atof(out.c_str() + rps + 13);
  const size_t p99 = out.find(" 99%");
  if (p99 != std::string::npos) {
    size_t at = out.find_first_not_of(' ', p99 + 4);
    r.p99Ms = LatencyMs(out.substr(at, out.find('\n', at) - at));
  }
  return r;
}

// A client that asks for a large file and never reads its answer.
int SilentReader(int port, const std::string& path) {
  const int fd = test_common::ConnectLoopback(port, 4096);
  if (fd < 0) return -1;
  test_common::SendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n");
  return fd;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  return static_cast<bool>(out);
}

// One raw request (the connection closes after the answer); the answer, "" on no connection.
std::string Ask(int port, const std::string& request) {
  const int fd = test_common::ConnectLoopback(port);
  if (fd < 0) return "";
  test_common::SendAll(fd, request);
  std::string answer = test_common::ReceiveText(fd, 5000);
  close(fd);
  return answer;
}

std::string Between(const std::string& text, const std::string& mark, size_t length) {
  const size_t at = text.find(mark);
  return at == std::string::npos ? "" : text.substr(at + mark.size(), length);
}

// Logs in to the administration pages every 250 ms until stop; counts the log-ins that held.
void LogInLoop(int port, const std::atomic<bool>* stop, int* good, int* tries) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < 200 && !stop->load(); ++i) {
    next += std::chrono::milliseconds(250);
    ++*tries;
    const std::string page = Ask(port, "GET /tallyrun/admin HTTP/1.1\r\n" + host + "\r\n");
    const std::string cookie = Between(page, "Set-Cookie: uid=", 32);
    const std::string token = Between(page, "name=\"formtoken\" value=\"", 32);
    const std::string body = "formtoken=" + token + "&enterpasswrd=bench+password";
    const std::string in = Ask(port, "POST /tallyrun/admin HTTP/1.1\r\n" + host + "Cookie: uid=" + cookie +
                                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    if (in.find("name=\"agentname\"") != std::string::npos || in.find("Log out") != std::string::npos) ++*good;
    std::this_thread::sleep_until(next);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5;
  if (argc > 1) {
    char* end = nullptr;
    const long value = strtol(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || value < 1 || value > 30) {
      fprintf(stderr, "usage: bench_web_server [seconds per run, 1..30]\n");
      return 2;
    }
    seconds = static_cast<int>(value);
  }
  signal(SIGPIPE, SIG_IGN);
  if (!netns::HaveTool("wrk") || !netns::HaveTool("nginx") || !netns::HaveTool("curl")) {
    printf("skip: wrk, nginx and curl are needed (apt-get install -y wrk nginx curl)\n");
    return 0;
  }
  const std::string dir = test_common::MakeTempDir("lpa-bench-web");
  const std::string page(2048, 'p');
  const int64_t bigBytes = 6 * 1024 * 1024;
  peers::Standin parent({"--sat-file", "bench/page.html=" + page, "--sat-file-size",
                         "big.bin=" + std::to_string(bigBytes)},
                        SourceDir());
  if (!parent.ok()) {
    fprintf(stderr, "the stand-in parent did not start\n");
    return 1;
  }
  const std::string program = std::string(LPA_BINARY_DIR) + "/bin/lpa-server";
  // The administration password, for the log-in figure.
  std::string setOutput;
  if (test_common::RunCommand("printf 'bench password\\nbench password\\n' | '" + program +
                                  "' --set-admin-password --config-dir '" + dir + "/cfg' 2>&1",
                              &setOutput) != 0) {
    fprintf(stderr, "--set-admin-password failed: %s\n", setOutput.c_str());
    return 1;
  }
  test_common::ChildProcess server;
  if (!server.Start({program, "--parent", parent.hostPort(), "--web-port", "0", "--config-dir", dir + "/cfg",
                     "--download-port", "0", "--upload-port", "0"}) ||
      !server.WaitForOutput(test_common::ServerReady, 15000)) {
    fprintf(stderr, "lpa-server did not start\n");
    return 1;
  }
  const int enginePort = test_common::PortAfterMark(server.Output(), "WEB ");
  // The same bytes for nginx: the engine's own answers' bodies.
  std::string css, cached, big;
  test_common::RunCommand("curl -s http://127.0.0.1:" + std::to_string(enginePort) + "/styles_dvk.css", &css);
  for (int tries = 0; tries < 100 && cached != page; ++tries) {
    test_common::RunCommand("curl -s http://127.0.0.1:" + std::to_string(enginePort) + "/tallyrun/bench/page.html", &cached);
    if (cached != page) usleep(100000);
  }
  if (css.empty() || cached != page) {
    fprintf(stderr, "the engine did not serve the files (css %zu bytes, cached %zu bytes)\n", css.size(), cached.size());
    return 1;
  }
  const int nginxPort = test_common::FreeLoopbackPort();
  WriteFile(dir + "/root/styles_dvk.css", css);
  WriteFile(dir + "/root/tallyrun/bench/page.html", page);
  WriteFile(dir + "/root/tallyrun/big.bin", std::string(static_cast<size_t>(bigBytes), 'b'));
  WriteFile(dir + "/nginx.conf",
            "worker_processes 1;\ndaemon off;\nuser root;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
                "/nginx.err;\nevents { worker_connections 2048; }\nhttp {\n  access_log off;\n  keepalive_requests "
                "1000000;\n  types { text/css css; text/html html; application/octet-stream bin; }\n"
                "  client_body_temp_path " + dir + "/t1;\n  proxy_temp_path " + dir + "/t2;\n  fastcgi_temp_path " +
                dir + "/t3;\n  uwsgi_temp_path " + dir + "/t4;\n  scgi_temp_path " + dir + "/t5;\n"
                "  server {\n    listen 127.0.0.1:" + std::to_string(nginxPort) + ";\n    root " + dir +
                "/root;\n  }\n}\n");
  test_common::ChildProcess nginx;
  if (!nginx.Start({"nginx", "-c", dir + "/nginx.conf", "-p", dir}) || !test_common::WaitForLoopbackPort(nginxPort)) {
    fprintf(stderr, "nginx did not start\n");
    return 1;
  }

  struct Figure {
    const char* name;
    const char* path;
  } figures[] = {{"built-in", "/styles_dvk.css"}, {"cached", "/tallyrun/bench/page.html"}};
  int failures = 0;
  for (const Figure& f : figures) {
    double engine50 = 0;
    for (int connections : {50, 200, 500}) {
      const WrkResult e = RunWrk("http://127.0.0.1:" + std::to_string(enginePort) + f.path, connections, seconds);
      const WrkResult n = RunWrk("http://127.0.0.1:" + std::to_string(nginxPort) + f.path, connections, seconds);
      if (connections == 50) engine50 = e.p99Ms;
      if (e.requests <= 0 || n.requests <= 0) ++failures;
      printf("%s %d conns: engine %.0f req/s p99 %.2f ms, nginx %.0f req/s p99 %.2f ms, %.2fx, p99 %.2fx\n", f.name,
             connections, e.requests, e.p99Ms, n.requests, n.p99Ms, n.requests > 0 ? e.requests / n.requests : 0,
             n.p99Ms > 0 ? e.p99Ms / n.p99Ms : 0);
      fflush(stdout);
    }
    const int engineSilent = SilentReader(enginePort, "/tallyrun/big.bin");
    const int nginxSilent = SilentReader(nginxPort, "/tallyrun/big.bin");
    const WrkResult e = RunWrk("http://127.0.0.1:" + std::to_string(enginePort) + f.path, 50, seconds);
    const WrkResult n = RunWrk("http://127.0.0.1:" + std::to_string(nginxPort) + f.path, 50, seconds);
    if (engineSilent >= 0) close(engineSilent);
    if (nginxSilent >= 0) close(nginxSilent);
    printf("%s 50 conns beside a silent reader: engine %.0f req/s p99 %.2f ms (%.2fx its own without), nginx %.0f "
           "req/s p99 %.2f ms, %.2fx, p99 %.2fx\n",
           f.name, e.requests, e.p99Ms, engine50 > 0 ? e.p99Ms / engine50 : 0, n.requests, n.p99Ms,
           n.requests > 0 ? e.requests / n.requests : 0, n.p99Ms > 0 ? e.p99Ms / n.p99Ms : 0);
    fflush(stdout);
  }
  // Log-ins beside 50 connections: the password checks run off the web thread. Runs without and
  // with log-ins alternate three times (the load of a shared machine drifts); medians are shown.
  {
    const std::string url = "http://127.0.0.1:" + std::to_string(enginePort) + "/tallyrun/bench/page.html";
    std::vector<double> withP99, ratios;
    double withRequests = 0, withoutRequests = 0;
    int good = 0, tries = 0;
    for (int round = 0; round < 3; ++round) {
      const WrkResult without = RunWrk(url, 50, seconds);
      std::atomic<bool> stop{false};
      std::thread logins(LogInLoop, enginePort, &stop, &good, &tries);
      const WrkResult with = RunWrk(url, 50, seconds);
      stop = true;
      logins.join();
      if (with.requests <= 0 || without.p99Ms <= 0) ++failures;
      withP99.push_back(with.p99Ms);
      ratios.push_back(without.p99Ms > 0 ? with.p99Ms / without.p99Ms : 0);
      withRequests += with.requests / 3;
      withoutRequests += without.requests / 3;
    }
    std::sort(withP99.begin(), withP99.end());
    std::sort(ratios.begin(), ratios.end());
    if (good == 0) ++failures;
    printf("logins 4/s: p99 %.2f ms, %.2fx without (medians of 3; %d of %d log-ins held; %.0f req/s, %.0f without)\n",
           withP99[1], ratios[1], good, tries, withRequests, withoutRequests);
    fflush(stdout);
  }
  nginx.Stop();
  server.Stop();
  test_common::RemoveTempTree(dir);
  return failures == 0 ? 0 : 1;
}
