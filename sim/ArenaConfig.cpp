// The defaults of arena-sim and the checks on a configuration. The defaults put a 640 x 480
// image over a 120 x 90 cm arena (5.33 px/cm both ways), so a 4.5 cm robot spans 24 px and the
// controller's pixel thresholds (15 px identification sweep, 55 px arrival) are meaningful.
#include "sim/ArenaConfig.h"
#include "sim/RobotLinkProtocol.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <set>
#include <sstream>

#include "robot/RobotBody.h"

namespace {

// Simulated time moves in physics steps; a window edge that falls on a step counts as reached.
constexpr double kTimeSlack = 1e-9;  // [s]
// The longest time any option may name: about 115 days.
constexpr double kLongestRun = 1e7;  // [s]

}  // namespace

// Both ends are shifted by the same slack, so windows that meet, such as 5-7 and 7-9, never share
// a step or leave one out. With a window from 5 to 7, a step count times step length that comes
// out at 4.9999999999 is already inside, and 6.9999999999 is already outside. The slack must stay
// far below the shortest physics step of 0.0001 s, or a window would move by a whole step.
bool TimeWindow::contains(double t) const {
    return t + kTimeSlack >= from && t + kTimeSlack < to;
}

// The plain numbers and flags of ArenaConfig have no initial values of their own, so a field added
// there holds an indeterminate value until it is set here. rangeText() also calls this function,
// so it must not depend on rangeText() or on parsed options.
ArenaConfig defaultArenaConfig() {
    ArenaConfig c;
    c.addresses = {1};
    c.arenaWidth = 120.0;
    c.arenaHeight = 90.0;
    c.imageWidth = 640;
    c.imageHeight = 480;
    c.robotDiameter = kRobotDiameterCm;
    c.wheelBase = kRobotWheelBaseCm;
    c.speedPerUnit = kRobotCmPerSPerUnit;
    c.motorLag = kRobotMotorLagS;
    c.physicsStep = 0.001;
    c.startMargin = 5.0;
    c.startPoses = {};

    c.proxRange = 3.0;
    c.sensorRate = 200.0;
    c.odomSlip = 0.0;
    c.batteryStart = 100.0;
    // The two drains add up: standing still costs 5 %/h, so a full battery lasts 20 h, while both
    // wheels at 100 units cost 65 %/h, about an hour and a half.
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
    c.swapIds = {};
    c.swapOnContact = false;
    c.ghostRate = 0.0;
    c.mergeOnContact = false;
    c.renumberAt = {};

    c.linkPort = robotlink::kDefaultPort;
    c.stateRate = 200.0;
    c.linkSilent = {};

    c.seed = 1;
    c.duration = 0.0;
    c.groundTruth = "";
    return c;
}

