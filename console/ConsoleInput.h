// Everything the program reads from the operator, in one place: the key polls of the run loop
// and the answers at prompts share one pending-input buffer, so nothing typed is lost between
// them. On a terminal the run loop reads keys unbuffered without echo, and prompts are answered
// in normal line mode with echo. Also owns the terminal's saved mode, which it registers to be
// put back on every way out of the process (console/StopSignals).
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
// Never waits. The first call puts a terminal into key mode (no line editing, no echo).
unsigned char consoleKeyPressed(char key);

// True when the run should end now: a prompt found the input ended, a stop signal arrived, or a
// quit was requested. Input that ends while only keys are polled does not end the run by itself.
bool consoleStopRequested();

// Puts the terminal back in the mode it had when the program started. Safe to call repeatedly.
void consoleRestoreTerminal();

// Test hook: reads from fd instead of standard input, with the module as at program start (no
// pending bytes, no end seen, and no stop signal or quit recorded). The terminal of the old
// input is restored first.
void setConsoleInputForTesting(int fd);
