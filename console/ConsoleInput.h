// Everything the program reads from the operator, in one place: the key polls of the run loop
// and the answer lines at prompts share one pending-input buffer, so nothing typed is lost between
// them; the numbers of an answer line beyond the first wait in a small queue for the next prompts.
// On a terminal the run loop reads keys unbuffered without echo or flow control, and prompts are
// answered in normal line mode with echo. Also owns the terminal's saved mode, which it registers
// to be put back on every way out of the process and while the program is stopped by Ctrl-Z, and
// the program's own mode, set again after fg (console/StopSignals).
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

// A second source of answers beside the operator (the live view, say). While a prompt waits for
// a line, take is called before each wait, whenever fd turns readable and at least every 100 ms;
// the numbers it gives (at most max) answer the prompt as a typed line would: the first this
// prompt, the others the next prompts. name says where they came from. A null take removes it.
void consoleSetAnswerSource(int fd, int (*take)(int* numbers, int max), const char* name);

// Where the number the last consoleReadInt gave came from: the answer source's name, or nullptr
// when the operator typed it.
const char* consoleAnswerSourceName();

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

// Sleeps until standard input has bytes (they are taken into the pending input, for the next key
// poll or prompt), fd (when not negative) is readable, a stop signal arrives, or timeoutMs [ms]
// have passed (-1: no limit). Standard input is left out once it has ended or while the pending
// input is full, so that neither can make the wait return at once again and again. True when it
// returned for input, fd or a signal, false when the time ran out.
bool consoleWaitForInput(int fd, int timeoutMs);

// True when the run should end now: a prompt found the input ended, a stop signal arrived, or a
// quit was requested. Input that ends while only keys are polled does not end the run by itself.
bool consoleStopRequested();

// Puts the terminal back in the mode it had when the program started. Safe to call repeatedly.
void consoleRestoreTerminal();

// Test hook: reads from fd instead of standard input, with the module as at program start (no
// pending bytes, no end seen, and no stop signal or quit recorded). The terminal of the old
// input is restored first.
void setConsoleInputForTesting(int fd);
