// The controller's outputs for people: the four-line status block of one robot slot, drawn in
// place at the top of the console, and the CSV trace (traceFileName), off unless switched on. The
// main loop redraws on every pass; a block identical to the one on screen is not written again
// unless something else has been printed since, and none is written while text below the block
// is held in view for the prompts that follow it. A trace file that cannot be created is reported.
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
static bool screenChanged = true;           // something else was printed since it was drawn
static bool keepingTextBelow = false;       // redraws wait for the next target prompts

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
}

void printOnTerminal(int id) {
    assert(id >= 0 && id < kMaxRobots);
    if (keepingTextBelow) {
        return;
    }
    const int p = particleOfSlot[id];
    char block[kStatusBlockBytes];
    std::snprintf(block, sizeof block,
                  "Robot: id=%4d, address=%4d, x=%6.2f, y=%6.2f, theta=%6.2f, batt=%3d, l=%+3d, "
                  "r=%+3d\r\n"
                  "Target: x=%4d, y=%4d, dist=%7.2f, rotToTarget=%6.2f\r\n"
                  "Controller freq =%3.0f Hz\r\n"
                  "q=quit, space=reinit\r\n",
                  id, robotAddress[id], trackerClient.xCenter[p], trackerClient.yCenter[p],
                  trackerClient.estOrient[p], static_cast<int>(batteryLevel[id]), lspeed[id],
                  rspeed[id], targetX[id], targetY[id], distToTarget[id], rotToTarget[id],
                  controllerFreq);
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
        const int p = particleOfSlot[id];
        std::fprintf(logFile, "%d,%6.2f,%6.2f,%6.2f,%4d,%4d,%7.2f,%6.2f,%+3d,%+3d\n",
                     static_cast<int>(id), trackerClient.xCenter[p], trackerClient.yCenter[p],
                     trackerClient.estOrient[p], targetX[id], targetY[id], distToTarget[id],
                     rotToTarget[id], lspeed[id], rspeed[id]);
    }
}
