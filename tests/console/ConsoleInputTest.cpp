// Tests of the console input: answers and key polls read from a pipe in place of standard
// input, the terminal modes on a pseudo-terminal, and a stop signal that arrives while a prompt
// waits.
#include "console/ConsoleInput.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console/StopSignals.h"
#include "console/Utility.h"

namespace {

constexpr int kUntouched = 99;  // what an answer's variable holds before the read

void writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        ASSERT_GT(n, 0);
        done += static_cast<std::size_t>(n);
    }
}

// Standard input replaced by a pipe that the test writes the keystrokes into.
class PipeInput : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(pipe(fds_), 0);
        setConsoleInputForTesting(fds_[0]);
    }
    void TearDown() override {
        setConsoleInputForTesting(STDIN_FILENO);
        close(fds_[0]);
        closeWriter();
    }
    void type(const std::string& bytes) { writeAll(fds_[1], bytes); }
    void closeWriter() {
        if (fds_[1] >= 0) {
            close(fds_[1]);
            fds_[1] = -1;
        }
    }
    int fds_[2] = {-1, -1};
};

// What one read of an answer must give.
struct Read {
    ConsoleAnswer answer;
    int value;            // what the variable holds afterwards
    bool sameLine;        // the number stood on the line of the read before
    std::string refusal;  // for a refused line: the message
};
Read number(int v) {
    return {kAnswerRead, v, false, ""};
}
Read sameLine(int v) {
    return {kAnswerRead, v, true, ""};
}
Read refused(const std::string& why) {
    return {kAnswerUnreadable, kUntouched, false, why};
}
Read ended() {
    return {kAnswerEnded, kUntouched, false, ""};
}

// Writes bytes from a thread, so that more than a pipe holds can be typed before the reads.
std::thread typeInBackground(int fd, std::string bytes) {
    return std::thread([fd, bytes = std::move(bytes)] {
        writeAll(fd, bytes);
        close(fd);
    });
}

