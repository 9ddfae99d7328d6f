// The controller's outputs for people: the status block of one robot slot, drawn in place at the
// top of the console, and the CSV trace (traceFileName), off unless switched on. The main loop
// redraws on every turn; a block is formatted only when something it shows has changed, a block
// identical to the one on screen is not written again unless something else has been printed
// since, and none is written while text below the block is held in view for the prompts that
// follow it. The block's four lines gain a line for each thing gone wrong that the operator must
// keep seeing: PARTICLE sentences the tracking client rejected, a trace that cannot be created or
// written; last, while the robot stands halted for want of tracking, a line that says so and for
// how long, and otherwise, while it is neither driving nor arrived, its state with the reason.
// Neither the block nor the view of several robots waits for the terminal: one that does not take
// it now misses that frame and gets the whole of it the next time. The trace is flushed after
// every cycle, so that a
// full disk is found at once and the lines lost can be counted exactly; at the first failed
// write the trace stops, the file keeps only whole lines, and every line it would have held
// from then on counts as lost. Several robots get a view of their own, a line each, cut to the
// terminal's size.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "console/StopSignals.h"
#include "console/Utility.h"
#include "control/ControllerInternal.h"
#include "control/PositionController.h"
#include "control/RobotState.h"
#include "control/TrackerInput.h"

// halted is 1 for a robot that stands halted for want of tracking, with wheels 0.
constexpr const char* kTraceHeader =
    "id,robX,robY,robTheta,targetX,targetY,targetDist,rotToTarget,l,r,halted\n";
// A notice line is padded with blanks to this width, so that it covers whatever stood on its row
// before the block grew by it.
constexpr int kNoticeWidth = 79;

// Wide enough for the widest block: five doubles of up to 309 digits (DBL_MAX) and the rest of
// the text come to under 2 KB.
constexpr size_t kStatusBlockBytes = 4096;
static char shownBlock[kStatusBlockBytes];  // the block on the screen; empty before the first

// Everything the block shows, for telling cheaply whether formatting it again could change
// anything. Compared bit for bit, so that a NaN shown before counts as unchanged.
struct StatusValues {
    double x, y, theta, dist, rot, freq;
    int id, address, battery, l, r, targetX, targetY;
    unsigned int rejected;        // the tracking client's rejected PARTICLE sentences
    unsigned int troubleChanges;  // traceTroubleChanges
    int lostTenths;               // [0.1 s] since the halted robot's last report; -1: not halted
    int connected;                // the tracker connection stands
    int eraseLost;                // the line for the halt is to be erased
    int state, reason, fault;     // robotState and robotSafety
};
static StatusValues shownValues;         // what shownBlock was formatted from
static bool valuesKnown = false;         // shownValues holds the block's values
static bool screenChanged = true;        // something else was printed since it was drawn
static bool keepingTextBelow = false;    // redraws wait for the next target prompts
static bool lostLineShown = false;       // the line under the block says the tracking is lost
constexpr size_t kFleetLineBytes = 512;  // one formatted line, before it is cut to the width
// Every slot's line, the summary, the keys and the escapes, at the widest terminal line kept.
constexpr size_t kFleetBlockBytes = (kMaxRobots + 3) * (kFleetLineBytes + 8);
static char shownFleet[kFleetBlockBytes];
static int shownRows = 0;  // lines of the view last drawn

// What one robot's line of the view shows, and the view's head, compared bit for bit as the
// single block's values are.
struct FleetLineValues {
    double x, y, theta, dist;
    int address, particle, l, r, targetX, targetY, state, lost, reason, fault;
};
struct FleetValues {
    double freq;
    int columns, rows;
    unsigned int robots;
    FleetLineValues line[kMaxRobots];
};
static FleetValues shownFleetValues;  // what shownFleet was formatted from
static bool fleetKnown = false;       // shownFleetValues holds the view's values
static int fleetColumns = 0;          // the terminal's size, asked again after each resize
static int fleetRows = 0;

