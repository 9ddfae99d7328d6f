// Tests of the control cycle: one pass per chunk of tracker bytes delivered over loopback TCP,
// with the fake clock standing still between passes. Covers the wheel-speed law, the LED
// counter, obstacle avoidance, the rate window, the target timer, arrivals, misses and the
// rebinding they lead to, end of input at a prompt, non-finite tracker values, and that a pass
// taking a whole frame of many chunks leaves the commands that a pass per chunk would. The halt
// on stale or lost tracking is off here (its passes deliver no reports); TrackingLossTest covers
// it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "console/ConsoleInput.h"
#include "console/Utility.h"
#include "control/PositionController.h"
#include "control/RobotState.h"
#include "control/TrackerInput.h"
#include "tests/control/ControlTestSupport.h"
#include "tests/robot/RecordingRobotLink.h"
#include "tracker/NetworkConnection.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The erase that clears the old answers below the status block before new prompts.
const std::string kEraseBelow = "\033[J";

ULONGLONG countAt(std::int64_t ms) {
    return 116444736000000000ULL + static_cast<ULONGLONG>(ms) * 10000ULL;
}

// One robot at address 5 whose particle stands at (100, 100) heading 0; with a diameter of 0 the
// centre is the particle. Target (400, 100): 300 px straight ahead. speedFactor 0 keeps
// desiredSpeed at baseSpeed 20, so the wheels get 20 + 20 cos 0 = 40 each.
class ControlCycleTest : public ControllerTest {
  protected:
    void SetUp() override {
        ControllerTest::SetUp();
        staleMs = 0;
        tracker.connectController();
        numRobotsToControl = 1;
        robotAddress[0] = initAddress[0] = 5;
        place(0, 100.0, 100.0, 0.0);
        targetX[0] = 400;
        targetY[0] = 100;
        updateTime(&nextStepTime, &nextStepTimeF, &nextStepTime64);
        updateTime(&controlFreqUpdateTime, &controlFreqUpdateTimeF, &controlFreqUpdateTime64);
    }

    // A particle that will not move when reported again at the same place.
    static void place(int id, double x, double y, double heading) {
        trackerClient.xPos[id] = trackerClient.xPosPrev[id] = x;
        trackerClient.yPos[id] = trackerClient.yPosPrev[id] = y;
        trackerClient.estOrient[id] = heading;
    }

    // One pass at msAfterStart [ms] that receives a sentence which changes no particle.
    void pass(std::int64_t msAfterStart = 100, const std::string& bytes = nmea("STEP_STOP")) {
        setFakeNowMs(kClockStartMs + msAfterStart);
        tracker.deliver(bytes);
        positionControlExec();
    }

    TrackerFixture tracker;
};

// With the stale-tracking halt off, a pass without bytes touches nothing but recv_size.
TEST_F(ControlCycleTest, DoesNothingWithoutTrackerBytes) {
    server_reply[0] = 'x';
    positionControlExec();
    EXPECT_EQ(recv_size, -1);
    EXPECT_TRUE(recording_robot::calls().empty());
    EXPECT_EQ(currTime64, 0u);
    EXPECT_EQ(redLed[0], 0);
    EXPECT_EQ(server_reply[0], 'x');
    EXPECT_TRUE(trackerConnected);
}

// Two robots: each gets its LED, wheels, read-back and avoidance switch in turn, and the readings
// land in its slot. The receive buffer's first 300 bytes are cleared at the end.
TEST_F(ControlCycleTest, CommandsEachRobotAndReadsItBack) {
    numRobotsToControl = 2;
    robotAddress[1] = 7;
    place(1, 100.0, 300.0, 0.0);
    targetX[1] = 400;
    targetY[1] = 300;
    recording_robot::setBatteryPercent(5, 87);
    recording_robot::setOdomTheta(5, 33);
    recording_robot::setProximity(7, {1, 2, 3, 4, 5, 6, 7, 900});
    robTheta[0] = 10;
    server_reply[299] = 'x';
    pass();

    EXPECT_EQ(recording_robot::callTexts(),
              (std::vector<std::string>{
                  "setRed 5 1", "setLeftSpeed 5 40", "setRightSpeed 5 40", "getAllProximity 5",
                  "getBatteryPercent 5", "getOdomTheta 5", "disableObstacleAvoidance 5",
                  "setRed 7 1", "setLeftSpeed 7 40", "setRightSpeed 7 40", "getAllProximity 7",
                  "getBatteryPercent 7", "getOdomTheta 7", "enableObstacleAvoidance 7"}));
    EXPECT_EQ(batteryLevel[0], 87u);
    EXPECT_EQ(robThetaPrev[0], 10);
    EXPECT_EQ(robTheta[0], 33);
    EXPECT_EQ(proxValue[1][7], 900u);
    EXPECT_EQ(proxValue[0][7], 0u);
    EXPECT_EQ(currTime64, countAt(kClockStartMs + 100));
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(server_reply[i], 0) << "byte " << i;
    }
}

