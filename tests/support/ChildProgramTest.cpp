// Tests of the child process that every whole-program test runs its programs in, with the shell
// as the program: what reaches it (environment, working directory, input, a terminal of the
// right size), what comes back (output and errors apart or together, CRs of the terminal taken
// out, the exit as the shell reports it) and that no wait outlasts its deadline; and a function
// of the test run in a copy of the test process, whose limits and changes stay in the copy.
#include "tests/support/ChildProgram.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace {

std::vector<std::string> shell(const std::string& script) {
    return {"/bin/sh", "-c", script};
}

TEST(ChildProgram, EndsAsTheShellReportsIt) {
    struct Case {
        const char* legend;
        std::vector<std::string> argv;
        const char* cwd;
        int status;
        int endSignal;
    };
    const Case cases[] = {
        {"exit 0", shell("exit 0"), "", 0, 0},
        {"exit 2", shell("exit 2"), "", 2, 0},
        {"killed by SIGTERM", shell("kill -TERM $$"), "", 128 + SIGTERM, SIGTERM},
        {"exit 143 is no signal", shell("exit 143"), "", 143, 0},
        {"a program that cannot be run", {"/nonexistent/program"}, "", 127, 0},
        {"a directory that cannot be entered", shell("exit 0"), "/nonexistent", 126, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        ChildProgram::Options options;
        options.cwd = c.cwd;
        ChildProgram p(c.argv, options);
        ASSERT_TRUE(p.started());
        EXPECT_EQ(p.waitExit(), c.status) << p.errors();
        EXPECT_EQ(p.exitStatus(), c.status);
        EXPECT_EQ(p.endSignal(), c.endSignal);
        EXPECT_TRUE(p.exited());
    }
}

TEST(ChildProgram, OnPipesOutputAndErrorsComeApartOrTogether) {
    const std::string script = "printf 'one\\r\\n'; echo two >&2; echo three";
    ChildProgram apart(shell(script));
    EXPECT_EQ(apart.waitExit(), 0);
    EXPECT_EQ(apart.output(), "one\r\nthree\n") << "bytes as written";
    EXPECT_EQ(apart.errors(), "two\n");

    ChildProgram::Options together;
    together.errorsToOutput = true;
    together.dropCarriageReturns = true;
    ChildProgram merged(shell(script), together);
    EXPECT_EQ(merged.waitExit(), 0);
    EXPECT_EQ(merged.output(), "one\ntwo\nthree\n");
    EXPECT_EQ(merged.errors(), "");
}

// A variable the test itself has is replaced, not given twice: the program would see the
// test's own value first.
TEST(ChildProgram, EnvironmentEntriesReplaceTheTestsOwnAndTheDirectoryIsTheOneGiven) {
    ASSERT_EQ(setenv("CHILD_PROGRAM_TEST", "outer", 1), 0);
    ChildProgram::Options options;
    options.env = {"CHILD_PROGRAM_TEST=inner", "CHILD_PROGRAM_OTHER=2"};
    options.cwd = "/";
    ChildProgram p(shell("echo \"$CHILD_PROGRAM_TEST $CHILD_PROGRAM_OTHER\"; "
                         "env | grep -c '^CHILD_PROGRAM_TEST='; pwd"),
                   options);
    EXPECT_EQ(p.waitExit(), 0);
    EXPECT_EQ(p.output(), "inner 2\n1\n/\n");
    unsetenv("CHILD_PROGRAM_TEST");
}

TEST(ChildProgram, InputCanBeTypedAndClosed) {
    ChildProgram p({"/bin/cat"});
    EXPECT_TRUE(p.type("abc\n"));
    EXPECT_TRUE(p.waitForText("abc\n"));
    p.closeInput();
    EXPECT_EQ(p.waitExit(), 0);
    EXPECT_EQ(p.output(), "abc\n");
}

// Signals the test process ignores or blocks would stay so in the program: a closed output
// must still end it by SIGPIPE, and SIGTERM must still end it.
TEST(ChildProgram, AClosedOutputEndsTheProgramBySigpipeEvenWhenTheTestIgnoresIt) {
    struct sigaction ignore {};
    struct sigaction before {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &before);
    sigset_t term, oldMask;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, &oldMask);

    ChildProgram p(shell("read line; echo after"));
    p.closeOutput();
    EXPECT_TRUE(p.type("\n"));
    EXPECT_EQ(p.waitExit(), 128 + SIGPIPE);
    EXPECT_EQ(p.endSignal(), SIGPIPE);

    ChildProgram q(shell("read line"));
    q.signal(SIGTERM);
    EXPECT_EQ(q.waitExit(), 128 + SIGTERM);

    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGPIPE, &before, nullptr);
}

