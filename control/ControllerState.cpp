// Every module-level variable of the position controller, defined once with its initial value.
// Variables without one start at zero through static initialisation, the tracking client's
// tables included; the per-robot tables hold 100 entries whatever the robot count.
#include "control/ControllerInternal.h"
#include "control/PositionController.h"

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

// ---- Scalars ----
unsigned int numRobotsToControl;
// The tracking client reads the time through the console's clock, so that a test's clock paces
// its lines for unknown sentences as well.
static std::int64_t trackerClockMs() {
    SYSTEMTIME time;
    FILETIME timeF;
    ULONGLONG time64;
    updateTime(&time, &timeF, &time64);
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

// ---- Tuning values ----
double targetDistThr = 55.0;
int maxSpeed = 50;
int baseSpeed = 20;
double lowSpeedThr;
double highSpeedThr = 100.0;
double kRotInit = 0.1;
double kRot = 0.15;
double rotDiffThr = 50.0;
double lowRotationThr = 20.0;
double estOrientConfNeed = 5.0;
double pixelDistSumThr = 10.0;

// ---- Tracker input ----
char server_reply[kServerReplyBytes];
int recv_size;
int trackerPort = 3000;
bool trackerConnected;

// ---- Clocks ----
SYSTEMTIME nextStepTime;
FILETIME nextStepTimeF;
ULONGLONG nextStepTime64;
SYSTEMTIME currTime;
FILETIME currTimeF;
ULONGLONG currTime64;
SYSTEMTIME controlFreqUpdateTime;
FILETIME controlFreqUpdateTimeF;
ULONGLONG controlFreqUpdateTime64;

// ---- Trace file ----
unsigned char printToFileFlag;
FILE* logFile;
