#include "desktop/shell/app_delegate.h"

#include <poll.h>

#include <cstdio>

#include "desktop/shell/agent.h"
#include "engine/runtime/identity.h"

namespace {
// Bounded: the exit never hangs on the agent thread.
constexpr int32_t kAgentThreadEndWaitMs = 1000;
}  // namespace

std::string WindowHeaderText() {
  char text[96];
  std::snprintf(text, sizeof text, "LPA V%d.%d (Build %d) is running", kAgentMajorVersion,
                kAgentMinorVersion, kAgentBuildNumber);
  return text;
}

void AppDelegate::StartLPA() {
  LaunchAgentThread(AppArgc, AppArgv);
  // The window is shown whatever the thread start gave; STOP still works.
  SetWindowControlText(Header, WindowHeaderText());
  const char* notice = GetCopyrightText();
  SetWindowControlText(CopyrightString, notice != nullptr ? notice : "");
  SetWindowControlText(StopButton, LocalizedString("STOP", ""));
}

void AppDelegate::ApplicationDidFinishLaunching() { StartLPA(); }

void AppDelegate::OnStop() {
  StopAgent();
  TerminateWindowShell();
}

void AppDelegate::WindowWillClose() { StopAgent(); }

bool AppDelegate::ApplicationShouldTerminateAfterLastWindowClosed() { return StopAgent() != 0; }

bool AppDelegate::ApplicationShouldTerminate() {
  StopAgent();
  return true;
}

void AppDelegate::ApplicationWillTerminate() { StopAgent(); }

int AgentApplicationMain(int argc, char** argv) {
  AppArgc = argc;
  AppArgv = argv;
  AppDelegate delegate;
  const int status = RunWindowShell(delegate);
  WaitForAgentThreadEnd(kAgentThreadEndWaitMs);
  return status;
}

int AgentConsoleMain(int argc, char** argv) {
  AppArgc = argc;
  AppArgv = argv;
  // Caught before any thread exists, so that every thread leaves them to the pipe.
  InstallStopSignalPipe();
  SetAgentFinishedHook(PostStopWake);
  if (LaunchConsoleAgent(argc, argv) != 1) {
    std::printf("\n");
    std::fflush(stdout);
    return 1;  // no agent runs: nothing to stop
  }
  // The agent thread ends by itself on 'q' or the end of input (it has stopped the agent
  // then); a stop signal stops the agent from here. Either way the process ends next.
  const int fd = StopSignalFd();
  while (!AgentThreadFinished()) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, fd >= 0 ? 1 : 0, 1000) <= 0) continue;
    int signal_number;
    bool stop = false;
    while ((signal_number = TakeStopSignal()) >= 0) {
      if (signal_number > 0) stop = true;
    }
    if (stop) {
      StopSoftwareAgent();
      WaitForAgentThreadEnd(kAgentThreadEndWaitMs);
      break;
    }
  }
  std::fflush(stdout);
  return 0;
}
