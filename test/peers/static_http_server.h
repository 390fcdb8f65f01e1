// HTTP peers of the tests. `python3 -m http.server` on 127.0.0.1 as a real HTTP peer: serves a directory tree that the
// test builds, logs every request to a file, and is killed when the object goes away.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace peers {

inline std::string MakeTempDir(const char* stem) {
  std::string pattern = std::string("/tmp/") + stem + "-XXXXXX";
  const char* made = mkdtemp(pattern.data());
  return made != nullptr ? std::string(made) : std::string();
}

// Removes a tree made by a test (and the server's request log beside it).
inline void RemoveTree(const std::string& root) {
  if (root.empty() || root.rfind("/tmp/", 0) != 0) return;
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  std::filesystem::remove(root + ".requests.log", ignored);
}

// Writes bytes to root/relative, making the folders on the way.
inline bool WriteTreeFile(const std::string& root, const std::string& relative,
                          const std::string& bytes) {
  std::string path = root;
  size_t start = 0;
  for (;;) {
    size_t slash = relative.find('/', start);
    if (slash == std::string::npos) break;
    path = root + "/" + relative.substr(0, slash);
    mkdir(path.c_str(), 0755);
    start = slash + 1;
  }
  std::ofstream out(root + "/" + relative, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Counts the request lines for path in the server's log ("GET <path> HTTP/1.x").
inline int CountRequests(const std::string& log, const std::string& path) {
  int count = 0;
  std::string needle = "\"GET " + path + " HTTP/";
  for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
    ++count;
  return count;
}

class StaticHttpServer {
 public:
  explicit StaticHttpServer(const std::string& root) : root_(root) {
    log_ = root + ".requests.log";
    int out[2];
    if (pipe(out) != 0) return;
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      int logFd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (logFd >= 0) dup2(logFd, 2);
      close(out[0]);
      execlp("python3", "python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
             "--directory", root.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    if (pid < 0) {
      close(out[0]);
      return;
    }
    pid_ = pid;
    // "Serving HTTP on 127.0.0.1 port N (http://...) ..." arrives once it listens.
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[256];
      ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
      size_t at = text.find(" port ");
      if (at != std::string::npos) {
        int value = std::atoi(text.c_str() + at + 6);
        if (value > 0 && value < 65536 && text.find('(', at) != std::string::npos) port_ = value;
      }
    }
    // Kept open: the server's later writes must not meet a closed pipe (it would die of it).
    stdout_ = out[0];
  }
  ~StaticHttpServer() { Stop(); }
  StaticHttpServer(const StaticHttpServer&) = delete;
  StaticHttpServer& operator=(const StaticHttpServer&) = delete;

  void Stop() {
    if (pid_ > 0) StopChild();
    if (stdout_ >= 0) close(stdout_);
    stdout_ = -1;
  }

 private:
  void StopChild() {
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

 public:
  int port() const { return port_; }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& root() const { return root_; }
  std::string RequestLog() const { return ReadWholeFile(log_); }

 private:
  std::string root_;
  std::string log_;
  pid_t pid_ = -1;
  int port_ = 0;
  int stdout_ = -1;
};

// test/peers/scripted_http.py with a JSON script: answers connection i with entry i of the
// script and writes each request to <log dir>/conn<i>.req.
class ScriptedHttpServer {
 public:
  ScriptedHttpServer(const std::string& sourceDir, const std::string& scriptJson,
                     const std::string& bind = "127.0.0.1")
      : dir_(MakeTempDir("lpa-scripted")) {
    WriteTreeFile(dir_, "script.json", scriptJson);
    int out[2];
    if (pipe(out) != 0) return;
    std::string script = sourceDir + "/test/peers/scripted_http.py";
    std::string scriptFile = dir_ + "/script.json";
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      execlp("python3", "python3", "-u", script.c_str(), "--script", scriptFile.c_str(), "--log",
             dir_.c_str(), "--bind", bind.c_str(), "--lifetime", "120",
             static_cast<char*>(nullptr));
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
      if (at != std::string::npos && text.find('\n', at) != std::string::npos)
        port_ = std::atoi(text.c_str() + at + 5);
    }
    stdout_ = out[0];  // kept open for the life of the peer
  }
  ~ScriptedHttpServer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) close(stdout_);
    RemoveTree(dir_);
  }
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  int port() const { return port_; }
  // The request read on connection i ("" when there was none).
  std::string Request(int i) const {
    return ReadWholeFile(dir_ + "/conn" + std::to_string(i) + ".req");
  }
  bool HadConnection(int i) const {
    return access((dir_ + "/conn" + std::to_string(i) + ".local").c_str(), F_OK) == 0;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  int stdout_ = -1;
};

// A loopback port on which nothing listens (bound, then closed).
inline int UnusedLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

}  // namespace peers
