// Whole-program tests: posctl-recorded (posctl over a robot library that logs every call) runs
// as a child process on a pseudo-terminal or on pipes, against a scripted tracker on 127.0.0.1
// port 3000. The tracker sweeps the robot's particle while the call log shows the robot turning
// on the spot and holds it still otherwise, so identification and calibration succeed with
// known numbers. The tests answer the prompts, end the run with q or Ctrl-C, and check the
// output, the library calls, the exit status and the terminal's mode.
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/ChildProgram.h"
#include "tests/support/FileText.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/NmeaSentence.h"

namespace {

constexpr int kTrackerPort = 3000;
constexpr int kFramePeriodMs = 20;  // [ms] 50 frames a second
constexpr double kRestX = 300.0;    // [px] where the particle stands
constexpr double kRestY = 200.0;    // [px]
constexpr auto kDeadline = std::chrono::seconds(30);
// The run loop redraws the status block for every chunk the tracker sends: past a few
// megabytes only the start of the output is kept, which holds everything the tests look for.
constexpr std::size_t kKeptOutput = 4 << 20;

// The tracker: a frame every 20 ms. While the latest wheel commands in the call log are -20 left
// and +20 right, particle 0 sweeps x between 300 and 330, each extreme held for two frames so that
// a chunk holding two frames cannot hide it; otherwise it stands where it is.
class ScriptedTracker {
  public:
    explicit ScriptedTracker(std::string logPath)
        : logPath_(std::move(logPath)), server_(kTrackerPort) {}
    bool ok() const { return server_.ok(); }
    void start() {
        server_.startStreaming([this] { return nextFrame(); }, kFramePeriodMs);
    }
    void stop() { server_.stopStreaming(); }

  private:
    void followLog() {
        std::ifstream in(logPath_);
        in.seekg(static_cast<std::streamoff>(logOffset_));
        for (std::string line; std::getline(in, line);) {
            if (in.eof()) {
                break;  // a line still being written
            }
            logOffset_ += line.size() + 1;
            int address = 0;
            int speed = 0;
            if (std::sscanf(line.c_str(), "setLeftSpeed %d %d", &address, &speed) == 2) {
                left_ = speed;
            } else if (std::sscanf(line.c_str(), "setRightSpeed %d %d", &address, &speed) == 2) {
                right_ = speed;
            }
        }
    }

    std::string nextFrame() {
        followLog();
        const bool turning = left_ == -20 && right_ == 20;
        if (turning) {
            // [px] from the rest point: 300, 300, 310, 320, 330, 330, 320, 310, then again.
            static const double kSteps[] = {0, 0, 10, 20, 30, 30, 20, 10};
            x_ = kRestX + kSteps[sweepStep_ % 8];
            ++sweepStep_;
        } else {
            sweepStep_ = 0;
        }
        ++frame_;
        char particle[64];
        std::snprintf(particle, sizeof particle, "PARTICLE,0,%.2f,%.2f", x_, kRestY);
        return nmea("STEP_START") + nmea("FRAMENUMBER," + std::to_string(frame_)) + nmea(particle) +
               nmea("STEP_STOP");
    }

