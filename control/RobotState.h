// What each robot slot is doing and why: one state at a time with its reason, as the status
// display shows it, the events file logs it and the mission summary counts it. The state follows
// from a few facts about the robot, weighed in a fixed order of precedence; two watches supply
// two of those facts from what the controller sees over time: a link that has gone silent, and a
// robot that no longer gets closer to its target. The per-slot table and every way it changes
// live here; the controller keeps one of each watch per slot.
#pragma once

#include "control/BindingCheck.h"
#include "control/PositionController.h"

enum RobotState {
    kRobotDriving = 0,  // on its way to its target
    kRobotArrived,      // within the arrival distance of its target, or done with its mission
    kRobotWaiting,      // standing on purpose: a pause at a waypoint, or no target yet
    kRobotHalted,       // stopped for its safety or the others' (the reason says which)
    kRobotBinding,      // being bound to its blob again, or about to be
    kRobotLost,         // no blob could be bound to it
};
constexpr int kRobotStates = 6;

enum class StateReason {
    ToTarget,       // driving
    WithinArrival,  // arrived
    Pause,          // waiting at a waypoint
    NoTarget,       // waiting for a target
    LinkSilent,     // halted: no reading from the robot for the stale time
    TrackingStale,  // halted: the tracker has not reported its blob for the stale time
    BatteryLow,     // halted: battery below the minimum
    NoProgress,     // halted: the distance to the target has not shrunk by a tenth in time
    Suspect,        // binding: the binding check found the blob disobeying (fault says how)
    Requested,      // binding: asked for (start-up, the space key, missed targets)
    NoBlob,         // lost
};

struct SafetyState {
    RobotState state;
    StateReason reason;
    BindingFault fault;  // with Suspect: how the blob disobeyed; None otherwise
};

// Per robot slot: the state, its reason and, for a suspect binding, the fault; driving to its
// target at start. Changed only through setRobotState.
extern RobotState robotState[kMaxRobots];
extern SafetyState robotSafety[kMaxRobots];
// Puts slot in state s; a change is written to the events file and counted.
void setRobotState(unsigned int slot, const SafetyState& s);
// For driving, arrived, binding and lost, with their usual reasons: to its target, within the
// arrival distance, binding asked for, no blob. A slot already in that state keeps its reason.
void setRobotState(unsigned int slot, RobotState state);

// The word the status display shows: "driving", "arrived", "waiting", "halted", "binding",
// "lost".
const char* robotStateName(RobotState state);
// The reason as words, e.g. "link silent", "no progress", "blob turns against the wheels".
const char* stateReasonText(const SafetyState& s);
bool sameSafetyState(const SafetyState& a, const SafetyState& b);

// What is known of a robot in this pass.
struct SafetyFacts {
    bool linkSilent;
    bool lost;              // no blob is bound to it
    bool bindingRequested;  // a rebinding is due or running
    BindingFault suspect;   // the binding check's finding, None when none
    bool trackingStale;
    bool batteryLow;
    bool noProgress;
    bool waitingOnPurpose;  // a pause at a waypoint
    bool hasTarget;
    bool arrived;
};

// Precedence, first first: a silent link (nothing can reach the robot, not even a spin), lost,
// binding (suspect before requested), stale tracking, low battery, no progress, then waiting,
// arrived and driving.
SafetyState decideSafetyState(const SafetyFacts& f);

// Halted, binding and lost robots are told to stand; so are waiting and arrived ones.
bool stateLetsRobotDrive(const SafetyState& s);

// A robot whose link comes back after it fell silent is sent a stop before anything else, since
// it may still hold the speeds it had when it fell silent.
bool needsStopFirst(const SafetyState& from, const SafetyState& to);

// A battery reading below minPercent; 0 means "no reading" (a silent link), never low.
bool batteryBelow(unsigned int percent, unsigned int minPercent);

// ---- Silent link ----
// The robot library reads 0 % battery while it has no fresh reading from the robot, and a robot
// that answers never reports 0 unless its battery is empty, so a reading above 0 is a sign of
// life.
struct LinkWatch {
    double lastHeardS;  // [s] the last reading above 0, or when the watch started
};
void startLinkWatch(LinkWatch* w, double nowS);
// True once no sign of life has come for staleS seconds; staleS 0 never says silent.
bool linkSilentNow(LinkWatch* w, double nowS, unsigned int batteryPercent, double staleS);

// ---- Progress ----
// The distance to the target must shrink by a tenth within progressS seconds; each time it does,
// the watch measures again from there.
constexpr double kProgressShare = 0.9;  // [1] what is left of the distance once a tenth is gone
struct ProgressWatch {
    double fromDistPx;  // [px] distance at the last step of progress
    double fromS;       // [s] and when
};
// A new target, or driving again after standing: measure from here.
void startProgressWatch(ProgressWatch* w, double nowS, double distPx);
// True once the distance has not shrunk by a tenth for progressS seconds.
bool noProgressNow(ProgressWatch* w, double nowS, double distPx, double progressS);

// ---- Counting ----
struct StateCounts {
    int byState[kRobotStates];
};
void countState(StateCounts* c, const SafetyState& s);
// Every change of every slot since the last reset, by the state entered.
extern StateCounts stateChanges;
// Forgets every slot's state and the counts, as at the start of the program.
void resetRobotStates();
