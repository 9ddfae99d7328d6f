// Keeps the robots from driving on tracking the controller no longer has. A robot whose particle
// has gone unreported for staleMs is halted, once, and drives on by itself when its particle is
// reported again; a tracker that falls silent thus halts every robot. A tracker that closes or
// resets the connection halts every robot at once; the pass then connects again at most once a
// second and, since a tracker that started again may number its blobs anew, binds the robots
// anew before they drive on. While any robot stands halted so, the target period stands still,
// so that a blind spell never turns into a miss, a prompt or a rebinding; a robot that stays lost
// stays halted, the status block says for how long, and q ends the run. A stop of the whole
// program (Ctrl-Z) halts every robot and takes the time stopped out of the period as well.
#include <algorithm>
#include <cstdio>

#include "console/Utility.h"
#include "control/ControllerInternal.h"
#include "control/PositionController.h"
#include "control/TrackerInput.h"
#include "robot/RobotCommunication.h"

constexpr ULONGLONG kReconnectIntervalMs = 1000;  // [ms] between two attempts to connect again
constexpr ULONGLONG kHaltedTraceMs = 100;         // [ms] least time between halted trace cycles

static void stopWheels(int address) {
    setLeftSpeed(address, 0);
    setRightSpeed(address, 0);
    waitForUpdate(address, kWaitForUpdateUs);
}

bool anyTrackingLost() {
    for (unsigned int i = 0; i < numRobotsToControl; ++i) {
        if (trackingLost[i] == 1) {
            return true;
        }
    }
    return false;
}

// Moves the start of the target period, and of each robot's own period, later by time.
static void shiftTargetPeriods(ULONGLONG time) {
    nextStepTime64 += time;
    for (unsigned int i = 0; i < numRobotsToControl; ++i) {
        robotPeriodStart64[i] += time;
    }
}

// Halts the robot of slot i for want of tracking; the first one halted pauses the period.
static void markLost(unsigned int i) {
    if (trackingLost[i] == 1) {
        return;
    }
    if (!anyTrackingLost()) {
        blindSince64 = currTime64;
    }
    trackingLost[i] = 1;
    stopWheels(robotAddress[i]);
    lspeed[i] = 0;
    rspeed[i] = 0;
}

// Lets the robot of slot i drive on; the last one to be found again ends the period's pause.
static void markFound(unsigned int i) {
    if (trackingLost[i] == 0) {
        return;
    }
    trackingLost[i] = 0;
    if (!anyTrackingLost()) {
        shiftTargetPeriods(currTime64 - blindSince64);
    }
}

void watchTracking() {
    if (lastWatchTime64 == 0) {
        // The first look of all starts the watch.
        for (unsigned int i = 0; i < numRobotsToControl; ++i) {
            lastReportTime64[i] = currTime64;
        }
    }
    lastWatchTime64 = currTime64;
    for (unsigned int i = 0; i < numRobotsToControl; ++i) {
        const unsigned int count = trackerClient.mReportCount[particleOfSlot[i]];
        if (count != seenReportCount[i]) {
            seenReportCount[i] = count;
            lastReportTime64[i] = currTime64;
            markFound(i);
        } else if (staleMs > 0 && diffTimeMilliseconds(lastReportTime64[i], currTime64) >=
                                      static_cast<ULONGLONG>(staleMs)) {
            markLost(i);
        }
    }
}

void restartTrackingWatch() {
    if (lastWatchTime64 == 0) {
        return;
    }
    SYSTEMTIME now;
    FILETIME nowF;
    ULONGLONG now64;
    updateTime(&now, &nowF, &now64);
    // The tracker was not read since the last look, so the wait does not age a tracked slot's
    // tracking; nor does it renew it.
    for (unsigned int i = 0; i < numRobotsToControl; ++i) {
        if (trackingLost[i] == 0) {
            lastReportTime64[i] += now64 - lastWatchTime64;
        }
    }
    lastWatchTime64 = now64;
}

void haltForClosedTracker() {
    for (unsigned int i = 0; i < numRobotsToControl; ++i) {
        markLost(i);
    }
    // Below the status block's line for the lost tracking, which the next redraw puts in place.
    std::printf("\n");
    clearBelowCursor();
    std::printf(
        "tracker at %s port %d closed the connection: %s halted, connecting again once a "
        "second (q quits)\n",
        trackerHost, trackerPort, numRobotsToControl == 1 ? "robot" : "robots");
    std::fflush(stdout);
    statusScreenChanged();
}

