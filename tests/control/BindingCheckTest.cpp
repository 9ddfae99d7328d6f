// The binding check against arena-sim's own world model: robots driven by scripted wheel
// speeds, their tracked points reported with noise and dropped frames at 30 frames a second,
// and each slot's commands compared with the blob the slot is shown, which may be another
// robot's, from the start or after a swap.
#include "control/BindingCheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "robot/RobotBody.h"
#include "sim/Arena.h"
#include "sim/ArenaConfig.h"
#include "sim/SimRandom.h"

namespace {

constexpr double kFrameS = 1.0 / 30.0;  // [s]
constexpr unsigned kContactReading = 799;

using Wheels = std::pair<int, int>;
// Wheel speeds at time t for a robot whose true state is self.
using Script = std::function<Wheels(double t, const SimRobot& self)>;

struct SceneRobot {
    StartPose pose;  // [cm, cm, deg]
    Script wheels;   // what its slot tells it
};

struct Scene {
    std::vector<SceneRobot> robots;
    double seconds = 6.0;   // [s]
    double noisePx = 1.0;   // [px] sigma of each reported coordinate
    double dropRate = 0.1;  // [1] share of frames not reported
    int shownFrom = 0;      // the robot whose blob slot 0 is shown at first
    double swapAt = -1.0;   // [s] from then on slot 0 is shown robot shownAfter's blob
    int shownAfter = 1;
    // [s] no passes from pauseFrom to pauseTo; meanwhile something else tells the robots
    // pauseWheels (a spin of identification, a halt for a prompt)
    double pauseFrom = -1.0;
    double pauseTo = -1.0;
    Wheels pauseWheels = {0, 0};
    bool alwaysMayDeviate = false;
    BindingThresholds thresholds = kDefaultBindingThresholds;
    std::uint64_t seed = 7;
};

struct Finding {
    BindingFault fault = BindingFault::None;
    double atS = -1.0;  // [s] when slot 0 first became suspect
};

double pxPerCm(const ArenaConfig& c) {
    return c.imageWidth / c.arenaWidth;
}

BindingModel modelFor(const ArenaConfig& c) {
    const double k = pxPerCm(c);
    return {kRobotCmPerSPerUnit * k, kRobotWheelBaseCm * k, kRobotDiameterCm / 2.0 * k,
            kRobotMotorLagS};
}

bool touching(const Arena& arena, size_t i) {
    for (double reading : arena.robots()[i].proximity) {
        if (reading > kContactReading) {
            return true;
        }
    }
    return false;
}

// Runs the scene and reports slot 0's first suspicion. Every robot gets its script's wheel
// speeds at each frame; slot 0's commands are robot 0's.
Finding run(const Scene& scene) {
    ArenaConfig config = defaultArenaConfig();
    config.addresses.clear();
    for (size_t i = 0; i < scene.robots.size(); ++i) {
        config.addresses.push_back(static_cast<int>(i) + 1);
        config.startPoses.push_back(scene.robots[i].pose);
    }
    Arena arena(config);
    EXPECT_TRUE(arena.ok()) << arena.error();
    const BindingModel model = modelFor(config);
    SimRandom noise(scene.seed, 1);
    SimRandom drops(scene.seed, 2);
    BindingHistory history;
    clearBindingHistory(&history);

    Finding found;
    double nextFrame = 0.0;
    while (arena.time() < scene.seconds && found.fault == BindingFault::None) {
        const double t = arena.time();
        if (t + 1e-9 >= nextFrame) {
            nextFrame += kFrameS;
            const bool paused = t >= scene.pauseFrom && t < scene.pauseTo;
            for (size_t i = 0; i < scene.robots.size(); ++i) {
                RobotCommand cmd;
                cmd.backIR = true;
                const Wheels w =
                    paused ? scene.pauseWheels : scene.robots[i].wheels(t, arena.robots()[i]);
                cmd.left = static_cast<std::int8_t>(w.first);
                cmd.right = static_cast<std::int8_t>(w.second);
                arena.command(static_cast<int>(i) + 1, cmd);
            }
            const int shown =
                scene.swapAt >= 0.0 && t >= scene.swapAt ? scene.shownAfter : scene.shownFrom;
            const TrackedPoint p = arena.trackedPoint(static_cast<size_t>(shown));
            const double dx = noise.gaussian(scene.noisePx);
            const double dy = noise.gaussian(scene.noisePx);
            const bool reported = p.visible && !drops.chance(scene.dropRate);
            if (!paused) {
                const Wheels w = scene.robots[0].wheels(t, arena.robots()[0]);
                const BindingObservation o = {t,
                                              reported,
                                              p.x + dx,
                                              p.y + dy,
                                              w.first,
                                              w.second,
                                              scene.alwaysMayDeviate || touching(arena, 0) ||
                                                  touching(arena, static_cast<size_t>(shown))};
                const BindingFault f = checkBinding(&history, o, model, scene.thresholds);
                if (f != BindingFault::None) {
                    found = {f, t};
                }
            }
        }
        arena.step();
    }
    return found;
}

Script constant(int left, int right) {
    return [=](double, const SimRobot&) { return Wheels{left, right}; };
}

// Drives to a ring of targets with the shape of the controller's own law (speed ramp, turn
// gain growing with speed), from the robot's true pose: the command mix a real run produces.
Wheels goToTargets(double t, const SimRobot& r) {
    constexpr double kPi = 3.141592653589793;
    static const double targets[][2] = {{30, 25}, {90, 30}, {95, 70}, {35, 65}, {60, 45}};
    const double* target = targets[static_cast<int>(t / 2.5) % 5];  // [cm]
    const double dx = target[0] - r.x;
    const double dy = target[1] - r.y;
    const double dist = std::hypot(dx, dy) * 640.0 / 120.0;  // [px]
    const double rot = std::remainder(std::atan2(-dy, dx) - r.theta, 2.0 * kPi) * 180.0 / kPi;
    if (dist < 55.0) {
        return {0, 0};
    }
    const int speed = std::min(50, 20 + static_cast<int>(dist * 30.0 / 533.0));
    const double gain = (speed - 20) / 30.0 * 0.1 + 0.1;
    const double forward = speed + 20.0 * std::cos(rot / 180.0 * kPi);
    const int turn = static_cast<int>(rot * gain);
    auto clamp = [](double v) { return static_cast<int>(std::max(-100.0, std::min(100.0, v))); };
    return {clamp(forward - turn), clamp(forward + turn)};
}

struct CleanCase {
    std::string name;
    StartPose pose;
    Script wheels;
    double noisePx;
    double dropRate;
};

class BindingCheckClean : public ::testing::TestWithParam<CleanCase> {};

// The robot's own blob, whatever it is told: never suspect, at several noise levels and with
// dropped frames; runs into the walls are passed over while it touches them.
TEST_P(BindingCheckClean, OwnBlobIsNeverSuspect) {
    const CleanCase& c = GetParam();
    Scene scene;
    scene.robots = {{c.pose, c.wheels}};
    scene.seconds = 12.0;
    scene.noisePx = c.noisePx;
    scene.dropRate = c.dropRate;
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
        scene.seed = seed;
        const Finding f = run(scene);
        EXPECT_EQ(f.fault, BindingFault::None)
            << c.name << " seed " << seed << ": " << bindingFaultText(f.fault) << " at " << f.atS;
    }
}

