// The signals and requests that end a run, the ways out of the process, and Ctrl-Z. SIGINT,
// SIGTERM, SIGHUP, SIGPIPE and SIGQUIT (Ctrl-\) are recorded (the first one is kept) and wake
// whatever waits on the wake descriptor; the operator's quit, and a request to end with a status
// of its own, are recorded beside them. One restore, registered by the console input for the
// terminal's mode, runs on every way out: at exit, in the handlers of fatal signals (crashes),
// and before the exit for a stop, which ends the process the way the shell expects. Ctrl-Z
// (SIGTSTP) and fg (SIGCONT) are noted and served by the loops, which halt what must not go on
// unattended and give the terminal back before the process stops.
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
// Records that the run is to end, as a quit does, and that the program's exit status is to be
// status (non-zero: the run could not go on, e.g. no operator left to answer).
void consoleRequestEnd(int status);
// The status recorded by consoleRequestEnd; 0 when none was.
int consoleRequestedExitStatus();

// restore puts back what the process changed and must give back however it ends (the terminal's
// mode). It runs in signal handlers, so it may only make async-signal-safe calls, and it may run
// more than once. Replaces an earlier one.
void consoleOnEveryWayOut(void (*restore)());

// The terminal's side of Ctrl-Z, registered by the console input: giveBack runs before the
// process stops, takeAgain once it runs again. Replaces an earlier pair.
void consoleOnStopAndContinue(void (*giveBack)(), void (*takeAgain)());
// What the program does around a stop: beforeStop runs before the process stops (halt what must
// not go on unattended), afterContinue once it runs again (redraw). Either may be null.
using ConsoleJobHook = void (*)();
void consoleSetJobControlHooks(ConsoleJobHook beforeStop, ConsoleJobHook afterContinue);
// Called by the loops that run for a while (the run loop, prompt waits, listening windows). After
// Ctrl-Z: runs beforeStop, gives the terminal back and stops the process (SIGSTOP); once
// continued, and also after a SIGCONT that follows a stop from outside, takes the terminal again
// and runs afterContinue. Does nothing otherwise.
void consoleServeJobControl();

// Readable once a stop signal or Ctrl-Z has arrived, so that a wait polling it wakes even when the
// signal went to another thread or came just before the wait began; -1 before the handlers are
// installed. consoleDrainStopWakeups() empties it.
int consoleStopWakeFd();
void consoleDrainStopWakeups();

// Ends the process the way the shell expects for the stop signal (re-raised with its default
// action; SIGQUIT without a core file, the robots having been stopped in order), or with the
// status recorded by consoleRequestEnd (0 otherwise) when no signal asked. Runs the restore first.
[[noreturn]] void consoleExitForStop();

// Test hook: forgets a recorded stop signal, quit request, end status and Ctrl-Z or fg not yet
// served, and empties the wake descriptor.
void resetStopSignalsForTesting();
