// Child processes of the tests: a peer started with its stdout on a pipe, read until it says it
// is ready, and stopped with SIGTERM (SIGKILL after a grace time) when the object goes away;
// and a shell command run to its end with its output.
//
//   test_common::ChildProcess peer;
//   ASSERT_TRUE(peer.Start({"python3", "-u", script, "--port", "0"}));
//   int port = peer.WaitForPort("PORT ");
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace test_common {

// The number after the first `mark` in text once the line holding it has ended; 0 while there
// is none yet or when it is no port (1-65535).
inline int PortAfterMark(const std::string& text, const std::string& mark) {
  const size_t at = text.find(mark);
  if (at == std::string::npos || text.find('\n', at) == std::string::npos) return 0;
  const long value = std::strtol(text.c_str() + at + mark.size(), nullptr, 10);
  return value > 0 && value < 65536 ? static_cast<int>(value) : 0;
}

// lpa-server's output: the port of the listener "LISTEN <name> <proto> <address>:<port>" once
// its line has ended; 0 while there is none (or no port).
inline int ListenPort(const std::string& text, const std::string& name) {
  const std::string mark = "LISTEN " + name + " ";
  size_t at = text.find(mark);
  if (at != 0) at = text.find("\n" + mark);
  if (at == std::string::npos) return 0;
  const size_t end = text.find('\n', at + 1);
  if (end == std::string::npos) return 0;
  const size_t colon = text.rfind(':', end);
  if (colon == std::string::npos || colon < at) return 0;
  const long value = std::strtol(text.c_str() + colon + 1, nullptr, 10);
  return value > 0 && value < 65536 ? static_cast<int>(value) : 0;
}

// True once lpa-server has started every family ("READY" on a line of its own).
inline bool ServerReady(const std::string& text) {
  return text.compare(0, 6, "READY\n") == 0 || text.find("\nREADY\n") != std::string::npos;
}

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv (argv[0] looked up in PATH) with stdout on a pipe; stderr goes to stderrPath
  // (made or truncated), or stays the test's when it is empty. False when nothing started.
  bool Start(const std::vector<std::string>& argv, const std::string& stderrPath = "") {
    if (argv.empty() || pid_ > 0) return false;
    int out[2];
    if (pipe(out) != 0) return false;
    // Everything the child needs is made before the fork.
    std::vector<std::string> words = argv;
    std::vector<char*> args;
    for (std::string& w : words) args.push_back(w.data());
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      if (!stderrPath.empty()) {
        const int err = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0) dup2(err, 2);
      }
      close(out[0]);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(out[1]);
    if (pid < 0) {
      close(out[0]);
      return false;
    }
    pid_ = pid;
    stdout_ = out[0];
    return true;
  }

  // Reads the child's stdout until ready(all text so far) holds, the pipe ends or ms pass.
  bool WaitForOutput(const std::function<bool(const std::string&)>& ready, int ms = 15000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!ready(output_)) {
      if (stdout_ < 0 || std::chrono::steady_clock::now() >= deadline) return false;
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[256];
      const ssize_t n = read(stdout_, buffer, sizeof buffer);
      if (n <= 0) return ready(output_);
      output_.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

  // The port the child prints after mark ("PORT 4321\n"); 0 when none comes within ms.
  int WaitForPort(const std::string& mark, int ms = 15000) {
    int port = 0;
    WaitForOutput(
        [&](const std::string& text) { return (port = PortAfterMark(text, mark)) != 0; }, ms);
    return port;
  }

  // What the child has written to stdout so far (as read by the waits).
  const std::string& Output() const { return output_; }

  // Closes the read end. A peer that writes again then meets a closed pipe, so only for peers
  // that go quiet once they are ready.
  void CloseOutput() {
    if (stdout_ >= 0) close(stdout_);
    stdout_ = -1;
  }

  // SIGTERM, up to graceMs for the child to end, then SIGKILL. The wait status, or -1 when no
  // child was running.
  int Stop(int graceMs = 2000) {
    int status = -1;
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      bool ended = false;
      for (int waited = 0; waited < graceMs && !ended; waited += 10) {
        ended = waitpid(pid_, &status, WNOHANG) == pid_;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
      pid_ = -1;
    }
    CloseOutput();
    return status;
  }

  // SIGKILL at once.
  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    CloseOutput();
  }

  bool Running() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
  std::string output_;
};

// Runs a shell command to its end; its exit status (-1 when it did not exit) and, when output
// is given, what it wrote to stdout.
inline int RunCommand(const std::string& command, std::string* output) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, n);
  const int status = pclose(pipe);
  if (output != nullptr) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace test_common
