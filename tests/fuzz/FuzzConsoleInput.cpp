// libFuzzer target: the operator's input reader against a plain model of it. The input is a
// script and the bytes typed: byte 0 is the number of steps (at most 64), the next bytes the
// steps, the rest the typed bytes. A step reads an answer (consoleReadInt), polls q or space
// (consoleKeyPressed), drops the answer queue (consoleDropAnswers), or types the next bytes into
// the pipe that stands for standard input (1 to 2048 of them, so that lines longer than the
// reader's buffer come up); a read that would wait for bytes never typed first ends the input.
// After each step the results, the value read, whether it came from the line before, the
// refusal message, whether a q line asked to quit and whether the run is to end must match the
// model's. Any mismatch aborts.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "console/ConsoleInput.h"
#include "console/StopSignals.h"

namespace {

constexpr std::size_t kMaxSteps = 64;
constexpr std::size_t kReaderBuffer = 4096;  // bytes the reader holds between reads
constexpr std::size_t kShownBytes = 40;      // what a refusal shows of a word
constexpr int kUntouched = 0x5A5A5A5A;       // an answer's variable before the read

// The reader as a person would state it. Bytes typed wait in the pipe; a read takes at most as
// many as its buffer has room for. An answer is a line, without its line end; a line holds at
// most 4095 bytes, and a longer one is thrown away through its line end and refused. Words are
// split by blanks (space, tab, CR, VT, FF). No word: the line is passed over. The one word q or
// Q: the run is to end. Otherwise every word must be an optional sign and decimal digits with a
// value in int: the first number answers, the others wait for the next reads; the first word
// that fails refuses the line, named in the message. A key poll takes the first matching byte
// (either case for a letter) from what has been read, after reading what is waiting; when the
// buffer is full, the older half is dropped first.
class Model {
  public:
    std::string pipe;  // typed, not yet read
    bool typingEnded = false;
    std::string pending;  // read, not yet taken
    bool ended = false;   // a read found the end of input
    bool endedAtPrompt = false;
    bool quit = false;
    std::deque<int> queue;  // numbers of the last line not yet taken
    bool sameLine = false;  // the last number read came from the queue
    std::string refusal;
    bool wouldWait = false;  // a read was needed with nothing typed and typing not ended

    bool stopRequested() const { return endedAtPrompt || quit; }

    ConsoleAnswer readInt(int* value) {
        sameLine = false;
        if (quit) {
            return kAnswerEnded;
        }
        if (!queue.empty()) {
            *value = queue.front();
            queue.pop_front();
            sameLine = true;
            return kAnswerRead;
        }
        const ConsoleAnswer answer = readLines(value);
        if (answer == kAnswerEnded && ended) {
            endedAtPrompt = true;
        }
        return answer;
    }

    void dropAnswers() { queue.clear(); }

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
    enum class Next { kLine, kTooLong, kNone };

    static bool isBlank(char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
    }

    static std::string shown(const std::string& bytes) {
        std::string out;
        for (std::size_t i = 0; i < bytes.size() && i < kShownBytes; ++i) {
            const unsigned char c = static_cast<unsigned char>(bytes[i]);
            if (c == '\\') {
                out += "\\\\";
            } else if (c >= 0x20 && c <= 0x7e) {
                out += static_cast<char>(c);
            } else {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            }
        }
        return bytes.size() > kShownBytes ? out + "..." : out;
    }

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

    // Reads until pending holds a line end or the input has ended.
    Next nextLine(std::string* line) {
        for (;;) {
            const std::size_t end = pending.find('\n');
            if (end != std::string::npos) {
                *line = pending.substr(0, end);
                pending.erase(0, end + 1);
                return Next::kLine;
            }
            if (pending.size() == kReaderBuffer) {
                return Next::kTooLong;
            }
            if (ended) {
                *line = pending;
                pending.clear();
                return line->empty() ? Next::kNone : Next::kLine;
            }
            if (pipe.empty() && !typingEnded) {
                wouldWait = true;
                return Next::kNone;
            }
            readOnce();
        }
    }

