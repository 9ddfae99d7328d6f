// posctl end to end when things go wrong: a tracker that falls silent and closes mid-run, one
// that comes up late, a robot link nobody answers, a stream with bad checksums, stray bytes and
// sentences cut at random points, and Ctrl-C or SIGTERM in every phase of a run (Ctrl-\ in some).
// The real program runs on a pseudo-terminal against a real arena-sim on the tracker port 3000;
// the arena's ground truth says what the robot truly did, and the terminal's mode is read back
// from the pseudo-terminal once posctl has gone.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/ArenaHarness.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kAddress = 1;

// Generous for a loaded two-core machine.
constexpr double kStartUpTimeoutS = 60.0;  // [s] address prompt to the first target prompt
constexpr int kTargetPeriods = 3;          // target periods allowed for one arrival
constexpr unsigned kFramesBeforeKey = 10;  // frames (1/3 s) of driving before a key or signal
// Frames for the wheels to stop (ten motor time constants of 50 ms), then frames over which the
// robot must stand still.
constexpr unsigned kFramesToSettle = 15;
constexpr unsigned kStillFrames = 10;

constexpr const char* kAddressPrompt = "Insert the robot0 address: ";
constexpr const char* kTargetXPrompt = "target X for robot 1: ";
constexpr const char* kTargetYPrompt = "target Y for robot 1: ";
constexpr const char* kBoundLine = "particle of robot 0 = 0 (diff=";
constexpr const char* kUnboundLine = "robot addr=0, particle id=0\n";
constexpr const char* kUnreachable = "tracker not reachable at 127.0.0.1 port 3000";

// One identification attempt of a robot that never turns: the settle, turn and stop windows
// (0.5 + 1.5 + 0.5 s) and four waitForUpdate calls of at most 100 ms each.
constexpr double kAttemptWindowsS = 2.5;                     // [s]
constexpr double kAttemptMaxS = kAttemptWindowsS + 4 * 0.1;  // [s] 2.9
constexpr double kAttemptSlackS = 1.5;                       // [s] scheduling on a loaded host
constexpr double kStartDelayS = 5.0;                         // [s] the late tracker
constexpr double kStreamStopS = 25.0;                        // [s] simulated, well after start-up
constexpr double kStreamCloseS = kStreamStopS + 2.0;         // [s]

struct Target {
    int x, y;  // [px]
};

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

class PosctlFaultTest : public PosctlOnArenaTest {
  protected:
    PosctlFaultTest() : PosctlOnArenaTest("posctl-faults") {}

    // arena-sim with one robot at address 1 in the middle of the image facing up, fixed seed,
    // the tracker on port 3000; then the tap. The robot link's port is linkPort (0: a free one).
    void startArena(const std::vector<std::string>& faults, int linkPort = 0) {
        std::vector<std::string> args = {"--robots",         std::to_string(kAddress),
                                         "--pose",           "60,45,90",
                                         "--position-noise", std::to_string(kNoisePx),
                                         "--seed",           "11",
                                         "--tracker-port",   "3000",
                                         "--link-port",      std::to_string(linkPort)};
        args.insert(args.end(), faults.begin(), faults.end());
        arena_ = std::make_unique<ArenaProcess>(args, dir_.path() + "/truth.csv");
        ASSERT_TRUE(arena_->ok()) << arena_->error();
        tap_ = std::make_unique<TrackerTap>(arena_->trackerPort());
        ASSERT_TRUE(tap_->ok());
    }

    void startPosctl(int linkPort) {
        ASSERT_FALSE(dir_.path().empty());
        posctl_ = startOnTerminal(POSCTL_PATH, dir_.path(),
                                  {"ROBOT_LINK_PORT=" + std::to_string(linkPort)});
        ASSERT_TRUE(posctl_->started());
    }

    // Answers the "target X" prompt at position at with t; the position after the answers in
    // *after.
    void answerTarget(const Target& t, size_t at, size_t* after) {
        ASSERT_TRUE(posctl_->type(std::to_string(t.x) + "\r"));
        size_t yAt = 0;
        ASSERT_TRUE(waitForText(kTargetYPrompt, at, kPromptTimeoutS, &yAt));
        ASSERT_TRUE(posctl_->type(std::to_string(t.y) + "\r"));
        *after = yAt + std::string(kTargetYPrompt).size();
    }

