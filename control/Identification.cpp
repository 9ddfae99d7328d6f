// Binds robots to tracked particles: turns the robots on the spot one at a time and takes, for
// each, the particle whose x coordinate swept more than kIdentifySweepThr, then re-orders
// robotAddress so that slot i holds the robot seen as particle id i. Copes with a silent tracker,
// one that closed the connection, robots that do not move, ties between particles and robots, a
// stop request during its windows, and input that ended while the binding keeps failing.
#include <cassert>
#include <cstdio>

#include "console/ConsoleInput.h"
#include "console/StopSignals.h"
#include "control/ControllerInternal.h"
#include "control/PositionController.h"
#include "control/TrackerInput.h"
#include "robot/RobotCommunication.h"

// Listening windows of one identification.
constexpr ULONGLONG kSettleMs = 500;        // [ms] before the first robot turns
constexpr ULONGLONG kTurnMs = 1500;         // [ms] one robot turning
constexpr ULONGLONG kStopMs = 500;          // [ms] after it stopped
constexpr double kIdentifySweepThr = 15.0;  // [px] least x sweep of the robot's particle
// Failed attempts, once the input has ended, after which the binding gives up: nobody is left to
// press q, and the robots would turn for ever.
constexpr int kAttemptsWithoutInput = 3;
constexpr int kExitBindingFailed = 1;  // the program's exit status then

// Every identification starts again from the caller's list, not from the last order: each robot
// stands still with its rear light on and its own obstacle avoidance off.
static void prepareRobots(unsigned int n) {
    for (unsigned int k = 0; k < n; ++k) {
        robotAddress[k] = initAddress[k];
        const int a = robotAddress[k];
        turnOnBackIR(a);
        disableObstacleAvoidance(a);
        setLeftSpeed(a, 0);
        setRightSpeed(a, 0);
        waitForUpdate(a, kWaitForUpdateUs);
        std::printf("robot addr=%d, particle id=%d\n", a, static_cast<int>(k));
    }
}

// Turns the robot of slot j on the spot and returns the particle id whose x swept more than
// kIdentifySweepThr meanwhile, -1 when none did; xSweep (per particle id) is left reset.
static int spinAndFindParticle(unsigned int j, unsigned int n, Sweep* xSweep) {
    const int a = robotAddress[j];
    std::printf("robot %d\n", static_cast<int>(j));
    setLeftSpeed(a, kTurnLeftSpeed);
    setRightSpeed(a, kTurnRightSpeed);
    waitForUpdate(a, kWaitForUpdateUs);
    listenAndSweep(kTurnMs, xSweep, nullptr);
    setLeftSpeed(a, 0);
    setRightSpeed(a, 0);
    waitForUpdate(a, kWaitForUpdateUs);
    listenToTracker(kStopMs, [] {});

    int particle = -1;
    for (unsigned int i = 0; i < n; ++i) {
        const double d = sweepExtent(xSweep[i]);
        if (d > kIdentifySweepThr) {
            std::printf("particle of robot %d = %d (diff=%f)\n", static_cast<int>(j),
                        static_cast<int>(i), d);
            // Of several passing particles the highest id wins.
            particle = static_cast<int>(i);
        }
        xSweep[i] = kNoSweep;
    }
    return particle;
}

// Moves each robot into the slot of its particle id; 1 when a slot is left without a robot.
static int reorderByParticle(unsigned int n, const int* particleOfRobot) {
    int tempAddress[kMaxRobots] = {};  // per particle id; 0 = none found
    // Two robots on one particle: the higher slot overwrites, the lower one stays unbound.
    for (unsigned int k = 0; k < n; ++k) {
        if (particleOfRobot[k] >= 0) {
            tempAddress[particleOfRobot[k]] = robotAddress[k];
        }
    }
    int error = 0;
    for (unsigned int k = 0; k < n; ++k) {
        robotAddress[k] = tempAddress[k];
        std::printf("robot addr=%d, particle id=%d\n", robotAddress[k], static_cast<int>(k));
        if (robotAddress[k] == 0) {
            error = 1;
        }
    }
    return error;
}

int identifyRobotParticles() {
    const unsigned int n = numRobotsToControl;
    assert(n <= static_cast<unsigned int>(kMaxRobots));
    Sweep xSweep[kMaxRobots];         // per particle id
    int particleOfRobot[kMaxRobots];  // per slot; -1 = none found
    for (unsigned int k = 0; k < n; ++k) {
        xSweep[k] = kNoSweep;
    }

    prepareRobots(n);
    listenToTracker(kSettleMs, [] {});
    for (unsigned int j = 0; j < n; ++j) {
        particleOfRobot[j] = spinAndFindParticle(j, n, xSweep);
    }
    const int error = reorderByParticle(n, particleOfRobot);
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
    int attemptsWithoutInput = 0;
    for (;;) {
        if (consoleStopRequested()) {
            return false;
        }
        if (!trackerConnected) {
            if (trackerClosedConnection) {
                // It answered before: it is there, or starting again.
                std::printf(
                    "tracker at %s port %d closed the connection; connecting again (q "
                    "quits)\n",
                    trackerHost, trackerPort);
            } else {
                std::printf(
                    "tracker not reachable at %s port %d; start the tracker, retrying (q quits)\n",
                    trackerHost, trackerPort);
            }
            std::fflush(stdout);
            connectToTracker();
        }
        if (identifyRobotParticles() == 0) {
            // The binding's windows read the tracker; its age counts from their end.
            restartTrackingWatch();
            return true;
        }
        if (QKeyPressed()) {
            consoleRequestQuit();
            return false;
        }
        if (consoleInputEnded() && ++attemptsWithoutInput >= kAttemptsWithoutInput) {
            std::printf(
                "the binding failed %d times after the input ended, and no q can come: "
                "ending the run\n",
                attemptsWithoutInput);
            std::fflush(stdout);
            consoleRequestEnd(kExitBindingFailed);
            return false;
        }
    }
}
