// Robots end to end: the controller's own start-up (identification, calibration, the target
// prompts fed through a pipe) and its control cycle, in this process, against a real arena-sim on
// free ports, with the stand-in robot library. The arena numbers its particles in an order of its
// own, so identification has to re-order the robot table; the ground truth then shows whether
// every robot truly reached its target. Five robots on a clean stream; three with one of them
// left out of the stream for 2 s at a time, which must halt that one only.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console/ConsoleInput.h"
#include "console/StopSignals.h"
#include "control/PositionController.h"
#include "robot/RobotCommunication.h"
#include "tests/e2e/ArenaHarness.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRobots = 5;
// Identification of five robots takes about 11 s and calibration 3 s; generous for a loaded
// machine. The drive itself takes about 2 s.
constexpr double kStartUpTimeoutS = 120.0;  // [s]
constexpr double kDriveTimeoutS = 60.0;     // [s]
constexpr double kSettleTimeoutS = 10.0;    // [s]
constexpr unsigned kFramesToSettle = 15;    // frames (1/2 s, ten motor time constants)
// The controller asks for targets again after 4 s without every arrival; a slow machine may need
// a second target period, which gets the same targets.
constexpr int kTargetPeriods = 3;

// A row of robots 20 cm apart, 25 cm from the top wall, each facing its own way; each target
// lies straight below its robot, so no two paths come near each other.
struct Placement {
    const char* legend;
    int address;
    double xCm, yCm, headingDeg;  // [cm], [cm], [deg] start
    int targetX, targetY;         // [px]
};
const Placement kPlacements[kRobots] = {
    // x 20 cm = 106.7 px, start y 25 cm = 133.3 px: 266.7 px to go.
    {"address 1 facing right, 267 px down", 1, 20.0, 25.0, 0.0, 107, 400},
    {"address 2 facing up, 217 px down", 2, 40.0, 25.0, 90.0, 213, 350},
    {"address 3 facing left, 167 px down", 3, 60.0, 25.0, 180.0, 320, 300},
    {"address 4 facing down, 247 px down", 4, 80.0, 25.0, 270.0, 427, 380},
    {"address 5 facing up-right, 197 px down", 5, 100.0, 25.0, 45.0, 533, 330},
};

const Placement& placementOf(int address) {
    for (const Placement& p : kPlacements) {
        if (p.address == address) {
            return p;
        }
    }
    ADD_FAILURE() << "no placement for address " << address;
    return kPlacements[0];
}

// Raises SIGTERM in this process unless disarmed in time: the controller's loops end on it, so a
// start-up that never binds fails instead of hanging.
class Watchdog {
  public:
    explicit Watchdog(double timeoutS)
        : thread_([this, timeoutS] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!disarmed_.wait_for(lock, std::chrono::duration<double>(timeoutS),
                                      [this] { return done_; })) {
                  kill(getpid(), SIGTERM);
              }
          }) {}
    ~Watchdog() { disarm(); }
    void disarm() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        disarmed_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    std::mutex mutex_;
    std::condition_variable disarmed_;
    bool done_ = false;
    std::thread thread_;
};

bool everyTargetReached() {
    for (unsigned int i = 0; i < numRobotsToControl; ++i) {
        if (targetReached[i] != 1) {
            return false;
        }
    }
    return true;
}

// Stops every robot and the controller, lets the arena record the robots coming to rest, and
// stops it.
void stopFleetAndArena(TrackerTap& tap, ArenaProcess& arena) {
    for (unsigned int slot = 0; slot < numRobotsToControl; ++slot) {
        setLeftSpeed(robotAddress[slot], 0);
        setRightSpeed(robotAddress[slot], 0);
        waitForUpdate(robotAddress[slot], 100000);
    }
    stopCommunication();
    stopPositionController();
    ASSERT_TRUE(tap.waitForFrame(tap.frame() + kFramesToSettle, kSettleTimeoutS));
    ASSERT_TRUE(arena.stop()) << arena.output();
}

