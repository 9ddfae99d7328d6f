// libFuzzer target: the operator's input reader against a plain model of it. The input is a
// script and the bytes typed: byte 0 is the number of steps (at most 64), the next bytes the
// steps, the rest the typed bytes. A step reads an answer (consoleReadInt), polls q or space
// (consoleKeyPressed), or types the next 1..64 bytes into the pipe that stands for standard
// input; a read that would wait for bytes never typed first ends the input. After each step the
// results, the value read and whether the run is to end must match the model's. Any mismatch
// aborts.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "console/ConsoleInput.h"

namespace {

constexpr std::size_t kMaxSteps = 64;
constexpr std::size_t kReaderBuffer = 4096;  // bytes the reader holds between reads
constexpr int kUntouched = 0x5A5A5A5A;       // an answer's variable before the read

// The reader as a person would state it. Bytes typed wait in the pipe; a read takes at most as
// many as its buffer has room for. An answer is scanf's %d: blanks and line ends before it are
// skipped, then an optional sign and decimal digits. Anything else, or a number outside int,
// spoils the rest of its line, line end included. A key poll takes the first matching byte
// (either case for a letter) from what has been read, after reading what is waiting; when the
// buffer is full, the older half is dropped first.
class Model {
  public:
    std::string pipe;  // typed, not yet read
    bool typingEnded = false;
    std::string pending;  // read, not yet taken
    bool ended = false;   // a read found the end of input
    bool endedAtPrompt = false;
    bool wouldWait = false;  // a read was needed with nothing typed and typing not ended

    ConsoleAnswer readInt(int* value) {
        int c = peek();
        while (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
            take();
            c = peek();
        }
        if (c < 0) {
            endedAtPrompt = endedAtPrompt || ended;
            return kAnswerEnded;
        }
        std::string digits;
        const bool negative = c == '-';
        if (c == '+' || c == '-') {
            take();
            c = peek();
        }
        while (c >= '0' && c <= '9') {
            digits += static_cast<char>(c);
            take();
            c = peek();
        }
        if (digits.empty() || !fitsInt(digits, negative)) {
            return spoilLine();
        }
        // It fits, so only leading zeros can make it long, and they add nothing.
        long long v = 0;
        for (char d : digits) {
            v = v * 10 + (d - '0');
        }
        *value = static_cast<int>(negative ? -v : v);
        return kAnswerRead;
    }

    unsigned char keyPressed(char key) {
        if (pending.size() == kReaderBuffer) {
            pending.erase(0, kReaderBuffer / 2);
        }
        if (!ended && (!pipe.empty() || typingEnded)) {
            readOnce();
        }
        for (std::size_t i = 0; i < pending.size(); ++i) {
            const char c = pending[i];
            const bool match = key == 'q' ? (c == 'q' || c == 'Q') : c == key;
            if (match) {
                pending.erase(i, 1);
                return 1;
            }
        }
        return 0;
    }

  private:
    static bool fitsInt(const std::string& digits, bool negative) {
        const std::string significant =
            digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
        const std::string limit = negative ? "2147483648" : "2147483647";
        if (significant.size() != limit.size()) {
            return significant.size() < limit.size();
        }
        return significant <= limit;
    }

    void readOnce() {
        const std::size_t n = std::min(kReaderBuffer - pending.size(), pipe.size());
        if (n > 0) {
            pending += pipe.substr(0, n);
            pipe.erase(0, n);
        } else if (typingEnded) {
            ended = true;
        }
    }

    // The next byte, reading when nothing is pending; -1 at the end of input.
    int peek() {
        while (pending.empty()) {
            if (ended) {
                return -1;
            }
            if (pipe.empty() && !typingEnded) {
                wouldWait = true;
                return -1;
            }
            readOnce();
        }
        return static_cast<unsigned char>(pending[0]);
    }
    void take() { pending.erase(0, 1); }

    ConsoleAnswer spoilLine() {
        for (int c = peek(); c >= 0; c = peek()) {
            take();
            if (c == '\n') {
                break;
            }
        }
        return kAnswerUnreadable;
    }
};

[[noreturn]] void mismatch(const char* what, std::size_t step) {
    std::fprintf(stderr, "console input and its model differ at step %zu: %s\n", step, what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::size_t steps = std::min<std::size_t>({data[0], kMaxSteps, size - 1});
    const std::string typed(reinterpret_cast<const char*>(data) + 1 + steps, size - 1 - steps);
    // Everything typed fits in the pipe, so typing never blocks.
    if (typed.size() > 60000) {
        return 0;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        std::abort();
    }
    setConsoleInputForTesting(fds[0]);
    Model model;
    std::size_t typedSoFar = 0;
    auto endTyping = [&] {
        if (!model.typingEnded) {
            close(fds[1]);
            model.typingEnded = true;
        }
    };

    for (std::size_t s = 0; s < steps; ++s) {
        const std::uint8_t step = data[1 + s];
        switch (step & 3) {
            case 0: {
                Model trial = model;
                int ignored = kUntouched;
                trial.readInt(&ignored);
                if (trial.wouldWait) {
                    endTyping();
                }
                int value = kUntouched;
                int expected = kUntouched;
                const ConsoleAnswer answer = consoleReadInt(&value);
                if (answer != model.readInt(&expected)) {
                    mismatch("the answer's outcome", s);
                }
                if (value != expected) {
                    mismatch("the value read", s);
                }
                break;
            }
            case 1:
            case 2: {
                const char key = (step & 3) == 1 ? 'q' : ' ';
                if (consoleKeyPressed(key) != model.keyPressed(key)) {
                    mismatch(key == 'q' ? "the q poll" : "the space poll", s);
                }
                break;
            }
            default: {
                if (model.typingEnded) {
                    break;
                }
                const std::size_t n =
                    std::min<std::size_t>(1 + (step >> 2), typed.size() - typedSoFar);
                if (n > 0 &&
                    write(fds[1], typed.data() + typedSoFar, n) != static_cast<ssize_t>(n)) {
                    std::abort();
                }
                model.pipe.append(typed, typedSoFar, n);
                typedSoFar += n;
                break;
            }
        }
        if (consoleStopRequested() != model.endedAtPrompt) {
            mismatch("whether the run is to end", s);
        }
    }
    endTyping();
    setConsoleInputForTesting(-1);
    close(fds[0]);
    return 0;
}
