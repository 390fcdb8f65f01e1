// The terminal window: which hooks each way out passes, in order, with standard input replaced
// by a pipe.
#include "platform/linux/window_shell.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "platform/linux/stop_signals.h"

namespace {

class RecordingDelegate : public WindowShellDelegate {
 public:
  explicit RecordingDelegate(int raise_signal) : raise_signal_(raise_signal) {}
  void ApplicationDidFinishLaunching() override {
    events.push_back("launch");
    SetWindowControlText(WindowControl::Header, "Header line");
    SetWindowControlText(WindowControl::CopyrightString, "Notice line");
    SetWindowControlText(WindowControl::StopButton, LocalizedString("STOP", ""));
    if (raise_signal_ != 0) raise(raise_signal_);
  }
  void OnStop() override {
    events.push_back("stop");
    TerminateWindowShell();
  }
  void WindowWillClose() override { events.push_back("close"); }
  bool ApplicationShouldTerminateAfterLastWindowClosed() override {
    events.push_back("last window");
    return true;
  }
  bool ApplicationShouldTerminate() override {
    events.push_back("should terminate");
    return true;
  }
  void ApplicationWillTerminate() override { events.push_back("will terminate"); }

  std::vector<std::string> events;

 private:
  int raise_signal_;
};

struct ShellRun {
  std::vector<std::string> events;
  std::string output;
  int status = -1;
};

// Runs the window with `input` on standard input; the pipe is closed after it unless
// keep_open, and raise_signal (if any) is raised from the launch hook.
ShellRun RunWith(const std::string& input, bool keep_open, int raise_signal) {
  ShellRun run;
  int fds[2];
  if (pipe(fds) != 0) return run;
  if (!input.empty() && write(fds[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
    return run;
  if (!keep_open) {
    close(fds[1]);
    fds[1] = -1;
  }
  const int saved_stdin = dup(STDIN_FILENO);
  dup2(fds[0], STDIN_FILENO);
  close(fds[0]);

  RecordingDelegate delegate(raise_signal);
  ::testing::internal::CaptureStdout();
  run.status = RunWindowShell(delegate);
  run.output = ::testing::internal::GetCapturedStdout();
  run.events = delegate.events;

  dup2(saved_stdin, STDIN_FILENO);
  close(saved_stdin);
  if (fds[1] >= 0) close(fds[1]);
  return run;
}

using Events = std::vector<std::string>;
const Events kStopButton = {"launch", "stop", "should terminate", "will terminate"};
const Events kTerminate = {"launch", "should terminate", "will terminate"};
const Events kWindowClosed = {"launch", "close", "last window", "should terminate",
                              "will terminate"};

TEST(WindowShellTest, EachWayOutPassesItsHooksOnceAndEndsWithZero) {
  struct {
    const char* name;
    std::string input;
    bool keep_open;
    int signal;
    Events expected;
  } const cases[] = {
      {"q", "xyzq", true, 0, kStopButton},
      {"Q", "Q", true, 0, kStopButton},
      {"Enter", "ab\n", true, 0, kStopButton},
      {"Enter then more keys", "\nq\n", true, 0, kStopButton},
      {"end of input", "xyz", false, 0, kStopButton},
      {"Ctrl-D", "\x04", true, 0, kStopButton},
      {"SIGTERM", "", true, SIGTERM, kTerminate},
      {"SIGINT", "", true, SIGINT, kTerminate},
      {"SIGHUP", "", true, SIGHUP, kWindowClosed},
  };
  for (const auto& c : cases) {
    const ShellRun run = RunWith(c.input, c.keep_open, c.signal);
    EXPECT_EQ(run.status, 0) << c.name;
    EXPECT_EQ(run.events, c.expected) << c.name;
  }
}

TEST(WindowShellTest, WindowShowsBothLabelsAndTheButton) {
  const ShellRun run = RunWith("q", true, 0);
  EXPECT_NE(run.output.find("Header line\nNotice line\n[ STOP ]"), std::string::npos) << run.output;
  EXPECT_EQ(GetWindowControlText(WindowControl::Header), "Header line");
  EXPECT_EQ(LocalizedString("STOP", ""), "STOP");
  EXPECT_EQ(LocalizedString("STOP", "Stop"), "Stop");
}

TEST(WindowShellTest, StopSignalPipeCarriesSignalsAndWakeUps) {
  ASSERT_TRUE(InstallStopSignalPipe());
  ASSERT_TRUE(InstallStopSignalPipe());  // idempotent
  while (TakeStopSignal() >= 0) {
  }
  EXPECT_EQ(TakeStopSignal(), -1);
  PostStopWake();
  raise(SIGTERM);
  EXPECT_EQ(TakeStopSignal(), 0);
  EXPECT_EQ(TakeStopSignal(), SIGTERM);
  EXPECT_EQ(TakeStopSignal(), -1);
}

}  // namespace
