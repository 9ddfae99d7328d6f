// The operator's input, read with poll()/read() into one pending-byte buffer shared by the key
// polls of the run loop and the answers at prompts. Copes with: standard input being a terminal
// (key mode without echo for the run loop, line mode with echo for prompts) or a pipe; bytes
// arriving in any split; end of input; signals that end the run while a prompt waits; and Ctrl-Z,
// which stops the program with the terminal given back and its own mode set again after fg. The
// terminal mode found at first use is put back on every way out, fatal signals included.
#include "console/ConsoleInput.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Room for type-ahead. When keys pile up past it during the run loop, the oldest half goes, so
// that a q typed after a flood of other keys is still seen.
constexpr std::size_t kPendingCapacity = 4096;

// What a wait for input came to, besides a byte.
constexpr int kInputEnded = -1;
constexpr int kStopped = -2;

// ---- Input stream ----
int inputFd = STDIN_FILENO;
char pending[kPendingCapacity];
std::size_t pendingStart = 0;  // first byte not yet taken
std::size_t pendingEnd = 0;    // one past the last byte read
bool inputEnded = false;       // a read returned end of input (or the terminal hung up)
// A prompt found the input ended. Only then does the end stop the run: input piped to the
// program that ends during the run loop leaves the robots driving to their targets until the
// next prompt, which cannot be answered.
bool endedAtPrompt = false;

// ---- Terminal ----
int inputIsTerminal = -1;  // -1 not yet asked, else 0 or 1
bool terminalSaved = false;
termios savedMode{};                             // the mode found at first use
termios activeMode{};                            // the mode this program set last
volatile std::sig_atomic_t terminalChanged = 0;  // the terminal is in activeMode, not savedMode
bool keyMode = false;                            // the terminal is in key mode

// ---- Run-ending requests ----
volatile std::sig_atomic_t stopSignal = 0;  // first of kStopSignals received
bool quitRequested = false;
int requestedExitStatus = 0;  // the exit status when no signal ended the run

// ---- Job control ----
volatile std::sig_atomic_t stopAsked = 0;  // Ctrl-Z (SIGTSTP) not yet served
volatile std::sig_atomic_t continued = 0;  // SIGCONT not yet served
ConsoleJobHook beforeStopHook = nullptr;
ConsoleJobHook afterContinueHook = nullptr;
// Written by the stop handler so that a poll blocked at a prompt wakes even when the signal
// was delivered to another thread, or just before the poll began.
int wakePipe[2] = {-1, -1};

// Stack for the fatal-signal handler, so that a stack overflow still gives the terminal back.
alignas(16) char fatalSignalStack[64 * 1024];

// A closed output pipe (SIGPIPE, e.g. the reader of `posctl | tee log` gone) and Ctrl-\ (SIGQUIT)
// end the run like SIGTERM: by default they would kill the program with the robots still driving.
const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT};
// Crashes must not leave the terminal without echo.
const int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
const int kJobSignals[] = {SIGTSTP, SIGCONT};

bool isTerminal() {
    if (inputIsTerminal < 0) {
        inputIsTerminal = isatty(inputFd) ? 1 : 0;
    }
    return inputIsTerminal == 1;
}

bool runEnding() {
    return stopSignal != 0 || quitRequested;
}

// Remembers the terminal's own mode before anything here changes it.
void saveTerminalOnce() {
    if (!terminalSaved && tcgetattr(inputFd, &savedMode) == 0) {
        terminalSaved = true;
    }
}

void setTerminalMode(const termios& mode) {
    if (tcsetattr(inputFd, TCSANOW, &mode) == 0) {
        activeMode = mode;
        terminalChanged = 1;
    }
}

// Only async-signal-safe calls: runs from signal handlers and at exit.
void restoreSavedMode() {
    if (terminalChanged != 0) {
        tcsetattr(inputFd, TCSANOW, &savedMode);
        terminalChanged = 0;
    }
}

void enterKeyMode() {
    if (keyMode || !isTerminal()) {
        return;
    }
    saveTerminalOnce();
    if (!terminalSaved) {
        return;
    }
    termios mode = savedMode;
    // ISIG stays, so Ctrl-C still signals. Without IXON, Ctrl-S is just a key: with it, the
    // terminal would stop taking output and the next write would hold the control loop.
    mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    mode.c_iflag &= ~static_cast<tcflag_t>(IXON);
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    setTerminalMode(mode);
    keyMode = true;
}

