// The per-slot state table and its names; see the header.
#include "control/RobotState.h"

RobotState robotState[kMaxRobots];

const char* robotStateName(RobotState state) {
    switch (state) {
        case kRobotDriving:
            return "driving";
        case kRobotArrived:
            return "arrived";
        case kRobotHalted:
            return "halted";
        case kRobotLost:
            return "lost";
        case kRobotBinding:
            return "binding";
    }
    return "?";
}
