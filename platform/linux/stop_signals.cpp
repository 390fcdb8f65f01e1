#include "platform/linux/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>

namespace {

std::atomic<int> g_signal_read{-1};
std::atomic<int> g_signal_write{-1};
std::mutex g_signal_setup;

void OnStopSignal(int signal_number) {
  // Only async-signal-safe work: one write(), errno kept for the interrupted code.
  const int saved_errno = errno;
  const int fd = g_signal_write.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signal_number);
    ssize_t ignored = write(fd, &byte, 1);
    (void)ignored;
  }
  errno = saved_errno;
}

}  // namespace

bool InstallStopSignalPipe() {
  std::lock_guard<std::mutex> guard(g_signal_setup);
  if (g_signal_read.load() >= 0) return true;
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  g_signal_read.store(fds[0]);
  g_signal_write.store(fds[1]);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  bool ok = true;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigaction(signal_number, &action, nullptr) != 0) ok = false;
  }
  return ok;
}

int StopSignalFd() { return g_signal_read.load(); }

int TakeStopSignal() {
  const int fd = g_signal_read.load();
  if (fd < 0) return -1;
  unsigned char byte;
  for (;;) {
    const ssize_t n = read(fd, &byte, 1);
    if (n == 1) return byte;
    if (n < 0 && errno == EINTR) continue;
    return -1;
  }
}

void PostStopWake() {
  const int fd = g_signal_write.load();
  if (fd < 0) return;
  const unsigned char byte = 0;
  ssize_t ignored = write(fd, &byte, 1);
  (void)ignored;
}