    // Drives to t from the "target X" prompt at *promptAt, answering the same target again
    // when posctl asks before arrival; the prompt after arrival in *promptAt. Checks the
    // arena's true centre at that prompt against the arrival distance.
    void driveTo(const Target& t, size_t* promptAt) {
        bool arrived = false;
        for (int period = 0; period < kTargetPeriods && !arrived; ++period) {
            size_t after = 0;
            answerTarget(t, *promptAt, &after);
            ASSERT_TRUE(waitForText(kTargetXPrompt, after, kPromptTimeoutS, promptAt));
            const size_t label = posctl_->output().rfind("dist=", *promptAt);
            arrived = label != std::string::npos &&
                      std::strtod(posctl_->output().c_str() + label + 5, nullptr) <= kArrivalPx;
        }
        ASSERT_TRUE(arrived) << "posctl asked again " << kTargetPeriods << " times, never arrived";
        arrivals_.push_back({tap_->frame(), t});
    }

    // q is a key of the run loop: answers the prompt at promptAt with a far target first.
    void quitWhileDriving(size_t promptAt, int* status) {
        size_t after = 0;
        answerTarget({100, 400}, promptAt, &after);
        ASSERT_TRUE(waitFrames(kFramesBeforeKey));
        ASSERT_TRUE(posctl_->type("q"));
        ASSERT_TRUE(waitForExit(status)) << "posctl did not end after q";
    }

    // Stops the arena once the robot has had time to settle, and reads the ground truth.
    void stopArena() {
        if (tap_->closed()) {
            // No frames to count any more: the settling time in wall clock, about 1 s.
            pumpUntil([] { return false; }, (kFramesToSettle + kStillFrames) / 30.0 + 0.2);
        } else {
            ASSERT_TRUE(waitFrames(kFramesToSettle + kStillFrames));
        }
        ASSERT_TRUE(arena_->stop()) << arena_->output();
        truth_ = arena_->groundTruth();
        ASSERT_GE(truth_.size(), kStillFrames);
    }

    // The ground truth ends with the robot commanded to stand, its wheels stopped and its
    // centre unmoved over the last frames.
    void expectRobotStanding() const {
        const TruthRow& last = truth_.back();
        EXPECT_EQ(last.leftCmd, 0);
        EXPECT_EQ(last.rightCmd, 0);
        EXPECT_NEAR(last.leftWheel, 0.0, 0.01);
        EXPECT_NEAR(last.rightWheel, 0.0, 0.01);
        const TruthRow& before = truth_[truth_.size() - kStillFrames];
        EXPECT_NEAR(distancePx(before, last.xPx, last.yPx), 0.0, 0.01);
    }

    // Where the robot truly stood at each arrival prompt.
    void expectArrivals() const {
        for (const auto& [frame, t] : arrivals_) {
            SCOPED_TRACE("target " + std::to_string(t.x) + ", " + std::to_string(t.y));
            const TruthRow* row = truthAt(truth_, frame, kAddress);
            ASSERT_NE(row, nullptr);
            EXPECT_LE(distancePx(*row, t.x, t.y), kArrivalPx + kEstimateSlackPx);
        }
    }

    // Outlives the processes that write into it.
    std::vector<TruthRow> truth_;
    std::vector<std::pair<unsigned, Target>> arrivals_;  // tap frame at the prompt, target
};

// Wrong checksums and stray bytes only cost the sentences they hit, and sentences cut anywhere
// are put together again: the robot reaches targets as on a clean stream.
TEST_F(PosctlFaultTest, ReachesTargetsThroughBadChecksumsGarbageAndSplitWrites) {
    ASSERT_NO_FATAL_FAILURE(
        startArena({"--checksum-error-rate", "0.05", "--garbage-rate", "0.05", "--split-writes"}));
    ASSERT_NO_FATAL_FAILURE(startPosctl(arena_->linkPort()));
    ASSERT_TRUE(waitForText(kAddressPrompt, 0, kPromptTimeoutS));
    ASSERT_TRUE(posctl_->type("1\r"));
    size_t promptAt = 0;
    ASSERT_TRUE(waitForText(kTargetXPrompt, 0, kStartUpTimeoutS, &promptAt));
    // From the start at (320, 240) facing up: a quarter turn and 160 px; then 290 px across.
    ASSERT_NO_FATAL_FAILURE(driveTo({160, 240}, &promptAt));
    ASSERT_NO_FATAL_FAILURE(driveTo({460, 380}, &promptAt));
    int status = 0;
    ASSERT_NO_FATAL_FAILURE(quitWhileDriving(promptAt, &status));
    EXPECT_EQ(status, 0);
    ASSERT_NO_FATAL_FAILURE(stopArena());
    expectArrivals();
    expectRobotStanding();
}

