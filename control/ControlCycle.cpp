// One pass of the closed loop: takes the tracker bytes waiting, measures the tracker's report rate,
// halts the robots and asks for new targets when they are due (or rebinds the robots after a
// fifth miss), and sends every robot whose tracking is fresh its LED level and wheel speeds while
// reading its sensors back. A pass without tracker bytes only watches the tracking, so that a
// silent tracker halts the robots (TrackingLoss.cpp); the tracker sets the pace. A pass that finds
// the connection closed halts every robot, and the passes after it connect again. The bytes come in
// chunks of at most 300, all parsed before the law runs once: a 100-particle frame is 11 chunks,
// and commanding every robot after each of them would cost 11 times as much for commands that
// only the last one of a frame leaves standing. A robot's geometry depends only on its own
// particle, which a frame reports once, so the commands after a frame are the ones a pass per
// chunk would leave; the LED counter advances once per chunk for the same reason. With several
// robots, one bound again is spun across passes while the others are driven (Rebinding.cpp).
#include <cassert>
#include <cmath>
#include <cstring>

#include "console/Utility.h"
#include "control/ControllerInternal.h"
#include "control/PositionController.h"
#include "control/RobotState.h"
#include "control/TrackerInput.h"
#include "robot/RobotCommunication.h"
#include "tracker/NetworkConnection.h"

constexpr double kMsPerSecond = 1000.0;      // [ms/s]
constexpr ULONGLONG kTargetTimeoutS = 3;     // [s] whole seconds beyond which targets are overdue
constexpr unsigned char kMissLimit = 4;      // misses in a row beyond which robots are rebound
constexpr int kLedPeriodTop = 100;           // last LED level before the counter starts again
constexpr int kWheelLimit = 100;             // [wheel units] largest magnitude sent
constexpr unsigned int kProximityThr = 799;  // readings above this switch avoidance on
// Chunks one pass takes at most, so that a tracker that floods the socket cannot keep the run loop
// from looking at the keys: 64 chunks hold 5 frames of 100 particles.
constexpr unsigned int kMaxChunksPerPass = 64;

static int clampWheelSpeed(int speed) {
    if (speed > kWheelLimit) {
        speed = kWheelLimit;
    }
    if (speed < -kWheelLimit) {
        speed = -kWheelLimit;
    }
    return speed;
}

// Reports of slot 0's particle per second over the window that ends now.
static void measureRate() {
    const double ms =
        static_cast<double>(diffTimeMilliseconds(controlFreqUpdateTime64, currTime64));
    const int particle = particleOfSlot[0];
    const unsigned int n = trackerClient.getPacketCount(particle);
    // The window is at least a second long, so only n can make the quotient degenerate.
    controllerFreq = n == 0 ? 0.0 : kMsPerSecond / (ms / n);
    trackerClient.resetPacketCount(particle);
    updateTime(&controlFreqUpdateTime, &controlFreqUpdateTimeF, &controlFreqUpdateTime64);
}

// The period does not run out while a robot stands halted for want of tracking.
static bool newTargetsDue() {
    return (diffTimeSeconds(nextStepTime64, currTime64) > kTargetTimeoutS && !anyTrackingLost()) ||
           (targetReachedCount >= numRobotsToControl && allRobsReachDestFirstTime != 0);
}

// Stops every robot and counts the misses of this target period; the slot of the first robot
// that has now missed more than kMissLimit times in a row, -1 when none has.
static int haltAndCountMisses() {
    for (unsigned int i = 0; i < numRobotsToControl; ++i) {
        setLeftSpeed(robotAddress[i], 0);
        setRightSpeed(robotAddress[i], 0);
        waitForUpdate(robotAddress[i], kWaitForUpdateUs);
        setRobotState(i, {kRobotWaiting, StateReason::NoTarget, BindingFault::None});
    }
    for (unsigned int i = 0; i < numRobotsToControl; ++i) {
        if (targetReached[i] == 1) {
            targetNotReachedCount[i] = 0;
        } else {
            ++targetNotReachedCount[i];
            if (targetNotReachedCount[i] > kMissLimit) {
                identifyRobotParticlesFlag = 1;
                return static_cast<int>(i);
            }
        }
    }
    return -1;
}

