// Whole-program tests of what the operator and the output can do wrong: answers at the address
// prompt that are no address, and standard output closed under the running program.
// posctl-recorded runs on pipes with no tracker, so it stays in identification, retrying, until
// q or a stop signal; the call log shows what the robot was told.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(30);

std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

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

// posctl-recorded as a child on pipes, in its own working directory, logging its robot calls.
class PosctlBadAnswers : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/posctl-answers-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        logPath_ = dir_ + "/calls.log";
        int in[2], out[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        const std::string env = "ROBOT_CALL_LOG=" + logPath_;
        char* envp[] = {const_cast<char*>(env.c_str()), nullptr};
        char* argv[] = {const_cast<char*>(POSCTL_RECORDED_PATH), nullptr};
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            dup2(out[1], STDERR_FILENO);
            if (chdir(dir_.c_str()) == 0) {
                execve(argv[0], argv, envp);
            }
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }

    void TearDown() override {
        if (!exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        closeFd(input_);
        closeFd(output_);
        std::remove(logPath_.c_str());
        rmdir(dir_.c_str());
    }

    static void closeFd(int& fd) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }

    void type(const std::string& keys) {
        ASSERT_EQ(write(input_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    // Takes what the program has written within waitMs [ms].
    void gather(int waitMs) {
        if (output_ < 0) {
            return;
        }
        pollfd p{output_, POLLIN, 0};
        if (poll(&p, 1, waitMs) == 1) {
            char buffer[4096];
            const ssize_t n = read(output_, buffer, sizeof buffer);
            if (n > 0) {
                output_text_.append(buffer, static_cast<std::size_t>(n));
            }
        }
    }

    bool waitForOutput(const std::string& text) {
        const auto deadline = Clock::now() + kDeadline;
        while (output_text_.find(text) == std::string::npos && Clock::now() < deadline) {
            gather(10);
        }
        return output_text_.find(text) != std::string::npos;
    }

    // The exit status as waitpid gives it, or -1 when the program has not ended in time.
    int waitForExit() {
        const auto deadline = Clock::now() + kDeadline;
        while (Clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                gather(0);
                return status;
            }
            gather(10);
        }
        return -1;
    }

    void expectExitCallsLast() const {
        const std::vector<std::string> log = readLines(logPath_);
        ASSERT_GE(log.size(), kExitCalls.size() + 1);
        EXPECT_EQ(log.front(), "startCommunication 1 7");
        const std::vector<std::string> tail(log.end() - kExitCalls.size(), log.end());
        EXPECT_EQ(tail, kExitCalls);
    }

    std::string dir_, logPath_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int input_ = -1, output_ = -1;
    std::string output_text_;
};

// Letters, a number beyond the int range in either direction, and addresses that can never be
// bound (0, negative): each gets its message and the question again. Blank lines are passed over
// without a new prompt. Numbers after the address on its line are dropped, so they answer no
// target question; q then ends the run at the first look between two identifications, and the
// robot is stopped.
TEST_F(PosctlBadAnswers, AddressPromptAsksAgainUntilAnAddressIsRead) {
    type("abc\n\n   \n99999999999\n-2147483649\n0\n-3\n7 320 240\nq");
    const int status = waitForExit();
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << output_text_;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(countOf(output_text_, "Insert the robot0 address: "), 6u) << output_text_;
    const std::string prompt = "\r\nInsert the robot0 address: ";
    const std::string dialogue = "\033[8;40;100t" + prompt + "'abc' is not a whole number\n" +
                                 prompt + "'99999999999' is out of range\n" + prompt +
                                 "'-2147483649' is out of range\n" + prompt +
                                 "robot address must lie in 1..2147483647\n" + prompt +
                                 "robot address must lie in 1..2147483647\n" + prompt;
    EXPECT_EQ(output_text_.substr(0, dialogue.size()), dialogue);
    EXPECT_NE(output_text_.find("robot addr=7, particle id=0\n"), std::string::npos);
    EXPECT_EQ(output_text_.find("target X"), std::string::npos) << output_text_;
    expectExitCallsLast();
}

// The reader of posctl's output goes away (`posctl | tee log` with tee killed): the next write
// raises SIGPIPE, which stops the robot like SIGTERM before the program ends by that signal.
TEST_F(PosctlBadAnswers, AClosedOutputStopsTheRobotAndEndsByItsSignal) {
    ASSERT_TRUE(waitForOutput("Insert the robot0 address: "));
    // Closed while the program waits for the answer, so its next write is the first to fail.
    closeFd(output_);
    type("7\n");
    const int status = waitForExit();
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGPIPE);
    expectExitCallsLast();
}

}  // namespace
