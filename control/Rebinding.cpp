// Binds one robot again inside the control loop, so that the others drive on meanwhile: the
// robot stands for kSettleMs, turns on the spot for kTurnMs while the sweep of every blob widens
// from the reports of every chunk, stands for kStopMs, and then takes the blob that swept as the
// whole-fleet binding would, of the candidates. A blob held by a robot that is still trusted when
// the window ends is no candidate, since a driving robot's blob moves in x too; the blobs of
// robots queued for a binding (or lost) are. Two candidates that both swept leave it unbound
// and turning again: one of them was driven, typically by a robot driven from the turning robot's
// blob, which the check then finds suspect and halts, so that the next turn tells them apart.
// Robots queued meanwhile stand in state binding and follow one after the other; one whose blob
// another queued robot swept is bound next. A stale tracker halts the turning robot, and so do a
// silent link and a wait without passes (a prompt, a stop of the program); each starts its windows
// again.
#include <cstdio>

#include "control/ControllerInternal.h"
#include "control/PositionController.h"
#include "control/RobotState.h"
#include "robot/RobotCommunication.h"

namespace {
enum class Phase { Settle, Turn, Stop };

bool queued[kMaxRobots];  // waiting for a binding, or being bound
int active = -1;          // the slot being bound; -1 while none is
int chainNext = -1;       // a slot whose blob the last one swept: bound next
unsigned int chainSteps;  // bindings in a row that each found their blob held by another
int attemptsWithoutInput;
Phase phase;
ULONGLONG phaseStart64;  // when the phase began
ULONGLONG lastStep64;    // the last pass that advanced the binding
ULONGLONG lastReport64;  // the last report of any blob
bool standing;           // halted for a stale tracker or a silent link
Sweep xSweep[kMaxParticles], ySweep[kMaxParticles];
unsigned int seen[kMaxParticles];  // every id's report count, as the sweeps last took it
}  // namespace

// A binding of the robot that was held up this long between two passes starts again.
constexpr ULONGLONG kMaxGapMs = 500;  // [ms]

static ULONGLONG msSince(ULONGLONG from64) {
    return diffTimeMilliseconds(from64, currTime64);
}

static void setWheels(unsigned int slot, int left, int right) {
    lspeed[slot] = left;
    rspeed[slot] = right;
    setLeftSpeed(robotAddress[slot], static_cast<signed char>(left));
    setRightSpeed(robotAddress[slot], static_cast<signed char>(right));
}

void queueRebinding(unsigned int slot) {
    if (!queued[slot]) {
        queued[slot] = true;
        setWheels(slot, 0, 0);
    }
    setRobotState(slot, kRobotBinding);
}

bool rebindingQueued(unsigned int slot) {
    return queued[slot];
}

bool rebindingCommands(unsigned int slot) {
    return active == static_cast<int>(slot);
}

// A robot that is still trusted holds the blob: not the one being bound, nor one queued, being
// bound or lost.
static bool heldByTrustedRobot(int particle) {
    for (unsigned int k = 0; k < numRobotsToControl; ++k) {
        if (static_cast<int>(k) != active && robotAddress[k] != 0 &&
            particleOfSlot[k] == particle && !queued[k] && robotState[k] != kRobotBinding &&
            robotState[k] != kRobotLost) {
            return true;
        }
    }
    return false;
}

void sweepRebindingChunk() {
    if (active < 0) {
        return;
    }
    for (int i = 0; i < kMaxParticles; ++i) {
        if (trackerClient.mReportCount[i] == seen[i]) {
            continue;
        }
        seen[i] = trackerClient.mReportCount[i];
        lastReport64 = currTime64;
        if (phase == Phase::Turn && !standing) {
            Sweep* s[2] = {&xSweep[i], &ySweep[i]};
            const double v[2] = {trackerClient.xPos[i], trackerClient.yPos[i]};
            for (int axis = 0; axis < 2; ++axis) {
                if (s[axis]->min > v[axis] && v[axis] > 0) {
                    s[axis]->min = v[axis];
                }
                if (v[axis] > s[axis]->max) {
                    s[axis]->max = v[axis];
                }
                ++s[axis]->reports;
            }
        }
    }
}

// The windows of the robot being bound start again from its standing still.
static void startWindows() {
    phase = Phase::Settle;
    phaseStart64 = currTime64;
    resetSweeps(xSweep, ySweep);
}

static void begin(unsigned int slot) {
    active = static_cast<int>(slot);
    const int a = robotAddress[slot];
    setRobotState(slot, kRobotBinding);
    turnOnBackIR(a);
    disableObstacleAvoidance(a);
    setWheels(slot, 0, 0);
    std::printf("robot addr=%d, particle id=%d\n", a, particleOfSlot[slot]);
    std::fflush(stdout);
    statusScreenChanged();
    for (int i = 0; i < kMaxParticles; ++i) {
        seen[i] = trackerClient.mReportCount[i];
    }
    lastReport64 = currTime64;
    lastStep64 = currTime64;
    standing = false;
    startWindows();
}

// The next slot to bind: the one whose blob the last binding took, else the lowest queued.
static int nextQueued() {
    if (chainNext >= 0 && queued[chainNext]) {
        return chainNext;
    }
    for (unsigned int k = 0; k < numRobotsToControl; ++k) {
        if (queued[k]) {
            return static_cast<int>(k);
        }
    }
    return -1;
}

// The candidates' sweeps, the others' as if not reported; how many of them swept for a turn.
static int candidateSweeps(Sweep* candidates) {
    for (int i = 0; i < kMaxParticles; ++i) {
        candidates[i] = heldByTrustedRobot(i) ? kNoSweep : xSweep[i];
    }
    int swept = 0;
    for (int i = 0; i < kMaxParticles; ++i) {
        swept += sweptForTurn(candidates[i], candidates) ? 1 : 0;
    }
    return swept;
}

