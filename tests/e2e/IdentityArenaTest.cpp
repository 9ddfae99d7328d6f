// posctl keeps each robot bound to its own blob, end to end: on a pseudo-terminal against a real
// arena-sim whose tracker misbehaves about identity (two ids swapped mid-leg, every id drawn
// anew, ghost blobs), whose robot link falls silent for one robot, or whose robot cannot get to
// its waypoint. Each run is a mission, judged by the ground truth: every waypoint truly reached
// in its order, the commands the robots truly got (a halt, a spin), and by the events file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/ArenaHarness.h"
#include "tests/support/FileText.h"

namespace {

// Identification turns each robot for 2.5 s and calibration takes 3 s; a mission of three legs
// about 10 s more. Generous for a loaded machine.
constexpr double kMissionTimeoutS = 120.0;  // [s]
constexpr double kReachedPx = kArrivalPx + kEstimateSlackPx;
constexpr int kSpinLeft = -20;  // [wheel units] the spin of a binding
constexpr int kSpinRight = 20;

struct Robot {
    int address;
    double xCm, yCm, headingDeg;  // start pose
    bool driven;
};

struct Waypoint {
    int x, y;  // [px]
};

// Up, down past the start, back to the middle, each in the robot's own lane.
std::vector<Waypoint> waypointsOf(const Robot& r) {
    const int lane = static_cast<int>(std::lround(r.xCm * kPxPerCm));
    return {{lane, 80}, {lane, 400}, {lane, 240}};
}

// The first frame at or after from in which the robot's true centre lies within kReachedPx of
// w; 0 when there is none.
unsigned frameReaching(const std::vector<TruthRow>& truth, int address, const Waypoint& w,
                       unsigned from) {
    for (const TruthRow& row : truth) {
        if (row.address == address && row.frame >= from &&
            distancePx(row, w.x, w.y) <= kReachedPx) {
            return row.frame;
        }
    }
    return 0;
}

bool spinning(const TruthRow& row) {
    return row.leftCmd == kSpinLeft && row.rightCmd == kSpinRight;
}

bool standing(const TruthRow& row) {
    return row.leftCmd == 0 && row.rightCmd == 0;
}

// The events file's lines.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

bool has(const std::string& line, const std::string& part) {
    return line.find(part) != std::string::npos;
}

class IdentityArenaTest : public PosctlOnArenaTest {
  protected:
    IdentityArenaTest() : PosctlOnArenaTest("posctl-identity") {}

    // arena-sim with these robots, its faults in extra.
    void startArena(const std::vector<Robot>& robots, const std::string& seed,
                    const std::vector<std::string>& extra) {
        ASSERT_FALSE(dir_.path().empty());
        robots_ = robots;
        std::vector<std::string> args = {"--count",          std::to_string(robots.size()),
                                         "--position-noise", std::to_string(kNoisePx),
                                         "--seed",           seed,
                                         "--tracker-port",   "0",
                                         "--link-port",      "0"};
        for (const Robot& r : robots) {
            char pose[64];
            std::snprintf(pose, sizeof pose, "%g,%g,%g", r.xCm, r.yCm, r.headingDeg);
            args.insert(args.end(), {"--pose", pose});
        }
        args.insert(args.end(), extra.begin(), extra.end());
        arena_ = std::make_unique<ArenaProcess>(args, dir_.path() + "/truth.csv");
        ASSERT_TRUE(arena_->ok()) << arena_->error();
        tap_ = std::make_unique<TrackerTap>(arena_->trackerPort());
        ASSERT_TRUE(tap_->ok());
    }