    void discardLongLine() {
        for (;;) {
            const std::size_t end = pending.find('\n');
            if (end != std::string::npos) {
                pending.erase(0, end + 1);
                return;
            }
            pending.clear();
            if (ended) {
                return;
            }
            if (pipe.empty() && !typingEnded) {
                wouldWait = true;
                return;
            }
            readOnce();
        }
    }

    ConsoleAnswer readLines(int* value) {
        for (;;) {
            std::string line;
            const Next next = nextLine(&line);
            if (next == Next::kNone) {
                return kAnswerEnded;
            }
            if (next == Next::kTooLong) {
                refusal =
                    "'" + shown(pending) + "' is too long (a line holds at most 4095 characters)";
                discardLongLine();
                return kAnswerUnreadable;
            }
            std::vector<std::string> words;
            for (std::size_t i = 0; i < line.size();) {
                if (isBlank(line[i])) {
                    ++i;
                    continue;
                }
                std::size_t j = i;
                while (j < line.size() && !isBlank(line[j])) {
                    ++j;
                }
                words.push_back(line.substr(i, j - i));
                i = j;
            }
            if (words.empty()) {
                continue;
            }
            if (words.size() == 1 && (words[0] == "q" || words[0] == "Q")) {
                quit = true;
                return kAnswerEnded;
            }
            std::deque<int> numbers;
            for (const std::string& word : words) {
                const bool negative = word[0] == '-';
                const std::string digits = word[0] == '+' || negative ? word.substr(1) : word;
                if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
                    refusal = "'" + shown(word) + "' is not a whole number";
                    return kAnswerUnreadable;
                }
                if (!fitsInt(digits, negative)) {
                    refusal = "'" + shown(word) + "' is out of range";
                    return kAnswerUnreadable;
                }
                // It fits, so only leading zeros can make it long, and they add nothing.
                long long v = 0;
                for (char d : digits) {
                    v = v * 10 + (d - '0');
                }
                numbers.push_back(static_cast<int>(negative ? -v : v));
            }
            *value = numbers.front();
            numbers.pop_front();
            queue = numbers;
            return kAnswerRead;
        }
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
        switch (step & 7) {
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
                if (answer == kAnswerRead && consoleAnswerOnSameLine() != model.sameLine) {
                    mismatch("whether the number stood on the line before", s);
                }
                if (answer == kAnswerUnreadable && model.refusal != consoleAnswerRefusal()) {
                    mismatch("the refusal", s);
                }
                break;
            }
            case 1:
            case 2: {
                const char key = (step & 7) == 1 ? 'q' : ' ';
                if (consoleKeyPressed(key) != model.keyPressed(key)) {
                    mismatch(key == 'q' ? "the q poll" : "the space poll", s);
                }
                break;
            }
            case 3:
                consoleDropAnswers();
                model.dropAnswers();
                break;
            default: {
                if (model.typingEnded) {
                    break;
                }
                // 1..32 bytes, times 1, 4, 16 or 64.
                const std::size_t wanted = std::size_t{1u + (step >> 3)} << (2 * (step & 3));
                const std::size_t n = std::min(wanted, typed.size() - typedSoFar);
                if (n > 0 &&
                    write(fds[1], typed.data() + typedSoFar, n) != static_cast<ssize_t>(n)) {
                    std::abort();
                }
                model.pipe.append(typed, typedSoFar, n);
                typedSoFar += n;
                break;
            }
        }
        if (consoleQuitRequested() != model.quit) {
            mismatch("the quit request", s);
        }
        if (consoleStopRequested() != model.stopRequested()) {
            mismatch("whether the run is to end", s);
        }
    }
    endTyping();
    setConsoleInputForTesting(-1);
    close(fds[0]);
    return 0;
}
