// What the live view shows: one plain record of the arena as the control loop saw it in its last
// pass, copied whole from the loop to the view server, and its JSON text. The record holds
// values only (no pointers into the loop's state), so a copy can be read on another thread
// while the loop goes on. The JSON text escapes every string, so reasons carrying quotes,
// control characters or broken UTF-8 still give a valid document.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The one state a robot is in, as the page colours it.
enum class ViewState {
    Driving,  // on its way to its target
    Arrived,  // within the arrival distance of its target
    Halted,   // stopped by posctl, for the reason given (stale tracking, for one)
    Lost,     // its blob is not seen
    Binding,  // being turned to find its blob
    Waiting,  // standing while a prompt waits for its target
};

// Lower-case name of a state, as the JSON carries it.
const char* viewStateName(ViewState state);

struct RobotView {
    int address = 0;
    int particle = 0;              // the tracker's blob id bound to this robot
    double x = 0.0, y = 0.0;       // [px] centre in the image, y down
    double heading = 0.0;          // [deg] 0..<360, counter-clockwise from +x
    double diameter = 0.0;         // [px]
    int left = 0, right = 0;       // [wheel units] -100..100, last sent
    int targetX = 0, targetY = 0;  // [px]
    double distance = 0.0;         // [px] centre to target
    ViewState state = ViewState::Binding;
    std::string reason;        // why the robot is in its state; may be empty
    unsigned int battery = 0;  // [%]
};

// Which answer a console prompt is waiting for.
struct PromptView {
    bool waiting = false;
    int address = 0;  // the robot the prompt asks about
    char axis = 'X';  // 'X' or 'Y'
};

struct ViewSnapshot {
    std::vector<RobotView> robots;
    double trackerRate = 0.0;      // [Hz] reports per second of the first robot's blob
    double trackerAge = 0.0;       // [s] since the last bytes from the tracker
    bool trackerStale = false;     // true while tracking counts as lost
    int imageWidth = 0;            // [px]
    int imageHeight = 0;           // [px]
    double arrivalDistance = 0.0;  // [px]
    PromptView prompt;
};

// The snapshot as one line of JSON (schema in view/README.md); version numbers the snapshots a
// server has been given, so readers can tell a new one from one they have seen.
std::string snapshotJson(const ViewSnapshot& snapshot, std::uint64_t version);

// Appends text to out as a JSON string literal, quotes included. Control characters and the
// quote and backslash are escaped; bytes that are not well-formed UTF-8 become U+FFFD.
void appendJsonString(std::string* out, const std::string& text);
