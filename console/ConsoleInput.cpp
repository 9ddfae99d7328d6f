// The operator's input, read with poll()/read() into one pending-byte buffer shared by the key
// polls of the run loop and the answer lines at prompts. Copes with: standard input being a
// terminal (key mode without echo for the run loop, line mode with echo for prompts) or a pipe;
// bytes arriving in any split; lines longer than the buffer and bytes that would drive the
// terminal if shown; end of input; and stop signals that end the run while a prompt waits (it
// also polls their wake descriptor). The terminal mode found at first use is put back on every
// way out, fatal signals included, and while Ctrl-Z stops the program, through the functions it
// registers with StopSignals; after fg the program's own mode is set again.
#include "console/ConsoleInput.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "console/StopSignals.h"

namespace {

// Room for type-ahead. When keys pile up past it during the run loop, the oldest half goes, so
// that a q typed after a flood of other keys is still seen.
constexpr std::size_t kPendingCapacity = 4096;

// An answer line and its line end must fit in the buffer.
constexpr std::size_t kMaxLineLength = kPendingCapacity - 1;
// Numbers one line can hold: each takes a byte and a blank at least.
constexpr std::size_t kMaxQueued = kPendingCapacity / 2;
// What a refusal shows of the word it names; a longer word is cut.
constexpr std::size_t kShownBytes = 40;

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

// ---- Answers ----
int queued[kMaxQueued];  // the answer queue: numbers of the last answer line not yet taken
std::size_t queuedNext = 0;
std::size_t queuedEnd = 0;
bool lastFromQueue = false;    // the last number read was taken from the queue
bool queueFromSource = false;  // the queue holds numbers of the answer source, not typed ones
bool lastFromSource = false;   // the last number read came from the answer source

// ---- Answer source ----
constexpr int kSourceTickMs = 100;  // [ms] longest wait between two calls of the source
int sourceFd = -1;
int (*sourceTake)(int*, int) = nullptr;
const char* sourceName = nullptr;
char refusal[256] = "";  // why the last refused line was refused

// ---- Terminal ----
int inputIsTerminal = -1;  // -1 not yet asked, else 0 or 1
bool terminalSaved = false;
termios savedMode{};                             // the mode found at first use
termios activeMode{};                            // the mode this program set last
volatile std::sig_atomic_t terminalChanged = 0;  // the terminal is in activeMode, not savedMode
bool keyMode = false;                            // the terminal is in key mode
bool ownModeAtStop = false;                      // activeMode was set when Ctrl-Z stopped us

bool isTerminal() {
    if (inputIsTerminal < 0) {
        inputIsTerminal = isatty(inputFd) ? 1 : 0;
    }
    return inputIsTerminal == 1;
}

bool runEnding() {
    return consoleStopSignal() != 0 || consoleQuitRequested();
}

// Only async-signal-safe calls: runs from signal handlers and at exit.
void restoreSavedMode() {
    if (terminalChanged != 0) {
        tcsetattr(inputFd, TCSANOW, &savedMode);
        terminalChanged = 0;
    }
}

void setTerminalMode(const termios& mode) {
    if (tcsetattr(inputFd, TCSANOW, &mode) == 0) {
        activeMode = mode;
        terminalChanged = 1;
    }
}

// Before the process stops: the terminal goes back to its own mode, for the shell.
void giveTerminalBackForStop() {
    ownModeAtStop = terminalChanged != 0;
    restoreSavedMode();
}

// Once the process runs again: the program's mode is set again if it had one, after its own stop
// or after a stop from outside (SIGSTOP), during which the shell may have set its mode.
void takeTerminalAgain() {
    if (ownModeAtStop || terminalChanged != 0) {
        setTerminalMode(activeMode);
    }
    ownModeAtStop = false;
}

// Remembers the terminal's own mode before anything here changes it; from then on it is put
// back on every way out of the process.
void saveTerminalOnce() {
    if (!terminalSaved && tcgetattr(inputFd, &savedMode) == 0) {
        terminalSaved = true;
        consoleOnEveryWayOut(restoreSavedMode);
        consoleOnStopAndContinue(giveTerminalBackForStop, takeTerminalAgain);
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

// Waits for more input and reads what came. False when the run is to end first.
bool waitForMoreInput() {
    consoleServeJobControl();
    if (runEnding()) {
        return false;
    }
    pollfd p[3] = {{inputFd, POLLIN, 0}, {consoleStopWakeFd(), POLLIN, 0}, {sourceFd, POLLIN, 0}};
    const bool withSource = sourceTake != nullptr;
    if (poll(p, withSource ? 3 : 2, withSource ? kSourceTickMs : -1) < 0) {
        // EINTR: the caller looks at the pending bytes again; the next wait sees a stop.
        return true;
    }
    if ((p[1].revents & POLLIN) != 0) {
        consoleDrainStopWakeups();
    }
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        readIntoPending();
    }
    return true;
}

// What waiting for an answer line came to.
enum class LineWait { kWhole, kTooLong, kEnded, kStopped, kFromSource };

// Asks the answer source for numbers; true when it gave some, now in the answer queue.
bool takeFromSource() {
    if (sourceTake == nullptr) {
        return false;
    }
    const int n = sourceTake(queued, static_cast<int>(kMaxQueued));
    if (n <= 0) {
        return false;
    }
    queuedNext = 0;
    queuedEnd = static_cast<std::size_t>(std::min<int>(n, static_cast<int>(kMaxQueued)));
    queueFromSource = true;
    return true;
}

// Waits until the pending bytes hold a whole line: up to its line end, or up to the end of the
// input. *length is the line's length without the line end.
LineWait waitForLine(std::size_t* length) {
    std::size_t scanned = 0;  // bytes from pendingStart known to hold no line end
    for (;;) {
        const char* line = pending + pendingStart;
        const void* end = std::memchr(line + scanned, '\n', pendingCount() - scanned);
        if (end != nullptr) {
            *length = static_cast<std::size_t>(static_cast<const char*>(end) - line);
            return LineWait::kWhole;
        }
        scanned = pendingCount();
        if (scanned == kPendingCapacity) {
            return LineWait::kTooLong;
        }
        if (inputEnded) {
            *length = scanned;
            return scanned > 0 ? LineWait::kWhole : LineWait::kEnded;
        }
        if (sourceTake != nullptr) {
            // Bytes already sent are the operator's word before the source's.
            const std::size_t before = pendingCount();
            readAvailable();
            if (pendingCount() != before || inputEnded) {
                continue;
            }
            if (takeFromSource()) {
                return LineWait::kFromSource;
            }
        }
        if (!waitForMoreInput()) {
            return LineWait::kStopped;
        }
    }
}

// Takes a line of this length and its line end, if it has one.
void takeLine(std::size_t length) {
    pendingStart += length;
    if (pendingStart < pendingEnd) {
        ++pendingStart;
    }
}

// Throws away a line that does not fit in the buffer, through its line end. False when the run
// is to end first.
bool discardLongLine() {
    for (;;) {
        const void* end = std::memchr(pending + pendingStart, '\n', pendingCount());
        if (end != nullptr) {
            pendingStart = static_cast<std::size_t>(static_cast<const char*>(end) - pending) + 1;
            return true;
        }
        pendingStart = pendingEnd = 0;
        if (inputEnded) {
            return true;
        }
        if (!waitForMoreInput()) {
            return false;
        }
    }
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Writes what a refusal shows of typed bytes into out: printable ASCII as it is, a backslash
// doubled, any other byte as \xHH, so that nothing typed can drive the terminal; more than
// kShownBytes bytes are cut there and marked with "...".
void showTyped(const char* bytes, std::size_t length, char* out) {
    static const char kHex[] = "0123456789abcdef";
    const std::size_t shown = length < kShownBytes ? length : kShownBytes;
    for (std::size_t i = 0; i < shown; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '\\') {
            *out++ = '\\';
            *out++ = '\\';
        } else if (c >= 0x20 && c < 0x7f) {
            *out++ = static_cast<char>(c);
        } else {
            *out++ = '\\';
            *out++ = 'x';
            *out++ = kHex[c >> 4];
            *out++ = kHex[c & 0xf];
        }
    }
    if (shown < length) {
        out = std::copy_n("...", 3, out);
    }
    *out = '\0';
}

void refuse(const char* typed, std::size_t length, const char* why) {
    char shown[kShownBytes * 4 + 4];
    showTyped(typed, length, shown);
    std::snprintf(refusal, sizeof refusal, "'%s' %s", shown, why);
}

// Reads one word of an answer line as a whole number. Null when it is one, else what is wrong.
const char* readWholeNumber(const char* word, std::size_t length, int* value) {
    std::size_t i = 0;
    const bool negative = word[0] == '-';
    if (word[0] == '+' || word[0] == '-') {
        i = 1;
    }
    if (i == length) {
        return "is not a whole number";
    }
    // The magnitude is capped just past the int range, so any number of digits reads without
    // overflow.
    const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    long long magnitude = 0;
    for (; i < length; ++i) {
        if (!isDigit(word[i])) {
            return "is not a whole number";
        }
        magnitude = std::min(magnitude * 10 + (word[i] - '0'), limit + 1);
    }
    if (magnitude > limit) {
        return "is out of range";
    }
    *value = static_cast<int>(negative ? -magnitude : magnitude);
    return nullptr;
}

// What one answer line holds.
enum class LineKind { kNumbers, kBlank, kQuit, kRefused };

// Reads an answer line: its numbers go to the answer queue, or the refusal is noted.
LineKind readAnswerLine(const char* line, std::size_t length) {
    queuedNext = queuedEnd = 0;
    std::size_t first = 0;
    while (first < length && isBlank(line[first])) {
        ++first;
    }
    std::size_t last = length;
    while (last > first && isBlank(line[last - 1])) {
        --last;
    }
    if (first == last) {
        return LineKind::kBlank;
    }
    if (last - first == 1 && (line[first] | 0x20) == 'q') {
        return LineKind::kQuit;
    }
    for (std::size_t i = first; i < last;) {
        const std::size_t start = i;
        while (i < last && !isBlank(line[i])) {
            ++i;
        }
        int number = 0;
        const char* fault = readWholeNumber(line + start, i - start, &number);
        if (fault != nullptr) {
            queuedEnd = 0;
            refuse(line + start, i - start, fault);
            return LineKind::kRefused;
        }
        // Each number takes a byte and a blank at least, so a line's numbers fit in the queue.
        queued[queuedEnd++] = number;
        while (i < last && isBlank(line[i])) {
            ++i;
        }
    }
    return LineKind::kNumbers;
}

// Reads answer lines until one gives a number, is refused, or quits, or until the input ends or
// the run is to end.
ConsoleAnswer readAnswer(int* value) {
    for (;;) {
        std::size_t length = 0;
        switch (waitForLine(&length)) {
            case LineWait::kEnded:
            case LineWait::kStopped:
                return kAnswerEnded;
            case LineWait::kTooLong: {
                char why[64];
                std::snprintf(why, sizeof why, "is too long (a line holds at most %zu characters)",
                              kMaxLineLength);
                refuse(pending + pendingStart, pendingCount(), why);
                return discardLongLine() ? kAnswerUnreadable : kAnswerEnded;
            }
            case LineWait::kFromSource:
                *value = queued[queuedNext++];
                lastFromSource = true;
                return kAnswerRead;
            case LineWait::kWhole:
                break;
        }
        const LineKind kind = readAnswerLine(pending + pendingStart, length);
        takeLine(length);
        switch (kind) {
            case LineKind::kBlank:
                continue;
            case LineKind::kQuit:
                consoleRequestQuit();
                return kAnswerEnded;
            case LineKind::kRefused:
                return kAnswerUnreadable;
            case LineKind::kNumbers:
                queueFromSource = false;
                *value = queued[queuedNext++];
                return kAnswerRead;
        }
    }
}

}  // namespace

ConsoleAnswer consoleReadInt(int* value) {
    std::fflush(stdout);
    lastFromQueue = false;
    lastFromSource = false;
    if (runEnding()) {
        return kAnswerEnded;
    }
    if (queuedNext < queuedEnd) {
        *value = queued[queuedNext++];
        lastFromQueue = true;
        lastFromSource = queueFromSource;
        return kAnswerRead;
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
    const ConsoleAnswer answer = readAnswer(value);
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

const char* consoleAnswerRefusal() {
    return refusal;
}

bool consoleAnswerOnSameLine() {
    return lastFromQueue;
}

void consoleSetAnswerSource(int fd, int (*take)(int* numbers, int max), const char* name) {
    sourceFd = take != nullptr ? fd : -1;
    sourceTake = take;
    sourceName = name;
}

const char* consoleAnswerSourceName() {
    return lastFromSource ? sourceName : nullptr;
}

void consoleDropAnswers() {
    queuedNext = queuedEnd = 0;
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

bool consoleWaitForInput(int fd, int timeoutMs) {
    if (runEnding()) {
        return true;
    }
    compactPending();
    const bool watchInput = !inputEnded && pendingEnd < kPendingCapacity;
    pollfd p[3] = {
        {watchInput ? inputFd : -1, POLLIN, 0}, {consoleStopWakeFd(), POLLIN, 0}, {fd, POLLIN, 0}};
    const int ready = poll(p, 3, timeoutMs);
    if (ready <= 0) {
        return ready < 0;  // EINTR: a stop is seen by the caller's next look
    }
    if ((p[1].revents & POLLIN) != 0) {
        consoleDrainStopWakeups();
    }
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        readIntoPending();
    }
    return true;
}

bool consoleStopRequested() {
    return endedAtPrompt || runEnding();
}

void consoleRestoreTerminal() {
    restoreSavedMode();
    keyMode = false;
}

void setConsoleInputForTesting(int fd) {
    consoleRestoreTerminal();
    inputFd = fd;
    pendingStart = pendingEnd = 0;
    inputEnded = false;
    endedAtPrompt = false;
    queuedNext = queuedEnd = 0;
    lastFromQueue = false;
    queueFromSource = false;
    lastFromSource = false;
    refusal[0] = '\0';
    inputIsTerminal = -1;
    terminalSaved = false;
    keyMode = false;
    ownModeAtStop = false;
    resetStopSignalsForTesting();
}