// The windows are over: the robot is bound to the blob that swept, or tried again.
static void finish(unsigned int slot) {
    const int a = robotAddress[slot];
    Sweep candidates[kMaxParticles];
    const int swept = candidateSweeps(candidates);
    const int particle = swept > 1 ? -1 : particleSweptBy(slot, candidates, ySweep);
    if (particle >= 0) {
        particleOfSlot[slot] = particle;
    }
    std::printf("robot addr=%d, particle id=%d%s\n", a, particleOfSlot[slot],
                particle >= 0 ? ""
                : swept > 1   ? " (several blobs swept: turning it again)"
                              : " (not found)");
    std::fflush(stdout);
    statusScreenChanged();
    turnOnBackIR(a);
    targetNotReachedCount[slot] = 0;
    allRobsReachDestFirstTime = 0;
    robotPeriodStart64[slot] = currTime64;
    active = -1;
    if (particle < 0) {
        if (swept <= 1) {
            setRobotState(slot, kRobotLost);
        }
        // Tried again at once, as the blocking binding repeats, unless nobody can press q.
        if (bindingGivesUp(&attemptsWithoutInput)) {
            queued[slot] = false;
            return;
        }
        chainNext = static_cast<int>(slot);
        return;
    }
    attemptsWithoutInput = 0;
    queued[slot] = false;
    setRobotState(slot, kRobotDriving);
    forgetRobotWatches(slot);
    const int other = slotSharingParticle(slot);
    if (other < 0) {
        chainSteps = 0;
        chainNext = -1;
        return;
    }
    std::printf("robot %d was bound to particle %d, which robot %d swept; binding it again\n",
                robotAddress[other], particleOfSlot[slot], a);
    std::fflush(stdout);
    if (++chainSteps >= numRobotsToControl) {
        // Two robots sweep one blob: only binding them all can sort that out.
        std::printf("robots keep sweeping one another's particles; binding every robot again\n");
        chainSteps = 0;
        chainNext = -1;
        repeatIdentificationUntilBound();
        return;
    }
    chainNext = other;
    queueRebinding(static_cast<unsigned int>(other));
}

// The tracker has reported no blob for staleMs: the robot being bound stands, once,
// and its windows start again when the reports come back. True while it is so.
static bool haltIfStale() {
    if (staleMs <= 0 || msSince(lastReport64) < static_cast<ULONGLONG>(staleMs)) {
        return false;
    }
    // A robot whose own blob went stale with the rest was stopped by the tracking watch already.
    if (!standing && trackingLost[active] == 0) {
        setWheels(static_cast<unsigned int>(active), 0, 0);
    }
    standing = true;
    startWindows();
    return true;
}

void watchRebindingTracker() {
    if (active >= 0) {
        haltIfStale();
    }
}

void advanceRebinding() {
    if (active < 0) {
        const int next = nextQueued();
        if (next < 0) {
            return;
        }
        begin(static_cast<unsigned int>(next));
    }
    const unsigned int slot = static_cast<unsigned int>(active);
    const bool silent = robotSafety[slot].reason == StateReason::LinkSilent;
    const bool gap = msSince(lastStep64) > kMaxGapMs || currTime64 < lastStep64;
    lastStep64 = currTime64;
    if (haltIfStale() || silent || gap) {
        if (silent || gap) {
            setWheels(slot, 0, 0);
            standing = silent;
            startWindows();
        }
        return;
    }
    standing = false;
    if (phase == Phase::Settle && msSince(phaseStart64) > kSettleMs) {
        std::printf("robot %d\n", static_cast<int>(slot));
        std::fflush(stdout);
        statusScreenChanged();
        phase = Phase::Turn;
        phaseStart64 = currTime64;
    } else if (phase == Phase::Turn && msSince(phaseStart64) > kTurnMs) {
        phase = Phase::Stop;
        phaseStart64 = currTime64;
    } else if (phase == Phase::Stop && msSince(phaseStart64) > kStopMs) {
        setWheels(slot, 0, 0);
        finish(slot);
        return;
    }
    // Sent in every pass, as the others' commands are; only the turn, never a drive.
    if (phase == Phase::Turn) {
        setWheels(slot, kTurnLeftSpeed, kTurnRightSpeed);
    } else {
        setWheels(slot, 0, 0);
    }
    const int a = robotAddress[slot];
    getAllProximity(a, proxValue[slot]);
    batteryLevel[slot] = getBatteryPercent(a);
    robThetaPrev[slot] = robTheta[slot];
    robTheta[slot] = getOdomTheta(a);
}

ULONGLONG msUntilRebindingStale(ULONGLONG now64, ULONGLONG longest) {
    if (active < 0 || standing || staleMs <= 0) {
        return longest;
    }
    const ULONGLONG age = diffTimeMilliseconds(lastReport64, now64);
    const ULONGLONG stale = static_cast<ULONGLONG>(staleMs);
    const ULONGLONG wait = age >= stale ? 0 : stale - age;
    return wait < longest ? wait : longest;
}

void forgetRebinding(unsigned int slot) {
    queued[slot] = false;
    if (active == static_cast<int>(slot)) {
        active = -1;
    }
    if (chainNext == static_cast<int>(slot)) {
        chainNext = -1;
    }
}

void resetRebinding() {
    for (bool& q : queued) {
        q = false;
    }
    active = -1;
    chainNext = -1;
    chainSteps = 0;
    attemptsWithoutInput = 0;
    phase = Phase::Settle;
    phaseStart64 = 0;
    lastStep64 = 0;
    lastReport64 = 0;
    standing = false;
}
