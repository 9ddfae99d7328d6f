// The controller's outputs for people: the four-line status block of one robot slot, drawn in
// place at the top of the console, and the CSV trace (traceFileName), off unless switched on. The
// main loop redraws on every turn; the block is formatted only when a value it shows has changed,
// it is not written again when its text has not changed, unless something else has been printed
// since, and none is written while text below the block is held in view for the prompts that
// follow it. A trace file that cannot be created is reported.
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "console/Utility.h"
#include "control/ControllerInternal.h"
#include "control/PositionController.h"

constexpr const char* kTraceHeader =
    "id,robX,robY,robTheta,targetX,targetY,targetDist,rotToTarget,l,r\n";

// Wide enough for the widest block: five doubles of up to 309 digits (DBL_MAX) and the rest of
// the text come to under 2 KB.
constexpr size_t kStatusBlockBytes = 4096;
static char shownBlock[kStatusBlockBytes];  // the block on the screen; empty before the first

// Every value the block shows, for telling cheaply whether formatting it again could change
// anything. Compared bit for bit, so that a NaN shown before counts as unchanged.
struct StatusValues {
    double x, y, theta, dist, rot, freq;
    int id, address, battery, l, r, targetX, targetY;
};
static StatusValues shownValues;       // what shownBlock was formatted from
static bool valuesKnown = false;       // shownValues holds the block's values
static bool screenChanged = true;      // something else was printed since it was drawn
static bool keepingTextBelow = false;  // redraws wait for the next target prompts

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
    valuesKnown = false;
    screenChanged = true;
    keepingTextBelow = false;
}

void printOnTerminal(int id) {
    assert(id >= 0 && id < kMaxRobots);
    if (keepingTextBelow) {
        return;
    }
    StatusValues values;
    // Zeroed first, padding included, so that the values compare as bytes.
    std::memset(&values, 0, sizeof values);
    values.x = trackerClient.xCenter[id];
    values.y = trackerClient.yCenter[id];
    values.theta = trackerClient.estOrient[id];
    values.dist = distToTarget[id];
    values.rot = rotToTarget[id];
    values.freq = controllerFreq;
    values.id = id;
    values.address = robotAddress[id];
    values.battery = static_cast<int>(batteryLevel[id]);
    values.l = lspeed[id];
    values.r = rspeed[id];
    values.targetX = targetX[id];
    values.targetY = targetY[id];
    const bool sameValues = valuesKnown && std::memcmp(&values, &shownValues, sizeof values) == 0;
    if (!screenChanged && sameValues) {
        return;
    }
    char block[kStatusBlockBytes];
    if (sameValues) {
        std::strcpy(block, shownBlock);
    } else {
        std::snprintf(block, sizeof block,
                      "Robot: id=%4d, address=%4d, x=%6.2f, y=%6.2f, theta=%6.2f, batt=%3d, "
                      "l=%+3d, r=%+3d\r\n"
                      "Target: x=%4d, y=%4d, dist=%7.2f, rotToTarget=%6.2f\r\n"
                      "Controller freq =%3.0f Hz\r\n"
                      "q=quit, space=reinit\r\n",
                      values.id, values.address, values.x, values.y, values.theta, values.battery,
                      values.l, values.r, values.targetX, values.targetY, values.dist, values.rot,
                      values.freq);
        shownValues = values;
        valuesKnown = true;
    }
    if (!screenChanged && std::strcmp(block, shownBlock) == 0) {
        return;
    }
    curPos(0, 0);
    std::fputs(block, stdout);
    std::fflush(stdout);
    std::strcpy(shownBlock, block);
    screenChanged = false;
}

void enableDebugToFile() {
    if (printToFileFlag == 1) {
        return;
    }
    logFile = std::fopen(traceFileName, "w");
    if (logFile == nullptr) {
        std::printf("cannot create %s: %s; the trace stays off\n", traceFileName,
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
        std::fprintf(logFile, "%d,%6.2f,%6.2f,%6.2f,%4d,%4d,%7.2f,%6.2f,%+3d,%+3d\n",
                     static_cast<int>(id), trackerClient.xCenter[id], trackerClient.yCenter[id],
                     trackerClient.estOrient[id], targetX[id], targetY[id], distToTarget[id],
                     rotToTarget[id], lspeed[id], rspeed[id]);
    }
}