// Centre (100, 100), baseSpeed 20. Each row's derivation is in its legend or comment.
TEST_F(ControlCycleTest, WheelSpeedLaw) {
    struct Case {
        const char* legend;
        double heading;     // [deg]
        int tx, ty;         // [px] target
        double lowThr;      // [px]
        double factor;      // [wheel units/px] speedFactor
        int max;            // [wheel units] maxSpeed
        double gain;        // [wheel units/deg] kRotInit
        int desired, l, r;  // [wheel units] expected
        bool reached;
    } cases[] = {
        // kRot 0.1; forward 20 + 20 cos 90 = 20; turn 9.
        {"bearing +90 at desiredSpeed 20", 0, 100, 0, 0, 0, 50, 0.1, 20, 11, 29, false},
        {"bearing -90 at desiredSpeed 20", 0, 100, 200, 0, 0, 50, 0.1, 20, 29, 11, false},
        // forward 20 - 20 = 0; turn 18: a turn on the spot.
        {"target straight behind", 0, 0, 100, 0, 0, 50, 0.1, 20, -18, 18, false},
        // 20 + 300 * 1 capped at 50; kRot 30 / 30 * 0.1 + 0.1 = 0.2; forward 50 + 20 = 70.
        {"straight ahead at desiredSpeed 50", 0, 400, 100, 0, 1.0, 50, 0.1, 50, 70, 70, false},
        // bearing 90 - 44.1 = 45.9; turn 4.59 truncates to 4; forward 20 + 20 cos 45.9 = 33.92:
        // r = 37 (37.92), where an untruncated turn would give 38.
        {"turn term truncated on its own", 44.1, 100, 0, 0, 0, 50, 0.1, 20, 29, 37, false},
        // maxSpeed 85: forward 85 + 20 = 105 on both wheels.
        {"105 is sent as 100", 0, 400, 100, 0, 1.0, 85, 0.1, 85, 100, 100, false},
        // kRot 0.575: turn 180 * 0.575 = 103.5 truncates to 103; forward 0.
        {"-103 is sent as -100", 0, 0, 100, 0, 0, 50, 0.575, 20, -100, 100, false},
        // 20 + 200 * 0.05 = 30; kRot 10 / 30 * 0.1 + 0.1; forward 30 + 20 = 50.
        {"on the ramp: 200 px gives 30", 0, 300, 100, 0, 0.05, 50, 0.1, 30, 50, 50, false},
        // 20 + (300 - 350) * 0.05 = 17.5 -> 17, raised to baseSpeed.
        {"nearer than lowSpeedThr: baseSpeed", 0, 400, 100, 350, 0.05, 50, 0.1, 20, 40, 40, false},
        // 320 capped at 10, then raised to 20: the lower limit wins.
        {"maxSpeed below baseSpeed", 0, 400, 100, 0, 1.0, 10, 0.1, 20, 40, 40, false},
        {"exactly targetDistThr away: arrived, stopped", 0, 155, 100, 0, 0, 50, 0.1, 20, 0, 0,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        recording_robot::clearCalls();
        trackerClient.estOrient[0] = c.heading;
        targetX[0] = c.tx;
        targetY[0] = c.ty;
        lowSpeedThr = c.lowThr;
        speedFactor = c.factor;
        maxSpeed = c.max;
        kRotInit = c.gain;
        targetReached[0] = 0;
        rotToTargetPrev[0] = 0.0;
        pass();
        EXPECT_EQ(desiredSpeed, c.desired);
        EXPECT_EQ(lspeed[0], c.l);
        EXPECT_EQ(rspeed[0], c.r);
        EXPECT_EQ(targetReached[0], c.reached ? 1 : 0);
        const std::vector<std::string> wheels = {"setLeftSpeed 5 " + std::to_string(c.l),
                                                 "setRightSpeed 5 " + std::to_string(c.r)};
        EXPECT_EQ(recording_robot::callTexts("setLeftSpeed")[0], wheels[0]);
        EXPECT_EQ(recording_robot::callTexts("setRightSpeed")[0], wheels[1]);
    }
}

TEST_F(ControlCycleTest, LedLevelCountsUpAndStartsAgainAfter100) {
    struct Case {
        const char* legend;
        int before;
        const char* sent;
    } cases[] = {
        {"first pass after start", 0, "setRed 5 1"},
        {"up to 100", 99, "setRed 5 100"},
        {"after 100 comes 0", 100, "setRed 5 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        recording_robot::clearCalls();
        redLed[0] = c.before;
        pass();
        EXPECT_EQ(recording_robot::callTexts("setRed"), std::vector<std::string>{c.sent});
    }
}

TEST_F(ControlCycleTest, ObstacleAvoidanceFollowsTheFrontReadings) {
    struct Case {
        const char* legend;
        std::array<unsigned int, 8> prox;
        const char* sent;
    } cases[] = {
        {"800 on reading 7 alone: on", {0, 0, 0, 0, 0, 0, 0, 800}, "enableObstacleAvoidance 5"},
        {"800 on reading 0 alone: on", {800, 0, 0, 0, 0, 0, 0, 0}, "enableObstacleAvoidance 5"},
        {"800 on reading 1 alone: on", {0, 800, 0, 0, 0, 0, 0, 0}, "enableObstacleAvoidance 5"},
        {"799 on readings 0, 1 and 7: off",
         {799, 799, 0, 0, 0, 0, 0, 799},
         "disableObstacleAvoidance 5"},
        {"1000 on reading 2 alone: off", {0, 0, 1000, 0, 0, 0, 0, 0}, "disableObstacleAvoidance 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        recording_robot::clearCalls();
        recording_robot::setProximity(5, c.prox);
        pass();
        std::vector<std::string> calls = recording_robot::callTexts();
        EXPECT_EQ(calls.back(), c.sent);
    }
}

// Reports of particle 0 arrive in earlier passes; the pass that closes the window counts them,
// and its own report goes into the next window.
TEST_F(ControlCycleTest, RateWindow) {
    struct Case {
        const char* legend;
        int reports;         // PARTICLE sentences of particle 0 before the closing pass
        std::int64_t close;  // [ms] after the window started
        double freq;         // [Hz] expected controllerFreq, 7 beforehand
        unsigned int count;  // packet count afterwards
        bool restarted;
    } cases[] = {
        // 1000 / (1250 / 25) = 20.
        {"25 reports in 1250 ms: 20 Hz", 25, 1250, 20.0, 1, true},
        {"no report in the window: 0 Hz", 0, 1250, 0.0, 1, true},
        {"999 ms is 0 whole seconds: no measurement", 25, 999, 7.0, 26, false},
    };
    const std::string report = nmea("PARTICLE,0,100,100");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        setFakeNowMs(kClockStartMs);
        updateTime(&controlFreqUpdateTime, &controlFreqUpdateTimeF, &controlFreqUpdateTime64);
        trackerClient.resetPacketCount(0);
        controllerFreq = 7.0;
        // Five sentences (120 bytes) fit one receive of 300.
        for (int sent = 0; sent < c.reports; sent += 5) {
            pass(100 + sent, report + report + report + report + report);
        }
        ASSERT_EQ(trackerClient.getPacketCount(0), static_cast<unsigned int>(c.reports));
        pass(c.close, report);
        EXPECT_DOUBLE_EQ(controllerFreq, c.freq);
        EXPECT_EQ(trackerClient.getPacketCount(0), c.count);
        EXPECT_EQ(controlFreqUpdateTime64, countAt(kClockStartMs + (c.restarted ? c.close : 0)));
    }
}

// New targets fall due once 4 whole seconds have passed since the last answer: the robot is
// halted, the miss is counted, and the operator is asked.
TEST_F(ControlCycleTest, TargetTimerRunsOutAfterFourSeconds) {
    struct Case {
        const char* legend;
        std::int64_t at;  // [ms] after the targets were set
        bool due;
    } cases[] = {
        {"3.9 s: steering as usual", 3900, false},
        {"4.0 s: halt and prompt (the same target typed again)", 4000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        recording_robot::clearCalls();
        setFakeNowMs(kClockStartMs);
        updateTime(&nextStepTime, &nextStepTimeF, &nextStepTime64);
        targetNotReachedCount[0] = 0;
        redLed[0] = 0;
        lspeed[0] = rspeed[0] = 33;
        // Answers in both rows, so that an unexpected prompt fails the row instead of waiting.
        input->type("400\n100\n");
        const std::string out = captureStdout([&] { pass(c.at); });

        const std::vector<std::string> calls = recording_robot::callTexts();
        ASSERT_GE(calls.size(), 4u);
        if (c.due) {
            EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 4),
                      (std::vector<std::string>{"setLeftSpeed 5 0", "setRightSpeed 5 0",
                                                "waitForUpdate 5 100000", "setRed 5 1"}));
            EXPECT_EQ(out,
                      kEraseBelow + std::string("target X for robot 5: target Y for robot 5: "));
            EXPECT_EQ(targetX[0], 400);
            EXPECT_EQ(targetY[0], 100);
            EXPECT_EQ(targetNotReachedCount[0], 1);
            EXPECT_EQ(nextStepTime64, countAt(kClockStartMs + c.at));
        } else {
            EXPECT_EQ(calls[0], "setRed 5 1");
            EXPECT_EQ(out, "");
            EXPECT_EQ(targetNotReachedCount[0], 0);
            EXPECT_EQ(nextStepTime64, countAt(kClockStartMs));
        }
        EXPECT_EQ(lspeed[0], 40) << "the speeds are computed afresh after a halt";
    }
}

// Arrival stops the robot; the next pass with bytes finds every robot arrived and prompts at
// once. After the answer the new target is steered for, with no further prompt.
TEST_F(ControlCycleTest, ArrivalOfEveryRobotBringsThePrompt) {
    targetX[0] = 155;  // 55 px away: exactly targetDistThr
    pass();
    EXPECT_EQ(targetReached[0], 1);
    EXPECT_EQ(lspeed[0], 0);

    input->type("400\n100\n");
    recording_robot::clearCalls();
    const std::string out = captureStdout([&] { pass(200); });
    EXPECT_EQ(out, kEraseBelow + std::string("target X for robot 5: target Y for robot 5: "));
    EXPECT_EQ(recording_robot::callTexts("waitForUpdate").size(), 1u);
    EXPECT_EQ(targetNotReachedCount[0], 0);
    EXPECT_EQ(allRobsReachDestFirstTime, 1);
    EXPECT_EQ(targetReached[0], 0);
    EXPECT_EQ(lspeed[0], 40);

    EXPECT_EQ(captureStdout([&] { pass(300); }), "");
}

// With two robots, one arrival is not enough.
TEST_F(ControlCycleTest, WaitsForEveryRobotToArrive) {
    numRobotsToControl = 2;
    robotAddress[1] = 7;
    place(1, 100.0, 300.0, 0.0);
    targetX[0] = 120;  // 20 px away
    targetX[1] = 400;
    targetY[1] = 300;
    pass();
    pass(200);
    EXPECT_EQ(targetReached[0], 1);
    EXPECT_EQ(targetReachedCount, 1);
    EXPECT_EQ(allRobsReachDestFirstTime, 0);
    EXPECT_TRUE(recording_robot::callTexts("waitForUpdate").empty());
}

// A fourth miss in a row still prompts.
TEST_F(ControlCycleTest, FourthMissPromptsAsUsual) {
    targetNotReachedCount[0] = 3;
    input->type("400\n100\n");
    const std::string out = captureStdout([&] { pass(4000); });
    EXPECT_EQ(targetNotReachedCount[0], 4);
    EXPECT_EQ(out, kEraseBelow + std::string("target X for robot 5: target Y for robot 5: "));
}

// The fifth miss in a row rebinds the robots instead of prompting and ends the pass there;
// the targets stay overdue, so the next pass with bytes halts and prompts.
TEST_F(ControlCycleTest, FifthMissRebindsInsteadOfPrompting) {
    targetNotReachedCount[0] = 4;
    installFakeClock(kClockStartMs + 4000, 1);
    TurningArena arena(tracker, {ArenaParticle{0, {5}, {100, 100}, {{100, 100}, {130, 100}}}});
    setFakeNowMs(kClockStartMs + 4000);
    tracker.deliver(nmea("STEP_STOP"));
    const std::string out = captureStdout([] { positionControlExec(); });

    EXPECT_NE(out.find("particle of robot 0 = 0 (diff=30.000000)"), std::string::npos) << out;
    EXPECT_EQ(out.find("target X"), std::string::npos);
    EXPECT_TRUE(recording_robot::callTexts("setRed").empty());
    EXPECT_EQ(recording_robot::callTexts("setRobotAddresses"),
              std::vector<std::string>{"setRobotAddresses 1 5"});
    EXPECT_EQ(targetNotReachedCount[0], 0);
    EXPECT_EQ(identifyRobotParticlesFlag, 0);
    EXPECT_EQ(nextStepTime64, countAt(kClockStartMs));
    EXPECT_EQ(server_reply[0], '$') << "the buffer is not cleared";

    input->type("400\n100\n");
    recording_robot::clearCalls();
    tracker.deliver(nmea("STEP_STOP"));
    const std::string next = captureStdout([] { positionControlExec(); });
    EXPECT_NE(next.find("target X for robot 5: target Y for robot 5: "), std::string::npos);
    EXPECT_EQ(targetNotReachedCount[0], 1);
    EXPECT_FALSE(recording_robot::callTexts("setRed").empty());
}

// Of two robots, the one whose fifth miss it is turns alone; the one that arrived keeps its
// binding and never turns. The prompts follow in the same pass, so the misses of the period are
// counted once: robot 5, which had arrived, keeps 0.
TEST_F(ControlCycleTest, FifthMissRebindsOnlyTheRobotThatMissed) {
    input->type("400\n100\n300\n300\n");
    numRobotsToControl = 2;
    robotAddress[1] = initAddress[1] = 6;
    particleOfSlot[1] = 1;
    targetReached[0] = 1;
    targetNotReachedCount[1] = 4;
    installFakeClock(kClockStartMs + 4000, 1);
    TurningArena arena(tracker, {ArenaParticle{0, {5}, {100, 100}, {{100, 100}, {130, 100}}},
                                 ArenaParticle{3, {6}, {300, 100}, {{300, 100}, {330, 100}}}});
    tracker.deliver(nmea("STEP_STOP"));
    const std::string out = captureStdout([] { positionControlExec(); });

    EXPECT_NE(out.find("particle of robot 1 = 3 (diff=30.000000)"), std::string::npos) << out;
    // Turning on the spot is -20 on the left wheel; the pass then drives both to their targets.
    const std::vector<std::string> left = recording_robot::callTexts("setLeftSpeed");
    EXPECT_EQ(std::count(left.begin(), left.end(), "setLeftSpeed 6 -20"), 1);
    EXPECT_EQ(std::count(left.begin(), left.end(), "setLeftSpeed 5 -20"), 0);
    EXPECT_TRUE(recording_robot::callTexts("setRobotAddresses").empty());
    EXPECT_EQ(particleOfSlot[0], 0);
    EXPECT_EQ(particleOfSlot[1], 3);
    EXPECT_EQ(targetNotReachedCount[0], 0);
    EXPECT_EQ(targetNotReachedCount[1], 0);
    const size_t bindingAt = out.find("particle of robot 1 = 3");
    const size_t promptAt = out.find(
        "target X for robot 5: target Y for robot 5: target X for "
        "robot 6: target Y for robot 6: ");
    ASSERT_NE(promptAt, std::string::npos) << out;
    EXPECT_GT(promptAt, bindingAt);
    EXPECT_EQ(targetX[1], 300);
    EXPECT_GT(nextStepTime64, countAt(kClockStartMs + 4000)) << "a new period";
}

// Targets set by the caller: each slot has its own period. Robot 5 (slot 0) was given its target
// at 0 s, robot 6 (slot 1, held: done) has none. At 4 s slot 0's period ends without arrival:
// one miss, a new period, no halt and no prompt; it is steered on. The held robot gets 0, 0.
TEST_F(ControlCycleTest, TargetsFromTheCallerCountMissesPerRobotWithoutPrompts) {
    callerSetsTargets = true;
    numRobotsToControl = 2;
    robotAddress[1] = 6;
    particleOfSlot[1] = 1;
    place(1, 300.0, 300.0, 0.0);
    setRobotTarget(0, 400, 100);
    holdRobot(1);
    const ULONGLONG started = robotPeriodStart64[0];
    const std::string out = captureStdout([&] { pass(4000); });

    EXPECT_EQ(out.find("target X"), std::string::npos) << out;
    EXPECT_EQ(targetNotReachedCount[0], 1);
    EXPECT_EQ(robotPeriodStart64[0], countAt(kClockStartMs + 4000));
    EXPECT_NE(robotPeriodStart64[0], started);
    EXPECT_EQ(targetNotReachedCount[1], 0) << "a held robot has no period";
    EXPECT_TRUE(recording_robot::callTexts("waitForUpdate").empty()) << "no halt";
    EXPECT_EQ(recording_robot::callTexts("setLeftSpeed"),
              (std::vector<std::string>{"setLeftSpeed 5 40", "setLeftSpeed 6 0"}));
    EXPECT_EQ(robotState[0], kRobotDriving);
    EXPECT_EQ(robotState[1], kRobotArrived);

    // Within its period nothing is counted; an arrival at the next period's end clears the count.
    recording_robot::clearCalls();
    pass(7000);
    EXPECT_EQ(targetNotReachedCount[0], 1);
    targetReached[0] = 1;
    pass(8100);
    EXPECT_EQ(targetNotReachedCount[0], 0);
}

// Targets set by the caller: robot 6's fifth miss puts it in binding and stops it, with no
// prompt and no halt of robot 5, which is driven in the same pass and keeps its period. The
// binding itself runs over the passes that follow (RebindingTest).
TEST_F(ControlCycleTest, TargetsFromTheCallerFifthMissRebindsThatRobotAlone) {
    callerSetsTargets = true;
    numRobotsToControl = 2;
    robotAddress[1] = 6;
    particleOfSlot[1] = 1;
    place(1, 100.0, 300.0, 0.0);
    setRobotTarget(1, 100, 400);
    // Robot 5's period began later: it runs on through this pass.
    setFakeNowMs(kClockStartMs + 2000);
    setRobotTarget(0, 400, 100);
    targetNotReachedCount[1] = 4;
    setFakeNowMs(kClockStartMs + 4000);
    const ULONGLONG period0 = robotPeriodStart64[0];
    recording_robot::clearCalls();
    tracker.deliver(nmea("STEP_STOP"));
    const std::string out = captureStdout([] { positionControlExec(); });

    EXPECT_EQ(out.find("target X"), std::string::npos) << out;
    EXPECT_EQ(robotState[1], kRobotBinding);
    EXPECT_EQ(robotSafety[1].reason, StateReason::Requested);
    EXPECT_EQ(robotState[0], kRobotDriving);
    const std::vector<std::string> left = recording_robot::callTexts("setLeftSpeed");
    EXPECT_NE(std::find(left.begin(), left.end(), "setLeftSpeed 5 40"), left.end());
    EXPECT_EQ(std::find(left.begin(), left.end(), "setLeftSpeed 6 -20"), left.end())
        << "robot 6 turned before it stood";
    EXPECT_EQ(left.back(), "setLeftSpeed 6 0");
    EXPECT_TRUE(recording_robot::callTexts("waitForUpdate").empty()) << "no halt";
    EXPECT_EQ(robotPeriodStart64[0], period0);
    EXPECT_EQ(targetNotReachedCount[1], 5);
}

// On screen: the old answers are erased before the rebinding prints its lines, and those lines
// then stay in view. The block is not drawn over them, so the next pass's prompts follow them
// and erase nothing; once answered, the block is drawn again, and the prompts of the period
// after that erase from below it as usual.
TEST_F(ControlCycleTest, RebindingLinesStayInViewAboveTheNextPrompts) {
    const std::string prompts = "target X for robot 5: target Y for robot 5: ";
    auto draw = [] { return captureStdout([] { printOnTerminal(0); }); };
    targetNotReachedCount[0] = 4;
    installFakeClock(kClockStartMs + 4000, 1);
    TurningArena arena(tracker, {ArenaParticle{0, {5}, {100, 100}, {{100, 100}, {130, 100}}}});
    ASSERT_NE(draw(), "");
    tracker.deliver(nmea("STEP_STOP"));
    const std::string rebinding = captureStdout([] { positionControlExec(); });

    ASSERT_EQ(rebinding.substr(0, kEraseBelow.size()), kEraseBelow) << rebinding;
    EXPECT_EQ(rebinding.find(kEraseBelow, 1), std::string::npos) << rebinding;
    EXPECT_NE(rebinding.find("particle of robot 0 = 0 (diff=30.000000)"), std::string::npos);
    EXPECT_EQ(draw(), "") << "the block was drawn over the rebinding's lines";

    input->type("400\n100\n");
    tracker.deliver(nmea("STEP_STOP"));
    EXPECT_EQ(captureStdout([] { positionControlExec(); }), prompts);
    EXPECT_NE(draw(), "") << "the block was not drawn again after the answers";

    input->type("300\n100\n");
    setFakeNowMs(fakeNowMs() + 4000);
    tracker.deliver(nmea("STEP_STOP"));
    EXPECT_EQ(captureStdout([] { positionControlExec(); }), kEraseBelow + prompts);
    EXPECT_EQ(targetX[0], 300);
}

// q while the rebinding keeps failing ends the pass and marks the run to quit.
TEST_F(ControlCycleTest, QuitKeyEndsAFailingRebinding) {
    targetNotReachedCount[0] = 4;
    installFakeClock(kClockStartMs + 4000, 1);
    input->type("q");
    tracker.deliver(nmea("STEP_STOP"));
    captureStdout([] { positionControlExec(); });
    EXPECT_TRUE(consoleStopRequested());
    EXPECT_EQ(recording_robot::callTexts("setRobotAddresses").size(), 1u);
    EXPECT_TRUE(recording_robot::callTexts("setRed").empty());
}

// Input that ends at a prompt ends the pass at once, before any command.
TEST_F(ControlCycleTest, EndOfInputAtAPromptEndsThePass) {
    input->end();
    const std::string out = captureStdout([&] { pass(4000); });
    EXPECT_EQ(out, kEraseBelow + std::string("target X for robot 5: "));
    EXPECT_TRUE(consoleStopRequested());
    EXPECT_TRUE(recording_robot::callTexts("setRed").empty());
    EXPECT_EQ(nextStepTime64, countAt(kClockStartMs));
}

// Coordinates and headings beyond every integer range give defined, limited commands.
// Target (400, 100), speedFactor 0.045.
TEST_F(ControlCycleTest, NonFiniteTrackerValuesGiveLimitedCommands) {
    struct Case {
        const char* legend;
        double x, y, heading;
        int desired, l, r;
    } cases[] = {
        // Bearing 180, distance overflows to inf: desiredSpeed capped at 50, kRot 0.2, forward
        // 50 - 20 = 30, turn 36.
        {"x 1e300", 1e300, 100, 0, 50, -6, 66},
        {"x +inf", kInf, 100, 0, 50, -6, 66},
        // Bearing 0 at an infinite distance: forward 70.
        {"x -1e300", -1e300, 100, 0, 50, 70, 70},
        // Bearing 270 = -90: turn -18, forward 50.
        {"y -1e300", 100, -1e300, 0, 50, 68, 32},
        // NaN distance and bearing: desiredSpeed from 0 raised to 20, speeds 0.
        {"x NaN", kNaN, 100, 0, 20, 0, 0},
        {"heading NaN", 100, 100, kNaN, 20, 0, 0},
    };
    speedFactor = 0.045;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        place(0, c.x, c.y, c.heading);
        rotToTargetPrev[0] = 0.0;
        targetReached[0] = 0;
        pass();
        EXPECT_EQ(desiredSpeed, c.desired);
        EXPECT_EQ(lspeed[0], c.l);
        EXPECT_EQ(rspeed[0], c.r);
    }
}

