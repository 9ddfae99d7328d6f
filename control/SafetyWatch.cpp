// The watches over every robot in each control pass: a robot whose blob id was renumbered is
// followed to its new id by where the blob is; each robot's state is decided from its link, its
// battery, its progress and its binding; after the commands, the binding check compares what
// each robot was told with what its blob did, and a robot found suspect is halted and bound
// again by itself, one after the other (with more than one robot, within the loop:
// Rebinding.cpp).
#include <cmath>
#include <cstdlib>

#include "control/BindingCheck.h"
#include "control/ControllerInternal.h"
#include "control/PositionController.h"
#include "control/RobotState.h"
#include "robot/RobotBody.h"

// Off until the main program sets them: the controller's tests drive scripted blobs that
// follow no wheels and a robot library that reads a battery of 0.
bool bindingCheckOn;
int linkStaleMs;
unsigned int batteryMinPercent;
double progressS;
bool robotPausing[kMaxRobots];

// A blob this far (plus what the wheels can go meanwhile) from where its robot's blob was last
// is another robot's, or a new id's.
constexpr double kNearPx = 16.0;          // [px]
constexpr double kSpeedMarginUnits = 20;  // [wheel units] on top of the faster wheel's command
// A robot whose id is gone or reports elsewhere is looked for under a new id this long; after
// that the binding check judges what its id reports.
constexpr double kTakeoverS = 0.3;  // [s]
// Unreported this long while other blobs are, a robot's id counts as gone.
constexpr double kGoneS = 0.07;                // [s] two frames at 30 frames/s
constexpr unsigned int kContactReading = 799;  // the controller's own obstacle threshold

namespace {
struct Watch {
    BindingHistory history;
    LinkWatch link;
    ProgressWatch progress;
    int progressX, progressY;  // [px] the target the progress is measured for
    bool progressStarted;
    bool stuck;  // halted for want of progress, until the target changes
    BindingFault suspect;
    bool stopFirst;  // the link came back: a stop goes out before anything else
    // Where the robot's blob was last seen where it could be, and its heading then.
    bool placed;
    double lastX, lastY, lastS, lastHeading;
    double displacedSinceS;  // [s] its id gone or elsewhere since; < 0 while it is not
    unsigned int seenCount;  // the client's report count of its particle, as last looked at
};
Watch watches[kMaxRobots];
unsigned int seenReports[kMaxParticles];  // every id's report count at the last pass
bool reportedNow[kMaxParticles];          // reported since the last pass
double lastPassS;                         // [s] when decideRobotStates last ran
double lastLookS;                         // [s] when takeOverRenumberedParticles last ran
// The passes stopped for a binding of suspects only, through which every robot stood still:
// where each was seen still holds.
bool placesKept;
}  // namespace

static double nowS() {
    return static_cast<double>(currTime64) / 1e7;
}

static double pxPerUnitS() {
    return pixelToCm > 0.0 ? kRobotCmPerSPerUnit / pixelToCm : 0.0;
}

void forgetRobotWatches(unsigned int slot) {
    Watch& w = watches[slot];
    clearBindingHistory(&w.history);
    w.suspect = BindingFault::None;
    w.progressStarted = false;
    w.stuck = false;
    w.placed = false;
    w.displacedSinceS = -1.0;
    w.seenCount = trackerClient.mReportCount[particleOfSlot[slot]];
    startLinkWatch(&w.link, nowS());
    forgetRebinding(slot);
}

void resetSafetyWatches() {
    bindingCheckOn = false;
    linkStaleMs = 0;
    batteryMinPercent = 0;
    progressS = 0.0;
    for (int i = 0; i < kMaxRobots; ++i) {
        robotPausing[i] = false;
        watches[i] = Watch{};
        clearBindingHistory(&watches[i].history);
        watches[i].displacedSinceS = -1.0;
    }
    for (int p = 0; p < kMaxParticles; ++p) {
        seenReports[p] = 0;
        reportedNow[p] = false;
    }
    lastPassS = 0.0;
    lastLookS = 0.0;
    placesKept = false;
    resetRebinding();
}

static bool heldBySlot(int particle) {
    for (unsigned int k = 0; k < numRobotsToControl; ++k) {
        if (robotAddress[k] != 0 && particleOfSlot[k] == particle) {
            return true;
        }
    }
    return false;
}

static bool withinReach(unsigned int slot, double x, double y, double t) {
    const Watch& w = watches[slot];
    const double units =
        std::fmax(std::abs(lspeed[slot]), std::abs(rspeed[slot])) + kSpeedMarginUnits;
    // A robot unseen for longer was halted (stale tracking) or stood for a binding: its reach
    // does not grow without end.
    const double reach = kNearPx + units * pxPerUnitS() * std::fmin(t - w.lastS, kTakeoverS);
    return std::hypot(x - w.lastX, y - w.lastY) <= reach;
}

