// The world model: placement, motion, collisions, proximity, odometry and battery. Everything
// that draws random numbers takes them from a stream of the run's seed, and robots are always
// visited in address order, so two runs with the same seed and the same commands agree exactly.
#include "sim/Arena.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kDegPerRad = 180.0 / kPi;

// Each proximity sensor casts three rays, on its axis and this far to either side.
constexpr double kSensorHalfCone = 15.0 / kDegPerRad;  // [rad]

// The firmware's obstacle avoidance: wheel-speed bias per unit of proximity reading. A sensor on
// one side slows the wheel on the other side, so the robot turns away; the front sensor backs
// the robot off while turning it left, so a wall straight ahead does not trap it.
constexpr double kAvoidDiagonal = 0.05;    // [wheel units] per reading, sensors 1 and 7
constexpr double kAvoidSide = 0.02;        // [wheel units] per reading, sensors 2 and 6
constexpr double kAvoidFrontLeft = 0.06;   // [wheel units] per reading of sensor 0, left wheel
constexpr double kAvoidFrontRight = 0.02;  // [wheel units] per reading of sensor 0, right wheel

constexpr double kWheelUnitMin = -128.0;  // the link carries signed 8-bit speeds
constexpr double kWheelUnitMax = 127.0;
constexpr double kFullSpeedUnits = 100.0;  // the battery's full drain is rated at this speed

// A drawn start position keeps at least this gap to every other robot.
constexpr double kStartClearance = 1.0;  // [cm]
constexpr int kPlacementTries = 200000;

// Overlap below this is rounding, not a collision.
constexpr double kTouchTolerance = 1e-9;  // [cm]

double wrapRad(double a) {
    a = std::fmod(a, 2.0 * kPi);
    return a < 0.0 ? a + 2.0 * kPi : a;
}

// Distance along the ray from (sx, sy) in direction (ux, uy) to the disc at (cx, cy) with
// radius r; a negative value when the ray misses it.
double rayToDisc(double sx, double sy, double ux, double uy, double cx, double cy, double r) {
    const double mx = sx - cx;
    const double my = sy - cy;
    const double b = mx * ux + my * uy;
    const double c = mx * mx + my * my - r * r;
    if (c >= 0.0 && b >= 0.0) {
        return -1.0;  // outside and looking away
    }
    const double disc = b * b - c;
    if (disc < 0.0) {
        return -1.0;
    }
    return std::max(0.0, -b - std::sqrt(disc));
}

// Distance along the ray to the arena's walls; the ray starts inside the arena.
double rayToWalls(double sx, double sy, double ux, double uy, double w, double h) {
    double t = 1e300;
    if (ux > 0.0) {
        t = std::min(t, (w - sx) / ux);
    } else if (ux < 0.0) {
        t = std::min(t, -sx / ux);
    }
    if (uy > 0.0) {
        t = std::min(t, (h - sy) / uy);
    } else if (uy < 0.0) {
        t = std::min(t, -sy / uy);
    }
    return std::max(0.0, t);
}

// 0..n-1 in an order drawn from random (Fisher-Yates).
std::vector<int> shuffledIds(size_t n, SimRandom* random) {
    std::vector<int> ids(n);
    for (size_t i = 0; i < n; ++i) {
        ids[i] = static_cast<int>(i);
    }
    for (size_t i = n; i > 1; --i) {
        std::swap(ids[i - 1], ids[random->below(i)]);
    }
    return ids;
}

void hashBytes(std::uint64_t* h, const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) {
        *h = (*h ^ p[i]) * 0x100000001B3ull;
    }
}

void hashDouble(std::uint64_t* h, double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    hashBytes(h, &bits, sizeof bits);
}

}  // namespace

Arena::Arena(const ArenaConfig& config)
    : config_(config), odometryRandom_(config.seed, kStreamOdometry) {
    error_ = checkArenaConfig(config_);
    if (!ok()) {
        return;
    }
    sensorEvery_ = std::max<std::uint64_t>(
        1,
        static_cast<std::uint64_t>(std::llround(1.0 / (config_.sensorRate * config_.physicsStep))));
    lagFactor_ =
        config_.motorLag > 0.0 ? 1.0 - std::exp(-config_.physicsStep / config_.motorLag) : 1.0;
    place();
    if (ok()) {
        updateProximity();
    }
}