// ---- What went wrong with the trace; reset when a trace is switched on ----
constexpr size_t kTroubleBytes = 256;
static char traceTrouble[kTroubleBytes];  // why the trace is not complete; empty while it is
static bool traceCreated;                 // the file was opened: the trouble came from writing
static bool traceCloseFailed;             // only closing failed; the lines lost are unknown
static unsigned long traceLinesPending;   // lines handed to the stream since its last flush
static unsigned long traceLinesLost;      // lines of the trace that are not in the file
static off_t traceBytesHanded;            // [bytes] handed to the stream, the header included
static off_t traceBytesOnDisk;            // [bytes] of them in the file at the last flush
static char traceReport[kTroubleBytes + 64];
// Counts the changes of traceTrouble and traceCreated, which the block shows.
static unsigned int traceTroubleChanges;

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
    fleetKnown = false;
    shownFleet[0] = '\0';
    shownRows = 0;
    screenChanged = true;
    keepingTextBelow = false;
    lostLineShown = false;
}

// The slot's state as shown: the word, and the reason for a state other than driving and arrived,
// e.g. "halted (link silent)".
static std::string stateText(int id) {
    std::string text = robotStateName(robotState[id]);
    if (robotState[id] != kRobotDriving && robotState[id] != kRobotArrived) {
        text += std::string(" (") + stateReasonText(robotSafety[id]) + ")";
    }
    return text;
}

// Appends one notice line, padded to kNoticeWidth, to the block of size bytes at block.
static void appendNotice(char* block, size_t size, const char* text) {
    const size_t used = std::strlen(block);
    std::snprintf(block + used, size - used, "%-*s\r\n", kNoticeWidth, text);
}

// The block's text for these values into block, of size bytes.
static void formatBlock(const StatusValues& v, char* block, size_t size) {
    std::snprintf(block, size,
                  "Robot: id=%4d, address=%4d, x=%6.2f, y=%6.2f, theta=%6.2f, batt=%3d, l=%+3d, "
                  "r=%+3d\r\n"
                  "Target: x=%4d, y=%4d, dist=%7.2f, rotToTarget=%6.2f\r\n"
                  "Controller freq =%3.0f Hz\r\n"
                  "q=quit, space=reinit\r\n",
                  v.id, v.address, v.x, v.y, v.theta, v.battery, v.l, v.r, v.targetX, v.targetY,
                  v.dist, v.rot, v.freq);
    char notice[kTroubleBytes + 64];
    if (v.rejected > 0) {
        std::snprintf(notice, sizeof notice,
                      "tracker: %u PARTICLE sentences rejected (bad id, or position not in the "
                      "image)",
                      v.rejected);
        appendNotice(block, size, notice);
    }
    if (traceTrouble[0] != '\0') {
        std::snprintf(notice, sizeof notice, "trace: %s; %s", traceTrouble,
                      traceCreated ? "the trace stops here" : "no trace is written");
        appendNotice(block, size, notice);
    }
    if (v.lostTenths >= 0) {
        std::snprintf(notice, sizeof notice, "TRACKING LOST %d.%d s: robot halted%s (q quits)",
                      v.lostTenths / 10, v.lostTenths % 10,
                      v.connected != 0 ? "" : ", connecting to the tracker again");
        appendNotice(block, size, notice);
    } else if (v.eraseLost != 0) {
        // Once, when the robot drives again: blanks over the row the line stood on.
        appendNotice(block, size, "");
    }
    // Otherwise the robot's state, while it is neither driving nor arrived: what holds it and why.
    if (v.lostTenths < 0 && v.state != kRobotDriving && v.state != kRobotArrived) {
        std::snprintf(notice, sizeof notice, "state: %s", stateText(v.id).c_str());
        appendNotice(block, size, notice);
    }
}

