// Binds robots to tracked particles: turns the robots on the spot one at a time and takes, for
// each, the particle whose x coordinate swept more than 15 pixels, then re-orders robotAddress so
// that slot i holds the robot seen as particle id i. Copes with a silent tracker, robots that do
// not move, ties between particles and robots, and a stop request during its windows.
#include <cassert>
#include <cstdio>

#include "control/ControllerInternal.h"
#include "control/PositionController.h"
#include "robot/RobotCommunication.h"

// Listening windows of one identification.
constexpr ULONGLONG kSettleMs = 500;   // [ms] before the first robot turns
constexpr ULONGLONG kTurnMs = 1500;    // [ms] one robot turning
constexpr ULONGLONG kStopMs = 500;     // [ms] after it stopped
constexpr double kSweepThr = 15.0;     // [px] least x sweep of the robot's particle
constexpr double kNoMinimum = 2000.0;  // [px] reset value of the smallest x seen

int identifyRobotParticles() {
    double xMin[kMaxRobots];          // [px] per particle id, over x > 0 only
    double xMax[kMaxRobots];          // [px] per particle id
    int particleOfRobot[kMaxRobots];  // per slot; -1 = none found
    int tempAddress[kMaxRobots];      // per particle id; 0 = none found
    int error = 0;
    const unsigned int n = numRobotsToControl;
    assert(n <= static_cast<unsigned int>(kMaxRobots));

    for (unsigned int k = 0; k < n; ++k) {
        xMin[k] = kNoMinimum;
        xMax[k] = 0.0;
        particleOfRobot[k] = -1;
        tempAddress[k] = 0;
        // Every identification starts again from the caller's list, not from the last order.
        robotAddress[k] = initAddress[k];
        const int a = robotAddress[k];
        turnOnBackIR(a);
        disableObstacleAvoidance(a);
        setLeftSpeed(a, 0);
        setRightSpeed(a, 0);
        waitForUpdate(a, kWaitForUpdateUs);
        std::printf("robot addr=%d, particle id=%d\n", a, static_cast<int>(k));
    }

    listenToTracker(kSettleMs, [] {});

    for (unsigned int j = 0; j < n; ++j) {
        const int a = robotAddress[j];
        std::printf("robot %d\n", static_cast<int>(j));
        setLeftSpeed(a, kTurnLeftSpeed);
        setRightSpeed(a, kTurnRightSpeed);
        waitForUpdate(a, kWaitForUpdateUs);
        // The table is sampled once per received chunk, so only the last position of a particle
        // within a chunk counts.
        listenToTracker(kTurnMs, [&] {
            for (unsigned int i = 0; i < n; ++i) {
                const double x = trackerClient.xPos[i];
                if (xMin[i] > x && x > 0) {
                    xMin[i] = x;
                }
                if (x > xMax[i]) {
                    xMax[i] = x;
                }
            }
        });
        setLeftSpeed(a, 0);
        setRightSpeed(a, 0);
        waitForUpdate(a, kWaitForUpdateUs);
        listenToTracker(kStopMs, [] {});

        for (unsigned int i = 0; i < n; ++i) {
            const double d = xMax[i] - xMin[i];
            if (d > kSweepThr) {
                std::printf("particle of robot %d = %d (diff=%f)\n", static_cast<int>(j),
                            static_cast<int>(i), d);
                // Of several passing particles the highest id wins.
                particleOfRobot[j] = static_cast<int>(i);
            }
            xMax[i] = 0.0;
            xMin[i] = kNoMinimum;
        }
    }

    // Two robots on one particle: the higher slot overwrites, the lower one stays unbound.
    for (unsigned int k = 0; k < n; ++k) {
        if (particleOfRobot[k] >= 0) {
            tempAddress[particleOfRobot[k]] = robotAddress[k];
        }
    }
    for (unsigned int k = 0; k < n; ++k) {
        robotAddress[k] = tempAddress[k];
        std::printf("robot addr=%d, particle id=%d\n", robotAddress[k], static_cast<int>(k));
        if (robotAddress[k] == 0) {
            error = 1;
        }
    }
    std::fflush(stdout);
    statusScreenChanged();

    setRobotAddresses(robotAddress, static_cast<int>(n));
    for (unsigned int k = 0; k < n; ++k) {
        turnOnBackIR(robotAddress[k]);
        waitForUpdate(robotAddress[k], kWaitForUpdateUs);
        targetNotReachedCount[k] = 0;
    }
    allRobsReachDestFirstTime = 0;
    return error;
}

bool repeatIdentificationUntilBound() {
    for (;;) {
        if (consoleStopRequested()) {
            return false;
        }
        if (!trackerConnected) {
            std::printf(
                "tracker not reachable at %s port %d; start the tracker, retrying (q quits)\n",
                trackerHost, trackerPort);
            std::fflush(stdout);
            CloseTCPConnection();
            trackerConnected = OpenTCPConnection(trackerPort, trackerHost) == 0;
        }
        if (identifyRobotParticles() == 0) {
            return true;
        }
        if (QKeyPressed()) {
            consoleRequestQuit();
            return false;
        }
    }
}