// The same position sent by the tracker, 1e300 px, lies outside the image: the sentence is
// rejected and the pass steers from the last position taken, (100, 100) heading 0, straight at
// the target 300 px ahead: desiredSpeed 20 + 300 x 0.045 = 33, forward 33 + 20 cos 0 = 53 on
// both wheels, no turn.
TEST_F(ControlCycleTest, HugeCoordinateFromTheTrackerIsRejected) {
    speedFactor = 0.045;
    pass(100, nmea("PARTICLE,0,1e300,100"));
    EXPECT_EQ(trackerClient.xPos[0], 100.0);
    EXPECT_EQ(trackerClient.mRejectedParticles, 1u);
    EXPECT_EQ(lspeed[0], 53);
    EXPECT_EQ(rspeed[0], 53);
    EXPECT_EQ(recording_robot::callTexts("setLeftSpeed"),
              std::vector<std::string>{"setLeftSpeed 5 53"});
}

// After a pass the status block is written again only when the pass changed what it shows or
// printed a line of its own (an unknown sentence) over the screen.
TEST_F(ControlCycleTest, StatusBlockIsWrittenAgainOnlyWhenThePassChangedTheScreen) {
    struct Case {
        const char* legend;
        std::string bytes;
        const char* line;  // printed by the pass, before the block
        bool redrawn;
    } cases[] = {
        {"a frame that changes nothing shown", nmea("STEP_START") + nmea("STEP_STOP"), "", false},
        {"the same place reported again", nmea("PARTICLE,0,100,100"), "", false},
        {"an unknown sentence", nmea("HELLO"), "Unknown message 'HELLO' received!\n", true},
        {"a move of the robot", nmea("PARTICLE,0,100,103"), "", true},
    };
    pass();
    captureStdout([] { printOnTerminal(0); });
    std::int64_t at = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        const std::string out = captureStdout([&] {
            pass(at += 10, c.bytes);
            printOnTerminal(0);
        });
        const size_t block = out.find("\033[1;1HRobot: id=   0");
        EXPECT_EQ(out.substr(0, std::min(block, out.size())), c.line);
        EXPECT_EQ(block != std::string::npos, c.redrawn) << out;
    }
}

