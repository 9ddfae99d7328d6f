// The --events file: one JSON object a line for every change of a robot's safety state, with
// the time, the robot's address and particle, the old and the new state, the reason and the
// robot's position. Each line goes to the file in whole writes as soon as it happens; a write
// that fails (a full disk) ends the log there, the file keeps only whole lines, and the trouble
// is kept for the program to report.
#pragma once

#include <cstdint>
#include <string>

#include "control/RobotState.h"

struct StateEvent {
    std::int64_t utcMs;  // [ms since 1970-01-01 UTC]
    int address;
    int particle;  // -1 when none is bound
    SafetyState from, to;
    bool hasPosition;
    double x, y;  // [px] the robot's centre, when hasPosition
};

// The line for an event, ending in a newline, e.g.
// {"time":"2024-01-01T00:00:01.250Z","address":3,"particle":5,"old":"driving","new":"halted",
//  "reason":"no progress","x":312.50,"y":80.25}
// A missing particle or position, or a coordinate that is not finite, is written as null.
std::string formatStateEvent(const StateEvent& e);

// text as a JSON string in quotes; anything outside printable ASCII is written as \u00XX (the
// byte's value), so the file stays plain ASCII whatever a text holds.
std::string jsonQuoted(const char* text);

// Creates (or empties) the file; false, with the trouble kept, when it cannot be created.
bool openEventLog(const char* path);
// Writes the event's line; does nothing once a write has failed (the line counts as lost) or
// while no log is open.
void logStateEvent(const StateEvent& e);
void closeEventLog();
// An events file was asked for: it is open, or its lines are being counted as lost.
bool eventLogWanted();
// "" while all is well; otherwise what went wrong, e.g. "events file run.jsonl: No space left
// on device; 3 lines lost", the file's name with control bytes written as \x1b and the like.
std::string eventLogTrouble();
