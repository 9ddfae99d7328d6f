// Tests of the binding of one robot within the control loop: the others' commands keep coming in
// every pass while it turns, only blobs that no trusted robot holds can be its own, a robot found
// suspect during the turn gives its blob up, two suspects are bound one after the other, and a
// stale or closed tracker halts the turning robot. Passes run every 33 ms of the fake clock with
// the recording robot library; a small scripted arena reports each blob where its robot is,
// sweeping it round a circle while the robot's last wheel speeds are the turn on the spot.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "console/Utility.h"
#include "control/ControllerInternal.h"
#include "control/PositionController.h"
#include "control/RobotState.h"
#include "tests/control/ControlTestSupport.h"
#include "tests/robot/RecordingRobotLink.h"

namespace {

constexpr std::int64_t kPassMs = 33;  // [ms] one frame of the tracker

// A blob the arena reports: where its robot stands, on the rim of a circle of 24 px centred ahead
// of it (along x) while the robot turns on the spot, and with drifts, 1 px further along x in each
// pass while the robot is told to drive forward (or always, for a blob of no robot: owner 0).
struct Blob {
    int id;
    int owner;  // address of the robot whose wheels move it
    double x, y;
    bool drifts;
};

// Three robots, addresses 5, 6 and 7 in slots 0, 1 and 2 on particles 0, 1 and 2, at (100, y) for
// y = 100, 250 and 400, facing along x with targets 300 px ahead: each is told 40, 40. Targets are
// set by the caller, as a mission does; the staleness halt is off unless a test sets it.
class RebindingTest : public ControllerTest {
  protected:
    void SetUp() override {
        ControllerTest::SetUp();
        tracker.connectController();
        staleMs = 0;
        numRobotsToControl = 3;
        callerSetsTargets = true;
        for (int slot = 0; slot < 3; ++slot) {
            robotAddress[slot] = initAddress[slot] = 5 + slot;
            const double y = 100.0 + 150.0 * slot;
            trackerClient.xPos[slot] = trackerClient.xPosPrev[slot] = 100.0;
            trackerClient.yPos[slot] = trackerClient.yPosPrev[slot] = y;
            setRobotTarget(static_cast<unsigned int>(slot), 400, static_cast<int>(y));
        }
        updateTime(&controlFreqUpdateTime, &controlFreqUpdateTimeF, &controlFreqUpdateTime64);
        blobs = {{0, 5, 100, 100, false}, {1, 6, 100, 250, false}, {2, 7, 100, 400, false}};
        wheels.clear();
        recording_robot::setCallHook([this](const recording_robot::RobotCall& c) {
            if (c.name == "setLeftSpeed") {
                wheels[c.address].first = static_cast<int>(c.args[0]);
            } else if (c.name == "setRightSpeed") {
                wheels[c.address].second = static_cast<int>(c.args[0]);
            }
        });
    }

    bool turning(int address) { return wheels[address] == std::make_pair(-20, 20); }

    // The frame of this pass, after the blobs moved as their robots' last commands say.
    std::string frame() {
        std::string text;
        for (Blob& b : blobs) {
            double x = b.x;
            double y = b.y;
            if (turning(b.owner)) {
                const double a = 0.5 * static_cast<double>(++sweepStep[b.id]);
                x += 12.0 - 12.0 * std::cos(a);
                y -= 12.0 * std::sin(a);
            } else if (b.drifts && (b.owner == 0 ||
                                    (wheels[b.owner].first > 0 && wheels[b.owner].second > 0))) {
                b.x += 1.0;
                x = b.x;
            }
            char body[64];
            std::snprintf(body, sizeof body, "PARTICLE,%d,%.2f,%.2f", b.id, x, y);
            text += nmea(body);
        }
        return text;
    }

    // One pass at ms with this pass's frame, or with no bytes at all; its robot calls are kept
    // in calls, one list per pass, with the time.
    void pass(std::int64_t ms, bool report = true) {
        setFakeNowMs(kClockStartMs + ms);
        if (report) {
            tracker.deliver(frame());
        }
        recording_robot::clearCalls();
        positionControlExec();
        calls.push_back({ms, recording_robot::callTexts("setLeftSpeed")});
        states.push_back({ms, {robotState[0], robotState[1], robotState[2]}});
    }

    // Passes from ms until before untilMs; the time of the next pass.
    std::int64_t run(std::int64_t ms, std::int64_t untilMs, bool report = true) {
        for (; ms < untilMs; ms += kPassMs) {
            pass(ms, report);
        }
        return ms;
    }