TEST(FleetArenaTest, BindsFiveShuffledRobotsAndDrivesEachToItsTarget) {
    const ScratchDir dir("posctl-fleet");
    ASSERT_FALSE(dir.path().empty());
    std::vector<std::string> args = {"--count",          std::to_string(kRobots),
                                     "--position-noise", std::to_string(kNoisePx),
                                     "--seed",           "5",
                                     "--tracker-port",   "0",
                                     "--link-port",      "0"};
    for (const Placement& p : kPlacements) {
        char pose[64];
        std::snprintf(pose, sizeof pose, "%g,%g,%g", p.xCm, p.yCm, p.headingDeg);
        args.insert(args.end(), {"--pose", pose});
    }
    ArenaProcess arena(args, dir.path() + "/truth.csv");
    ASSERT_TRUE(arena.ok()) << arena.error();
    ASSERT_EQ(arena.robots().size(), static_cast<size_t>(kRobots));

    // The particle that the arena gives each address decides the slot it must end up in.
    int expectedAddress[kRobots] = {};
    bool shuffled = false;
    for (const ArenaRobot& r : arena.robots()) {
        ASSERT_GE(r.particle, 0);
        ASSERT_LT(r.particle, kRobots);
        expectedAddress[r.particle] = r.address;
        shuffled = shuffled || r.particle != r.address - 1;
    }
    ASSERT_TRUE(shuffled) << "the seed numbers the particles in address order; pick another";

    // The prompts ask slot by slot, by the address bound there.
    std::string answers;
    for (int period = 0; period < kTargetPeriods; ++period) {
        for (int slot = 0; slot < kRobots; ++slot) {
            const Placement& p = placementOf(expectedAddress[slot]);
            answers += std::to_string(p.targetX) + "\n" + std::to_string(p.targetY) + "\n";
        }
    }
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    ASSERT_EQ(write(input[1], answers.data(), answers.size()),
              static_cast<ssize_t>(answers.size()));
    close(input[1]);
    setConsoleInputForTesting(input[0]);
    consoleInstallSignalHandlers();

    setenv("ROBOT_LINK_PORT", std::to_string(arena.linkPort()).c_str(), 1);
    trackerPort = arena.trackerPort();
    int addresses[kRobots] = {1, 2, 3, 4, 5};
    startCommunication(addresses, kRobots);
    {
        Watchdog watchdog(kStartUpTimeoutS);
        startPositionController(addresses, kRobots);
    }
    ASSERT_FALSE(consoleStopRequested()) << "start-up did not finish in time";

    for (int slot = 0; slot < kRobots; ++slot) {
        SCOPED_TRACE(placementOf(expectedAddress[slot]).legend);
        EXPECT_EQ(robotAddress[slot], expectedAddress[slot]) << "slot " << slot;
    }
    // Particle 0's sweep gives the diameter: 4.5 cm = 24 px.
    EXPECT_NEAR(robotDiamPixels, kTrueDiameterPx, 0.1 * kTrueDiameterPx);

    TrackerTap tap(arena.trackerPort());
    ASSERT_TRUE(tap.ok());
    const auto deadline = Clock::now() + std::chrono::duration<double>(kDriveTimeoutS);
    while (!everyTargetReached() && !consoleStopRequested() && Clock::now() < deadline) {
        positionControlExec();
        tap.readAvailable();
    }
    const unsigned arrivalFrame = tap.frame();
    const bool arrived = everyTargetReached();
    ASSERT_NO_FATAL_FAILURE(stopFleetAndArena(tap, arena));
    ASSERT_TRUE(arrived) << "not every robot reached its target in time";

    const std::vector<TruthRow> truth = arena.groundTruth();
    ASSERT_FALSE(truth.empty());
    for (const Placement& p : kPlacements) {
        SCOPED_TRACE(p.legend);
        const TruthRow* atArrival = truthAt(truth, arrivalFrame, p.address);
        ASSERT_NE(atArrival, nullptr);
        EXPECT_LE(distancePx(*atArrival, p.targetX, p.targetY), kArrivalPx + kEstimateSlackPx);
        const TruthRow* last = truthAt(truth, truth.back().frame, p.address);
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->leftCmd, 0);
        EXPECT_EQ(last->rightCmd, 0);
        std::printf("%s: true centre %.1f px from its target when the last robot arrived\n",
                    p.legend, distancePx(*atArrival, p.targetX, p.targetY));
    }
}

// Three robots in a row near the top wall, facing down, each with a target 400 px straight below;
// address 2 is left out of the tracker's frames for 2 s in every 2.3 s from 9 s to 17 s, so that a
// window begins soon after start-up (about 10 s) has ended: while it is unseen that robot is
// halted within the stale time, and the others drive on; all arrive.
const Placement kRow[] = {
    {"address 1", 1, 25.0, 7.5, 270.0, 133, 440},
    {"address 2, hidden at times", 2, 60.0, 7.5, 270.0, 320, 440},
    {"address 3", 3, 95.0, 7.5, 270.0, 507, 440},
};
constexpr int kHidden = 2;
constexpr double kFrameRate = 30.0;  // [frames/s]
constexpr double kFirstHideS = 9.0;  // [s]
constexpr double kHideEveryS = 2.3;  // [s]
constexpr double kHideForS = 2.0;    // [s]
constexpr int kHideWindows = 4;
constexpr unsigned kStaleFrames = 15;  // the controller's 500 ms
constexpr unsigned kHaltSlackFrames = 2;

bool commanded(const TruthRow& r) {
    return r.leftCmd != 0 || r.rightCmd != 0;
}