Wheels stopAndGo(double t, const SimRobot&) {
    return std::fmod(t, 1.4) < 0.7 ? Wheels{45, 45} : Wheels{0, 0};
}

Wheels zigZag(double t, const SimRobot&) {
    static const Wheels steps[] = {{40, 60}, {60, 40}, {-20, 20}, {30, 30},   {0, 0},   {20, -20},
                                   {70, 50}, {10, 30}, {50, 50},  {-30, -30}, {25, 60}, {0, 40}};
    return steps[static_cast<int>(t / 0.45) % 12];
}

INSTANTIATE_TEST_SUITE_P(
    Paths, BindingCheckClean,
    ::testing::Values(CleanCase{"straight east", {10, 45, 0}, constant(40, 40), 1.0, 0.1},
                      CleanCase{"straight up-left", {100, 80, 140}, constant(40, 40), 1.0, 0.1},
                      CleanCase{"spin on the spot", {60, 45, 30}, constant(-20, 20), 1.0, 0.1},
                      CleanCase{"fast spin", {60, 45, 30}, constant(45, -45), 2.0, 0.1},
                      CleanCase{"circle", {60, 45, 200}, constant(30, 50), 1.0, 0.1},
                      CleanCase{"slow tight circle", {60, 45, 90}, constant(5, 25), 1.0, 0.3},
                      CleanCase{"standing", {60, 45, 0}, constant(0, 0), 2.0, 0.1},
                      CleanCase{"stop and go", {20, 45, 0}, stopAndGo, 1.0, 0.1},
                      CleanCase{"zig-zag into walls", {60, 45, 0}, zigZag, 1.0, 0.2},
                      CleanCase{"no noise", {60, 45, 0}, zigZag, 0.0, 0.0}),
    [](const ::testing::TestParamInfo<CleanCase>& info) {
        std::string n = info.param.name;
        for (char& ch : n) {
            ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        }
        return n;
    });