    // posctl on the driven robots with their lanes' mission and an events file; waits for it to
    // end and for the arena's ground truth.
    // A robot's waypoints other than its lane's may be given in waypoints.
    void runMission(const std::vector<std::string>& extra = {},
                    const std::vector<std::pair<int, std::vector<Waypoint>>>& waypoints = {}) {
        std::string addresses;
        std::string mission;
        for (const Robot& r : robots_) {
            if (!r.driven) {
                continue;
            }
            addresses += (addresses.empty() ? "" : ",") + std::to_string(r.address);
            given_ = waypoints;
            for (const Waypoint& w : waypointsFor(r)) {
                mission += std::to_string(r.address) + "," + std::to_string(w.x) + "," +
                           std::to_string(w.y) + "\n";
            }
        }
        std::ofstream(dir_.path() + "/lanes.mission") << mission;
        std::vector<std::string> args = {
            "--address", addresses,
            "--mission", "lanes.mission",
            "--events",  "events.jsonl",
            "--tracker", "127.0.0.1:" + std::to_string(arena_->trackerPort())};
        args.insert(args.end(), extra.begin(), extra.end());
        posctl_ = startOnTerminal(
            POSCTL_PATH, dir_.path(),
            std::vector<std::string>{"ROBOT_LINK_PORT=" + std::to_string(arena_->linkPort())},
            args);
        ASSERT_TRUE(posctl_->started());
        ASSERT_TRUE(waitForExit(&status_, kMissionTimeoutS)) << "the mission did not end";
        ASSERT_TRUE(waitFrames(10));
        ASSERT_TRUE(arena_->stop());
        truth_ = arena_->groundTruth();
        ASSERT_FALSE(truth_.empty());
        events_ = linesOf(readFile(dir_.path() + "/events.jsonl"));
    }

    // The robot's waypoints: its lane's, unless runMission was given others.
    std::vector<Waypoint> waypointsFor(const Robot& r) const {
        for (const auto& [address, given] : given_) {
            if (address == r.address) {
                return given;
            }
        }
        return waypointsOf(r);
    }

    // Every driven robot (but the one at except) truly reached each of its waypoints in their
    // order, and the summary says so.
    void expectEveryWaypointReached(int except = 0) {
        EXPECT_EQ(status_, 0);
        const std::string& out = posctl_->output();
        const size_t summary = out.find("mission finished\n");
        ASSERT_NE(summary, std::string::npos);
        for (const Robot& r : robots_) {
            if (!r.driven || r.address == except) {
                continue;
            }
            SCOPED_TRACE("address " + std::to_string(r.address));
            const std::vector<Waypoint> own = waypointsFor(r);
            const std::string count = std::to_string(own.size());
            EXPECT_NE(out.find("robot " + std::to_string(r.address) + ": " + count + " of " +
                                   count + " waypoints in ",
                               summary),
                      std::string::npos);
            unsigned from = 0;
            for (const Waypoint& w : own) {
                const unsigned at = frameReaching(truth_, r.address, w, from);
                EXPECT_GT(at, 0u) << "waypoint (" << w.x << ", " << w.y << ") never reached";
                from = at;
            }
        }
    }

    // [s] the end of start-up: the first frame in which some robot is truly driving, neither
    // spinning nor standing.
    double missionStartS() const {
        for (const TruthRow& row : truth_) {
            if (!spinning(row) && !standing(row)) {
                return row.time;
            }
        }
        return 1e9;
    }

    // The events of the mission itself, after start-up's bindings: from the first change to
    // driving on.
    std::vector<std::string> missionEvents() const {
        std::vector<std::string> after;
        bool started = false;
        for (const std::string& e : events_) {
            started = started || (has(e, "\"old\":\"binding\"") && has(e, "\"new\":\"driving\""));
            if (started) {
                after.push_back(e);
            }
        }
        return after;
    }

