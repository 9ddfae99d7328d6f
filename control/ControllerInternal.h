// Pieces the controller's source files share and nothing outside the controller needs: the fixed
// values of its passes, the saturating float-to-integer conversion, the connection flag and the
// timed listening window of identification and calibration. The window is a busy poll of the
// non-blocking tracker socket that also ends when a stop signal arrives.
#pragma once

#include <cmath>
#include <limits>

#include "console/ConsoleInput.h"
#include "console/StopSignals.h"
#include "console/Utility.h"
#include "control/PositionController.h"
#include "tracker/NetworkConnection.h"

constexpr double kPi = 3.141592653589793;
// Argument of every waitForUpdate the controller sends.
constexpr unsigned int kWaitForUpdateUs = 100000;  // [us]
// Wheel speeds sent to turn a robot on the spot.
constexpr int kTurnLeftSpeed = -20;  // [wheel units]
constexpr int kTurnRightSpeed = 20;  // [wheel units]
constexpr const char* kTrackerAddress = "127.0.0.1";

// True while the tracker connection is believed open: the last open succeeded and no receive has
// since seen the tracker close it. Start-up and the identification loop reconnect when it is false.
extern bool trackerConnected;

// value truncated toward zero into Int, held at the limits of Int when it lies beyond them; NaN
// gives 0. A plain conversion of an out-of-range or non-finite value is undefined behaviour, and
// tracker coordinates are not validated.
template <typename Int>
Int saturatingTrunc(double value) {
    constexpr Int lowest = std::numeric_limits<Int>::min();
    constexpr Int highest = std::numeric_limits<Int>::max();
    if (std::isnan(value)) {
        return 0;
    }
    if (value <= static_cast<double>(lowest)) {
        return lowest;
    }
    if (value >= static_cast<double>(highest)) {
        return highest;
    }
    return static_cast<Int>(value);
}

// One receive of at most 300 bytes into server_reply; the result is also left in recv_size.
int receiveTrackerChunk();

// Listens for more than windowMs [ms] of wall clock: receives, parses each chunk and then calls
// onChunk(); at least one receive always runs. Ends early once a stop signal has arrived, so that
// Ctrl-C does not wait out the window.
template <typename OnChunk>
void listenToTracker(ULONGLONG windowMs, OnChunk onChunk) {
    SYSTEMTIME start, now;
    FILETIME startF, nowF;
    ULONGLONG start64, now64;
    updateTime(&start, &startF, &start64);
    do {
        if (receiveTrackerChunk() > 0) {
            trackerClient.processData(server_reply, recv_size);
            onChunk();
        }
        updateTime(&now, &nowF, &now64);
    } while (diffTimeMilliseconds(start64, now64) <= windowMs && consoleStopSignal() == 0);
}

// Asks for every slot's target X and Y and clears its arrival mark. False when input has ended
// (the run is then marked to quit) and the remaining prompts were not asked.
bool promptForTargets();