TEST_F(PipeInput, AnAnswerIsALineOfWholeNumbersAnythingElseRefusesTheLine) {
    struct Case {
        const char* legend;
        std::string input;  // everything typed; the input ends after it
        std::vector<Read> reads;
        bool quits;  // a q line asked to quit, as the q key does; else the input ended
    };
    const std::string tooLong = "is too long (a line holds at most 4095 characters)";
    const std::string a40 = std::string(40, 'a') + "...";
    const std::vector<Case> cases = {
        {"a number and its line end", "12\n", {number(12), ended()}, false},
        {"blanks around it and a minus sign", "  -7 \t\n", {number(-7), ended()}, false},
        {"a plus sign", "+3\n", {number(3), ended()}, false},
        {"a CR LF line end", "8\r\n", {number(8), ended()}, false},
        {"empty and blank lines are passed over", "\n\r\n\t \n8\n", {number(8), ended()}, false},
        {"leading zeros, and minus zero", "007 -0\n", {number(7), sameLine(0), ended()}, false},
        {"two numbers on a line answer two prompts",
         "320 240\n",
         {number(320), sameLine(240), ended()},
         false},
        {"the next line's number is typed after its prompt",
         "1 2\n3\n",
         {number(1), sameLine(2), number(3), ended()},
         false},
        {"the largest int", "2147483647\n", {number(INT_MAX), ended()}, false},
        {"the smallest int", "-2147483648\n", {number(INT_MIN), ended()}, false},
        {"a fraction refuses the line",
         "1.5\n4\n",
         {refused("'1.5' is not a whole number"), number(4), ended()},
         false},
        {"letters after a number",
         "1abc\n",
         {refused("'1abc' is not a whole number"), ended()},
         false},
        {"a q after a number", "240q\n", {refused("'240q' is not a whole number"), ended()}, false},
        {"one bad word refuses the numbers around it too",
         "12 34 abc 7\n5\n",
         {refused("'abc' is not a whole number"), number(5), ended()},
         false},
        {"the first bad word is named",
         "1 x 2.5\n",
         {refused("'x' is not a whole number"), ended()},
         false},
        {"a sign alone", "-\n", {refused("'-' is not a whole number"), ended()}, false},
        {"a sign after the digits",
         "5-\n",
         {refused("'5-' is not a whole number"), ended()},
         false},
        {"two signs", "+-5\n", {refused("'+-5' is not a whole number"), ended()}, false},
        {"numbers split by a comma",
         "1,2\n",
         {refused("'1,2' is not a whole number"), ended()},
         false},
        {"hexadecimal", "0x10\n", {refused("'0x10' is not a whole number"), ended()}, false},
        {"an exponent", "1e3\n", {refused("'1e3' is not a whole number"), ended()}, false},
        {"one above the int range",
         "2147483648\n6\n",
         {refused("'2147483648' is out of range"), number(6), ended()},
         false},
        {"one below the int range",
         "-2147483649\n",
         {refused("'-2147483649' is out of range"), ended()},
         false},
        {"beyond int and letters: not a number at all",
         "99999999999x\n",
         {refused("'99999999999x' is not a whole number"), ended()},
         false},
        {"a long word is cut in the message",
         std::string(60, '7') + "\n",
         {refused("'" + std::string(40, '7') + "...' is out of range"), ended()},
         false},
        {"control bytes are shown escaped",
         "\x1b]2;PWNED\x07\x1b[31m\n",
         {refused("'\\x1b]2;PWNED\\x07\\x1b[31m' is not a whole number"), ended()},
         false},
        {"a backslash is doubled",
         "a\\b\n",
         {refused("'a\\\\b' is not a whole number"), ended()},
         false},
        {"bytes beyond ASCII are shown in hex",
         "\xc3\xa9\n",
         {refused("'\\xc3\\xa9' is not a whole number"), ended()},
         false},
        {"a zero byte inside a word",
         std::string("1\0 2\n", 5),
         {refused("'1\\x00' is not a whole number"), ended()},
         false},
        {"q alone quits and leaves the rest", "q\n5\n", {ended(), ended()}, true},
        {"Q with blanks around it quits", " Q \t\r\n", {ended()}, true},
        {"q at the end of input without a line end quits too", "q", {ended()}, true},
        {"q with a number is refused",
         "q 5\n",
         {refused("'q' is not a whole number"), ended()},
         false},
        {"qq is refused", "qq\n", {refused("'qq' is not a whole number"), ended()}, false},
        {"a number at the end without a line end", "7", {number(7), ended()}, false},
        {"letters at the end without a line end",
         "x",
         {refused("'x' is not a whole number"), ended()},
         false},
        {"nothing at all", "", {ended()}, false},
        {"only blank lines", "  \n\n", {ended()}, false},
        // The buffer holds 4096 bytes: a line and its line end.
        {"a line of 4095 characters fits",
         "1" + std::string(4094, ' ') + "\n2\n",
         {number(1), number(2), ended()},
         false},
        {"4095 letters are letters",
         std::string(4095, 'a') + "\n",
         {refused("'" + a40 + "' is not a whole number"), ended()},
         false},
        {"a line of 4096 characters is too long",
         "1" + std::string(4095, ' ') + "\n2\n",
         {refused("'1" + std::string(39, ' ') + "...' " + tooLong), number(2), ended()},
         false},
        {"a 1 MB line of letters is refused as a whole",
         std::string(1 << 20, 'a') + "\n5\n",
         {refused("'" + a40 + "' " + tooLong), number(5), ended()},
         false},
        {"a 1 MB line of digits that the input ends",
         std::string(1 << 20, '1'),
         {refused("'" + std::string(40, '1') + "...' " + tooLong), ended()},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        setConsoleInputForTesting(fds[0]);
        std::thread typist = typeInBackground(fds[1], c.input);
        for (std::size_t i = 0; i < c.reads.size(); ++i) {
            SCOPED_TRACE("read " + std::to_string(i));
            const Read& expected = c.reads[i];
            int value = kUntouched;
            EXPECT_EQ(consoleReadInt(&value), expected.answer);
            EXPECT_EQ(value, expected.value);
            if (expected.answer == kAnswerRead) {
                EXPECT_EQ(consoleAnswerOnSameLine(), expected.sameLine);
            }
            if (expected.answer == kAnswerUnreadable) {
                EXPECT_EQ(consoleAnswerRefusal(), expected.refusal);
            }
        }
        typist.join();
        EXPECT_TRUE(consoleStopRequested());
        // Never by a signal.
        EXPECT_EQ(consoleQuitRequested(), c.quits);
        EXPECT_EQ(consoleStopSignal(), 0);
        close(fds[0]);
    }
}

// 1 2 3 answers one prompt; the round ends and drops 2 and 3; the next round reads a new line.
TEST_F(PipeInput, DroppedAnswersAnswerNothing) {
    type("1 2 3\n4 5\n");
    int value = kUntouched;
    ASSERT_EQ(consoleReadInt(&value), kAnswerRead);
    EXPECT_EQ(value, 1);
    consoleDropAnswers();
    ASSERT_EQ(consoleReadInt(&value), kAnswerRead);
    EXPECT_EQ(value, 4);
    EXPECT_FALSE(consoleAnswerOnSameLine());
    ASSERT_EQ(consoleReadInt(&value), kAnswerRead);
    EXPECT_EQ(value, 5);
    EXPECT_TRUE(consoleAnswerOnSameLine());
}

TEST_F(PipeInput, KeyPollsTakeOneKeystrokeAndLeaveTheRestForPrompts) {
    // A step is a key poll ('q' or ' ') with its result, or a read ('#') with the value read.
    struct Step {
        char op;
        int expected;
    };
    struct Case {
        const char* legend;
        const char* input;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"q", "q", {{'q', 1}, {'q', 0}}},
        {"Q counts as q", "Q", {{'q', 1}}},
        {"space", " ", {{' ', 1}, {' ', 0}}},
        {"nothing typed", "", {{'q', 0}, {' ', 0}}},
        {"a space poll leaves the q", "q", {{' ', 0}, {'q', 1}}},
        {"another key before q", "xq", {{'q', 1}, {'q', 0}}},
        {"q after an answer's line end", "12\nq", {{'#', 12}, {'q', 1}}},
        {"a digit before a prompt stays for it", "3q5\n", {{'q', 1}, {'#', 35}}},
        {"q and space in one poll's bytes", "q ", {{'q', 1}, {' ', 1}}},
        {"a held space is one press per keystroke",
         "   ",
         {{' ', 1}, {' ', 1}, {' ', 1}, {' ', 0}}},
        {"a stray key before a prompt spoils that answer's line",
         "x5\n9\n",
         {{'q', 0}, {'#', 0}, {'#', 9}}},
        {"the blank between two numbers of a line is no key",
         "320 240\n",
         {{'#', 320}, {' ', 0}, {'#', 240}}},
        {"a blank after an answer is no key", "240 \n", {{'#', 240}, {' ', 0}}},
        {"a q after an answer is no key", "240q\n", {{'#', 0}, {'q', 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        setConsoleInputForTesting(fds[0]);
        writeAll(fds[1], c.input);
        for (const Step& s : c.steps) {
            if (s.op == '#') {
                int value = 0;  // an unreadable answer leaves it 0
                consoleReadInt(&value);
                EXPECT_EQ(value, s.expected);
            } else {
                EXPECT_EQ(consoleKeyPressed(s.op), s.expected) << "poll for '" << s.op << "'";
            }
        }
        close(fds[1]);
        close(fds[0]);
    }
}

TEST_F(PipeInput, UtilityKeyPollsAreTheConsoleKeyPolls) {
    type("Q ");
    EXPECT_EQ(SpaceKeyPressed(), 1);
    EXPECT_EQ(SpaceKeyPressed(), 0);
    EXPECT_EQ(QKeyPressed(), 1);
    EXPECT_EQ(QKeyPressed(), 0);
}

TEST_F(PipeInput, QAfterAFloodOfOtherKeysIsStillSeen) {
    // 10000 other keys are more than the pending buffer holds.
    type(std::string(10000, 'x') + "q");
    bool seen = false;
    for (int poll = 0; poll < 10 && !seen; ++poll) {
        seen = consoleKeyPressed('q') == 1;
    }
    EXPECT_TRUE(seen);
}

TEST_F(PipeInput, EndOfInputEndsTheRunAtTheNextPromptNotAtAKeyPoll) {
    type("q");
    closeWriter();
    EXPECT_EQ(consoleKeyPressed('q'), 1);
    EXPECT_EQ(consoleKeyPressed('q'), 0);
    // Answers piped in that end during the run loop let the robots finish driving.
    EXPECT_FALSE(consoleStopRequested());
    int value = kUntouched;
    EXPECT_EQ(consoleReadInt(&value), kAnswerEnded);
    EXPECT_EQ(value, kUntouched);
    EXPECT_TRUE(consoleStopRequested());
    EXPECT_EQ(consoleStopSignal(), 0);
}

// The run loop's sleep ends for a keystroke, which the next key poll then sees, and for bytes on
// the other descriptor; input that has ended is no reason to wake, or the loop would spin.
TEST_F(PipeInput, TheWaitEndsForKeysAndTheOtherDescriptorButNotForEndedInput) {
    int other[2];
    ASSERT_EQ(pipe(other), 0);
    EXPECT_FALSE(consoleWaitForInput(other[0], 0)) << "nothing has arrived";

    type("q");
    EXPECT_TRUE(consoleWaitForInput(other[0], 10000));
    EXPECT_EQ(QKeyPressed(), 1);
    EXPECT_FALSE(consoleWaitForInput(other[0], 0)) << "the keystroke was taken, not left ready";

    writeAll(other[1], "x");
    EXPECT_TRUE(consoleWaitForInput(other[0], 10000));
    char sink;
    ASSERT_EQ(read(other[0], &sink, 1), 1);

    closeWriter();
    EXPECT_EQ(QKeyPressed(), 0);  // takes the end of input
    EXPECT_FALSE(consoleWaitForInput(other[0], 0)) << "an ended input is not waited on";
    close(other[0]);
    close(other[1]);
}

TEST_F(PipeInput, AQuitRequestEndsPromptsAtOnceAndLeavesInputAlone) {
    type("5\nq");
    EXPECT_FALSE(consoleStopRequested());
    consoleRequestQuit();
    EXPECT_TRUE(consoleStopRequested());
    int value = kUntouched;
    EXPECT_EQ(consoleReadInt(&value), kAnswerEnded);
    EXPECT_EQ(value, kUntouched);
    // The answer was left unread, and the input is still read: the q after it is seen.
    EXPECT_EQ(consoleKeyPressed('q'), 1);
}

// ---- Terminal modes, on a pseudo-terminal ----

class TerminalInput : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        termios mode{};
        ASSERT_EQ(tcgetattr(slave_, &mode), 0);
        original_ = mode.c_lflag;
        ASSERT_NE(original_ & ICANON, 0u);
        ASSERT_NE(original_ & ECHO, 0u);
        setConsoleInputForTesting(slave_);
    }
    void TearDown() override {
        setConsoleInputForTesting(STDIN_FILENO);
        close(slave_);
        if (master_ >= 0) {
            close(master_);
        }
    }
    // The pseudo-terminal passes bytes on asynchronously: polls until the key comes.
    static bool keySeenSoon(char key) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            if (consoleKeyPressed(key) == 1) {
                return true;
            }
        }
        return false;
    }
    tcflag_t localFlags() const {
        termios mode{};
        tcgetattr(slave_, &mode);
        return mode.c_lflag;
    }
    // Answers a prompt from another thread once the terminal is in line mode (or after a
    // deadline), noting the local flags it saw then.
    std::thread answerInLineMode(const std::string& answer, std::atomic<tcflag_t>* seen) {
        return std::thread([this, answer, seen] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            tcflag_t flags = localFlags();
            while ((flags & ICANON) == 0 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
                flags = localFlags();
            }
            *seen = flags;
            writeAll(master_, answer);
        });
    }
    int master_ = -1;
    int slave_ = -1;
    tcflag_t original_ = 0;
};

