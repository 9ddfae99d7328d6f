// Tests of the watches in the control pass: a robot followed to a new blob id when only it can
// explain that id, and not otherwise; a silent link halts its robot, which gets a stop first
// when it answers again; a robot that gets no closer, or whose battery is low, is halted; a
// robot pausing at a waypoint waits. Passes run on the fake clock with the recording robot
// library, the tracker's bytes delivered over loopback TCP.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "console/Utility.h"
#include "control/PositionController.h"
#include "control/RobotState.h"
#include "tests/control/ControlTestSupport.h"
#include "tests/robot/RecordingRobotLink.h"

namespace {

std::string particle(int id, double x, double y) {
    char body[64];
    std::snprintf(body, sizeof body, "PARTICLE,%d,%.2f,%.2f", id, x, y);
    return nmea(body);
}

// Two robots, addresses 5 and 7, bound to particles 0 and 1 at (100, 100) and (400, 300), both
// facing along x with targets 300 px ahead; the image scale of the arena (5.33 px/cm), so that
// the wheels' reach is known. With a diameter of 0 the centre is the particle.
class SafetyWatchTest : public ControllerTest {
  protected:
    void SetUp() override {
        ControllerTest::SetUp();
        tracker.connectController();
        numRobotsToControl = 2;
        robotAddress[0] = initAddress[0] = 5;
        robotAddress[1] = initAddress[1] = 7;
        pixelToCm = 120.0 / 640.0;
        place(0, 100.0, 100.0);
        place(1, 400.0, 300.0);
        callerSetsTargets = true;
        setRobotTarget(0, 400, 100);
        setRobotTarget(1, 700, 300);
        updateTime(&controlFreqUpdateTime, &controlFreqUpdateTimeF, &controlFreqUpdateTime64);
    }

    // A particle that will not move when reported again at the same place, heading along x.
    static void place(int id, double x, double y) {
        trackerClient.xPos[id] = trackerClient.xPosPrev[id] = x;
        trackerClient.yPos[id] = trackerClient.yPosPrev[id] = y;
        trackerClient.estOrient[id] = 0.0;
    }

    void pass(std::int64_t ms, const std::string& bytes) {
        setFakeNowMs(kClockStartMs + ms);
        tracker.deliver(bytes);
        positionControlExec();
    }

    // Both robots reported where they stand, one pass every 33 ms from ms on, frames times.
    std::int64_t standStill(std::int64_t ms, int frames) {
        for (int k = 0; k < frames; ++k, ms += 33) {
            pass(ms, particle(0, 100, 100) + particle(1, 400, 300));
        }
        return ms;
    }