    std::string logPath_;
    LoopbackServer server_;
    std::size_t logOffset_ = 0;
    int left_ = 0, right_ = 0;  // [wheel units] latest commands seen in the log
    unsigned sweepStep_ = 0;
    int frame_ = 0;
    double x_ = kRestX;  // [px]
};

// posctl-recorded as a child process in dir, on a terminal or on pipes (its errors with its
// output, CR LF read as LF), logging its robot calls to logPath.
std::unique_ptr<ChildProgram> startProgram(ChildProgram::Console console, const std::string& dir,
                                           const std::string& logPath) {
    ChildProgram::Options options;
    options.console = console;
    options.errorsToOutput = true;
    options.dropCarriageReturns = true;
    options.env = {"ROBOT_CALL_LOG=" + logPath};
    options.cwd = dir;
    options.deadline = kDeadline;
    options.keptOutput = kKeptOutput;
    return std::make_unique<ChildProgram>(std::vector<std::string>{POSCTL_RECORDED_PATH}, options);
}

// The calls of start-up: the link opened for address 5, one identification that binds it to
// particle 0, and the calibration turn.
const std::vector<std::string> kStartupCalls = {
    "startCommunication 1 5",
    // identification: preparation
    "turnOnBackIR 5", "disableObstacleAvoidance 5", "setLeftSpeed 5 0", "setRightSpeed 5 0",
    "waitForUpdate 5 100000",
    // identification: the turn and the stop
    "setLeftSpeed 5 -20", "setRightSpeed 5 20", "waitForUpdate 5 100000", "setLeftSpeed 5 0",
    "setRightSpeed 5 0", "waitForUpdate 5 100000",
    // identification: binding
    "setRobotAddresses 1 5", "turnOnBackIR 5", "waitForUpdate 5 100000",
    // calibration: the turn and the stop
    "setLeftSpeed 5 -20", "setRightSpeed 5 20", "turnOnBackIR 5", "waitForUpdate 5 100000",
    "setLeftSpeed 5 0", "setRightSpeed 5 0", "waitForUpdate 5 100000"};

// Every robot stopped and dark, then the link closed.
const std::vector<std::string> kExitCalls = {
    "setLeftSpeed 5 0", "setRightSpeed 5 0",      "setRed 5 0",       "setGreen 5 0",
    "setBlue 5 0",      "waitForUpdate 5 100000", "stopCommunication"};

// The calls of one control cycle, by function, in order.
const std::vector<std::string> kCycleCalls = {"setRed",
                                              "setLeftSpeed",
                                              "setRightSpeed",
                                              "getAllProximity",
                                              "getBatteryPercent",
                                              "getOdomTheta",
                                              "disableObstacleAvoidance"};

std::string functionOf(const std::string& call) {
    return call.substr(0, call.find(' '));
}

// The output's lines and prompts from start-up to the status block, in order. The particle
// sweeps 30 px in x and none in y, so: diameter 30 px, 4.5 cm / 30 px = 0.15 cm/px, radius 15;
// thresholds 0 cm and 100 cm / 0.15 = 666.666667 px; speed factor (50 - 20) / 666.67 = 0.045.
const std::vector<std::string> kStartupOutput = {
    "Insert the robot0 address: ",
    "robot addr=5, particle id=0\n",
    "robot 0\n",
    "particle of robot 0 = 0 (diff=30.000000)\n",
    "robot addr=5, particle id=0\n",
    "delta x = 30.000000\n",
    "delta y = 0.000000\n",
    "pixel to cm factor = 0.150000\n",
    "radius=15.000000\n",
    "low speed thr=0.000000\n",
    "high speed thr=666.666667\n",
    "speed factor = 0.045000\n",
    "target X for robot 5: ",
    "target Y for robot 5: ",
    "Robot: id=   0, address=   5, x=",
    "Target: x= 600, y= 400, dist=",
    "q=quit, space=reinit\n",
};

class PosctlProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/posctl-program-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        logPath_ = dir_ + "/calls.log";
        tracker_ = std::make_unique<ScriptedTracker>(logPath_);
        ASSERT_TRUE(tracker_->ok()) << "port 3000 is taken";
        tracker_->start();
    }
    void TearDown() override {
        tracker_->stop();
        std::remove(logPath_.c_str());
        rmdir(dir_.c_str());
    }

    // Answers the three prompts and waits until the run loop has shown its status and sent at
    // least one control cycle.
    void answerPromptsUntilRunning(ChildProgram& run) {
        ASSERT_TRUE(run.started());
        ASSERT_TRUE(run.waitForText("Insert the robot0 address: "));
        ASSERT_TRUE(run.type("5\n"));
        ASSERT_TRUE(run.waitForText("target X for robot 5: ")) << run.output();
        ASSERT_TRUE(run.type("600\n"));
        ASSERT_TRUE(run.waitForText("target Y for robot 5: ")) << run.output();
        ASSERT_TRUE(run.type("400\n"));
        ASSERT_TRUE(run.waitForText("q=quit, space=reinit\n")) << run.output();
        ASSERT_TRUE(run.waitUntil([&] { return logHas("getOdomTheta 5"); }));
    }

    bool logHas(const std::string& call) const {
        for (const std::string& line : readLines(logPath_)) {
            if (line == call) {
                return true;
            }
        }
        return false;
    }

    void expectStartupOutput(const std::string& output) const {
        std::size_t at = 0;
        for (const std::string& text : kStartupOutput) {
            const std::size_t found = output.find(text, at);
            ASSERT_NE(found, std::string::npos)
                << "missing, in order: \"" << text << "\"\n--- output ---\n"
                << output.substr(0, 4000);
            at = found + text.size();
        }
    }

    // Start-up's calls, then only whole control cycles (the first LED level 1), then the exit.
    void expectCallLog() const {
        const std::vector<std::string> log = readLines(logPath_);
        ASSERT_GE(log.size(), kStartupCalls.size() + kCycleCalls.size() + kExitCalls.size());
        for (std::size_t i = 0; i < kStartupCalls.size(); ++i) {
            ASSERT_EQ(log[i], kStartupCalls[i]) << "start-up call " << i;
        }
        const std::size_t exitAt = log.size() - kExitCalls.size();
        for (std::size_t i = 0; i < kExitCalls.size(); ++i) {
            EXPECT_EQ(log[exitAt + i], kExitCalls[i]) << "exit call " << i;
        }
        const std::size_t cycles = exitAt - kStartupCalls.size();
        EXPECT_EQ(cycles % kCycleCalls.size(), 0u) << "control cycles must be whole";
        EXPECT_GE(cycles, kCycleCalls.size());
        for (std::size_t i = kStartupCalls.size(); i < exitAt; ++i) {
            const std::size_t step = (i - kStartupCalls.size()) % kCycleCalls.size();
            EXPECT_EQ(functionOf(log[i]), kCycleCalls[step]) << "call " << i << ": " << log[i];
            EXPECT_EQ(log[i].find(" 5"), functionOf(log[i]).size()) << "address 5: " << log[i];
        }
        EXPECT_EQ(log[kStartupCalls.size()], "setRed 5 1");
    }

    std::string dir_;
    std::string logPath_;
    std::unique_ptr<ScriptedTracker> tracker_;
};

