// Everything the program reads from the operator, in one place: the key polls of the run loop
// and the answers at prompts share one pending-input buffer, so nothing typed is lost between
// them. On a terminal the run loop reads keys unbuffered without echo or flow control, and prompts
// are answered in normal line mode with echo. Also owns the terminal's saved mode, the signals
// that end a run and the job control of Ctrl-Z and fg, so that the terminal is given back on every
// way out and whenever the program is stopped.
#pragma once

// Outcome of reading one answer.
enum ConsoleAnswer {
    kAnswerRead = 1,        // *value holds the number read
    kAnswerUnreadable = 0,  // not a decimal int (or out of range): value unchanged, line discarded
    kAnswerEnded = -1,      // end of input, or a signal asked the run to end: value unchanged
};

// Reads one decimal integer as scanf("%d") does on valid input (leading white space, line ends
// included, is skipped; what follows the number stays pending for the next read).
ConsoleAnswer consoleReadInt(int* value);

// 1 when the key is pending (the letter in either case), and takes that one keystroke; other
// pending bytes stay for the next prompt, and line ends left after an answer are passed over.
// Never waits. The first call puts a terminal into key mode (no line editing, no echo, and no
// XON/XOFF flow control, so that Ctrl-S cannot stop the program's output).
unsigned char consoleKeyPressed(char key);

// True once standard input has reached its end.
bool consoleInputEnded();

// Installs the handlers that end a run on SIGINT, SIGTERM, SIGHUP, SIGPIPE and SIGQUIT (recorded,
// seen by the loops through consoleStopSignal), note Ctrl-Z (SIGTSTP) and fg (SIGCONT) for
// consoleServeJobControl, and restore the terminal on fatal signals. Also registers the terminal
// restore to run at exit.
void consoleInstallSignalHandlers();

// What the program does around a stop: beforeStop runs before the process stops (halt what must
// not go on unattended), afterContinue once it runs again (redraw). Either may be null.
using ConsoleJobHook = void (*)();
void consoleSetJobControlHooks(ConsoleJobHook beforeStop, ConsoleJobHook afterContinue);
// Called by the loops that run for a while (the run loop, prompt waits, listening windows). After
// Ctrl-Z: runs beforeStop, gives the terminal its own mode back and stops the process (SIGSTOP);
// once continued, and also after a SIGCONT that follows a stop from outside, puts the terminal
// back in the mode the program had set and runs afterContinue. Does nothing otherwise.
void consoleServeJobControl();
// The signal that asked the run to end, or 0.
int consoleStopSignal();
// Records that the operator asked to quit (q seen where a loop looks for it outside the run loop).
void consoleRequestQuit();
// Records that the run is to end, as a quit does, and that the program's exit status is to be
// status (non-zero: the run could not go on, e.g. no operator left to answer).
void consoleRequestEnd(int status);
// True when the run should end now: a prompt found the input ended, a stop signal arrived, or a
// quit was requested. Input that ends while only keys are polled does not end the run by itself.
bool consoleStopRequested();

// Puts the terminal back in the mode it had when the program started. Safe to call repeatedly.
void consoleRestoreTerminal();

// Ends the process the way the shell expects for the stop signal (re-raised with its default
// action; SIGQUIT without a core file, the robots having been stopped in order), or with the exit
// status recorded by consoleRequestEnd (0 otherwise) when no signal asked. Restores the terminal
// first.
[[noreturn]] void consoleExitForStop();

// Test hook: reads from fd instead of standard input, with the module as at program start (no
// pending bytes, no end seen, no stop recorded). The terminal of the old input is restored first.
void setConsoleInputForTesting(int fd);