void Arena::place() {
    SimRandom random(config_.seed, kStreamPlacement);
    const size_t n = config_.addresses.size();
    const double r = config_.robotDiameter / 2.0;
    robots_.resize(n);
    int tries = 0;
    for (size_t i = 0; i < n; ++i) {
        SimRobot& robot = robots_[i];
        robot.address = config_.addresses[i];
        robot.battery = config_.batteryStart;
        if (!config_.startPoses.empty()) {
            robot.x = config_.startPoses[i].x;
            robot.y = config_.startPoses[i].y;
            robot.theta = wrapRad(config_.startPoses[i].heading / kDegPerRad);
            continue;
        }
        const double lo = r + config_.startMargin;
        if (config_.arenaWidth - lo < lo || config_.arenaHeight - lo < lo) {
            error_ = "the start margin leaves no room for a robot";
            return;
        }
        for (;;) {
            if (++tries > kPlacementTries) {
                std::ostringstream why;
                why << "no room for " << n << " robots in the arena";
                error_ = why.str();
                return;
            }
            robot.x = random.uniform(lo, config_.arenaWidth - lo);
            robot.y = random.uniform(lo, config_.arenaHeight - lo);
            bool clear = true;
            for (size_t j = 0; j < i && clear; ++j) {
                clear = std::hypot(robot.x - robots_[j].x, robot.y - robots_[j].y) >=
                        config_.robotDiameter + kStartClearance;
            }
            if (clear) {
                break;
            }
        }
        robot.theta = random.uniform(0.0, 2.0 * kPi);
    }
    // The tracker numbers blobs in an order of its own, unrelated to the radio addresses.
    const std::vector<int> ids = shuffledIds(n, &random);
    for (size_t i = 0; i < n; ++i) {
        robots_[i].particleId = ids[i];
    }
}

void Arena::renumber(SimRandom* random) {
    const size_t n = robots_.size();
    std::vector<int> ids;
    bool changed = false;
    // Another permutation turns up within a few draws: at most half of them are the old one.
    while (!changed && n > 1) {
        ids = shuffledIds(n, random);
        for (size_t i = 0; i < n; ++i) {
            changed = changed || ids[i] != robots_[i].particleId;
        }
    }
    for (size_t i = 0; i < ids.size(); ++i) {
        robots_[i].particleId = ids[i];
    }
}

void Arena::swapParticleIds(size_t i, size_t j) {
    std::swap(robots_[i].particleId, robots_[j].particleId);
}

