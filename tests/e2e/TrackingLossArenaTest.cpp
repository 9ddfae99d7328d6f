// posctl end to end when it goes blind or is stopped: the tracker stream pauses while the robot
// drives, the tracker restarts mid-drive, the program is stopped with Ctrl-Z and continued, and
// a terminal that takes no output (Ctrl-S, or nobody reading) must not hold the control loop.
// The real program runs on a pseudo-terminal against a real arena-sim on the tracker port 3000;
// the arena's ground truth says what the robot truly did.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/ArenaHarness.h"
#include "tests/support/ChildProgram.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kAddress = 1;
constexpr double kFrameRate = 30.0;          // [frames/s] arena-sim's default
constexpr double kStartUpTimeoutS = 60.0;    // [s] address prompt to the first target prompt
constexpr unsigned kStaleFrames = 15;        // posctl's default 500 ms
constexpr unsigned kHaltSlackFrames = 2;     // frames allowed beyond it for the halt to land
constexpr unsigned kMotorSettleFrames = 15;  // ten motor time constants of 50 ms
constexpr double kStillPx = 0.5;             // [px] a robot that stands moves less
constexpr unsigned kFramesToSettle = 15;
constexpr unsigned kStillFrames = 10;

constexpr const char* kAddressPrompt = "Insert the robot0 address: ";
constexpr const char* kTargetXPrompt = "target X for robot 1: ";
constexpr const char* kTargetYPrompt = "target Y for robot 1: ";
constexpr const char* kLostLine = "TRACKING LOST ";

struct Target {
    int x, y;  // [px]
};
// Two far points: each leg is long enough to be under way when a fault comes.
const Target kLegs[] = {{100, 400}, {540, 100}};

// A prompt for new targets: the tap's frame when it showed, and the target driven for before it.
struct Prompt {
    unsigned frame;
    Target before;
};

// The last frame sent before a stream pause that starts at fromS [s], and the first sent after
// it ends at toS: frame k is left out when k / frame rate lies in [from, to).
unsigned lastFrameBefore(double fromS) {
    return static_cast<unsigned>(std::ceil(fromS * kFrameRate - 1e-9)) - 1;
}
unsigned firstFrameAfter(double toS) {
    return static_cast<unsigned>(std::ceil(toS * kFrameRate - 1e-9));
}

// True while the process is stopped (job control), as the kernel shows it.
bool stopped(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state follows the command name, which is in parentheses.
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T';
}

bool commanded(const TruthRow& r) {
    return r.leftCmd != 0 || r.rightCmd != 0;
}

class TrackingLossArenaTest : public PosctlOnArenaTest {
  protected:
    TrackingLossArenaTest() : PosctlOnArenaTest("posctl-blind") {}