void printOnTerminal(int id) {
    assert(id >= 0 && id < kMaxRobots);
    if (keepingTextBelow) {
        return;
    }
    const int p = particleOfSlot[id];
    StatusValues values;
    // Zeroed first, padding included, so that the values compare as bytes.
    std::memset(&values, 0, sizeof values);
    values.x = trackerClient.xCenter[p];
    values.y = trackerClient.yCenter[p];
    values.theta = trackerClient.estOrient[p];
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
    values.rejected = trackerClient.mRejectedParticles;
    values.troubleChanges = traceTroubleChanges;
    values.state = static_cast<int>(robotState[id]);
    values.reason = static_cast<int>(robotSafety[id].reason);
    values.fault = static_cast<int>(robotSafety[id].fault);
    values.lostTenths =
        trackingLost[id] == 1
            ? static_cast<int>(diffTimeMilliseconds(lastReportTime64[id], currTime64) / 100)
            : -1;
    values.connected = trackerConnected ? 1 : 0;
    values.eraseLost = trackingLost[id] == 0 && lostLineShown ? 1 : 0;
    const bool sameValues = valuesKnown && std::memcmp(&values, &shownValues, sizeof values) == 0;
    if (!screenChanged && sameValues) {
        return;
    }
    char block[kStatusBlockBytes];
    if (sameValues) {
        std::strcpy(block, shownBlock);
    } else {
        formatBlock(values, block, sizeof block);
    }
    if (screenChanged || std::strcmp(block, shownBlock) != 0) {
        if (!writeAtWithoutWaiting(0, 0, block)) {
            // Nothing or a part reached the screen: the next call draws the whole block again.
            screenChanged = true;
            return;
        }
        std::strcpy(shownBlock, block);
        screenChanged = false;
        lostLineShown = trackingLost[id] == 1;
    }
    shownValues = values;
    valuesKnown = true;
}

// ---- The view of several robots ----

constexpr int kDefaultColumns = 100;
constexpr int kDefaultRows = 40;

// The terminal's size, or 100 x 40 when standard output is not a terminal.
static void terminalSize(int* columns, int* rows) {
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        *columns = ws.ws_col;
        *rows = ws.ws_row;
    } else {
        *columns = kDefaultColumns;
        *rows = kDefaultRows;
    }
}

// Appends line, cut to columns - 1 characters (the last column would wrap on some terminals),
// and an erase of what an earlier, longer line left to its right.
static void appendLine(char* block, size_t* used, const char* line, int columns) {
    const size_t width = columns > 1 ? static_cast<size_t>(columns - 1) : 1;
    size_t n = std::strlen(line);
    if (n > width) {
        n = width;
    }
    if (n > kFleetLineBytes) {
        n = kFleetLineBytes;
    }
    std::memcpy(block + *used, line, n);
    *used += n;
    const char tail[] = "\033[K\r\n";
    std::memcpy(block + *used, tail, sizeof tail - 1);
    *used += sizeof tail - 1;
    block[*used] = '\0';
}

char* appendWholeNumber(char* out, int value, int width, bool showPlus) {
    char digits[16];
    int n = 0;
    long long magnitude = value < 0 ? -static_cast<long long>(value) : value;
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude > 0);
    const bool sign = value < 0 || showPlus;
    for (int pad = width - n - (sign ? 1 : 0); pad > 0; --pad) {
        *out++ = ' ';
    }
    if (sign) {
        *out++ = value < 0 ? '-' : '+';
    }
    while (n > 0) {
        *out++ = digits[--n];
    }
    return out;
}

