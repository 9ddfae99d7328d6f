// The events file: the line of each change, quoting, and what a file that cannot be created or
// fills up leaves behind.
#include "control/EventLog.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t k2024 = 1704067200000;  // 2024-01-01T00:00:00Z [ms]

// The event the tests start from: robot 3 goes from driving to halted, 1.25 s into 2024.
StateEvent event() {
    StateEvent e{};
    e.utcMs = k2024 + 1250;
    e.address = 3;
    e.particle = 5;
    e.from = {kRobotDriving, StateReason::ToTarget, BindingFault::None};
    e.to = {kRobotHalted, StateReason::NoProgress, BindingFault::None};
    e.hasPosition = true;
    e.x = 312.5;
    e.y = 80.25;
    return e;
}

TEST(EventLogFormat, OneJsonObjectALine) {
    struct Case {
        std::string name;
        // Changes a fresh copy of event(), so each expected line differs from the first only in
        // what its edit touches.
        void (*edit)(StateEvent*);
        std::string line;
    };
    const std::vector<Case> cases = {
        {"a halt", [](StateEvent*) {},
         R"({"time":"2024-01-01T00:00:01.250Z","address":3,"particle":5,"old":"driving",)"
         R"("new":"halted","reason":"no progress","x":312.50,"y":80.25})"},
        {"no particle, no position",
         [](StateEvent* e) {
             // The particle number -1 is written as null. Without hasPosition both coordinates are
             // null too, although x and y still hold 312.5 and 80.25.
             e->particle = -1;
             e->hasPosition = false;
             e->to = {kRobotLost, StateReason::NoBlob, BindingFault::None};
         },
         R"({"time":"2024-01-01T00:00:01.250Z","address":3,"particle":null,"old":"driving",)"
         R"("new":"lost","reason":"no blob follows it","x":null,"y":null})"},
        {"a suspect blob names the fault",
         [](StateEvent* e) {
             // For Suspect the reason text comes from the binding fault, not from the reason
             // itself.
             e->to = {kRobotBinding, StateReason::Suspect, BindingFault::StandsStill};
         },
         R"({"time":"2024-01-01T00:00:01.250Z","address":3,"particle":5,"old":"driving",)"
         R"("new":"binding","reason":"blob stands still while told to drive","x":312.50,)"
         R"("y":80.25})"},
        {"coordinates that are no numbers",
         [](StateEvent* e) {
             // JSON has no NaN or infinity, so these become null even though hasPosition is still
             // true.
             e->x = std::numeric_limits<double>::quiet_NaN();
             e->y = -std::numeric_limits<double>::infinity();
         },
         R"({"time":"2024-01-01T00:00:01.250Z","address":3,"particle":5,"old":"driving",)"
         R"("new":"halted","reason":"no progress","x":null,"y":null})"},
        {"a leap day, last millisecond", [](StateEvent* e) { e->utcMs = 1709251199999; },
         R"({"time":"2024-02-29T23:59:59.999Z","address":3,"particle":5,"old":"driving",)"
         R"("new":"halted","reason":"no progress","x":312.50,"y":80.25})"},
        {"before 1970", [](StateEvent* e) { e->utcMs = -1; },
         R"({"time":"1969-12-31T23:59:59.999Z","address":3,"particle":5,"old":"driving",)"
         R"("new":"halted","reason":"no progress","x":312.50,"y":80.25})"},
    };
    // The time cases probe the calendar arithmetic. 1709251199999 is one millisecond before March
    // 2024, and -1 must round down to second -1 with 999 ms, where a division toward zero would
    // give second 0 with -1 ms.
    for (const Case& c : cases) {
        StateEvent e = event();
        c.edit(&e);
        // The line end is part of what formatStateEvent returns.
        EXPECT_EQ(formatStateEvent(e), c.line + "\n") << c.name;
    }
}

