// The agent's own diagnostics file. Each call is one open, one write and one close, so lines
// from different threads never interleave inside a line and no lock is needed.
#include "desktop/support/debug_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

std::atomic<int32_t> DebugLogEnabled{1};
std::atomic<const char*> DebugLogPath{nullptr};

namespace {

std::once_flag g_log_begun;

// O_NOFOLLOW: a "log.txt" planted as a symbolic link in a shared working directory must not
// make the agent empty or grow the file it points at.
constexpr int kLogOpenFlags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;

void BeginLogFile() {
  DebugLogPath.store(kDebugLogFileName);
  int fd = open(kDebugLogFileName, kLogOpenFlags | O_TRUNC, 0666);
  if (fd >= 0) close(fd);
}

void WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
}

}  // namespace

void SetDebugLogEnabled(int32_t enabled) { DebugLogEnabled.store(enabled); }

void DebugLog(const char* format, ...) {
  if (DebugLogEnabled.load() == 0 || format == nullptr) return;
  std::call_once(g_log_begun, BeginLogFile);

  char small[512];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int needed = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (needed < 0) {
    va_end(again);
    return;
  }
  const char* text = small;
  std::vector<char> large;
  if (static_cast<size_t>(needed) >= sizeof small) {
    try {
      large.resize(static_cast<size_t>(needed) + 1);
    } catch (...) {
      va_end(again);
      return;
    }
    vsnprintf(large.data(), large.size(), format, again);
    text = large.data();
  }
  va_end(again);

  int fd = open(kDebugLogFileName, kLogOpenFlags | O_APPEND, 0666);
  if (fd < 0) return;  // dropped without a report
  WriteAll(fd, text, static_cast<size_t>(needed));
  close(fd);
}
