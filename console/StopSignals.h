// The signals and requests that end a run, and the ways out of the process. SIGINT, SIGTERM,
// SIGHUP and SIGPIPE are recorded (the first one is kept) and wake whatever waits on the wake
// descriptor; the operator's quit is recorded beside them. One restore, registered by the
// console input for the terminal's mode, runs on every way out: at exit, in the handlers of
// fatal signals (crashes and Ctrl-\), and before the exit for a stop, which ends the process the
// way the shell expects.
#pragma once

// Installs the handlers of the stop and fatal signals and of SIGWINCH, and registers the restore
// to run at exit.
// Safe to call more than once.
void consoleInstallSignalHandlers();
// True once after each SIGWINCH (the terminal was resized) since the handlers were installed.
bool consoleTerminalResized();
// The signal that asked the run to end, or 0.
int consoleStopSignal();

// Records that the operator asked to quit (q seen where a loop looks for it outside the run loop).
void consoleRequestQuit();
bool consoleQuitRequested();

// restore puts back what the process changed and must give back however it ends (the terminal's
// mode). It runs in signal handlers, so it may only make async-signal-safe calls, and it may run
// more than once. Replaces an earlier one.
void consoleOnEveryWayOut(void (*restore)());

// Readable once a stop signal has arrived, so that a wait polling it wakes even when the signal
// went to another thread or came just before the wait began; -1 before the handlers are
// installed. consoleDrainStopWakeups() empties it.
int consoleStopWakeFd();
void consoleDrainStopWakeups();

// Ends the process the way the shell expects for the stop signal (re-raised with its default
// action), or with exit status 0 when no signal asked. Runs the restore first.
[[noreturn]] void consoleExitForStop();

// Test hook: forgets a recorded stop signal and quit request, and empties the wake descriptor.
void resetStopSignalsForTesting();
