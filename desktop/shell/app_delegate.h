// The application delegate: owns the window's controls and stops the agent from every hook
// that leads out of the application.
#pragma once

#include "platform/linux/window_shell.h"

class AppDelegate : public WindowShellDelegate {
 public:
  void ApplicationDidFinishLaunching() override;  // startLPA
  void OnStop() override;                         // StopAgent, then terminate
  void WindowWillClose() override;
  bool ApplicationShouldTerminateAfterLastWindowClosed() override;  // StopAgent; true
  bool ApplicationShouldTerminate() override;                       // StopAgent; terminate now
  void ApplicationWillTerminate() override;

  // Starts the agent thread with the process's arguments and fills the window texts.
  void StartLPA();

  // The window's controls (as the interface resource wires them).
  WindowControl Header = WindowControl::Header;
  WindowControl StopButton = WindowControl::StopButton;
  WindowControl CopyrightString = WindowControl::CopyrightString;
};

// "LPA V5.60 (Build 56001) is running".
std::string WindowHeaderText();

// The process entry of the application: stores the arguments in AppArgc/AppArgv and runs the
// window with an AppDelegate; the exit status.
int AgentApplicationMain(int argc, char** argv);
