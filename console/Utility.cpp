// Cursor placement and clearing by terminal escape sequences, the write that never waits, the
// UTC wall clock as 100-ns counts since 1601-01-01, and the two key polls of the run loop.
// Escapes go through stdout's FILE stream so that they stay in order with everything printed
// around them. The write that never waits goes past the stream (after flushing it) to a
// non-blocking descriptor of the same terminal, so that a terminal that stops taking output costs
// what is written, never the caller's time. The wall clock may be replaced by tests; it may also
// step back, which the unsigned differences wrap over.
#include "console/Utility.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "console/ConsoleInput.h"

namespace {

// 100-ns intervals from 1601-01-01 to 1970-01-01 00:00:00 UTC: 134774 days of 86400 s.
constexpr ULONGLONG kIntervalsTo1970 = 116444736000000000ULL;
constexpr ULONGLONG kIntervalsPerMs = 10000;

WallClockMs wallClockForTesting = nullptr;

std::int64_t wallClockMs() {
    if (wallClockForTesting != nullptr) {
        return wallClockForTesting();
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A descriptor that writes where standard output does without waiting. A terminal gets one of its
// own, opened non-blocking (setting O_NONBLOCK on standard output itself would change it for the
// shell that shares it too); it is opened again when standard output changes to another device.
// A pipe or a file is written through standard output: a pipe that poll() finds writable has room
// for a block of this size, and a file never waits.
int nonBlockingOutput() {
    static int terminalFd = -1;
    static dev_t terminalDevice = 0;
    struct stat st {};
    if (fstat(STDOUT_FILENO, &st) != 0 || !S_ISCHR(st.st_mode)) {
        return STDOUT_FILENO;
    }
    if (terminalFd >= 0 && terminalDevice == st.st_rdev) {
        return terminalFd;
    }
    if (terminalFd >= 0) {
        close(terminalFd);
    }
    terminalFd = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    terminalDevice = st.st_rdev;
    return terminalFd >= 0 ? terminalFd : STDOUT_FILENO;
}

// The escape that puts the cursor at column x, row y, counted from 1; empty for a position left
// of or above the screen, which cannot be reached.
int cursorEscape(char* out, std::size_t size, int x, int y) {
    COORD position{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y)};
    if (position.X < 0 || position.Y < 0) {
        out[0] = '\0';
        return 0;
    }
    return std::snprintf(out, size, "\033[%d;%dH", position.Y + 1, position.X + 1);
}

// Floor division, so that instants before 1970 still fall in the right second.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

void setWallClockForTesting(WallClockMs clock) {
    wallClockForTesting = clock;
}

void curPos(int x, int y) {
    char escape[32];
    cursorEscape(escape, sizeof escape, x, y);
    std::fputs(escape, stdout);
}

bool writeAtWithoutWaiting(int x, int y, const char* text) {
    // Looked at before the flush, which would wait on a terminal that takes nothing.
    pollfd p{STDOUT_FILENO, POLLOUT, 0};
    if (poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) {
        return false;
    }
    std::fflush(stdout);
    char escape[32];
    const int escapeLength = cursorEscape(escape, sizeof escape, x, y);
    const int fd = nonBlockingOutput();
    // Two pieces in one call, so that the terminal sees the place and the text together.
    iovec pieces[2] = {{escape, static_cast<std::size_t>(escapeLength)},
                       {const_cast<char*>(text), std::strlen(text)}};
    const std::size_t total = pieces[0].iov_len + pieces[1].iov_len;
    ssize_t n;
    do {
        n = writev(fd, pieces, 2);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(total);
}

void clearTerminal() {
    // Home, erase the screen, then the scrollback, so that nothing of the start-up stays above.
    std::fputs("\033[H\033[2J\033[3J", stdout);
}

void clearBelowCursor() {
    std::fputs("\033[J", stdout);
}

void updateTime(SYSTEMTIME* time, FILETIME* timeF, ULONGLONG* time64) {
    const std::int64_t ms = wallClockMs();  // [ms] since 1970-01-01 UTC
    const std::int64_t seconds = floorDiv(ms, 1000);
    const time_t asTimeT = static_cast<time_t>(seconds);
    tm calendar{};
    gmtime_r(&asTimeT, &calendar);
    time->wYear = static_cast<std::uint16_t>(calendar.tm_year + 1900);
    time->wMonth = static_cast<std::uint16_t>(calendar.tm_mon + 1);
    time->wDayOfWeek = static_cast<std::uint16_t>(calendar.tm_wday);
    time->wDay = static_cast<std::uint16_t>(calendar.tm_mday);
    time->wHour = static_cast<std::uint16_t>(calendar.tm_hour);
    time->wMinute = static_cast<std::uint16_t>(calendar.tm_min);
    time->wSecond = static_cast<std::uint16_t>(calendar.tm_sec);
    time->wMilliseconds = static_cast<std::uint16_t>(ms - seconds * 1000);

    // Unsigned arithmetic: an instant before 1601 wraps instead of overflowing a signed count.
    const ULONGLONG count =
        kIntervalsTo1970 + static_cast<ULONGLONG>(ms) * kIntervalsPerMs;  // [100 ns]
    timeF->dwLowDateTime = static_cast<std::uint32_t>(count & 0xFFFFFFFFULL);
    timeF->dwHighDateTime = static_cast<std::uint32_t>(count >> 32);
    *time64 = (static_cast<ULONGLONG>(timeF->dwHighDateTime) << 32) | timeF->dwLowDateTime;
}

ULONGLONG diffTimeSeconds(ULONGLONG timeStart, ULONGLONG timeEnd) {
    return (timeEnd - timeStart) / 10000000ULL;
}

ULONGLONG diffTimeMilliseconds(ULONGLONG timeStart, ULONGLONG timeEnd) {
    return (timeEnd - timeStart) / 10000ULL;
}

ULONGLONG diffTimeMicroSeconds(ULONGLONG timeStart, ULONGLONG timeEnd) {
    return (timeEnd - timeStart) / 10ULL;
}

bool waitForInput(int fd, ULONGLONG timeoutMs) {
    // poll() takes an int; a longer wait is cut, which a caller's loop around it absorbs.
    constexpr ULONGLONG kLongestWaitMs = 1u << 30;
    const int ms = wallClockForTesting != nullptr
                       ? 0
                       : static_cast<int>(timeoutMs < kLongestWaitMs ? timeoutMs : kLongestWaitMs);
    return consoleWaitForInput(fd, ms);
}

unsigned char QKeyPressed() {
    return consoleKeyPressed('q');
}

unsigned char SpaceKeyPressed() {
    return consoleKeyPressed(' ');
}