// The tracker falls silent mid-run and then closes the connection: posctl goes on with the
// status block on screen, and q still stops the robot and ends the run.
TEST_F(PosctlFaultTest, TrackerThatFallsSilentAndClosesLeavesTheRunToQ) {
    ASSERT_NO_FATAL_FAILURE(startArena({"--stop-stream-after", std::to_string(kStreamStopS),
                                        "--close-after", std::to_string(kStreamCloseS)}));
    ASSERT_NO_FATAL_FAILURE(startPosctl(arena_->linkPort()));
    ASSERT_TRUE(waitForText(kAddressPrompt, 0, kPromptTimeoutS));
    ASSERT_TRUE(posctl_->type("1\r"));
    size_t promptAt = 0;
    ASSERT_TRUE(waitForText(kTargetXPrompt, 0, kStartUpTimeoutS, &promptAt));
    ASSERT_FALSE(tap_->closed()) << "start-up outlasted the stream; raise the stop time";

    // Back and forth between two far points until the tracker has closed, answering each
    // prompt at once, so that the stream most likely ends while the robot drives. Bytes posctl
    // had not yet read when the tap saw the close may still bring one more prompt.
    const Target legs[] = {{100, 400}, {540, 100}};
    size_t answeredUpTo = 0;
    int status = 0;
    for (int leg = 0;; ++leg) {
        answerTarget(legs[leg % 2], promptAt, &answeredUpTo);
        const auto prompted = [&] {
            promptAt = posctl_->output().find(kTargetXPrompt, answeredUpTo);
            return promptAt != std::string::npos;
        };
        if (pumpUntil([&] { return prompted() || tap_->closed(); },
                      kStreamCloseS + kPromptTimeoutS) &&
            !tap_->closed()) {
            continue;
        }
        ASSERT_TRUE(tap_->closed()) << "posctl stopped asking while the tracker streamed";
        if (!pumpUntil([&] { return prompted() || posctl_->exited(); }, 2.0)) {
            break;
        }
        ASSERT_FALSE(posctl_->exited())
            << "posctl ended without q, status " << posctl_->exitStatus();
    }
    // The run has gone on for two seconds with no tracker since the last answer.
    const size_t closedAt = answeredUpTo;
    const std::string& out = posctl_->output();
    EXPECT_EQ(out.find("\033[2J", closedAt), std::string::npos) << "the screen was cleared";
    const size_t lastClear = out.rfind("\033[2J");
    const size_t lastBlock = out.rfind("Robot: id=   0, address=   1");
    ASSERT_NE(lastBlock, std::string::npos);
    EXPECT_TRUE(lastClear == std::string::npos || lastBlock > lastClear)
        << "no status block since the last clear";

    ASSERT_TRUE(posctl_->type("q"));
    ASSERT_TRUE(waitForExit(&status)) << "posctl did not end after q";
    EXPECT_EQ(status, 0);
    ASSERT_NO_FATAL_FAILURE(stopArena());
    expectRobotStanding();
}

// posctl starts before the tracker: start-up says so, keeps trying, and once the arena is up
// 5 s later it binds, calibrates and drives the robot to a target.
TEST_F(PosctlFaultTest, TrackerStartingLateIsReportedThenConnected) {
    const int linkPort = freeUdpPort();
    ASSERT_NE(linkPort, 0);
    const auto started = Clock::now();
    ASSERT_NO_FATAL_FAILURE(startPosctl(linkPort));
    ASSERT_TRUE(waitForText(kAddressPrompt, 0, kPromptTimeoutS));
    ASSERT_TRUE(posctl_->type("1\r"));
    ASSERT_TRUE(waitForText(kUnreachable, 0, kPromptTimeoutS));
    ASSERT_FALSE(pumpUntil([&] { return posctl_->exited(); }, kStartDelayS - secondsSince(started)))
        << "posctl ended while the tracker was away, status " << posctl_->exitStatus();
    EXPECT_EQ(posctl_->output().find(kTargetXPrompt), std::string::npos);
    const size_t arenaUpAt = posctl_->output().size();

    ASSERT_NO_FATAL_FAILURE(startArena({}, linkPort));
    size_t boundAt = 0;
    ASSERT_TRUE(waitForText(kBoundLine, arenaUpAt, kStartUpTimeoutS, &boundAt));
    // The message comes before each connect; the one that found the arena was the last.
    EXPECT_LT(posctl_->output().rfind(kUnreachable), boundAt);
    size_t promptAt = 0;
    ASSERT_TRUE(waitForText(kTargetXPrompt, boundAt, kStartUpTimeoutS, &promptAt));
    ASSERT_NO_FATAL_FAILURE(driveTo({160, 240}, &promptAt));
    int status = 0;
    ASSERT_NO_FATAL_FAILURE(quitWhileDriving(promptAt, &status));
    EXPECT_EQ(status, 0);
    ASSERT_NO_FATAL_FAILURE(stopArena());
    expectArrivals();
    expectRobotStanding();
}

