// Tests of robot-to-particle identification against a scripted arena: which particle a turning
// robot sweeps, ties between particles and between robots, the 15-pixel threshold, a silent
// tracker, and the loop that repeats identification until every robot is bound.
#include <gtest/gtest.h>

#include <poll.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "console/ConsoleInput.h"
#include "console/StopSignals.h"
#include "control/PositionController.h"
#include "control/RobotState.h"
#include "control/TrackerInput.h"
#include "tests/control/ControlTestSupport.h"
#include "tests/robot/RecordingRobotLink.h"
#include "tracker/NetworkConnection.h"

namespace {

// A particle at rest at (x0, 200) that, while its robot turns, swings between x0 and x0 + width.
ArenaParticle swinging(int id, std::vector<int> owners, double x0, double width) {
    return ArenaParticle{id, std::move(owners), {x0, 200.0}, {{x0, 200.0}, {x0 + width, 228.0}}};
}

class IdentificationTest : public ControllerTest {
  protected:
    void SetUp() override {
        ControllerTest::SetUp();
        tracker.connectController();
        // Each clock read is 1 ms later, so the windows end after a fixed number of polls.
        installFakeClock(kClockStartMs, 1);
    }

    // The caller's list; robotAddress holds what an earlier identification might have left.
    void robots(const std::vector<int>& addresses) {
        numRobotsToControl = static_cast<unsigned int>(addresses.size());
        for (size_t i = 0; i < addresses.size(); ++i) {
            initAddress[i] = addresses[i];
            robotAddress[i] = 99;
            targetNotReachedCount[i] = 3;
        }
        allRobsReachDestFirstTime = 1;
    }

