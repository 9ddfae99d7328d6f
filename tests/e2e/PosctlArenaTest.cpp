// posctl end to end: the real program on a pseudo-terminal against a real arena-sim on the
// tracker port 3000, the robot link on a free port. The tests type what an operator types and
// judge the run by the arena's ground truth: where the robot truly stood when posctl asked for
// the next target, and that q leaves it standing still. A tap on the tracker stream names the
// frame that is current when a prompt appears, so a prompt is matched to its ground-truth rows
// exactly, whatever the machine's load.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/ArenaHarness.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kAddress = 1;
constexpr double kTrueCmPerPx = kRobotDiameterCm / kTrueDiameterPx;  // [cm/px] 0.1875

// Generous for a loaded two-core machine; the run itself takes about 20 s.
constexpr double kStartUpTimeoutS = 60.0;  // [s] address prompt to the first target prompt
// posctl asks again 4 s after an answer even when the robot has not arrived, which a starved
// arena may cause; the same target is then given again, up to this many target periods.
constexpr int kTargetPeriods = 3;
constexpr unsigned kFramesBeforeKey = 10;  // frames (1/3 s) of driving before a key is typed
constexpr unsigned kFramesToSettle = 15;   // frames (1/2 s, ten motor time constants)
// The robot must stand still over this many frames after settling: a wheel stopping from 25 cm/s
// with its 50 ms lag has 1.25 cm (6.7 px) left to roll, e^-10 of that after ten time constants.
constexpr unsigned kStillFrames = 10;

constexpr const char* kAddressPrompt = "Insert the robot0 address: ";
constexpr const char* kTargetXPrompt = "target X for robot 1: ";
constexpr const char* kTargetYPrompt = "target Y for robot 1: ";

struct Target {
    const char* legend;
    int x, y;  // [px]
};

// The number printed after label, in the text after from; NAN when there is none yet.
double numberAfter(const std::string& text, const std::string& label, size_t from = 0) {
    const size_t at = text.find(label, from);
    if (at == std::string::npos || text.find('\n', at) == std::string::npos) {
        return NAN;
    }
    return std::strtod(text.c_str() + at + label.size(), nullptr);
}

class PosctlArenaTest : public PosctlOnArenaTest {
  protected:
    PosctlArenaTest() : PosctlOnArenaTest("posctl-e2e") {}

