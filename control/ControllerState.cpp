// Every module-level variable of the position controller, defined once with its initial value,
// and the reset that puts them all back to those values. Variables without one start at zero
// through static initialisation, the tracking client's tables included; the per-robot tables
// hold 100 entries whatever the robot count.
#include <cstring>
#include <new>

#include "control/ControllerInternal.h"
#include "control/PositionController.h"
#include "control/RobotState.h"
#include "control/TrackerInput.h"
#include "tracker/NetworkConnection.h"

// ---- Per-robot tables ----
int robotAddress[kMaxRobots];
int initAddress[kMaxRobots];
int targetX[kMaxRobots], targetY[kMaxRobots];
unsigned char targetReached[kMaxRobots];
unsigned char targetNotReachedCount[kMaxRobots];
int lspeed[kMaxRobots], rspeed[kMaxRobots];
int redLed[kMaxRobots];
unsigned int proxValue[kMaxRobots][kProximitySensors];
unsigned int batteryLevel[kMaxRobots];
int robTheta[kMaxRobots];
int robThetaPrev[kMaxRobots];
int robThetaDiff[kMaxRobots];
unsigned int estOrientConfCounter[kMaxRobots];
double filteredTheta[kMaxRobots];
double rotToTarget[kMaxRobots];
double rotToTargetPrev[kMaxRobots];
double distToTarget[kMaxRobots];

// Evaluated at compile time for the definition below, so the map is in place before any
// constructor runs at startup; resetControllerState calls it again at run time.
static constexpr std::array<int, kMaxRobots> identityMap() {
    // The braces matter: before C++20 a constexpr function may not declare a variable without
    // initialising it.
    std::array<int, kMaxRobots> map{};
    for (int i = 0; i < kMaxRobots; ++i) {
        map[i] = i;
    }
    return map;
}
// Slot i starts on particle id i, slot 3 on id 3. Left to static zeroing, every slot would start
// on particle 0.
std::array<int, kMaxRobots> particleOfSlot = identityMap();

// ---- Scalars ----
unsigned int numRobotsToControl;
// The tracking client reads the time through the console's clock, so that a test's clock paces
// its lines for unknown sentences as well.
static std::int64_t trackerClockMs() {
    // updateTime takes all three forms of the time; only the 64-bit count is used here.
    SYSTEMTIME time;
    FILETIME timeF;
    ULONGLONG time64;
    updateTime(&time, &timeF, &time64);
    // The division drops the remainder: 25,009,999 counts give 2500 ms.
    return static_cast<std::int64_t>(time64 / 10000);  // 100-ns counts to [ms]
}
MyTrackerClient trackerClient(trackerClockMs);
double pixelToCm;
double robotDiamPixels;
double speedFactor;
int desiredSpeed;
double angleToTarget;
unsigned char targetReachedCount;
unsigned char allRobsReachDestFirstTime;
unsigned char identifyRobotParticlesFlag;
double controllerFreq;
int imageWidth = kDefaultImageWidth;
int imageHeight = kDefaultImageHeight;
int promptAddress;
char promptAxis = 'X';

// ---- Tuning values ----
double targetDistThr = kDefaultTargetDistThr;
int maxSpeed = kDefaultMaxSpeed;
int baseSpeed = kDefaultBaseSpeed;
double lowSpeedThr = kDefaultLowSpeedThr;
double highSpeedThr = kDefaultHighSpeedThr;
double kRotInit = kDefaultKRotInit;
double kRot = kDefaultKRot;
double rotDiffThr = kDefaultRotDiffThr;
double lowRotationThr = kDefaultLowRotationThr;
double estOrientConfNeed = kDefaultEstOrientConfNeed;
double pixelDistSumThr = kDefaultPixelDistSumThr;
int staleMs = kDefaultStaleMs;

// ---- Tracker input ----
char server_reply[kServerReplyBytes];
int recv_size;
// Only the pointer is kept, so a host name set here must stay alive as long as it is used; the
// reset points back to the default and frees nothing.
const char* trackerHost = kDefaultTrackerHost;
int trackerPort = kDefaultTrackerPort;
bool trackerConnected;
bool trackerClosedConnection;

// ---- Clocks ----
SYSTEMTIME nextStepTime;
FILETIME nextStepTimeF;
ULONGLONG nextStepTime64;
// Each clock is a triple of the types updateTime takes. In the 64-bit form a millisecond is 10,000
// counts, so a limit in [ms] has to be scaled before it is compared with a difference of two such
// times.
SYSTEMTIME currTime;
FILETIME currTimeF;
ULONGLONG currTime64;
SYSTEMTIME controlFreqUpdateTime;
FILETIME controlFreqUpdateTimeF;
ULONGLONG controlFreqUpdateTime64;

// ---- Tracking loss ----
unsigned int seenReportCount[kMaxRobots];
ULONGLONG lastReportTime64[kMaxRobots];
ULONGLONG lastWatchTime64;
unsigned char trackingLost[kMaxRobots];
ULONGLONG blindSince64;
ULONGLONG lastTraceTime64;
ULONGLONG lastConnectAttempt64;
ULONGLONG pausedSince64;
bool closeHalted;

