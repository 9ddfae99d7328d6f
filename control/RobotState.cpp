// The robots' states with their reasons, the one table of them, and the watches for a silent
// link and for progress.
#include "control/RobotState.h"

#include "control/EventLog.h"

// Holds the current state of each robot slot and the rules that choose it. In each pass the
// controller gathers a robot's facts, two of them from the link and progress watches here, has
// decideSafetyState pick one state with its reason, and passes that to setRobotState, which
// stores, counts and logs it if it differs. robotState repeats the state field of robotSafety, so
// the two must be written together. The decision and the watches touch no globals: their times and
// distances come in as arguments.
RobotState robotState[kMaxRobots];
SafetyState robotSafety[kMaxRobots];
StateCounts stateChanges;

// FILETIME counts from 1601-01-01, the events file from 1970-01-01.
constexpr std::int64_t kMs1601To1970 = 11644473600000;  // [ms]

void setRobotState(unsigned int slot, const SafetyState& s) {
    // decideRobotStates calls this for each robot in every pass, so without this exit the counts
    // and the events file would grow with every pass. A new reason alone is still a change: halted
    // for a silent link, then halted for a low battery, adds one more to the halted count.
    if (sameSafetyState(robotSafety[slot], s)) {
        return;
    }
    countState(&stateChanges, s);
    const SafetyState from = robotSafety[slot];
    robotSafety[slot] = s;
    robotState[slot] = s.state;
    // The clock is read only for the file: the controller's tests pace the clock reads.
    if (!eventLogWanted()) {
        return;
    }
    StateEvent e{};
    SYSTEMTIME now;
    FILETIME nowF;
    ULONGLONG now64;
    updateTime(&now, &nowF, &now64);
    // The clock counts in 100 ns ticks, 10000 to the millisecond: 116444736000000000 ticks become
    // 11644473600000 ms and so 0, the start of 1970.
    e.utcMs = static_cast<std::int64_t>(now64 / 10000) - kMs1601To1970;
    e.address = robotAddress[slot];
    // A slot without an address has no robot to locate; -1 also skips the position lookup below.
    e.particle = robotAddress[slot] != 0 ? particleOfSlot[slot] : -1;
    e.from = from;
    e.to = s;
    if (e.particle >= 0) {
        e.hasPosition = true;
        e.x = trackerClient.xCenter[e.particle];
        e.y = trackerClient.yCenter[e.particle];
    }
    logStateEvent(e);
}

void setRobotState(unsigned int slot, RobotState state) {
    // A binding keeps the reason it began with (a suspect blob, say).
    if (robotState[slot] == state) {
        return;
    }
    // Waiting and halted would fall through to ToTarget, so they must be set through the overload
    // that takes a full SafetyState.
    const StateReason reason = state == kRobotArrived   ? StateReason::WithinArrival
                               : state == kRobotBinding ? StateReason::Requested
                               : state == kRobotLost    ? StateReason::NoBlob
                                                        : StateReason::ToTarget;
    setRobotState(slot, {state, reason, BindingFault::None});
}

// Writes both tables directly, so a reset is neither counted nor logged.
void resetRobotStates() {
    for (int i = 0; i < kMaxRobots; ++i) {
        robotState[i] = kRobotDriving;
        robotSafety[i] = {kRobotDriving, StateReason::ToTarget, BindingFault::None};
    }
    stateChanges = StateCounts{};
}

const char* robotStateName(RobotState state) {
    switch (state) {
        case kRobotDriving:
            return "driving";
        case kRobotArrived:
            return "arrived";
        case kRobotWaiting:
            return "waiting";
        case kRobotHalted:
            return "halted";
        case kRobotBinding:
            return "binding";
        case kRobotLost:
            return "lost";
    }
    return "?";
}

