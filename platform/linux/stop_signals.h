// The stop signals of a terminal program, as one pipe that a poll() loop can wait on. The
// window shell and the console front end both stop through it.
#pragma once

// Installs handlers for SIGINT, SIGTERM and SIGHUP that only write the signal number, as one
// byte, into a non-blocking pipe (nothing else runs in the handler). Idempotent; false when
// the pipe or a handler cannot be set up.
bool InstallStopSignalPipe();

// The pipe's read end for poll(); -1 before InstallStopSignalPipe.
int StopSignalFd();

// Reads one pending byte from the pipe without blocking: a signal number, 0 for a wake-up
// posted with PostStopWake, or -1 when nothing is pending.
int TakeStopSignal();

// Writes the byte 0 into the pipe (for example when the agent has ended by itself).
void PostStopWake();