// With targets set by the caller: ends the target periods that are over, each slot on its own
// clock, and counts their misses; the slot of the first robot that has now missed more than
// kMissLimit times in a row, -1 when none has. A held robot has no period.
static int countRobotMisses() {
    // The periods stand still while a robot stands halted for want of tracking.
    if (anyTrackingLost()) {
        return -1;
    }
    for (unsigned int i = 0; i < numRobotsToControl; ++i) {
        // A robot waiting for its binding has no period until it is bound.
        if (robotHeld[i] || rebindingQueued(i) ||
            diffTimeSeconds(robotPeriodStart64[i], currTime64) <= kTargetTimeoutS) {
            continue;
        }
        robotPeriodStart64[i] = currTime64;
        if (targetReached[i] == 1) {
            targetNotReachedCount[i] = 0;
        } else if (++targetNotReachedCount[i] > kMissLimit) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Every slot's own target period starts again now.
static void restartRobotPeriods() {
    SYSTEMTIME now;
    FILETIME nowF;
    ULONGLONG now64;
    updateTime(&now, &nowF, &now64);
    for (unsigned int i = 0; i < numRobotsToControl; ++i) {
        robotPeriodStart64[i] = now64;
    }
}

void setRobotTarget(unsigned int slot, int x, int y) {
    assert(slot < static_cast<unsigned int>(kMaxRobots));
    targetX[slot] = x;
    targetY[slot] = y;
    targetReached[slot] = 0;
    robotHeld[slot] = false;
    SYSTEMTIME now;
    FILETIME nowF;
    updateTime(&now, &nowF, &robotPeriodStart64[slot]);
}

void holdRobot(unsigned int slot) {
    assert(slot < static_cast<unsigned int>(kMaxRobots));
    robotHeld[slot] = true;
}

// Forward speed from the distance, then the steering law, into lspeed and rspeed of slot i.
static void computeWheelSpeeds(unsigned int i) {
    desiredSpeed = saturatingTrunc<int>(baseSpeed + (distToTarget[i] - lowSpeedThr) * speedFactor);
    if (desiredSpeed > maxSpeed) {
        desiredSpeed = maxSpeed;
    }
    // Applied last, so the lower limit wins should maxSpeed lie below baseSpeed.
    if (desiredSpeed < baseSpeed) {
        desiredSpeed = baseSpeed;
    }

    if (distToTarget[i] <= targetDistThr) {
        targetReached[i] = 1;
        lspeed[i] = 0;
        rspeed[i] = 0;
        return;
    }
    // The gain rises from kRotInit at baseSpeed to twice that at maxSpeed.
    kRot = static_cast<double>(desiredSpeed - baseSpeed) /
               static_cast<double>(maxSpeed - baseSpeed) * kRotInit +
           kRotInit;
    const double forward = desiredSpeed + baseSpeed * std::cos(rotToTarget[i] / 180.0 * kPi);
    const int turn = saturatingTrunc<int>(rotToTarget[i] * kRot);  // [wheel units]
    lspeed[i] = clampWheelSpeed(saturatingTrunc<int>(forward - turn));
    rspeed[i] = clampWheelSpeed(saturatingTrunc<int>(forward + turn));
}

// The LED counter after chunks steps of one: past kLedPeriodTop it starts again at 0.
static int advanceLed(int level, unsigned int chunks) {
    level = level > kLedPeriodTop - 1 ? 0 : level + 1;
    // Now within 0..kLedPeriodTop, where the remaining steps go round a period of kLedPeriodTop+1.
    return static_cast<int>((static_cast<unsigned int>(level) + chunks - 1) %
                            static_cast<unsigned int>(kLedPeriodTop + 1));
}

// Takes and parses the chunks that follow the one in server_reply, while they come whole: a
// shorter chunk emptied the socket. Returns how many chunks the pass parsed in all; recv_size is
// left at the size of the last one.
static unsigned int parseWaitingChunks() {
    trackerClient.processData(server_reply, recv_size);
    sweepRebindingChunk();
    unsigned int chunks = 1;
    while (recv_size == kReceiveChunkBytes && chunks < kMaxChunksPerPass) {
        const int last = recv_size;
        if (receiveTrackerChunk() < 1) {
            recv_size = last;
            break;
        }
        trackerClient.processData(server_reply, recv_size);
        sweepRebindingChunk();
        ++chunks;
    }
    return chunks;
}

static void commandRobot(unsigned int i, unsigned int chunks) {
    const int a = robotAddress[i];
    redLed[i] = advanceLed(redLed[i], chunks);
    setRed(a, static_cast<unsigned char>(redLed[i]));

    if (!robotHeld[i]) {
        computeWheelSpeeds(i);
    }
    if (robotHeld[i] || !robotMayDrive(i)) {
        lspeed[i] = 0;
        rspeed[i] = 0;
    }
    setLeftSpeed(a, static_cast<signed char>(lspeed[i]));
    setRightSpeed(a, static_cast<signed char>(rspeed[i]));

    getAllProximity(a, proxValue[i]);
    batteryLevel[i] = getBatteryPercent(a);
    robThetaPrev[i] = robTheta[i];
    robTheta[i] = getOdomTheta(a);

    // Readings 0, 1 and 7 look ahead and to the front sides.
    const unsigned int* prox = proxValue[i];
    if (prox[0] > kProximityThr || prox[1] > kProximityThr || prox[7] > kProximityThr) {
        enableObstacleAvoidance(a);
    } else {
        disableObstacleAvoidance(a);
    }
}

void positionControlExec() {
    assert(numRobotsToControl <= static_cast<unsigned int>(kMaxRobots));
    if (!trackerConnected) {
        updateTime(&currTime, &currTimeF, &currTime64);
        serveLostConnection();
        return;
    }
    if (receiveTrackerChunk() < 1) {
        if (!trackerConnected) {
            updateTime(&currTime, &currTimeF, &currTime64);
            serveLostConnection();
        } else if (staleMs > 0) {
            updateTime(&currTime, &currTimeF, &currTime64);
            watchTracking();
            watchRebindingTracker();
            traceHaltedCycle();
        }
        return;
    }
    updateTime(&currTime, &currTimeF, &currTime64);
    // The count covers what earlier passes of the window parsed; this pass's bytes come after.
    if (diffTimeSeconds(controlFreqUpdateTime64, currTime64) != 0) {
        measureRate();
    }
    const unsigned int unknownBefore = trackerClient.mUnknownLines;
    const unsigned int chunks = parseWaitingChunks();
    // The client prints a line for an unknown sentence, below the status block.
    if (trackerClient.mUnknownLines != unknownBefore) {
        statusScreenChanged();
    }
    watchTracking();
    takeOverRenumberedParticles();

    targetReachedCount = 0;
    for (unsigned int i = 0; i < numRobotsToControl; ++i) {
        targetReachedCount = static_cast<unsigned char>(targetReachedCount + targetReached[i]);
    }
    if (targetReachedCount == numRobotsToControl) {
        allRobsReachDestFirstTime = 1;
    }

    if (callerSetsTargets) {
        const int missed = countRobotMisses();
        if (missed >= 0 && numRobotsToControl > 1) {
            // Bound within the loop, while the others drive on.
            queueRebinding(static_cast<unsigned int>(missed));
        } else if (missed >= 0) {
            // The bytes are old once the binding is done; the next pass takes fresh ones. The
            // robot stood still meanwhile, so its period starts again.
            repeatRobotIdentificationUntilBound(static_cast<unsigned int>(missed));
            restartRobotPeriods();
            return;
        }
    } else if (newTargetsDue()) {
        const int missed = haltAndCountMisses();
        if (missed >= 0) {
            // Only the robot that missed is bound again. Its lines replace the old answers and
            // stay in view above the prompts that follow. One robot: the binding leaves the
            // targets overdue, so the next pass with bytes halts and asks. Several: the binding
            // cleared only that robot's misses, and another halt would count this period's misses
            // of the others a second time, so the prompts follow now.
            identifyRobotParticlesFlag = 0;
            eraseOldAnswers();
            const bool bound =
                repeatRobotIdentificationUntilBound(static_cast<unsigned int>(missed));
            keepTextBelowStatus();
            if (numRobotsToControl == 1 || !bound) {
                return;
            }
        }
        // The new prompts replace the answers left below the status block, or follow the lines of
        // a rebinding held in view.
        eraseOldAnswers();
        if (!promptForTargets()) {
            return;
        }
        startTargetPeriod();
    }

    // Every slot gets its geometry before any command goes out.
    for (unsigned int i = 0; i < numRobotsToControl; ++i) {
        getCenterOfBasic(i);
        getRotationToTargetOf(i);
        getDistanceToTargetOf(i);
    }
    decideRobotStates();
    for (unsigned int i = 0; i < numRobotsToControl; ++i) {
        // A halted robot is left standing until its particle is reported again; the robot being
        // bound is commanded by its binding alone.
        if (trackingLost[i] == 0 && !rebindingCommands(i)) {
            commandRobot(i, chunks);
        }
    }
    checkRobotBindings();
    if (printToFileFlag == 1) {
        printDebugToFile();
        lastTraceTime64 = currTime64;
    }
    std::memset(server_reply, 0, kReceiveChunkBytes);
    if (rebindSuspectRobots()) {
        // As after a binding for missed targets: the robot stood still meanwhile.
        restartRobotPeriods();
    }
    advanceRebinding();
}

void waitForNextPass() {
    // Awake in time to halt a robot whose tracking goes stale, and to trace a halted one.
    waitForTrackerOrInput(msUntilTrackingDue(kIdleWaitMs));
}
