// The mission file and the progress of a mission. A mission gives each robot its waypoints in
// camera pixels, in file order: one `address,x,y[,wait_s]` a line, `#` comments (whole lines or
// after a waypoint), blank lines, blanks around fields. The whole file is read and checked
// before anything moves; the first problem comes back as `FILE:LINE: what is wrong` (or
// `FILE: what` for the file as a whole). The file may be anything a user names: it is read in
// bounded lines, its size is bounded and nothing from it reaches the terminal unescaped.
// The progress model is pure: the control loop hands it positions, arrivals and the time.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

constexpr std::size_t kMaxMissionLineBytes = 200;  // a waypoint line is far shorter
constexpr std::size_t kMaxMissionWaypoints = 10000;
constexpr double kMaxWaypointWaitS = 3600.0;  // [s]
// Movements shorter than this are taken as the tracker's noise, not as path.
constexpr double kMinPathStepPx = 2.0;  // [px]

struct Waypoint {
    int x, y;      // [px] in the camera image
    double waitS;  // [s] stay this long once arrived, before taking the next one
    int line;      // where it is in the file, from 1
};

struct MissionRobot {
    int address;
    std::vector<Waypoint> waypoints;  // in file order, at least one
};

struct Mission {
    std::string name;                  // the file as the user named it
    std::vector<MissionRobot> robots;  // in order of each address's first line

    // The robot with this address, or nullptr.
    const MissionRobot* find(int address) const;
};

// Reads and checks the file at path; waypoints must lie inside an image of imageWidth x
// imageHeight pixels. False with *error set (`FILE:LINE: ...`, `FILE: cannot read: reason`) on
// the first problem; *mission is then unspecified.
bool readMissionFile(const std::string& path, int imageWidth, int imageHeight, Mission* mission,
                     std::string* error);

// The same for text already in memory, named name in messages.
bool parseMissionText(const std::string& name, const std::string& text, int imageWidth,
                      int imageHeight, Mission* mission, std::string* error);

// Checks a mission against the addresses being driven, once those are known: every address in
// the file must be driven, and every driven robot must have waypoints. False with *error set.
bool checkMissionAddresses(const Mission& mission, const std::vector<int>& driven,
                           std::string* error);

// Where one robot stands in its mission.
struct RobotProgress {
    int address = 0;
    std::size_t next = 0;           // index of the waypoint driven to, or held at while waiting
    int reached = 0;                // waypoints reached, every lap counted
    int laps = 0;                   // passes through the whole list completed
    bool waiting = false;           // arrived at waypoints[next], staying until waitUntil
    double waitUntil = 0.0;         // [s]
    bool done = false;              // every waypoint reached (never with --loop), or given up
    std::string givenUpFor;         // why the robot was given up before the end; empty if not
    double doneAt = 0.0;            // [s]
    bool placed = false;            // a position has been seen
    double x = 0.0, y = 0.0;        // [px] last point counted into the path
    double legX = 0.0, legY = 0.0;  // [px] where the current leg began
    double pathPx = 0.0;            // [px] length of the path driven
    double straightPx = 0.0;        // [px] sum of the straight lines from leg start to leg end
};

// The progress of every robot of a mission. Time is any clock in seconds, the same for every
// call. A leg runs from the robot's position at the start (or at its last arrival) to where it
// is when it arrives; its straight line is the distance between those two points, so a path of
// exactly the straight line gives a ratio of 1.
class MissionProgress {
  public:
    MissionProgress(const Mission& mission, bool loop, double startTime);

    // Where the robot is now. Steps under kMinPathStepPx from the last counted point are noise.
    void onPosition(int address, double x, double y);
    // The robot has arrived at its current target. Counted once per waypoint: arrivals while it
    // waits there, or after it is done, change nothing. Unknown addresses are ignored.
    void onArrived(int address, double now);
    // The robot was halted for good (no progress, a low battery): it is done, short of its
    // waypoints, for the reason given. Unknown or done robots are ignored.
    void onGivenUp(int address, const std::string& why, double now);
    // Ends the waits that are over by now; the control loop calls it once a pass.
    void update(double now);

    // The waypoint the robot is to drive to (or hold at while waiting), false when it has none:
    // unknown, or done (it then stays where it stopped).
    bool currentTarget(int address, int* x, int* y) const;
    const RobotProgress* robot(int address) const;
    // Every robot done; never with --loop.
    bool finished() const;
    // One line per robot: waypoints reached, time, path length against the straight line; a
    // robot given up says why.
    std::vector<std::string> summaryLines(double now) const;

  private:
    RobotProgress* find(int address);
    void advance(RobotProgress& p, const MissionRobot& r, double now);

    Mission mission_;
    bool loop_;
    double startTime_;                   // [s]
    std::vector<RobotProgress> robots_;  // in the mission's order
};
