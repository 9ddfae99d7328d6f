// The position controller: module-level state and free procedures that bind robots to tracked
// particles, calibrate the image scale, compute each robot's pose and target geometry, run the
// closed control loop and show its status. Everything runs on the main thread; per-robot tables
// have exactly 100 entries, indexed by robot slot, which after identification is also the
// robot's particle id in the tracking client's tables.
#pragma once

#include <cstdio>

#include "console/Utility.h"
#include "tracker/MyTrackerClient.h"

// Size of every per-robot table.
constexpr int kMaxRobots = 100;
// Proximity readings per robot.
constexpr int kProximitySensors = 8;
// Size of the tracker receive buffer; one receive fills at most its first 300 bytes.
constexpr int kServerReplyBytes = 2000;

// ---- Per-robot tables (index: robot slot) ----
extern int robotAddress[kMaxRobots];                  // address in this slot; 0 = none bound
extern int initAddress[kMaxRobots];                   // the caller's list, as given at start-up
extern int targetX[kMaxRobots], targetY[kMaxRobots];  // [px] target as typed
extern unsigned char targetReached[kMaxRobots];  // 1 once within targetDistThr since the prompt
extern unsigned char targetNotReachedCount[kMaxRobots];        // consecutive missed target periods
extern int lspeed[kMaxRobots], rspeed[kMaxRobots];             // [wheel units] -100..100, last sent
extern int redLed[kMaxRobots];                                 // 0..100, last level sent
extern unsigned int proxValue[kMaxRobots][kProximitySensors];  // raw proximity readings
extern unsigned int batteryLevel[kMaxRobots];                  // [%]
extern int robTheta[kMaxRobots];                               // [deg] odometry heading, latest
extern int robThetaPrev[kMaxRobots];                           // [deg] odometry heading, before it
extern int robThetaDiff[kMaxRobots];                           // [deg] robTheta - robThetaPrev
extern unsigned int estOrientConfCounter[kMaxRobots];          // [cycles] straight driving, 0..5
extern double filteredTheta[kMaxRobots];                       // [deg] 0..<360, heading steered by
extern double rotToTarget[kMaxRobots];      // [deg] -180..180, turn to the target
extern double rotToTargetPrev[kMaxRobots];  // [deg] last bearing the jump filter took
extern double distToTarget[kMaxRobots];     // [px] centre to target

// ---- Scalars ----
extern unsigned int numRobotsToControl;          // slots in use, 1..100
extern MyTrackerClient trackerClient;            // the one tracking client
extern double pixelToCm;                         // [cm/px] from the calibration
extern double robotDiamPixels;                   // [px] robot diameter in the image
extern double speedFactor;                       // [wheel units/px] slope of the speed ramp
extern int desiredSpeed;                         // [wheel units] forward speed of the slot in hand
extern double angleToTarget;                     // [deg] 0..<360, bearing of the slot computed last
extern unsigned char targetReachedCount;         // slots arrived, recounted every cycle
extern unsigned char allRobsReachDestFirstTime;  // 1 once every robot has arrived
extern unsigned char identifyRobotParticlesFlag;  // 1 when a robot missed five times in a row
extern double controllerFreq;                     // [Hz] PARTICLE reports of particle 0 per second

// ---- Tuning values ----
extern double targetDistThr;      // [px] arrival distance, 55
extern int maxSpeed;              // [wheel units] 50
extern int baseSpeed;             // [wheel units] 20
extern double lowSpeedThr;        // [cm, then px] 0
extern double highSpeedThr;       // [cm, then px] 100
extern double kRotInit;           // [wheel units/deg] 0.1
extern double kRot;               // [wheel units/deg] 0.15, recomputed before every use
extern double rotDiffThr;         // [deg] 50
extern double lowRotationThr;     // [wheel units] 20
extern double estOrientConfNeed;  // [cycles] 5
extern double pixelDistSumThr;    // [px] 10

// ---- Tracker input ----
extern char server_reply[kServerReplyBytes];
extern int recv_size;  // result of the last receive

// ---- Clocks ----
extern SYSTEMTIME nextStepTime;  // start of the current target period
extern FILETIME nextStepTimeF;
extern ULONGLONG nextStepTime64;
extern SYSTEMTIME currTime;  // this control cycle
extern FILETIME currTimeF;
extern ULONGLONG currTime64;
extern SYSTEMTIME controlFreqUpdateTime;  // start of the rate window
extern FILETIME controlFreqUpdateTimeF;
extern ULONGLONG controlFreqUpdateTime64;

// ---- Trace file ----
extern unsigned char printToFileFlag;  // 1 while the CSV trace is on
extern FILE* logFile;

// ---- Start-up and shutdown ----
// TCP port of the tracker on 127.0.0.1; 3000. Tests point it at a fixture on a free port.
extern int trackerPort;
void startPositionController(int* robotAddr, int numRobots);
void stopPositionController();

// ---- Identification and calibration ----
int identifyRobotParticles();
// Repeats identifyRobotParticles until it returns 0. Before each attempt it reconnects to the
// tracker when the connection is not open (saying so in one line); between attempts a q keystroke
// (recorded with consoleRequestQuit) or any other stop request ends it. True once bound.
bool repeatIdentificationUntilBound();
double computePixelToCmFactor();

// ---- Pose and target geometry ----
void getCenterOfBasic(unsigned int robotIndex);
void getCenterOfAdvanced(unsigned int robotIndex);
void getRotationToTargetOf(unsigned int robotIndex);
void getDistanceToTargetOf(unsigned int robotIndex);

// ---- Control cycle ----
void positionControlExec();

// ---- Status display and trace ----
void printOnTerminal(int id);
// Tells the status display that something else has been written to the screen, so its next call
// redraws even when the block's text has not changed (identical redraws are skipped otherwise).
void statusScreenChanged();
// The trace: on (file created, header written), off (file closed), one line per slot and cycle.
// A file that cannot be created or written is shown in the status block; the trace then stops.
void enableDebugToFile();
void disableDebugToFile();
void printDebugToFile();
// For the end of the run: what went wrong with the trace switched on last, in one sentence that
// says how many lines were lost; nullptr when it went well or was never on.
const char* traceTroubleAtExit();