std::size_t pendingCount() {
    return pendingEnd - pendingStart;
}

void compactPending() {
    if (pendingStart > 0) {
        std::memmove(pending, pending + pendingStart, pendingCount());
        pendingEnd -= pendingStart;
        pendingStart = 0;
    }
}

void drainWakePipe() {
    char sink[64];
    while (wakePipe[0] >= 0 && read(wakePipe[0], sink, sizeof sink) > 0) {
    }
}

// One read into the free end of the buffer. Returns false when no byte came.
bool readIntoPending() {
    compactPending();
    if (pendingEnd == kPendingCapacity) {
        return false;
    }
    ssize_t n = read(inputFd, pending + pendingEnd, kPendingCapacity - pendingEnd);
    if (n > 0) {
        pendingEnd += static_cast<std::size_t>(n);
        return true;
    }
    if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        // End of input, or a terminal that went away (EIO): nothing more will come.
        inputEnded = true;
    }
    return false;
}

// Takes whatever is pending on the input without waiting.
void readAvailable() {
    if (inputEnded) {
        return;
    }
    pollfd p{inputFd, POLLIN, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        readIntoPending();
    }
}

// Waits until at least one byte is pending. Returns the first pending byte, kInputEnded, or
// kStopped when the run is to end.
int peekByte() {
    while (pendingCount() == 0) {
        consoleServeJobControl();
        if (runEnding()) {
            return kStopped;
        }
        if (inputEnded) {
            return kInputEnded;
        }
        pollfd p[2] = {{inputFd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
        int ready = poll(p, 2, -1);
        if (ready < 0) {
            // EINTR: the loop head looks at what the signal recorded.
            continue;
        }
        if ((p[1].revents & POLLIN) != 0) {
            drainWakePipe();
        }
        if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            readIntoPending();
        }
    }
    return static_cast<unsigned char>(pending[pendingStart]);
}

void takeByte() {
    ++pendingStart;
}

bool isBlank(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(int c) {
    return c >= '0' && c <= '9';
}

// Throws away the rest of the line of an unreadable answer, its line end included.
ConsoleAnswer discardLine() {
    for (;;) {
        int c = peekByte();
        if (c == kStopped) {
            return kAnswerEnded;
        }
        if (c == kInputEnded) {
            return kAnswerUnreadable;
        }
        takeByte();
        if (c == '\n') {
            return kAnswerUnreadable;
        }
    }
}

ConsoleAnswer parseInt(int* value) {
    int c = peekByte();
    while (c >= 0 && isBlank(c)) {
        takeByte();
        c = peekByte();
    }
    if (c < 0) {
        return kAnswerEnded;
    }
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        takeByte();
        c = peekByte();
    }
    if (c == kStopped) {
        return kAnswerEnded;
    }
    if (!isDigit(c)) {
        return discardLine();
    }
    // The magnitude is gathered in a wider type and capped just past the int range, so that
    // any number of digits is read without overflow.
    const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    long long magnitude = 0;
    bool outOfRange = false;
    while (isDigit(c)) {
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > limit) {
            outOfRange = true;
            magnitude = limit;
        }
        takeByte();
        c = peekByte();
    }
    if (c == kStopped) {
        return kAnswerEnded;
    }
    if (outOfRange) {
        return discardLine();
    }
    *value = static_cast<int>(negative ? -magnitude : magnitude);
    return kAnswerRead;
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

void onJobSignal(int sig) {
    const int savedErrno = errno;
    if (sig == SIGTSTP) {
        stopAsked = 1;
    } else {
        continued = 1;
    }
    if (wakePipe[1] >= 0) {
        const char byte = 0;
        ssize_t written = write(wakePipe[1], &byte, 1);
        (void)written;
    }
    errno = savedErrno;
}

void onFatalSignal(int sig) {
    restoreSavedMode();
    // SA_RESETHAND has put the default action back and SA_NODEFER lets this through at once.
    raise(sig);
}

void restoreAtExit() {
    restoreSavedMode();
}

}  // namespace

