// Pieces the controller's source files share and that nothing outside the controller and its
// tests needs: the fixed values of its passes, the saturating float-to-integer conversion, the
// target prompts, the watch over the tracking and the status display's bookkeeping of what lies
// below the status block.
#pragma once

#include <cmath>
#include <limits>

#include "control/PositionController.h"
#include "control/TrackerInput.h"

constexpr double kPi = 3.141592653589793;
// Wheel speeds sent to turn a robot on the spot.
constexpr int kTurnLeftSpeed = -20;  // [wheel units]
constexpr int kTurnRightSpeed = 20;  // [wheel units]
// The windows of a binding by spinning, and the least x sweep of the robot's particle.
constexpr ULONGLONG kSettleMs = 500;        // [ms] before the robot turns
constexpr ULONGLONG kTurnMs = 1500;         // [ms] the robot turning
constexpr ULONGLONG kStopMs = 500;          // [ms] after it stopped
constexpr double kIdentifySweepThr = 15.0;  // [px]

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

// Asks for every slot's target X and Y, each until it lies in the camera image, and clears its
// arrival mark; numbers left on the last answer line are dropped. False when the run is to end
// (end of input or a q line: the run is then marked to quit) and the remaining prompts were not
// asked.
bool promptForTargets();
// After the answers: the target period starts now (nextStepTime), and the tracking is watched
// afresh from now on.
void startTargetPeriod();

// ---- Binding by spinning (Identification.cpp) ----
// Every sweep back to kNoSweep, kMaxParticles of each.
void resetSweeps(Sweep* xSweep, Sweep* ySweep);
// The x sweep s of one particle passes for a turn: wider than kIdentifySweepThr, through most of
// the turn (against every particle's sweep in xSweeps).
bool sweptForTurn(const Sweep& s, const Sweep* xSweeps);
// After the robot of slot turned and stopped: the particle id whose x swept more than
// kIdentifySweepThr through most of the turn (of several, the highest), -1 when none did; its
// lines say which passed, or why none did. That particle's heading is taken from the turn.
int particleSweptBy(unsigned int slot, const Sweep* xSweep, const Sweep* ySweep);
// The other slot bound to the particle of slot, or -1.
int slotSharingParticle(unsigned int slot);
// After a failed attempt: once the input has ended, counts it in *attemptsWithoutInput, and at
// the limit says so and marks the run to end (exit status 1). True when the binding gives up.
bool bindingGivesUp(int* attemptsWithoutInput);

// ---- Binding one robot within the loop (Rebinding.cpp) ----
// With more than one robot, a robot to be bound again (a suspect, a fifth miss in a row) is
// spun across passes while every other robot is driven as usual: its windows run on the passes'
// clock, its sweeps widen from each chunk's reports, and only blobs not held by a robot still
// trusted (driving, halted for another cause) when its window ends can be its own. Robots queued
// meanwhile stand in state binding and are bound one after the other.

// Halts the robot of slot at once and puts it in state binding until it is bound.
void queueRebinding(unsigned int slot);
// True while slot waits for its binding or is being bound.
bool rebindingQueued(unsigned int slot);
// True while slot is the one being bound: the rebinding alone commands it.
bool rebindingCommands(unsigned int slot);
// After each parsed chunk: while the robot being bound turns, every blob's sweep takes its report.
void sweepRebindingChunk();
// Once per pass with tracker bytes, with its time in currTime64, after the other robots'
// commands: starts the next queued binding, sends the robot being bound its command (stand, turn,
// stand) and reads it back, ends its windows, and halts it while the tracker is stale, its link
// is silent or after a wait without passes.
void advanceRebinding();
// In a pass without tracker bytes, with its time in currTime64: the robot being bound stands
// once no blob was reported for staleMs.
void watchRebindingTracker();
// [ms] at most longest until the tracker counts as stale for the robot being bound.
ULONGLONG msUntilRebindingStale(ULONGLONG now64, ULONGLONG longest);
// The slot was bound by other means (or the whole fleet was): it leaves the queue.
void forgetRebinding(unsigned int slot);
// Nothing queued, nothing being bound, as at the start of the program.
void resetRebinding();

// ---- Tracking loss (TrackingLoss.cpp) ----
// With the time of this pass in currTime64: a slot whose particle was reported since the last
// look is fresh, and its robot, if halted, drives on; one unreported for staleMs (0: never) is
// halted, once.
void watchTracking();
// A pass while the connection is down: the first after the close halts every robot and says so
// in one line (haltForClosedTracker), the others connect again (reconnectToTracker).
void serveLostConnection();
// A pass that found the connection closed: halts every robot and says so in one line.
void haltForClosedTracker();
// A pass while the connection is down: connects again at most once a second; once connected,
// binds the robots anew, after which they drive on to the targets they had.
void reconnectToTracker();
// [ms] how long the run loop may sleep, at most longest, before a tracked slot goes stale or a
// halted robot's trace cycle is due.
ULONGLONG msUntilTrackingDue(ULONGLONG longest);
// A trace cycle for halted robots, unless one was written in the last 100 ms.
void traceHaltedCycle();
// True while some robot stands halted for want of tracking.
bool anyTrackingLost();
// At the end of a wait in which the controller did not look at the tracking (a prompt, a
// binding): the wait is not counted in the age of a slot still tracked, so that a robot
// unreported before it is halted as soon as it would have been without it.
void restartTrackingWatch();

// ---- The watches over every robot (SafetyWatch.cpp) ----
// Right after the tracker bytes are parsed: a robot whose id is gone or reports beyond its
// reach, with exactly one id not held by any robot newly near its last place (and near no other
// such robot's), takes that id over, heading and all.
void takeOverRenumberedParticles();
// With this pass's geometry: every robot's state, from its link, battery, progress and binding.
void decideRobotStates();
// The robot's state lets it drive, and no stop has to go out first.
bool robotMayDrive(unsigned int slot);
// After the commands: the binding check of every robot; one found suspect is put in binding.
void checkRobotBindings();
// Binds each suspect robot again by itself, one after the other: one robot at once, blocking
// (true when it was); several are queued for the binding within the loop (false).
bool rebindSuspectRobots();
// After a robot was bound: its history, its watches and its suspicion are forgotten.
void forgetRobotWatches(unsigned int slot);
// Every watch and setting as at the start of the program.
void resetSafetyWatches();

// ---- What lies below the status block ----
// Right after a redraw the cursor stands below the block, where the answers to the last target
// prompts are. eraseOldAnswers erases them before new text goes there. keepTextBelowStatus, after
// text that is to stay in view (the lines of a rebinding), holds the block's redraws until the next
// eraseOldAnswers, so that the prompts that follow land after that text instead of on it; that
// eraseOldAnswers erases nothing and ends the hold.
void eraseOldAnswers();
void keepTextBelowStatus();
// Forgets the block on the screen and any hold, as at the start of the program.
void resetStatusDisplay();

// ---- Number text for the fleet view ----
// Append what printf's "%*d" (with showPlus, "%+*d") and "%*.2f" write for value in width
// columns at out, and return the end of the text; no terminating zero. The view formats a
// hundred lines a frame, and printf's conversions of doubles take most of that time.
char* appendWholeNumber(char* out, int value, int width, bool showPlus);
char* appendTwoDecimals(char* out, double value, int width);
