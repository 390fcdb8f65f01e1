#include "desktop/shell/console_front_end.h"

#include <poll.h>

#include <cstdio>

#include "desktop/shell/agent.h"
#include "platform/linux/stop_signals.h"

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