// Gives slot the particle q: the blob goes on from where it is with the robot's last heading.
static void takeOver(unsigned int slot, int q) {
    Watch& w = watches[slot];
    particleOfSlot[slot] = q;
    trackerClient.estOrient[q] = w.lastHeading;
    trackerClient.estOrientPrev[q] = w.lastHeading;
    trackerClient.xPosPrev[q] = trackerClient.xPos[q];
    trackerClient.yPosPrev[q] = trackerClient.yPos[q];
    trackerClient.resetPixelDistances(q);
    w.seenCount = trackerClient.mReportCount[q];
    w.displacedSinceS = -1.0;
    w.lastX = trackerClient.xPos[q];
    w.lastY = trackerClient.yPos[q];
}

void takeOverRenumberedParticles() {
    const double t = nowS();
    bool anyReported = false;
    for (int p = 0; p < kMaxParticles; ++p) {
        reportedNow[p] = trackerClient.mReportCount[p] != seenReports[p];
        seenReports[p] = trackerClient.mReportCount[p];
        anyReported = anyReported || reportedNow[p];
    }
    if (!bindingCheckOn || !anyReported) {
        return;
    }
    const unsigned int n = numRobotsToControl;
    // After any other wait without passes (a tracker pause, a prompt) a robot may have driven
    // on unseen: each is seen afresh where its id is.
    const bool afterWait = t - lastLookS > kDefaultBindingThresholds.maxGapS || t < lastLookS;
    lastLookS = t;
    if (afterWait && !placesKept) {
        for (unsigned int i = 0; i < n; ++i) {
            watches[i].placed = false;
            watches[i].displacedSinceS = -1.0;
        }
    }
    placesKept = false;
    // Which robots lost their blob: their id reports beyond their reach, or not at all.
    bool displaced[kMaxRobots] = {};
    bool anyDisplaced = false;
    for (unsigned int i = 0; i < n; ++i) {
        Watch& w = watches[i];
        const int p = particleOfSlot[i];
        if (robotAddress[i] == 0 || robotState[i] == kRobotBinding) {
            continue;
        }
        const bool seen = reportedNow[p];
        const double x = trackerClient.xPos[p];
        const double y = trackerClient.yPos[p];
        if (seen && (!w.placed || withinReach(i, x, y, t))) {
            w.placed = true;
            w.lastX = x;
            w.lastY = y;
            w.lastS = t;
            w.displacedSinceS = -1.0;
            continue;
        }
        if (!w.placed || (!seen && t - w.lastS < kGoneS)) {
            continue;
        }
        if (w.displacedSinceS < 0.0) {
            w.displacedSinceS = t;
        }
        displaced[i] = t - w.displacedSinceS <= kTakeoverS;
        anyDisplaced = anyDisplaced || displaced[i];
        // Its id still reports beyond its reach once no id could be taken over: another robot
        // holds it. This holds across a binding of another robot, which the check's history
        // does not outlast.
        if (!displaced[i] && seen && w.suspect == BindingFault::None) {
            w.suspect = BindingFault::Jumps;
            setRobotState(i, {kRobotBinding, StateReason::Suspect, w.suspect});
        }
    }
    if (!anyDisplaced) {
        return;
    }
    // A new id near a robot's last place is that robot's only when it is the robot's one such
    // id and no other robot could be there; an id another robot holds is a swap, which only a
    // spin can sort out.
    int candidateOf[kMaxRobots];
    int claims[kMaxParticles] = {};
    for (unsigned int i = 0; i < n; ++i) {
        candidateOf[i] = -1;
        if (!displaced[i]) {
            continue;
        }
        int found = 0;
        for (int q = 0; q < kMaxParticles; ++q) {
            if (!reportedNow[q] || heldBySlot(q) ||
                !withinReach(i, trackerClient.xPos[q], trackerClient.yPos[q], t)) {
                continue;
            }
            ++found;
            ++claims[q];
            candidateOf[i] = q;
        }
        candidateOf[i] = found == 1 ? candidateOf[i] : -1;
    }
    for (unsigned int i = 0; i < n; ++i) {
        const int q = candidateOf[i];
        if (q >= 0 && claims[q] == 1) {
            takeOver(i, q);
        }
    }
}