// ---- A frame in one pass against a pass per chunk ----

// What a robot was last told: wheels, LED and the avoidance switch.
struct Told {
    long long left = -1000, right = -1000, red = -1;
    std::string avoidance;
    bool operator==(const Told& o) const {
        return left == o.left && right == o.right && red == o.red && avoidance == o.avoidance;
    }
};

// Per address, from the calls recorded since the last clearCalls.
std::map<int, Told> lastTold() {
    std::map<int, Told> told;
    for (const recording_robot::RobotCall& c : recording_robot::calls()) {
        Told& t = told[c.address];
        if (c.name == "setLeftSpeed") {
            t.left = c.args[0];
        } else if (c.name == "setRightSpeed") {
            t.right = c.args[0];
        } else if (c.name == "setRed") {
            t.red = c.args[0];
        } else if (c.name == "enableObstacleAvoidance" || c.name == "disableObstacleAvoidance") {
            t.avoidance = c.name;
        }
    }
    return told;
}

constexpr unsigned int kFleet = 100;
constexpr int kFrames = 14;
constexpr std::int64_t kFrameMs = 400;  // [ms] a slow clock, so the rate window and the 4 s pass

// Particle p circles a spot of a 10 x 10 grid, 12 px a frame: every report turns its heading.
void spotOf(unsigned int p, double* x, double* y) {
    *x = 60.0 + 50.0 * (p % 10);
    *y = 50.0 + 40.0 * (p / 10);
}