char* appendTwoDecimals(char* out, double value, int width) {
    // Below 1e9 the product with 100 is off by far less than 1e-4 of a unit, so unless its
    // fraction lies that close to one half (or is one half: printf rounds the exact value, ties
    // to even) it rounds as the exact value does. Those, and what is not finite, go to printf.
    const double magnitude = std::fabs(value);
    const double hundredths = magnitude * 100.0;
    const double whole = std::floor(hundredths);
    const double fraction = hundredths - whole;
    if (!(magnitude < 1e9) || std::fabs(fraction - 0.5) < 1e-4) {
        // DBL_MAX takes 312 characters.
        char text[400];
        const int n = std::snprintf(text, sizeof text, "%*.2f", width, value);
        const size_t length = std::min(static_cast<size_t>(n > 0 ? n : 0), sizeof text - 1);
        std::memcpy(out, text, length);
        return out + length;
    }
    unsigned long long rounded =
        static_cast<unsigned long long>(whole) + (fraction > 0.5 ? 1ULL : 0ULL);
    char digits[24];
    int n = 0;
    digits[n++] = static_cast<char>('0' + rounded % 10);
    rounded /= 10;
    digits[n++] = static_cast<char>('0' + rounded % 10);
    rounded /= 10;
    digits[n++] = '.';
    do {
        digits[n++] = static_cast<char>('0' + rounded % 10);
        rounded /= 10;
    } while (rounded > 0);
    const bool negative = std::signbit(value);
    for (int pad = width - n - (negative ? 1 : 0); pad > 0; --pad) {
        *out++ = ' ';
    }
    if (negative) {
        *out++ = '-';
    }
    while (n > 0) {
        *out++ = digits[--n];
    }
    return out;
}

// The line of slot i, as "%5d %4d  %7.2f %7.2f %6.2f  %+4d %+4d  %4d,%4d  %7.2f  %s" would write
// it, cut to kFleetLineBytes - 1 characters. The labels are in the heading only, so that the
// state and its reason fit a line of 100 columns.
static void formatRobotLine(unsigned int i, char* line) {
    const int p = particleOfSlot[i];
    // Room for four doubles of the widest kind and the rest.
    char wide[2048];
    char* out = wide;
    auto text = [&out](const char* t) {
        const size_t n = std::strlen(t);
        std::memcpy(out, t, n);
        out += n;
    };
    out = appendWholeNumber(out, robotAddress[i], 5, false);
    text(" ");
    out = appendWholeNumber(out, p, 4, false);
    text("  ");
    out = appendTwoDecimals(out, trackerClient.xCenter[p], 7);
    text(" ");
    out = appendTwoDecimals(out, trackerClient.yCenter[p], 7);
    text(" ");
    out = appendTwoDecimals(out, trackerClient.estOrient[p], 6);
    text("  ");
    out = appendWholeNumber(out, lspeed[i], 4, true);
    text(" ");
    out = appendWholeNumber(out, rspeed[i], 4, true);
    text("  ");
    out = appendWholeNumber(out, targetX[i], 4, false);
    text(",");
    out = appendWholeNumber(out, targetY[i], 4, false);
    text("  ");
    out = appendTwoDecimals(out, distToTarget[i], 7);
    text("  ");
    std::snprintf(
        out, sizeof wide - static_cast<size_t>(out - wide), "%s",
        trackingLost[i] == 1 ? "halted: no tracking" : stateText(static_cast<int>(i)).c_str());
    const size_t length = std::min(std::strlen(wide), kFleetLineBytes - 1);
    std::memcpy(line, wide, length);
    line[length] = '\0';
}

