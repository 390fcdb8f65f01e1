#include "desktop/drivers/interface_type.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <regex>

#include "engine/runtime/interfaces.h"
#include "engine/runtime/socket.h"
#include "engine/runtime/text.h"
#include "platform/linux/interface_kind.h"
#include "platform/linux/route_lookup.h"

extern char** environ;

namespace {

// ---- Child processes ----

std::mutex g_limitsLock;
RunProcessLimits g_limits;

RunProcessLimits Limits() {
  std::lock_guard<std::mutex> guard(g_limitsLock);
  return g_limits;
}

int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void SleepMs(int64_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// True once pid has ended (or is no child of ours), waiting up to deadline (monotonic ms).
// The child is left a zombie, so that its pid and process group id stay ours until Reap.
bool EndedBy(pid_t pid, int64_t deadline) {
  for (;;) {
    siginfo_t info{};
    int r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && info.si_pid == pid) return true;
    if (r < 0 && errno != EINTR) return true;
    int64_t left = deadline - MonotonicMs();
    if (left <= 0) return false;
    SleepMs(left < 10 ? left : 10);
  }
}

void Reap(pid_t pid) {
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// SIGTERM, up to the grace time for it to end, then SIGKILL; always reaped. The signals go to
// the child's process group, so that what it started ends with it.
void EndChild(pid_t pid, int32_t graceMs) {
  kill(-pid, SIGTERM);
  EndedBy(pid, MonotonicMs() + (graceMs > 0 ? graceMs : 0));
  kill(-pid, SIGKILL);
  Reap(pid);
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// ---- Detection ----

std::string DetectInterfaceType(const std::string& host) {
  const std::string name = host.substr(0, host.find(':'));
  if (name.empty()) return kInterfaceTypeUnknown;
  sockaddr_in address{};
  if (!ResolveHostAddr(name.c_str(), 0, &address)) return kInterfaceTypeUnknown;
  RouteLookupResult route;
  if (LookupRoute(address.sin_addr, &route) != 0) return kInterfaceTypeUnknown;
  return InterfaceKind(route.interfaceName.c_str());
}

void* InterfaceTypeThread(void* hostCopy) {
  std::unique_ptr<std::string> owned(static_cast<std::string*>(hostCopy));
  try {
    std::string host = owned ? *owned : std::string();
    owned.reset();
    const size_t colon = host.find(':');
    if (colon != std::string::npos) host.erase(colon);
    const std::string type = DetectInterfaceType(host);
    std::printf("interfaceType:%s\n", type.c_str());
    std::fflush(stdout);
    SetInterfaceType(type.c_str());
  } catch (...) {
    // Nothing may leave a detached thread; the type stays as it was.
  }
  return nullptr;
}

// ---- The macOS tools' outputs ----

std::string InterfaceNameFromRouteOutput(const std::string& routeOutput) {
  // By hand rather than std::regex: the same result as "interface:\s*(.*?)\s+" without the
  // regex engine's recursion over a long output.
  static const std::string kWord = "interface:";
  for (size_t at = routeOutput.find(kWord); at != std::string::npos;
       at = routeOutput.find(kWord, at + 1)) {
    size_t start = at + kWord.size();
    size_t blanks = start;
    while (blanks < routeOutput.size() && IsBlank(routeOutput[blanks])) ++blanks;
    size_t end = blanks;
    while (end < routeOutput.size() && !IsBlank(routeOutput[end])) ++end;
    if (end > blanks && end < routeOutput.size()) return routeOutput.substr(blanks, end - blanks);
    // Blanks but no name closed by a blank: the pattern matches with an empty name, which
    // would pick the first service line whatever it is; no name is the sound reading.
    if (blanks > start) break;
  }
  return "unknown";
}

std::string InterfaceTypeFromServiceList(const std::string& serviceList, const std::string& name) {
  // "(.*name.*)" with the name literal: the leftmost match is the first line holding the name
  // ('.' stops at line ends). A substring search keeps an odd name from being read as a pattern.
  size_t lineStart = 0;
  while (lineStart <= serviceList.size()) {
    size_t lineEnd = serviceList.find_first_of("\r\n", lineStart);
    if (lineEnd == std::string::npos) lineEnd = serviceList.size();
    const std::string line = serviceList.substr(lineStart, lineEnd - lineStart);
    if (line.find(name) != std::string::npos) {
      return RegexSearchICase("wi-?fi", line) ? kInterfaceTypeWifi : kInterfaceTypeEthernet;
    }
    lineStart = lineEnd + 1;
  }
  return kInterfaceTypeUnknown;
}

// ---- Helpers ----

bool RegexSearchICase(const std::string& pattern, const std::string& text) {
  try {
    const std::regex re(pattern, std::regex::ECMAScript | std::regex::icase);
    return std::regex_search(text, re);
  } catch (...) {
    return false;
  }
}

std::string RunProcess(const std::string& program, const std::vector<std::string>& argv) {
  const RunProcessLimits limits = Limits();
  const int64_t started = MonotonicMs();
  std::string output;

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return output;

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The agent's standard input may be the terminal front end's: the child gets none.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  // None of the agent's other descriptors (page connections, listeners) reach the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);  // a group of its own, ended as a whole
  pid_t pid = -1;
  // A child that cannot be made or started gives no output (the caller reads "Unknown"); the
  // agent goes on.
  int spawned = posix_spawnp(&pid, program.c_str(), &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return output;
  }

  pollfd p{fds[0], POLLIN, 0};
  int ready;
  do {
    ready = poll(&p, 1, limits.firstOutputMs > 0 ? limits.firstOutputMs : 0);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) {
    close(fds[0]);
    EndChild(pid, limits.killGraceMs);
    std::printf("error running:%s\n", program.c_str());
    std::fflush(stdout);
    return kProcessTimedOut;
  }

  const int64_t deadline = started + (limits.totalMs > 0 ? limits.totalMs : 0);
  bool complete = false;
  char piece[128];
  while (output.size() < kRunProcessMaxOutput) {
    int64_t left = deadline - MonotonicMs();
    if (left <= 0) break;
    ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t got = read(fds[0], piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      std::printf("error:%d\n", errno);
      std::fflush(stdout);
      complete = true;
      break;
    }
    if (got == 0) {
      complete = true;
      break;
    }
    size_t room = kRunProcessMaxOutput - output.size();
    output.append(piece, static_cast<size_t>(got) < room ? static_cast<size_t>(got) : room);
  }
  close(fds[0]);
  // A child that has closed its output normally ends at once; one that lingers past the
  // deadline, or whose output was cut, is ended.
  if (complete && EndedBy(pid, deadline)) {
    Reap(pid);
  } else {
    EndChild(pid, limits.killGraceMs);
  }
  return output;
}

void SetRunProcessLimitsForTest(const RunProcessLimits* limits) {
  std::lock_guard<std::mutex> guard(g_limitsLock);
  g_limits = limits != nullptr ? *limits : RunProcessLimits();
}
