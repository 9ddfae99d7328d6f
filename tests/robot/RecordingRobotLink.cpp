// The recording robot library; see the header. The call list is guarded by a mutex because a
// test may read it from a fixture thread while the code under test makes calls. The hook runs
// outside the lock, so it may itself query the recorder.
#include "tests/robot/RecordingRobotLink.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "robot/RobotCommunication.h"

namespace recording_robot {
namespace {

// Guards the scripted readings, the hook and the log stream as well as the call list. It is not
// recursive, so code that holds it must not call record(), calls() or another function that locks
// it.
std::mutex mutex;
std::vector<RobotCall> recorded;
std::map<int, std::array<unsigned int, 8>> proximity;
std::map<int, unsigned int> battery;
std::map<int, int> odomTheta;
CallHook hook;

// The log file open for the path ROBOT_CALL_LOG named at the last call.
std::string logPath;
// Stays open between calls. It is null before the first logged call and after a failed fopen, and
// the next call then tries to open the file again.
FILE* logStream = nullptr;

// Must run with the mutex held, as it is in record(), because logPath and logStream have no lock
// of their own. The environment is read on each call, so a test can set, change or unset the
// variable between calls.
void appendToLog(const RobotCall& call) {
    const char* path = std::getenv("ROBOT_CALL_LOG");
    if (path == nullptr || *path == '\0') {
        return;
    }
    if (logStream == nullptr || logPath != path) {
        if (logStream != nullptr) {
            std::fclose(logStream);
        }
        logPath = path;
        logStream = std::fopen(path, "a");
        if (logStream == nullptr) {
            return;
        }
    }
    std::fprintf(logStream, "%s\n", callText(call).c_str());
    // The stream stays open, so without the flush a test reading the file right after a call could
    // miss the line.
    std::fflush(logStream);
}

// Logging and appending share one lock, so the file and the list keep the same order when several
// threads make calls. The hook is copied under that lock, so it can replace or remove itself, or
// be reset by another thread, while the copy runs.
void record(RobotCall call) {
    CallHook hookNow;
    {
        std::lock_guard<std::mutex> lock(mutex);
        appendToLog(call);
        recorded.push_back(call);
        hookNow = hook;
    }
    if (hookNow) {
        hookNow(call);
    }
}

// Puts the count ahead of the addresses: {5, 7} with count 2 gives args {2, 5, 7}. A count of zero
// or less reads no address and leaves the count alone in args.
RobotCall addressList(const char* name, const int* addresses, int count) {
    RobotCall call{name, 0, {count}};
    for (int i = 0; i < count; ++i) {
        call.args.push_back(addresses[i]);
    }
    return call;
}

}  // namespace

std::string callText(const RobotCall& call) {
    std::string text = call.name;
    // These three calls carry a placeholder address of 0, which would otherwise show up in the
    // text, as in "stopCommunication 0".
    const bool perRobot = call.name != "startCommunication" && call.name != "setRobotAddresses" &&
                          call.name != "stopCommunication";
    if (perRobot) {
        text += " " + std::to_string(call.address);
    }
    for (long long arg : call.args) {
        text += " " + std::to_string(arg);
    }
    return text;
}

// Leaves the log stream open, since the environment variable alone decides whether calls are
// logged.
void reset() {
    std::lock_guard<std::mutex> lock(mutex);
    recorded.clear();
    proximity.clear();
    battery.clear();
    odomTheta.clear();
    hook = nullptr;
}

void clearCalls() {
    std::lock_guard<std::mutex> lock(mutex);
    recorded.clear();
}

std::vector<RobotCall> calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return recorded;
}

std::vector<std::string> callTexts(const std::string& name) {
    std::vector<std::string> texts;
    // Walks the copy that calls() returns, so the mutex is free while the texts are built.
    for (const RobotCall& call : calls()) {
        if (name.empty() || call.name == name) {
            texts.push_back(callText(call));
        }
    }
    return texts;
}

