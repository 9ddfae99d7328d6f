// posctl driving several robots end to end, on a pseudo-terminal against a real arena-sim on
// the tracker port 3000: a mission for five of eight robots whose particle ids the arena has
// shuffled, and two robots driven through the prompts. The runs are judged by the ground truth:
// every waypoint truly reached in its order, and the robots not driven never moving.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/ArenaHarness.h"

namespace {

// Identification turns each robot for 2.5 s and calibration takes 3 s; the mission itself takes
// about 20 s. Generous for a loaded machine.
constexpr double kMissionTimeoutS = 180.0;  // [s]
constexpr double kReachedPx = kArrivalPx + kEstimateSlackPx;
constexpr double kStillCm = 0.01;  // [cm] a robot never commanded keeps its pose to this

struct Robot {
    const char* legend;
    int address;
    double xCm, yCm, headingDeg;  // start pose
    bool driven;
};

// Driven robots stand in lanes 120 px apart (x 80, 200, 320, 440, 560 px) across the middle of
// the image (y 240 px = 45 cm), each facing its own way; the three others stand near the bottom
// wall between the lanes, out of every path.
const Robot kRobots[] = {
    {"address 1, not driven, bottom left", 1, 26.25, 84.4, 0.0, false},
    {"address 2, lane x 80, facing right", 2, 15.0, 45.0, 0.0, true},
    {"address 3, lane x 200, facing up", 3, 37.5, 45.0, 90.0, true},
    {"address 4, not driven, bottom middle", 4, 48.75, 84.4, 0.0, false},
    {"address 5, lane x 320, facing left", 5, 60.0, 45.0, 180.0, true},
    {"address 6, lane x 440, facing down", 6, 82.5, 45.0, 270.0, true},
    {"address 7, not driven, bottom right", 7, 71.25, 84.4, 0.0, false},
    {"address 8, lane x 560, facing up-right", 8, 105.0, 45.0, 45.0, true},
};

struct Waypoint {
    int x, y;  // [px]
};

// Up, down past the start, back to the middle, each in the robot's lane; the second has a wait.
std::vector<Waypoint> waypointsOf(const Robot& r) {
    const int lane = static_cast<int>(std::lround(r.xCm * kPxPerCm));
    return {{lane, 100}, {lane, 380}, {lane, 240}};
}

class MissionArenaTest : public PosctlOnArenaTest {
  protected:
    MissionArenaTest() : PosctlOnArenaTest("posctl-mission") {}

    void startArena(const std::string& seed) {
        ASSERT_FALSE(dir_.path().empty());
        std::vector<std::string> args = {
            "--count",     "8",  "--position-noise", std::to_string(kNoisePx),
            "--seed",      seed, "--tracker-port",   "3000",
            "--link-port", "0"};
        for (const Robot& r : kRobots) {
            char pose[64];
            std::snprintf(pose, sizeof pose, "%g,%g,%g", r.xCm, r.yCm, r.headingDeg);
            args.insert(args.end(), {"--pose", pose});
        }
        arena_ = std::make_unique<ArenaProcess>(args, dir_.path() + "/truth.csv");
        ASSERT_TRUE(arena_->ok()) << arena_->error();
        tap_ = std::make_unique<TrackerTap>(arena_->trackerPort());
        ASSERT_TRUE(tap_->ok());
    }

    void startPosctl(const std::vector<std::string>& args) {
        posctl_ = startOnTerminal(
            POSCTL_PATH, dir_.path(),
            std::vector<std::string>{"ROBOT_LINK_PORT=" + std::to_string(arena_->linkPort())},
            args);
        ASSERT_TRUE(posctl_->started());
    }

