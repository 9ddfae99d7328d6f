// A mission driven through the control loop: after each control pass it hands the controller's
// view of every robot (its centre, its arrival) to the mission's progress, and gives each slot
// the waypoint the progress says it is to drive to, or holds it still once it is done. Robots
// are followed by address, so a rebinding that moves a robot to another slot takes its waypoint
// along. Time is any clock in seconds, the same for every call.
#pragma once

#include <string>
#include <vector>

#include "app/Mission.h"

class MissionRun {
  public:
    MissionRun(const Mission& mission, bool loop, double now);

    // Gives every slot its first waypoint, once start-up has bound the robots.
    void start() { giveTargets(); }
    // After each control pass: positions, arrivals, the waits that are over, next targets.
    void afterPass(double now);
    // Every robot done; never with --loop.
    bool finished() const { return progress_.finished(); }
    std::vector<std::string> summaryLines(double now) const { return progress_.summaryLines(now); }

  private:
    // What a slot was last given, so that a waypoint is handed over only once.
    struct Given {
        int address = 0;
        int reached = -1;
        std::size_t next = 0;
        bool done = false;
    };

    void giveTargets();

    MissionProgress progress_;
    std::vector<Given> given_;  // per slot
};
