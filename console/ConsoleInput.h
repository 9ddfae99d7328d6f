// Everything the program reads from the operator, in one place: the key polls of the run loop
// and the answer lines at prompts share one pending-input buffer, so nothing typed is lost between
// them; the numbers of an answer line beyond the first wait in a small queue for the next prompts.
// On a terminal the run loop reads keys unbuffered without echo or flow control, and prompts are
// answered in normal line mode with echo. Also owns the terminal's saved mode, the signals that end
// a run and the job control of Ctrl-Z and fg, so that the terminal is given back on every way out
// and whenever the program is stopped.
#pragma once

// Outcome of reading one answer.
enum ConsoleAnswer {
    kAnswerRead = 1,        // *value holds the number read
    kAnswerUnreadable = 0,  // the line was refused (consoleAnswerRefusal says why): value unchanged
    kAnswerEnded = -1,      // end of input, a q line or a stop signal ends the run: value unchanged
};

// Reads one answer. An answer is a line. A line of whole numbers only (each with an optional
// sign, blanks around them) answers this prompt with its first number and the next prompts with
// the others, which wait in the answer queue; any other line is refused as a whole, and so is a
// line longer than 4095 characters or holding a number outside int. A line that is just q (either
// case, blanks allowed) asks the run to end as the q key does; blank lines are passed over. A
// number waiting in the queue is taken without reading.
ConsoleAnswer consoleReadInt(int* value);

// Why the last refused line was refused, naming what was typed, shown escaped and cut when long:
// "'1.5' is not a whole number", "'99999999999' is out of range".
const char* consoleAnswerRefusal();

// True when the number the last consoleReadInt gave came from the answer queue: it stood on the
// line that answered an earlier prompt and was not typed after this one.
bool consoleAnswerOnSameLine();

// Drops the numbers left in the answer queue: at the end of a round of prompts, and when a caller
// refuses a number, so that the rest of its line cannot answer the wrong question.
void consoleDropAnswers();

// 1 when the key is pending (the letter in either case), and takes that one keystroke; other
// pending bytes stay for the next prompt. Numbers in the answer queue are never read as keys.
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
// The status recorded by consoleRequestEnd; 0 when none was.
int consoleRequestedExitStatus();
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
