// The position controller: module-level state and free procedures that bind robots to tracked
// particles, calibrate the image scale, compute each robot's pose and target geometry, run the
// closed control loop and show its status. Everything runs on the main thread; per-robot tables
// have exactly 100 entries, indexed by robot slot; particleOfSlot names the particle id (the
// index into the tracking client's tables) of each slot's robot.
#pragma once

#include <array>
#include <cstdio>

#include "console/Utility.h"
#include "tracker/MyTrackerClient.h"

// Size of every per-robot table.
constexpr int kMaxRobots = 100;
// Proximity readings per robot.
constexpr int kProximitySensors = 8;
// Size of the tracker receive buffer; one receive fills at most its first kReceiveChunkBytes
// (tracker/NetworkConnection.h).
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
// The particle id (0..kMaxParticles-1) of the robot in each slot: every read of a slot's entry
// in the tracking client's tables goes through it. Slot i reads particle i until identification
// binds it (and a slot left without a robot keeps that); robots seen as particles 0..N-1 get
// slot = particle, as if there were no map.
extern std::array<int, kMaxRobots> particleOfSlot;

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
extern int imageWidth;   // [px] camera image; targets lie in 0..imageWidth - 1
extern int imageHeight;  // [px] camera image; targets lie in 0..imageHeight - 1
// The target prompt waiting for an answer: the robot's address (0 while none waits) and the
// axis it asks for, 'X' or 'Y'.
extern int promptAddress;
extern char promptAxis;

// ---- Tuning values ----
// Their starting values, the same after resetControllerState. Only kRot, lowSpeedThr and
// highSpeedThr change at run time.
constexpr double kDefaultTargetDistThr = 55.0;     // [px]
constexpr int kDefaultMaxSpeed = 50;               // [wheel units]
constexpr int kDefaultBaseSpeed = 20;              // [wheel units]
constexpr double kDefaultLowSpeedThr = 0.0;        // [cm]
constexpr double kDefaultHighSpeedThr = 100.0;     // [cm]
constexpr double kDefaultKRotInit = 0.1;           // [wheel units/deg]
constexpr double kDefaultKRot = 0.15;              // [wheel units/deg]
constexpr double kDefaultRotDiffThr = 50.0;        // [deg]
constexpr double kDefaultLowRotationThr = 20.0;    // [wheel units]
constexpr double kDefaultEstOrientConfNeed = 5.0;  // [cycles]
constexpr double kDefaultPixelDistSumThr = 10.0;   // [px]
constexpr int kDefaultStaleMs = 500;               // [ms]

extern double targetDistThr;      // [px] arrival distance
extern int maxSpeed;              // [wheel units] upper limit of desiredSpeed
extern int baseSpeed;             // [wheel units] lower limit of desiredSpeed
extern double lowSpeedThr;        // [cm, then px] distance where the speed ramp starts
extern double highSpeedThr;       // [cm, then px] distance where it reaches maxSpeed
extern double kRotInit;           // [wheel units/deg] turning gain at baseSpeed
extern double kRot;               // [wheel units/deg] turning gain, recomputed before every use
extern double rotDiffThr;         // [deg] bearing jumps beyond 360 - this are refused
extern double lowRotationThr;     // [wheel units] odometry fusion: nearly straight below this
extern double estOrientConfNeed;  // [cycles] odometry fusion: straight cycles needed
extern double pixelDistSumThr;    // [px] odometry fusion: least summed particle movement
// [ms] a robot whose particle has not been reported for this long is halted until it is reported
// again; 0 keeps its last speeds instead. Set before the run loop starts.
extern int staleMs;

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

// ---- Tracking loss ----
// Per slot: how fresh its particle's tracking is, and whether its robot stands halted for want of
// it. While any robot stands halted so, the target period stands still (blindSince64).
extern unsigned int seenReportCount[kMaxRobots];  // the client's mReportCount, as last looked at
// When it last changed; moved on by the waits in which the tracker was not read.
extern ULONGLONG lastReportTime64[kMaxRobots];
extern ULONGLONG lastWatchTime64;               // the last look at the tracking; 0 before the first
extern unsigned char trackingLost[kMaxRobots];  // 1 while halted for stale or lost tracking
extern ULONGLONG blindSince64;     // since when some robot stands halted so; the period's pause
extern ULONGLONG lastTraceTime64;  // the last trace cycle written
extern ULONGLONG lastConnectAttempt64;  // the last attempt of the run loop to connect again
extern ULONGLONG pausedSince64;         // when pauseController halted everything
extern bool closeHalted;  // the robots were halted for the closed connection being served

// ---- Trace file ----
extern unsigned char printToFileFlag;  // 1 while the CSV trace is on
extern FILE* logFile;
// Path of the CSV trace, relative to the working directory unless absolute; "logFile.csv".
extern const char* traceFileName;
constexpr const char* kDefaultTraceFile = "logFile.csv";

// ---- Start-up and shutdown ----
// Where the tracker listens: a dotted IPv4 address and a TCP port. The main program sets both
// from its options before start-up; tests point them at a fixture.
constexpr const char* kDefaultTrackerHost = "127.0.0.1";
constexpr int kDefaultTrackerPort = 3000;
extern const char* trackerHost;
extern int trackerPort;
// Argument of every waitForUpdate the controller and the main program send.
constexpr unsigned int kWaitForUpdateUs = 100000;  // [us]