    TrackerFixture tracker;
};

TEST_F(IdentificationTest, BindsEachRobotToTheParticleItSweeps) {
    struct Case {
        const char* legend;
        std::vector<int> addresses;
        std::vector<ArenaParticle> particles;
        int result;
        std::vector<int> bound;          // robotAddress afterwards
        std::vector<int> slotParticles;  // particleOfSlot afterwards
        std::vector<std::string> lines;
    } cases[] = {
        {"one robot seen as particle 0",
         {5},
         {swinging(0, {5}, 300, 30)},
         0,
         {5},
         {0},
         {"robot addr=5, particle id=0", "robot 0", "particle of robot 0 = 0 (diff=30.000000)",
          "robot addr=5, particle id=0"}},
        {"two robots whose particle ids are swapped",
         {11, 22},
         {swinging(0, {22}, 300, 30), swinging(1, {11}, 500, 25)},
         0,
         {22, 11},
         {0, 1},
         {"robot addr=11, particle id=0", "robot addr=22, particle id=1", "robot 0",
          "particle of robot 0 = 1 (diff=25.000000)", "robot 1",
          "particle of robot 1 = 0 (diff=30.000000)", "robot addr=22, particle id=0",
          "robot addr=11, particle id=1"}},
        {"a sweep of exactly 15 px does not pass",
         {5},
         {swinging(0, {5}, 300, 15)},
         1,
         {0},
         {0},
         {"robot addr=5, particle id=0", "robot 0",
          "robot at address 5 turned no blob: check the address and that the robot is on",
          "robot addr=0, particle id=0"}},
        // Without the x > 0 rule the minimum would be -50 and the sweep 370 px.
        {"positions at or below 0 never lower the minimum",
         {5},
         {ArenaParticle{0, {5}, {310, 200}, {{-50, 200}, {0, 200}, {310, 200}, {320, 200}}}},
         1,
         {0},
         {0},
         {"robot addr=5, particle id=0", "robot 0",
          "robot at address 5 turned no blob: check the address and that the robot is on",
          "robot addr=0, particle id=0"}},
        {"two particles pass for one robot: the higher id wins",
         {11, 22},
         {swinging(0, {11}, 300, 20), swinging(1, {11}, 500, 40)},
         1,
         {0, 11},
         {0, 1},
         {"robot addr=11, particle id=0", "robot addr=22, particle id=1", "robot 0",
          "particle of robot 0 = 0 (diff=20.000000)", "particle of robot 0 = 1 (diff=40.000000)",
          "robot 1",
          "robot at address 22 turned no blob: check the address and that the robot is on",
          "robot addr=0, particle id=0", "robot addr=11, particle id=1"}},
        {"two robots on one particle: the higher slot wins it",
         {11, 22},
         {swinging(0, {11, 22}, 300, 30), ArenaParticle{1, {}, {500, 500}, {}}},
         1,
         {22, 0},
         {0, 1},
         {"robot addr=11, particle id=0", "robot addr=22, particle id=1", "robot 0",
          "particle of robot 0 = 0 (diff=30.000000)", "robot 1",
          "particle of robot 1 = 0 (diff=30.000000)", "robot addr=22, particle id=0",
          "robot addr=0, particle id=1"}},
        {"a silent tracker binds nothing, with the same progress lines and the cause",
         {5},
         {},
         1,
         {0},
         {0},
         {"robot addr=5, particle id=0", "robot 0",
          "the tracker sent no particle while robot 5 turned", "robot addr=0, particle id=0"}},
        {"one robot seen as particle 2 of three: the others stand still",
         {3},
         {ArenaParticle{0, {}, {100, 100}, {}}, ArenaParticle{1, {}, {500, 100}, {}},
          swinging(2, {3}, 300, 30)},
         0,
         {3},
         {2},
         {"robot addr=3, particle id=0", "robot 0", "particle of robot 0 = 2 (diff=30.000000)",
          "robot addr=3, particle id=2"}},
        {"the highest particle id the tracker reports",
         {3},
         {swinging(99, {3}, 300, 30)},
         0,
         {3},
         {99},
         {"robot addr=3, particle id=0", "robot 0", "particle of robot 0 = 99 (diff=30.000000)",
          "robot addr=3, particle id=99"}},
        // Slot 0 keeps particle 0; the robots beyond the slots fill slots 1 and 2 in particle
        // order.
        {"three robots of eight, seen as particles 4, 0 and 7",
         {11, 22, 33},
         {swinging(0, {22}, 100, 30), ArenaParticle{1, {}, {150, 300}, {}},
          ArenaParticle{2, {}, {200, 300}, {}}, ArenaParticle{3, {}, {250, 300}, {}},
          swinging(4, {11}, 300, 25), ArenaParticle{5, {}, {350, 300}, {}},
          ArenaParticle{6, {}, {400, 300}, {}}, swinging(7, {33}, 500, 20)},
         0,
         {22, 11, 33},
         {0, 4, 7},
         {"robot addr=11, particle id=0", "robot addr=22, particle id=1",
          "robot addr=33, particle id=2", "robot 0", "particle of robot 0 = 4 (diff=25.000000)",
          "robot 1", "particle of robot 1 = 0 (diff=30.000000)", "robot 2",
          "particle of robot 2 = 7 (diff=20.000000)", "robot addr=22, particle id=0",
          "robot addr=11, particle id=4", "robot addr=33, particle id=7"}},
        {"a robot beyond the slots fills the slot of one not found",
         {11, 22},
         {swinging(6, {11}, 300, 30)},
         1,
         {11, 0},
         {6, 1},
         {"robot addr=11, particle id=0", "robot addr=22, particle id=1", "robot 0",
          "particle of robot 0 = 6 (diff=30.000000)", "robot 1",
          "robot at address 22 turned no blob: check the address and that the robot is on",
          "robot addr=11, particle id=6", "robot addr=0, particle id=1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        robots(c.addresses);
        recording_robot::clearCalls();
        TurningArena arena(tracker, c.particles);
        int result = -1;
        const std::string out = captureStdout([&] { result = identifyRobotParticles(); });

        EXPECT_EQ(result, c.result);
        EXPECT_EQ(splitLines(out), c.lines);
        std::string handedOver = "setRobotAddresses " + std::to_string(c.bound.size());
        for (size_t k = 0; k < c.bound.size(); ++k) {
            EXPECT_EQ(robotAddress[k], c.bound[k]) << "slot " << k;
            EXPECT_EQ(particleOfSlot[k], c.slotParticles[k]) << "slot " << k;
            EXPECT_EQ(targetNotReachedCount[k], 0) << "slot " << k;
            handedOver += " " + std::to_string(c.bound[k]);
        }
        EXPECT_EQ(recording_robot::callTexts("setRobotAddresses"),
                  std::vector<std::string>{handedOver});
        EXPECT_EQ(allRobsReachDestFirstTime, 0);
    }
}

// The commands of one identification of one robot, and the length of its turn: the window ends
// at the first clock reading more than 1500 ms after it started.
TEST_F(IdentificationTest, TurnsTheRobotOnTheSpotAndStopsItAgain) {
    robots({5});
    TurningArena arena(tracker, {swinging(0, {5}, 300, 30)});
    captureStdout([] { identifyRobotParticles(); });

    EXPECT_EQ(recording_robot::callTexts(),
              (std::vector<std::string>{
                  "turnOnBackIR 5", "disableObstacleAvoidance 5", "setLeftSpeed 5 0",
                  "setRightSpeed 5 0", "waitForUpdate 5 100000",
                  // the turn
                  "setLeftSpeed 5 -20", "setRightSpeed 5 20", "waitForUpdate 5 100000",
                  "setLeftSpeed 5 0", "setRightSpeed 5 0", "waitForUpdate 5 100000",
                  // the binding
                  "setRobotAddresses 1 5", "turnOnBackIR 5", "waitForUpdate 5 100000"}));
    ASSERT_EQ(arena.turnStarts(5).size(), 1u);
    ASSERT_EQ(arena.turnStops(5).size(), 1u);
    const std::int64_t turnMs = arena.turnStops(5)[0] - arena.turnStarts(5)[0];
    EXPECT_GT(turnMs, 1500);
    EXPECT_LT(turnMs, 1510);
}

// Only the later of two positions in one received chunk is sampled.
TEST_F(IdentificationTest, SamplesTheTableOncePerChunk) {
    robots({5});
    // Sentences at x 100 then 130 arrive together on every report: the sweep is never seen.
    recording_robot::setCallHook([&](const recording_robot::RobotCall& call) {
        if (call.name == "setRightSpeed" && call.args[0] == 20) {
            tracker.deliver(nmea("PARTICLE,0,100,200") + nmea("PARTICLE,0,130,200"));
        }
    });
    int result = -1;
    captureStdout([&] { result = identifyRobotParticles(); });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(trackerClient.xPos[0], 130.0);
}

// A robot that is not seen on the first attempt is found on the second; the loop stops there.
TEST_F(IdentificationTest, RepeatsUntilEveryRobotIsBound) {
    robots({5});
    ArenaParticle lateStarter = swinging(0, {5}, 300, 30);
    lateStarter.stillForTurns = 1;
    TurningArena arena(tracker, {lateStarter});
    bool bound = false;
    const std::string out = captureStdout([&] { bound = repeatIdentificationUntilBound(); });
    EXPECT_TRUE(bound);
    EXPECT_EQ(arena.turnStarts(5).size(), 2u);
    EXPECT_EQ(robotAddress[0], 5);
    EXPECT_EQ(out.find("tracker not reachable"), std::string::npos);
}

// q typed while identification keeps failing ends the loop after the attempt, and the run is
// marked to quit.
TEST_F(IdentificationTest, QuitKeyEndsTheRepeatLoop) {
    robots({5});
    input->type("q");
    bool bound = true;
    captureStdout([&] { bound = repeatIdentificationUntilBound(); });
    EXPECT_FALSE(bound);
    EXPECT_TRUE(consoleStopRequested());
    EXPECT_EQ(recording_robot::callTexts("setRobotAddresses").size(), 1u);
}

// After Ctrl-C every window ends at its first poll, and the loop does not start another attempt.
TEST_F(IdentificationTest, StopSignalEndsWindowsAndTheLoop) {
    robots({5});
    consoleInstallSignalHandlers();
    std::raise(SIGINT);
    ASSERT_EQ(consoleStopSignal(), SIGINT);

    int result = -1;
    const std::string out = captureStdout([&] { result = identifyRobotParticles(); });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(splitLines(out), (std::vector<std::string>{"robot addr=5, particle id=0", "robot 0",
                                                         "robot addr=0, particle id=0"}));
    // Three windows of one poll each, with a start and an end reading apiece; at 1 ms per read
    // without the signal they would take over 2500 readings.
    EXPECT_LE(fakeClockReads(), 6);

    recording_robot::clearCalls();
    EXPECT_FALSE(repeatIdentificationUntilBound());
    EXPECT_TRUE(recording_robot::calls().empty());
}

// With the input at its end nobody can type q, so a binding that keeps failing ends after its
// third failed attempt with a message, the run marked to end with status 1. Input that is still
// open (a q may yet come) keeps the loop going: a fourth attempt binds the late robot.
TEST_F(IdentificationTest, EndedInputEndsABindingThatKeepsFailing) {
    struct Case {
        const char* legend;
        bool inputEnded;
        bool bound;
        std::size_t attempts;
    };
    const Case cases[] = {
        {"input ended: three attempts, then the end", true, false, 3},
        {"input open: on until bound", false, true, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        input.reset();
        input = std::make_unique<ScriptedInput>();
        if (c.inputEnded) {
            input->end();
        }
        recording_robot::reset();
        robots({5});
        ArenaParticle late = swinging(0, {5}, 300, 30);
        late.stillForTurns = 3;
        TurningArena arena(tracker, {late});
        bool bound = !c.bound;
        const std::string out = captureStdout([&] { bound = repeatIdentificationUntilBound(); });
        EXPECT_EQ(bound, c.bound);
        EXPECT_EQ(arena.turnStarts(5).size(), c.attempts);
        EXPECT_EQ(consoleStopRequested(), c.inputEnded);
        EXPECT_EQ(consoleRequestedExitStatus(), c.inputEnded ? 1 : 0);
        const std::string message =
            "the binding failed 3 times after the input ended, and no q can come: ending the run";
        EXPECT_EQ(out.find(message) != std::string::npos, c.inputEnded) << out;
    }
}

// Before an attempt without a connection the loop says why in one line: a tracker that never
// answered is "not reachable"; one that accepted and then closed the connection is named as
// having closed it, never as not reachable.
TEST_F(IdentificationTest, SaysWhetherTheTrackerClosedOrWasNeverReached) {
    struct Case {
        const char* legend;
        bool closedByTracker;
        const char* line;
    };
    const Case cases[] = {
        {"never reached", false, "tracker not reachable at 127.0.0.1 port "},
        {"closed by the tracker", true, "tracker at 127.0.0.1 port "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        robots({5});
        trackerPort = tracker.port();
        if (c.closedByTracker) {
            tracker.server().closeClient();
            char buf[kServerReplyBytes];
            pollfd p{sock, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 5000), 1);
            while (ReceiveTCP(buf) > 0) {
            }
            ASSERT_EQ(receiveTrackerChunk(), 0);
            ASSERT_TRUE(trackerClosedConnection);
        } else {
            CloseTCPConnection();
            trackerConnected = false;
            trackerClosedConnection = false;
        }
        ASSERT_FALSE(trackerConnected);
        TurningArena arena(tracker, {swinging(0, {5}, 300, 30)});
        const std::string out = captureStdout([] { repeatIdentificationUntilBound(); });
        EXPECT_EQ(out.rfind(c.line, 0), 0u) << out;
        EXPECT_EQ(out.find("not reachable") != std::string::npos, !c.closedByTracker) << out;
        if (c.closedByTracker) {
            EXPECT_NE(out.find(" closed the connection; connecting again (q quits)\n"),
                      std::string::npos)
                << out;
        }
    }
}

// Three robots bound to particles 0, 4 and 7, as an earlier identification left them; each slot
// has a target of its own and three misses.
class RobotIdentificationTest : public IdentificationTest {
  protected:
    void SetUp() override {
        IdentificationTest::SetUp();
        robots({11, 22, 33});
        const int bound[] = {11, 22, 33};
        const int particles[] = {0, 4, 7};
        for (int k = 0; k < 3; ++k) {
            robotAddress[k] = bound[k];
            particleOfSlot[k] = particles[k];
            targetX[k] = 100 + k;
        }
    }
};

// The tracker now calls robot 22 particle 5: only that robot turns, and only its slot changes.
TEST_F(RobotIdentificationTest, TurnsOnlyThatRobotAndKeepsEveryOtherBinding) {
    TurningArena arena(tracker, {swinging(0, {11}, 100, 30), swinging(5, {22}, 300, 30),
                                 swinging(7, {33}, 500, 30)});
    int result = -1;
    const std::string out = captureStdout([&] { result = identifyRobotParticle(1); });

    EXPECT_EQ(result, 0);
    EXPECT_EQ(splitLines(out), (std::vector<std::string>{"robot addr=22, particle id=4", "robot 1",
                                                         "particle of robot 1 = 5 (diff=30.000000)",
                                                         "robot addr=22, particle id=5"}));
    EXPECT_EQ(arena.turnStarts(22).size(), 1u);
    EXPECT_TRUE(arena.turnStarts(11).empty());
    EXPECT_TRUE(arena.turnStarts(33).empty());
    // The others are stopped before it turns, so that only its particle sweeps.
    const std::vector<std::string> calls = recording_robot::callTexts();
    // Avoidance off as well: the robot's own reflex moves it near another even at speeds of 0.
    ASSERT_GE(calls.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 8),
              (std::vector<std::string>{"disableObstacleAvoidance 11", "setLeftSpeed 11 0",
                                        "setRightSpeed 11 0", "waitForUpdate 11 100000",
                                        "disableObstacleAvoidance 33", "setLeftSpeed 33 0",
                                        "setRightSpeed 33 0", "waitForUpdate 33 100000"}));
    EXPECT_TRUE(recording_robot::callTexts("setRobotAddresses").empty());
    EXPECT_EQ(std::vector<int>(robotAddress, robotAddress + 3), (std::vector<int>{11, 22, 33}));
    EXPECT_EQ(std::vector<int>(particleOfSlot.begin(), particleOfSlot.begin() + 3),
              (std::vector<int>{0, 5, 7}));
    EXPECT_EQ(std::vector<int>(targetX, targetX + 3), (std::vector<int>{100, 101, 102}));
    EXPECT_EQ(std::vector<int>(targetNotReachedCount, targetNotReachedCount + 3),
              (std::vector<int>{3, 0, 3}));
    EXPECT_EQ(robotState[1], kRobotDriving);
}

// Not seen: the slot keeps its robot and its old particle and is marked lost; the result asks
// for another attempt.
TEST_F(RobotIdentificationTest, RobotNotFoundStaysInItsSlotAsLost) {
    TurningArena arena(tracker, {swinging(0, {11}, 100, 30)});
    int result = -1;
    const std::string out = captureStdout([&] { result = identifyRobotParticle(1); });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(splitLines(out).back(), "robot addr=22, particle id=4 (not found)");
    EXPECT_EQ(robotAddress[1], 22);
    EXPECT_EQ(particleOfSlot[1], 4);
    EXPECT_EQ(robotState[1], kRobotLost);
}

// Robot 22 sweeps particle 7, which slot 2 held: slot 2 was bound wrongly, so robot 33 alone is
// bound again and finds particle 3. Robot 11 never turns, and no slot changes its robot.
TEST_F(RobotIdentificationTest, ParticleHeldByAnotherSlotBindsThatRobotAgainInTurn) {
    TurningArena arena(tracker, {swinging(0, {11}, 100, 30), swinging(3, {33}, 300, 30),
                                 swinging(7, {22}, 500, 30)});
    bool bound = false;
    const std::string out = captureStdout([&] { bound = repeatRobotIdentificationUntilBound(1); });
    EXPECT_TRUE(bound);
    EXPECT_NE(out.find("robot 33 was bound to particle 7, which robot 22 swept; binding it again"),
              std::string::npos)
        << out;
    EXPECT_TRUE(arena.turnStarts(11).empty());
    EXPECT_EQ(arena.turnStarts(22).size(), 1u);
    EXPECT_EQ(arena.turnStarts(33).size(), 1u);
    EXPECT_TRUE(recording_robot::callTexts("setRobotAddresses").empty());
    EXPECT_EQ(std::vector<int>(robotAddress, robotAddress + 3), (std::vector<int>{11, 22, 33}));
    EXPECT_EQ(std::vector<int>(particleOfSlot.begin(), particleOfSlot.begin() + 3),
              (std::vector<int>{0, 7, 3}));
}

// With one robot, binding it again is the whole identification: the same lines and calls.
TEST_F(IdentificationTest, OneRobotIsBoundAgainAsByTheWholeIdentification) {
    robots({5});
    std::vector<std::string> lines[2];
    std::vector<std::string> calls[2];
    for (int run = 0; run < 2; ++run) {
        TurningArena arena(tracker, {swinging(3, {5}, 300, 30)});
        recording_robot::clearCalls();
        lines[run] = splitLines(captureStdout(
            [&] { EXPECT_EQ(run == 0 ? identifyRobotParticles() : identifyRobotParticle(0), 0); }));
        calls[run] = recording_robot::callTexts();
    }
    EXPECT_EQ(lines[1], lines[0]);
    EXPECT_EQ(calls[1], calls[0]);
    EXPECT_EQ(lines[1].back(), "robot addr=5, particle id=3");
    EXPECT_EQ(particleOfSlot[0], 3);
}

}  // namespace
