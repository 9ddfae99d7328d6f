// Tests of the halt on lost tracking, through whole control passes with the fake clock: a robot
// whose particle goes unreported for staleMs is halted once and drives on when reported again; a
// silent tracker halts every robot; halted time does not count toward the target period; a
// tracker that closes or resets the connection halts every robot, is connected to again at most
// once a second and the robots are bound anew with their targets; the status block's line and
// the trace's halted column say so; and a stop of the whole program (Ctrl-Z) halts and resumes.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "console/Utility.h"
#include "control/ControllerInternal.h"
#include "control/PositionController.h"
#include "control/TrackerInput.h"
#include "tests/control/ControlTestSupport.h"
#include "tests/robot/RecordingRobotLink.h"
#include "tracker/NetworkConnection.h"

namespace {

const std::vector<std::string> kDrive5 = {"setLeftSpeed 5 40", "setRightSpeed 5 40"};
const std::vector<std::string> kHalt5 = {"setLeftSpeed 5 0", "setRightSpeed 5 0"};
const std::vector<std::string> kNone = {};

// The clock count ms [ms] after the fixture's start.
ULONGLONG countAtMs(std::int64_t ms) {
    return 116444736000000000ULL + static_cast<ULONGLONG>(kClockStartMs + ms) * 10000ULL;
}

// Waits until the controller's socket has news: bytes, or the end of the connection.
void awaitSocketNews() {
    pollfd p{sock, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
}

std::vector<std::string> wheelCommands() {
    std::vector<std::string> out;
    for (const std::string& call : recording_robot::callTexts()) {
        if (call.rfind("setLeftSpeed", 0) == 0 || call.rfind("setRightSpeed", 0) == 0) {
            out.push_back(call);
        }
    }
    return out;
}

std::string report(int id, double x, double y) {
    return nmea("PARTICLE," + std::to_string(id) + "," + std::to_string(x) + "," +
                std::to_string(y));
}

// Robot 5 in slot 0 on particle 0 at (100, 100) heading 0, target (400, 100) straight ahead: the
// wheels get 40 each while it drives (see ControlCycleTest). With two robots, robot 7 in slot 1
// on particle 1 at (100, 300), target (400, 300), likewise. The halt is on, at 500 ms.
class TrackingLossTest : public ControllerTest {
  protected:
    void SetUp() override {
        ControllerTest::SetUp();
        ASSERT_EQ(staleMs, 500) << "the default";
        trackerPort = tracker.port();
        tracker.connectController();
        robots(1);
        updateTime(&nextStepTime, &nextStepTimeF, &nextStepTime64);
        updateTime(&controlFreqUpdateTime, &controlFreqUpdateTimeF, &controlFreqUpdateTime64);
    }

    static void robots(unsigned int n) {
        numRobotsToControl = n;
        const int addresses[] = {5, 7};
        for (unsigned int i = 0; i < n; ++i) {
            robotAddress[i] = initAddress[i] = addresses[i];
            const double y = 100.0 + 200.0 * i;
            trackerClient.xPos[i] = trackerClient.xPosPrev[i] = 100.0;
            trackerClient.yPos[i] = trackerClient.yPosPrev[i] = y;
            trackerClient.estOrient[i] = 0.0;
            targetX[i] = 400;
            targetY[i] = static_cast<int>(y);
        }
    }

    // One pass at ms [ms] after the start: with bytes when there are any, else a pass that
    // finds nothing waiting. The wheel commands it sent.
    std::vector<std::string> passAt(std::int64_t ms, const std::string& bytes = "") {
        setFakeNowMs(kClockStartMs + ms);
        recording_robot::clearCalls();
        if (!bytes.empty()) {
            tracker.deliver(bytes);
        }
        positionControlExec();
        return wheelCommands();
    }

    TrackerFixture tracker;
};

// One robot through a blind spell: driving while reported, halted once (not on every pass) when
// its particle has gone unreported for staleMs, still halted on bytes without its particle, and
// driving again at the first report. With staleMs 0 nothing halts: the last speeds stay.
TEST_F(TrackingLossTest, StaleParticleHaltsItsRobotOnceUntilReportedAgain) {
    struct Step {
        std::int64_t at;    // [ms]
        std::string bytes;  // "" for a pass that receives nothing
        bool halted;
        std::vector<std::string> wheels;
    };
    struct Case {
        const char* legend;
        int staleMs;
        std::vector<Step> steps;
    };
    const std::string seen = report(0, 100, 100);
    const std::string other = nmea("STEP_STOP");
    const std::vector<Case> cases = {
        {"500 ms",
         500,
         {{0, seen, false, kDrive5},
          {499, "", false, kNone},
          {500, "", true, kHalt5},
          {600, "", true, kNone},
          {900, other, true, kNone},
          {2000, "", true, kNone},
          {2100, seen, false, kDrive5},
          {2200, other, false, kDrive5}}},
        {"100 ms, bytes without the particle",
         100,
         {{0, seen, false, kDrive5}, {99, other, false, kDrive5}, {100, other, true, kHalt5}}},
        {"0: the last speeds are kept",
         0,
         {{0, seen, false, kDrive5},
          {500, "", false, kNone},
          {3000, "", false, kNone},
          {3900, other, false, kDrive5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        resetControllerState();
        staleMs = c.staleMs;
        trackerPort = tracker.port();
        tracker.connectController();
        robots(1);
        setFakeNowMs(kClockStartMs);
        updateTime(&nextStepTime, &nextStepTimeF, &nextStepTime64);
        for (const Step& s : c.steps) {
            SCOPED_TRACE("at " + std::to_string(s.at) + " ms");
            EXPECT_EQ(passAt(s.at, s.bytes), s.wheels);
            EXPECT_EQ(trackingLost[0], s.halted ? 1 : 0);
            if (s.halted) {
                EXPECT_EQ(lspeed[0], 0);
                EXPECT_EQ(rspeed[0], 0);
            }
        }
    }
}

// Two robots: only the one whose particle is missing halts; the other is steered as before. A
// tracker that sends nothing at all halts both, and each drives on at its own next report.
TEST_F(TrackingLossTest, OnlyTheRobotWithoutReportsHaltsAndSilenceHaltsAll) {
    robots(2);
    const std::vector<std::string> drive7 = {"setLeftSpeed 7 40", "setRightSpeed 7 40"};
    const std::vector<std::string> halt7 = {"setLeftSpeed 7 0", "setRightSpeed 7 0"};
    auto both = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    EXPECT_EQ(passAt(0, report(0, 100, 100) + report(1, 100, 300)), both(kDrive5, drive7));
    EXPECT_EQ(passAt(300, report(1, 100, 300)), both(kDrive5, drive7));
    // Particle 0 last seen at 0 ms.
    EXPECT_EQ(passAt(500, report(1, 100, 300)), both(kHalt5, drive7));
    EXPECT_EQ(trackingLost[0], 1);
    EXPECT_EQ(trackingLost[1], 0);
    EXPECT_EQ(passAt(700, report(1, 100, 300)), drive7);
    // Nothing more from the tracker: robot 7 halts 500 ms after its last report.
    EXPECT_EQ(passAt(1199, ""), kNone);
    EXPECT_EQ(passAt(1200, ""), halt7);
    EXPECT_EQ(passAt(1500, ""), kNone);
    EXPECT_EQ(passAt(1600, report(1, 100, 300)), drive7);
    EXPECT_EQ(passAt(1700, report(0, 100, 100)), both(kDrive5, drive7));
    EXPECT_EQ(trackingLost[0], 0);
}

// The 4-second target period stands still while the robot is halted, so that a blind spell is no
// miss and brings no prompt: halted from 1500 to 3000 ms, the period ends at 5500 ms instead of
// 4000. A robot that stays lost stays halted, and the prompt never comes.
TEST_F(TrackingLossTest, HaltedTimeDoesNotCountTowardTheTargetPeriod) {
    const std::string seen = report(0, 100, 100);
    const std::string other = nmea("STEP_STOP");
    input->type("400\n100\n");
    std::string printed;
    auto pass = [&](std::int64_t at, const std::string& bytes) {
        printed += captureStdout([&] { passAt(at, bytes); });
    };
    pass(0, seen);
    pass(1000, seen);
    pass(1500, "");
    ASSERT_EQ(trackingLost[0], 1);
    pass(3000, seen);
    ASSERT_EQ(trackingLost[0], 0);
    pass(3400, other);
    pass(3800, seen);
    pass(4100, other);
    pass(5400, seen);
    EXPECT_EQ(printed.find("target X"), std::string::npos) << "asked within the period";
    EXPECT_EQ(targetNotReachedCount[0], 0);
    pass(5600, seen);
    EXPECT_NE(printed.find("target X for robot 5: target Y for robot 5: "), std::string::npos);
    EXPECT_EQ(targetNotReachedCount[0], 1);
    EXPECT_EQ(nextStepTime64, countAtMs(5600));

    // Lost from the start of the new period on, for good.
    printed.clear();
    for (std::int64_t at = 6100; at <= 30000; at += 900) {
        pass(at, other);
    }
    EXPECT_EQ(trackingLost[0], 1);
    EXPECT_EQ(printed.find("target X"), std::string::npos) << "a lost robot was asked for";
    EXPECT_EQ(targetNotReachedCount[0], 1);
}

// With targets set by the caller (a mission) each robot has a period of its own: it stands
// still while a robot is halted for want of tracking as the shared one does, so 1.5 s halted
// moves the miss from 4 s to 5.5 s.
TEST_F(TrackingLossTest, HaltedTimeDoesNotCountTowardARobotsOwnPeriod) {
    callerSetsTargets = true;
    setRobotTarget(0, 400, 100);
    const std::string seen = report(0, 100, 100);
    passAt(0, seen);
    passAt(1000, seen);
    passAt(1500, "");
    ASSERT_EQ(trackingLost[0], 1);
    passAt(3000, seen);
    passAt(3500, seen);
    passAt(4100, seen);
    passAt(5400, seen);
    EXPECT_EQ(targetNotReachedCount[0], 0) << "a miss within the period";
    passAt(5600, seen);
    EXPECT_EQ(targetNotReachedCount[0], 1);
}

// Between frames the run loop sleeps at most as long as msUntilTrackingDue allows: up to the
// moment the freshest tracked robot's tracking goes stale, so that the halt is not late by a
// sleep, never past the longest sleep, and at most 100 ms while a halted robot is traced.
TEST_F(TrackingLossTest, SleepEndsWhenATrackedRobotGoesStale) {
    robots(2);
    passAt(0, report(0, 100, 100) + report(1, 100, 300));
    passAt(200, report(1, 100, 300));
    struct Case {
        const char* legend;
        std::int64_t at;  // [ms]
        ULONGLONG longest, wait;
    };
    const Case cases[] = {
        {"robot 5 stale at 500 ms, later than the longest sleep", 250, 200, 200},
        {"robot 5 stale at 500 ms", 350, 200, 150},
        {"robot 5 stale now", 500, 200, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        setFakeNowMs(kClockStartMs + c.at);
        EXPECT_EQ(msUntilTrackingDue(c.longest), c.wait);
    }
    passAt(500, "");
    ASSERT_EQ(trackingLost[0], 1);
    setFakeNowMs(kClockStartMs + 550);
    EXPECT_EQ(msUntilTrackingDue(1000), 150u) << "robot 7, reported at 200 ms, goes stale at 700";
    char dir[] = "/tmp/posctl-trackingloss-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string trace = std::string(dir) + "/trace.csv";
    traceFileName = trace.c_str();
    enableDebugToFile();
    EXPECT_EQ(msUntilTrackingDue(1000), 100u) << "a halted robot's trace every 100 ms";
    disableDebugToFile();
    std::remove(trace.c_str());
    rmdir(dir);
    staleMs = 0;
    EXPECT_EQ(msUntilTrackingDue(1000), 1000u);
}

// A receive that finds the connection closed in order or reset halts every robot, including one
// already halted for stale tracking (sent once all the same), and says so in one line that names
// the tracker as reachable; the passes after it try to connect again.
TEST_F(TrackingLossTest, ClosedOrResetConnectionHaltsEveryRobotWithOneLine) {
    struct Case {
        const char* legend;
        bool reset;
    };
    const Case cases[] = {{"closed", false}, {"reset", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        resetControllerState();
        trackerPort = tracker.port();
        tracker.connectController();
        robots(2);
        setFakeNowMs(kClockStartMs);
        updateTime(&nextStepTime, &nextStepTimeF, &nextStepTime64);
        passAt(0, report(0, 100, 100) + report(1, 100, 300));
        EXPECT_EQ(passAt(100, report(1, 100, 300)).size(), 4u);
        if (c.reset) {
            tracker.server().resetClient();
        } else {
            tracker.server().closeClient();
        }
        ASSERT_NO_FATAL_FAILURE(awaitSocketNews());
        std::vector<std::string> wheels;
        const std::string out = captureStdout([&] { wheels = passAt(200, ""); });
        ASSERT_FALSE(trackerConnected);
        EXPECT_EQ(wheels, (std::vector<std::string>{"setLeftSpeed 5 0", "setRightSpeed 5 0",
                                                    "setLeftSpeed 7 0", "setRightSpeed 7 0"}));
        EXPECT_EQ(trackingLost[0], 1);
        EXPECT_EQ(trackingLost[1], 1);
        const std::string line = "tracker at 127.0.0.1 port " + std::to_string(tracker.port()) +
                                 " closed the connection: robots halted, connecting again once "
                                 "a second (q quits)\n";
        EXPECT_NE(out.find(line), std::string::npos) << out;
        EXPECT_EQ(out.find(line), out.rfind(line));
        EXPECT_EQ(out.find("not reachable"), std::string::npos);
    }
}

// After a close, with nobody listening, the connect is tried at most once a second (at 0.2, 1.2,
// 2.2 s...): a tracker that listens again at 2.35 s is connected to on the attempt at 3.2 s, and
// the binding turns the first robot after its 0.5 s settle. It numbers the blobs anew
// (robot 7 is now particle 0), so the robots are bound again before driving: each keeps its
// target, in its new slot, and both drive on.
TEST_F(TrackingLossTest, ReconnectsOnceASecondAndBindsAgainKeepingTargets) {
    robots(2);
    targetX[0] = 420;  // robot 5's target
    targetY[0] = 110;
    targetX[1] = 380;  // robot 7's
    targetY[1] = 310;
    passAt(0, report(0, 100, 100) + report(1, 100, 300));
    const int port = tracker.port();
    tracker.server().closeClient();
    tracker.server().stopListening();
    ASSERT_NO_FATAL_FAILURE(awaitSocketNews());
    std::string out = captureStdout([&] { passAt(100, ""); });
    ASSERT_FALSE(trackerConnected);

    std::unique_ptr<TrackerFixture> restarted;
    std::unique_ptr<TurningArena> arena;
    out += captureStdout([&] {
        for (std::int64_t at = 200; at <= 3500 && !trackerConnected; at += 50) {
            if (at == 2350) {
                restarted = std::make_unique<TrackerFixture>(port);
                ASSERT_TRUE(restarted->server().ok());
                installFakeClock(kClockStartMs + at, 1);
                arena = std::make_unique<TurningArena>(
                    *restarted,
                    std::vector<ArenaParticle>{{0, {7}, {100, 300}, {{100, 300}, {140, 300}}},
                                               {1, {5}, {100, 100}, {{100, 100}, {140, 100}}}});
            }
            setFakeNowMs(kClockStartMs + at);
            positionControlExec();
        }
    });
    ASSERT_NE(arena, nullptr);
    ASSERT_TRUE(trackerConnected) << out;
    ASSERT_FALSE(arena->turnStarts(5).empty()) << out;
    EXPECT_GE(arena->turnStarts(5)[0], kClockStartMs + 3700) << "connected before its second";
    EXPECT_LT(arena->turnStarts(5)[0], kClockStartMs + 3750);
    EXPECT_NE(out.find("connected to the tracker again: binding the robots anew\n"),
              std::string::npos)
        << out;

    EXPECT_EQ(robotAddress[0], 7);
    EXPECT_EQ(robotAddress[1], 5);
    EXPECT_EQ(targetX[0], 380);
    EXPECT_EQ(targetY[0], 310);
    EXPECT_EQ(targetX[1], 420);
    EXPECT_EQ(targetY[1], 110);
    EXPECT_EQ(trackingLost[0], 0);
    EXPECT_EQ(trackingLost[1], 0);

    arena.reset();
    installFakeClock(fakeNowMs(), 0);
    recording_robot::clearCalls();
    restarted->deliver(report(0, 100, 300) + report(1, 100, 100));
    positionControlExec();
    const std::vector<std::string> wheels = wheelCommands();
    ASSERT_EQ(wheels.size(), 4u);
    EXPECT_EQ(wheels[0].rfind("setLeftSpeed 7 ", 0), 0u);
    EXPECT_NE(wheels[0], "setLeftSpeed 7 0");
    EXPECT_EQ(wheels[2].rfind("setLeftSpeed 5 ", 0), 0u);
    EXPECT_NE(wheels[2], "setLeftSpeed 5 0");
    EXPECT_EQ(targetReached[0] + targetReached[1], 0);
}

// A wait in which the tracker is not read (here the 10 s of a prompt) neither ages a robot's
// tracking nor renews it: unreported for 400 ms before the wait, the robot is halted 100 ms
// after it, not at once and not 500 ms later.
TEST_F(TrackingLossTest, WaitAtAPromptNeitherAgesNorRenewsTheTracking) {
    EXPECT_EQ(passAt(0, report(0, 100, 100)), kDrive5);
    EXPECT_EQ(passAt(400, nmea("STEP_STOP")), kDrive5);
    setFakeNowMs(kClockStartMs + 10400);
    startTargetPeriod();  // as at the end of the prompts
    EXPECT_EQ(passAt(10450, nmea("STEP_STOP")), kDrive5);
    EXPECT_EQ(passAt(10499, nmea("STEP_STOP")), kDrive5);
    EXPECT_EQ(passAt(10500, nmea("STEP_STOP")), kHalt5);
    EXPECT_EQ(trackingLost[0], 1);
}

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// While halted the status block ends in a line that says so, with the time since the last
// report; it is erased once when the robot drives again. The trace marks halted cycles, also in
// passes without bytes (at most every 100 ms), with wheels 0.
TEST_F(TrackingLossTest, StatusLineAndTraceShowTheHalt) {
    char dir[] = "/tmp/posctl-trackingloss-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    char oldDir[4096];
    ASSERT_NE(getcwd(oldDir, sizeof oldDir), nullptr);
    ASSERT_EQ(chdir(dir), 0);
    enableDebugToFile();
    auto draw = [] {
        statusScreenChanged();
        return captureStdout([] { printOnTerminal(0); });
    };
    const std::string lostLine = "TRACKING LOST 1.4 s: robot halted (q quits)";

    passAt(0, report(0, 100, 100));
    EXPECT_EQ(draw().find("TRACKING LOST"), std::string::npos);
    passAt(500, "");
    passAt(550, "");  // within 100 ms of the last trace line: none
    passAt(650, "");
    passAt(1400, "");
    const std::string halted = draw();
    const std::size_t at = halted.find(lostLine);
    ASSERT_NE(at, std::string::npos) << halted;
    // Under the four lines of the block, padded over what stood there before.
    EXPECT_EQ(splitLines(halted.substr(0, at)).size(), 4u);
    EXPECT_EQ(halted.substr(at + lostLine.size()).find_first_not_of(' '), 79 - lostLine.size());

    passAt(1500, report(0, 100, 100));
    const std::string back = draw();
    EXPECT_EQ(back.find("TRACKING LOST"), std::string::npos);
    const std::string blank = std::string(79, ' ') + "\r\n";
    EXPECT_EQ(back.substr(back.size() - blank.size()), blank) << "the line is not erased";
    const std::string later = draw();
    EXPECT_NE(later.substr(later.size() - blank.size()), blank) << "erased on every draw";
    disableDebugToFile();

    const std::string drive = "0,100.00,100.00,  0.00, 400, 100, 300.00, -0.00,+40,+40,0\n";
    const std::string stand = "0,100.00,100.00,  0.00, 400, 100, 300.00, -0.00, +0, +0,1\n";
    EXPECT_EQ(fileText("logFile.csv"),
              "id,robX,robY,robTheta,targetX,targetY,targetDist,rotToTarget,l,r,halted\n" + drive +
                  stand + stand + stand + drive);
    std::remove("logFile.csv");
    ASSERT_EQ(chdir(oldDir), 0);
    rmdir(dir);
}

// Ctrl-Z: pauseController halts every robot; once continued, resumeController takes the time
// stopped out of the period and the tracking's age, so that 10 s stopped neither halts a robot
// for stale tracking nor brings the prompt, and the robot is steered again at the next report.
TEST_F(TrackingLossTest, StopOfTheProgramHaltsAndResumesWithoutLosingThePeriod) {
    robots(2);
    passAt(0, report(0, 100, 100) + report(1, 100, 300));
    setFakeNowMs(kClockStartMs + 200);
    recording_robot::clearCalls();
    pauseController();
    EXPECT_EQ(wheelCommands(), (std::vector<std::string>{"setLeftSpeed 5 0", "setRightSpeed 5 0",
                                                         "setLeftSpeed 7 0", "setRightSpeed 7 0"}));
    setFakeNowMs(kClockStartMs + 10200);
    resumeController();
    EXPECT_EQ(nextStepTime64, countAtMs(10000));
    input->type("400\n100\n400\n300\n");
    std::string printed = captureStdout([&] {
        EXPECT_EQ(passAt(10300, "").size(), 0u);
        EXPECT_EQ(passAt(10350, report(0, 100, 100) + report(1, 100, 300)).size(), 4u);
    });
    EXPECT_EQ(trackingLost[0] + trackingLost[1], 0);
    EXPECT_EQ(printed.find("target X"), std::string::npos);
}

}  // namespace