const char* stateReasonText(const SafetyState& s) {
    switch (s.reason) {
        case StateReason::ToTarget:
            return "to its target";
        case StateReason::WithinArrival:
            return "within the arrival distance";
        case StateReason::Pause:
            return "pause at a waypoint";
        case StateReason::NoTarget:
            return "no target";
        case StateReason::LinkSilent:
            return "link silent";
        case StateReason::TrackingStale:
            return "tracking stale";
        case StateReason::BatteryLow:
            return "battery low";
        case StateReason::NoProgress:
            return "no progress";
        case StateReason::Suspect:
            return bindingFaultText(s.fault);
        case StateReason::Requested:
            return "binding asked for";
        case StateReason::NoBlob:
            return "no blob follows it";
    }
    return "";
}

bool sameSafetyState(const SafetyState& a, const SafetyState& b) {
    return a.state == b.state && a.reason == b.reason && a.fault == b.fault;
}

// The first fact that holds decides, so moving a test changes the precedence. A robot that is both
// silent and suspect is halted for its link.
SafetyState decideSafetyState(const SafetyFacts& f) {
    const BindingFault none = BindingFault::None;
    if (f.linkSilent) {
        return {kRobotHalted, StateReason::LinkSilent, none};
    }
    if (f.lost) {
        return {kRobotLost, StateReason::NoBlob, none};
    }
    if (f.suspect != BindingFault::None) {
        return {kRobotBinding, StateReason::Suspect, f.suspect};
    }
    if (f.bindingRequested) {
        return {kRobotBinding, StateReason::Requested, none};
    }
    if (f.trackingStale) {
        return {kRobotHalted, StateReason::TrackingStale, none};
    }
    if (f.batteryLow) {
        return {kRobotHalted, StateReason::BatteryLow, none};
    }
    if (f.noProgress) {
        return {kRobotHalted, StateReason::NoProgress, none};
    }
    if (f.waitingOnPurpose) {
        return {kRobotWaiting, StateReason::Pause, none};
    }
    if (!f.hasTarget) {
        return {kRobotWaiting, StateReason::NoTarget, none};
    }
    if (f.arrived) {
        return {kRobotArrived, StateReason::WithinArrival, none};
    }
    return {kRobotDriving, StateReason::ToTarget, none};
}

bool stateLetsRobotDrive(const SafetyState& s) {
    return s.state == kRobotDriving;
}

// True only for the step out of silence. The caller must read the old state before storing the new
// one, as decideRobotStates does, or both would be the same.
bool needsStopFirst(const SafetyState& from, const SafetyState& to) {
    return from.reason == StateReason::LinkSilent && to.reason != StateReason::LinkSilent;
}

bool batteryBelow(unsigned int percent, unsigned int minPercent) {
    return percent != 0 && percent < minPercent;
}

void startLinkWatch(LinkWatch* w, double nowS) {
    w->lastHeardS = nowS;
}

bool linkSilentNow(LinkWatch* w, double nowS, unsigned int batteryPercent, double staleS) {
    // A clock that stepped back counts as a sign of life; otherwise the age would be negative and
    // real silence would go unnoticed until the clock caught up.
    if (batteryPercent > 0 || nowS < w->lastHeardS) {
        w->lastHeardS = nowS;
    }
    return staleS > 0.0 && nowS - w->lastHeardS >= staleS;
}

void startProgressWatch(ProgressWatch* w, double nowS, double distPx) {
    w->fromDistPx = distPx;
    w->fromS = nowS;
}

bool noProgressNow(ProgressWatch* w, double nowS, double distPx, double progressS) {
    // A clock that stepped back measures again from now.
    if (distPx <= kProgressShare * w->fromDistPx || nowS < w->fromS) {
        // The distance is compared with that of the last restart, not of the last pass, so small
        // gains add up: from 200 px the watch restarts at 180 px, then at 162 px.
        startProgressWatch(w, nowS, distPx);
        return false;
    }
    // A progressS of 0 would be true at once here, so factsOf does not ask when it is 0 or less.
    return nowS - w->fromS >= progressS;
}

void countState(StateCounts* c, const SafetyState& s) {
    // The enum value is the index, so a new state needs kRobotStates raised with it.
    ++c->byState[static_cast<int>(s.state)];
}
