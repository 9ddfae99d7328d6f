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
#include <ostream>
#include <string>
#include <thread>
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
    ScriptedTracker(std::string logPath, int port) : logPath_(std::move(logPath)), server_(port) {}
    bool ok() const { return server_.ok(); }
    int port() const { return server_.port(); }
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

// posctl-recorded as a child process in dir with the arguments given, on a terminal or on pipes
// (its errors with its output, CR LF read as LF), logging its robot calls to logPath.
std::unique_ptr<ChildProgram> startProgram(ChildProgram::Console console, const std::string& dir,
                                           const std::string& logPath,
                                           const std::vector<std::string>& args = {}) {
    ChildProgram::Options options;
    options.console = console;
    options.errorsToOutput = true;
    options.dropCarriageReturns = true;
    options.env = {"ROBOT_CALL_LOG=" + logPath};
    options.cwd = dir;
    options.deadline = kDeadline;
    options.keptOutput = kKeptOutput;
    std::vector<std::string> argv = {POSCTL_RECORDED_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ChildProgram>(argv, options);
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
        tracker_ = std::make_unique<ScriptedTracker>(logPath_, trackerPort_);
        ASSERT_TRUE(tracker_->ok()) << "port " << trackerPort_ << " is taken";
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
    int trackerPort_ = kTrackerPort;  // where the tracker listens; 0 picks a free port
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

// Answers piped in and then ended, with a tracker nobody reaches: the binding can never succeed
// and no q can come, so after three failed attempts the run ends with a message, the robot
// stopped as on every way out, and exit status 1.
TEST_F(PosctlProgram, EndOfInputWhileTheBindingKeepsFailingEndsWithStatusOne) {
    // Nothing listens on port 1 of loopback.
    const auto run =
        startProgram(ChildProgram::Console::kPipes, dir_, logPath_, {"--tracker", "127.0.0.1:1"});
    ASSERT_TRUE(run->started());
    ASSERT_TRUE(run->waitForText("Insert the robot0 address: "));
    ASSERT_TRUE(run->type("5\n"));
    run->closeInput();
    EXPECT_EQ(run->waitExit(), 1) << run->output();
    const std::string& out = run->output();
    EXPECT_NE(out.find("the binding failed 3 times after the input ended, and no q can come: "
                       "ending the run\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("target X"), std::string::npos);
    const std::vector<std::string> log = readLines(logPath_);
    ASSERT_GE(log.size(), kExitCalls.size());
    EXPECT_EQ(std::vector<std::string>(log.end() - static_cast<long>(kExitCalls.size()), log.end()),
              kExitCalls);
}

// With options, on a free port that posctl is given with --tracker.
class PosctlProgramOptions : public PosctlProgram {
  protected:
    PosctlProgramOptions() { trackerPort_ = 0; }

    std::vector<std::string> withTracker(std::vector<std::string> options) const {
        options.insert(options.end(),
                       {"--tracker", "127.0.0.1:" + std::to_string(tracker_->port())});
        return options;
    }

    // Ends the run as SIGTERM does and checks that the robots at these addresses were stopped.
    void stopAndExpectStopped(ChildProgram& run, const std::vector<int>& addresses) {
        run.signal(SIGTERM);
        EXPECT_EQ(run.waitExit(), 128 + SIGTERM);
        EXPECT_EQ(run.endSignal(), SIGTERM);
        std::vector<std::string> exitCalls;
        for (const int a : addresses) {
            const std::string s = " " + std::to_string(a);
            exitCalls.insert(
                exitCalls.end(),
                {"setLeftSpeed" + s + " 0", "setRightSpeed" + s + " 0", "setRed" + s + " 0",
                 "setGreen" + s + " 0", "setBlue" + s + " 0", "waitForUpdate" + s + " 100000"});
        }
        exitCalls.push_back("stopCommunication");
        const std::vector<std::string> log = readLines(logPath_);
        ASSERT_GE(log.size(), exitCalls.size());
        EXPECT_EQ(
            std::vector<std::string>(log.end() - static_cast<long>(exitCalls.size()), log.end()),
            exitCalls);
    }
};

struct OptionsCase {
    const char* legend;
    std::vector<std::string> options;
    bool arrivedAtOnce;
    const char* traceFile;  // nullptr: no trace
};

void PrintTo(const OptionsCase& c, std::ostream* os) {
    *os << c.legend;
}

class PosctlOptionsRun : public PosctlProgramOptions,
                         public ::testing::WithParamInterface<OptionsCase> {};

// --address skips the address prompt, --arrival sets the arrival distance, --trace-file names the
// trace. The particle rests at (300, 200), the robot's centre 15 px ahead of it; the target
// (600, 400) lies about 350 px away: far with the default 55 px, already reached with 500 px, so
// the first control cycle stops the robot.
TEST_P(PosctlOptionsRun, OptionsReachTheRun) {
    const OptionsCase& c = GetParam();
    {
        const auto run =
            startProgram(ChildProgram::Console::kPipes, dir_, logPath_, withTracker(c.options));
        ASSERT_TRUE(run->waitForText("target X for robot 5: ")) << run->output();
        ASSERT_TRUE(run->type("600\n400\n"));
        ASSERT_TRUE(run->waitForText("q=quit, space=reinit\n")) << run->output();
        EXPECT_TRUE(run->waitUntil([&] { return logHas("getOdomTheta 5"); }));
        stopAndExpectStopped(*run, {5});
        EXPECT_EQ(run->output().find("Insert the robot"), std::string::npos) << run->output();
    }
    const std::vector<std::string> log = readLines(logPath_);
    ASSERT_GE(log.size(), kStartupCalls.size() + 3);
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + kStartupCalls.size()),
              kStartupCalls);
    // The first control cycle: the LED, then the wheels.
    const std::size_t cycle = kStartupCalls.size();
    EXPECT_EQ(log[cycle], "setRed 5 1");
    const bool stopped =
        log[cycle + 1] == "setLeftSpeed 5 0" && log[cycle + 2] == "setRightSpeed 5 0";
    EXPECT_EQ(stopped, c.arrivedAtOnce) << log[cycle + 1] << ", " << log[cycle + 2];

    const std::string defaultTrace = dir_ + "/logFile.csv";
    const std::string trace = c.traceFile != nullptr ? dir_ + "/" + c.traceFile : defaultTrace;
    std::ifstream in(trace);
    std::string header;
    EXPECT_EQ(static_cast<bool>(std::getline(in, header)), c.traceFile != nullptr);
    if (c.traceFile != nullptr) {
        EXPECT_EQ(header,
                  "id,robX,robY,robTheta,targetX,targetY,targetDist,rotToTarget,l,r,halted");
        EXPECT_NE(access(defaultTrace.c_str(), F_OK), 0) << "logFile.csv written all the same";
    }
    std::remove(trace.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Options, PosctlOptionsRun,
    ::testing::Values(
        OptionsCase{"address", {"--address", "5"}, false, nullptr},
        OptionsCase{"arrival_500", {"--address", "5", "--arrival", "500"}, true, nullptr},
        OptionsCase{
            "trace_file", {"--address", "5", "--trace-file", "run 1.csv"}, false, "run 1.csv"}),
    [](const ::testing::TestParamInfo<OptionsCase>& info) { return info.param.legend; });

// --robots 2 asks two addresses with the same prompt as one robot, and both reach the robot link
// and are stopped at the end.
TEST_F(PosctlProgramOptions, RobotsAsksEveryAddress) {
    const auto run = startProgram(ChildProgram::Console::kTerminal, dir_, logPath_,
                                  withTracker({"--robots", "2"}));
    ASSERT_TRUE(run->waitForText("\nInsert the robot0 address: ")) << run->output();
    ASSERT_TRUE(run->type("5\n"));
    ASSERT_TRUE(run->waitForText("\nInsert the robot1 address: ")) << run->output();
    ASSERT_TRUE(run->type("6\n"));
    ASSERT_TRUE(run->waitUntil([&] { return logHas("startCommunication 2 5 6"); }));
    stopAndExpectStopped(*run, {5, 6});
    EXPECT_EQ(run->terminalMode().c_lflag, run->initialTerminalMode().c_lflag);
}

// Answer lines at the prompts, typed in turn into one run on a terminal. Each row types its
// line with Enter once the program waits, and names what must then come, in order: messages,
// the status block's target once a round is answered, and last the prompt that waits for the
// next row (the same question again, or the next one); nothing may follow that prompt. After
// the binding no row may start an identification: no identification line in its output and, at
// the end, only the two turns of start-up (identification and calibration) in the call log. The
// particle stands at (300, 200) and the robot's centre within 15 px of it, so targets near it
// are reached at once and the next round of prompts comes without waiting.
TEST_F(PosctlProgram, AnswerLinesAtThePromptsOnATerminal) {
    const std::string A = "\nInsert the robot0 address: ";
    const std::string X = "target X for robot 5: ";
    const std::string Y = "target Y for robot 5: ";
    struct Row {
        const char* legend;
        std::string line;
        std::vector<std::string> then;
        bool binds = false;  // the address is taken, so the robot is identified and calibrated
    };
    const std::string letters40 = "'" + std::string(40, 'a') + "...' is ";
    const std::vector<Row> rows = {
        {"a fraction at the address", "1.5", {"'1.5' is not a whole number\n", A}},
        {"letters after a number at the address", "1abc", {"'1abc' is not a whole number\n", A}},
        {"address 0 can never be bound", "0", {"robot address must lie in 1..2147483647\n", A}},
        {"a negative address", "-5", {"robot address must lie in 1..2147483647\n", A}},
        {"an address beyond int", "99999999999", {"'99999999999' is out of range\n", A}},
        {"targets typed with the address answer no target question",
         "5 320 240",
         {"robot addr=5, particle id=0\n", "speed factor = 0.045000\n", X},
         true},
        {"letters at X", "abc", {"'abc' is not a whole number\n", X}},
        {"a number beyond int at X", "99999999999", {"'99999999999' is out of range\n", X}},
        {"a 1 MB line of letters at X", std::string(1 << 20, 'a'), {letters40, X}},
        {"a fraction at X: the .5 answers nothing", "1.5", {"'1.5' is not a whole number\n", X}},
        {"X beyond the image", "640", {"target X must lie in 0..639\n", X}},
        {"Y on X's line beyond the image",
         "310 480",
         {Y + "480\n", "target Y must lie in 0..479\n", Y}},
        {"a q after Y's number", "220q", {"'220q' is not a whole number\n", Y}},
        {"a blank after Y's number is no space key", "220 ", {"Target: x= 310, y= 220", X}},
        {"X and Y on one line", "300 210", {Y + "210\n", "Target: x= 300, y= 210", X}},
        {"a number beyond the round is dropped",
         "310 220 7",
         {Y + "220\n", "Target: x= 310, y= 220", X}},
        {"blanks around a number", " \t310\t ", {Y}},
    };

    const auto run = startProgram(ChildProgram::Console::kTerminal, dir_, logPath_);
    ASSERT_TRUE(run->started());
    ASSERT_TRUE(run->waitForText(A));
    std::size_t at = run->output().size();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        ASSERT_TRUE(run->type(row.line + "\r"));
        std::size_t from = at;
        for (const std::string& text : row.then) {
            ASSERT_TRUE(run->waitForText(text, from))
                << "missing: \"" << text << "\"\n--- output ---\n"
                << run->output().substr(at, 4000);
            from = run->output().find(text, from) + text.size();
        }
        // The last prompt waits: nothing comes after it.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        run->readAvailable();
        const std::string& output = run->output();
        EXPECT_EQ(output.substr(from), "") << "after the prompt";
        if (!row.binds) {
            EXPECT_EQ(output.find("robot 0\n", at), std::string::npos) << "identified again";
        }
        at = output.size();
    }
    // A q line quits as the q key does: robot stopped, link closed, status 0.
    ASSERT_TRUE(run->type(" q \r"));
    ASSERT_EQ(run->waitExit(), 0);
    EXPECT_EQ(run->terminalMode().c_lflag, run->initialTerminalMode().c_lflag);
    const std::vector<std::string> log = readLines(logPath_);
    ASSERT_GE(log.size(), kExitCalls.size());
    EXPECT_EQ(std::vector<std::string>(log.end() - kExitCalls.size(), log.end()), kExitCalls);
    std::size_t turns = 0;
    for (const std::string& call : log) {
        turns += call == "setLeftSpeed 5 -20" ? 1 : 0;
    }
    EXPECT_EQ(turns, 2u) << "identification and calibration turn once each";
}

// Q at the address prompt ends the run before anything starts.
TEST_F(PosctlProgram, AQLineAtTheAddressPromptEndsWithNothingStarted) {
    const auto run = startProgram(ChildProgram::Console::kTerminal, dir_, logPath_);
    ASSERT_TRUE(run->started());
    ASSERT_TRUE(run->waitForText("Insert the robot0 address: "));
    ASSERT_TRUE(run->type("  Q\r"));
    ASSERT_EQ(run->waitExit(), 0);
    EXPECT_EQ(run->terminalMode().c_lflag, run->initialTerminalMode().c_lflag);
    EXPECT_TRUE(readLines(logPath_).empty()) << "no robot library call";
}

}  // namespace