void setProximity(int address, const std::array<unsigned int, 8>& readings) {
    std::lock_guard<std::mutex> lock(mutex);
    proximity[address] = readings;
}

void setBatteryPercent(int address, unsigned int percent) {
    std::lock_guard<std::mutex> lock(mutex);
    battery[address] = percent;
}

void setOdomTheta(int address, int degrees) {
    std::lock_guard<std::mutex> lock(mutex);
    odomTheta[address] = degrees;
}

void setCallHook(CallHook newHook) {
    std::lock_guard<std::mutex> lock(mutex);
    hook = std::move(newHook);
}

}  // namespace recording_robot

using recording_robot::RobotCall;

extern "C" {

void startCommunication(int* robotAddr, int numRobots) {
    recording_robot::record(
        recording_robot::addressList("startCommunication", robotAddr, numRobots));
}

void setRobotAddresses(int* robotAddr, int numRobots) {
    recording_robot::record(
        recording_robot::addressList("setRobotAddresses", robotAddr, numRobots));
}

void stopCommunication(void) {
    recording_robot::record(RobotCall{"stopCommunication", 0, {}});
}

void setLeftSpeed(int robotAddr, signed char speed) {
    // Widening to long long keeps the sign and makes the speed print as a number, not as a
    // character.
    recording_robot::record(RobotCall{"setLeftSpeed", robotAddr, {speed}});
}

void setRightSpeed(int robotAddr, signed char speed) {
    recording_robot::record(RobotCall{"setRightSpeed", robotAddr, {speed}});
}

void setRed(int robotAddr, unsigned char value) {
    recording_robot::record(RobotCall{"setRed", robotAddr, {value}});
}

void setGreen(int robotAddr, unsigned char value) {
    recording_robot::record(RobotCall{"setGreen", robotAddr, {value}});
}

void setBlue(int robotAddr, unsigned char value) {
    recording_robot::record(RobotCall{"setBlue", robotAddr, {value}});
}

void turnOnBackIR(int robotAddr) {
    recording_robot::record(RobotCall{"turnOnBackIR", robotAddr, {}});
}

void enableObstacleAvoidance(int robotAddr) {
    recording_robot::record(RobotCall{"enableObstacleAvoidance", robotAddr, {}});
}

void disableObstacleAvoidance(int robotAddr) {
    recording_robot::record(RobotCall{"disableObstacleAvoidance", robotAddr, {}});
}

void waitForUpdate(int robotAddr, unsigned int us) {
    recording_robot::record(RobotCall{"waitForUpdate", robotAddr, {us}});
}

void getAllProximity(int robotAddr, unsigned int* prox) {
    // Recording comes first, so a hook can script the very reading this call returns. It must also
    // finish before the lock below is taken, because record() locks the same mutex.
    recording_robot::record(RobotCall{"getAllProximity", robotAddr, {}});
    std::array<unsigned int, 8> readings{};
    {
        std::lock_guard<std::mutex> lock(recording_robot::mutex);
        auto it = recording_robot::proximity.find(robotAddr);
        if (it != recording_robot::proximity.end()) {
            readings = it->second;
        }
    }
    for (int i = 0; i < 8; ++i) {
        prox[i] = readings[i];
    }
}

unsigned int getBatteryPercent(int robotAddr) {
    // As in getAllProximity, the hook has run before the value is looked up.
    recording_robot::record(RobotCall{"getBatteryPercent", robotAddr, {}});
    std::lock_guard<std::mutex> lock(recording_robot::mutex);
    auto it = recording_robot::battery.find(robotAddr);
    return it == recording_robot::battery.end() ? 0 : it->second;
}

int getOdomTheta(int robotAddr) {
    recording_robot::record(RobotCall{"getOdomTheta", robotAddr, {}});
    std::lock_guard<std::mutex> lock(recording_robot::mutex);
    auto it = recording_robot::odomTheta.find(robotAddr);
    return it == recording_robot::odomTheta.end() ? 0 : it->second;
}
}
