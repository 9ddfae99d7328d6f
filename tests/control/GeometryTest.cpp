// Tests of the pose and target geometry: the robot's centre from its heading, the bearing and
// distance of the target, the jump filter, the odometry-fused heading, and the saturating
// conversion that keeps out-of-range values from being undefined.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <vector>

#include "control/ControllerInternal.h"
#include "control/PositionController.h"
#include "control/TrackerInput.h"
#include "tests/control/ControlTestSupport.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using GeometryTest = ControllerTest;

// Particle at (100, 100), diameter 20: the centre lies r = 10 px ahead along the heading, with
// image y growing downwards, so 90 deg (up the image) lowers y.
TEST_F(GeometryTest, CentreLiesOneRadiusAheadOfTheParticle) {
    struct Case {
        const char* legend;
        double heading;  // [deg]
        double x, y;     // [px] expected centre
    } cases[] = {
        {"heading 0 points along +x", 0.0, 110.0, 100.0},
        {"heading 90 points to smaller y", 90.0, 100.0, 90.0},
        {"heading 180 points along -x", 180.0, 90.0, 100.0},
        {"heading 270 points to larger y", 270.0, 100.0, 110.0},
    };
    robotDiamPixels = 20.0;
    trackerClient.xPos[3] = 100.0;
    trackerClient.yPos[3] = 100.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        trackerClient.estOrient[3] = c.heading;
        getCenterOfBasic(3);
        EXPECT_EQ(filteredTheta[3], c.heading);
        EXPECT_NEAR(trackerClient.xCenter[3], c.x, 1e-9);
        EXPECT_NEAR(trackerClient.yCenter[3], c.y, 1e-9);
    }
}

// Slot 2 bound to particle 40 at (100, 100), heading 90, diameter 20: its centre is (100, 90),
// written to particle 40's entry, and the target (100, 50) lies 40 px straight ahead.
TEST_F(GeometryTest, SlotReadsAndWritesTheParticleItIsBoundTo) {
    robotDiamPixels = 20.0;
    particleOfSlot[2] = 40;
    trackerClient.xPos[40] = 100.0;
    trackerClient.yPos[40] = 100.0;
    trackerClient.estOrient[40] = 90.0;
    trackerClient.estOrient[2] = 180.0;
    targetX[2] = 100;
    targetY[2] = 50;
    getCenterOfBasic(2);
    getRotationToTargetOf(2);
    getDistanceToTargetOf(2);
    EXPECT_EQ(filteredTheta[2], 90.0);
    EXPECT_NEAR(trackerClient.xCenter[40], 100.0, 1e-9);
    EXPECT_NEAR(trackerClient.yCenter[40], 90.0, 1e-9);
    EXPECT_EQ(trackerClient.xCenter[2], 0.0);
    EXPECT_NEAR(rotToTarget[2], 0.0, 1e-9);
    EXPECT_NEAR(distToTarget[2], 40.0, 1e-9);
}

