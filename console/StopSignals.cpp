// The stop and fatal signals, the quit request, the exit for them and Ctrl-Z; see the header. The
// stop and job-control handlers only record and write one byte into the wake pipe, so a prompt
// blocked in poll() wakes even when the signal was taken by another thread. The fatal handler
// runs on its own stack, so that a stack overflow still gives the terminal back, then re-raises
// the signal.
#include "console/StopSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

// A closed output pipe (SIGPIPE, e.g. the reader of `posctl | tee log` gone) and Ctrl-\ (SIGQUIT)
// end the run like SIGTERM: by default they would kill the program with the robots still driving.
const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT};
// Crashes must not leave the terminal without echo.
const int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
const int kJobSignals[] = {SIGTSTP, SIGCONT};

volatile std::sig_atomic_t stopSignal = 0;  // first of kStopSignals received
bool quitRequested = false;
int requestedExitStatus = 0;  // the exit status when no signal ended the run

// ---- Job control ----
volatile std::sig_atomic_t stopAsked = 0;  // Ctrl-Z (SIGTSTP) not yet served
volatile std::sig_atomic_t continued = 0;  // SIGCONT not yet served
void (*giveTerminalBack)() = nullptr;
void (*takeTerminalAgain)() = nullptr;
ConsoleJobHook beforeStopHook = nullptr;
ConsoleJobHook afterContinueHook = nullptr;
volatile std::sig_atomic_t terminalResized = 0;  // SIGWINCH since the last look
int wakePipe[2] = {-1, -1};
// Read in signal handlers, where only a lock-free atomic is safe.
std::atomic<void (*)()> restoreOnExit{nullptr};
static_assert(std::atomic<void (*)()>::is_always_lock_free, "read in signal handlers");

// Stack for the fatal-signal handler.
alignas(16) char fatalSignalStack[64 * 1024];

void runRestore() {
    if (void (*restore)() = restoreOnExit.load()) {
        restore();
    }
}

void wakeWaiters() {
    if (wakePipe[1] >= 0) {
        const char byte = 0;
        ssize_t written = write(wakePipe[1], &byte, 1);
        (void)written;  // a full pipe already holds a wake-up
    }
}

void onStopSignal(int sig) {
    const int savedErrno = errno;
    if (stopSignal == 0) {
        stopSignal = sig;
    }
    wakeWaiters();
    errno = savedErrno;
}

void onJobSignal(int sig) {
    const int savedErrno = errno;
    if (sig == SIGTSTP) {
        stopAsked = 1;
    } else {
        continued = 1;
    }
    wakeWaiters();
    errno = savedErrno;
}

void onResizeSignal(int) {
    terminalResized = 1;
}

void onFatalSignal(int sig) {
    runRestore();
    // SA_RESETHAND has put the default action back and SA_NODEFER lets this through at once.
    raise(sig);
}

}  // namespace

void consoleInstallSignalHandlers() {
    if (wakePipe[0] < 0 && pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        wakePipe[0] = wakePipe[1] = -1;
    }

    struct sigaction stop {};
    stop.sa_handler = onStopSignal;
    sigemptyset(&stop.sa_mask);
    // No SA_RESTART: a read waiting at a prompt returns with EINTR.
    stop.sa_flags = 0;
    for (int sig : kStopSignals) {
        sigaction(sig, &stop, nullptr);
    }
    struct sigaction job {};
    job.sa_handler = onJobSignal;
    sigemptyset(&job.sa_mask);
    job.sa_flags = 0;
    for (int sig : kJobSignals) {
        sigaction(sig, &job, nullptr);
    }

    stack_t altStack{};
    altStack.ss_sp = fatalSignalStack;
    altStack.ss_size = sizeof fatalSignalStack;
    sigaltstack(&altStack, nullptr);
    struct sigaction fatal {};
    fatal.sa_handler = onFatalSignal;
    sigemptyset(&fatal.sa_mask);
    fatal.sa_flags = SA_RESETHAND | SA_NODEFER | SA_ONSTACK;
    for (int sig : kFatalSignals) {
        sigaction(sig, &fatal, nullptr);
    }

    // A resized terminal: the status display redraws at the new size. SA_RESTART, so that a
    // read at a prompt is not cut short by it.
    struct sigaction resize {};
    resize.sa_handler = onResizeSignal;
    sigemptyset(&resize.sa_mask);
    resize.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &resize, nullptr);

    static bool atExitRegistered = false;
    if (!atExitRegistered) {
        std::atexit(runRestore);
        atExitRegistered = true;
    }
}

bool consoleTerminalResized() {
    const bool resized = terminalResized != 0;
    terminalResized = 0;
    return resized;
}

int consoleStopSignal() {
    return stopSignal;
}

void consoleRequestQuit() {
    quitRequested = true;
}

bool consoleQuitRequested() {
    return quitRequested;
}

void consoleRequestEnd(int status) {
    quitRequested = true;
    requestedExitStatus = status;
}

int consoleRequestedExitStatus() {
    return requestedExitStatus;
}

void consoleOnStopAndContinue(void (*giveBack)(), void (*takeAgain)()) {
    giveTerminalBack = giveBack;
    takeTerminalAgain = takeAgain;
}

void consoleSetJobControlHooks(ConsoleJobHook beforeStop, ConsoleJobHook afterContinue) {
    beforeStopHook = beforeStop;
    afterContinueHook = afterContinue;
}

void consoleServeJobControl() {
    if (stopAsked == 0 && continued == 0) {
        return;
    }
    if (stopAsked != 0) {
        stopAsked = 0;
        if (beforeStopHook != nullptr) {
            beforeStopHook();
        }
        std::fflush(stdout);
        if (giveTerminalBack != nullptr) {
            giveTerminalBack();
        }
        // SIGSTOP, not SIGTSTP: it stops the process also where the kernel would discard a
        // SIGTSTP (a process group without a shell above it).
        raise(SIGSTOP);
    }
    continued = 0;
    if (takeTerminalAgain != nullptr) {
        takeTerminalAgain();
    }
    if (afterContinueHook != nullptr) {
        afterContinueHook();
    }
}

void consoleOnEveryWayOut(void (*restore)()) {
    restoreOnExit.store(restore);
}

int consoleStopWakeFd() {
    return wakePipe[0];
}

void consoleDrainStopWakeups() {
    char sink[64];
    while (wakePipe[0] >= 0 && read(wakePipe[0], sink, sizeof sink) > 0) {
    }
}

void consoleExitForStop() {
    std::fflush(stdout);
    runRestore();
    const int sig = stopSignal;
    if (sig != 0) {
        if (sig == SIGQUIT) {
            // Its default action dumps core; a run that stopped its robots in order leaves none.
            const rlimit noCore{0, 0};
            setrlimit(RLIMIT_CORE, &noCore);
        }
        std::signal(sig, SIG_DFL);
        sigset_t unblock;
        sigemptyset(&unblock);
        sigaddset(&unblock, sig);
        sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
        raise(sig);
        _exit(128 + sig);
    }
    std::exit(requestedExitStatus);
}

void resetStopSignalsForTesting() {
    stopSignal = 0;
    quitRequested = false;
    requestedExitStatus = 0;
    stopAsked = 0;
    continued = 0;
    consoleDrainStopWakeups();
}