// The whole start-up: takeRobotList, bindRobotsAndCalibrate, then finishStartup, each only when
// the one before succeeded.
void startPositionController(int* robotAddr, int numRobots);
// Start-up's steps, for a caller that binds the robots by other means and then finishes as
// start-up does. takeRobotList copies the caller's numRobots addresses into robotAddress and
// initAddress and connects to the tracker; false, with a line saying why and nothing touched,
// when the count lies outside 1..kMaxRobots.
bool takeRobotList(int* robotAddr, int numRobots);
// Binds the robots to particles (repeatIdentificationUntilBound) and measures the image scale
// into pixelToCm and robotDiamPixels; false when the run is to end first.
bool bindRobotsAndCalibrate();
// With robotAddress in particle order and the image scale known: sizes the tracking client, turns
// the speed thresholds from centimetres into pixels (once per run), derives speedFactor, asks for
// the first targets, starts the clocks and clears the screen for the status block. Ends early
// when input ends at a prompt (the run is then marked to quit).
void finishStartup();
void stopPositionController();
// Puts the controller back as the program starts: closes the trace and the tracker connection,
// sets every variable above to its starting value (the tracking client as freshly constructed)
// and forgets what the status display has drawn.
void resetControllerState();

// ---- Identification and calibration ----
// Binds every robot: each turns on the spot in turn, and the particle (of all ids the tracker
// reports) that swept for it is its own. Slot k takes the robot seen as particle k; robots seen
// as particles beyond the slots take the slots left free, in particle order. 0 when every slot
// holds a robot.
int identifyRobotParticles();
// Binds the robot of one slot again: only it turns, the others are stopped meanwhile; the slot
// keeps its robot, its targets and its tables. 0 once its particle was found. With one robot
// this is identifyRobotParticles.
int identifyRobotParticle(unsigned int slot);
// Repeats identifyRobotParticle(slot) as repeatIdentificationUntilBound repeats the whole one.
// When the particle the robot swept was held by another slot, that slot was bound wrongly and
// its robot alone is bound again, and so on; only a chain longer than the fleet binds every
// robot again. True once bound.
bool repeatRobotIdentificationUntilBound(unsigned int slot);
// Repeats identifyRobotParticles until it returns 0. Before each attempt it reconnects to the
// tracker when the connection is not open (saying so in one line); between attempts a q keystroke
// (recorded with consoleRequestQuit) or any other stop request ends it, and so do three failed
// attempts after the input has ended (the run is then to end with exit status 1). True once
// bound.
bool repeatIdentificationUntilBound();
double computePixelToCmFactor();

// ---- Pose and target geometry ----
void getCenterOfBasic(unsigned int robotIndex);
void getCenterOfAdvanced(unsigned int robotIndex);
void getRotationToTargetOf(unsigned int robotIndex);
void getDistanceToTargetOf(unsigned int robotIndex);

// ---- Control cycle ----
// One pass. Besides the control itself: halts robots whose tracking went stale or was lost with
// the connection, and reconnects and rebinds after a closed connection (see TrackingLoss.cpp).
void positionControlExec();
// For a stop of the whole program (Ctrl-Z): pauseController halts every robot and flushes the
// trace; resumeController takes the time stopped out of the target period and the tracking
// ages and has the status block drawn again, so that driving resumes where it stood.
void pauseController();
void resumeController();
// Longest sleep between two passes of the run loop while neither the tracker nor the operator
// sends anything.
constexpr ULONGLONG kIdleWaitMs = 200;  // [ms]
// Sleeps until a pass has something to do: tracker bytes or a keystroke arrived, a stop signal
// came, or kIdleWaitMs passed. The run loop calls it after a pass that found no tracker bytes, so
// that it sleeps between frames instead of polling.
void waitForNextPass();

// ---- Targets set by the caller ----
// While callerSetsTargets is true the controller asks for no target: start-up and the control
// cycle leave them to setRobotTarget. Each slot then has a target period of its own, started by
// setRobotTarget; one that passes (more than 3 whole seconds) without arrival counts a miss for
// that slot alone and starts again, and a fifth miss in a row binds that robot alone again.
extern bool callerSetsTargets;
// Gives slot a new target: not yet reached, driven to from the next pass, a new period.
void setRobotTarget(unsigned int slot, int x, int y);
// The slot has no target any more: its robot is sent speeds of 0 from now on and counts as
// arrived.
void holdRobot(unsigned int slot);
extern bool robotHeld[kMaxRobots];                // set by holdRobot, cleared by setRobotTarget
extern ULONGLONG robotPeriodStart64[kMaxRobots];  // start of each slot's own target period

// ---- The watches over every robot ----
// Each off (false, 0) until the main program sets it from its options.
extern bool bindingCheckOn;             // check every robot's binding; take over renumbered ids
extern int linkStaleMs;                 // [ms] no reading this long: the link is silent; 0 never
extern unsigned int batteryMinPercent;  // [%] a robot below it is halted; 0 never
extern double progressS;  // [s] no tenth of the distance gone in this long: halted; 0 never
// Set by the caller while the robot of a slot pauses at a waypoint (shown as waiting).
extern bool robotPausing[kMaxRobots];

// ---- Status display and trace ----
void printOnTerminal(int id);
// The view of several robots: a summary line (tracker rate, robots arrived), one line per slot
// (address, particle, centre, heading, wheels, target, distance, state) and the keys, cut to
// the terminal's size (TIOCGWINSZ; 100 x 40 when it has none) with "+K more" for the slots
// that do not fit. A resized terminal is cleared and drawn again.
void printFleetOnTerminal();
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