    // arena-sim with one robot at address 1 in the middle of the image facing up, fixed seed,
    // the tracker on port 3000, with the faults given; then the tap and posctl with args, up to
    // the first target prompt (its position in *promptAt).
    void startRun(const std::vector<std::string>& faults, const std::vector<std::string>& args,
                  size_t* promptAt) {
        std::vector<std::string> arenaArgs = {"--robots",         std::to_string(kAddress),
                                              "--pose",           "60,45,90",
                                              "--position-noise", std::to_string(kNoisePx),
                                              "--seed",           "11",
                                              "--tracker-port",   "3000",
                                              "--link-port",      "0"};
        arenaArgs.insert(arenaArgs.end(), faults.begin(), faults.end());
        arena_ = std::make_unique<ArenaProcess>(arenaArgs, dir_.path() + "/truth.csv");
        ASSERT_TRUE(arena_->ok()) << arena_->error();
        tap_ = std::make_unique<TrackerTap>(arena_->trackerPort());
        ASSERT_TRUE(tap_->ok());
        posctl_ = startOnTerminal(
            POSCTL_PATH, dir_.path(),
            std::vector<std::string>{"ROBOT_LINK_PORT=" + std::to_string(arena_->linkPort())},
            args);
        ASSERT_TRUE(posctl_->started());
        ASSERT_TRUE(waitForText(kAddressPrompt, 0, kPromptTimeoutS));
        ASSERT_TRUE(posctl_->type("1\r"));
        ASSERT_TRUE(waitForText(kTargetXPrompt, 0, kStartUpTimeoutS, promptAt));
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

    // Drives back and forth between the legs, answering each prompt at once, until the tap has
    // seen frame until; each prompt is noted. The position after the last answers in *after.
    void driveLegsUntil(unsigned until, size_t promptAt, size_t* after) {
        for (int leg = 0;; ++leg) {
            const Target t = kLegs[leg % 2];
            ASSERT_NO_FATAL_FAILURE(answerTarget(t, promptAt, after));
            size_t next = 0;
            const bool prompted = pumpUntil(
                [&] {
                    next = posctl_->output().find(kTargetXPrompt, *after);
                    return next != std::string::npos || tap_->frame() >= until;
                },
                until / kFrameRate + kPromptTimeoutS);
            ASSERT_TRUE(prompted) << "neither a prompt nor the frame came";
            if (next == std::string::npos) {
                driving_ = t;
                return;
            }
            prompts_.push_back({tap_->frame(), t});
            promptAt = next;
        }
    }

    // q, then the arena stopped once the robot had time to settle, and its ground truth read.
    void quitAndReadTruth(int* status) {
        // A key in the run loop, a line at a prompt.
        ASSERT_TRUE(posctl_->type("q\r"));
        ASSERT_TRUE(waitForExit(status)) << "posctl did not end after q";
        ASSERT_TRUE(waitFrames(kFramesToSettle + kStillFrames));
        ASSERT_TRUE(arena_->stop()) << arena_->output();
        truth_ = arena_->groundTruth();
        ASSERT_GE(truth_.size(), kStillFrames);
    }

    const TruthRow& row(unsigned frame) const {
        const TruthRow* r = truthAt(truth_, frame, kAddress);
        if (r == nullptr) {
            ADD_FAILURE() << "no ground truth for frame " << frame;
            static const TruthRow none;
            return none;
        }
        return *r;
    }

    // The robot, driving at frame last, is commanded to stand within the stale time and two
    // frames, and stands from then on (after its motors settled) up to frame until.
    void expectHaltedBetween(unsigned last, unsigned until) const {
        ASSERT_TRUE(commanded(row(last))) << "the robot stood before the fault";
        const unsigned haltBy = last + kStaleFrames + kHaltSlackFrames;
        ASSERT_LT(haltBy + kMotorSettleFrames, until);
        for (unsigned f = haltBy; f < until; ++f) {
            ASSERT_FALSE(commanded(row(f))) << "commanded at frame " << f;
        }
        const TruthRow& settled = row(haltBy + kMotorSettleFrames);
        EXPECT_NEAR(settled.leftWheel, 0.0, 0.5);
        EXPECT_NEAR(settled.rightWheel, 0.0, 0.5);
        EXPECT_LT(distancePx(settled, row(until - 1).xPx, row(until - 1).yPx), kStillPx);
        // For the closing figures: last frame to the command and to true wheels at rest.
        unsigned cmdZero = last, wheelsZero = last;
        while (commanded(row(cmdZero))) {
            ++cmdZero;
        }
        while (std::fabs(row(wheelsZero).leftWheel) >= 0.5 ||
               std::fabs(row(wheelsZero).rightWheel) >= 0.5) {
            ++wheelsZero;
        }
        std::printf("halt: command 0 after %.0f ms, true wheels below 0.5 after %.0f ms\n",
                    (row(cmdZero).time - row(last).time) * 1000.0,
                    (row(wheelsZero).time - row(last).time) * 1000.0);
    }

    // The first prompt after frame from came on arrival at the target driven before it: the
    // true centre at that prompt lies within the arrival distance.
    void expectArrivalAfter(unsigned from) const {
        for (const Prompt& p : prompts_) {
            if (p.frame > from) {
                EXPECT_LE(distancePx(row(p.frame), p.before.x, p.before.y),
                          kArrivalPx + kEstimateSlackPx)
                    << "the prompt after the fault was no arrival";
                return;
            }
        }
        ADD_FAILURE() << "no prompt after frame " << from;
    }

    std::vector<TruthRow> truth_;
    std::vector<Prompt> prompts_;
    Target driving_{0, 0};
};

// A 2 s pause of the stream while the robot drives: the robot is halted 500 ms after the last
// frame, the status block says so while it lasts, the blind time is no miss, and once frames
// come again the robot drives on by itself and arrives.
TEST_F(TrackingLossArenaTest, StreamPauseHaltsTheRobotWhichDrivesOnAfterIt) {
    constexpr double kFromS = 11.0, kToS = 13.0;  // [s] start-up takes about 7 s
    size_t promptAt = 0;
    ASSERT_NO_FATAL_FAILURE(startRun({"--pause-stream", "11-13"}, {}, &promptAt));
    ASSERT_LT(tap_->frame(), lastFrameBefore(kFromS)) << "start-up outlasted the pause's start";
    size_t after = 0;
    // Up to the pause's end, then on to the next prompt.
    ASSERT_NO_FATAL_FAILURE(driveLegsUntil(firstFrameAfter(kToS), promptAt, &after));
    ASSERT_TRUE(waitForText(kTargetXPrompt, after, 3 * kPromptTimeoutS, &promptAt));
    prompts_.push_back({tap_->frame(), driving_});
    EXPECT_NE(posctl_->output().find(kLostLine), std::string::npos) << "no line for the halt";
    EXPECT_NE(posctl_->output().find(" s: robot halted (q quits)"), std::string::npos);
    // The blocks drawn once the robot drives again have no such line.
    ASSERT_NO_FATAL_FAILURE(answerTarget(kLegs[0], promptAt, &after));
    size_t blockAt = 0;
    ASSERT_TRUE(waitForText("q=quit", after, kPromptTimeoutS, &blockAt));
    ASSERT_TRUE(waitFrames(10));
    EXPECT_EQ(posctl_->output().find(kLostLine, promptAt), std::string::npos);

    int status = 0;
    ASSERT_NO_FATAL_FAILURE(quitAndReadTruth(&status));
    EXPECT_EQ(status, 0);
    const unsigned last = lastFrameBefore(kFromS);
    ASSERT_NO_FATAL_FAILURE(expectHaltedBetween(last, firstFrameAfter(kToS)));
    // Steered again once frames came back (it may arrive a moment later).
    bool droveOn = false;
    for (unsigned f = firstFrameAfter(kToS); f < firstFrameAfter(kToS) + 15 && !droveOn; ++f) {
        droveOn = commanded(row(f));
    }
    EXPECT_TRUE(droveOn) << "did not drive on by itself";
    expectArrivalAfter(last);
}

// --stale-ms 0 keeps the old behaviour: through the same pause the robot keeps its last speeds,
// and nothing says the tracking is lost.
TEST_F(TrackingLossArenaTest, StaleMsZeroKeepsTheLastSpeedsThroughAPause) {
    constexpr double kFromS = 11.0, kToS = 12.0;  // [s]
    size_t promptAt = 0;
    ASSERT_NO_FATAL_FAILURE(startRun({"--pause-stream", "11-12"}, {"--stale-ms", "0"}, &promptAt));
    ASSERT_LT(tap_->frame(), lastFrameBefore(kFromS)) << "start-up outlasted the pause's start";
    size_t after = 0;
    ASSERT_NO_FATAL_FAILURE(driveLegsUntil(firstFrameAfter(kToS), promptAt, &after));
    EXPECT_EQ(posctl_->output().find(kLostLine), std::string::npos);
    int status = 0;
    ASSERT_NO_FATAL_FAILURE(quitAndReadTruth(&status));
    const unsigned last = lastFrameBefore(kFromS);
    // The command computed from the last frame lands after that frame's row.
    const TruthRow& before = row(last + kHaltSlackFrames);
    ASSERT_TRUE(commanded(before)) << "the robot stood before the pause";
    for (unsigned f = last + kHaltSlackFrames; f < firstFrameAfter(kToS); ++f) {
        ASSERT_EQ(row(f).leftCmd, before.leftCmd) << "frame " << f;
        ASSERT_EQ(row(f).rightCmd, before.rightCmd) << "frame " << f;
    }
}

// The tracker restarts while the robot drives: every connection closed, nobody listening for a
// second, then new particle ids. posctl halts the robot at once, says the tracker closed the
// connection (it is reachable), connects again, binds the robot anew and drives it on to the
// target it had.
TEST_F(TrackingLossArenaTest, TrackerRestartHaltsReconnectsBindsAndDrivesOn) {
    constexpr double kRestartS = 11.0;  // [s]
    size_t promptAt = 0;
    ASSERT_NO_FATAL_FAILURE(startRun({"--restart-tracker-at", "11"}, {}, &promptAt));
    ASSERT_LT(tap_->frame(), lastFrameBefore(kRestartS)) << "start-up outlasted the restart";
    size_t after = 0;
    // The tap loses its connection at the restart too.
    ASSERT_NO_FATAL_FAILURE(driveLegsUntil(lastFrameBefore(kRestartS), promptAt, &after));
    const Target target = driving_;
    const std::string closed =
        "tracker at 127.0.0.1 port 3000 closed the connection: robot "
        "halted, connecting again once a second (q quits)";
    size_t closedAt = 0;
    ASSERT_TRUE(waitForText(closed, after, kPromptTimeoutS, &closedAt));
    const auto closedSeen = Clock::now();
    size_t againAt = 0;
    ASSERT_TRUE(waitForText("connected to the tracker again: binding the robots anew", closedAt,
                            kPromptTimeoutS, &againAt));
    const double reconnectS = std::chrono::duration<double>(Clock::now() - closedSeen).count();
    size_t boundAt = 0;
    ASSERT_TRUE(waitForText("particle of robot 0 = 0 (diff=", againAt, kPromptTimeoutS, &boundAt));
    ASSERT_TRUE(waitForText("robot addr=1, particle id=0", boundAt, kPromptTimeoutS));
    const double boundS = std::chrono::duration<double>(Clock::now() - closedSeen).count();
    std::printf("restart: connected again %.2f s after the close was shown, bound after %.2f s\n",
                reconnectS, boundS);
    EXPECT_EQ(posctl_->output().find("not reachable"), std::string::npos);

    // A new tap on the restarted tracker, and on to the arrival: no new target was asked for.
    tap_ = std::make_unique<TrackerTap>(arena_->trackerPort());
    ASSERT_TRUE(tap_->ok());
    ASSERT_TRUE(waitForText(kTargetXPrompt, boundAt, 3 * kPromptTimeoutS, &promptAt));
    EXPECT_EQ(posctl_->output().find(kTargetXPrompt, after), promptAt) << "asked during the fault";
    prompts_.push_back({tap_->frame(), target});

    int status = 0;
    ASSERT_NO_FATAL_FAILURE(quitAndReadTruth(&status));
    EXPECT_EQ(status, 0);
    // The close comes at the restart itself: the command to stand follows within two frames.
    const unsigned last = lastFrameBefore(kRestartS);
    ASSERT_TRUE(commanded(row(last))) << "the robot stood before the restart";
    EXPECT_FALSE(commanded(row(last + 1 + kHaltSlackFrames)));
    // Down for a second: nothing drives it meanwhile.
    for (unsigned f = last + 1 + kHaltSlackFrames; f < last + kFrameRate; ++f) {
        ASSERT_FALSE(commanded(row(f))) << "frame " << f;
    }
    expectArrivalAfter(last);
}

// Ctrl-Z while the robot drives: the robot is halted and the terminal is back in its own mode
// before posctl stops; the robot stands while it is stopped. After fg (SIGCONT) the terminal is
// in key mode again, the status block is drawn again and the robot drives on to its target.
TEST_F(TrackingLossArenaTest, CtrlZHaltsAndGivesTheTerminalBackThenFgDrivesOn) {
    size_t promptAt = 0;
    ASSERT_NO_FATAL_FAILURE(startRun({}, {}, &promptAt));
    const termios before = posctl_->initialTerminalMode();
    size_t after = 0;
    ASSERT_NO_FATAL_FAILURE(answerTarget(kLegs[0], promptAt, &after));
    ASSERT_TRUE(waitFrames(10));
    ASSERT_FALSE(posctl_->terminalMode().c_lflag & ICANON);
    ASSERT_FALSE(posctl_->terminalMode().c_iflag & IXON) << "key mode leaves Ctrl-S on";
    const unsigned stopFrame = tap_->frame();
    ASSERT_TRUE(posctl_->type("\032"));  // Ctrl-Z
    ASSERT_TRUE(pumpUntil([&] { return stopped(posctl_->pid()); }, 5.0)) << "posctl did not stop";
    const termios whileStopped = posctl_->terminalMode();
    EXPECT_EQ(whileStopped.c_lflag, before.c_lflag);
    EXPECT_EQ(whileStopped.c_iflag, before.c_iflag);
    // Stopped for 2 s, longer than the stale time and then some.
    ASSERT_TRUE(tap_->waitForFrame(tap_->frame() + 60, 10.0));
    const unsigned continueFrame = tap_->frame();
    ASSERT_TRUE(stopped(posctl_->pid()));
    // Everything written before the stop is read first, so that the block waited for below is
    // one drawn after fg, not one still on its way from before (seen with a slow build).
    posctl_->readAvailable();
    const size_t continuedAt = posctl_->output().size();
    ASSERT_EQ(kill(posctl_->pid(), SIGCONT), 0);
    ASSERT_TRUE(waitForText("Robot: id=", continuedAt, 5.0)) << "no block drawn after fg";
    EXPECT_FALSE(posctl_->terminalMode().c_lflag & ICANON);
    EXPECT_FALSE(posctl_->terminalMode().c_lflag & ECHO);
    ASSERT_TRUE(waitForText(kTargetXPrompt, after, 3 * kPromptTimeoutS, &promptAt));
    prompts_.push_back({tap_->frame(), kLegs[0]});

    int status = 0;
    ASSERT_NO_FATAL_FAILURE(quitAndReadTruth(&status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(posctl_->terminalMode().c_lflag, before.c_lflag);
    EXPECT_EQ(posctl_->terminalMode().c_iflag, before.c_iflag);
    ASSERT_TRUE(commanded(row(stopFrame))) << "the robot stood before Ctrl-Z";
    // Ctrl-Z is served within a pass: the stand command lands within a few frames.
    unsigned halted = stopFrame;
    while (halted < continueFrame && commanded(row(halted))) {
        ++halted;
    }
    EXPECT_LE(halted, stopFrame + 3) << "still driving after Ctrl-Z";
    for (unsigned f = halted; f < continueFrame; ++f) {
        ASSERT_FALSE(commanded(row(f))) << "commanded while stopped, frame " << f;
    }
    expectArrivalAfter(continueFrame);
}

// A terminal that takes no output must not hold the control loop. Ctrl-S is only a key in key
// mode, so output goes on and q still works; and with nobody reading the terminal at all for a
// long drive (its buffer full), the loop still steers: the robot reaches its target meanwhile.
TEST_F(TrackingLossArenaTest, TerminalThatTakesNoOutputDoesNotHoldTheLoop) {
    size_t promptAt = 0;
    ASSERT_NO_FATAL_FAILURE(startRun({}, {}, &promptAt));
    size_t after = 0;
    ASSERT_NO_FATAL_FAILURE(answerTarget(kLegs[0], promptAt, &after));
    ASSERT_TRUE(posctl_->type("\023"));  // Ctrl-S
    const size_t typedAt = posctl_->output().size();
    ASSERT_TRUE(waitFrames(15));
    EXPECT_NE(posctl_->output().find("Robot: id=", typedAt), std::string::npos)
        << "no output after Ctrl-S";
    ASSERT_TRUE(waitForText(kTargetXPrompt, after, 3 * kPromptTimeoutS, &promptAt));

    // The other leg, with the terminal left unread until the tap has seen 12 s of frames.
    ASSERT_NO_FATAL_FAILURE(answerTarget(kLegs[1], promptAt, &after));
    const unsigned unreadFrom = tap_->frame();
    ASSERT_TRUE(tap_->waitForFrame(unreadFrom + 360, 30.0));
    const unsigned unreadTo = tap_->frame();
    int status = 0;
    ASSERT_NO_FATAL_FAILURE(quitAndReadTruth(&status));
    EXPECT_EQ(status, 0);
    // Arrived while unread: the robot stood within the arrival distance before the spell ended.
    bool arrived = false;
    for (unsigned f = unreadFrom + 30; f < unreadTo && !arrived; ++f) {
        arrived = !commanded(row(f)) &&
                  distancePx(row(f), kLegs[1].x, kLegs[1].y) <= kArrivalPx + kEstimateSlackPx;
    }
    EXPECT_TRUE(arrived) << "the robot did not arrive while the terminal was not read";
}

}  // namespace
