// Tests of the stop signals and the ways out of a process: each stop signal is recorded (the
// first one kept) and wakes the wake descriptor, a quit is no signal, the registered restore
// runs however the process ends, and the terminal the console input changed is given back on
// each way out with the status the shell expects.
#include "console/StopSignals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "console/ConsoleInput.h"
#include "tests/support/ChildProgram.h"

namespace {

const int kHandledSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGSEGV, SIGABRT,
                               SIGBUS, SIGFPE,  SIGILL, SIGQUIT, SIGPIPE};

bool wakeReadable() {
    pollfd p{consoleStopWakeFd(), POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// The handlers installed, nothing recorded; the default handlers back at the end.
class StopSignals : public ::testing::Test {
  protected:
    void SetUp() override {
        consoleInstallSignalHandlers();
        resetStopSignalsForTesting();
    }
    void TearDown() override {
        resetStopSignalsForTesting();
        for (int sig : kHandledSignals) {
            std::signal(sig, SIG_DFL);
        }
    }
};

TEST_F(StopSignals, EachStopSignalIsRecordedAndWakesTheWaits) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        SCOPED_TRACE(sig);
        resetStopSignalsForTesting();
        ASSERT_GE(consoleStopWakeFd(), 0);
        EXPECT_FALSE(wakeReadable());
        raise(sig);
        EXPECT_EQ(consoleStopSignal(), sig);
        EXPECT_TRUE(wakeReadable());
        consoleDrainStopWakeups();
        EXPECT_FALSE(wakeReadable());
        EXPECT_EQ(consoleStopSignal(), sig) << "draining the wake-ups keeps the signal";
    }
}

TEST_F(StopSignals, TheFirstStopSignalIsKept) {
    raise(SIGTERM);
    raise(SIGHUP);
    raise(SIGINT);
    EXPECT_EQ(consoleStopSignal(), SIGTERM);
}

TEST_F(StopSignals, AQuitIsRecordedApartFromTheSignals) {
    EXPECT_FALSE(consoleQuitRequested());
    consoleRequestQuit();
    EXPECT_TRUE(consoleQuitRequested());
    EXPECT_EQ(consoleStopSignal(), 0);
    EXPECT_FALSE(wakeReadable());
    resetStopSignalsForTesting();
    EXPECT_FALSE(consoleQuitRequested());
}

// ---- Ways out of a process ----

// How a process ended, as the shell reports it: the exit status or 128 + the signal, and the
// signal (0 for an exit).
struct Ending {
    int status;
    int signal;
};

// Runs leave() in a copy of the test process that has the handlers installed and the terminal
// behind slave in key mode.
Ending leaveInChild(int slave, void (*leave)()) {
    ChildProgram child([&] {
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        setConsoleInputForTesting(slave);
        consoleInstallSignalHandlers();
        consoleKeyPressed('q');  // into key mode
        termios keyMode{};
        tcgetattr(slave, &keyMode);
        if ((keyMode.c_lflag & ICANON) != 0) {
            return 100;
        }
        leave();
        return 101;
    });
    return Ending{child.waitExit(), child.endSignal()};
}

TEST(WaysOut, EachGivesTheTerminalBackWithTheShellsStatus) {
    struct Case {
        const char* legend;
        void (*leave)();
        int killedBy;  // 0: exits with exitCode
        int exitCode;
    };
    const Case cases[] = {
        {"normal exit", [] { std::exit(3); }, 0, 3},
        {"abort", [] { std::abort(); }, SIGABRT, 0},
        {"segmentation fault", [] { raise(SIGSEGV); }, SIGSEGV, 0},
        {"Ctrl-\\", [] { raise(SIGQUIT); }, SIGQUIT, 0},
        {"quit requested",
         [] {
             consoleRequestQuit();
             consoleExitForStop();
         },
         0, 0},
        {"SIGTERM recorded, then the exit for it",
         [] {
             raise(SIGTERM);
             consoleExitForStop();
         },
         SIGTERM, 0},
        {"Ctrl-C recorded, then the exit for it",
         [] {
             raise(SIGINT);
             consoleExitForStop();
         },
         SIGINT, 0},
        {"output pipe closed, then the exit for it",
         [] {
             raise(SIGPIPE);
             consoleExitForStop();
         },
         SIGPIPE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        int master = -1;
        int slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        termios before{};
        tcgetattr(slave, &before);
        const Ending ending = leaveInChild(slave, c.leave);
        EXPECT_EQ(ending.signal, c.killedBy);
        EXPECT_EQ(ending.status, c.killedBy != 0 ? 128 + c.killedBy : c.exitCode)
            << "100: not in key mode, 101: leave() returned";
        termios after{};
        tcgetattr(slave, &after);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        close(slave);
        close(master);
    }
}

}  // namespace