// A frame as the tracker writes it, 100 particles: about 3.3 KB, 11 receives of 300 bytes.
std::string fleetFrame(int f) {
    std::string frame = nmea("STEP_START") + nmea("FRAMENUMBER," + std::to_string(f));
    for (unsigned int p = 0; p < kFleet; ++p) {
        double x, y;
        spotOf(p, &x, &y);
        const double a = 0.4 * f + p;  // [rad]
        char body[64];
        std::snprintf(body, sizeof body, "PARTICLE,%u,%.2f,%.2f", p, x + 30.0 * std::cos(a),
                      y + 30.0 * std::sin(a));
        frame += nmea(body);
    }
    return frame + nmea("STEP_STOP");
}

// The answers to one round of prompts: every robot's target again.
std::string fleetAnswers() {
    std::string typed;
    for (unsigned int i = 0; i < kFleet; ++i) {
        typed += std::to_string(targetX[i]) + " " + std::to_string(targetY[i]) + "\n";
    }
    return typed;
}

// 100 robots at addresses 11..110 bound in particle order, the speed ramp as start-up derives
// it for a 24 px robot. Every third robot's target is its particle's spot, which it never leaves
// by more than the arrival distance; the others' lie 200 px to the side, inside the image.
void startFleet(TrackerFixture& tracker) {
    resetControllerState();
    recording_robot::reset();
    tracker.connectController();
    numRobotsToControl = kFleet;
    robotDiamPixels = 24.0;
    speedFactor = (maxSpeed - baseSpeed) / 533.0;
    for (unsigned int i = 0; i < kFleet; ++i) {
        robotAddress[i] = initAddress[i] = static_cast<int>(11 + i);
        double x, y;
        spotOf(i, &x, &y);
        const int side = i % 10 < 5 ? 200 : -200;  // [px]
        targetX[i] = static_cast<int>(x) + (i % 3 == 0 ? 0 : side);
        targetY[i] = static_cast<int>(y);
    }
    setFakeNowMs(kClockStartMs);
    updateTime(&nextStepTime, &nextStepTimeF, &nextStepTime64);
    updateTime(&controlFreqUpdateTime, &controlFreqUpdateTimeF, &controlFreqUpdateTime64);
}