void printFleetOnTerminal() {
    if (keepingTextBelow) {
        return;
    }
    if (consoleTerminalResized() || fleetColumns == 0) {
        if (fleetColumns != 0) {
            clearTerminal();
            screenChanged = true;
        }
        terminalSize(&fleetColumns, &fleetRows);
    }
    const int columns = fleetColumns;
    const int rows = fleetRows;
    const unsigned int n = numRobotsToControl;
    // Formatting a hundred lines on every turn of the loop would cost more than the turn.
    static FleetValues values;
    std::memset(&values, 0, sizeof values);
    values.freq = controllerFreq;
    values.columns = columns;
    values.rows = rows;
    values.robots = n;
    for (unsigned int i = 0; i < n; ++i) {
        const int p = particleOfSlot[i];
        FleetLineValues& v = values.line[i];
        v.x = trackerClient.xCenter[p];
        v.y = trackerClient.yCenter[p];
        v.theta = trackerClient.estOrient[p];
        v.dist = distToTarget[i];
        v.address = robotAddress[i];
        v.particle = p;
        v.l = lspeed[i];
        v.r = rspeed[i];
        v.targetX = targetX[i];
        v.targetY = targetY[i];
        v.state = static_cast<int>(robotState[i]);
        v.lost = trackingLost[i];
        v.reason = static_cast<int>(robotSafety[i].reason);
        v.fault = static_cast<int>(robotSafety[i].fault);
    }
    const bool sameValues =
        fleetKnown && std::memcmp(&values, &shownFleetValues, sizeof values) == 0;
    if (sameValues && !screenChanged) {
        return;
    }
    if (sameValues) {
        screenChanged = !writeAtWithoutWaiting(0, 0, shownFleet);
        return;
    }
    shownFleetValues = values;
    fleetKnown = true;
    unsigned int arrived = 0;
    for (unsigned int i = 0; i < n; ++i) {
        arrived += robotState[i] == kRobotArrived ? 1 : 0;
    }

    static char block[kFleetBlockBytes];
    size_t used = 0;
    char line[kFleetLineBytes];
    std::snprintf(line, sizeof line, "Robots: %u, arrived: %u, tracker %3.0f Hz", n, arrived,
                  controllerFreq);
    appendLine(block, &used, line, columns);
    // Labels only in the heading, so that the state and its reason fit a line of 100 columns.
    std::snprintf(line, sizeof line, "%5s %4s  %7s %7s %6s  %4s %4s  %9s  %7s  %s", "addr", "part",
                  "x", "y", "theta", "l", "r", "target", "dist", "state");
    appendLine(block, &used, line, columns);
    // The summary, the heading and the keys take three rows; one more stays free for the
    // cursor, so that the screen never scrolls.
    const int forRobots = rows - 4 > 1 ? rows - 4 : 1;
    const unsigned int shown =
        n <= static_cast<unsigned int>(forRobots) ? n : static_cast<unsigned int>(forRobots - 1);
    for (unsigned int i = 0; i < shown; ++i) {
        formatRobotLine(i, line);
        appendLine(block, &used, line, columns);
    }
    if (shown < n) {
        std::snprintf(line, sizeof line, "+%u more", n - shown);
        appendLine(block, &used, line, columns);
    }
    appendLine(block, &used, "q=quit, space=reinit", columns);
    const int drawnRows = static_cast<int>(shown + (shown < n ? 1 : 0) + 3);

    if (!screenChanged && std::strcmp(block, shownFleet) == 0) {
        return;
    }
    // A view shorter than the last one leaves its old lines below; erase them.
    if (drawnRows < shownRows) {
        std::snprintf(block + used, sizeof block - used, "\033[J");
    }
    if (!writeAtWithoutWaiting(0, 0, block)) {
        // Nothing or a part reached the screen: the next call formats and draws it again.
        fleetKnown = false;
        screenChanged = true;
        return;
    }
    std::strcpy(shownFleet, block);
    shownRows = drawnRows;
    screenChanged = false;
}

// Ends a trace whose write failed: records why and the lines lost with it, closes the stream
// (what it still holds is given up) and cuts the file back to the lines that were whole on the
// disk, so that it never ends in part of a line. A file that cannot be cut (/dev/full) stays.
static void abandonTrace(int error) {
    std::snprintf(traceTrouble, sizeof traceTrouble, "cannot write %s: %s", traceFileName,
                  std::strerror(error != 0 ? error : EIO));
    ++traceTroubleChanges;
    traceLinesLost += traceLinesPending;
    traceLinesPending = 0;
    const int fd = dup(fileno(logFile));
    std::fclose(logFile);
    logFile = nullptr;
    if (fd >= 0) {
        if (ftruncate(fd, traceBytesOnDisk) != 0) {
            // Not a file that can be cut; what is in it stays.
        }
        close(fd);
    }
}