int Arena::indexOf(int address) const {
    for (size_t i = 0; i < robots_.size(); ++i) {
        if (robots_[i].address == address) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool Arena::command(int address, const RobotCommand& cmd) {
    const int i = indexOf(address);
    if (i < 0) {
        return false;
    }
    robots_[i].command = cmd;
    robots_[i].backIROn = robots_[i].backIROn || cmd.backIR;
    return true;
}

void Arena::motorTargets(const SimRobot& robot, double* left, double* right) const {
    double l = robot.command.left;
    double r = robot.command.right;
    if (robot.command.obstacleAvoidance) {
        const auto& p = robot.proximity;
        l -= kAvoidDiagonal * p[1] + kAvoidSide * p[2] + kAvoidFrontLeft * p[0];
        r -= kAvoidDiagonal * p[7] + kAvoidSide * p[6] + kAvoidFrontRight * p[0];
    }
    *left = std::clamp(l, kWheelUnitMin, kWheelUnitMax);
    *right = std::clamp(r, kWheelUnitMin, kWheelUnitMax);
}

void Arena::step() {
    const double dt = config_.physicsStep;
    const double k = config_.speedPerUnit;
    for (size_t i = 0; i < robots_.size(); ++i) {
        SimRobot& robot = robots_[i];
        double targetLeft;
        double targetRight;
        motorTargets(robot, &targetLeft, &targetRight);
        robot.wheelLeft += (targetLeft - robot.wheelLeft) * lagFactor_;
        robot.wheelRight += (targetRight - robot.wheelRight) * lagFactor_;

        const double dl = robot.wheelLeft * k * dt;   // [cm] travelled by the left wheel
        const double dr = robot.wheelRight * k * dt;  // [cm]
        const double dTheta = (dr - dl) / config_.wheelBase;
        const double mid = robot.theta + dTheta / 2.0;
        const double ds = (dl + dr) / 2.0;
        robot.theta = wrapRad(robot.theta + dTheta);
        move(i, robot.x + ds * std::cos(mid), robot.y - ds * std::sin(mid));

        // Odometry counts what the wheels did, blocked or not, with optional slip.
        double odl = dl;
        double odr = dr;
        if (config_.odomSlip > 0.0) {
            odl *= 1.0 + odometryRandom_.gaussian(config_.odomSlip);
            odr *= 1.0 + odometryRandom_.gaussian(config_.odomSlip);
        }
        robot.odomTheta = wrapRad(robot.odomTheta + (odr - odl) / config_.wheelBase);

        const double effort =
            (std::fabs(robot.wheelLeft) + std::fabs(robot.wheelRight)) / (2.0 * kFullSpeedUnits);
        const double drain =
            (config_.batteryIdleDrain + config_.batteryFullDrain * effort) / 3600.0;
        robot.battery = std::max(0.0, robot.battery - drain * dt);
    }
    ++steps_;
    if (steps_ % sensorEvery_ == 0) {
        updateProximity();
    }
}

bool Arena::overlapsAny(size_t index, double x, double y) const {
    const double r = config_.robotDiameter / 2.0;
    if (x < r - kTouchTolerance || x > config_.arenaWidth - r + kTouchTolerance ||
        y < r - kTouchTolerance || y > config_.arenaHeight - r + kTouchTolerance) {
        return true;
    }
    const double limit = config_.robotDiameter - kTouchTolerance;
    for (size_t j = 0; j < robots_.size(); ++j) {
        const double dx = x - robots_[j].x;
        const double dy = y - robots_[j].y;
        if (j != index && dx * dx + dy * dy < limit * limit) {
            return true;
        }
    }
    return false;
}

void Arena::move(size_t index, double nx, double ny) {
    SimRobot& robot = robots_[index];
    const double r = config_.robotDiameter / 2.0;
    const double contact = config_.robotDiameter;  // [cm] centre distance of two touching robots
    const double limit = contact - kTouchTolerance;
    // Push the proposed centre out of whatever it would overlap. Pushing along the contact
    // normal keeps the tangential part of the move, so a robot slides along what it meets.
    for (int pass = 0; pass < 4; ++pass) {
        nx = std::clamp(nx, r, config_.arenaWidth - r);
        ny = std::clamp(ny, r, config_.arenaHeight - r);
        bool pushed = false;
        for (size_t j = 0; j < robots_.size(); ++j) {
            const double dx = nx - robots_[j].x;
            const double dy = ny - robots_[j].y;
            if (j == index || dx * dx + dy * dy >= limit * limit) {
                continue;
            }
            const double d = std::sqrt(dx * dx + dy * dy);
            if (d > 0.0) {
                nx = robots_[j].x + dx / d * contact;
                ny = robots_[j].y + dy / d * contact;
            } else {
                nx = robot.x;
                ny = robot.y;
            }
            pushed = true;
        }
        if (!pushed) {
            break;
        }
    }
    // Squeezed between several obstacles: stay put rather than end up inside one.
    if (!overlapsAny(index, nx, ny)) {
        robot.x = nx;
        robot.y = ny;
    }
}

double Arena::proximityOf(const SimRobot& robot, int sensor,
                          const std::vector<const SimRobot*>& near) const {
    const double r = config_.robotDiameter / 2.0;
    const double axis = robot.theta - sensor * (kPi / 4.0);
    const double sx = robot.x + r * std::cos(axis);
    const double sy = robot.y - r * std::sin(axis);
    double nearest = config_.proxRange;
    for (int ray = -1; ray <= 1; ++ray) {
        const double a = axis + ray * kSensorHalfCone;
        const double ux = std::cos(a);
        const double uy = -std::sin(a);
        nearest =
            std::min(nearest, rayToWalls(sx, sy, ux, uy, config_.arenaWidth, config_.arenaHeight));
        for (const SimRobot* other : near) {
            const double t = rayToDisc(sx, sy, ux, uy, other->x, other->y, r);
            if (t >= 0.0) {
                nearest = std::min(nearest, t);
            }
        }
    }
    return kProximityMax * (1.0 - nearest / config_.proxRange);
}

void Arena::updateProximity() {
    // Only robots whose centres lie within two radii and the range can be seen at all.
    const double reach = config_.robotDiameter + config_.proxRange;
    std::vector<const SimRobot*> near;
    for (SimRobot& robot : robots_) {
        near.clear();
        for (const SimRobot& other : robots_) {
            const double dx = other.x - robot.x;
            const double dy = other.y - robot.y;
            if (&other != &robot && dx * dx + dy * dy <= reach * reach) {
                near.push_back(&other);
            }
        }
        for (int s = 0; s < kProximityCount; ++s) {
            robot.proximity[s] = proximityOf(robot, s, near);
        }
    }
}

SensorReadings Arena::readings(size_t index) const {
    const SimRobot& robot = robots_[index];
    SensorReadings out;
    for (int s = 0; s < kProximityCount; ++s) {
        out.proximity[s] = static_cast<std::uint16_t>(std::lround(robot.proximity[s]));
    }
    // Rounded up, so a fresh battery reads 100 % and only an empty one reads 0.
    out.battery = static_cast<unsigned>(std::ceil(robot.battery));
    out.odomTheta = static_cast<int>(robot.odomTheta * kDegPerRad) % 360;
    return out;
}

TrackedPoint Arena::trackedPoint(size_t index) const {
    const SimRobot& robot = robots_[index];
    const double r = config_.robotDiameter / 2.0;
    // The rear light sits on the rim straight behind the centre.
    TrackedPoint p;
    p.x = (robot.x - r * std::cos(robot.theta)) * pxPerCmX();
    p.y = (robot.y + r * std::sin(robot.theta)) * pxPerCmY();
    p.visible = robot.backIROn;
    return p;
}

double Arena::headingDeg(size_t index) const {
    const double d = robots_[index].theta * kDegPerRad;
    return d >= 360.0 ? d - 360.0 : d;
}

std::uint64_t Arena::stateHash() const {
    std::uint64_t h = 0xCBF29CE484222325ull;
    hashBytes(&h, &steps_, sizeof steps_);
    for (const SimRobot& robot : robots_) {
        hashBytes(&h, &robot.address, sizeof robot.address);
        hashBytes(&h, &robot.particleId, sizeof robot.particleId);
        for (double v : {robot.x, robot.y, robot.theta, robot.wheelLeft, robot.wheelRight,
                         robot.odomTheta, robot.battery}) {
            hashDouble(&h, v);
        }
        for (double v : robot.proximity) {
            hashDouble(&h, v);
        }
    }
    return h;
}
