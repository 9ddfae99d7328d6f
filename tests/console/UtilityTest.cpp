// Tests of the clock triple, the count differences, the cursor and clearing escapes, and the
// write that never waits for a terminal. The wall clock is replaced through its hook, so known
// instants give known counts without waiting.
#include "console/Utility.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <string>

namespace {

std::int64_t fixedMs = 0;  // [ms] since 1970-01-01 UTC, what the replaced clock reads
std::int64_t fixedClock() {
    return fixedMs;
}

class ReplacedClock : public ::testing::Test {
  protected:
    void SetUp() override { setWallClockForTesting(fixedClock); }
    void TearDown() override { setWallClockForTesting(nullptr); }
};

TEST_F(ReplacedClock, KnownInstantsGiveTheirCalendarAndCount) {
    struct Case {
        const char* legend;
        std::int64_t unixMs;  // [ms]
        SYSTEMTIME calendar;  // year, month, day of week (0 = Sunday), day, h, min, s, ms
        ULONGLONG count;      // [100 ns] since 1601-01-01
    };
    const Case cases[] = {
        // 134774 days from 1601 to 1970, times 864000000000 intervals a day.
        {"the Unix epoch, a Thursday", 0, {1970, 1, 4, 1, 0, 0, 0, 0}, 116444736000000000ULL},
        // The count's own epoch, -134774 days from 1970, is count 0; it was a Monday.
        {"the count's epoch 1601-01-01", -11644473600000LL, {1601, 1, 1, 1, 0, 0, 0, 0}, 0ULL},
        // Day 19782 after 1970, last ms: 19782 * 86400000 + 86399999 = 1709251199999 ms;
        // count = 116444736000000000 + 1709251199999 * 10000.
        {"the last ms of a leap day, a Thursday",
         1709251199999LL,
         {2024, 2, 4, 29, 23, 59, 59, 999},
         133537247999990000ULL},
        // Day 47541 after 1970 plus 12:34:56.789 = 45296789 ms; past 2038, the high word grows.
        {"a Monday in 2100 with milliseconds",
         4107587696789LL,
         {2100, 3, 1, 1, 12, 34, 56, 789},
         157520612967890000ULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        fixedMs = c.unixMs;
        SYSTEMTIME t{};
        FILETIME f{};
        ULONGLONG n = 1;
        updateTime(&t, &f, &n);
        EXPECT_EQ(n, c.count);
        EXPECT_EQ(f.dwLowDateTime, static_cast<std::uint32_t>(c.count & 0xFFFFFFFFULL));
        EXPECT_EQ(f.dwHighDateTime, static_cast<std::uint32_t>(c.count >> 32));
        EXPECT_EQ(t.wYear, c.calendar.wYear);
        EXPECT_EQ(t.wMonth, c.calendar.wMonth);
        EXPECT_EQ(t.wDayOfWeek, c.calendar.wDayOfWeek);
        EXPECT_EQ(t.wDay, c.calendar.wDay);
        EXPECT_EQ(t.wHour, c.calendar.wHour);
        EXPECT_EQ(t.wMinute, c.calendar.wMinute);
        EXPECT_EQ(t.wSecond, c.calendar.wSecond);
        EXPECT_EQ(t.wMilliseconds, c.calendar.wMilliseconds);
    }
}

TEST_F(ReplacedClock, ReadingsFiveMsApartDifferByWholeMilliseconds) {
    SYSTEMTIME t{};
    FILETIME f{};
    ULONGLONG start = 0;
    ULONGLONG end = 0;
    fixedMs = 1709251199999LL;
    updateTime(&t, &f, &start);
    fixedMs += 5;  // crosses into the next day, month and second
    updateTime(&t, &f, &end);
    EXPECT_EQ(t.wMonth, 3);
    EXPECT_EQ(t.wMilliseconds, 4);
    EXPECT_EQ(diffTimeMilliseconds(start, end), 5u);
    // Counts are whole milliseconds, so microseconds come in thousands.
    EXPECT_EQ(diffTimeMicroSeconds(start, end), 5000u);
}

TEST(RealClock, CountIsWholeMillisecondsOfTheUtcWallClock) {
    SYSTEMTIME t{};
    FILETIME f{};
    ULONGLONG n = 0;
    // std::time may read a coarse clock that lags CLOCK_REALTIME by a tick, so the bounds are
    // read from the same clock the count comes from.
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const std::time_t before = ts.tv_sec;
    updateTime(&t, &f, &n);
    clock_gettime(CLOCK_REALTIME, &ts);
    const std::time_t after = ts.tv_sec;
    EXPECT_EQ(n % 10000, 0u);
    // Seconds since 1970 = count / 10^7 - 11644473600 (the seconds from 1601 to 1970).
    const long long unixSeconds = static_cast<long long>(n / 10000000ULL) - 11644473600LL;
    EXPECT_GE(unixSeconds, static_cast<long long>(before));
    EXPECT_LE(unixSeconds, static_cast<long long>(after));
}

TEST(DiffTime, UnsignedTruncatingDifferences) {
    struct Case {
        const char* legend;
        ULONGLONG start, end;  // [100 ns]
        ULONGLONG seconds, milliseconds, microseconds;
    };
    const ULONGLONG t0 = 133537247999990000ULL;
    const Case cases[] = {
        {"two readings within one millisecond", t0, t0, 0, 0, 0},
        // 19999999 intervals = 1.9999999 s.
        {"1.9999999 s truncates to 1 s", t0, t0 + 19999999ULL, 1, 1999, 1999999},
        // 9999 intervals = 0.9999 ms.
        {"0.9999 ms truncates to 0 ms", t0, t0 + 9999ULL, 0, 0, 999},
        // end - start wraps to 2^64 - 10000 = 18446744073709541616.
        {"an end 1 ms before the start wraps to a huge count", t0, t0 - 10000ULL, 1844674407370ULL,
         1844674407370954ULL, 1844674407370954161ULL},
        {"a start at the top of the range wraps past 0", ~0ULL, 9999999ULL, 1, 1000, 1000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        EXPECT_EQ(diffTimeSeconds(c.start, c.end), c.seconds);
        EXPECT_EQ(diffTimeMilliseconds(c.start, c.end), c.milliseconds);
        EXPECT_EQ(diffTimeMicroSeconds(c.start, c.end), c.microseconds);
    }
}

// Runs f with standard output sent to a temporary file and returns what it wrote.
std::string capturedStdout(const std::function<void()>& f) {
    std::fflush(stdout);
    std::FILE* sink = std::tmpfile();
    const int saved = dup(STDOUT_FILENO);
    dup2(fileno(sink), STDOUT_FILENO);
    f();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text;
    std::rewind(sink);
    for (int ch = std::fgetc(sink); ch != EOF; ch = std::fgetc(sink)) {
        text.push_back(static_cast<char>(ch));
    }
    std::fclose(sink);
    return text;
}

TEST(Console, CursorEscapesCountFromOneAndKeepOrderWithPrintf) {
    struct Case {
        const char* legend;
        int x, y;
        const char* written;
    };
    const Case cases[] = {
        {"top left", 0, 0, "<\033[1;1H>"},
        {"column 99 of row 39, the far corner of 100 x 40", 99, 39, "<\033[40;100H>"},
        // 65539 = 65536 + 3 keeps its low 16 bits, 3.
        {"coordinates are cut to 16 bits", 65539, 2, "<\033[3;4H>"},
        {"a column left of the screen leaves the cursor alone", -1, 5, "<>"},
        // 32768 is -32768 in 16 bits: above the screen.
        {"a row that cuts to a negative value leaves the cursor alone", 0, 32768, "<>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        EXPECT_EQ(capturedStdout([&] {
                      std::printf("<");
                      curPos(c.x, c.y);
                      std::printf(">");
                  }),
                  c.written);
    }
}

TEST(Console, ClearingHomesAndErasesScreenAndScrollback) {
    EXPECT_EQ(capturedStdout([] {
                  std::printf("old");
                  clearTerminal();
                  std::printf("new");
              }),
              "old\033[H\033[2J\033[3Jnew");
}

// On a terminal that nobody reads, the write that never waits fills what the terminal takes and
// then reports false instead of blocking; once the terminal has been read, the whole of the next
// text lands after its cursor escape. In a child, so that its standard output can be the
// terminal; a write that blocked would hang the child, which the test's timeout catches.
TEST(Console, WriteWithoutWaitingGivesUpOnATerminalThatTakesNothing) {
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    int resume[2];
    ASSERT_EQ(pipe(resume), 0);
    std::fflush(stdout);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(slave, STDOUT_FILENO);
        const std::string block(400, 'x');
        int writes = 0;
        while (writeAtWithoutWaiting(0, 0, block.c_str())) {
            if (++writes > 100000) {
                _exit(10);  // never full
            }
        }
        (void)!write(ready[1], "f", 1);
        char go = 0;
        (void)!read(resume[0], &go, 1);
        _exit(writeAtWithoutWaiting(4, 2, "after") ? 0 : 11);
    }
    char full = 0;
    ASSERT_EQ(read(ready[0], &full, 1), 1) << "the child ended before the terminal was full";
    // Drain what the terminal holds.
    char sink[65536];
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 100) != 1 || read(master, sink, sizeof sink) <= 0) {
            break;
        }
    }
    ASSERT_EQ(write(resume[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: never full, 11: the later write failed";
    std::string tail;
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 100) != 1) {
            break;
        }
        const ssize_t n = read(master, sink, sizeof sink);
        if (n <= 0) {
            break;
        }
        tail.append(sink, static_cast<std::size_t>(n));
    }
    EXPECT_NE(tail.find("\033[3;5Hafter"), std::string::npos) << tail;
    for (int fd : {master, slave, ready[0], ready[1], resume[0], resume[1]}) {
        close(fd);
    }
}

}  // namespace
