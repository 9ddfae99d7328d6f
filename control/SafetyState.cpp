// The robots' safety states, their reasons, and the watches for a silent link and for progress.
#include "control/SafetyState.h"

// Picks a robot's state and reason from the facts of one pass, puts them into words, and does the
// arithmetic of the link and progress watches. Nothing is kept here between calls: watches and
// counts live in structures the caller passes in, and the time is an argument in seconds. A watch
// must be started before it is asked, since its answer is measured from the stored start.
const char* robotStateText(RobotState s) {
    switch (s) {
        case RobotState::Driving:
            return "driving";
        case RobotState::Arrived:
            return "arrived";
        case RobotState::Waiting:
            return "waiting";
        case RobotState::Halted:
            return "halted";
        case RobotState::Binding:
            return "binding";
        case RobotState::Lost:
            return "lost";
    }
    return "driving";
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
            // The one reason whose words come from a second field; the fault is not read for the
            // others.
            return bindingFaultText(s.fault);
        case StateReason::Requested:
            return "binding asked for";
        case StateReason::NoBlob:
            return "no blob follows it";
    }
    return "";
}

// The fault counts too, so two suspect bindings with different faults are different states.
bool sameSafetyState(const SafetyState& a, const SafetyState& b) {
    return a.state == b.state && a.reason == b.reason && a.fault == b.fault;
}

// Each test returns, so a later one is reached only when the facts above it are absent. A robot
// with a low battery that has also arrived is halted, not arrived.
SafetyState decideSafetyState(const SafetyFacts& f) {
    const BindingFault none = BindingFault::None;
    if (f.linkSilent) {
        return {RobotState::Halted, StateReason::LinkSilent, none};
    }
    if (f.lost) {
        return {RobotState::Lost, StateReason::NoBlob, none};
    }
    if (f.suspect != BindingFault::None) {
        return {RobotState::Binding, StateReason::Suspect, f.suspect};
    }
    if (f.bindingRequested) {
        return {RobotState::Binding, StateReason::Requested, none};
    }
    if (f.trackingStale) {
        return {RobotState::Halted, StateReason::TrackingStale, none};
    }
    if (f.batteryLow) {
        return {RobotState::Halted, StateReason::BatteryLow, none};
    }
    if (f.noProgress) {
        return {RobotState::Halted, StateReason::NoProgress, none};
    }
    if (f.waitingOnPurpose) {
        return {RobotState::Waiting, StateReason::Pause, none};
    }
    if (!f.hasTarget) {
        return {RobotState::Waiting, StateReason::NoTarget, none};
    }
    if (f.arrived) {
        return {RobotState::Arrived, StateReason::WithinArrival, none};
    }
    // Driving needs a target and no other fact set; with every flag false and no fault the result
    // is waiting for a target.
    return {RobotState::Driving, StateReason::ToTarget, none};
}

bool stateLetsRobotDrive(const SafetyState& s) {
    return s.state == RobotState::Driving;
}

bool needsStopFirst(const SafetyState& from, const SafetyState& to) {
    return from.reason == StateReason::LinkSilent && to.reason != StateReason::LinkSilent;
}

bool batteryBelow(unsigned int percent, unsigned int minPercent) {
    // With a minimum of 20, a reading of 19 is low, while 20 and 0 are not. A minimum of 0 turns
    // the test off.
    return percent != 0 && percent < minPercent;
}

void startLinkWatch(LinkWatch* w, double nowS) {
    w->lastHeardS = nowS;
}

bool linkSilentNow(LinkWatch* w, double nowS, unsigned int batteryPercent, double staleS) {
    if (batteryPercent > 0 || nowS < w->lastHeardS) {
        w->lastHeardS = nowS;
    }
    // The limit itself counts: last heard at 10.0 with staleS 1.5, the link is silent from 11.5
    // on.
    return staleS > 0.0 && nowS - w->lastHeardS >= staleS;
}

void startProgressWatch(ProgressWatch* w, double nowS, double distPx) {
    w->fromDistPx = distPx;
    w->fromS = nowS;
}

bool noProgressNow(ProgressWatch* w, double nowS, double distPx, double progressS) {
    // A clock that stepped back measures again from now.
    if (distPx <= kProgressShare * w->fromDistPx || nowS < w->fromS) {
        // Distance and time restart together, so each gain gets a full progressS for the next one.
        startProgressWatch(w, nowS, distPx);
        return false;
    }
    // Nothing is reset here, so the answer stays true in later calls until the distance shrinks
    // enough or the watch is started again.
    return nowS - w->fromS >= progressS;
}

void countState(StateCounts* c, const SafetyState& s) {
    ++c->byState[static_cast<int>(s.state)];
}