TEST(BindingCheckClean, ClosedLoopDrivingToTargetsIsNeverSuspect) {
    Scene scene;
    scene.robots = {{{20, 20, 0}, goToTargets}};
    scene.seconds = 30.0;
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
        scene.seed = seed;
        const Finding f = run(scene);
        EXPECT_EQ(f.fault, BindingFault::None)
            << "seed " << seed << ": " << bindingFaultText(f.fault) << " at " << f.atS;
    }
}

struct FaultCase {
    std::string name;
    Script told;          // slot 0's commands (robot 0)
    StartPose shownPose;  // the robot whose blob slot 0 is shown
    Script shownWheels;   // what that robot does
    BindingFault expected;
};

class BindingCheckFaults : public ::testing::TestWithParam<FaultCase> {};

// Slot 0 is shown another robot's blob from the start: suspect once the window is full and the
// mismatch has lasted, with the way the blob disobeyed named.
TEST_P(BindingCheckFaults, ForeignBlobIsSuspectWithItsReason) {
    const FaultCase& c = GetParam();
    Scene scene;
    scene.robots = {{{20, 20, 0}, c.told}, {c.shownPose, c.shownWheels}};
    scene.shownFrom = 1;
    const Finding f = run(scene);
    EXPECT_EQ(f.fault, c.expected) << c.name << ": " << bindingFaultText(f.fault);
    const BindingThresholds& t = kDefaultBindingThresholds;
    EXPECT_LE(f.atS, t.windowS + t.settleS + t.confirmS + 0.3) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Reasons, BindingCheckFaults,
                         ::testing::Values(FaultCase{"told to drive, blob stands",
                                                     constant(50, 50),
                                                     {60, 45, 0},
                                                     constant(0, 0),
                                                     BindingFault::StandsStill},
                                           FaultCase{"told to stand, blob drives",
                                                     constant(0, 0),
                                                     {60, 45, 0},
                                                     constant(40, 60),
                                                     BindingFault::MovesUnbidden},
                                           FaultCase{"told left, blob turns right",
                                                     constant(30, 50),
                                                     {60, 45, 90},
                                                     constant(50, 30),
                                                     BindingFault::TurnsAgainst},
                                           FaultCase{"told to spin, blob drives straight",
                                                     constant(-25, 25),
                                                     {60, 45, 90},
                                                     constant(40, 40),
                                                     BindingFault::MovesOtherWay}),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                             std::string n = info.param.name;
                             for (char& ch : n) {
                                 ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return n;
                         });

}  // namespace

// A swap of two blobs while both robots drive: far apart, the leap is seen in the frame after
// next; close by (rear points 15 px apart, less than a leap), the paths tell within 1.5 s.
TEST(BindingCheckSwap, SwappedBlobIsFoundSoon) {
    struct Case {
        std::string name;
        SceneRobot a, b;
        double withinS;
    };
    const Script standThenStraight = [](double t, const SimRobot&) {
        return t < 2.0 ? Wheels{0, 0} : Wheels{40, 40};
    };
    const Script standThenCurve = [](double t, const SimRobot&) {
        return t < 2.0 ? Wheels{0, 0} : Wheels{30, 50};
    };
    const std::vector<Case> cases = {
        {"far apart", {{20, 20, 0}, constant(40, 40)}, {{90, 70, 180}, constant(30, 50)}, 0.1},
        {"rear points close",
         {{40, 40, 0}, standThenStraight},
         {{35.5, 43.9, 270}, standThenCurve},
         1.5},
    };
    for (const Case& c : cases) {
        for (std::uint64_t seed = 1; seed <= 3; ++seed) {
            Scene scene;
            scene.robots = {c.a, c.b};
            scene.swapAt = 2.0;
            scene.seed = seed;
            const Finding f = run(scene);
            EXPECT_NE(f.fault, BindingFault::None) << c.name << " seed " << seed;
            EXPECT_GE(f.atS, scene.swapAt) << c.name << " seed " << seed;
            EXPECT_LE(f.atS, scene.swapAt + c.withinS) << c.name << " seed " << seed;
        }
    }
}