    // The pass at 4000 ms ends every robot's first target period unreached; slot's count makes it
    // its fifth miss in a row, which binds it again.
    void missFifthTime(unsigned int slot) { targetNotReachedCount[slot] = 4; }

    // The left-wheel commands robot address got in the passes from fromMs to toMs.
    std::vector<int> leftOf(int address, std::int64_t fromMs, std::int64_t toMs) const {
        std::vector<int> speeds;
        const std::string prefix = "setLeftSpeed " + std::to_string(address) + " ";
        for (const auto& [ms, texts] : calls) {
            for (const std::string& t : texts) {
                if (ms >= fromMs && ms < toMs && t.rfind(prefix, 0) == 0) {
                    speeds.push_back(std::stoi(t.substr(prefix.size())));
                }
            }
        }
        return speeds;
    }

    // [ms] robot address's first turn from fromMs on: the pass that sent the turn first and the
    // one that sent it something else first after that; -1 for what did not come.
    std::pair<std::int64_t, std::int64_t> turnOf(int address, std::int64_t fromMs = 0) const {
        std::pair<std::int64_t, std::int64_t> span = {-1, -1};
        const std::string prefix = "setLeftSpeed " + std::to_string(address) + " ";
        for (const auto& [ms, texts] : calls) {
            for (const std::string& t : texts) {
                if (ms < fromMs || t.rfind(prefix, 0) != 0) {
                    continue;
                }
                const bool turn = t == prefix + "-20";
                if (span.first < 0 && turn) {
                    span.first = ms;
                } else if (span.first >= 0 && !turn) {
                    span.second = ms;
                    return span;
                }
            }
        }
        return span;
    }

