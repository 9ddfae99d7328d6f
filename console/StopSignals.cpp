// The stop and fatal signals, the quit request and the exit for them; see the header. The stop
// handler only records and writes one byte into the wake pipe, so a prompt blocked in poll()
// wakes even when the signal was taken by another thread. The fatal handler runs on its own
// stack, so that a stack overflow still gives the terminal back, then re-raises the signal.
#include "console/StopSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

// A closed output pipe (SIGPIPE, e.g. the reader of `posctl | tee log` gone) ends the run like
// SIGTERM: by default it would kill the program with the robots still driving.
const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
// Besides crashes: Ctrl-\ (SIGQUIT) ends the program by default too, and must not leave the
// terminal without echo.
const int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGQUIT};

volatile std::sig_atomic_t stopSignal = 0;  // first of kStopSignals received
bool quitRequested = false;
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

void onStopSignal(int sig) {
    const int savedErrno = errno;
    if (stopSignal == 0) {
        stopSignal = sig;
    }
    if (wakePipe[1] >= 0) {
        const char byte = 0;
        ssize_t written = write(wakePipe[1], &byte, 1);
        (void)written;  // a full pipe already holds a wake-up
    }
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
        std::signal(sig, SIG_DFL);
        sigset_t unblock;
        sigemptyset(&unblock);
        sigaddset(&unblock, sig);
        sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
        raise(sig);
        _exit(128 + sig);
    }
    std::exit(0);
}

void resetStopSignalsForTesting() {
    stopSignal = 0;
    quitRequested = false;
    consoleDrainStopWakeups();
}
