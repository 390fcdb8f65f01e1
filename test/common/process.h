// Child processes of the tests and benches: a peer started with its stdout on a pipe (in the
// test's network namespace or a named one), read until it says it is ready or line by line,
// and stopped with SIGTERM (SIGKILL after a grace time) when the object goes away; and a shell
// command run to its end with its output.
//
//   test_common::ChildProcess peer;
//   ASSERT_TRUE(peer.Start({"python3", "-u", script, "--port", "0"}));
//   int port = peer.WaitForPort("PORT ");
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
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

// How a child starts: where its standard error goes ("" keeps the test's; "/dev/null" drops it)
// and the named network namespace (as `ip netns` makes them) it runs in ("" the test's own).
struct ChildOptions {
  std::string stderrPath;
  std::string networkNamespace;
};

// CPU seconds (user + system, all threads) a running process has used so far; -1 when its
// /proc entry cannot be read.
inline double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the command: state is field 3; utime and stime are fields 14 and 15.
  for (int index = 3; index <= 15 && (fields >> field); ++index) {
    if (index == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (index == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  return ticks > 0 ? static_cast<double>(utime + stime) / static_cast<double>(ticks) : -1;
}

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv (argv[0] looked up in PATH) with stdout on a pipe and stdin on /dev/null;
  // stderr goes to stderrPath (made or truncated), or stays the test's when it is empty.
  // False when nothing started.
  bool Start(const std::vector<std::string>& argv, const std::string& stderrPath = "") {
    return Start(argv, ChildOptions{stderrPath, ""});
  }

  // The same with a namespace: the child enters it before the exec (it exits with 126 when it
  // cannot).
  bool Start(const std::vector<std::string>& argv, const ChildOptions& options) {
    if (argv.empty() || pid_ > 0) return false;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    // Everything the child needs is made before the fork: it only opens, dups and execs.
    std::vector<std::string> words = argv;
    std::vector<char*> args;
    for (std::string& w : words) args.push_back(w.data());
    args.push_back(nullptr);
    const std::string nsPath =
        options.networkNamespace.empty() ? "" : "/var/run/netns/" + options.networkNamespace;
    const std::string errPath = options.stderrPath;
    const pid_t pid = fork();
    if (pid == 0) {
      if (!nsPath.empty()) {
        const int target = open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (target < 0 || setns(target, CLONE_NEWNET) != 0) _exit(126);
      }
      dup2(out[1], 1);
      if (!errPath.empty()) {
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0) dup2(err, 2);
      }
      const int in = open("/dev/null", O_RDONLY);
      if (in >= 0) dup2(in, 0);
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
    ended_ = false;
    exitStatus_ = -1;
    return true;
  }

  // Reads the child's stdout until ready(all text so far) holds, the pipe ends or ms pass.
  bool WaitForOutput(const std::function<bool(const std::string&)>& ready, int ms = 15000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!ready(output_)) {
      const int left = MsLeft(deadline);
      if (left <= 0) return false;
      if (ReadSome(std::min(left, 100)) < 0) return ready(output_);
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

  // The line-wise reads below go through stdout once, line after line, from where the last
  // one stopped.

  // The next line starting with prefix (its text without the newline); the lines before it
  // are passed over. "" when none comes within ms or the output ends first.
  std::string WaitLine(const std::string& prefix, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (int rounds = 0; rounds < 100000; ++rounds) {
      size_t nl;
      while ((nl = output_.find('\n', cursor_)) != std::string::npos) {
        std::string line = output_.substr(cursor_, nl - cursor_);
        cursor_ = nl + 1;
        if (line.compare(0, prefix.size(), prefix) == 0) return line;
      }
      const int left = MsLeft(deadline);
      if (left <= 0 || ReadSome(std::min(left, 100)) < 0) break;
    }
    return "";
  }

  // Every line up to and including the first that is exactly `line` ("" when it does not come
  // within ms).
  std::string WaitUntilLine(const std::string& line, int ms) {
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const int left = MsLeft(deadline);
      if (left <= 0) return "";
      const std::string next = WaitLine("", left);
      if (next.empty()) return "";
      seen += next + "\n";
      if (next == line) return seen;
    }
  }

  // The rest of stdout until it ends or ms pass (at most 16 MB).
  std::string ReadAll(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (output_.size() - cursor_ < (16u << 20)) {
      const int left = MsLeft(deadline);
      if (left <= 0 || ReadSome(std::min(left, 100)) < 0) break;
    }
    std::string rest = output_.substr(cursor_);
    cursor_ = output_.size();
    return rest;
  }

  // What the child has written to stdout so far (as read by the waits).
  const std::string& Output() const { return output_; }

  // Closes the read end. A peer that writes again then meets a closed pipe, so only for peers
  // that go quiet once they are ready.
  void CloseOutput() {
    if (stdout_ >= 0) close(stdout_);
    stdout_ = -1;
  }

  // Waits up to ms for the child to exit by itself; its CPU seconds (user + system, from
  // wait4), or -1 when it did not end in time (it is then stopped). ExitStatus() tells how it
  // ended.
  double WaitExit(int ms) {
    if (pid_ <= 0) return -1;
    for (int waited = 0; waited <= ms; waited += 10) {
      rusage usage{};
      int status = 0;
      if (wait4(pid_, &status, WNOHANG, &usage) == pid_) {
        pid_ = -1;
        CloseOutput();
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Stop();
    return -1;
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
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
  // The exit code once WaitExit or Stop has reaped the child; -1 before, or after a signal.
  int ExitStatus() const { return exitStatus_; }
  // CPU seconds the running child has used so far; -1 when there is none.
  double CpuSeconds() const { return pid_ > 0 ? ProcessCpuSeconds(pid_) : -1; }

 private:
  static int MsLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), INT32_MAX));
  }

  // One read of stdout, waiting at most ms: 1 bytes came, 0 none yet, -1 the output has ended.
  int ReadSome(int ms) {
    if (stdout_ < 0 || ended_) return -1;
    pollfd p{stdout_, POLLIN, 0};
    const int ready = poll(&p, 1, ms);
    if (ready == 0 || (ready < 0 && errno == EINTR)) return 0;
    if (ready < 0) return -1;
    char buffer[4096];
    const ssize_t n = read(stdout_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) return 0;
    if (n <= 0) {
      ended_ = true;
      return -1;
    }
    output_.append(buffer, static_cast<size_t>(n));
    return 1;
  }

  pid_t pid_ = -1;
  int stdout_ = -1;
  bool ended_ = false;
  int exitStatus_ = -1;
  std::string output_;
  size_t cursor_ = 0;  // where the line-wise reads go on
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
