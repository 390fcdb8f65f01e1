#include "platform/linux/window_shell.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>

#include "platform/linux/stop_signals.h"

namespace {

// ---- Window state ----

struct WindowState {
  std::mutex lock;
  std::string header;
  std::string button;
  std::string notice;
  bool shown = false;
};

// Never destroyed: another thread may still set a text while the process exits.
WindowState& Window() {
  static WindowState* state = new WindowState;
  return *state;
}

std::atomic<bool> g_terminate_requested{false};

void PrintLine(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  if (text.empty() || text.back() != '\n') std::fputc('\n', stdout);
}

std::string ButtonLine(const std::string& title) {
  return "[ " + (title.empty() ? std::string("STOP") : title) + " ]  Enter or q";
}

void PrintControl(WindowControl control, const std::string& text) {
  PrintLine(control == WindowControl::StopButton ? ButtonLine(text) : text);
}

// Shows the window: the version line, the notice text and the button. Starts on a line of its
// own, as whatever was printed before may not have ended its line.
void ShowWindow() {
  WindowState& w = Window();
  std::lock_guard<std::mutex> guard(w.lock);
  std::fputc('\n', stdout);
  PrintLine(w.header);
  PrintLine(w.notice);
  PrintLine(ButtonLine(w.button));
  std::fflush(stdout);
  w.shown = true;
}

// Keys reach the loop one by one (no line editing, no echo) while it runs on a terminal.
class TerminalKeys {
 public:
  TerminalKeys() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~TerminalKeys() {
    if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  TerminalKeys(const TerminalKeys&) = delete;
  TerminalKeys& operator=(const TerminalKeys&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

enum class Event { None, StopButton, WindowClosed, TerminateRequest };

constexpr unsigned char kEndOfTransmission = 0x04;  // Ctrl-D with line editing off

Event ReadKeys(bool& input_open) {
  unsigned char buffer[256];
  const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
  if (n == 0) {
    input_open = false;
    return Event::StopButton;  // end of input
  }
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return Event::None;
    input_open = false;
    return Event::WindowClosed;  // the terminal has gone
  }
  for (ssize_t i = 0; i < n; ++i) {
    const unsigned char c = buffer[i];
    if (c == '\n' || c == '\r' || c == 'q' || c == 'Q') return Event::StopButton;
    if (c == kEndOfTransmission) {
      input_open = false;
      return Event::StopButton;
    }
  }
  return Event::None;
}

Event ReadSignals() {
  Event event = Event::None;
  int signal_number;
  while ((signal_number = TakeStopSignal()) >= 0) {
    if (signal_number == SIGHUP) {
      if (event == Event::None) event = Event::WindowClosed;
    } else if (signal_number != 0) {
      event = Event::TerminateRequest;
    }
  }
  return event;
}

}  // namespace

std::string LocalizedString(const std::string& key, const std::string& value) {
  return value.empty() ? key : value;
}

void SetWindowControlText(WindowControl control, const std::string& text) {
  WindowState& w = Window();
  std::lock_guard<std::mutex> guard(w.lock);
  switch (control) {
    case WindowControl::Header: w.header = text; break;
    case WindowControl::StopButton: w.button = text; break;
    case WindowControl::CopyrightString: w.notice = text; break;
  }
  if (w.shown) {
    PrintControl(control, text);
    std::fflush(stdout);
  }
}

std::string GetWindowControlText(WindowControl control) {
  WindowState& w = Window();
  std::lock_guard<std::mutex> guard(w.lock);
  switch (control) {
    case WindowControl::Header: return w.header;
    case WindowControl::StopButton: return w.button;
    case WindowControl::CopyrightString: return w.notice;
  }
  return {};
}

void TerminateWindowShell() {
  g_terminate_requested.store(true);
  PostStopWake();
}

int RunWindowShell(WindowShellDelegate& delegate) {
  // Before the launch hook, so that threads started from it find the handlers in place.
  InstallStopSignalPipe();
  delegate.ApplicationDidFinishLaunching();
  ShowWindow();

  TerminalKeys keys;
  bool input_open = true;
  constexpr int kPollMs = 1000;
  for (;;) {
    if (g_terminate_requested.exchange(false)) {
      if (delegate.ApplicationShouldTerminate()) {
        delegate.ApplicationWillTerminate();
        break;
      }
    }
    pollfd fds[2] = {{StopSignalFd(), POLLIN, 0}, {input_open ? STDIN_FILENO : -1, POLLIN, 0}};
    const int ready = poll(fds, 2, kPollMs);
    if (ready <= 0) continue;

    Event event = Event::None;
    if (fds[0].revents != 0) event = ReadSignals();
    if (event == Event::None && fds[1].revents != 0) {
      if (fds[1].revents & POLLNVAL) {
        input_open = false;
        event = Event::StopButton;  // no input at all counts as its end
      } else {
        event = ReadKeys(input_open);
      }
    }
    switch (event) {
      case Event::None: break;
      case Event::StopButton: delegate.OnStop(); break;
      case Event::WindowClosed:
        delegate.WindowWillClose();
        if (delegate.ApplicationShouldTerminateAfterLastWindowClosed()) {
          g_terminate_requested.store(true);
        }
        break;
      case Event::TerminateRequest: g_terminate_requested.store(true); break;
    }
  }
  std::fflush(stdout);
  return 0;
}