// Puts what the stream holds into the file; false, with the trace abandoned, when that fails.
static bool flushTrace() {
    errno = 0;
    if (std::fflush(logFile) != 0 || std::ferror(logFile) != 0) {
        abandonTrace(errno);
        return false;
    }
    traceLinesPending = 0;
    traceBytesOnDisk = traceBytesHanded;
    return true;
}

// Counts bytes handed to the stream.
static void countHanded(size_t bytes) {
    traceBytesHanded += static_cast<off_t>(bytes);
}

void enableDebugToFile() {
    if (printToFileFlag == 1) {
        return;
    }
    traceTrouble[0] = '\0';
    traceLinesPending = 0;
    traceLinesLost = 0;
    traceBytesHanded = 0;
    traceBytesOnDisk = 0;
    traceCreated = false;
    traceCloseFailed = false;
    ++traceTroubleChanges;
    logFile = std::fopen(traceFileName, "w");
    if (logFile == nullptr) {
        std::snprintf(traceTrouble, sizeof traceTrouble, "cannot create %s: %s", traceFileName,
                      std::strerror(errno));
        return;
    }
    traceCreated = true;
    printToFileFlag = 1;
    std::fputs(kTraceHeader, logFile);
    countHanded(std::strlen(kTraceHeader));
    // A file that takes nothing (a full disk) is found before the first cycle.
    flushTrace();
}

void disableDebugToFile() {
    printToFileFlag = 0;
    if (logFile == nullptr) {
        return;
    }
    if (!flushTrace()) {
        return;
    }
    // Closing can still fail where the file system reports a write only then; which lines that
    // cost is not known.
    errno = 0;
    if (std::fclose(logFile) != 0) {
        std::snprintf(traceTrouble, sizeof traceTrouble, "cannot close %s: %s", traceFileName,
                      std::strerror(errno != 0 ? errno : EIO));
        ++traceTroubleChanges;
        traceCloseFailed = true;
    }
    logFile = nullptr;
}

void printDebugToFile() {
    if (logFile == nullptr) {
        // The trace was abandoned: every line it would hold is lost.
        assert(traceTrouble[0] != '\0');
        traceLinesLost += numRobotsToControl;
        return;
    }
    for (unsigned int id = 0; id < numRobotsToControl; ++id) {
        const int p = particleOfSlot[id];
        const int n = std::fprintf(
            logFile, "%d,%6.2f,%6.2f,%6.2f,%4d,%4d,%7.2f,%6.2f,%+3d,%+3d,%d\n",
            static_cast<int>(id), trackerClient.xCenter[p], trackerClient.yCenter[p],
            trackerClient.estOrient[p], targetX[id], targetY[id], distToTarget[id], rotToTarget[id],
            lspeed[id], rspeed[id], static_cast<int>(trackingLost[id]));
        // A failed write leaves the stream in error, which the flush below finds.
        countHanded(n > 0 ? static_cast<size_t>(n) : 0);
        ++traceLinesPending;
    }
    flushTrace();
}

const char* traceTroubleAtExit() {
    if (traceTrouble[0] == '\0') {
        return nullptr;
    }
    if (traceCloseFailed) {
        std::snprintf(traceReport, sizeof traceReport, "the trace may be incomplete: %s",
                      traceTrouble);
    } else if (traceCreated) {
        std::snprintf(traceReport, sizeof traceReport,
                      "the trace is incomplete: %s; %lu lines lost", traceTrouble, traceLinesLost);
    } else {
        std::snprintf(traceReport, sizeof traceReport, "no trace written: %s", traceTrouble);
    }
    return traceReport;
}
