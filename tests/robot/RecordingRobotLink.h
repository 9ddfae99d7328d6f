// A robot library for tests: implements the 15 C functions of robot/RobotCommunication.h, keeps
// every call with its arguments in order, and answers the readings (proximity, battery, odometry)
// that a test has scripted per address, zeros otherwise. A hook lets a test act when a call
// happens (for instance make a scripted tracker sweep a particle while its robot turns).
//
// When the environment variable ROBOT_CALL_LOG names a file, each call is also appended to it as
// one line, flushed at once: the function name, then its arguments as decimal numbers separated
// by single blanks. A robot's address comes first ("setLeftSpeed 5 -20", "waitForUpdate 5
// 100000", "getBatteryPercent 5"); an address list is written as its count followed by the
// addresses ("startCommunication 1 5"); "stopCommunication" has none.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace recording_robot {

// One call as it was made. For startCommunication and setRobotAddresses, address is 0 and args
// holds the count followed by the addresses; for the other calls address is the robot's and
// args the remaining arguments (none for the readings and the one-address commands).
struct RobotCall {
    std::string name;
    int address;
    std::vector<long long> args;
};

// The call as the text of its log line, e.g. "setRightSpeed 5 20".
std::string callText(const RobotCall& call);

// Forgets every call, every scripted reading and the hook.
void reset();
// Forgets the calls only.
void clearCalls();

// Every call since the last reset or clearCalls, in order.
std::vector<RobotCall> calls();
// Their texts, in order; with a name, only the calls of that function.
std::vector<std::string> callTexts(const std::string& name = "");

// Readings returned from now on for the robot at address.
void setProximity(int address, const std::array<unsigned int, 8>& readings);
void setBatteryPercent(int address, unsigned int percent);
void setOdomTheta(int address, int degrees);

// Runs after each call has been recorded, on the calling thread; nullptr removes it.
using CallHook = std::function<void(const RobotCall&)>;
void setCallHook(CallHook hook);

}  // namespace recording_robot