    TrackerFixture tracker;
};

// After a few frames of both robots in place, the tracker reports the frames of each case; what
// each slot's particle then is. No case spins a robot.
TEST_F(SafetyWatchTest, ANewIdIsTakenOverOnlyWhenOneRobotAloneExplainsIt) {
    struct Case {
        const char* legend;
        bool checkOn;
        std::vector<std::string> frames;
        int particleOf0, particleOf1;
    };
    const std::vector<Case> cases = {
        {"robot 5's id gone, id 9 where it stood",
         true,
         {particle(9, 101, 100) + particle(1, 400, 300),
          particle(9, 101, 100) + particle(1, 400, 300),
          particle(9, 101, 100) + particle(1, 400, 300)},
         9,
         1},
        {"robot 5's id elsewhere at once, id 9 where it stood",
         true,
         {particle(0, 250, 400) + particle(9, 100, 101) + particle(1, 400, 300)},
         9,
         1},
        {"every id drawn anew",
         true,
         {particle(12, 100, 100) + particle(0, 250, 400) + particle(1, 550, 50) +
          particle(30, 401, 300)},
         12,
         30},
        {"two new ids, each near robot 5",
         true,
         {particle(0, 250, 400) + particle(9, 104, 100) + particle(10, 96, 100) +
          particle(1, 400, 300)},
         0,
         1},
        {"ids of the two robots swapped: a spin's matter",
         true,
         {particle(0, 400, 300) + particle(1, 100, 100)},
         0,
         1},
        {"a ghost near a robot whose own id is still there",
         true,
         {particle(0, 100, 100) + particle(9, 102, 100) + particle(1, 400, 300)},
         0,
         1},
        {"binding check off",
         false,
         {particle(0, 250, 400) + particle(9, 100, 101) + particle(1, 400, 300)},
         0,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        SetUp();
        bindingCheckOn = c.checkOn;
        particleOfSlot[0] = 0;
        particleOfSlot[1] = 1;
        std::int64_t ms = standStill(100, 4);
        for (const std::string& frame : c.frames) {
            pass(ms, frame);
            ms += 33;
        }
        EXPECT_EQ(particleOfSlot[0], c.particleOf0);
        EXPECT_EQ(particleOfSlot[1], c.particleOf1);
        for (const std::string& call : recording_robot::callTexts("setLeftSpeed")) {
            ASSERT_NE(call.substr(call.rfind(' ')), " -20") << "a robot spun";
        }
        TearDown();
    }
    SetUp();
}

// A robot followed to its new id goes on with the heading it had: its commands stay those of
// a robot facing its target.
TEST_F(SafetyWatchTest, ARobotTakenOverKeepsItsHeading) {
    bindingCheckOn = true;
    trackerClient.estOrient[0] = 0.0;
    std::int64_t ms = standStill(100, 4);
    recording_robot::clearCalls();
    pass(ms, particle(0, 250, 400) + particle(9, 100, 100) + particle(1, 400, 300));
    ASSERT_EQ(particleOfSlot[0], 9);
    EXPECT_NEAR(trackerClient.estOrient[9], 0.0, 1e-9);
    EXPECT_EQ(recording_robot::callTexts("setLeftSpeed")[0], "setLeftSpeed 5 40");
    EXPECT_EQ(robotState[0], kRobotDriving);
}

// Through a pause of the tracker's stream the robots drive on unseen; afterwards their blobs
// are far from where they were last seen, which is no leap.
TEST_F(SafetyWatchTest, BlobsFarAwayAfterAStreamPauseAreNoLeap) {
    bindingCheckOn = true;
    robotDiamPixels = 24.0;
    std::int64_t ms = standStill(100, 4);
    ms += 2500;
    for (int k = 0; k < 20; ++k, ms += 33) {
        pass(ms, particle(0, 300 + k, 100) + particle(1, 600 + k, 300));
    }
    EXPECT_EQ(particleOfSlot[0], 0);
    EXPECT_EQ(particleOfSlot[1], 1);
    EXPECT_EQ(robotState[0], kRobotDriving);
    EXPECT_EQ(robotState[1], kRobotDriving);
}

// Robot 5's battery reads 0 from 200 ms on (no reading): at 500 ms of silence it is halted and
// told to stand, robot 7 drives on. When it reads again, its first command is a stop, then it
// drives.
TEST_F(SafetyWatchTest, ASilentLinkHaltsItsRobotWhichGetsAStopFirstWhenItAnswers) {
    linkStaleMs = 500;
    recording_robot::setBatteryPercent(5, 80);
    recording_robot::setBatteryPercent(7, 80);
    std::int64_t ms = standStill(100, 2);
    recording_robot::setBatteryPercent(5, 0);
    std::vector<RobotState> states;
    for (; ms < 900; ms += 33) {
        pass(ms, particle(0, 100, 100) + particle(1, 400, 300));
        states.push_back(robotState[0]);
    }
    EXPECT_EQ(robotState[0], kRobotHalted);
    EXPECT_EQ(robotSafety[0].reason, StateReason::LinkSilent);
    EXPECT_EQ(robotState[1], kRobotDriving);
    EXPECT_EQ(lspeed[0], 0);
    EXPECT_EQ(lspeed[1], 40);
    // A pass judges the reading the pass before took: the last one, taken at 133 ms, counts
    // from 166 ms, so the passes from 166 to 661 ms drive and the one at 694 ms halts.
    int driving = 0;
    for (const RobotState s : states) {
        driving += s == kRobotDriving ? 1 : 0;
    }
    EXPECT_EQ(driving, 16);

    // The pass that reads the answer still finds the silence of the pass before; the next one
    // stops the robot, the one after drives it.
    recording_robot::setBatteryPercent(5, 79);
    pass(ms, particle(0, 100, 100) + particle(1, 400, 300));
    EXPECT_EQ(robotState[0], kRobotHalted);
    recording_robot::clearCalls();
    pass(ms + 33, particle(0, 100, 100) + particle(1, 400, 300));
    EXPECT_EQ(robotState[0], kRobotDriving);
    EXPECT_EQ(recording_robot::callTexts("setLeftSpeed"),
              (std::vector<std::string>{"setLeftSpeed 5 0", "setLeftSpeed 7 40"}));
    recording_robot::clearCalls();
    pass(ms + 66, particle(0, 100, 100) + particle(1, 400, 300));
    EXPECT_EQ(recording_robot::callTexts("setLeftSpeed"),
              (std::vector<std::string>{"setLeftSpeed 5 40", "setLeftSpeed 7 40"}));
}

// A wait without passes (a binding, a prompt) in which no robot drove counts for no progress:
// the distance is measured afresh after it.
TEST_F(SafetyWatchTest, AWaitWithoutPassesCountsForNoProgress) {
    progressS = 1.0;
    std::int64_t ms = standStill(100, 20);
    ASSERT_EQ(robotState[0], kRobotDriving);
    ms = standStill(ms + 3000, 20);
    EXPECT_EQ(robotState[0], kRobotDriving);
    standStill(ms, 15);
    EXPECT_EQ(robotState[0], kRobotHalted);
}

// Robot 5 is told to drive but its blob stays where it is; robot 7 closes in. With --progress-s
// 1 robot 5 is halted once a second has passed without a tenth of its distance gone, and stays
// halted until it is given another target.
TEST_F(SafetyWatchTest, NoProgressHaltsUntilANewTarget) {
    progressS = 1.0;
    std::int64_t ms = 100;
    double x7 = 400;
    for (; ms < 1300; ms += 33, x7 += 3) {
        pass(ms, particle(0, 100, 100) + particle(1, x7, 300));
        if (ms < 1100) {
            ASSERT_EQ(robotState[0], kRobotDriving) << ms << " ms";
        }
    }
    EXPECT_EQ(robotState[0], kRobotHalted);
    EXPECT_EQ(robotSafety[0].reason, StateReason::NoProgress);
    EXPECT_EQ(lspeed[0], 0);
    EXPECT_EQ(robotState[1], kRobotDriving);
    pass(ms, particle(0, 100, 100) + particle(1, x7, 300));
    EXPECT_EQ(robotState[0], kRobotHalted) << "still halted on the same target";
    setRobotTarget(0, 100, 400);
    pass(ms + 33, particle(0, 100, 100) + particle(1, x7, 300));
    EXPECT_EQ(robotState[0], kRobotDriving);
    EXPECT_NE(lspeed[0], 0);
}

TEST_F(SafetyWatchTest, ALowBatteryHaltsAndAPauseWaits) {
    struct Case {
        const char* legend;
        unsigned int battery;
        bool pausing;
        RobotState state;
        StateReason reason;
    };
    const std::vector<Case> cases = {
        {"battery at the minimum drives", 10, false, kRobotDriving, StateReason::ToTarget},
        {"battery below it halts", 9, false, kRobotHalted, StateReason::BatteryLow},
        {"no reading is no low battery", 0, false, kRobotDriving, StateReason::ToTarget},
        {"a pause at a waypoint waits", 80, true, kRobotWaiting, StateReason::Pause},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        SetUp();
        batteryMinPercent = 10;
        recording_robot::setBatteryPercent(5, c.battery);
        robotPausing[0] = c.pausing;
        standStill(100, 3);
        EXPECT_EQ(robotState[0], c.state);
        EXPECT_EQ(robotSafety[0].reason, c.reason);
        EXPECT_EQ(lspeed[0] != 0, c.state == kRobotDriving);
        TearDown();
    }
    SetUp();
}

}  // namespace