    std::vector<Robot> robots_;
    std::vector<std::pair<int, std::vector<Waypoint>>> given_;
    int status_ = -1;
    std::vector<TruthRow> truth_;
    std::vector<std::string> events_;
};

// Four robots in lanes 160 px apart across the middle of the image, facing up.
const std::vector<Robot> kFourInLanes = {
    {1, 15.0, 45.0, 90.0, true},
    {2, 45.0, 45.0, 90.0, true},
    {3, 75.0, 45.0, 90.0, true},
    {4, 105.0, 45.0, 90.0, true},
};

// The tracker swaps the ids of robots 1 and 3 while both drive their second leg: both are halted
// within 1.5 s, each is bound again by a spin of its own while robots 2 and 4 drive on, and every
// robot still reaches every waypoint.
TEST_F(IdentityArenaTest, ASwapMidLegHaltsBothRobotsWhichAreBoundAgainAndArrive) {
    // Start-up ends near 11.5 s; the first leg takes about 1.5 s, the second about 2.5 s.
    constexpr double kSwapS = 14.0;
    startArena(kFourInLanes, "3", {"--swap-ids", "1,3@14"});
    runMission();
    ASSERT_NO_FATAL_FAILURE(expectEveryWaypointReached());
    const double start = missionStartS();
    ASSERT_LT(start, kSwapS - 1.0) << "start-up took too long for the swap to fall mid-leg";
    for (const int address : {1, 3}) {
        SCOPED_TRACE("address " + std::to_string(address));
        bool drivingAtSwap = false;
        double haltedAt = -1.0;
        double spunAt = -1.0;
        for (const TruthRow& row : truth_) {
            if (row.address != address || row.time < kSwapS) {
                continue;
            }
            if (!drivingAtSwap && haltedAt < 0.0) {
                drivingAtSwap = !standing(row) && !spinning(row);
            }
            if (haltedAt < 0.0 && standing(row)) {
                haltedAt = row.time;
            }
            if (spunAt < 0.0 && spinning(row)) {
                spunAt = row.time;
            }
        }
        EXPECT_TRUE(drivingAtSwap) << "the swap did not fall mid-leg";
        ASSERT_GE(haltedAt, 0.0) << "never halted after the swap";
        EXPECT_LE(haltedAt - kSwapS, 1.5);
        EXPECT_GT(spunAt, haltedAt) << "never spun to be bound again";
    }
    int suspect = 0;
    for (const std::string& e : missionEvents()) {
        suspect += has(e, "\"new\":\"binding\"") && has(e, "\"reason\":\"blob") ? 1 : 0;
    }
    EXPECT_GE(suspect, 1) << "no robot was found suspect";

    // Robots 2 and 4 drive on while the first of the two turns to be bound again: through that
    // spin each truly moves on its way.
    int spinner = 0;
    double spinFrom = -1.0;
    double spinTo = -1.0;
    for (const TruthRow& row : truth_) {
        if (row.time < kSwapS || (row.address != 1 && row.address != 3) ||
            (spinner != 0 && row.address != spinner)) {
            continue;
        }
        if (spinner == 0 && spinning(row)) {
            spinner = row.address;
            spinFrom = row.time;
        } else if (spinner != 0 && !spinning(row)) {
            spinTo = row.time;
            break;
        }
    }
    ASSERT_GT(spinTo, spinFrom) << "no spin after the swap";
    for (const int address : {2, 4}) {
        double pathPx = 0.0;
        const TruthRow* last = nullptr;
        for (const TruthRow& row : truth_) {
            if (row.address != address || row.time < spinFrom || row.time > spinTo) {
                continue;
            }
            pathPx += last != nullptr ? std::hypot(row.xPx - last->xPx, row.yPx - last->yPx) : 0.0;
            last = &row;
        }
        EXPECT_GT(pathPx, 50.0) << "robot " << address << " stood while robot " << spinner
                                << " turned from " << spinFrom << " to " << spinTo << " s";
    }
}

// Two robots drive head-on along one lane, each to where the other started and back, while the
// tracker swaps their blob ids whenever they come to touch, as blob trackers do. After every swap
// both robots are halted (standing or spinning) within 4 s unless the ids swap back first: the
// binding check waits for robots in contact to part, and the one driven from the other's blob is
// found once its blob stops following it. Both truly reach both waypoints.
TEST_F(IdentityArenaTest, IdsSwappedOnContactAreSortedOutAndBothRobotsArrive) {
    constexpr double kHaltWithinS = 4.0;  // [s]
    const std::vector<Robot> robots = {{1, 40.0, 45.0, 0.0, true}, {2, 80.0, 45.0, 180.0, true}};
    startArena(robots, "3", {"--swap-on-contact"});
    runMission({}, {{1, {{427, 240}, {213, 240}}}, {2, {{213, 240}, {427, 240}}}});
    ASSERT_NO_FATAL_FAILURE(expectEveryWaypointReached());
    std::vector<double> swaps;
    const std::string& said = arena_->output();
    const std::string touched = " s robots 1 and 2 touched, ids swapped";
    for (size_t at = said.find(touched); at != std::string::npos; at = said.find(touched, at + 1)) {
        const size_t from = said.rfind("at ", at);
        swaps.push_back(std::stod(said.substr(from + 3, at - from - 3)));
    }
    ASSERT_FALSE(swaps.empty()) << "the robots never touched";
    for (size_t k = 0; k < swaps.size(); ++k) {
        const double until = swaps[k] + kHaltWithinS;
        if (k + 1 < swaps.size() && swaps[k + 1] < until) {
            continue;  // swapped back before it had to be found
        }
        for (const int address : {1, 2}) {
            bool halted = false;
            for (const TruthRow& row : truth_) {
                halted = halted || (row.address == address && row.time >= swaps[k] &&
                                    row.time <= until && (standing(row) || spinning(row)));
            }
            EXPECT_TRUE(halted) << "robot " << address << " was driven on for " << kHaltWithinS
                                << " s after the swap at " << swaps[k] << " s";
        }
    }
}

// Three robots; the link of robot 2 falls silent for 1.5 s mid-leg. posctl halts it and shows why,
// the others drive on; when it answers again its first command is a stop, then it drives on to
// its waypoints.
TEST_F(IdentityArenaTest, ASilentLinkHaltsThatRobotWhichStopsFirstWhenItAnswersAgain) {
    // Start-up ends near 9 s; the second leg runs from about 10.5 s to 13 s.
    constexpr double kSilentFromS = 11.0;
    constexpr double kSilentToS = 12.5;
    const std::vector<Robot> robots = {
        {1, 20.0, 45.0, 90.0, true}, {2, 60.0, 45.0, 90.0, true}, {3, 100.0, 45.0, 90.0, true}};
    startArena(robots, "3", {"--link-silent", "2@11-12.5"});
    runMission();
    ASSERT_NO_FATAL_FAILURE(expectEveryWaypointReached());
    ASSERT_LT(missionStartS(), kSilentFromS - 1.0) << "start-up took too long";
    EXPECT_NE(posctl_->output().find("halted (link silent)"), std::string::npos)
        << "the fleet view never showed the silent link";
    bool halted = false;
    bool back = false;
    for (const std::string& e : missionEvents()) {
        if (!has(e, "\"address\":2,")) {
            continue;
        }
        halted = halted || (has(e, "\"new\":\"halted\"") && has(e, "\"reason\":\"link silent\""));
        back = back || (halted && has(e, "\"old\":\"halted\""));
    }
    EXPECT_TRUE(halted) << "no event says robot 2 was halted for its silent link";
    EXPECT_TRUE(back) << "no event says robot 2 drove on";
    // What robot 2 truly did: it drove on through the silence with its last command; the first
    // command that reached it afterwards was a stop.
    int before[2] = {0, 0};
    bool seenAfter = false;
    for (const TruthRow& row : truth_) {
        if (row.address != 2) {
            continue;
        }
        if (row.time < kSilentToS) {
            before[0] = row.leftCmd;
            before[1] = row.rightCmd;
            continue;
        }
        if (row.leftCmd != before[0] || row.rightCmd != before[1]) {
            EXPECT_TRUE(standing(row)) << "first command after the silence: " << row.leftCmd << ","
                                       << row.rightCmd << " at " << row.time << " s";
            seenAfter = true;
            break;
        }
    }
    EXPECT_NE(before[0] + before[1], 0) << "robot 2 stood still when its link fell silent";
    EXPECT_TRUE(seenAfter) << "robot 2 was never commanded after the silence";
}

// Eight robots, four driven; mid-leg the tracker draws every id anew. With seed 3 each driven
// robot gets the id of an undriven one, so each new id near a robot's last place is that robot's
// alone: posctl follows every robot to its new id without a spin, and every waypoint is reached.
TEST_F(IdentityArenaTest, ATrackerThatRenumbersIsFollowedWithoutASpin) {
    // Mid-way through the second leg, as for the swap above.
    constexpr double kRenumberS = 14.0;
    // Driven: 1, 3, 6, 7 in lanes; the others parked along the bottom wall, out of every path.
    const std::vector<Robot> robots = {
        {1, 15.0, 45.0, 90.0, true},  {2, 26.0, 85.0, 0.0, false},  {3, 45.0, 45.0, 90.0, true},
        {4, 56.0, 85.0, 0.0, false},  {5, 86.0, 85.0, 0.0, false},  {6, 75.0, 45.0, 90.0, true},
        {7, 105.0, 45.0, 90.0, true}, {8, 116.0, 85.0, 0.0, false},
    };
    startArena(robots, "3", {"--renumber-at", "14"});
    runMission();
    ASSERT_NO_FATAL_FAILURE(expectEveryWaypointReached());
    ASSERT_LT(missionStartS(), kRenumberS - 1.0) << "start-up took too long";
    ASSERT_NE(arena_->output().find("every id drawn anew"), std::string::npos);
    for (const TruthRow& row : truth_) {
        if (row.time >= kRenumberS && spinning(row)) {
            ADD_FAILURE() << "robot " << row.address << " spun at " << row.time << " s";
            break;
        }
    }
    for (const std::string& e : missionEvents()) {
        EXPECT_FALSE(has(e, "\"new\":\"binding\"") || has(e, "\"new\":\"halted\"")) << e;
    }
}

// Ghost blobs at 5 a second, each a few frames at a random place: no robot is halted or bound
// again, and every waypoint is reached.
TEST_F(IdentityArenaTest, GhostBlobsHaltNoRobot) {
    const std::vector<Robot> robots = {
        {1, 20.0, 45.0, 90.0, true}, {2, 60.0, 45.0, 90.0, true}, {3, 100.0, 45.0, 90.0, true}};
    startArena(robots, "5", {"--ghost", "5"});
    runMission();
    ASSERT_NO_FATAL_FAILURE(expectEveryWaypointReached());
    const double start = missionStartS();
    for (const TruthRow& row : truth_) {
        if (row.time > start && spinning(row)) {
            ADD_FAILURE() << "robot " << row.address << " spun at " << row.time << " s";
            break;
        }
    }
    for (const std::string& e : missionEvents()) {
        EXPECT_FALSE(has(e, "\"new\":\"binding\"") || has(e, "\"new\":\"halted\"")) << e;
    }
}

// posctl is told the image is wider than the arena's camera, so that robot 2's first waypoint
// lies beyond the arena's right wall: it drives into the wall and stays pressed against it. Once
// its distance has not shrunk by a tenth for --progress-s 3 it is halted and given up; robot 1
// goes on through its waypoints, and the summary says what became of robot 2.
TEST_F(IdentityArenaTest, ARobotHeldAgainstAWallIsHaltedAndTheMissionGoesOn) {
    constexpr double kWallPx = 640.0 - kTrueDiameterPx / 2.0;  // [px] its centre against the wall
    const std::vector<Robot> robots = {{1, 20.0, 45.0, 90.0, true}, {2, 90.0, 45.0, 0.0, true}};
    startArena(robots, "3", {});
    runMission({"--image", "1000x480", "--progress-s", "3"}, {{2, {{900, 240}, {400, 240}}}});
    ASSERT_NO_FATAL_FAILURE(expectEveryWaypointReached(2));
    const std::string& out = posctl_->output();
    EXPECT_NE(out.find("robot 2: 0 of 2 waypoints (halted: no progress)"), std::string::npos);
    EXPECT_NE(out.find("states entered: "), std::string::npos);
    EXPECT_NE(out.find(", halted 1,"), std::string::npos);
    double haltedAt = -1.0;
    for (const std::string& e : missionEvents()) {
        if (has(e, "\"address\":2,") && has(e, "\"new\":\"halted\"")) {
            EXPECT_TRUE(has(e, "\"reason\":\"no progress\"")) << e;
            haltedAt = 0.0;
        }
    }
    EXPECT_EQ(haltedAt, 0.0) << "no event says robot 2 was halted";
    // The truth: robot 2 reached the wall, and from some frame on it was told to stand there for
    // the rest of the run, having stood against the wall before that for 3 s at least.
    double atWallS = -1.0;
    double standingFromS = -1.0;
    for (const TruthRow& row : truth_) {
        if (row.address != 2) {
            continue;
        }
        if (atWallS < 0.0 && row.xPx >= kWallPx - 1.0) {
            atWallS = row.time;
        }
        if (!standing(row)) {
            standingFromS = -1.0;
        } else if (standingFromS < 0.0 && atWallS >= 0.0) {
            standingFromS = row.time;
        }
    }
    ASSERT_GE(atWallS, 0.0) << "robot 2 never reached the wall";
    ASSERT_GE(standingFromS, 0.0) << "robot 2 was still told to drive at the end";
    EXPECT_GE(standingFromS - atWallS, 2.5);
}

}  // namespace