    int particleOf(int address) const {
        for (const ArenaRobot& r : arena_->robots()) {
            if (r.address == address) {
                return r.particle;
            }
        }
        return -1;
    }
};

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

// Robots never commanded neither move nor get a wheel command.
void expectNeverMoved(const std::vector<TruthRow>& truth, const Robot& r) {
    SCOPED_TRACE(r.legend);
    const TruthRow* first = nullptr;
    int moved = 0;
    int commanded = 0;
    for (const TruthRow& row : truth) {
        if (row.address != r.address) {
            continue;
        }
        if (first == nullptr) {
            first = &row;
        }
        moved += std::hypot(row.xCm - first->xCm, row.yCm - first->yCm) > kStillCm ? 1 : 0;
        commanded += row.leftCmd != 0 || row.rightCmd != 0 ? 1 : 0;
    }
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(moved, 0) << "frames away from its start";
    EXPECT_EQ(commanded, 0) << "frames with a wheel command";
}

// posctl --address of five robots and a mission of three waypoints each: no prompt at all, every
// waypoint reached in its order, exit 0 with a summary line per robot; the three others stay.
TEST_F(MissionArenaTest, FiveOfEightShuffledRobotsDriveTheirWaypointsAndTheOthersStay) {
    // Seed 3 gives the driven robots the particles 7, 6, 4, 0 and 2.
    startArena("3");
    std::string addresses;
    std::string mission = "# lanes, three waypoints each\n";
    bool beyondCount = false;
    for (const Robot& r : kRobots) {
        if (!r.driven) {
            continue;
        }
        addresses += (addresses.empty() ? "" : ",") + std::to_string(r.address);
        beyondCount = beyondCount || particleOf(r.address) >= 5;
        const std::vector<Waypoint> w = waypointsOf(r);
        for (size_t k = 0; k < w.size(); ++k) {
            mission += std::to_string(r.address) + ", " + std::to_string(w[k].x) + ", " +
                       std::to_string(w[k].y) + (k == 1 ? ", 0.5" : "") + "\n";
        }
    }
    ASSERT_TRUE(beyondCount) << "no driven robot is seen beyond particle 4; pick another seed";
    std::ofstream(dir_.path() + "/lanes.mission") << mission;

    startPosctl({"--address", addresses, "--mission", "lanes.mission"});
    int status = 0;
    ASSERT_TRUE(waitForExit(&status, kMissionTimeoutS)) << "the mission did not end";
    EXPECT_EQ(status, 0);
    const std::string& out = posctl_->output();
    EXPECT_EQ(out.find("target X for robot"), std::string::npos) << "a mission asks nothing";
    const size_t summary = out.find("mission finished\n");
    ASSERT_NE(summary, std::string::npos);
    for (const Robot& r : kRobots) {
        if (r.driven) {
            EXPECT_NE(
                out.find("robot " + std::to_string(r.address) + ": 3 of 3 waypoints in ", summary),
                std::string::npos)
                << r.legend;
        }
    }

    ASSERT_TRUE(waitFrames(15));
    ASSERT_TRUE(arena_->stop());
    const std::vector<TruthRow> truth = arena_->groundTruth();
    ASSERT_FALSE(truth.empty());
    for (const Robot& r : kRobots) {
        if (!r.driven) {
            expectNeverMoved(truth, r);
            continue;
        }
        SCOPED_TRACE(r.legend);
        unsigned from = 0;
        for (const Waypoint& w : waypointsOf(r)) {
            const unsigned at = frameReaching(truth, r.address, w, from);
            EXPECT_GT(at, 0u) << "waypoint (" << w.x << ", " << w.y << ") never reached";
            from = at;
        }
        const TruthRow* last = truthAt(truth, truth.back().frame, r.address);
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->leftCmd, 0);
        EXPECT_EQ(last->rightCmd, 0);
    }
}

// posctl --robots 2 asks both addresses, then each robot's target (by its address), shows the
// fleet view while they drive, and asks again once both have arrived.
TEST_F(MissionArenaTest, TwoRobotsThroughThePrompts) {
    startArena("3");
    // Addresses 6 and 2 (particles 0 and 7); their lanes are x 440 and x 80.
    const Waypoint targetOf6{440, 120};
    const Waypoint targetOf2{80, 360};
    startPosctl({"--robots", "2"});
    ASSERT_TRUE(waitForText("Insert the robot0 address: ", 0, kPromptTimeoutS));
    EXPECT_TRUE(posctl_->type("6\r"));
    ASSERT_TRUE(waitForText("Insert the robot1 address: ", 0, kPromptTimeoutS));
    EXPECT_TRUE(posctl_->type("2\r"));

    size_t at = 0;
    for (int answered = 0; answered < 2; ++answered) {
        ASSERT_TRUE(waitForText("target X for robot ", at, kMissionTimeoutS, &at));
        at += std::string("target X for robot ").size();
        const int address = std::atoi(posctl_->output().c_str() + at);
        ASSERT_TRUE(address == 6 || address == 2) << address;
        const Waypoint& t = address == 6 ? targetOf6 : targetOf2;
        EXPECT_TRUE(posctl_->type(std::to_string(t.x) + "\r"));
        ASSERT_TRUE(waitForText("target Y for robot ", at, kPromptTimeoutS, &at));
        at += 1;
        EXPECT_TRUE(posctl_->type(std::to_string(t.y) + "\r"));
    }
    ASSERT_TRUE(waitForText("Robots: 2, arrived: ", at, kPromptTimeoutS));
    // The next prompt comes once both have arrived (or 4 s have passed).
    size_t next = 0;
    ASSERT_TRUE(waitForText("target X for robot ", at, kMissionTimeoutS, &next));
    const unsigned promptFrame = tap_->frame();
    posctl_->signal(SIGTERM);
    int status = 0;
    ASSERT_TRUE(waitForExit(&status));
    ASSERT_TRUE(waitFrames(15));
    ASSERT_TRUE(arena_->stop());
    const std::vector<TruthRow> truth = arena_->groundTruth();
    for (const auto& [address, target] : {std::pair<int, Waypoint>{6, targetOf6}, {2, targetOf2}}) {
        SCOPED_TRACE("address " + std::to_string(address));
        const TruthRow* row = truthAt(truth, promptFrame, address);
        ASSERT_NE(row, nullptr);
        EXPECT_LE(distancePx(*row, target.x, target.y), kReachedPx);
    }
    for (const Robot& r : kRobots) {
        if (r.address != 6 && r.address != 2) {
            expectNeverMoved(truth, r);
        }
    }
}

}  // namespace