// No robot side: commands go to a link port nobody listens on, so the robot never turns and
// identification fails every time. posctl keeps trying, each attempt bounded by its windows
// and the waits' timeouts, and the operator can still end it.
TEST_F(PosctlFaultTest, AbsentRobotSideRetriesInBoundedAttemptsAndStillEnds) {
    struct Case {
        const char* legend;
        const char* key;
        bool signalled;  // the key is Ctrl-C, which the terminal turns into SIGINT
    };
    const Case cases[] = {
        {"q, looked at between two attempts, ends with status 0", "q", false},
        {"Ctrl-C ends within the attempt with status 130", "\003", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        arena_.reset();
        tap_.reset();
        ASSERT_NO_FATAL_FAILURE(startArena({}));
        const int noRobotSide = freeUdpPort();
        ASSERT_NE(noRobotSide, 0);
        ASSERT_NO_FATAL_FAILURE(startPosctl(noRobotSide));
        ASSERT_TRUE(waitForText(kAddressPrompt, 0, kPromptTimeoutS));
        ASSERT_TRUE(posctl_->type("1\r"));

        // The time from one failed attempt's last line to the next one's is a whole attempt.
        size_t at = 0;
        ASSERT_TRUE(waitForText(kUnboundLine, 0, kStartUpTimeoutS, &at));
        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto begin = Clock::now();
            ASSERT_TRUE(waitForText(kUnboundLine, at + 1, kPromptTimeoutS, &at));
            const double took = secondsSince(begin);
            EXPECT_GE(took, kAttemptWindowsS - 0.1);
            EXPECT_LE(took, kAttemptMaxS + kAttemptSlackS);
        }
        EXPECT_EQ(posctl_->output().find(kTargetXPrompt), std::string::npos);

        ASSERT_TRUE(posctl_->type(c.key));
        int status = 0;
        ASSERT_TRUE(waitForExit(&status, kAttemptMaxS + kAttemptSlackS)) << "no prompt end";
        if (c.signalled) {
            EXPECT_EQ(status, 128 + SIGINT);
        } else {
            EXPECT_EQ(status, 0);
        }
        ASSERT_TRUE(arena_->stop());
        posctl_.reset();
    }
}

// Where in the run the stop signal comes.
enum class Phase { AddressPrompt, Identification, Calibration, TargetPrompt, RunLoop };

struct SignalCase {
    const char* legend;
    Phase phase;
    int sig;
    bool robotMoving;  // the robot is driving or turning when the signal comes
};

// Test names in ctest show the legend, not the bytes of the case.
void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.legend;
}

class PosctlSignalTest : public PosctlFaultTest,
                         public ::testing::WithParamInterface<SignalCase> {};