TEST_F(PosctlProgram, OnATerminalQStopsTheRobotAndGivesTheTerminalBack) {
    const auto run = startProgram(ChildProgram::Console::kTerminal, dir_, logPath_);
    answerPromptsUntilRunning(*run);
    // The first key poll, right after the first status block, switches the mode.
    run->waitUntil([&] { return (run->terminalMode().c_lflag & ICANON) == 0; });
    const tcflag_t keyMode = run->terminalMode().c_lflag;
    EXPECT_EQ(keyMode & (ICANON | ECHO), 0u) << "the run loop reads keys unechoed";
    EXPECT_NE(keyMode & ISIG, 0u);
    ASSERT_TRUE(run->type("q"));
    EXPECT_EQ(run->waitExit(), 0);
    EXPECT_EQ(run->terminalMode().c_lflag, run->initialTerminalMode().c_lflag);
    expectStartupOutput(run->output());
    expectCallLog();
}

TEST_F(PosctlProgram, FromPipesQStopsTheRobot) {
    const auto run = startProgram(ChildProgram::Console::kPipes, dir_, logPath_);
    answerPromptsUntilRunning(*run);
    ASSERT_TRUE(run->type("q"));
    EXPECT_EQ(run->waitExit(), 0);
    expectStartupOutput(run->output());
    expectCallLog();
}

TEST_F(PosctlProgram, CtrlCInTheRunLoopStillStopsTheRobot) {
    const auto run = startProgram(ChildProgram::Console::kTerminal, dir_, logPath_);
    answerPromptsUntilRunning(*run);
    ASSERT_TRUE(run->type("\x03"));  // the terminal turns Ctrl-C into SIGINT
    // Killed by SIGINT itself, which the shell reports as 128 + 2 = 130.
    EXPECT_EQ(run->waitExit(), 128 + SIGINT);
    EXPECT_EQ(run->endSignal(), SIGINT);
    EXPECT_EQ(run->terminalMode().c_lflag, run->initialTerminalMode().c_lflag);
    expectCallLog();
}

TEST_F(PosctlProgram, EndOfInputAtTheAddressPromptEndsWithNothingStarted) {
    const auto run = startProgram(ChildProgram::Console::kPipes, dir_, logPath_);
    ASSERT_TRUE(run->started());
    const std::string prompt = "\nInsert the robot0 address: ";
    ASSERT_TRUE(run->waitForText(prompt));
    // An unreadable answer asks again; then the input ends.
    ASSERT_TRUE(run->type("five\n"));
    ASSERT_TRUE(run->waitForText(prompt, prompt.size())) << run->output();
    run->closeInput();
    EXPECT_EQ(run->waitExit(), 0);
    EXPECT_TRUE(readLines(logPath_).empty()) << "no robot library call";
}

}  // namespace
