// Between the controller and the view server: reads the controller's tables into a snapshot
// and writes clicked targets back. Only the main thread calls these, between control passes,
// so the controller's state is never read or written while a pass runs. A click that arrived
// while posctl waited at a prompt is dropped once the prompt is answered: the typed answers
// are the newer word.
#include "app/LiveView.h"

#include <cstdio>
#include <string>

#include "console/Utility.h"
#include "control/PositionController.h"
#include "view/ViewServer.h"

namespace {

// The camera image the targets must lie in.
constexpr int kImageWidth = 640;   // [px]
constexpr int kImageHeight = 480;  // [px]
// Tracking counts as lost after this long without tracker bytes.
constexpr ULONGLONG kStaleMs = 500;  // [ms]
// While tracking is lost the snapshot is handed over this often, so its age keeps counting.
constexpr ULONGLONG kStaleRepublishMs = 500;  // [ms]
// A tracker that sends no frame numbers still gets its news shown this often.
constexpr ULONGLONG kUnnumberedPublishMs = 100;  // [ms]

ViewServer* server = nullptr;  // while the view runs
ViewSnapshot snapshot;         // the one handed over last, reused
bool unpublished = false;      // something changed that the server has not been given
int lastFrame = -1;            // tracker frame number of the last snapshot
bool stale = false;
ULONGLONG lastTracker64 = 0;  // last pass that received tracker bytes
ULONGLONG lastPublish64 = 0;
ULONGLONG periodSeen64 = 0;  // nextStepTime64 as this module last knew it

ULONGLONG now64() {
    SYSTEMTIME t;
    FILETIME f;
    ULONGLONG n = 0;
    updateTime(&t, &f, &n);
    return n;
}

void fillSnapshot(ULONGLONG now) {
    snapshot.robots.resize(numRobotsToControl);
    for (unsigned int i = 0; i < numRobotsToControl; ++i) {
        RobotView& r = snapshot.robots[i];
        r.address = robotAddress[i];
        // After identification a robot's slot is also its particle id.
        r.particle = static_cast<int>(i);
        r.x = trackerClient.xCenter[i];
        r.y = trackerClient.yCenter[i];
        r.heading = trackerClient.estOrient[i];
        r.diameter = robotDiamPixels;
        r.left = lspeed[i];
        r.right = rspeed[i];
        r.targetX = targetX[i];
        r.targetY = targetY[i];
        r.distance = distToTarget[i];
        r.state = targetReached[i] == 1 ? RobotState::Arrived : RobotState::Driving;
        r.reason.clear();
        r.battery = batteryLevel[i];
    }
    snapshot.trackerRate = controllerFreq;
    snapshot.trackerAge = static_cast<double>(diffTimeMilliseconds(lastTracker64, now)) / 1000.0;
    snapshot.trackerStale = stale;
    snapshot.arrivalDistance = targetDistThr;
}

// Sets a clicked target on the robot's slot, as a typed answer would, and gives it a whole
// target period from now.
void applyTarget(const TargetRequest& t) {
    if (t.x < 0 || t.x >= kImageWidth || t.y < 0 || t.y >= kImageHeight) {
        return;
    }
    for (unsigned int i = 0; i < numRobotsToControl; ++i) {
        if (robotAddress[i] == t.address) {
            targetX[i] = t.x;
            targetY[i] = t.y;
            targetReached[i] = 0;
            updateTime(&nextStepTime, &nextStepTimeF, &nextStepTime64);
            periodSeen64 = nextStepTime64;
            unpublished = true;
            return;
        }
    }
}

void takeTargets() {
    TargetRequest waiting[TargetQueue::kCapacity];
    const size_t n = server->targets().drain(waiting, TargetQueue::kCapacity);
    if (nextStepTime64 != periodSeen64) {
        // A prompt was answered since the last pass; what was clicked meanwhile is older.
        periodSeen64 = nextStepTime64;
        return;
    }
    for (size_t k = 0; k < n; ++k) {
        applyTarget(waiting[k]);
    }
}

}  // namespace

bool liveViewAddressValid(const char* text) {
    BindAddress bind;
    return parseBindAddress(text, &bind);
}

bool liveViewStart(const char* bindAddress, int port, const int* addresses, int count) {
    BindAddress bind;
    std::string error;
    server = new ViewServer();
    if (!parseBindAddress(bindAddress, &bind) || !server->start(bind, port, &error)) {
        std::fprintf(stderr, "posctl: live view: %s\n",
                     error.empty() ? "not an IP address" : error.c_str());
        delete server;
        server = nullptr;
        return false;
    }
    // Until start-up has bound them, the robots are only addresses; a diameter of 0 says that
    // nothing of them has been seen yet.
    snapshot.robots.assign(static_cast<size_t>(count), RobotView{});
    for (int i = 0; i < count; ++i) {
        snapshot.robots[static_cast<size_t>(i)].address = addresses[i];
        snapshot.robots[static_cast<size_t>(i)].reason = "start-up";
    }
    snapshot.imageWidth = kImageWidth;
    snapshot.imageHeight = kImageHeight;
    snapshot.arrivalDistance = targetDistThr;
    const ULONGLONG now = now64();
    unpublished = false;
    lastFrame = -1;
    stale = false;
    lastTracker64 = now;
    lastPublish64 = now;
    periodSeen64 = nextStepTime64;
    server->publish(snapshot);
    std::printf("live view: %s\n", server->url().c_str());
    std::fflush(stdout);
    return true;
}

void liveViewPass() {
    if (server == nullptr) {
        return;
    }
    takeTargets();
    const ULONGLONG now = now64();
    if (recv_size > 0) {
        lastTracker64 = now;
        // 0 between a frame's start and its number.
        if (trackerClient.mFrameNumber != 0 && trackerClient.mFrameNumber != lastFrame) {
            lastFrame = trackerClient.mFrameNumber;
            unpublished = true;
        }
    }
    const ULONGLONG sincePublish = diffTimeMilliseconds(lastPublish64, now);
    const bool staleNow = diffTimeMilliseconds(lastTracker64, now) > kStaleMs;
    if (staleNow != stale || (staleNow && sincePublish >= kStaleRepublishMs) ||
        (recv_size > 0 && sincePublish >= kUnnumberedPublishMs)) {
        unpublished = true;
    }
    stale = staleNow;
    if (!unpublished) {
        return;
    }
    fillSnapshot(now);
    if (server->publish(snapshot)) {
        unpublished = false;
        lastPublish64 = now;
    }
}

void liveViewStop() {
    if (server == nullptr) {
        return;
    }
    server->stop();
    delete server;
    server = nullptr;
}