// Whatever phase the signal finds posctl in, the robot ends up standing and the terminal is back
// in the mode it had before the run; the exit is the one the shell reports as 128 + signal.
// Ctrl-C and Ctrl-\ are typed at the terminal, so they also show that the terminal still makes
// them signals.
TEST_P(PosctlSignalTest, StopsTheRobotAndGivesTheTerminalBack) {
    const SignalCase& c = GetParam();
    SCOPED_TRACE(c.legend);
    ASSERT_NO_FATAL_FAILURE(startArena({}));
    ASSERT_NO_FATAL_FAILURE(startPosctl(arena_->linkPort()));
    const termios before = posctl_->initialTerminalMode();
    ASSERT_TRUE((before.c_lflag & ICANON) && (before.c_lflag & ECHO) && (before.c_lflag & ISIG));

    ASSERT_TRUE(waitForText(kAddressPrompt, 0, kPromptTimeoutS));
    size_t at = 0;
    if (c.phase != Phase::AddressPrompt) {
        ASSERT_TRUE(posctl_->type("1\r"));
    }
    switch (c.phase) {
        case Phase::AddressPrompt:
            break;
        case Phase::Identification:
            // The robot turns from this line on, for 1.5 s.
            ASSERT_TRUE(waitForText("robot 0\n", 0, kStartUpTimeoutS));
            ASSERT_TRUE(waitFrames(kFramesBeforeKey));
            break;
        case Phase::Calibration:
            // Calibration turns the robot for 2.5 s from the binding's last line on.
            ASSERT_TRUE(waitForText(kBoundLine, 0, kStartUpTimeoutS, &at));
            ASSERT_TRUE(waitForText("robot addr=1, particle id=0", at, kPromptTimeoutS));
            ASSERT_TRUE(waitFrames(kFramesBeforeKey));
            ASSERT_EQ(posctl_->output().find("pixel to cm factor"), std::string::npos)
                << "calibration was over before the signal";
            break;
        case Phase::TargetPrompt:
            ASSERT_TRUE(waitForText(kTargetXPrompt, 0, kStartUpTimeoutS));
            break;
        case Phase::RunLoop: {
            ASSERT_TRUE(waitForText(kTargetXPrompt, 0, kStartUpTimeoutS, &at));
            size_t after = 0;
            answerTarget({100, 400}, at, &after);
            ASSERT_TRUE(waitFrames(kFramesBeforeKey));
            // Key mode, so the check of the mode at the end is not met by chance.
            ASSERT_FALSE(posctl_->terminalMode().c_lflag & ICANON);
            break;
        }
    }
    const unsigned signalFrame = tap_->frame();
    if (c.sig == SIGINT) {
        ASSERT_TRUE(posctl_->type("\003"));
    } else if (c.sig == SIGQUIT) {
        ASSERT_TRUE(posctl_->type("\034"));  // the Ctrl-\ key
    } else {
        ASSERT_EQ(kill(posctl_->pid(), c.sig), 0);
    }
    int status = 0;
    ASSERT_TRUE(waitForExit(&status)) << "posctl did not end on the signal";
    EXPECT_EQ(status, 128 + c.sig);

    const termios after = posctl_->terminalMode();
    EXPECT_TRUE(after.c_lflag & ICANON);
    EXPECT_TRUE(after.c_lflag & ECHO);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag) << "flow control not given back";

    ASSERT_NO_FATAL_FAILURE(stopArena());
    if (c.robotMoving) {
        const TruthRow* atSignal = truthAt(truth_, signalFrame, kAddress);
        ASSERT_NE(atSignal, nullptr);
        EXPECT_TRUE(atSignal->leftCmd != 0 || atSignal->rightCmd != 0)
            << "the robot stood before the signal";
    }
    expectRobotStanding();
}

const SignalCase kSignalCases[] = {
    {"Ctrl-C at the address prompt", Phase::AddressPrompt, SIGINT, false},
    {"SIGTERM at the address prompt", Phase::AddressPrompt, SIGTERM, false},
    {"Ctrl-C while identification turns the robot", Phase::Identification, SIGINT, true},
    {"SIGTERM while identification turns the robot", Phase::Identification, SIGTERM, true},
    {"Ctrl-C while calibration turns the robot", Phase::Calibration, SIGINT, true},
    {"SIGTERM while calibration turns the robot", Phase::Calibration, SIGTERM, true},
    {"Ctrl-C at the target prompt", Phase::TargetPrompt, SIGINT, false},
    {"SIGTERM at the target prompt", Phase::TargetPrompt, SIGTERM, false},
    {"Ctrl-C while the robot drives", Phase::RunLoop, SIGINT, true},
    {"SIGTERM while the robot drives", Phase::RunLoop, SIGTERM, true},
    {"Ctrl-\\ at the target prompt", Phase::TargetPrompt, SIGQUIT, false},
    {"Ctrl-\\ while the robot drives", Phase::RunLoop, SIGQUIT, true},
};

INSTANTIATE_TEST_SUITE_P(PhasesAndSignals, PosctlSignalTest, ::testing::ValuesIn(kSignalCases),
                         [](const ::testing::TestParamInfo<SignalCase>& info) {
                             std::string name;
                             for (const char* p = info.param.legend; *p != '\0'; ++p) {
                                 if (std::isalnum(static_cast<unsigned char>(*p))) {
                                     name += *p;
                                 }
                             }
                             return name;
                         });

}  // namespace