namespace {

// The finite test is needed because an infinite end would pass the comparisons. An empty window
// such as 5-5 is refused, since contains() could not be true for a step in it.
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
    // A linear search is enough here: checkArenaConfig() has already limited the list to
    // kTrackerIds addresses before it calls this function.
    const auto has = [&](int address) {
        return std::find(c.addresses.begin(), c.addresses.end(), address) != c.addresses.end();
    };
    // Both options hold the same kind of window and obey the same rules, so one loop serves them.
    // The pairs carry pointers, which avoids copying the vectors.
    for (const auto& [option, windows] :
         {std::make_pair("--hide", &c.hide), std::make_pair("--link-silent", &c.linkSilent)}) {
        for (const RobotWindow& h : *windows) {
            // The option is written out before it is checked so that either message below can
            // simply be appended to it.
            why << option << " " << h.address << "@" << h.window.from << "-" << h.window.to;
            if (!isWindow(h.window)) {
                why << ": a window runs from a time of 0 s or more to a later one";
                return why.str();
            }
            if (!has(h.address)) {
                why << ": the arena has no robot " << h.address;
                return why.str();
            }
            // This window passed, so its text is dropped; otherwise the next message would begin
            // with every window accepted before it.
            why.str("");
        }
    }
    for (const IdSwap& w : c.swapIds) {
        why << "--swap-ids " << w.a << "," << w.b << "@" << w.at;
        if (!std::isfinite(w.at) || w.at < 0.0) {
            why << ": a swap needs a time of 0 s or more";
            return why.str();
        }
        // Addresses are compared, not particle ids. Swapping a robot with itself is refused like a
        // swap with an absent robot.
        if (w.a == w.b || !has(w.a) || !has(w.b)) {
            why << ": the swap needs two robots of the arena";
            return why.str();
        }
        why.str("");
    }
    for (double t : c.renumberAt) {
        if (!std::isfinite(t) || t < 0.0) {
            why << "--renumber-at " << t << ": renumbering needs a time of 0 s or more";
            return why.str();
        }
    }
    // 100 robots take all ids 0..99, hence the >=; with 99 robots one id is still free and ghosts
    // are allowed.
    if (c.ghostRate > 0.0 && c.addresses.size() >= kTrackerIds) {
        why << "--ghost: with " << c.addresses.size()
            << " robots no particle id is left for a ghost (ids run 0.." << kTrackerIds - 1 << ")";
        return why.str();
    }
    std::vector<double> restarts = c.restartTrackerAt;
    std::sort(restarts.begin(), restarts.end());
    for (size_t i = 0; i < restarts.size(); ++i) {
        // Unlike a swap or a renumbering, a restart at exactly 0 s is refused.
        if (!std::isfinite(restarts[i]) || !(restarts[i] > 0.0)) {
            why << "--restart-tracker-at " << restarts[i] << ": a restart needs a time above 0 s";
            return why.str();
        }
        // Once the times are in order, comparing neighbours covers all pairs. Restarts at 5 and 6
        // pass because the gap equals the down time; 5 and 5.5 do not.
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

// This table is the one source of the limits: checkArenaConfig() enforces them and rangeText()
// prints them. The names must match those given to addNumber() letter for letter, because the
// lookup is by name. Whole numbers are carried as double, which holds each int exactly. The limits
// must not depend on c, since rangeText() reads them from the default configuration.
std::vector<NumberRange> numberRanges(const ArenaConfig& c) {
    // Wide enough for any arena a user may want to try, narrow enough that no loop of the run
    // can take long: at most 50 frames or state pushes fall into one physics step, and at least
    // 20 state pushes a second keep the stand-in from taking the link for silent.
    return {
        {"--arena-width", c.arenaWidth, 10.0, 1000.0, "cm"},
        {"--arena-height", c.arenaHeight, 10.0, 1000.0, "cm"},
        {"--image-width", static_cast<double>(c.imageWidth), 16.0, 10000.0, "px"},
        {"--image-height", static_cast<double>(c.imageHeight), 16.0, 10000.0, "px"},
        {"--diameter", c.robotDiameter, 0.5, 50.0, "cm"},
        {"--wheel-base", c.wheelBase, 0.5, 50.0, "cm"},
        {"--speed-per-unit", c.speedPerUnit, 0.0, 10.0, "cm/s"},
        {"--motor-lag", c.motorLag, 0.0, 10.0, "s"},
        {"--physics-step", c.physicsStep, 0.0001, 0.05, "s"},
        {"--start-margin", c.startMargin, 0.0, 100.0, "cm"},
        {"--prox-range", c.proxRange, 0.1, 100.0, "cm"},
        {"--sensor-rate", c.sensorRate, 1.0, 1000.0, "Hz"},
        {"--odom-slip", c.odomSlip, 0.0, 1.0, ""},
        {"--battery-start", c.batteryStart, 0.0, 100.0, "%"},
        {"--battery-idle-drain", c.batteryIdleDrain, 0.0, 100000.0, "%/h"},
        {"--battery-full-drain", c.batteryFullDrain, 0.0, 100000.0, "%/h"},
        {"--tracker-port", static_cast<double>(c.trackerPort), 0.0, 65535.0, ""},
        {"--frame-rate", c.frameRate, 1.0, 1000.0, "frames/s"},
        {"--position-noise", c.positionNoise, 0.0, 100.0, "px"},
        {"--drop-rate", c.dropRate, 0.0, 1.0, ""},
        {"--client-queue", static_cast<double>(c.clientQueueBytes), 1024.0, 67108864.0, "bytes"},
        {"--checksum-error-rate", c.checksumErrorRate, 0.0, 1.0, ""},
        {"--garbage-rate", c.garbageRate, 0.0, 1.0, ""},
        {"--ghost", c.ghostRate, 0.0, 100.0, "blobs/s"},
        {"--stop-stream-after", c.stopStreamAfter, 0.0, kLongestRun, "s"},
        {"--close-after", c.closeAfter, 0.0, kLongestRun, "s"},
        {"--link-port", static_cast<double>(c.linkPort), 0.0, 65535.0, ""},
        {"--state-rate", c.stateRate, 20.0, 1000.0, "Hz"},
        {"--duration", c.duration, 0.0, kLongestRun, "s"},
    };
}

// The default configuration only serves to build the table; its values are ignored. "--frame-rate"
// gives "1..1000 frames/s", while "--odom-slip", which has no unit, gives "0..1" without a
// trailing space.
std::string rangeText(const std::string& option) {
    for (const NumberRange& r : numberRanges(defaultArenaConfig())) {
        if (option == r.option) {
            std::ostringstream text;
            // At the stream's usual six digits the upper limit 67108864 would appear as
            // 6.71089e+07; ten digits print it in full.
            text << std::setprecision(10) << r.lo << ".." << r.hi << (r.unit[0] != '\0' ? " " : "")
                 << r.unit;
            return text.str();
        }
    }
    return "";
}

// The first problem found is returned and the order matters. Ranges come first, so the geometry
// below works with finite, positive sizes; then the robots, whose addresses the fault schedule
// looks up; last the start poses, which need a pose count that matches the robots.
std::string checkArenaConfig(const ArenaConfig& c) {
    std::ostringstream why;
    // NaN fails both comparisons, infinity the upper one: every number is finite and in range.
    for (const NumberRange& r : numberRanges(c)) {
        if (!(r.value >= r.lo && r.value <= r.hi)) {
            why << r.option << " " << r.value << " is outside " << rangeText(r.option);
            return why.str();
        }
    }
    if (c.addresses.empty() || c.addresses.size() > kTrackerIds) {
        why << "between 1 and " << kTrackerIds << " robots are needed, not " << c.addresses.size();
    } else if (std::set<int>(c.addresses.begin(), c.addresses.end()).size() != c.addresses.size()) {
        // A set keeps one of each address, so 1,2,2 shrinks from three to two and the sizes
        // differ.
        why << "robot addresses must differ";
    } else if (std::set<int>(c.addresses.begin(), c.addresses.end()).count(0) != 0) {
        // The controller marks an unbound slot with address 0, so no robot may have it.
        why << "robot address 0 is reserved";
    } else if (c.robotDiameter >= c.arenaWidth || c.robotDiameter >= c.arenaHeight) {
        why << "the robot diameter must be smaller than the arena";
    } else if (!c.startPoses.empty() && c.startPoses.size() != c.addresses.size()) {
        // No poses at all is fine, as they are then drawn; a partial list is refused because pose
        // i belongs to address i.
        why << "give one start pose per robot (" << c.addresses.size() << "), not "
            << c.startPoses.size();
    }
    if (!why.str().empty()) {
        return why.str();
    }
    const std::string schedule = checkFaultSchedule(c);
    if (!schedule.empty()) {
        return schedule;
    }
    // A centre must stay one radius from each wall. A 4.5 cm robot in a 120 cm wide arena may have
    // x from 2.25 to 117.75, both included, so touching a wall is allowed. The start margin is not
    // applied to given poses.
    const double r = c.robotDiameter / 2.0;
    for (size_t i = 0; i < c.startPoses.size(); ++i) {
        const StartPose& p = c.startPoses[i];
        // This must precede the tests below: a NaN coordinate makes each of their comparisons
        // false and would pass as a valid place.
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.heading)) {
            why << "start pose " << i + 1 << " needs finite numbers";
            return why.str();
        }
        if (p.x < r || p.x > c.arenaWidth - r || p.y < r || p.y > c.arenaHeight - r) {
            why << "start pose " << i + 1 << " puts the robot into a wall";
            return why.str();
        }
        // Comparing only with earlier poses tests each pair once. Centres exactly one diameter
        // apart touch without overlapping and are accepted. Messages count poses from 1.
        for (size_t j = 0; j < i; ++j) {
            if (std::hypot(p.x - c.startPoses[j].x, p.y - c.startPoses[j].y) < c.robotDiameter) {
                why << "start poses " << j + 1 << " and " << i + 1 << " overlap";
                return why.str();
            }
        }
    }
    return "";
}
