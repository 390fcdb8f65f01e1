// Test fixture for test/peers/standin_server.py, the stand-in for the maker's test server:
// starts it on 127.0.0.1 with a free port, waits until it listens, reads what it kept (requests
// and report bodies) and stops it.
//
//   peers::Standin server({"--plugins", "speed,voip", "--script", "ticket=body=1,300,y"});
//   ASSERT_TRUE(server.ok());
//   ServerRecord* record = CreateServerRecord(server.hostPort().c_str());
//   ... engine calls ...
//   EXPECT_EQ(server.CountRequests("/tallyrun/TallyrunServer/vqs"), 1);
//   std::vector<peers::StandinReport> reports = server.Reports();
//
// The options and the script syntax are described at the top of standin_server.py.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace peers {

// One report POST as the stand-in received it.
struct StandinReport {
  std::string path;          // request path without the query
  long contentLength = -1;   // the Content-Length header (-1 when missing or not a number)
  long bodyLength = 0;       // bytes received before the answer
  long extraBytes = 0;       // bytes that arrived beyond Content-Length
  bool lengthOk = false;     // Content-Length equals the body and nothing more came
  std::string body;          // the raw body
};

class Standin {
 public:
  // args: extra command-line words for standin_server.py. sourceDir: the repository root.
  explicit Standin(const std::vector<std::string>& args = {},
#ifdef LPA_SOURCE_DIR
                   const std::string& sourceDir = LPA_SOURCE_DIR
#else
                   const std::string& sourceDir = "."
#endif
  ) {
    char pattern[] = "/tmp/lpa-standin-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) return;
    dir_ = made;
    std::string script = sourceDir + "/test/peers/standin_server.py";
    std::vector<std::string> words = {"python3", "-u", script, "--state", dir_, "--bind",
                                      "127.0.0.1", "--port", "0", "--lifetime", "300"};
    words.insert(words.end(), args.begin(), args.end());
    int out[2];
    if (pipe(out) != 0) return;
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      int err = open((dir_ + "/stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err >= 0) dup2(err, 2);
      close(out[0]);
      std::vector<char*> argv;
      for (std::string& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      execvp("python3", argv.data());
      _exit(127);
    }
    close(out[1]);
    if (pid < 0) {
      close(out[0]);
      return;
    }
    pid_ = pid;
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[128];
      ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
      size_t at = text.find("PORT ");
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        long value = std::strtol(text.c_str() + at + 5, nullptr, 10);
        if (value > 0 && value < 65536) port_ = static_cast<int>(value);
      }
    }
    close(out[0]);
  }
  // Stops the server and removes its state directory.
  ~Standin() {
    Stop();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  // True once the server listens.
  bool ok() const { return pid_ > 0 && port_ > 0; }
  int port() const { return port_; }
  std::string host() const { return "127.0.0.1"; }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  // Where the server keeps its files (requests.log, report-NNNN.*, stderr.log); removed by the
  // destructor.
  const std::string& stateDir() const { return dir_; }

  // Every request line target in arrival order, as "GET /tallyrun/TallyrunServer/vqs".
  std::vector<std::string> Requests() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(dir_ + "/requests.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Requests whose target (query included) begins with prefix, e.g. "/tallyrun/TallyrunServer/vqs".
  int CountRequests(const std::string& prefix, const std::string& method = "GET") const {
    int n = 0;
    for (const std::string& line : Requests()) {
      if (line.compare(0, method.size() + 1 + prefix.size(), method + " " + prefix) == 0) ++n;
    }
    return n;
  }
  // Every report received, in order.
  std::vector<StandinReport> Reports() const {
    std::vector<StandinReport> reports;
    for (int i = 1; i < 100000; ++i) {
      char stem[32];
      snprintf(stem, sizeof stem, "/report-%04d", i);
      std::string meta = ReadFile(dir_ + stem + ".meta");
      if (meta.empty()) break;
      StandinReport r;
      std::istringstream in(meta);
      for (std::string line; std::getline(in, line);) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "path") r.path = value;
        if (key == "content_length") r.contentLength = std::strtol(value.c_str(), nullptr, 10);
        if (key == "body_length") r.bodyLength = std::strtol(value.c_str(), nullptr, 10);
        if (key == "extra_bytes") r.extraBytes = std::strtol(value.c_str(), nullptr, 10);
        if (key == "length_ok") r.lengthOk = value == "True";
      }
      r.body = ReadFile(dir_ + stem + ".body");
      reports.push_back(r);
    }
    return reports;
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace peers