ConsoleAnswer consoleReadInt(int* value) {
    std::fflush(stdout);
    if (runEnding()) {
        return kAnswerEnded;
    }
    // The answer is typed in line mode with echo; keys typed before the prompt stay pending.
    const bool wasKeyMode = keyMode;
    bool modeSwitched = false;
    if (isTerminal()) {
        readAvailable();
        saveTerminalOnce();
        if (terminalSaved) {
            termios lineMode = savedMode;
            lineMode.c_lflag |= ICANON | ECHO;
            if (wasKeyMode || lineMode.c_lflag != savedMode.c_lflag) {
                setTerminalMode(lineMode);
                keyMode = false;
                modeSwitched = true;
            }
        }
    }
    const ConsoleAnswer answer = parseInt(value);
    if (answer == kAnswerEnded && inputEnded) {
        endedAtPrompt = true;
    }
    if (modeSwitched) {
        if (wasKeyMode) {
            enterKeyMode();
        } else {
            restoreSavedMode();
        }
    }
    return answer;
}

unsigned char consoleKeyPressed(char key) {
    enterKeyMode();
    compactPending();
    if (pendingEnd == kPendingCapacity) {
        pendingStart = kPendingCapacity / 2;
        compactPending();
    }
    readAvailable();
    const bool isLetter = (key >= 'a' && key <= 'z') || (key >= 'A' && key <= 'Z');
    const char lower = isLetter ? static_cast<char>(key | 0x20) : key;
    for (std::size_t i = pendingStart; i < pendingEnd; ++i) {
        const char c = pending[i];
        const bool match = isLetter ? (c | 0x20) == lower : c == key;
        if (match) {
            // Taking just this keystroke: a held key repeats, and each repeat is one press.
            std::memmove(pending + i, pending + i + 1, pendingEnd - i - 1);
            --pendingEnd;
            return 1;
        }
    }
    return 0;
}

bool consoleInputEnded() {
    return inputEnded;
}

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

    static bool atExitRegistered = false;
    if (!atExitRegistered) {
        std::atexit(restoreAtExit);
        atExitRegistered = true;
    }
}

void consoleSetJobControlHooks(ConsoleJobHook beforeStop, ConsoleJobHook afterContinue) {
    beforeStopHook = beforeStop;
    afterContinueHook = afterContinue;
}

void consoleServeJobControl() {
    if (stopAsked == 0 && continued == 0) {
        return;
    }
    // Whether the program's own mode must be set again once it runs: after our own stop, or after
    // a stop from outside (SIGSTOP), during which the shell may have set its mode.
    const bool ownMode = terminalChanged != 0;
    if (stopAsked != 0) {
        stopAsked = 0;
        if (beforeStopHook != nullptr) {
            beforeStopHook();
        }
        std::fflush(stdout);
        restoreSavedMode();
        // SIGSTOP, not SIGTSTP: it stops the process also where the kernel would discard a
        // SIGTSTP (a process group without a shell above it).
        raise(SIGSTOP);
    }
    continued = 0;
    if (ownMode) {
        setTerminalMode(activeMode);
    }
    if (afterContinueHook != nullptr) {
        afterContinueHook();
    }
}

int consoleStopSignal() {
    return stopSignal;
}

void consoleRequestQuit() {
    quitRequested = true;
}

void consoleRequestEnd(int status) {
    quitRequested = true;
    requestedExitStatus = status;
}

bool consoleStopRequested() {
    return endedAtPrompt || stopSignal != 0 || quitRequested;
}

void consoleRestoreTerminal() {
    restoreSavedMode();
    keyMode = false;
}

void consoleExitForStop() {
    std::fflush(stdout);
    consoleRestoreTerminal();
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

void setConsoleInputForTesting(int fd) {
    consoleRestoreTerminal();
    inputFd = fd;
    pendingStart = pendingEnd = 0;
    inputEnded = false;
    endedAtPrompt = false;
    inputIsTerminal = -1;
    terminalSaved = false;
    keyMode = false;
    stopSignal = 0;
    quitRequested = false;
    requestedExitStatus = 0;
    stopAsked = 0;
    continued = 0;
    drainWakePipe();
}