TEST(FleetArenaTest, HiddenRobotHaltsWhileTheOthersDriveOnAndAllArrive) {
    const ScratchDir dir("posctl-fleet-hidden");
    ASSERT_FALSE(dir.path().empty());
    constexpr int kCount = static_cast<int>(sizeof kRow / sizeof kRow[0]);
    std::vector<std::string> args = {"--count",          std::to_string(kCount),
                                     "--position-noise", std::to_string(kNoisePx),
                                     "--seed",           "5",
                                     "--tracker-port",   "0",
                                     "--link-port",      "0"};
    for (int i = 0; i < kCount; ++i) {
        char pose[64];
        std::snprintf(pose, sizeof pose, "%g,%g,%g", kRow[i].xCm, kRow[i].yCm, kRow[i].headingDeg);
        args.insert(args.end(), {"--pose", pose});
    }
    for (int w = 0; w < kHideWindows; ++w) {
        char window[64];
        const double from = kFirstHideS + w * kHideEveryS;
        std::snprintf(window, sizeof window, "%d@%g-%g", kHidden, from, from + kHideForS);
        args.insert(args.end(), {"--hide", window});
    }
    ArenaProcess arena(args, dir.path() + "/truth.csv");
    ASSERT_TRUE(arena.ok()) << arena.error();
    ASSERT_EQ(arena.robots().size(), static_cast<size_t>(kCount));
    int expectedAddress[kCount] = {};
    for (const ArenaRobot& r : arena.robots()) {
        expectedAddress[r.particle] = r.address;
    }
    std::string answers;
    for (int period = 0; period < kTargetPeriods; ++period) {
        for (int slot = 0; slot < kCount; ++slot) {
            const Placement& p = kRow[expectedAddress[slot] - 1];
            answers += std::to_string(p.targetX) + "\n" + std::to_string(p.targetY) + "\n";
        }
    }
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    ASSERT_EQ(write(input[1], answers.data(), answers.size()),
              static_cast<ssize_t>(answers.size()));
    close(input[1]);
    setConsoleInputForTesting(input[0]);
    consoleInstallSignalHandlers();
    resetControllerState();

    setenv("ROBOT_LINK_PORT", std::to_string(arena.linkPort()).c_str(), 1);
    trackerPort = arena.trackerPort();
    int addresses[kCount] = {1, 2, 3};
    startCommunication(addresses, kCount);
    {
        Watchdog watchdog(kStartUpTimeoutS);
        startPositionController(addresses, kCount);
    }
    ASSERT_FALSE(consoleStopRequested()) << "start-up did not finish in time";
    TrackerTap tap(arena.trackerPort());
    ASSERT_TRUE(tap.ok());
    ASSERT_TRUE(tap.waitForFrame(1, kSettleTimeoutS));
    const unsigned driveFrom = tap.frame();
    const auto deadline = Clock::now() + std::chrono::duration<double>(kDriveTimeoutS);
    while (!everyTargetReached() && !consoleStopRequested() && Clock::now() < deadline) {
        positionControlExec();
        tap.readAvailable();
    }
    const unsigned arrivalFrame = tap.frame();
    const bool everyReached = everyTargetReached();
    ASSERT_NO_FATAL_FAILURE(stopFleetAndArena(tap, arena));
    ASSERT_TRUE(everyReached) << "not every robot reached its target in time";

    const std::vector<TruthRow> truth = arena.groundTruth();
    auto at = [&truth](unsigned frame, int address) -> const TruthRow& {
        const TruthRow* r = truthAt(truth, frame, address);
        if (r == nullptr) {
            ADD_FAILURE() << "no ground truth for address " << address << " at frame " << frame;
            static const TruthRow none;
            return none;
        }
        return *r;
    };
    // The windows that began while the hidden robot drove.
    int windowsSeen = 0;
    int othersDriving = 0;
    for (int w = 0; w < kHideWindows; ++w) {
        const double from = kFirstHideS + w * kHideEveryS;
        const unsigned last = static_cast<unsigned>(std::ceil(from * kFrameRate - 1e-9)) - 1;
        const unsigned until = static_cast<unsigned>(std::ceil((from + kHideForS) * kFrameRate));
        if (last < driveFrom || last >= arrivalFrame || !commanded(at(last, kHidden))) {
            continue;
        }
        SCOPED_TRACE("window from " + std::to_string(from) + " s");
        ++windowsSeen;
        for (unsigned f = last + kStaleFrames + kHaltSlackFrames; f < until; ++f) {
            ASSERT_FALSE(commanded(at(f, kHidden))) << "hidden robot commanded at frame " << f;
        }
        // Once the hidden robot's halt has landed, the others are steered on, unless arrived.
        const unsigned haltBy = last + kStaleFrames + kHaltSlackFrames;
        for (const Placement& p : kRow) {
            const TruthRow& r = at(haltBy, p.address);
            if (p.address == kHidden ||
                distancePx(r, p.targetX, p.targetY) <= kArrivalPx + kEstimateSlackPx) {
                continue;
            }
            EXPECT_TRUE(commanded(r)) << p.legend << " halted too";
            EXPECT_GT(distancePx(at(last, p.address), r.xPx, r.yPx), 5.0)
                << p.legend << " did not move on";
            ++othersDriving;
        }
    }
    EXPECT_GE(windowsSeen, 1) << "no window fell while the hidden robot drove";
    EXPECT_GE(othersDriving, 1) << "no other robot drove while one was hidden";
    for (const Placement& p : kRow) {
        SCOPED_TRACE(p.legend);
        EXPECT_LE(distancePx(at(arrivalFrame, p.address), p.targetX, p.targetY),
                  kArrivalPx + kEstimateSlackPx);
    }
}

}  // namespace
