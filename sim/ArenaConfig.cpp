// The defaults of arena-sim and the checks on a configuration. The defaults put a 640 x 480
// image over a 120 x 90 cm arena (5.33 px/cm both ways), so a 4.5 cm robot spans 24 px and the
// controller's pixel thresholds (15 px identification sweep, 55 px arrival) are meaningful.
#include "sim/ArenaConfig.h"
#include "sim/RobotLinkProtocol.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>

#include "robot/RobotBody.h"

namespace {

// Simulated time moves in physics steps; a window edge that falls on a step counts as reached.
constexpr double kTimeSlack = 1e-9;  // [s]

}  // namespace

bool TimeWindow::contains(double t) const {
    return t + kTimeSlack >= from && t + kTimeSlack < to;
}

ArenaConfig defaultArenaConfig() {
    ArenaConfig c;
    c.addresses = {1};
    c.arenaWidth = 120.0;
    c.arenaHeight = 90.0;
    c.imageWidth = 640;
    c.imageHeight = 480;
    c.robotDiameter = kRobotDiameterCm;
    c.wheelBase = 4.0;
    c.speedPerUnit = 0.5;
    c.motorLag = 0.05;
    c.physicsStep = 0.001;
    c.startMargin = 5.0;
    c.startPoses = {};

    c.proxRange = 3.0;
    c.sensorRate = 200.0;
    c.odomSlip = 0.0;
    c.batteryStart = 100.0;
    c.batteryIdleDrain = 5.0;
    c.batteryFullDrain = 60.0;

    c.trackerPort = 3000;
    c.frameRate = 30.0;
    c.positionNoise = 0.0;
    c.dropRate = 0.0;
    c.lineEnd = LineEnd::CrLf;
    c.clientQueueBytes = 65536;

    c.checksumErrorRate = 0.0;
    c.garbageRate = 0.0;
    c.splitWrites = false;
    c.stopStreamAfter = 0.0;
    c.closeAfter = 0.0;
    c.pauseStream = {};
    c.hide = {};
    c.restartTrackerAt = {};

    c.linkPort = robotlink::kDefaultPort;
    c.stateRate = 200.0;

    c.seed = 1;
    c.duration = 0.0;
    c.groundTruth = "";
    return c;
}

namespace {

bool isRate(double p) {
    return p >= 0.0 && p <= 1.0;
}

bool isWindow(const TimeWindow& w) {
    return std::isfinite(w.from) && std::isfinite(w.to) && w.from >= 0.0 && w.from < w.to;
}

// "" when the fault windows and times make sense for these robots, else what is wrong.
std::string checkFaultSchedule(const ArenaConfig& c) {
    std::ostringstream why;
    for (const TimeWindow& w : c.pauseStream) {
        if (!isWindow(w)) {
            why << "--pause-stream " << w.from << "-" << w.to
                << ": a window runs from a time of 0 s or more to a later one";
            return why.str();
        }
    }
    for (const RobotWindow& h : c.hide) {
        if (!isWindow(h.window)) {
            why << "--hide " << h.address << "@" << h.window.from << "-" << h.window.to
                << ": a window runs from a time of 0 s or more to a later one";
            return why.str();
        }
        if (std::find(c.addresses.begin(), c.addresses.end(), h.address) == c.addresses.end()) {
            why << "--hide " << h.address << "@" << h.window.from << "-" << h.window.to
                << ": the arena has no robot " << h.address;
            return why.str();
        }
    }
    std::vector<double> restarts = c.restartTrackerAt;
    std::sort(restarts.begin(), restarts.end());
    for (size_t i = 0; i < restarts.size(); ++i) {
        if (!std::isfinite(restarts[i]) || !(restarts[i] > 0.0)) {
            why << "--restart-tracker-at " << restarts[i] << ": a restart needs a time above 0 s";
            return why.str();
        }
        if (i > 0 && restarts[i] - restarts[i - 1] < kTrackerRestartDown) {
            why << "--restart-tracker-at " << restarts[i - 1] << " and " << restarts[i]
                << ": a restarted tracker is down for " << kTrackerRestartDown
                << " s, so restarts lie at least that far apart";
            return why.str();
        }
    }
    return "";
}

}  // namespace