TEST_F(TerminalInput, KeyModeForPollsLineModeForPromptsOwnModeAfterRestore) {
    EXPECT_EQ(consoleKeyPressed('q'), 0);
    tcflag_t flags = localFlags();
    EXPECT_EQ(flags & (ICANON | ECHO), 0u) << "key mode: no line editing, no echo";
    EXPECT_NE(flags & ISIG, 0u) << "Ctrl-C must still signal";

    // A single keystroke without a line end is seen in key mode.
    writeAll(master_, "q");
    EXPECT_TRUE(keySeenSoon('q'));

    std::atomic<tcflag_t> duringPrompt{0};
    std::thread operatorThread = answerInLineMode("42\n", &duringPrompt);
    int value = kUntouched;
    EXPECT_EQ(consoleReadInt(&value), kAnswerRead);
    operatorThread.join();
    EXPECT_EQ(value, 42);
    EXPECT_EQ(duringPrompt & (ICANON | ECHO), ICANON | ECHO) << "prompt: line mode with echo";
    EXPECT_EQ(localFlags() & (ICANON | ECHO), 0u) << "back to key mode after the prompt";

    consoleRestoreTerminal();
    EXPECT_EQ(localFlags(), original_);
    consoleRestoreTerminal();
    EXPECT_EQ(localFlags(), original_);
}

