// Pose and target geometry of one robot slot: its heading (the tracker's estimate, or that estimate
// fused with wheel odometry), its centre one radius ahead of the tracked rear point, and the
// bearing and distance of its target. Inputs are not validated; out-of-range and non-finite
// values give clamped integers, never undefined conversions.
#include <cassert>
#include <cmath>

#include "control/ControllerInternal.h"
#include "control/PositionController.h"

static double toRadians(double degrees) {
    return degrees / 180.0 * kPi;
}
static double toDegrees(double radians) {
    return radians * 180.0 / kPi;
}

// The tracked point lies on the rim straight behind the centre.
static void centreFromHeading(unsigned int i) {
    const double r = robotDiamPixels / 2.0;  // [px]
    const double a = toRadians(filteredTheta[i]);
    trackerClient.xCenter[i] = trackerClient.xPos[i] + r * std::cos(a);
    trackerClient.yCenter[i] = trackerClient.yPos[i] + r * std::sin(-a);
}

void getCenterOfBasic(unsigned int robotIndex) {
    assert(robotIndex < static_cast<unsigned int>(kMaxRobots));
    filteredTheta[robotIndex] = trackerClient.estOrient[robotIndex];
    centreFromHeading(robotIndex);
}

void getCenterOfAdvanced(unsigned int robotIndex) {
    assert(robotIndex < static_cast<unsigned int>(kMaxRobots));
    const unsigned int i = robotIndex;
    // Odometry readings are not validated; the difference is held inside int.
    robThetaDiff[i] = saturatingTrunc<int>(static_cast<double>(robTheta[i]) - robThetaPrev[i]);

    const bool wheelsTurning = rspeed[i] != 0 || lspeed[i] != 0;
    if (std::abs(rspeed[i] - lspeed[i]) < lowRotationThr && wheelsTurning) {
        if (estOrientConfCounter[i] < estOrientConfNeed) {
            ++estOrientConfCounter[i];
        } else {
            estOrientConfCounter[i] = saturatingTrunc<unsigned int>(estOrientConfNeed);
        }
    } else {
        estOrientConfCounter[i] = 0;
        trackerClient.resetPixelDistances(static_cast<int>(i));
    }
    trackerClient.sumPixelDistances(static_cast<int>(i));

    // The tracker's heading is the direction of the last movement; trust it only after a
    // straight run with both wheels turning over enough distance.
    if (estOrientConfCounter[i] >= estOrientConfNeed &&
        trackerClient.pixelDistSum[i] >= pixelDistSumThr && rspeed[i] != 0 && lspeed[i] != 0) {
        filteredTheta[i] = trackerClient.estOrient[i];
    } else {
        int heading = saturatingTrunc<int>(filteredTheta[i] + robThetaDiff[i]);  // [deg]
        heading %= 360;
        if (heading < 0) {
            heading += 360;
        }
        filteredTheta[i] = heading;
    }
    centreFromHeading(i);
}

void getRotationToTargetOf(unsigned int robotIndex) {
    assert(robotIndex < static_cast<unsigned int>(kMaxRobots));
    const unsigned int i = robotIndex;
    const double dx = targetX[i] - trackerClient.xCenter[i];
    const double dy = -(targetY[i] - trackerClient.yCenter[i]);
    angleToTarget = toDegrees(std::atan2(dy, dx));
    if (angleToTarget < 0) {
        angleToTarget += 360.0;
    }
    rotToTarget[i] = angleToTarget - filteredTheta[i];
    if (rotToTarget[i] > 180.0) {
        rotToTarget[i] -= 360.0;
    }
    if (rotToTarget[i] < -180.0) {
        rotToTarget[i] += 360.0;
    }

    // A bearing that flips across the +-180 seam (target almost straight behind) is ignored, so
    // the robot keeps turning the way it was.
    const int change = saturatingTrunc<int>(rotToTarget[i] - rotToTargetPrev[i]);  // [deg]
    if (std::fabs(static_cast<double>(change)) > 360.0 - rotDiffThr) {
        rotToTarget[i] = rotToTargetPrev[i];
    } else {
        rotToTargetPrev[i] = rotToTarget[i];
    }
}

void getDistanceToTargetOf(unsigned int robotIndex) {
    assert(robotIndex < static_cast<unsigned int>(kMaxRobots));
    const unsigned int i = robotIndex;
    const double dy = targetY[i] - trackerClient.yCenter[i];
    const double dx = targetX[i] - trackerClient.xCenter[i];
    distToTarget[i] = std::sqrt(dy * dy + dx * dx);
}
