// Start-up and shutdown of the position controller: takes the caller's robot list and connects to
// the tracker, binds robots to particles and calibrates the image scale, then finishes: derives
// the speed ramp in pixels and asks for the first targets. Copes with a tracker that is not
// running yet (reconnects before each identification), with the operator quitting while start-up
// waits, and with input that ends at a prompt.
#include <cstdio>

#include "console/ConsoleInput.h"
#include "console/StopSignals.h"
#include "console/Utility.h"
#include "control/ControllerInternal.h"
#include "control/PositionController.h"
#include "control/TrackerInput.h"
#include "tracker/NetworkConnection.h"

// Asks for one coordinate of a robot's target until the answer lies in the camera image,
// 0..limit - 1 [px] along this axis, and stores it in *value. A line that is refused, or a number
// outside the image, gets a message and the same question again. False when the run is to end
// (end of input, a q line, a stop signal). An answer from the console's answer source is shown
// with where it came from.
static bool askCoordinateUntilValid(char axis, int address, int limit, int* value) {
    for (;;) {
        std::printf("target %c for robot %d: ", axis, address);
        std::fflush(stdout);
        int answer = 0;
        const ConsoleAnswer outcome = consoleReadInt(&answer);
        if (outcome == kAnswerEnded) {
            consoleRequestQuit();
            return false;
        }
        if (outcome == kAnswerUnreadable) {
            std::printf("%s\n", consoleAnswerRefusal());
            continue;
        }
        if (const char* source = consoleAnswerSourceName()) {
            // Nothing was typed, so the answer is shown after its question, with its origin.
            std::printf("%d (from %s)\n", answer, source);
        } else if (consoleAnswerOnSameLine()) {
            // Typed on the line of an earlier answer: shown after its own question.
            std::printf("%d\n", answer);
        }
        if (answer < 0 || answer >= limit) {
            std::printf("target %c must lie in 0..%d\n", axis, limit - 1);
            // The rest of the line was meant for the questions after this one.
            consoleDropAnswers();
            continue;
        }
        *value = answer;
        return true;
    }
}

// The prompt for one coordinate, named in promptAddress and promptAxis while it waits.
static bool askCoordinate(char axis, int address, int limit, int* value) {
    promptAddress = address;
    promptAxis = axis;
    const bool answered = askCoordinateUntilValid(axis, address, limit, value);
    promptAddress = 0;
    return answered;
}

bool promptForTargets() {
    statusScreenChanged();
    bool answered = true;
    for (unsigned int i = 0; i < numRobotsToControl && answered; ++i) {
        answered = askCoordinate('X', robotAddress[i], imageWidth, &targetX[i]);
        const int answeredX = targetX[i];
        answered = answered && askCoordinate('Y', robotAddress[i], imageHeight, &targetY[i]);
        const char* source = consoleAnswerSourceName();
        if (answered && source != nullptr && targetX[i] != answeredX) {
            // A point picked elsewhere while Y was asked moves the X answer with it.
            std::printf("target X for robot %d: %d (from %s)\n", robotAddress[i], targetX[i],
                        source);
        }
        if (answered) {
            targetReached[i] = 0;
        }
    }
    // Numbers typed beyond the last question answer nothing, and are never read as keys.
    consoleDropAnswers();
    return answered;
}

void startTargetPeriod() {
    updateTime(&nextStepTime, &nextStepTimeF, &nextStepTime64);
    // A robot that stays halted pauses the new period from its start.
    blindSince64 = nextStepTime64;
    restartTrackingWatch();
}

bool takeRobotList(int* robotAddr, int numRobots) {
    if (numRobots < 1 || numRobots > kMaxRobots) {
        std::printf("cannot control %d robots: the count must lie in 1..%d\n", numRobots,
                    kMaxRobots);
        std::fflush(stdout);
        return false;
    }
    // Positions outside the image the targets are checked against are the tracker's error.
    trackerClient.setImageSize(imageWidth, imageHeight);
    connectToTracker();
    numRobotsToControl = static_cast<unsigned int>(numRobots);
    for (unsigned int i = 0; i < numRobotsToControl; ++i) {
        robotAddress[i] = robotAddr[i];
        initAddress[i] = robotAddr[i];
    }
    return true;
}

bool bindRobotsAndCalibrate() {
    if (!repeatIdentificationUntilBound()) {
        return false;
    }
    pixelToCm = computePixelToCmFactor();
    // The calibration only gives up (with a factor of 0) when the run is to end.
    return !consoleStopRequested();
}

void finishStartup() {
    trackerClient.setNumParticles(static_cast<int>(numRobotsToControl));
    trackerClient.setRadiusPixels(robotDiamPixels / 2.0);
    std::printf("radius=%f\n", trackerClient.radiusPixels);

    // The thresholds hold centimetres until here and pixels from now on.
    lowSpeedThr = lowSpeedThr / pixelToCm;
    highSpeedThr = highSpeedThr / pixelToCm;
    std::printf("low speed thr=%f\n", lowSpeedThr);
    std::printf("high speed thr=%f\n", highSpeedThr);
    speedFactor = static_cast<double>(maxSpeed - baseSpeed) / (highSpeedThr - lowSpeedThr);
    std::printf("speed factor = %f\n", speedFactor);

    if (!callerSetsTargets && !promptForTargets()) {
        return;
    }
    startTargetPeriod();
    updateTime(&controlFreqUpdateTime, &controlFreqUpdateTimeF, &controlFreqUpdateTime64);
    clearTerminal();
    statusScreenChanged();
}

void startPositionController(int* robotAddr, int numRobots) {
    if (takeRobotList(robotAddr, numRobots) && bindRobotsAndCalibrate()) {
        finishStartup();
    }
}

void stopPositionController() {
    CloseTCPConnection();
    trackerConnected = false;
    trackerClosedConnection = false;
}
