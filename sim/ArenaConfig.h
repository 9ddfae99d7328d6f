// Every setting of arena-sim in one record: the world (arena, robots, sensors), the tracker
// stream, the robot link, fault injection and the run itself. defaultArenaConfig() is the one
// place where the defaults are written; the command line only overrides them. checkArenaConfig()
// refuses settings the world model cannot honour, with a message for the user, and
// numberRanges() states the range of every number, which --help shows.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// A robot's pose as given by the user or drawn at start.
struct StartPose {
    double x = 0.0;        // centre [cm], from the arena's left wall
    double y = 0.0;        // centre [cm], from the arena's top wall (image y grows downwards)
    double heading = 0.0;  // [deg], counter-clockwise in the image from +x, as atan2(-dy, dx)
};

enum class LineEnd { CrLf, Cr, None };

// A span of simulated time: from FROM up to, not including, TO.
struct TimeWindow {
    double from = 0.0;  // [s]
    double to = 0.0;    // [s]
    // Whether simulated time t [s] lies in the window, up to the rounding of the physics steps.
    bool contains(double t) const;
};

// A window in which one robot is affected.
struct RobotWindow {
    int address = 0;
    TimeWindow window;
};

// The tracker swaps the ids of two robots' blobs at a time.
struct IdSwap {
    int a = 0;  // robot addresses
    int b = 0;
    double at = 0.0;  // [s]
};

// The simulated tracker numbers its blobs 0..99, robots and ghosts alike, so an arena holds at
// most this many robots.
constexpr size_t kTrackerIds = 100;

// A restarted tracker listens again this long after it went down.
constexpr double kTrackerRestartDown = 1.0;  // [s]

struct ArenaConfig {
    // World.
    std::vector<int> addresses;         // one robot per address, in this order
    double arenaWidth;                  // [cm]
    double arenaHeight;                 // [cm]
    int imageWidth;                     // [px] the camera image spans the whole arena
    int imageHeight;                    // [px]
    double robotDiameter;               // [cm]
    double wheelBase;                   // [cm] distance between the wheels
    double speedPerUnit;                // [cm/s] per wheel-speed unit
    double motorLag;                    // [s] time constant of the wheels' first-order response
    double physicsStep;                 // [s]
    double startMargin;                 // [cm] least gap to the walls of a drawn start position
    std::vector<StartPose> startPoses;  // empty: drawn from the seed; else one per robot

    // Sensors.
    double proxRange;         // [cm] a proximity reading falls to 0 at this distance
    double sensorRate;        // [Hz] how often proximity is recomputed
    double odomSlip;          // [1] sigma of the relative error of each wheel's odometry step
    double batteryStart;      // [%]
    double batteryIdleDrain;  // [%/h] standing still
    double batteryFullDrain;  // [%/h] extra with both wheels at 100 units

    // Tracker stream.
    int trackerPort;       // 0 picks a free port
    double frameRate;      // [1/s]
    double positionNoise;  // [px] gaussian sigma on each reported coordinate
    double dropRate;       // [1] chance that a frame is not sent
    LineEnd lineEnd;       // what follows each sentence's checksum
    int clientQueueBytes;  // [bytes] per-client output queue; full means whole frames drop

    // Fault injection on the tracker stream.
    double checksumErrorRate;              // [1] chance per sentence of a wrong checksum
    double garbageRate;                    // [1] chance per sentence of stray bytes before it
    bool splitWrites;                      // writes cut at random byte boundaries
    double stopStreamAfter;                // [s] frames stop after this time; 0 never
    double closeAfter;                     // [s] connections close after this time; 0 never
    std::vector<TimeWindow> pauseStream;   // no frame is sent in these; connections stay open
    std::vector<RobotWindow> hide;         // that robot's particle is left out of these frames
    std::vector<double> restartTrackerAt;  // [s] the tracker restarts, with new particle ids
    std::vector<IdSwap> swapIds;           // the two robots' blob ids change places
    bool swapOnContact;                    // two robots' ids change places when they touch
    double ghostRate;                      // [1/s] spurious blobs, each for a few frames
    bool mergeOnContact;                   // touching robots are reported as one blob
    std::vector<double> renumberAt;        // [s] every id drawn anew, connections kept

    // Robot link.
    int linkPort;      // UDP; 0 picks a free port
    double stateRate;  // [Hz] how often every robot's readings are pushed to each client
    std::vector<RobotWindow> linkSilent;  // that robot neither takes commands nor reports

    // Run.
    unsigned long long seed;
    double duration;          // [s] of simulated time; 0 runs until a signal
    std::string groundTruth;  // CSV path; empty writes none
};

// Every default, by name.
ArenaConfig defaultArenaConfig();

// One number of the config with the range it must lie in, both ends included.
struct NumberRange {
    const char* option;  // the command-line option that sets it
    double value;
    double lo;
    double hi;
    const char* unit;  // "" for none
};

// Every number of c that has a range, with its range.
std::vector<NumberRange> numberRanges(const ArenaConfig& c);
// The range of the option's number as --help shows it ("1..1000 frames/s"); "" for none.
std::string rangeText(const std::string& option);

// "" when the world model can honour c, else what is wrong, for the user: every number finite
// and in its range, robots and start poses that fit, fault windows that make sense.
std::string checkArenaConfig(const ArenaConfig& c);
