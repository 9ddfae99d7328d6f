// The few ways the program touches the console, the wall clock and the keyboard: cursor
// placement and clearing by terminal escape sequences, a write that never waits for the terminal,
// the UTC wall clock as a count of 100-ns intervals since 1601-01-01 (whole milliseconds),
// unsigned differences of two counts, a look at a pending Q or space keystroke without waiting,
// and the one sleep of the program's loops: until the operator types, another descriptor has
// bytes, or a time has passed.
#pragma once

#include <cstdint>

typedef unsigned long long ULONGLONG;

// A moment in UTC in calendar form.
struct SYSTEMTIME {
    std::uint16_t wYear;
    std::uint16_t wMonth;
    std::uint16_t wDayOfWeek;  // 0 = Sunday
    std::uint16_t wDay;
    std::uint16_t wHour;
    std::uint16_t wMinute;
    std::uint16_t wSecond;
    std::uint16_t wMilliseconds;
};

// The same moment as 100-ns intervals since 1601-01-01 00:00:00 UTC, low half first.
struct FILETIME {
    std::uint32_t dwLowDateTime;
    std::uint32_t dwHighDateTime;
};

// A console position: column X and row Y from the top-left corner.
struct COORD {
    std::int16_t X;
    std::int16_t Y;
};

// Moves the cursor to column x, row y (each cut to 16 bits), counted from 0 at the top left.
void curPos(int x, int y);
// Empties the screen and puts the cursor at the top left.
void clearTerminal();
// Erases from the cursor to the end of the screen, so that new prompts below the status block
// do not show the answers typed at the previous ones.
void clearBelowCursor();
// Places the cursor at column x, row y as curPos does and writes text there, after what stdout
// holds, without ever waiting for the terminal: when standard output cannot take all of it now (a
// terminal stopped by flow control or not read, a full pipe), nothing or a part is written and the
// result is false. For output that may be dropped but must not hold up its caller.
bool writeAtWithoutWaiting(int x, int y, const char* text);

// Reads the UTC wall clock into all three forms of a clock triple.
void updateTime(SYSTEMTIME* time, FILETIME* timeF, ULONGLONG* time64);
// (timeEnd - timeStart) modulo 2^64, in whole seconds, milliseconds, microseconds.
ULONGLONG diffTimeSeconds(ULONGLONG timeStart, ULONGLONG timeEnd);
ULONGLONG diffTimeMilliseconds(ULONGLONG timeStart, ULONGLONG timeEnd);
ULONGLONG diffTimeMicroSeconds(ULONGLONG timeStart, ULONGLONG timeEnd);

// Sleeps until the operator types, fd (when not negative) is readable, a stop signal arrives, or
// timeoutMs [ms] have passed. With a test clock in place (setWallClockForTesting) it only looks
// and never sleeps: the test's clock is the only time that passes. False when the time ran out.
bool waitForInput(int fd, ULONGLONG timeoutMs);

// 1 when a q or Q keystroke (a space) is pending; it is taken. Never waits.
unsigned char QKeyPressed();
unsigned char SpaceKeyPressed();

// Test hook: replaces the wall clock. The function gives UTC milliseconds since 1970-01-01;
// nullptr puts the real clock back.
using WallClockMs = std::int64_t (*)();
void setWallClockForTesting(WallClockMs clock);
