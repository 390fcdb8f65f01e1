#include "desktop/shell/app_delegate.h"

#include <cstdio>

#include "desktop/shell/agent.h"
#include "engine/runtime/identity.h"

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