std::string checkArenaConfig(const ArenaConfig& c) {
    std::ostringstream why;
    if (c.addresses.empty() || c.addresses.size() > 100) {
        why << "between 1 and 100 robots are needed, not " << c.addresses.size();
    } else if (std::set<int>(c.addresses.begin(), c.addresses.end()).size() != c.addresses.size()) {
        why << "robot addresses must differ";
    } else if (std::set<int>(c.addresses.begin(), c.addresses.end()).count(0) != 0) {
        // The controller marks an unbound slot with address 0, so no robot may have it.
        why << "robot address 0 is reserved";
    } else if (!(c.arenaWidth > 0.0) || !(c.arenaHeight > 0.0)) {
        why << "the arena needs a positive size";
    } else if (c.imageWidth <= 0 || c.imageHeight <= 0) {
        why << "the image needs a positive size";
    } else if (!(c.robotDiameter > 0.0) || c.robotDiameter >= c.arenaWidth ||
               c.robotDiameter >= c.arenaHeight) {
        why << "the robot diameter must be positive and smaller than the arena";
    } else if (!(c.wheelBase > 0.0)) {
        why << "the wheel base must be positive";
    } else if (!(c.speedPerUnit >= 0.0) || !(c.motorLag >= 0.0) || !(c.startMargin >= 0.0)) {
        why << "speed scale, motor lag and start margin must not be negative";
    } else if (!(c.physicsStep > 0.0) || c.physicsStep > 0.05) {
        why << "the physics step must lie in (0, 0.05] s";
    } else if (!c.startPoses.empty() && c.startPoses.size() != c.addresses.size()) {
        why << "give one start pose per robot (" << c.addresses.size() << "), not "
            << c.startPoses.size();
    } else if (!(c.proxRange > 0.0) || !(c.sensorRate > 0.0) || !(c.stateRate > 0.0) ||
               !(c.frameRate > 0.0)) {
        why << "proximity range and the sensor, state and frame rates must be positive";
    } else if (!(c.odomSlip >= 0.0) || !(c.positionNoise >= 0.0)) {
        why << "noise levels must not be negative";
    } else if (!(c.batteryStart >= 0.0 && c.batteryStart <= 100.0) ||
               !(c.batteryIdleDrain >= 0.0) || !(c.batteryFullDrain >= 0.0)) {
        why << "battery start must lie in 0..100 % and drains must not be negative";
    } else if (!isRate(c.dropRate) || !isRate(c.checksumErrorRate) || !isRate(c.garbageRate)) {
        why << "drop, checksum-error and garbage rates must lie in 0..1";
    } else if (c.trackerPort < 0 || c.trackerPort > 65535 || c.linkPort < 0 || c.linkPort > 65535) {
        why << "ports must lie in 0..65535";
    } else if (c.clientQueueBytes < 1024) {
        why << "the client queue needs at least 1024 bytes";
    } else if (!(c.stopStreamAfter >= 0.0) || !(c.closeAfter >= 0.0) || !(c.duration >= 0.0)) {
        why << "times must not be negative";
    }
    if (!why.str().empty()) {
        return why.str();
    }
    const std::string schedule = checkFaultSchedule(c);
    if (!schedule.empty()) {
        return schedule;
    }
    const double r = c.robotDiameter / 2.0;
    for (size_t i = 0; i < c.startPoses.size(); ++i) {
        const StartPose& p = c.startPoses[i];
        if (p.x < r || p.x > c.arenaWidth - r || p.y < r || p.y > c.arenaHeight - r) {
            why << "start pose " << i + 1 << " puts the robot into a wall";
            return why.str();
        }
        for (size_t j = 0; j < i; ++j) {
            if (std::hypot(p.x - c.startPoses[j].x, p.y - c.startPoses[j].y) < c.robotDiameter) {
                why << "start poses " << j + 1 << " and " << i + 1 << " overlap";
                return why.str();
            }
        }
    }
    return "";
}
