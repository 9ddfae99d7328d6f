// Whole-program tests of what the operator and the output can do wrong: answers at the address
// prompt that are no address, and standard output closed under the running program.
// posctl-recorded runs on pipes with no tracker, so it stays in identification, retrying, until
// q or a stop signal; the call log shows what the robot was told.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/ChildProgram.h"
#include "tests/support/FileText.h"

namespace {

std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// Every robot stopped and dark, then the link closed: what the exit must send to address 7.
const std::vector<std::string> kExitCalls = {
    "setLeftSpeed 7 0", "setRightSpeed 7 0",      "setRed 7 0",       "setGreen 7 0",
    "setBlue 7 0",      "waitForUpdate 7 100000", "stopCommunication"};

// posctl-recorded as a child on pipes (its errors with its output), in its own working
// directory, logging its robot calls.
class PosctlBadAnswers : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/posctl-answers-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        logPath_ = dir_ + "/calls.log";
        ChildProgram::Options options;
        options.errorsToOutput = true;
        options.env = {"ROBOT_CALL_LOG=" + logPath_};
        options.cwd = dir_;
        options.deadline = std::chrono::seconds(30);
        program_ =
            std::make_unique<ChildProgram>(std::vector<std::string>{POSCTL_RECORDED_PATH}, options);
        ASSERT_TRUE(program_->started());
    }

    void TearDown() override {
        program_.reset();
        std::remove(logPath_.c_str());
        rmdir(dir_.c_str());
    }

    void expectExitCallsLast() const {
        const std::vector<std::string> log = readLines(logPath_);
        ASSERT_GE(log.size(), kExitCalls.size() + 1);
        EXPECT_EQ(log.front(), "startCommunication 1 7");
        const std::vector<std::string> tail(log.end() - kExitCalls.size(), log.end());
        EXPECT_EQ(tail, kExitCalls);
    }

    std::string dir_, logPath_;
    std::unique_ptr<ChildProgram> program_;
};

// Letters, a number beyond the int range in either direction, and addresses that can never be
// bound (0, negative): each gets its message and the question again. Blank lines are passed over
// without a new prompt. Numbers after the address on its line are dropped, so they answer no
// target question; q then ends the run at the first look between two identifications, and the
// robot is stopped.
TEST_F(PosctlBadAnswers, AddressPromptAsksAgainUntilAnAddressIsRead) {
    ASSERT_TRUE(program_->type("abc\n\n   \n99999999999\n-2147483649\n0\n-3\n7 320 240\nq"));
    EXPECT_EQ(program_->waitExit(), 0) << program_->output();
    const std::string& output = program_->output();
    EXPECT_EQ(countOf(output, "Insert the robot0 address: "), 6u) << output;
    const std::string prompt = "\r\nInsert the robot0 address: ";
    const std::string dialogue = "\033[8;40;100t" + prompt + "'abc' is not a whole number\n" +
                                 prompt + "'99999999999' is out of range\n" + prompt +
                                 "'-2147483649' is out of range\n" + prompt +
                                 "robot address must lie in 1..2147483647\n" + prompt +
                                 "robot address must lie in 1..2147483647\n" + prompt;
    EXPECT_EQ(output.substr(0, dialogue.size()), dialogue);
    EXPECT_NE(output.find("robot addr=7, particle id=0\n"), std::string::npos);
    EXPECT_EQ(output.find("target X"), std::string::npos) << output;
    expectExitCallsLast();
}

// The reader of posctl's output goes away (`posctl | tee log` with tee killed): the next write
// raises SIGPIPE, which stops the robot like SIGTERM before the program ends by that signal.
TEST_F(PosctlBadAnswers, AClosedOutputStopsTheRobotAndEndsByItsSignal) {
    ASSERT_TRUE(program_->waitForText("Insert the robot0 address: "));
    // Closed while the program waits for the answer, so its next write is the first to fail.
    program_->closeOutput();
    ASSERT_TRUE(program_->type("7\n"));
    // Ended by SIGPIPE itself, not by an exit with its number.
    EXPECT_EQ(program_->waitExit(), 128 + SIGPIPE);
    EXPECT_EQ(program_->endSignal(), SIGPIPE);
    expectExitCallsLast();
}

}  // namespace