    // arena-sim with one robot at address 1, standing in the middle of the image facing up,
    // noise on, fixed seed; then the tracker tap and posctl.
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        arena_ = std::make_unique<ArenaProcess>(
            std::vector<std::string>{"--robots", std::to_string(kAddress), "--pose", "60,45,90",
                                     "--position-noise", std::to_string(kNoisePx), "--seed", "11",
                                     "--tracker-port", "3000", "--link-port", "0"},
            dir_.path() + "/truth.csv");
        ASSERT_TRUE(arena_->ok()) << arena_->error();
        tap_ = std::make_unique<TrackerTap>(arena_->trackerPort());
        ASSERT_TRUE(tap_->ok());
        posctl_ = startOnTerminal(POSCTL_PATH, dir_.path(),
                                  {"ROBOT_LINK_PORT=" + std::to_string(arena_->linkPort())});
        ASSERT_TRUE(posctl_->started());
    }

    // The distance to the target in the last status block drawn before position at: posctl's
    // own view of the pass before a prompt, at most 55 px when that prompt came from arrival.
    double shownDistanceBefore(size_t at) const {
        const size_t label = posctl_->output().rfind("dist=", at);
        return label == std::string::npos ? NAN : numberAfter(posctl_->output(), "dist=", label);
    }

    // Answers the prompt at position at (a "target X" prompt) with t; the output position after
    // the answers in *after.
    void answerTarget(const Target& t, size_t at, size_t* after) {
        EXPECT_TRUE(posctl_->type(std::to_string(t.x) + "\r"));
        size_t yAt = 0;
        ASSERT_TRUE(waitForText(kTargetYPrompt, at, kPromptTimeoutS, &yAt));
        EXPECT_TRUE(posctl_->type(std::to_string(t.y) + "\r"));
        *after = yAt + std::string(kTargetYPrompt).size();
    }

    // Types the address and waits through identification and calibration to the first target
    // prompt; its position in *promptAt.
    void startUp(size_t* promptAt) {
        ASSERT_TRUE(waitForText(kAddressPrompt, 0, kPromptTimeoutS));
        EXPECT_TRUE(posctl_->type(std::to_string(kAddress) + "\r"));
        ASSERT_TRUE(waitForText(kTargetXPrompt, 0, kStartUpTimeoutS, promptAt));
    }

    // Ends the run with q once the robot has driven a moment towards the target just answered;
    // checks the exit status and that the ground truth shows the robot driving at the q and
    // standing at the end.
    void quitWhileDriving() {
        ASSERT_TRUE(waitFrames(kFramesBeforeKey));
        const unsigned qFrame = tap_->frame();
        EXPECT_TRUE(posctl_->type("q"));
        int status = 0;
        ASSERT_TRUE(waitForExit(&status)) << "posctl did not end after q";
        EXPECT_EQ(status, 0);
        ASSERT_TRUE(waitFrames(kFramesToSettle + kStillFrames));
        ASSERT_TRUE(arena_->stop()) << arena_->output();
        truth_ = arena_->groundTruth();

        const TruthRow* atQ = truthAt(truth_, qFrame, kAddress);
        ASSERT_NE(atQ, nullptr);
        // Otherwise the checks below would hold whatever q did.
        EXPECT_TRUE(atQ->leftCmd != 0 || atQ->rightCmd != 0) << "the robot stood before q";
        ASSERT_GE(truth_.size(), kStillFrames);
        const TruthRow& last = truth_.back();
        EXPECT_EQ(last.leftCmd, 0);
        EXPECT_EQ(last.rightCmd, 0);
        EXPECT_NEAR(last.leftWheel, 0.0, 0.01);
        EXPECT_NEAR(last.rightWheel, 0.0, 0.01);
        const TruthRow& before = truth_[truth_.size() - kStillFrames];
        EXPECT_NEAR(distancePx(before, last.xPx, last.yPx), 0.0, 0.01);
    }

    // Outlives the processes that write into it.
    std::vector<TruthRow> truth_;
};

