// Feeds the controller's tables to a mission's progress and its waypoints back; see the header.
#include "app/MissionRun.h"

#include "control/PositionController.h"
#include "control/RobotState.h"

MissionRun::MissionRun(const Mission& mission, bool loop, double now)
    : progress_(mission, loop, now), given_(kMaxRobots) {}

void MissionRun::afterPass(double now) {
    const unsigned int n = numRobotsToControl;
    for (unsigned int slot = 0; slot < n; ++slot) {
        const int address = robotAddress[slot];
        const int p = particleOfSlot[slot];
        // Only a pass with tracker bytes computes the centre; a robot in binding may be read from
        // another's blob.
        if (recv_size > 0 && robotState[slot] != kRobotBinding) {
            progress_.onPosition(address, trackerClient.xCenter[p], trackerClient.yCenter[p]);
        }
        if (targetReached[slot] == 1 && !robotHeld[slot]) {
            progress_.onArrived(address, now);
        }
        // Halted for good: the mission goes on without it.
        const StateReason why = robotSafety[slot].reason;
        if (robotState[slot] == kRobotHalted &&
            (why == StateReason::NoProgress || why == StateReason::BatteryLow)) {
            progress_.onGivenUp(address, stateReasonText(robotSafety[slot]), now);
        }
    }
    progress_.update(now);
    giveTargets();
    for (unsigned int slot = 0; slot < n; ++slot) {
        const RobotProgress* r = progress_.robot(robotAddress[slot]);
        robotPausing[slot] = r != nullptr && r->waiting;
    }
}

void MissionRun::giveTargets() {
    for (unsigned int slot = 0; slot < numRobotsToControl; ++slot) {
        const int address = robotAddress[slot];
        const RobotProgress* r = progress_.robot(address);
        if (r == nullptr) {
            holdRobot(slot);
            continue;
        }
        Given& g = given_[slot];
        if (g.address == address && g.reached == r->reached && g.next == r->next &&
            g.done == r->done) {
            continue;
        }
        // A robot waiting at its waypoint keeps it until the wait is over.
        if (g.address == address && r->waiting) {
            continue;
        }
        g = Given{address, r->reached, r->next, r->done};
        int x = 0;
        int y = 0;
        if (progress_.currentTarget(address, &x, &y)) {
            setRobotTarget(slot, x, y);
        } else {
            holdRobot(slot);
        }
    }
}
