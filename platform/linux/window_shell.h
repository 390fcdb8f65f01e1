// Terminal stand-in for the agent's small status window. The "window" is the terminal: its two
// labels (version line, notice text) are printed, and the STOP button is Enter, 'q' or the end of
// input. SIGINT and SIGTERM are the platform's termination request, SIGHUP (the terminal went
// away) is the window closing. The delegate's hooks run on the thread that calls RunWindowShell,
// one after the other, in the order the platform's application loop would call them:
//   launch:            ApplicationDidFinishLaunching, then the window is shown
//   STOP:              OnStop (which calls TerminateWindowShell), then the termination below
//   window closed:     WindowWillClose, ApplicationShouldTerminateAfterLastWindowClosed, and when
//                      that answers true, the termination below
//   termination:       ApplicationShouldTerminate; when it answers true, ApplicationWillTerminate
//                      and RunWindowShell returns 0
// Nothing here knows about the agent itself.
#pragma once

#include <string>

class WindowShellDelegate {
 public:
  virtual ~WindowShellDelegate() = default;
  virtual void ApplicationDidFinishLaunching() = 0;
  virtual void OnStop() = 0;  // the STOP button
  virtual void WindowWillClose() = 0;
  virtual bool ApplicationShouldTerminateAfterLastWindowClosed() = 0;
  virtual bool ApplicationShouldTerminate() = 0;  // true: terminate now
  virtual void ApplicationWillTerminate() = 0;
};

// The window's controls, as the delegate holds them.
enum class WindowControl { Header, StopButton, CopyrightString };

// Runs the application loop until the application terminates; returns the exit status (0).
// Catches SIGINT, SIGTERM and SIGHUP for its whole run (see platform/linux/stop_signals.h).
int RunWindowShell(WindowShellDelegate& delegate);

// A label's string value, or the button's title. Before the window is shown this only stores
// the text; afterwards the changed control is printed again.
void SetWindowControlText(WindowControl control, const std::string& text);
std::string GetWindowControlText(WindowControl control);

// Asks the application to terminate (the platform's terminate with a sender): the loop runs the
// termination sequence once the current hook has returned. Safe from any thread.
void TerminateWindowShell();

// The localised string for key in the default table; there are no tables here, so it is the
// key itself (or value when that is not empty), as the platform answers for a missing entry.
std::string LocalizedString(const std::string& key, const std::string& value);