TEST_F(TerminalInput, PromptBeforeAnyKeyPollLeavesTheModeAsItWas) {
    std::atomic<tcflag_t> duringPrompt{0};
    std::thread operatorThread = answerInLineMode("-5\n", &duringPrompt);
    int value = kUntouched;
    EXPECT_EQ(consoleReadInt(&value), kAnswerRead);
    operatorThread.join();
    EXPECT_EQ(value, -5);
    EXPECT_EQ(duringPrompt.load(), original_);
    EXPECT_EQ(localFlags(), original_);
}

TEST_F(TerminalInput, KeysTypedInKeyModeStayForThePrompt) {
    EXPECT_EQ(consoleKeyPressed('q'), 0);
    // Once the q is seen, the 7 typed before it is pending too.
    writeAll(master_, "7q");
    ASSERT_TRUE(keySeenSoon('q'));
    std::atomic<tcflag_t> duringPrompt{0};
    std::thread operatorThread = answerInLineMode("5\n", &duringPrompt);
    int value = kUntouched;
    EXPECT_EQ(consoleReadInt(&value), kAnswerRead);
    operatorThread.join();
    EXPECT_EQ(value, 75);
}

TEST_F(TerminalInput, ATerminalThatGoesAwayEndsTheInput) {
    close(master_);
    master_ = -1;
    int value = kUntouched;
    EXPECT_EQ(consoleReadInt(&value), kAnswerEnded);
    EXPECT_EQ(value, kUntouched);
    // Ended as an input ends, with no signal.
    EXPECT_TRUE(consoleStopRequested());
    EXPECT_EQ(consoleStopSignal(), 0);
}