TEST_F(PosctlArenaTest, DrivesTheRobotToThreeTargetsInTurnAndStopsItOnQ) {
    ASSERT_TRUE(waitForText(kAddressPrompt, 0, kPromptTimeoutS));
    EXPECT_TRUE(posctl_->type(std::to_string(kAddress) + "\r"));

    // Identification: robot 1 turns and is bound to particle 0, the only one.
    size_t found = 0;
    ASSERT_TRUE(waitForText("particle of robot 0 = 0 (diff=", 0, kStartUpTimeoutS, &found));
    ASSERT_TRUE(waitForText("robot addr=1, particle id=0", found, kPromptTimeoutS));

    // Calibration: the rear light sweeps a circle one diameter across, 4.5 cm = 24 px.
    ASSERT_TRUE(waitForText("pixel to cm factor = ", found, kPromptTimeoutS, &found));
    ASSERT_TRUE(waitForText("\n", found, kPromptTimeoutS));
    const std::string& out = posctl_->output();
    EXPECT_NEAR(numberAfter(out, "delta x = "), kTrueDiameterPx, 0.1 * kTrueDiameterPx);
    EXPECT_NEAR(numberAfter(out, "pixel to cm factor = "), kTrueCmPerPx, 0.1 * kTrueCmPerPx);

    size_t promptAt = 0;
    ASSERT_TRUE(waitForText(kTargetXPrompt, found, kStartUpTimeoutS, &promptAt));

    // From the start at (320, 240) facing up: a quarter turn, then short; across the image; and
    // back up at an angle. Each takes posctl well under its 4 s.
    const Target targets[] = {
        {"left of the start, 160 px", 160, 240},
        {"down to the right, about 290 px", 460, 380},
        {"up and back left, about 230 px", 380, 150},
    };
    struct Leg {
        unsigned answerFrame, promptFrame;
    };
    std::vector<Leg> legs;
    for (const Target& t : targets) {
        SCOPED_TRACE(t.legend);
        Leg leg{0, 0};
        bool arrived = false;
        for (int period = 0; period < kTargetPeriods && !arrived; ++period) {
            size_t after = 0;
            answerTarget(t, promptAt, &after);
            if (period == 0) {
                leg.answerFrame = tap_->frame();
            }
            ASSERT_TRUE(waitForText(kTargetXPrompt, after, kPromptTimeoutS, &promptAt));
            leg.promptFrame = tap_->frame();
            arrived = shownDistanceBefore(promptAt) <= kArrivalPx;
        }
        ASSERT_TRUE(arrived) << "posctl asked again " << kTargetPeriods << " times, never arrived";
        legs.push_back(leg);
    }
    size_t after = 0;
    answerTarget({"far left, down", 100, 400}, promptAt, &after);
    quitWhileDriving();

    for (size_t k = 0; k < legs.size(); ++k) {
        const Target& t = targets[k];
        SCOPED_TRACE(t.legend);
        const TruthRow* start = truthAt(truth_, legs[k].answerFrame, kAddress);
        const TruthRow* arrival = truthAt(truth_, legs[k].promptFrame, kAddress);
        ASSERT_NE(start, nullptr);
        ASSERT_NE(arrival, nullptr);
        EXPECT_LE(distancePx(*arrival, t.x, t.y), kArrivalPx + kEstimateSlackPx);
        std::printf(
            "target (%d, %d): %.1f px away at the answer, next prompt after %.2f s, "
            "true centre %.1f px from it\n",
            t.x, t.y, distancePx(*start, t.x, t.y), arrival->time - start->time,
            distancePx(*arrival, t.x, t.y));
    }
}

TEST_F(PosctlArenaTest, SpaceRedoesTheBindingAndTheRunGoesOn) {
    size_t promptAt = 0;
    startUp(&promptAt);
    size_t after = 0;
    answerTarget({"far down left", 100, 400}, promptAt, &after);
    ASSERT_TRUE(waitFrames(kFramesBeforeKey));
    const unsigned spaceFrame = tap_->frame();
    const size_t spaceAt = posctl_->output().size();
    EXPECT_TRUE(posctl_->type(" "));

    // The whole identification again, below the status block.
    size_t found = 0;
    ASSERT_TRUE(waitForText("robot addr=1, particle id=0", spaceAt, kPromptTimeoutS, &found));
    ASSERT_TRUE(waitForText("robot 0\n", found, kPromptTimeoutS, &found));
    ASSERT_TRUE(waitForText("particle of robot 0 = 0 (diff=", found, kPromptTimeoutS, &found));
    ASSERT_TRUE(waitForText("robot addr=1, particle id=0", found, kPromptTimeoutS, &found));

    // The binding took most of the target's 4 s, so posctl asks again; the status block then
    // goes on with robot 1 in slot 0.
    ASSERT_TRUE(waitForText(kTargetXPrompt, found, kPromptTimeoutS, &promptAt));
    const unsigned promptFrame = tap_->frame();
    answerTarget({"up right", 500, 150}, promptAt, &after);
    ASSERT_TRUE(waitForText("Robot: id=   0, address=   1", after, kPromptTimeoutS));
    quitWhileDriving();

    // The robot turned on the spot for the binding between the space and the prompt; the control
    // law never sends -20, +20 (it would need a forward term of 0, which only comes with
    // -18, +18).
    bool turned = false;
    for (const TruthRow& r : truth_) {
        turned = turned || (r.frame > spaceFrame && r.frame < promptFrame && r.leftCmd == -20 &&
                            r.rightCmd == 20);
    }
    EXPECT_TRUE(turned);
}

}  // namespace
