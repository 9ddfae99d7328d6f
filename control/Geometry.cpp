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

// The slot's entry in the tracking client's tables.
static int particleOf(unsigned int slot) {
    const int p = particleOfSlot[slot];
    assert(p >= 0 && p < kMaxParticles);
    return p;
}

// The tracked point lies on the rim straight behind the centre.
static void centreFromHeading(unsigned int i) {
    const int p = particleOf(i);
    const double r = robotDiamPixels / 2.0;  // [px]
    const double a = toRadians(filteredTheta[i]);
    trackerClient.xCenter[p] = trackerClient.xPos[p] + r * std::cos(a);
    trackerClient.yCenter[p] = trackerClient.yPos[p] + r * std::sin(-a);
}

void getCenterOfBasic(unsigned int robotIndex) {
    assert(robotIndex < static_cast<unsigned int>(kMaxRobots));
    filteredTheta[robotIndex] = trackerClient.estOrient[particleOf(robotIndex)];
    centreFromHeading(robotIndex);
}

void getCenterOfAdvanced(unsigned int robotIndex) {
    assert(robotIndex < static_cast<unsigned int>(kMaxRobots));
    const unsigned int i = robotIndex;
    const int p = particleOf(i);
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
        trackerClient.resetPixelDistances(p);
    }
    trackerClient.sumPixelDistances(p);

    // The tracker's heading is the direction of the last movement; trust it only after a
    // straight run with both wheels turning over enough distance.
    if (estOrientConfCounter[i] >= estOrientConfNeed &&
        trackerClient.pixelDistSum[p] >= pixelDistSumThr && rspeed[i] != 0 && lspeed[i] != 0) {
        filteredTheta[i] = trackerClient.estOrient[p];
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
    const int p = particleOf(i);
    const double dx = targetX[i] - trackerClient.xCenter[p];
    const double dy = -(targetY[i] - trackerClient.yCenter[p]);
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
    const int p = particleOf(i);
    const double dy = targetY[i] - trackerClient.yCenter[p];
    const double dx = targetX[i] - trackerClient.xCenter[p];
    distToTarget[i] = std::sqrt(dy * dy + dx * dx);
}