// The facts of slot i in this pass, with its watches moved on.
static SafetyFacts factsOf(unsigned int i, double t) {
    Watch& w = watches[i];
    SafetyFacts f{};
    f.suspect = w.suspect;
    f.bindingRequested = rebindingQueued(i);
    f.linkSilent = linkSilentNow(&w.link, t, batteryLevel[i], linkStaleMs / 1000.0);
    f.lost = robotAddress[i] == 0;
    f.trackingStale = trackingLost[i] != 0;
    f.batteryLow = batteryBelow(batteryLevel[i], batteryMinPercent);
    f.hasTarget = true;
    // A robot given up for want of progress is held where it stopped, still halted.
    f.arrived = (robotHeld[i] && !w.stuck) || distToTarget[i] <= targetDistThr;
    f.waitingOnPurpose = robotPausing[i] && !robotHeld[i];
    if (w.progressX != targetX[i] || w.progressY != targetY[i]) {
        w.progressX = targetX[i];
        w.progressY = targetY[i];
        w.progressStarted = false;
        w.stuck = false;
    }
    // Only a robot that drives can fail to get closer; one standing for another reason is
    // measured afresh once it drives again.
    const bool drives =
        robotState[i] == kRobotDriving ||
        (robotState[i] == kRobotHalted && robotSafety[i].reason == StateReason::NoProgress);
    if (f.arrived || f.waitingOnPurpose || !drives || progressS <= 0.0) {
        w.progressStarted = false;
    } else if (!w.progressStarted) {
        startProgressWatch(&w.progress, t, distToTarget[i]);
        w.progressStarted = true;
    } else if (!w.stuck) {
        w.stuck = noProgressNow(&w.progress, t, distToTarget[i], progressS);
    }
    f.noProgress = w.stuck && !f.arrived;
    return f;
}

void decideRobotStates() {
    const double t = nowS();
    // After a wait without passes (a prompt, a binding, a silent tracker) no reading was taken
    // and no robot drove: the link and the progress are measured afresh from now.
    const bool afterWait = t - lastPassS > kDefaultBindingThresholds.maxGapS || t < lastPassS;
    lastPassS = t;
    for (unsigned int i = 0; i < numRobotsToControl; ++i) {
        if (afterWait) {
            startLinkWatch(&watches[i].link, t);
            watches[i].progressStarted = false;
        }
        const SafetyState before = robotSafety[i];
        const SafetyState now = decideSafetyState(factsOf(i, t));
        watches[i].stopFirst = needsStopFirst(before, now);
        setRobotState(i, now);
    }
}

bool robotMayDrive(unsigned int slot) {
    return stateLetsRobotDrive(robotSafety[slot]) && !watches[slot].stopFirst;
}

void checkRobotBindings() {
    if (!bindingCheckOn || pixelToCm <= 0.0) {
        return;
    }
    const double t = nowS();
    const BindingModel model = {pxPerUnitS(), kRobotWheelBaseCm / pixelToCm, robotDiamPixels / 2.0,
                                kRobotMotorLagS};
    for (unsigned int i = 0; i < numRobotsToControl; ++i) {
        Watch& w = watches[i];
        const int p = particleOfSlot[i];
        // A robot in binding is halted or spun for it: its blob follows no driving command.
        if (robotAddress[i] == 0 || w.suspect != BindingFault::None ||
            robotState[i] == kRobotBinding) {
            continue;
        }
        bool contact = robotSafety[i].reason == StateReason::LinkSilent || w.stopFirst;
        for (const unsigned int reading : proxValue[i]) {
            contact = contact || reading > kContactReading;
        }
        // A robot looked for under a new id has no blob of its own for now; once that time is
        // over, the check judges what its id reports.
        const bool lookedFor = w.displacedSinceS >= 0.0 && t - w.displacedSinceS <= kTakeoverS;
        const bool reported = reportedNow[p] && !lookedFor;
        const BindingObservation o = {
            t,         reported, trackerClient.xPos[p], trackerClient.yPos[p], lspeed[i],
            rspeed[i], contact};
        w.suspect = checkBinding(&w.history, o, model, kDefaultBindingThresholds);
        if (reported) {
            w.lastHeading = trackerClient.estOrient[p];
        }
        if (w.suspect != BindingFault::None) {
            setRobotState(i, {kRobotBinding, StateReason::Suspect, w.suspect});
        }
    }
}

bool rebindSuspectRobots() {
    if (numRobotsToControl > 1) {
        for (unsigned int i = 0; i < numRobotsToControl; ++i) {
            if (watches[i].suspect != BindingFault::None) {
                queueRebinding(i);
            }
        }
        return false;
    }
    bool any = false;
    for (unsigned int i = 0; i < numRobotsToControl; ++i) {
        if (watches[i].suspect == BindingFault::None) {
            continue;
        }
        any = true;
        // A robot bound meanwhile, in the chain of another's binding, is no longer suspect.
        if (!repeatRobotIdentificationUntilBound(i)) {
            return true;
        }
    }
    placesKept = any;
    return any;
}