// Frames of 100 moving particles, a prompt round (the 4 s run out) and a rate window among them:
// a pass that takes a whole frame leaves every robot the wheel speeds, LED level and avoidance
// switch that one pass per 300-byte chunk leaves, and the same status and arrival state.
TEST_F(ControlCycleTest, AFrameInOnePassCommandsAsAPassPerChunk) {
    struct After {
        std::map<int, Told> told;
        std::vector<int> left, right, led;
        std::vector<unsigned char> reached;
        double freq;
    };
    auto snapshot = [] {
        After a;
        a.told = lastTold();
        a.left.assign(lspeed, lspeed + kFleet);
        a.right.assign(rspeed, rspeed + kFleet);
        a.led.assign(redLed, redLed + kFleet);
        a.reached.assign(targetReached, targetReached + kFleet);
        a.freq = controllerFreq;
        recording_robot::clearCalls();
        return a;
    };
    std::vector<After> perChunk, perFrame;
    int prompts = 0;

    startFleet(tracker);
    input->type(fleetAnswers());
    captureStdout([&] {
        for (int f = 1; f <= kFrames; ++f) {
            setFakeNowMs(kClockStartMs + f * kFrameMs);
            const std::string frame = fleetFrame(f);
            for (size_t at = 0; at < frame.size(); at += kReceiveChunkBytes) {
                tracker.deliver(frame.substr(at, kReceiveChunkBytes));
                positionControlExec();
            }
            prompts += static_cast<int>(recording_robot::callTexts("waitForUpdate").size());
            perChunk.push_back(snapshot());
        }
    });
    ASSERT_EQ(prompts, static_cast<int>(kFleet)) << "one halt of every robot before one prompt";

    startFleet(tracker);
    input->type(fleetAnswers());
    captureStdout([&] {
        for (int f = 1; f <= kFrames; ++f) {
            setFakeNowMs(kClockStartMs + f * kFrameMs);
            tracker.deliver(fleetFrame(f));
            positionControlExec();
            EXPECT_EQ(recording_robot::callTexts("setRed").size(), kFleet)
                << "the law runs once in frame " << f;
            positionControlExec();
            EXPECT_EQ(recv_size, -1) << "frame " << f << " was taken whole by one pass";
            perFrame.push_back(snapshot());
        }
    });

    for (int f = 0; f < kFrames; ++f) {
        SCOPED_TRACE("frame " + std::to_string(f + 1));
        EXPECT_TRUE(perFrame[f].told == perChunk[f].told);
        EXPECT_EQ(perFrame[f].left, perChunk[f].left);
        EXPECT_EQ(perFrame[f].right, perChunk[f].right);
        EXPECT_EQ(perFrame[f].led, perChunk[f].led);
        EXPECT_EQ(perFrame[f].reached, perChunk[f].reached);
        EXPECT_DOUBLE_EQ(perFrame[f].freq, perChunk[f].freq);
    }
    // Not vacuous: robots arrived, others steered on both wheels, the LED went past 100.
    const After& last = perFrame.back();
    EXPECT_EQ(std::count(last.reached.begin(), last.reached.end(), 1), 34);
    EXPECT_NE(last.left, last.right);
    EXPECT_GT(perChunk[9].led[0], 0);
    EXPECT_GT(perChunk[10].freq, 0.0);
}

}  // namespace
