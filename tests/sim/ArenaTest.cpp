// Tests of arena-sim's world model, stepped directly without sockets: drive scale, turning on
// the spot, collisions with walls and robots, proximity geometry, odometry, battery, the
// firmware's obstacle avoidance, placement and determinism. Geometry is chosen so that the
// expected values can be worked out by hand; each derivation sits beside its assertion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "sim/Arena.h"
#include "sim/ArenaConfig.h"

namespace {

constexpr double kPxPerCm = 640.0 / 120.0;  // default image over default arena, both axes

// One robot (address 1) at a given pose, defaults otherwise; tweak adjusts the config.
template <typename Tweak>
ArenaConfig oneRobot(double x, double y, double headingDeg, Tweak tweak) {
    ArenaConfig c = defaultArenaConfig();
    c.startPoses = {StartPose{x, y, headingDeg}};
    tweak(&c);
    return c;
}
ArenaConfig oneRobot(double x, double y, double headingDeg) {
    return oneRobot(x, y, headingDeg, [](ArenaConfig*) {});
}

RobotCommand drive(int left, int right) {
    RobotCommand cmd;
    cmd.left = static_cast<std::int8_t>(left);
    cmd.right = static_cast<std::int8_t>(right);
    cmd.backIR = true;
    return cmd;
}

void run(Arena* arena, double seconds) {
    const long steps = std::lround(seconds / arena->config().physicsStep);
    for (long i = 0; i < steps; ++i) {
        arena->step();
    }
}

TEST(ArenaDrive, EqualWheelSpeedsMoveAtTheDocumentedScale) {
    struct Case {
        const char* legend;
        double motorLag;  // [s]
        int units;
        double headingDeg;
        double dx;  // expected centre displacement [cm]
        double dy;  // [cm]
    } cases[] = {
        // 40 units * 0.5 cm/s = 20 cm/s; for 1 s that is 20 cm = 20 * 640/120 = 106.67 px.
        {"no lag, 40 units along +x", 0.0, 40, 0.0, 20.0, 0.0},
        // Heading 90 points up the image (smaller y); reversing moves down it.
        {"no lag, -40 units facing up", 0.0, -40, 90.0, 0.0, 20.0},
        // A first-order lag with tau = 50 ms costs about tau of travel: with the per-step
        // factor 1 - exp(-dt/tau) the sum comes to 20 * (1 - 0.049502) = 19.010 cm.
        {"default 50 ms lag, 40 units along +x", 0.05, 40, 0.0, 19.010, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        Arena arena(oneRobot(60.0, 45.0, c.headingDeg,
                             [&](ArenaConfig* cfg) { cfg->motorLag = c.motorLag; }));
        ASSERT_TRUE(arena.ok()) << arena.error();
        const TrackedPoint before = arena.trackedPoint(0);
        arena.command(1, drive(c.units, c.units));
        run(&arena, 1.0);
        EXPECT_NEAR(arena.robots()[0].x - 60.0, c.dx, 0.005);
        EXPECT_NEAR(arena.robots()[0].y - 45.0, c.dy, 0.005);
        // The tracked point moves with the body when the heading does not change.
        const TrackedPoint after = arena.trackedPoint(0);
        EXPECT_NEAR(after.x - before.x, c.dx * kPxPerCm, 0.03);
        EXPECT_NEAR(after.y - before.y, c.dy * kPxPerCm, 0.03);
        EXPECT_NEAR(arena.headingDeg(0), c.headingDeg, 1e-9);
    }
}

TEST(ArenaDrive, TurningOnTheSpotSweepsTheTrackedPointOverTheDiameter) {
    // -20/+20 units: wheels at -10 and +10 cm/s, so the robot turns counter-clockwise at
    // 20 cm/s / 4 cm = 5 rad/s and stays where it is.
    Arena arena(oneRobot(60.0, 45.0, 0.0, [](ArenaConfig* c) { c->motorLag = 0.0; }));
    arena.command(1, drive(-20, 20));

    // After 0.2 s: 1 rad = 57.30 deg, both in truth and in the robot's odometry (57 whole deg).
    run(&arena, 0.2);
    EXPECT_NEAR(arena.headingDeg(0), 57.2958, 1e-3);
    EXPECT_EQ(arena.readings(0).odomTheta, 57);

    // Sampled like the tracker, 30 times a second, over the remaining 1.3 s (6.5 rad, more
    // than a full turn): the rear point circles 2.25 cm around the centre, so its x spans the
    // diameter, 4.5 cm * 640/120 = 24 px, less at most 0.1 px for the sampling.
    double xMin = 1e9;
    double xMax = -1e9;
    for (int frame = 0; frame < 39; ++frame) {
        run(&arena, 1.0 / 30.0);
        xMin = std::min(xMin, arena.trackedPoint(0).x);
        xMax = std::max(xMax, arena.trackedPoint(0).x);
    }
    EXPECT_NEAR(xMax - xMin, 24.0, 0.1);
    EXPECT_GT(xMax - xMin, 15.0);  // what identification needs
    EXPECT_NEAR(arena.robots()[0].x, 60.0, 1e-9);
    EXPECT_NEAR(arena.robots()[0].y, 45.0, 1e-9);
}

TEST(ArenaDrive, OdometryFollowsTheWheelsNotTheBody) {
    // Pressed against the left wall and turning on the spot: the body cannot move but turns
    // freely, so truth and odometry agree. Then the wheels keep driving into the wall: the body
    // is stopped, yet odometry keeps counting whatever the wheels do.
    Arena arena(oneRobot(2.25, 45.0, 180.0, [](ArenaConfig* c) { c->motorLag = 0.0; }));
    arena.command(1, drive(20, -20));  // clockwise at 5 rad/s
    run(&arena, 0.1);                  // 0.5 rad = 28.65 deg clockwise: 180 - 28.65 = 151.35
    EXPECT_NEAR(arena.headingDeg(0), 151.35, 0.01);
    // The odometry starts at 0 whatever the true heading: -28.65 deg wraps to 331.
    EXPECT_EQ(arena.readings(0).odomTheta, 331);

    ArenaConfig slip = oneRobot(60.0, 45.0, 0.0, [](ArenaConfig* c) {
        c->motorLag = 0.0;
        c->odomSlip = 0.05;
    });
    Arena slipping(slip);
    slipping.command(1, drive(-20, 20));
    run(&slipping, 0.2);
    // 5 % relative noise per step on 1 rad averages out to well under a degree, but not to 0.
    const double odom = slipping.robots()[0].odomTheta * 180.0 / 3.141592653589793;
    EXPECT_NEAR(odom, 57.2958, 2.0);
    EXPECT_NE(odom, slipping.headingDeg(0));
}

TEST(ArenaCollision, WallsAndRobotsStopARobot) {
    struct Case {
        const char* legend;
        StartPose mover;
        std::vector<StartPose> others;
        double expectX;  // where the mover's centre ends [cm]
        double expectY;
    } cases[] = {
        // Heading 180 drives toward x = 0; the disc stops touching the wall at x = r = 2.25.
        {"left wall", {10.0, 45.0, 180.0}, {}, 2.25, 45.0},
        // Heading 90 drives toward y = 0.
        {"top wall", {60.0, 8.0, 90.0}, {}, 60.0, 2.25},
        // Heading 0 toward a robot at x = 40: centres end one diameter apart, at 35.5.
        {"robot ahead", {30.0, 45.0, 0.0}, {{40.0, 45.0, 90.0}}, 35.5, 45.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        ArenaConfig cfg = defaultArenaConfig();
        cfg.addresses = {1};
        cfg.startPoses = {c.mover};
        for (size_t i = 0; i < c.others.size(); ++i) {
            cfg.addresses.push_back(static_cast<int>(i) + 2);
            cfg.startPoses.push_back(c.others[i]);
        }
        Arena arena(cfg);
        ASSERT_TRUE(arena.ok()) << arena.error();
        arena.command(1, drive(40, 40));  // 20 cm/s for 2 s would be 40 cm
        run(&arena, 2.0);
        EXPECT_NEAR(arena.robots()[0].x, c.expectX, 1e-6);
        EXPECT_NEAR(arena.robots()[0].y, c.expectY, 1e-6);
        // In contact, the front sensor reads its maximum.
        EXPECT_EQ(arena.readings(0).proximity[0], 1000);
        for (size_t i = 0; i < c.others.size(); ++i) {
            EXPECT_EQ(arena.robots()[i + 1].x, c.others[i].x) << "a stopped robot is not pushed";
            EXPECT_EQ(arena.robots()[i + 1].y, c.others[i].y);
        }
    }
}

TEST(ArenaCollision, ARobotMeetingAWallAtAnAngleSlidesAlongIt) {
    // Heading 135 (up and left) into the top wall: the y part of the motion is stopped, the x
    // part (-20 cm/s * cos 45 = -14.14 cm/s for 1 s) goes on: from x = 60 to about 45.86.
    Arena arena(oneRobot(60.0, 3.0, 135.0, [](ArenaConfig* c) { c->motorLag = 0.0; }));
    arena.command(1, drive(40, 40));
    run(&arena, 1.0);
    EXPECT_NEAR(arena.robots()[0].y, 2.25, 1e-9);
    EXPECT_NEAR(arena.robots()[0].x, 60.0 - 14.142, 0.1);
}

TEST(ArenaProximity, FrontReadingRisesTowardAWall) {
    // Facing the right wall (x = 120). Sensor 0 sits on the rim at x + 2.25 and reads
    // 1000 * (1 - gap / 3 cm), where gap = 120 - (x + 2.25).
    struct Case {
        const char* legend;
        double gap;  // [cm] from the front of the robot to the wall
        int front;
    } cases[] = {
        {"beyond the 3 cm range", 3.5, 0},
        {"at the edge of range", 3.0, 0},
        {"halfway", 1.5, 500},
        {"a quarter of the range away", 0.75, 750},
        {"touching", 0.0, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        Arena arena(oneRobot(120.0 - 2.25 - c.gap, 45.0, 0.0));
        const SensorReadings s = arena.readings(0);
        EXPECT_EQ(s.proximity[0], c.front);
        // The wall is straight ahead: front-left and front-right see it alike, and less.
        EXPECT_EQ(s.proximity[1], s.proximity[7]);
        EXPECT_LE(s.proximity[1], s.proximity[0]);
        for (int k = 2; k <= 6; ++k) {
            EXPECT_EQ(s.proximity[k], 0) << "sensor " << k << " faces away from the wall";
        }
    }
}

TEST(ArenaProximity, SensorsAreNumberedClockwiseFromTheFront) {
    // Heading 0 points along +x; seen from above with y growing down the image, the robot's
    // right side faces +y. Against the bottom wall, sensor 2 (right) reads contact, sensor 6
    // (left) nothing, and the front-right sensor 1 more than the front-left sensor 7.
    Arena arena(oneRobot(60.0, 90.0 - 2.25, 0.0));
    const SensorReadings s = arena.readings(0);
    EXPECT_EQ(s.proximity[2], 1000);
    EXPECT_EQ(s.proximity[6], 0);
    EXPECT_GT(s.proximity[1], s.proximity[7]);
    EXPECT_GT(s.proximity[3], s.proximity[5]);
}

TEST(ArenaProximity, ObstacleAvoidanceTurnsARobotAwayFromAWall) {
    // Driving at the right wall from 1 cm away for 3 s. Without the firmware's reflex the robot
    // ends pressed against the wall; with it, the front sensor pushes the robot back and round,
    // so it ends out of sensor range, heading away from the wall.
    for (bool avoid : {false, true}) {
        SCOPED_TRACE(avoid ? "avoidance on" : "avoidance off");
        Arena arena(oneRobot(120.0 - 2.25 - 1.0, 45.0, 0.0));
        RobotCommand cmd = drive(30, 30);
        cmd.obstacleAvoidance = avoid;
        arena.command(1, cmd);
        run(&arena, 3.0);
        const double gap = 120.0 - 2.25 - arena.robots()[0].x;
        const double heading = arena.headingDeg(0);
        if (avoid) {
            EXPECT_GT(gap, 3.0);
            EXPECT_GT(heading, 90.0);
            EXPECT_LT(heading, 270.0);
        } else {
            EXPECT_NEAR(gap, 0.0, 1e-9);
            EXPECT_NEAR(heading, 0.0, 1e-9);
        }
    }
}

TEST(ArenaBattery, DrainsStandingAndMoreWhenDriving) {
    // Idle drain 3600 %/h = 1 %/s; full drain 36000 %/h = 10 %/s extra at 100 units on both
    // wheels. Standing 1 s: 100 - 1 = 99. Driving 50/50 for 1 s: 100 - (1 + 10 * 0.5) = 94.
    for (int units : {0, 50}) {
        SCOPED_TRACE(units);
        Arena arena(oneRobot(60.0, 45.0, 0.0, [](ArenaConfig* c) {
            c->motorLag = 0.0;
            c->batteryIdleDrain = 3600.0;
            c->batteryFullDrain = 36000.0;
        }));
        arena.command(1, drive(units, units));
        run(&arena, 1.0);
        const double expected = units == 0 ? 99.0 : 94.0;
        EXPECT_NEAR(arena.robots()[0].battery, expected, 1e-6);
        EXPECT_NEAR(static_cast<double>(arena.readings(0).battery), expected, 1.0);
    }
}

TEST(ArenaCommands, UnknownAddressIsIgnoredAndTheRearLightLatches) {
    Arena arena(oneRobot(60.0, 45.0, 0.0));
    EXPECT_FALSE(arena.trackedPoint(0).visible) << "the rear light starts off";
    EXPECT_FALSE(arena.command(7, drive(50, 50)));
    run(&arena, 0.5);
    EXPECT_EQ(arena.robots()[0].x, 60.0) << "a command to address 7 moved robot 1";

    EXPECT_TRUE(arena.command(1, drive(0, 0)));
    EXPECT_TRUE(arena.trackedPoint(0).visible);
    // The rear light sits half a diameter behind the centre: heading 0, so 2.25 cm to the
    // left of x = 60, at 57.75 * 640/120 = 308 px, and y 45 * 480/90 = 240 px.
    EXPECT_NEAR(arena.trackedPoint(0).x, 308.0, 1e-9);
    EXPECT_NEAR(arena.trackedPoint(0).y, 240.0, 1e-9);
    RobotCommand off;
    arena.command(1, off);
    EXPECT_TRUE(arena.trackedPoint(0).visible) << "nothing turns the rear light off";
}

TEST(ArenaPlacement, HundredRobotsStartApartAwayFromWallsWithShuffledIds) {
    ArenaConfig c = defaultArenaConfig();
    c.addresses.clear();
    for (int a = 1; a <= 100; ++a) {
        c.addresses.push_back(a);
    }
    Arena arena(c);
    ASSERT_TRUE(arena.ok()) << arena.error();
    std::set<int> ids;
    bool inOrder = true;
    const auto& robots = arena.robots();
    for (size_t i = 0; i < robots.size(); ++i) {
        ids.insert(robots[i].particleId);
        inOrder = inOrder && robots[i].particleId == static_cast<int>(i);
        EXPECT_GE(robots[i].x, 2.25 + c.startMargin);
        EXPECT_LE(robots[i].x, c.arenaWidth - 2.25 - c.startMargin);
        EXPECT_GE(robots[i].y, 2.25 + c.startMargin);
        EXPECT_LE(robots[i].y, c.arenaHeight - 2.25 - c.startMargin);
        for (size_t j = 0; j < i; ++j) {
            EXPECT_GE(std::hypot(robots[i].x - robots[j].x, robots[i].y - robots[j].y), 4.5);
        }
    }
    EXPECT_EQ(ids.size(), 100u);
    EXPECT_EQ(*ids.begin(), 0);
    EXPECT_EQ(*ids.rbegin(), 99);
    EXPECT_FALSE(inOrder) << "particle ids should not follow the addresses";
}

// A busy run: ten robots driving in circles and into each other, with odometry slip.
std::uint64_t busyRunHash(unsigned long long seed, std::vector<int>* ids) {
    ArenaConfig c = defaultArenaConfig();
    c.addresses = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    c.seed = seed;
    c.odomSlip = 0.02;
    Arena arena(c);
    for (int a = 1; a <= 10; ++a) {
        RobotCommand cmd = drive(30 + 5 * a, 60 - 3 * a);
        cmd.obstacleAvoidance = a % 2 == 0;
        arena.command(a, cmd);
    }
    run(&arena, 2.0);
    for (const SimRobot& r : arena.robots()) {
        ids->push_back(r.particleId);
    }
    return arena.stateHash();
}

TEST(ArenaDeterminism, SameSeedSameStateOtherSeedOtherIds) {
    std::vector<int> idsA;
    std::vector<int> idsB;
    std::vector<int> idsC;
    const std::uint64_t a = busyRunHash(7, &idsA);
    const std::uint64_t b = busyRunHash(7, &idsB);
    const std::uint64_t c = busyRunHash(8, &idsC);
    EXPECT_EQ(a, b);
    EXPECT_EQ(idsA, idsB);
    EXPECT_NE(a, c);
    EXPECT_NE(idsA, idsC);
}

TEST(ArenaConfigCheck, RefusesWhatTheWorldCannotHonour) {
    struct Case {
        const char* legend;
        void (*tweak)(ArenaConfig*);
        const char* expect;  // a piece of the message; nullptr when accepted
    } cases[] = {
        {"defaults", [](ArenaConfig*) {}, nullptr},
        {"no robot", [](ArenaConfig* c) { c->addresses.clear(); }, "between 1 and 100"},
        {"101 robots", [](ArenaConfig* c) { c->addresses.assign(101, 0); }, "between 1 and 100"},
        {"duplicate address",
         [](ArenaConfig* c) {
             c->addresses = {3, 4, 3};
         },
         "must differ"},
        {"address 0", [](ArenaConfig* c) { c->addresses = {0}; }, "reserved"},
        {"pose count",
         [](ArenaConfig* c) {
             c->addresses = {1, 2};
             c->startPoses = {{}};
         },
         "one start pose per robot"},
        {"pose in a wall",
         [](ArenaConfig* c) {
             c->startPoses = {{1.0, 45.0, 0.0}};
         },
         "into a wall"},
        {"overlapping poses",
         [](ArenaConfig* c) {
             c->addresses = {1, 2};
             c->startPoses = {{50.0, 45.0, 0.0}, {54.0, 45.0, 0.0}};
         },
         "overlap"},
        {"touching poses are fine",
         [](ArenaConfig* c) {
             c->addresses = {1, 2};
             c->startPoses = {{50.0, 45.0, 0.0}, {54.5, 45.0, 0.0}};
         },
         nullptr},
        {"rate above 1", [](ArenaConfig* c) { c->dropRate = 1.5; }, "0..1"},
        {"port out of range", [](ArenaConfig* c) { c->linkPort = 70000; }, "0..65535"},
        {"fault windows that make sense",
         [](ArenaConfig* c) {
             c->addresses = {1, 2};
             c->pauseStream = {{0.0, 2.0}, {1.0, 3.0}};
             c->hide = {{2, {1.0, 2.0}}};
             c->restartTrackerAt = {5.0, 4.0};
         },
         nullptr},
        {"a pause that ends before it starts",
         [](ArenaConfig* c) {
             c->pauseStream = {{5.0, 3.0}};
         },
         "a window runs from"},
        {"a pause without length",
         [](ArenaConfig* c) {
             c->pauseStream = {{5.0, 5.0}};
         },
         "a window runs from"},
        {"a pause before time 0",
         [](ArenaConfig* c) {
             c->pauseStream = {{-1.0, 3.0}};
         },
         "a window runs from"},
        {"a pause to infinity",
         [](ArenaConfig* c) {
             c->pauseStream = {{1.0, HUGE_VAL}};
         },
         "a window runs from"},
        {"hiding a robot the arena lacks",
         [](ArenaConfig* c) {
             c->hide = {{7, {1.0, 2.0}}};
         },
         "no robot 7"},
        {"hiding over a window of NaN",
         [](ArenaConfig* c) {
             c->hide = {{1, {NAN, 2.0}}};
         },
         "a window runs from"},
        {"a restart at 0", [](ArenaConfig* c) { c->restartTrackerAt = {0.0}; }, "above 0 s"},
        {"restarts closer than the time a restart is down",
         [](ArenaConfig* c) {
             c->restartTrackerAt = {3.0, 2.5};
         },
         "at least that far apart"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        ArenaConfig cfg = defaultArenaConfig();
        c.tweak(&cfg);
        const std::string why = checkArenaConfig(cfg);
        if (c.expect == nullptr) {
            EXPECT_EQ(why, "");
        } else {
            EXPECT_NE(why.find(c.expect), std::string::npos) << why;
        }
    }
}

TEST(ArenaPlacement, RenumberingDrawsAnotherOrderOfTheSameIds) {
    for (size_t n : {1u, 2u, 5u, 100u}) {
        SCOPED_TRACE(n);
        ArenaConfig c = defaultArenaConfig();
        c.addresses.clear();
        for (size_t a = 1; a <= n; ++a) {
            c.addresses.push_back(static_cast<int>(a));
        }
        Arena arena(c);
        ASSERT_TRUE(arena.ok()) << arena.error();
        SimRandom random(c.seed, kStreamRenumber);
        for (int round = 0; round < 20; ++round) {
            std::vector<int> before;
            for (const SimRobot& r : arena.robots()) {
                before.push_back(r.particleId);
            }
            arena.renumber(&random);
            std::vector<int> after;
            for (const SimRobot& r : arena.robots()) {
                after.push_back(r.particleId);
            }
            // A single robot can only be 0; with more, the order always changes.
            EXPECT_EQ(after != before, n > 1);
            std::sort(after.begin(), after.end());
            for (size_t i = 0; i < n; ++i) {
                EXPECT_EQ(after[i], static_cast<int>(i));
            }
        }
    }
}

TEST(ArenaPlacement, TooManyRobotsForTheArenaIsAnError) {
    ArenaConfig c = defaultArenaConfig();
    c.arenaWidth = 20.0;
    c.arenaHeight = 20.0;
    c.addresses.clear();
    for (int a = 1; a <= 50; ++a) {
        c.addresses.push_back(a);
    }
    Arena arena(c);
    EXPECT_FALSE(arena.ok());
    EXPECT_NE(arena.error().find("no room"), std::string::npos) << arena.error();
}

}  // namespace