TEST(EventLogFormat, QuotingKeepsTheLineOneValidAsciiString) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", R"("plain")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"back\\slash", R"("back\\slash")"},
        {"line\nbreak\r", R"("line\u000abreak\u000d")"},
        {"\x1b[2J", R"("\u001b[2J")"},
        {"caf\xc3\xa9\x7f", R"("caf\u00c3\u00a9\u007f")"},
        {"", R"("")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(jsonQuoted(c.first.c_str()), c.second) << c.first;
    }
}

// Reads in binary so that bytes compare exactly. A file that cannot be opened gives "", the same
// as an empty one.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class EventLogFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/eventlog-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/run.events.jsonl";
    }
    // The log is closed before its file is removed, and the file goes before the directory because
    // rmdir takes only an empty one.
    void TearDown() override {
        closeEventLog();
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    std::string dir_;
    std::string path_;
};

TEST_F(EventLogFile, EveryEventIsALineInTheFileAtOnce) {
    ASSERT_TRUE(openEventLog(path_.c_str()));
    StateEvent a = event();
    logStateEvent(a);
    // On disk before the log is closed: nothing waits in a buffer.
    EXPECT_EQ(readFile(path_), formatStateEvent(a));
    // Continues from the state the first event ended in, as two successive changes of one robot
    // would.
    StateEvent b = event();
    b.from = a.to;
    b.to = {kRobotDriving, StateReason::ToTarget, BindingFault::None};
    logStateEvent(b);
    closeEventLog();
    EXPECT_EQ(readFile(path_), formatStateEvent(a) + formatStateEvent(b));
    EXPECT_EQ(eventLogTrouble(), "");

    // Opening again empties the file.
    ASSERT_TRUE(openEventLog(path_.c_str()));
    // Closed without logging anything, so an empty file can only come from the opening itself.
    closeEventLog();
    EXPECT_EQ(readFile(path_), "");
}

TEST_F(EventLogFile, AFileThatCannotBeCreatedIsReportedWithItsLostLines) {
    // The directory does not exist, so creating the file fails. The escape byte in the name must
    // appear in the message as the visible text \x1b, not reach a terminal raw.
    const std::string missing = dir_ + "/no such dir/\x1b[2J.jsonl";
    EXPECT_FALSE(openEventLog(missing.c_str()));
    // Events logged after a failed open are still counted, hence the 2 lost lines expected below.
    logStateEvent(event());
    logStateEvent(event());
    EXPECT_EQ(eventLogTrouble(), "events file " + dir_ +
                                     "/no such dir/\\x1b[2J.jsonl: No such file or directory; 2 "
                                     "lines lost");
}

TEST_F(EventLogFile, AFullDiskEndsTheLogAndCountsWhatIsLost) {
    // /dev/full opens normally but refuses every write for lack of space, so the open succeeds and
    // even the first event is lost.
    ASSERT_TRUE(openEventLog("/dev/full"));
    logStateEvent(event());
    logStateEvent(event());
    logStateEvent(event());
    EXPECT_EQ(eventLogTrouble(), "events file /dev/full: No space left on device; 3 lines lost");
}

// A file size limit cuts the second line's write short: the file keeps the first line whole and
// nothing of the second, and later events are not written at all.
TEST_F(EventLogFile, AWriteCutShortLeavesOnlyWholeLines) {
    const std::string line = formatStateEvent(event());
    // The limit applies to the whole process, so the old one is kept and put back for the tests
    // that follow.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Writing past the limit raises SIGXFSZ, which by default ends the process; ignored, it lets
    // the write fail with an error instead.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // One and a half lines: for a line of 100 bytes the limit is 150, so the second write gets
    // only 50 bytes in. Just the soft limit is lowered, which may be raised again without
    // privileges.
    small.rlim_cur = line.size() + line.size() / 2;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    ASSERT_TRUE(openEventLog(path_.c_str()));
    logStateEvent(event());
    logStateEvent(event());
    logStateEvent(event());
    closeEventLog();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    // The part of the second line that did fit must have been taken out of the file again.
    EXPECT_EQ(readFile(path_), line);
    // Two lost: the one cut short and the third, which came after the log had ended.
    EXPECT_EQ(eventLogTrouble(), "events file " + path_ + ": File too large; 2 lines lost");
}

}  // namespace