void serveLostConnection() {
    if (!closeHalted) {
        haltForClosedTracker();
        closeHalted = true;
    } else {
        reconnectToTracker();
    }
}

ULONGLONG msUntilTrackingDue(ULONGLONG longest) {
    if (!trackerConnected) {
        return longest;
    }
    SYSTEMTIME now;
    FILETIME nowF;
    ULONGLONG now64;
    updateTime(&now, &nowF, &now64);
    ULONGLONG wait = longest;
    if (printToFileFlag == 1 && anyTrackingLost()) {
        wait = std::min(wait, kHaltedTraceMs);
    }
    wait = msUntilRebindingStale(now64, wait);
    for (unsigned int i = 0; i < numRobotsToControl && staleMs > 0; ++i) {
        if (trackingLost[i] == 1) {
            continue;
        }
        const ULONGLONG age = diffTimeMilliseconds(lastReportTime64[i], now64);  // [ms]
        const ULONGLONG stale = static_cast<ULONGLONG>(staleMs);
        // The first millisecond at which the slot counts as stale.
        wait = std::min(wait, age >= stale ? 0 : stale - age);
    }
    return wait;
}

void reconnectToTracker() {
    traceHaltedCycle();
    if (diffTimeMilliseconds(lastConnectAttempt64, currTime64) < kReconnectIntervalMs) {
        return;
    }
    lastConnectAttempt64 = currTime64;
    if (!connectToTracker()) {
        return;
    }
    std::printf("connected to the tracker again: binding the robots anew\n");
    std::fflush(stdout);
    // The tracker may number its blobs anew, which moves robots to other slots: each target goes
    // with its robot.
    const unsigned int n = numRobotsToControl;
    int keptAddress[kMaxRobots], keptX[kMaxRobots], keptY[kMaxRobots];
    unsigned char keptReached[kMaxRobots];
    for (unsigned int i = 0; i < n; ++i) {
        keptAddress[i] = robotAddress[i];
        keptX[i] = targetX[i];
        keptY[i] = targetY[i];
        keptReached[i] = targetReached[i];
    }
    if (!repeatIdentificationUntilBound()) {
        return;  // the run is to end
    }
    for (unsigned int i = 0; i < n; ++i) {
        for (unsigned int k = 0; k < n; ++k) {
            if (keptAddress[k] == robotAddress[i]) {
                targetX[i] = keptX[k];
                targetY[i] = keptY[k];
                targetReached[i] = keptReached[k];
                break;
            }
        }
    }
    // Bound afresh, with the tracking just watched: every robot drives on to its target.
    updateTime(&currTime, &currTimeF, &currTime64);
    for (unsigned int i = 0; i < numRobotsToControl; ++i) {
        seenReportCount[i] = trackerClient.mReportCount[particleOfSlot[i]];
        lastReportTime64[i] = currTime64;
        markFound(i);
    }
    statusScreenChanged();
}

void traceHaltedCycle() {
    if (printToFileFlag != 1 || !anyTrackingLost() ||
        diffTimeMilliseconds(lastTraceTime64, currTime64) < kHaltedTraceMs) {
        return;
    }
    printDebugToFile();
    lastTraceTime64 = currTime64;
}

void pauseController() {
    for (unsigned int i = 0; i < numRobotsToControl; ++i) {
        stopWheels(robotAddress[i]);
    }
    if (logFile != nullptr) {
        std::fflush(logFile);
    }
    SYSTEMTIME now;
    FILETIME nowF;
    updateTime(&now, &nowF, &pausedSince64);
}

void resumeController() {
    // A continue without our own stop before it (a SIGSTOP from outside) has no time to take out.
    if (pausedSince64 != 0) {
        SYSTEMTIME now;
        FILETIME nowF;
        ULONGLONG now64;
        updateTime(&now, &nowF, &now64);
        const ULONGLONG paused = now64 - pausedSince64;  // [100 ns]
        shiftTargetPeriods(paused);
        blindSince64 += paused;
        for (unsigned int i = 0; i < numRobotsToControl; ++i) {
            lastReportTime64[i] += paused;
        }
        pausedSince64 = 0;
    }
    statusScreenChanged();
}
