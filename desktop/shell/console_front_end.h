// The console build's front end: the agent without the window, stopped by its own keys ('q',
// end of input) or by a stop signal.
#pragma once

// The process entry of the console build: stores the arguments, starts the agent without the
// window and waits until it has stopped ('q', end of input, SIGINT, SIGTERM or SIGHUP); 0.
int AgentConsoleMain(int argc, char** argv);