// A turn on the spot swept particle 6 round the circle x 288..312, y 228..252: the robot's
// centre is its middle (300, 240), and the particle, on the rim behind the centre, points the
// heading at that middle from wherever the robot came to rest.
TEST_F(GeometryTest, HeadingAfterATurnPointsFromTheParticleToTheCircleMiddle) {
    struct Case {
        const char* legend;
        double x, y;           // [px] where the particle came to rest
        Sweep xSweep, ySweep;  // [px]
        double heading;        // [deg] estOrient afterwards
    } cases[] = {
        {"at rest left of the middle: heading 0", 288, 240, {288, 312}, {228, 252}, 0.0},
        {"below it: heading 90 (up the image)", 300, 252, {288, 312}, {228, 252}, 90.0},
        {"right of it: heading 180", 312, 240, {288, 312}, {228, 252}, 180.0},
        {"above it: heading 270", 300, 228, {288, 312}, {228, 252}, 270.0},
        // (288, 228) to (300, 240): dx 12, dy 12 down the image.
        {"above left of it: heading 315", 288, 228, {288, 312}, {228, 252}, 315.0},
        {"a sweep under 5 px in y is no circle: heading kept",
         288,
         240,
         {288, 312},
         {238, 242},
         77.0},
        {"nothing seen in x: heading kept", 288, 240, kNoSweep, {228, 252}, 77.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        trackerClient.xPos[6] = c.x;
        trackerClient.yPos[6] = c.y;
        trackerClient.xPosPrev[6] = trackerClient.yPosPrev[6] = 1.0;
        trackerClient.estOrient[6] = 77.0;
        takeHeadingFromTurn(6, c.xSweep, c.ySweep);
        EXPECT_NEAR(trackerClient.estOrient[6], c.heading, 1e-9);
        const bool taken = c.heading != 77.0;
        // The next movement step is measured from the rest position once the heading is taken.
        EXPECT_EQ(trackerClient.xPosPrev[6], taken ? c.x : 1.0);
        EXPECT_EQ(trackerClient.yPosPrev[6], taken ? c.y : 1.0);
    }
}

// Centre (100, 100). The absolute bearing is atan2(-dy, dx); the relative one is that minus the
// heading, brought into [-180, 180] with exactly +-180 left alone.
TEST_F(GeometryTest, BearingAndDistanceOfTheTarget) {
    struct Case {
        const char* legend;
        int tx, ty;      // [px] target
        double heading;  // [deg] filteredTheta
        double angle;    // [deg] expected angleToTarget
        double rot;      // [deg] expected rotToTarget
        double dist;     // [px] expected distToTarget
    } cases[] = {
        {"target along +x", 150, 100, 0.0, 0.0, 0.0, 50.0},
        {"target up the image", 100, 50, 0.0, 90.0, 90.0, 50.0},
        {"target along -x: exactly 180 stays", 50, 100, 0.0, 180.0, 180.0, 50.0},
        {"target down the image: 270 becomes -90", 100, 150, 0.0, 270.0, -90.0, 50.0},
        // 0 - 340 = -340, +360 = 20: the same turn as bearing 10 against heading 350.
        {"heading 340, bearing 0: turn +20 across the seam", 150, 100, 340.0, 0.0, 20.0, 50.0},
        {"heading 20, bearing 0: turn -20", 150, 100, 20.0, 0.0, -20.0, 50.0},
        {"heading 180, bearing 0: exactly -180 stays", 150, 100, 180.0, 0.0, -180.0, 50.0},
        {"heading 270, bearing 90: -180 stays", 100, 50, 270.0, 90.0, -180.0, 50.0},
        // 3-4-5 triangle: dx 3, dy 4 down the image.
        {"target on a 3-4-5 diagonal", 103, 104, 0.0, 360.0 - 53.13010235415598, -53.13010235415598,
         5.0},
        {"target on the centre: bearing 0, distance 0", 100, 100, 0.0, 0.0, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        trackerClient.xCenter[0] = 100.0;
        trackerClient.yCenter[0] = 100.0;
        targetX[0] = c.tx;
        targetY[0] = c.ty;
        filteredTheta[0] = c.heading;
        rotToTargetPrev[0] = 0.0;  // the first call after start accepts any bearing
        getRotationToTargetOf(0);
        getDistanceToTargetOf(0);
        EXPECT_NEAR(angleToTarget, c.angle, 1e-9);
        EXPECT_NEAR(rotToTarget[0], c.rot, 1e-9);
        EXPECT_EQ(rotToTargetPrev[0], rotToTarget[0]);
        EXPECT_NEAR(distToTarget[0], c.dist, 1e-9);
    }
}

// With the last accepted bearing 170 and rotDiffThr 50, a change whose whole degrees exceed 310
// in magnitude is dropped. Bearing 0 (target along +x) minus the heading gives the new value.
TEST_F(GeometryTest, JumpFilterDropsFlipsAcrossTheSeam) {
    struct Case {
        const char* legend;
        double heading;    // [deg]
        double rot;        // [deg] expected rotToTarget
        double prevAfter;  // [deg] expected rotToTargetPrev
    } cases[] = {
        {"-175: change -345 dropped", 175.0, 170.0, 170.0},
        {"-141: change -311 dropped", 141.0, 170.0, 170.0},
        {"-140.9: change -310.9 truncates to -310, accepted", 140.9, -140.9, -140.9},
        {"-100: change -270 accepted", 100.0, -100.0, -100.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        trackerClient.xCenter[0] = 100.0;
        trackerClient.yCenter[0] = 100.0;
        targetX[0] = 150;
        targetY[0] = 100;
        filteredTheta[0] = c.heading;
        rotToTargetPrev[0] = 170.0;
        getRotationToTargetOf(0);
        EXPECT_NEAR(rotToTarget[0], c.rot, 1e-9);
        EXPECT_NEAR(rotToTargetPrev[0], c.prevAfter, 1e-9);
    }
}

// Both wheels stopped fail the straight-run test, so the heading is carried by odometry: the sum
// truncated toward zero, then the remainder of 360 (sign of the dividend), then +360 if negative.
TEST_F(GeometryTest, DeadReckoningKeepsWholeDegreesInRange) {
    struct Case {
        const char* legend;
        double theta;        // [deg] filteredTheta before
        int odom, odomPrev;  // [deg] robTheta, robThetaPrev
        double expected;     // [deg]
    } cases[] = {
        {"350 + 15 = 365 wraps to 5", 350.0, 15, 0, 5.0},
        {"3.7 - 10 = -6.3 truncates to -6, gives 354", 3.7, 0, 10, 354.0},
        {"10 - 359 = -349 gives 11", 10.0, 1, 360, 11.0},
        {"359.5 + 0 drops the fraction", 359.5, 7, 7, 359.0},
        // INT_MAX % 360 = 2147483647 - 360 * 5965232 = 127.
        {"odometry jump INT_MIN to INT_MAX saturates, no overflow", 0.0, INT_MAX, INT_MIN, 127.0},
        {"heading 1e300 saturates to INT_MAX", 1e300, 0, 0, 127.0},
        // INT_MIN % 360 = -128, +360 = 232.
        {"heading -inf saturates to INT_MIN", -kInf, 0, 0, 232.0},
        {"heading NaN becomes 0", kNaN, 0, 0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        filteredTheta[0] = c.theta;
        robTheta[0] = c.odom;
        robThetaPrev[0] = c.odomPrev;
        lspeed[0] = 0;
        rspeed[0] = 0;
        getCenterOfAdvanced(0);
        EXPECT_EQ(filteredTheta[0], c.expected);
    }
}

// The tracker heading (123) is taken only after five straight calls with both wheels turning and
// at least 10 px of recorded steps; otherwise odometry (a change of 0 here) keeps 40.
TEST_F(GeometryTest, StraightRunsEarnTheTrackerHeading) {
    struct Case {
        const char* legend;
        int l, r;  // [wheel units]
        unsigned int counterBefore;
        double stepSum;  // [px] recorded step lengths before the call
        unsigned int counterAfter;
        double sumAfter;  // [px]
        double theta;     // [deg] expected filteredTheta
    } cases[] = {
        {"(30, 30), fifth straight call, 12 px: tracker heading", 30, 30, 4, 12.0, 5, 12.0, 123.0},
        {"(30, 30), fourth straight call: odometry", 30, 30, 3, 12.0, 4, 12.0, 40.0},
        {"(30, 30), counter held at 5", 30, 30, 5, 12.0, 5, 12.0, 123.0},
        {"(30, 30), only 9 px covered: odometry", 30, 30, 5, 9.0, 5, 9.0, 40.0},
        {"(0, 15) is straight but one wheel stands: odometry", 0, 15, 5, 12.0, 5, 12.0, 40.0},
        {"(10, 30) differ by exactly 20: not straight, steps cleared", 10, 30, 5, 12.0, 0, 0.0,
         40.0},
        {"(0, 0) is not straight, steps cleared", 0, 0, 5, 12.0, 0, 0.0, 40.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        trackerClient.resetPixelDistances(0);
        trackerClient.pixelDist[0][0] = c.stepSum;
        trackerClient.estOrient[0] = 123.0;
        filteredTheta[0] = 40.0;
        robTheta[0] = robThetaPrev[0] = 0;
        lspeed[0] = c.l;
        rspeed[0] = c.r;
        estOrientConfCounter[0] = c.counterBefore;
        getCenterOfAdvanced(0);
        EXPECT_EQ(estOrientConfCounter[0], c.counterAfter);
        EXPECT_EQ(trackerClient.pixelDistSum[0], c.sumAfter);
        EXPECT_EQ(filteredTheta[0], c.theta);
    }
}

// From a standing start the counter climbs one per straight call and then stays at 5.
TEST_F(GeometryTest, StraightRunCounterClimbsToFiveAndStays) {
    trackerClient.pixelDist[0][0] = 12.0;
    trackerClient.estOrient[0] = 123.0;
    filteredTheta[0] = 40.0;
    lspeed[0] = rspeed[0] = 30;
    std::vector<unsigned int> counters;
    std::vector<double> headings;
    for (int call = 0; call < 6; ++call) {
        getCenterOfAdvanced(0);
        counters.push_back(estOrientConfCounter[0]);
        headings.push_back(filteredTheta[0]);
    }
    EXPECT_EQ(counters, (std::vector<unsigned int>{1, 2, 3, 4, 5, 5}));
    EXPECT_EQ(headings, (std::vector<double>{40, 40, 40, 40, 123, 123}));
}

TEST(SaturatingTruncTest, TruncatesTowardZeroAndHoldsAtTheLimits) {
    struct Case {
        const char* legend;
        double value;
        int asInt;
        unsigned int asUnsigned;
    } cases[] = {
        {"45.9 truncates", 45.9, 45, 45u},
        {"-6.3 truncates toward zero", -6.3, -6, 0u},
        {"just below INT_MAX + 1", 2147483647.9, INT_MAX, 2147483647u},
        {"1e300", 1e300, INT_MAX, UINT_MAX},
        {"-1e300", -1e300, INT_MIN, 0u},
        {"+inf", kInf, INT_MAX, UINT_MAX},
        {"-inf", -kInf, INT_MIN, 0u},
        {"NaN", kNaN, 0, 0u},
        {"5e9 fits neither", 5e9, INT_MAX, UINT_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        EXPECT_EQ(saturatingTrunc<int>(c.value), c.asInt);
        EXPECT_EQ(saturatingTrunc<unsigned int>(c.value), c.asUnsigned);
    }
}

}  // namespace
