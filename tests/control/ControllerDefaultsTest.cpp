// The controller's starting values, in a test binary of their own so that the first test sees
// them exactly as the program starts with them, before any fixture has set or reset anything;
// the second checks that resetControllerState brings back the same. The values expected are the
// documented figures written out here, not the named defaults, so that changing a production
// value fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include "control/ControllerInternal.h"
#include "control/PositionController.h"
#include "control/RobotState.h"
#include "control/TrackerInput.h"
#include "tracker/NetworkConnection.h"

namespace {

struct Value {
    const char* legend;
    double (*read)();
    double documented;
};

const Value kValues[] = {
    // Tuning values.
    {"targetDistThr: arrival within 55 px", [] { return targetDistThr; }, 55.0},
    {"maxSpeed: 50 wheel units", [] { return static_cast<double>(maxSpeed); }, 50.0},
    {"baseSpeed: 20 wheel units", [] { return static_cast<double>(baseSpeed); }, 20.0},
    {"lowSpeedThr: the ramp starts at 0 cm", [] { return lowSpeedThr; }, 0.0},
    {"highSpeedThr: the ramp ends at 100 cm", [] { return highSpeedThr; }, 100.0},
    {"kRotInit: 0.1 wheel units/deg", [] { return kRotInit; }, 0.1},
    {"kRot: 0.15 wheel units/deg", [] { return kRot; }, 0.15},
    {"rotDiffThr: 50 deg", [] { return rotDiffThr; }, 50.0},
    {"lowRotationThr: 20 wheel units", [] { return lowRotationThr; }, 20.0},
    {"estOrientConfNeed: 5 cycles", [] { return estOrientConfNeed; }, 5.0},
    {"pixelDistSumThr: 10 px", [] { return pixelDistSumThr; }, 10.0},
    {"trackerPort: 3000", [] { return static_cast<double>(trackerPort); }, 3000.0},
    {"imageWidth: a 640 px wide camera image", [] { return static_cast<double>(imageWidth); },
     640.0},
    {"imageHeight: 480 px high", [] { return static_cast<double>(imageHeight); }, 480.0},
    // Scalars that start at zero.
    {"numRobotsToControl", [] { return static_cast<double>(numRobotsToControl); }, 0.0},
    {"pixelToCm", [] { return pixelToCm; }, 0.0},
    {"robotDiamPixels", [] { return robotDiamPixels; }, 0.0},
    {"speedFactor", [] { return speedFactor; }, 0.0},
    {"desiredSpeed", [] { return static_cast<double>(desiredSpeed); }, 0.0},
    {"angleToTarget", [] { return angleToTarget; }, 0.0},
    {"targetReachedCount", [] { return static_cast<double>(targetReachedCount); }, 0.0},
    {"allRobsReachDestFirstTime", [] { return static_cast<double>(allRobsReachDestFirstTime); },
     0.0},
    {"identifyRobotParticlesFlag", [] { return static_cast<double>(identifyRobotParticlesFlag); },
     0.0},
    {"controllerFreq", [] { return controllerFreq; }, 0.0},
    {"recv_size", [] { return static_cast<double>(recv_size); }, 0.0},
    {"printToFileFlag", [] { return static_cast<double>(printToFileFlag); }, 0.0},
    {"trackerConnected", [] { return trackerConnected ? 1.0 : 0.0; }, 0.0},
    {"nextStepTime64", [] { return static_cast<double>(nextStepTime64); }, 0.0},
    {"currTime64", [] { return static_cast<double>(currTime64); }, 0.0},
    {"controlFreqUpdateTime64", [] { return static_cast<double>(controlFreqUpdateTime64); }, 0.0},
    // The tracking client as constructed.
    {"tracking client: particles", [] { return static_cast<double>(trackerClient.numOfParticles); },
     0.0},
    {"tracking client: radius", [] { return trackerClient.radiusPixels; }, 0.0},
    {"tracking client: frame number",
     [] { return static_cast<double>(trackerClient.mFrameNumber); }, 0.0},
};

struct Table {
    const char* legend;
    void* at;
    std::size_t bytes;
};

const Table kTables[] = {
    {"robotAddress", robotAddress, sizeof robotAddress},
    {"initAddress", initAddress, sizeof initAddress},
    {"targetX", targetX, sizeof targetX},
    {"targetY", targetY, sizeof targetY},
    {"targetReached", targetReached, sizeof targetReached},
    {"targetNotReachedCount", targetNotReachedCount, sizeof targetNotReachedCount},
    {"lspeed", lspeed, sizeof lspeed},
    {"rspeed", rspeed, sizeof rspeed},
    {"redLed", redLed, sizeof redLed},
    {"proxValue", proxValue, sizeof proxValue},
    {"batteryLevel", batteryLevel, sizeof batteryLevel},
    {"robTheta", robTheta, sizeof robTheta},
    {"robThetaPrev", robThetaPrev, sizeof robThetaPrev},
    {"robThetaDiff", robThetaDiff, sizeof robThetaDiff},
    {"estOrientConfCounter", estOrientConfCounter, sizeof estOrientConfCounter},
    {"filteredTheta", filteredTheta, sizeof filteredTheta},
    {"rotToTarget", rotToTarget, sizeof rotToTarget},
    {"rotToTargetPrev", rotToTargetPrev, sizeof rotToTargetPrev},
    {"distToTarget", distToTarget, sizeof distToTarget},
    {"robotState: every slot driving", robotState, sizeof robotState},
    {"server_reply", server_reply, sizeof server_reply},
    {"tracking client: xPos", trackerClient.xPos, sizeof trackerClient.xPos},
    {"tracking client: estOrient", trackerClient.estOrient, sizeof trackerClient.estOrient},
    {"tracking client: xCenter", trackerClient.xCenter, sizeof trackerClient.xCenter},
    {"tracking client: packetCount", trackerClient.packetCount, sizeof trackerClient.packetCount},
};

void expectStartingValues() {
    for (const Value& v : kValues) {
        SCOPED_TRACE(v.legend);
        EXPECT_EQ(v.read(), v.documented);
    }
    for (const Table& t : kTables) {
        SCOPED_TRACE(t.legend);
        const std::string zeros(t.bytes, '\0');
        EXPECT_EQ(std::memcmp(t.at, zeros.data(), t.bytes), 0) << "not all zero";
    }
    EXPECT_EQ(logFile, nullptr);
    // Before any binding, slot i reads particle i.
    for (int i = 0; i < kMaxRobots; ++i) {
        EXPECT_EQ(particleOfSlot[i], i) << "slot " << i;
    }
}

// Runs first, before anything in this process has touched the controller.
TEST(ControllerDefaultsTest, ProgramStartsWithTheDocumentedValues) {
    expectStartingValues();
}

// Every value changed, a tracker socket open and the status display holding its redraws: the
// reset closes the socket and brings every value back, and the next redraw is written.
TEST(ControllerDefaultsTest, ResetBringsBackTheStartingValues) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[1]);
    sock = fds[0];
    trackerConnected = true;
    printToFileFlag = 1;
    for (const Table& t : kTables) {
        std::memset(t.at, 0x5a, t.bytes);
    }
    // An enum must hold one of its values even before the reset (the block below reads it).
    std::fill(std::begin(robotState), std::end(robotState), kRobotLost);
    particleOfSlot.fill(7);
    targetDistThr = 30.0;
    maxSpeed = 70;
    baseSpeed = 10;
    lowSpeedThr = 1.0;
    highSpeedThr = 500.0;
    kRotInit = 0.3;
    kRot = 0.4;
    rotDiffThr = 10.0;
    lowRotationThr = 3.0;
    estOrientConfNeed = 2.0;
    pixelDistSumThr = 1.0;
    trackerPort = 4000;
    imageWidth = 800;
    imageHeight = 600;
    numRobotsToControl = 3;
    pixelToCm = 0.2;
    robotDiamPixels = 22.0;
    speedFactor = 0.05;
    desiredSpeed = 33;
    angleToTarget = 12.0;
    targetReachedCount = 2;
    allRobsReachDestFirstTime = 1;
    identifyRobotParticlesFlag = 1;
    controllerFreq = 30.0;
    recv_size = 17;
    nextStepTime64 = currTime64 = controlFreqUpdateTime64 = 99;
    trackerClient.setNumParticles(3);
    trackerClient.setRadiusPixels(11.0);
    trackerClient.mFrameNumber = 8;
    ::testing::internal::CaptureStdout();
    printOnTerminal(0);
    keepTextBelowStatus();
    ::testing::internal::GetCapturedStdout();

    resetControllerState();

    expectStartingValues();
    EXPECT_EQ(sock, kEmptySocket);
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1) << "the tracker socket is closed";
    ::testing::internal::CaptureStdout();
    printOnTerminal(0);
    EXPECT_NE(::testing::internal::GetCapturedStdout(), "") << "the status block is drawn";
}

}  // namespace