// What the check must not take for a wrong blob: a robot that may deviate (touching, firmware
// steering, silent link) is not judged, and passes that stop for a while (a prompt, during which
// the robots were told other things) start the history anew.
TEST(BindingCheckExemptions, DeviatingRobotsAndGapsAreNotJudged) {
    Scene deviating;
    deviating.robots = {{{20, 20, 0}, constant(50, 50)}, {{60, 45, 0}, constant(0, 0)}};
    deviating.shownFrom = 1;
    deviating.alwaysMayDeviate = true;
    EXPECT_EQ(run(deviating).fault, BindingFault::None);

    // Told to stand before and after; driven by something else in between.
    Scene paused;
    paused.robots = {{{40, 45, 0}, constant(0, 0)}};
    paused.pauseFrom = 2.0;
    paused.pauseTo = 3.0;
    paused.pauseWheels = {40, 40};
    paused.seconds = 8.0;
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
        paused.seed = seed;
        const Finding f = run(paused);
        EXPECT_EQ(f.fault, BindingFault::None) << bindingFaultText(f.fault) << " at " << f.atS;
    }
}

TEST(BindingCheckConfirm, MismatchMustLastConfirmTime) {
    Scene scene;
    scene.robots = {{{20, 20, 0}, constant(50, 50)}, {{60, 45, 0}, constant(0, 0)}};
    scene.shownFrom = 1;
    scene.noisePx = 0.0;
    scene.dropRate = 0.0;
    scene.thresholds.confirmS = 0.0;
    const Finding quick = run(scene);
    scene.thresholds.confirmS = 0.6;
    const Finding confirmed = run(scene);
    ASSERT_EQ(quick.fault, BindingFault::StandsStill);
    ASSERT_EQ(confirmed.fault, BindingFault::StandsStill);
    // Comparisons come every judgeEveryS, at frames.
    EXPECT_GE(confirmed.atS - quick.atS, 0.6 - 1e-9);
    EXPECT_LE(confirmed.atS - quick.atS, 0.6 + 0.1);
}

// Observations of a robot told to stand, reported at 30 frames a second at (100, 100) except
// where a report is given; no arena needed.
BindingFault standingWithReports(const std::vector<std::pair<int, Wheels>>& offsets, int frames) {
    const BindingModel model = {2.667, 21.33, 12.0, 0.05};
    BindingHistory h;
    clearBindingHistory(&h);
    BindingFault first = BindingFault::None;
    for (int k = 0; k < frames && first == BindingFault::None; ++k) {
        double x = 100.0;
        double y = 100.0;
        for (const auto& o : offsets) {
            if (o.first == k) {
                x += o.second.first;
                y += o.second.second;
            }
        }
        first = checkBinding(&h, {k * kFrameS, true, x, y, 0, 0, false}, model,
                             kDefaultBindingThresholds);
    }
    return first;
}

TEST(BindingCheckLeaps, OneStrayReportIsNoiseTwoInARowAreALeap) {
    struct Case {
        std::string name;
        std::vector<std::pair<int, Wheels>> offsets;  // frame, offset [px]
        BindingFault expected;
    };
    const std::vector<Case> cases = {
        {"one stray report", {{20, {30, 0}}}, BindingFault::None},
        {"two stray reports apart", {{20, {30, 0}}, {22, {0, -30}}}, BindingFault::None},
        {"two in a row", {{20, {30, 0}}, {21, {30, 0}}}, BindingFault::Jumps},
        {"within the allowance", {{20, {15, 0}}, {21, {15, 0}}}, BindingFault::None},
    };
    for (const Case& c : cases) {
        // 24 frames (0.8 s) keep the window short of full, so only the leap test speaks.
        EXPECT_EQ(standingWithReports(c.offsets, 24), c.expected) << c.name;
    }
}

TEST(BindingCheckWindow, NeedsReportsAtBothEndsOfTheWindow) {
    const BindingModel model = {2.667, 21.33, 12.0, 0.05};
    struct Case {
        std::string name;
        double reportsFromS;  // [s] the blob is reported from then on
        bool judged;
    };
    const std::vector<Case> cases = {
        {"reported throughout", 0.0, true},
        {"reported only lately", 1.7, false},
    };
    for (const Case& c : cases) {
        BindingHistory h;
        clearBindingHistory(&h);
        for (int k = 0; k <= 60; ++k) {
            const double t = k * kFrameS;
            checkBinding(&h, {t, t >= c.reportsFromS, 100.0, 100.0, 0, 0, false}, model,
                         kDefaultBindingThresholds);
        }
        EXPECT_EQ(judgeBindingWindow(h, kDefaultBindingThresholds).judged, c.judged) << c.name;
    }
}
