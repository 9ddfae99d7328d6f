// The controller's outputs for people: the four-line status block of one robot slot, drawn in
// place at the top of the console with a fifth line while the robot stands halted for want of
// tracking, and the CSV trace "logFile.csv", off unless switched on. The main loop redraws on
// every pass; a block identical to the one on screen is not written again unless something else
// has been printed since, and none is written while text below the block is held in view for the
// prompts that follow it. The block never waits for the terminal: a terminal that does not take
// it now misses that frame and gets the whole block the next time. A trace file that cannot be
// created is reported.
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "console/Utility.h"
#include "control/ControllerInternal.h"
#include "control/PositionController.h"
#include "control/TrackerInput.h"

constexpr const char* kTraceFileName = "logFile.csv";
// halted is 1 for a robot that stands halted for want of tracking, with wheels 0.
constexpr const char* kTraceHeader =
    "id,robX,robY,robTheta,targetX,targetY,targetDist,rotToTarget,l,r,halted\n";

// Wide enough for the widest block: five doubles of up to 309 digits (DBL_MAX) and the rest of
// the text come to under 2 KB.
constexpr size_t kStatusBlockBytes = 4096;
static char shownBlock[kStatusBlockBytes];  // the block on the screen; empty before the first
static bool screenChanged = true;           // something else was printed since it was drawn
static bool keepingTextBelow = false;       // redraws wait for the next target prompts
static bool lostLineShown = false;          // the line under the block says the tracking is lost

void statusScreenChanged() {
    screenChanged = true;
}

void eraseOldAnswers() {
    if (!keepingTextBelow) {
        clearBelowCursor();
    }
    keepingTextBelow = false;
}

void keepTextBelowStatus() {
    keepingTextBelow = true;
}

void resetStatusDisplay() {
    shownBlock[0] = '\0';
    screenChanged = true;
    keepingTextBelow = false;
    lostLineShown = false;
}

// The fifth line while slot id stands halted, with the time since its particle was last reported
// in tenths of a second; it erases what a longer one before it left. When the robot drives again,
// the erase alone, once.
static void appendLostLine(int id, char* block, std::size_t size) {
    const std::size_t used = std::strlen(block);
    if (trackingLost[id] == 1) {
        const ULONGLONG tenths = diffTimeMilliseconds(lastReportTime64[id], currTime64) / 100;
        std::snprintf(block + used, size - used,
                      "TRACKING LOST %llu.%llu s: robot halted%s (q quits)\033[K\r\n", tenths / 10,
                      tenths % 10, trackerConnected ? "" : ", connecting to the tracker again");
    } else if (lostLineShown) {
        std::snprintf(block + used, size - used, "\033[K");
    }
}

void printOnTerminal(int id) {
    assert(id >= 0 && id < kMaxRobots);
    if (keepingTextBelow) {
        return;
    }
    char block[kStatusBlockBytes];
    std::snprintf(block, sizeof block,
                  "Robot: id=%4d, address=%4d, x=%6.2f, y=%6.2f, theta=%6.2f, batt=%3d, l=%+3d, "
                  "r=%+3d\r\n"
                  "Target: x=%4d, y=%4d, dist=%7.2f, rotToTarget=%6.2f\r\n"
                  "Controller freq =%3.0f Hz\r\n"
                  "q=quit, space=reinit\r\n",
                  id, robotAddress[id], trackerClient.xCenter[id], trackerClient.yCenter[id],
                  trackerClient.estOrient[id], static_cast<int>(batteryLevel[id]), lspeed[id],
                  rspeed[id], targetX[id], targetY[id], distToTarget[id], rotToTarget[id],
                  controllerFreq);
    appendLostLine(id, block, sizeof block);
    if (!screenChanged && std::strcmp(block, shownBlock) == 0) {
        return;
    }
    if (!writeAtWithoutWaiting(0, 0, block)) {
        // Nothing or a part reached the screen: the next call draws the whole block again.
        screenChanged = true;
        return;
    }
    std::strcpy(shownBlock, block);
    screenChanged = false;
    lostLineShown = trackingLost[id] == 1;
}

void enableDebugToFile() {
    if (printToFileFlag == 1) {
        return;
    }
    logFile = std::fopen(kTraceFileName, "w");
    if (logFile == nullptr) {
        std::printf("cannot create %s: %s; the trace stays off\n", kTraceFileName,
                    std::strerror(errno));
        std::fflush(stdout);
        statusScreenChanged();
        return;
    }
    std::fputs(kTraceHeader, logFile);
    printToFileFlag = 1;
}

void disableDebugToFile() {
    printToFileFlag = 0;
    if (logFile != nullptr) {
        std::fclose(logFile);
        logFile = nullptr;
    }
}

void printDebugToFile() {
    assert(logFile != nullptr);
    for (unsigned int id = 0; id < numRobotsToControl; ++id) {
        std::fprintf(logFile, "%d,%6.2f,%6.2f,%6.2f,%4d,%4d,%7.2f,%6.2f,%+3d,%+3d,%d\n",
                     static_cast<int>(id), trackerClient.xCenter[id], trackerClient.yCenter[id],
                     trackerClient.estOrient[id], targetX[id], targetY[id], distToTarget[id],
                     rotToTarget[id], lspeed[id], rspeed[id], static_cast<int>(trackingLost[id]));
    }
}
