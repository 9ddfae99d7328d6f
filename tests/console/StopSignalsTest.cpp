// Tests of the stop signals and the ways out of a process: each stop signal is recorded (the
// first one kept) and wakes the wake descriptor, a quit is no signal, the registered restore
// runs however the process ends, and the terminal the console input changed is given back on
// each way out with the status the shell expects; and Ctrl-Z gives the terminal back before the
// process stops, fg takes key mode again.
#include "console/StopSignals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "console/ConsoleInput.h"
#include "tests/support/ChildProgram.h"

namespace {

const int kHandledSignals[] = {SIGINT, SIGTERM, SIGHUP,  SIGSEGV, SIGABRT, SIGBUS,
                               SIGFPE, SIGILL,  SIGQUIT, SIGPIPE, SIGTSTP, SIGCONT};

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
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) {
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
        if ((keyMode.c_lflag & ICANON) != 0 || (keyMode.c_iflag & IXON) != 0) {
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
        {"Ctrl-\\ recorded, then the exit for it",
         [] {
             raise(SIGQUIT);
             consoleExitForStop();
         },
         SIGQUIT, 0},
        {"quit requested",
         [] {
             consoleRequestQuit();
             consoleExitForStop();
         },
         0, 0},
        {"end requested with a status of its own",
         [] {
             consoleRequestEnd(4);
             consoleExitForStop();
         },
         0, 4},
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
        EXPECT_EQ(after.c_iflag, before.c_iflag) << "flow control not given back";
        close(slave);
        close(master);
    }
}

// ---- Ctrl-Z and fg ----

int hookPipe = -1;  // the child's end of the pipe its job-control hooks report to
volatile std::sig_atomic_t continuedSeen = 0;

// Ctrl-Z (SIGTSTP) in key mode: the stop hook runs and the terminal is back in its own mode before
// the process stops; on SIGCONT key mode (no ICANON, ECHO or IXON) comes back and the continue
// hook runs. A stop from outside (SIGSTOP, during which a shell may set its own mode) is served
// on SIGCONT the same way, without a stop hook.
TEST(JobControl, StopGivesTheTerminalBackAndContinueTakesKeyModeAgain) {
    struct Case {
        const char* legend;
        int stopSignal;
        const char* hooks;  // what the hooks reported, in order
    };
    const Case cases[] = {
        {"Ctrl-Z", SIGTSTP, "SC"},
        {"SIGSTOP from outside, the shell's mode set meanwhile", SIGSTOP, "C"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        int master = -1;
        int slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        termios before{};
        tcgetattr(slave, &before);
        ASSERT_TRUE((before.c_lflag & ICANON) && (before.c_iflag & IXON));
        int hooks[2];
        ASSERT_EQ(pipe(hooks), 0);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        std::fflush(stdout);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(hooks[0]);
            hookPipe = hooks[1];
            setConsoleInputForTesting(slave);
            consoleInstallSignalHandlers();
            consoleSetJobControlHooks([] { (void)!write(hookPipe, "S", 1); },
                                      [] {
                                          (void)!write(hookPipe, "C", 1);
                                          continuedSeen = 1;
                                      });
            consoleKeyPressed('q');  // into key mode
            (void)!write(ready[1], "r", 1);
            // Ctrl-Z arrives as SIGTSTP, which the terminal sends to the process group.
            while (continuedSeen == 0) {
                consoleServeJobControl();
                usleep(1000);
            }
            termios now{};
            tcgetattr(slave, &now);
            const bool keyMode = (now.c_lflag & (ICANON | ECHO)) == 0 && (now.c_iflag & IXON) == 0;
            _exit(keyMode ? 0 : 10);
        }
        close(hooks[1]);
        char r = 0;
        ASSERT_EQ(read(ready[0], &r, 1), 1);
        termios keyMode{};
        tcgetattr(slave, &keyMode);
        ASSERT_FALSE(keyMode.c_lflag & ICANON);
        ASSERT_EQ(kill(child, c.stopSignal), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
        ASSERT_TRUE(WIFSTOPPED(status)) << "status " << status;
        termios stopped{};
        tcgetattr(slave, &stopped);
        if (c.stopSignal == SIGTSTP) {
            EXPECT_EQ(stopped.c_lflag, before.c_lflag) << "key mode left on while stopped";
            EXPECT_EQ(stopped.c_iflag, before.c_iflag);
        } else {
            // As a shell does when it takes the terminal back.
            tcsetattr(slave, TCSANOW, &before);
        }
        ASSERT_EQ(kill(child, SIGCONT), 0);
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "key mode not taken again after the continue";
        std::string reported;
        char buf[16];
        for (ssize_t n; (n = read(hooks[0], buf, sizeof buf)) > 0;) {
            reported.append(buf, static_cast<std::size_t>(n));
        }
        EXPECT_EQ(reported, c.hooks);
        close(hooks[0]);
        close(ready[0]);
        close(ready[1]);
        close(slave);
        close(master);
    }
}

}  // namespace