    TrackerFixture tracker;
    std::vector<Blob> blobs;
    std::map<int, std::pair<int, int>> wheels;  // per address: the last left and right speeds
    std::map<int, int> sweepStep;               // per blob id: points of its circle reported
    std::vector<std::pair<std::int64_t, std::vector<std::string>>> calls;
    std::vector<std::pair<std::int64_t, std::vector<RobotState>>> states;  // after each pass
};

// Robot 6 misses for the fifth time; the tracker reports its blob under the new id 9. It stands
// for the settle window, turns for 1.5 s and stands again, and is then bound to id 9, with the
// lines the blocking binding prints. Through all of it robots 5 and 7 are sent their driving
// speeds in every pass; robot 6 is sent the turn or a stop, never a drive, until it is bound.
TEST_F(RebindingTest, TheOthersAreDrivenInEveryPassWhileOneRobotIsBoundAgain) {
    blobs[1].id = 9;
    missFifthTime(1);
    std::string out = captureStdout([&] { run(4000, 4000 + 3300); });

    ASSERT_EQ(particleOfSlot[1], 9) << out;
    const auto [turnFrom, turnTo] = turnOf(6);
    ASSERT_GE(turnFrom, 0) << "robot 6 never turned";
    EXPECT_GT(turnFrom - 4000, 500) << "turned before the settle window was over";
    EXPECT_GT(turnTo - turnFrom, 1500);
    EXPECT_LE(turnTo - turnFrom, 1500 + kPassMs);
    for (const auto& [ms, texts] : calls) {
        SCOPED_TRACE(std::to_string(ms) + " ms");
        int five = 0;
        int seven = 0;
        for (const std::string& t : texts) {
            five += t == "setLeftSpeed 5 40" ? 1 : 0;
            seven += t == "setLeftSpeed 7 40" ? 1 : 0;
        }
        EXPECT_EQ(five, 1);
        EXPECT_EQ(seven, 1);
    }
    for (const int speed : leftOf(6, 4000, turnTo + 400)) {
        ASSERT_TRUE(speed == 0 || speed == -20) << speed;
    }
    EXPECT_EQ(robotState[1], kRobotDriving);
    EXPECT_EQ(targetNotReachedCount[1], 0);
    const std::vector<int> after = leftOf(6, turnTo + 600, 1 << 30);
    ASSERT_FALSE(after.empty());
    EXPECT_GT(after.back(), 30) << "not driven once bound";

    const std::vector<std::string> lines = splitLines(out);
    const std::vector<std::string> expected = {
        "robot addr=6, particle id=1", "robot 1",
        "particle of robot 1 = 9 (diff=", "robot addr=6, particle id=9"};
    size_t at = 0;
    for (const std::string& line : lines) {
        if (at < expected.size() && line.rfind(expected[at], 0) == 0) {
            ++at;
        }
    }
    EXPECT_EQ(at, expected.size()) << out;
}

// What robot 6 is bound to after its window. Robot 7 drives along x, so its blob sweeps 45 px of
// x during the turn: it still holds that blob, which would win as the highest passing id. A blob
// of no robot that moves along x as well is a candidate that sweeps too: which one turned cannot
// be told, and robot 6 turns again.
TEST_F(RebindingTest, OnlyBlobsNoTrustedRobotHoldsAreCandidates) {
    struct Case {
        const char* legend;
        int ownId;         // the id robot 6's blob is reported under
        bool ownSweeps;    // robot 6's blob moves when it turns
        bool stray;        // a blob of no robot, id 4, moves along x throughout
        int boundTo;       // particleOfSlot[1] after the window
        RobotState state;  // robot 6's state then
        const char* line;  // the binding's last line
    };
    const std::vector<Case> cases = {
        {"its own blob sweeps", 1, true, false, 1, kRobotDriving, "robot addr=6, particle id=1\n"},
        {"its own blob under a new id sweeps", 9, true, false, 9, kRobotDriving,
         "robot addr=6, particle id=9\n"},
        {"no blob of its own sweeps: none is taken", 1, false, false, 1, kRobotLost,
         "robot addr=6, particle id=1 (not found)\n"},
        {"a blob of no robot sweeps as well", 1, true, true, 1, kRobotBinding,
         "robot addr=6, particle id=1 (several blobs swept: turning it again)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        SetUp();
        blobs[1].id = c.ownId;
        blobs[1].owner = c.ownSweeps ? 6 : 0;
        blobs[2].drifts = true;
        if (c.stray) {
            blobs.push_back({4, 0, 100, 200, true});
        }
        missFifthTime(1);
        const std::string out = captureStdout([&] {
            std::int64_t ms = run(4000, 4000 + 2000);
            while (robotState[1] == kRobotBinding && ms < 4000 + 3300) {
                pass(ms);
                ms += kPassMs;
            }
        });
        EXPECT_EQ(particleOfSlot[1], c.boundTo) << out;
        EXPECT_EQ(robotState[1], c.state);
        EXPECT_GT(blobs[2].x - 100.0, 15.0 + 24.0) << "robot 7's blob did not sweep";
        EXPECT_EQ(particleOfSlot[2], 2);
        EXPECT_EQ(out.find("particle of robot 1 = 2"), std::string::npos) << out;
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        TearDown();
    }
    SetUp();
}

// Robots 6 and 7 are each bound to the other's blob (robot 6's is id 3, robot 7's id 8), and only
// robot 6 is bound again at first: robot 7, driven from robot 6's blob, drives its own along x.
// Halfway through robot 6's turn robot 7 is found suspect (as the binding check would) and halted.
// At the window's end both blobs have swept, and the higher id would win: robot 6 turns again
// instead, and this time only its own blob sweeps; it takes id 3, and robot 7, which held it, is
// bound next, to id 8.
TEST_F(RebindingTest, ARobotFoundSuspectDuringTheTurnIsSortedOutByAnotherTurn) {
    blobs[1].id = 3;
    blobs[2].id = 8;
    blobs[2].drifts = true;
    particleOfSlot[1] = 8;
    particleOfSlot[2] = 3;
    missFifthTime(1);
    std::int64_t ms = 4000;
    const std::string out = captureStdout([&] {
        while (turnOf(6).first < 0 || ms < turnOf(6).first + 750) {
            pass(ms);
            ms += kPassMs;
        }
        queueRebinding(2);
        run(ms, ms + 9000);
    });
    EXPECT_NE(out.find("robot addr=6, particle id=8 (several blobs swept: turning it again)"),
              std::string::npos)
        << out;
    EXPECT_EQ(particleOfSlot[1], 3) << out;
    EXPECT_EQ(particleOfSlot[2], 8) << out;
    const auto first = turnOf(6);
    const auto second = turnOf(6, first.second);
    const auto seven = turnOf(7);
    ASSERT_GE(second.first, 0) << out;
    ASSERT_GE(seven.first, 0) << out;
    EXPECT_GT(seven.first, second.second);
    EXPECT_EQ(robotState[1], kRobotDriving);
    EXPECT_EQ(robotState[2], kRobotDriving);
}

// The tracker swaps the ids of robots 5 and 7, which stand at their targets (held): the binding
// check finds both suspect. Robot 5 is bound first, to id 2, which robot 7 held; robot 7 waits
// halted in state binding until then, and is bound next, to id 0. Robot 6 is sent its command in
// every pass.
TEST_F(RebindingTest, TwoSuspectsAreBoundOneAfterTheOther) {
    bindingCheckOn = true;
    pixelToCm = 120.0 / 640.0;
    for (unsigned int slot = 0; slot < 3; ++slot) {
        holdRobot(slot);
    }
    std::int64_t ms = run(100, 300);
    blobs[0].id = 2;
    blobs[2].id = 0;
    std::string out = captureStdout([&] { ms = run(ms, ms + 7000); });

    EXPECT_EQ(particleOfSlot[0], 2) << out;
    EXPECT_EQ(particleOfSlot[1], 1);
    EXPECT_EQ(particleOfSlot[2], 0);
    const auto turn5 = turnOf(5);
    const auto turn7 = turnOf(7);
    ASSERT_GE(turn5.first, 0) << out;
    ASSERT_GE(turn7.first, 0) << out;
    EXPECT_GT(turn7.first, turn5.second + 500) << "robot 7 turned before robot 5 was bound";
    EXPECT_EQ(turnOf(5, turn5.second).first, -1) << "robot 5 turned twice";
    for (const int speed : leftOf(7, 300, turn7.first)) {
        ASSERT_EQ(speed, 0) << "robot 7 was not halted while it waited";
    }
    for (const auto& [when, state] : states) {
        if (when >= turn5.first && when <= turn5.second) {
            ASSERT_EQ(state[2], kRobotBinding) << when << " ms";
        }
    }
    EXPECT_NE(out.find("robot 7 was bound to particle 2, which robot 5 swept; binding it again"),
              std::string::npos)
        << out;
    for (const auto& [when, texts] : calls) {
        int six = 0;
        for (const std::string& t : texts) {
            six += t == "setLeftSpeed 6 0" ? 1 : 0;
        }
        ASSERT_EQ(six, 1) << when << " ms";
    }
    for (unsigned int slot = 0; slot < 3; ++slot) {
        EXPECT_EQ(robotState[slot], kRobotArrived) << "slot " << slot;
    }
}

// Robot 6 is bound again with the staleness halt on (500 ms). A second into its turn the tracker
// falls silent for 800 ms: robot 6 is stopped once no blob has been reported for 500 ms, as the
// others are, and sent no turn while the tracker is silent. When the reports come back it stands
// through the settle window again and then turns a whole window before it is bound.
TEST_F(RebindingTest, AStaleTrackerHaltsTheTurningRobotWhoseWindowsStartAgain) {
    staleMs = 500;
    missFifthTime(1);
    std::int64_t silentFrom = 0;
    std::int64_t backAt = 0;
    const std::string out = captureStdout([&] {
        silentFrom = run(4000, 4000 + 1600);
        backAt = run(silentFrom, silentFrom + 800, false);
        run(backAt, backAt + 3000);
    });
    ASSERT_GE(turnOf(6).first, 0) << out;
    ASSERT_LT(turnOf(6).first, silentFrom) << out;
    const std::vector<int> silent = leftOf(6, silentFrom, backAt);
    EXPECT_EQ(silent, std::vector<int>{0}) << "robot 6 was not stopped once";
    EXPECT_EQ(leftOf(5, silentFrom, backAt), std::vector<int>{0}) << "robot 5 drove on blind";
    const auto again = turnOf(6, silentFrom);
    ASSERT_GE(again.first, 0) << out;
    EXPECT_GT(again.first - backAt, 500);
    EXPECT_GT(again.second - again.first, 1500);
    EXPECT_EQ(particleOfSlot[1], 1) << out;
    EXPECT_EQ(robotState[1], kRobotDriving);
}

// The tracker closes the connection while robot 6 turns: every robot is halted, robot 6 too, and
// it is sent no turn while posctl cannot connect again. The tracker's address then names a port
// bound by this test and listened on by nobody, so every attempt is refused (a free port could be
// taken by another test meanwhile).
TEST_F(RebindingTest, AClosedConnectionHaltsTheTurningRobot) {
    const int refusing = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    ASSERT_EQ(bind(refusing, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(getsockname(refusing, reinterpret_cast<sockaddr*>(&at), &size), 0);
    trackerHost = "127.0.0.1";
    trackerPort = ntohs(at.sin_port);
    missFifthTime(1);
    std::int64_t closedAt = 0;
    std::int64_t end = 0;
    const std::string out = captureStdout([&] {
        closedAt = run(4000, 4000 + 1600);
        tracker.server().closeClient();
        end = run(closedAt, closedAt + 2500, false);
    });
    ASSERT_GE(turnOf(6).first, 0) << out;
    EXPECT_EQ(leftOf(6, closedAt, end), std::vector<int>{0}) << out;
    EXPECT_EQ(leftOf(5, closedAt, end), std::vector<int>{0}) << out;
    close(refusing);
}

}  // namespace