TEST(ChildProgram, OnATerminalOfOneHundredByFortyLineEndsCanComeBackAsLf) {
    ChildProgram::Options options;
    options.console = ChildProgram::Console::kTerminal;
    options.dropCarriageReturns = true;
    ChildProgram p(shell("test -t 0 && test -t 1 && test -t 2 && stty size; "
                         "read line; echo \"got $line\"; stty -echo"),
                   options);
    ASSERT_TRUE(p.started());
    EXPECT_NE(p.initialTerminalMode().c_lflag & ECHO, 0u);
    ASSERT_TRUE(p.waitForText("40 100\n")) << p.output();
    // The terminal echoes what is typed, then the program answers.
    EXPECT_TRUE(p.type("hello\r"));
    EXPECT_EQ(p.waitExit(), 0);
    EXPECT_EQ(p.output(), "40 100\nhello\ngot hello\n");
    // The mode as the program left it, read after its end.
    EXPECT_EQ(p.terminalMode().c_lflag & ECHO, 0u);
}

TEST(ChildProgram, WaitsEndAtTheDeadline) {
    ChildProgram::Options options;
    options.deadline = std::chrono::milliseconds(200);
    ChildProgram p(shell("echo 'port 12'; sleep 30"), options);
    // A number is whole only once something follows it.
    EXPECT_EQ(p.waitForNumberAfter("port "), "12");
    EXPECT_FALSE(p.waitForText("never"));
    EXPECT_EQ(p.waitExit(), -1);
    EXPECT_FALSE(p.exited());
    EXPECT_EQ(p.exitStatus(), -1);
}

// A program that writes more than is kept is read to its end and not held up.
TEST(ChildProgram, OutputPastTheKeptSizeIsReadAndDropped) {
    ChildProgram::Options options;
    options.keptOutput = 1000;
    ChildProgram p(shell("head -c 1000000 /dev/zero | tr '\\0' x; echo; echo done >&2"), options);
    EXPECT_EQ(p.waitExit(), 0);
    EXPECT_EQ(p.output(), std::string(1000, 'x'));
    EXPECT_EQ(p.errors(), "done\n");
}

TEST(ChildProgram, AFunctionRunsInACopyOfTheTestAndEndsWithItsReturnValue) {
    struct Case {
        const char* legend;
        std::function<int()> body;
        int status;
        int endSignal;
    };
    const Case cases[] = {
        {"returns 0", [] { return 0; }, 0, 0},
        {"returns 7", [] { return 7; }, 7, 0},
        {"raises SIGKILL", [] { return ::raise(SIGKILL); }, 128 + SIGKILL, SIGKILL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        ChildProgram p(c.body);
        ASSERT_TRUE(p.started());
        EXPECT_EQ(p.waitExit(), c.status);
        EXPECT_EQ(p.endSignal(), c.endSignal);
    }
}

TEST(ChildProgram, AFunctionsLimitsAndChangesStayInTheCopy) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    int changed = 1;
    ChildProgram::Options options;
    options.env = {"CHILD_PROGRAM_TEST=copy"};
    options.cwd = "/";
    ChildProgram p(
        [&] {
            changed = 2;
            rlimit small{100, 100};
            const char* value = ::getenv("CHILD_PROGRAM_TEST");
            char cwd[8] = {};
            const bool inRoot = ::getcwd(cwd, sizeof cwd) != nullptr && std::string(cwd) == "/";
            const std::string said = std::string(value != nullptr ? value : "unset") + "\n";
            const bool wrote = ::write(STDOUT_FILENO, said.data(), said.size()) ==
                                   static_cast<ssize_t>(said.size()) &&
                               ::write(STDERR_FILENO, "e\n", 2) == 2;
            return ::setrlimit(RLIMIT_FSIZE, &small) == 0 && inRoot && wrote ? 0 : 1;
        },
        options);
    EXPECT_EQ(p.waitExit(), 0) << "the limit could not be set, the directory or a write failed";
    EXPECT_EQ(p.output(), "copy\n");
    EXPECT_EQ(p.errors(), "e\n");
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(::getenv("CHILD_PROGRAM_TEST"), nullptr);
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_cur);
    EXPECT_EQ(after.rlim_max, before.rlim_max);
}

}  // namespace