// ---- Targets set by the caller ----
bool callerSetsTargets;
bool robotHeld[kMaxRobots];
ULONGLONG robotPeriodStart64[kMaxRobots];

// ---- Trace file ----
unsigned char printToFileFlag;
FILE* logFile;
const char* traceFileName = kDefaultTraceFile;

// ---- Reset ----

template <typename T, std::size_t N>
static void zero(T (&table)[N]) {
    // The parameter is a reference to the array, so sizeof gives the whole table and not the size
    // of a pointer. For proxValue, T is itself a row of kProximitySensors values, and all rows are
    // cleared in one call. Zero bytes also read as 0.0 in the tables of doubles.
    std::memset(table, 0, sizeof table);
}

// The starting values stand twice, in the definitions above and here, and the two must change
// together. A variable added above needs its line here as well, or its value carries over from one
// run into the next.
void resetControllerState() {
    // Has to come before logFile is set to nullptr further down, since after that the handle of an
    // open trace could no longer be reached.
    disableDebugToFile();
    CloseTCPConnection();
    trackerConnected = false;
    trackerClosedConnection = false;
    trackerHost = kDefaultTrackerHost;
    trackerPort = kDefaultTrackerPort;

    // Whole tables are cleared, not just the slots in use, so a later run with more robots finds
    // no old values in the higher slots.
    zero(robotAddress);
    zero(initAddress);
    zero(targetX);
    zero(targetY);
    zero(targetReached);
    zero(targetNotReachedCount);
    zero(lspeed);
    zero(rspeed);
    zero(redLed);
    zero(proxValue);
    zero(batteryLevel);
    zero(robTheta);
    zero(robThetaPrev);
    zero(robThetaDiff);
    zero(estOrientConfCounter);
    zero(filteredTheta);
    zero(rotToTarget);
    zero(rotToTargetPrev);
    zero(distToTarget);
    // zero() accepts built-in arrays only, and this std::array must return to the identity map,
    // not to zeros.
    particleOfSlot = identityMap();
    resetRobotStates();
    resetSafetyWatches();

    numRobotsToControl = 0;
    promptAddress = 0;
    promptAxis = 'X';
    // The constructor zeroes every table of the client and its codec's state; the destructor
    // frees the message the codec keeps.
    trackerClient.~MyTrackerClient();
    new (&trackerClient) MyTrackerClient();
    pixelToCm = 0.0;
    robotDiamPixels = 0.0;
    speedFactor = 0.0;
    desiredSpeed = 0;
    angleToTarget = 0.0;
    targetReachedCount = 0;
    allRobsReachDestFirstTime = 0;
    identifyRobotParticlesFlag = 0;
    controllerFreq = 0.0;
    imageWidth = kDefaultImageWidth;
    imageHeight = kDefaultImageHeight;

    // Undoes whatever tuning the last run was given, so the next one starts from the defaults.
    targetDistThr = kDefaultTargetDistThr;
    maxSpeed = kDefaultMaxSpeed;
    baseSpeed = kDefaultBaseSpeed;
    lowSpeedThr = kDefaultLowSpeedThr;
    highSpeedThr = kDefaultHighSpeedThr;
    kRotInit = kDefaultKRotInit;
    kRot = kDefaultKRot;
    rotDiffThr = kDefaultRotDiffThr;
    lowRotationThr = kDefaultLowRotationThr;
    estOrientConfNeed = kDefaultEstOrientConfNeed;
    pixelDistSumThr = kDefaultPixelDistSumThr;
    staleMs = kDefaultStaleMs;

    zero(seenReportCount);
    zero(lastReportTime64);
    lastWatchTime64 = 0;
    zero(trackingLost);
    blindSince64 = 0;
    lastTraceTime64 = 0;
    lastConnectAttempt64 = 0;
    pausedSince64 = 0;
    closeHalted = false;

    // The buffer and its byte count are cleared together, so nothing received earlier can pass for
    // new input.
    zero(server_reply);
    recv_size = 0;

    // Empty braces set every field to zero, as static initialisation did. The month is then 0,
    // which is no calendar date, so these hold no usable time until they are set again.
    nextStepTime = SYSTEMTIME{};
    nextStepTimeF = FILETIME{};
    nextStepTime64 = 0;
    currTime = SYSTEMTIME{};
    currTimeF = FILETIME{};
    currTime64 = 0;
    controlFreqUpdateTime = SYSTEMTIME{};
    controlFreqUpdateTimeF = FILETIME{};
    controlFreqUpdateTime64 = 0;

    callerSetsTargets = false;
    zero(robotHeld);
    zero(robotPeriodStart64);

    printToFileFlag = 0;
    logFile = nullptr;
    traceFileName = kDefaultTraceFile;
    resetStatusDisplay();
}