// ---- Signals ----

const int kHandledSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGSEGV, SIGABRT,
                               SIGBUS, SIGFPE,  SIGILL, SIGQUIT, SIGPIPE};

void restoreDefaultHandlers() {
    for (int sig : kHandledSignals) {
        std::signal(sig, SIG_DFL);
    }
}

// Sends sig to the process after delayMs, from the kernel's timer rather than a thread.
timer_t armSignalTimer(int sig, int delayMs) {
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = sig;
    timer_t timer{};
    timer_create(CLOCK_MONOTONIC, &event, &timer);
    itimerspec when{};
    when.it_value.tv_nsec = static_cast<long>(delayMs) * 1000000L;
    timer_settime(timer, 0, &when, nullptr);
    return timer;
}

TEST_F(PipeInput, AStopSignalEndsAPromptThatWaits) {
    struct Case {
        const char* legend;
        int sig;
        bool toOtherThread;  // delivered to a thread other than the one waiting at the prompt
    };
    const Case cases[] = {
        {"Ctrl-C", SIGINT, false},
        {"SIGTERM", SIGTERM, false},
        {"terminal hang-up", SIGHUP, false},
        {"SIGTERM taken by another thread", SIGTERM, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        setConsoleInputForTesting(fds_[0]);
        consoleInstallSignalHandlers();
        type("1");  // half an answer: the read must wait for more
        int value = kUntouched;
        ConsoleAnswer answer;
        if (c.toOtherThread) {
            sigset_t only;
            sigemptyset(&only);
            sigaddset(&only, c.sig);
            pthread_sigmask(SIG_BLOCK, &only, nullptr);
            std::thread sender([&] {
                pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
                kill(getpid(), c.sig);
            });
            answer = consoleReadInt(&value);
            sender.join();
            pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        } else {
            timer_t timer = armSignalTimer(c.sig, 50);
            answer = consoleReadInt(&value);
            timer_delete(timer);
        }
        EXPECT_EQ(answer, kAnswerEnded);
        EXPECT_EQ(value, kUntouched);
        EXPECT_EQ(consoleStopSignal(), c.sig);
        EXPECT_TRUE(consoleStopRequested());
        EXPECT_FALSE(consoleQuitRequested());
        // Later prompts end at once too.
        EXPECT_EQ(consoleReadInt(&value), kAnswerEnded);
        restoreDefaultHandlers();
    }
}

// ---- A second source of answers ----

// An answer source the test fills: numbers handed over at the next call, readable through an
// eventfd-like pipe while they wait.
struct ScriptedSource {
    std::mutex mutex;  // waiting is filled by the test's threads
    int fds[2] = {-1, -1};
    std::vector<int> waiting;
    int calls = 0;
};
ScriptedSource* source = nullptr;
int takeScripted(int* numbers, int max) {
    std::lock_guard<std::mutex> lock(source->mutex);
    ++source->calls;
    char drained[16];
    while (read(source->fds[0], drained, sizeof drained) > 0) {
    }
    const int n = std::min(max, static_cast<int>(source->waiting.size()));
    for (int i = 0; i < n; ++i) {
        numbers[i] = source->waiting[static_cast<std::size_t>(i)];
    }
    source->waiting.clear();
    return n;
}

class SourceInput : public PipeInput {
  protected:
    void SetUp() override {
        PipeInput::SetUp();
        ASSERT_EQ(pipe2(source_.fds, O_NONBLOCK), 0);
        source = &source_;
        consoleSetAnswerSource(source_.fds[0], takeScripted, "the view");
    }
    void TearDown() override {
        consoleSetAnswerSource(-1, nullptr, nullptr);
        source = nullptr;
        close(source_.fds[0]);
        close(source_.fds[1]);
        PipeInput::TearDown();
    }
    // Hands numbers to the source from another thread after a while, as a click would.
    // With wake false nothing is written to the source's fd.
    std::thread giveLater(std::vector<int> numbers, int afterMs, bool wake = true) {
        return std::thread([this, numbers, afterMs, wake] {
            std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
            std::lock_guard<std::mutex> lock(source_.mutex);
            source_.waiting = numbers;
            if (wake) {
                writeAll(source_.fds[1], "!");
            }
        });
    }
    ScriptedSource source_;
};

TEST_F(SourceInput, TheSourceAnswersAWaitingPromptAndSaysSo) {
    std::thread click = giveLater({120, 200}, 50);
    int value = kUntouched;
    ASSERT_EQ(consoleReadInt(&value), kAnswerRead);
    click.join();
    EXPECT_EQ(value, 120);
    EXPECT_STREQ(consoleAnswerSourceName(), "the view");
    // The second number answers the next prompt, still as the source's.
    ASSERT_EQ(consoleReadInt(&value), kAnswerRead);
    EXPECT_EQ(value, 200);
    EXPECT_TRUE(consoleAnswerOnSameLine());
    EXPECT_STREQ(consoleAnswerSourceName(), "the view");
    // Then a typed answer is the operator's again, queued numbers of its line too.
    type("7 8\n");
    ASSERT_EQ(consoleReadInt(&value), kAnswerRead);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(consoleAnswerSourceName(), nullptr);
    ASSERT_EQ(consoleReadInt(&value), kAnswerRead);
    EXPECT_EQ(value, 8);
    EXPECT_EQ(consoleAnswerSourceName(), nullptr);
}

TEST_F(SourceInput, ATypedLineThatIsThereFirstWinsAndHalfALineStaysForLater) {
    // A whole line waiting is read before the source is asked.
    source_.waiting = {1, 2};
    type("5\n");
    int value = kUntouched;
    ASSERT_EQ(consoleReadInt(&value), kAnswerRead);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(consoleAnswerSourceName(), nullptr);
    EXPECT_EQ(source_.calls, 0) << "asked although a line was there";
    // Half a typed line does not hold the source up, and is finished for the next prompt.
    consoleDropAnswers();
    source_.waiting = {};
    type("6");
    std::thread click = giveLater({9}, 30);
    ASSERT_EQ(consoleReadInt(&value), kAnswerRead);
    click.join();
    EXPECT_EQ(value, 9);
    type("3\n");
    ASSERT_EQ(consoleReadInt(&value), kAnswerRead);
    EXPECT_EQ(value, 63);
    EXPECT_EQ(consoleAnswerSourceName(), nullptr);
}

TEST_F(SourceInput, TheSourceIsAskedAgainWithoutAWakeUp) {
    // A source whose fd never turns readable is still asked while the prompt waits, so it can
    // answer, or refresh what it shows, on its own.
    std::thread click = giveLater({4}, 150, false);
    int value = kUntouched;
    ASSERT_EQ(consoleReadInt(&value), kAnswerRead);
    click.join();
    EXPECT_EQ(value, 4);
    EXPECT_STREQ(consoleAnswerSourceName(), "the view");
}

TEST_F(SourceInput, EndOfInputAndStopsStillEndThePrompt) {
    closeWriter();
    int value = kUntouched;
    EXPECT_EQ(consoleReadInt(&value), kAnswerEnded);
    EXPECT_EQ(value, kUntouched);
}

}  // namespace
