// What each robot slot is doing, as the status display shows it and the control cycle decides
// it: one small table, so that later checks (tracking, safety) can add their own states here.
#pragma once

#include "control/PositionController.h"

enum RobotState {
    kRobotDriving = 0,  // steered towards its target
    kRobotArrived,      // within the arrival distance of its target, or done with its mission
    kRobotHalted,       // stopped by the controller before arriving
    kRobotLost,         // its particle was not found when it was last bound
    kRobotBinding,      // turning on the spot to find its particle
};

// Per robot slot; kRobotDriving at start.
extern RobotState robotState[kMaxRobots];

// The word the status display shows: "driving", "arrived", "halted", "lost", "binding".
const char* robotStateName(RobotState state);
