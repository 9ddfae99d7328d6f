// The simulated world without any sockets: a walled rectangle with 1 to 100 disc robots on
// differential drive, stepped at a fixed physics step. It owns each robot's pose, wheel motion,
// commands, proximity sensors, odometry and battery, and the tracked point the camera sees.
// Robots never pass through walls or each other: a move that would overlap is cut back, so a
// robot driving into an obstacle stops (or slides along it) while its wheels keep turning.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/ArenaConfig.h"
#include "sim/SimRandom.h"

// What a robot was last told over the link.
struct RobotCommand {
    std::int8_t left = 0;   // [wheel units]
    std::int8_t right = 0;  // [wheel units]
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    bool backIR = false;             // once on, the rear light stays on
    bool obstacleAvoidance = false;  // the firmware's own steering away from obstacles
};

// What a robot reports over the link.
struct SensorReadings {
    std::array<std::uint16_t, 8> proximity{};  // 0 far away .. 1000 at contact
    unsigned battery = 0;                      // [%]
    int odomTheta = 0;                         // [deg] 0..359, from the robot's own odometry
};

// The tracked point in the camera image.
struct TrackedPoint {
    double x = 0.0;  // [px]
    double y = 0.0;  // [px]
    bool visible = false;
};

struct SimRobot {
    int address = 0;
    int particleId = 0;
    double x = 0.0;           // centre [cm]
    double y = 0.0;           // centre [cm], growing downwards like the image
    double theta = 0.0;       // [rad] counter-clockwise in the image from +x
    double wheelLeft = 0.0;   // [wheel units] the motor's present speed, after the lag
    double wheelRight = 0.0;  // [wheel units]
    RobotCommand command;
    bool backIROn = false;
    double odomTheta = 0.0;             // [rad] integrated from the wheels' own motion
    double battery = 0.0;               // [%]
    std::array<double, 8> proximity{};  // 0..1000, recomputed at the sensor rate
};

class Arena {
  public:
    // Proximity sensor k looks k * 45 degrees clockwise from the front (seen from above):
    // 0 front, 1 front-right, 2 right, 3 back-right, 4 back, 5 back-left, 6 left, 7 front-left.
    static constexpr int kProximityCount = 8;
    static constexpr double kProximityMax = 1000.0;

    explicit Arena(const ArenaConfig& config);

    // false when the robots could not be placed; error() says why.
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // Advances the world by one physics step.
    void step();
    double time() const { return static_cast<double>(steps_) * config_.physicsStep; }  // [s]
    std::uint64_t steps() const { return steps_; }

    const ArenaConfig& config() const { return config_; }
    const std::vector<SimRobot>& robots() const { return robots_; }
    // Index of the robot with this address, or -1.
    int indexOf(int address) const;

    // Applies a command to the robot with this address; false (and nothing happens) when the
    // arena has no such robot, as with a radio call to an absent robot.
    bool command(int address, const RobotCommand& cmd);

    SensorReadings readings(size_t index) const;
    TrackedPoint trackedPoint(size_t index) const;
    double headingDeg(size_t index) const;  // [deg] in [0, 360)
    double pxPerCmX() const { return config_.imageWidth / config_.arenaWidth; }
    double pxPerCmY() const { return config_.imageHeight / config_.arenaHeight; }

    // Gives the robots particle ids drawn anew from random, as a tracker that restarted or lost
    // its blobs numbers them again; with two robots or more at least one id changes.
    void renumber(SimRandom* random);
    // The robots at indices i and j change particle ids, as when a tracker mixes up two blobs.
    void swapParticleIds(size_t i, size_t j);

    // A hash of everything that evolves, for determinism checks.
    std::uint64_t stateHash() const;

  private:
    void place();
    void updateProximity();
    double proximityOf(const SimRobot& robot, int sensor,
                       const std::vector<const SimRobot*>& near) const;
    void motorTargets(const SimRobot& robot, double* left, double* right) const;
    void move(size_t index, double nx, double ny);
    bool overlapsAny(size_t index, double x, double y) const;

    ArenaConfig config_;
    std::string error_;
    std::vector<SimRobot> robots_;
    std::uint64_t steps_ = 0;
    std::uint64_t sensorEvery_ = 1;  // [steps] between proximity updates
    double lagFactor_ = 1.0;         // share of the speed error the motor closes per step
    SimRandom odometryRandom_;
};
