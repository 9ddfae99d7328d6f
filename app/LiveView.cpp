// Between the controller and the view server: reads the controller's tables into a snapshot
// and writes clicked targets back. Only the main thread calls these, between control passes or
// from inside a target prompt (through the console's answer source), so the controller's state
// is never read or written while a pass runs. While prompts wait, the newest word wins: a click
// for the robot asked about answers the prompt, a click for another robot sets its target at
// once and answers that robot's prompt when it comes.
#include "app/LiveView.h"

#include <cstdio>

#include <memory>
#include "console/ConsoleInput.h"
#include "console/Utility.h"
#include "control/PositionController.h"
#include "control/RobotState.h"

#include "view/ViewService.h"
#include "view/ViewTokenFile.h"

namespace {

// While tracking is lost the snapshot is handed over this often, so its age keeps counting.
constexpr ULONGLONG kStaleRepublishMs = 500;  // [ms]
// A tracker that sends no frame numbers still gets its news shown this often.
constexpr ULONGLONG kUnnumberedPublishMs = 100;  // [ms]
// With no page open and no script asking, news is handed over only this often, so the control
// path costs what it costs without the view; /state is then at most this old.
constexpr ULONGLONG kUnwatchedPublishMs = 250;  // [ms]
constexpr const char* kSourceName = "the live view";

std::unique_ptr<ViewService> server;  // while the view runs
ViewSnapshot snapshot;                // the one handed over last, reused
ULONGLONG staleAfterMs = kDefaultStaleMs;
bool running = false;      // the run loop has made a pass: the robots are bound
bool prompting = false;    // the answer source was asked since the last pass
bool unpublished = false;  // something changed that the server has not been given
int lastFrame = -1;        // tracker frame number of the last snapshot
bool stale = false;
ULONGLONG lastTracker64 = 0;  // last pass that received tracker bytes
ULONGLONG lastPublish64 = 0;
// Per slot: the tracker's count of its reports when last looked at, and when it last changed.
unsigned int reportsSeen[kMaxRobots];
ULONGLONG lastReport64[kMaxRobots];
// Clicks taken while prompts wait, one per slot, to answer that robot's prompt when it comes.
bool held[kMaxRobots];
int heldX[kMaxRobots], heldY[kMaxRobots];

ULONGLONG now64() {
    SYSTEMTIME t;
    FILETIME f;
    ULONGLONG n = 0;
    updateTime(&t, &f, &n);
    return n;
}

int slotOf(int address) {
    for (unsigned int i = 0; i < numRobotsToControl; ++i) {
        if (robotAddress[i] == address) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The one place the view reads what state a robot is in, and why: the controller's own table,
// and on top of it what only the view sees (a prompt waiting, the tracker gone quiet, a blob
// no longer reported).
ViewState robotStateOf(unsigned int slot, ULONGLONG now, std::string* reason) {
    reason->clear();
    // Start-up asks for the first targets once the robots are bound.
    if (promptAddress != 0) {
        *reason = "target prompt for robot " + std::to_string(promptAddress);
        return ViewState::Waiting;
    }
    if (!running) {
        *reason = "start-up";
        return ViewState::Binding;
    }
    switch (robotState[slot]) {
        case kRobotBinding:
            *reason = stateReasonText(robotSafety[slot]);
            return ViewState::Binding;
        case kRobotLost:
            *reason = stateReasonText(robotSafety[slot]);
            return ViewState::Lost;
        case kRobotHalted:
            *reason = stateReasonText(robotSafety[slot]);
            return ViewState::Halted;
        case kRobotWaiting:
            *reason = stateReasonText(robotSafety[slot]);
            return ViewState::Waiting;
        case kRobotDriving:
        case kRobotArrived:
            break;
    }
    if (stale) {
        *reason = "no tracker data";
        return ViewState::Lost;
    }
    if (diffTimeMilliseconds(lastReport64[slot], now) > staleAfterMs) {
        *reason = "its blob is not reported";
        return ViewState::Lost;
    }
    return robotState[slot] == kRobotArrived ? ViewState::Arrived : ViewState::Driving;
}

void noteReports(ULONGLONG now) {
    for (unsigned int i = 0; i < numRobotsToControl; ++i) {
        const unsigned int count = trackerClient.packetCount[i];
        if (count != reportsSeen[i]) {
            reportsSeen[i] = count;
            lastReport64[i] = now;
        }
    }
}

void fillSnapshot(ULONGLONG now) {
    snapshot.robots.resize(numRobotsToControl);
    for (unsigned int i = 0; i < numRobotsToControl; ++i) {
        RobotView& r = snapshot.robots[i];
        r.address = robotAddress[i];
        // After identification a robot's slot is also its particle id.
        r.particle = static_cast<int>(i);
        // The centre is first worked out in the first control pass with tracker bytes; until
        // then the blob's reported position stands for it.
        const bool centred =
            running && (trackerClient.xCenter[i] != 0.0 || trackerClient.yCenter[i] != 0.0);
        r.x = centred ? trackerClient.xCenter[i] : trackerClient.xPos[i];
        r.y = centred ? trackerClient.yCenter[i] : trackerClient.yPos[i];
        r.heading = trackerClient.estOrient[i];
        r.diameter = robotDiamPixels;
        r.left = lspeed[i];
        r.right = rspeed[i];
        r.targetX = targetX[i];
        r.targetY = targetY[i];
        r.distance = distToTarget[i];
        r.state = robotStateOf(i, now, &r.reason);
        r.battery = batteryLevel[i];
    }
    snapshot.trackerRate = controllerFreq;
    snapshot.trackerAge = static_cast<double>(diffTimeMilliseconds(lastTracker64, now)) / 1000.0;
    snapshot.trackerStale = stale;
    snapshot.arrivalDistance = targetDistThr;
    snapshot.prompt.waiting = promptAddress != 0;
    snapshot.prompt.address = promptAddress;
    snapshot.prompt.axis = promptAxis;
}

void publish(ULONGLONG now) {
    // Looked at only here: a blob counts as reported if it was since the last snapshot.
    noteReports(now);
    fillSnapshot(now);
    if (server->publish(snapshot)) {
        unpublished = false;
        lastPublish64 = now;
    } else {
        unpublished = true;
    }
}

// Sets a clicked target on the robot's slot and gives it a whole target period from now.
void applyTarget(const TargetRequest& t) {
    const int slot = slotOf(t.address);
    if (slot < 0 || t.x < 0 || t.x >= imageWidth || t.y < 0 || t.y >= imageHeight) {
        return;
    }
    targetX[slot] = t.x;
    targetY[slot] = t.y;
    targetReached[slot] = 0;
    updateTime(&nextStepTime, &nextStepTimeF, &nextStepTime64);
    unpublished = true;
}

// The console's answer source while a target prompt waits: takes the clicks, shows the prompt
// on the page, and answers the prompt when a click for its robot came.
int answerFromView(int* numbers, int max) {
    TargetRequest clicks[TargetQueue::kCapacity];
    const size_t n = server->targets().drain(clicks, TargetQueue::kCapacity);
    for (size_t k = 0; k < n; ++k) {
        const TargetRequest& t = clicks[k];
        const int slot = slotOf(t.address);
        if (slot < 0 || t.x < 0 || t.x >= imageWidth || t.y < 0 || t.y >= imageHeight) {
            continue;
        }
        held[slot] = true;
        heldX[slot] = t.x;
        heldY[slot] = t.y;
        if (t.address != promptAddress) {
            targetX[slot] = t.x;
            targetY[slot] = t.y;
        }
    }
    // Nothing moves while a prompt waits: a snapshot goes out when the prompt or a target
    // changed, so a page sees the same version as long as that holds.
    if (!prompting) {
        // Prompts are asked from a pass that had tracker news.
        stale = false;
        lastTracker64 = now64();
    }
    if (n > 0 || !prompting || !snapshot.prompt.waiting ||
        snapshot.prompt.address != promptAddress || snapshot.prompt.axis != promptAxis) {
        unpublished = true;
    }
    prompting = true;
    if (unpublished) {
        publish(now64());
    }
    const int slot = promptAddress != 0 ? slotOf(promptAddress) : -1;
    if (slot < 0 || !held[slot] || max < 2) {
        return 0;
    }
    held[slot] = false;
    if (promptAxis == 'X') {
        numbers[0] = heldX[slot];
        numbers[1] = heldY[slot];
        return 2;
    }
    // X was answered already; the click's point replaces it.
    targetX[slot] = heldX[slot];
    numbers[0] = heldY[slot];
    return 1;
}

}  // namespace

bool liveViewStart(const std::string& bindAddress, int port, const std::vector<int>& addresses,
                   int staleMs, bool newToken) {
    std::string error;
    server = loadViewService(&error);
    const KeptToken kept =
        server == nullptr ? KeptToken{} : keptViewToken(viewTokenPath(), newToken);
    if (!kept.note.empty()) {
        std::fprintf(stderr, "posctl: live view: %s\n", kept.note.c_str());
    }
    if (server == nullptr || !server->start(bindAddress, port, kept.token, &error)) {
        std::fprintf(stderr, "posctl: live view: %s\n", error.c_str());
        server.reset();
        return false;
    }
    // Until start-up has bound them, the robots are only addresses; a diameter of 0 says that
    // nothing of them has been seen yet.
    snapshot.robots.assign(addresses.size(), RobotView{});
    for (size_t i = 0; i < addresses.size(); ++i) {
        snapshot.robots[i].address = addresses[i];
        snapshot.robots[i].reason = "start-up";
    }
    snapshot.imageWidth = imageWidth;
    snapshot.imageHeight = imageHeight;
    snapshot.arrivalDistance = targetDistThr;
    const ULONGLONG now = now64();
    // The controller's default when the run keeps the last speeds (--stale-ms 0).
    staleAfterMs = static_cast<ULONGLONG>(staleMs > 0 ? staleMs : kDefaultStaleMs);
    running = false;
    prompting = false;
    unpublished = false;
    lastFrame = -1;
    stale = false;
    lastTracker64 = now;
    lastPublish64 = now;
    for (int i = 0; i < kMaxRobots; ++i) {
        reportsSeen[i] = 0;
        lastReport64[i] = now;
        held[i] = false;
    }
    server->publish(snapshot);
    consoleSetAnswerSource(server->targets().wakeFd(), answerFromView, kSourceName);
    std::printf("live view: %s\n", server->url().c_str());
    std::fflush(stdout);
    return true;
}

void liveViewPass() {
    if (server == nullptr) {
        return;
    }
    const ULONGLONG now = now64();
    if (!running || prompting) {
        // The tracker is not read while start-up or a prompt waits: that is no silence of its.
        running = true;
        prompting = false;
        lastTracker64 = now;
        for (unsigned int i = 0; i < numRobotsToControl; ++i) {
            reportsSeen[i] = trackerClient.packetCount[i];
            lastReport64[i] = now;
            held[i] = false;
        }
        unpublished = true;
    }
    TargetRequest clicks[TargetQueue::kCapacity];
    const size_t n = server->targets().drain(clicks, TargetQueue::kCapacity);
    for (size_t k = 0; k < n; ++k) {
        applyTarget(clicks[k]);
    }
    if (recv_size > 0) {
        lastTracker64 = now;
        // 0 between a frame's start and its number.
        if (trackerClient.mFrameNumber != 0 && trackerClient.mFrameNumber != lastFrame) {
            lastFrame = trackerClient.mFrameNumber;
            unpublished = true;
        }
    }
    const ULONGLONG sincePublish = diffTimeMilliseconds(lastPublish64, now);
    const bool staleNow = diffTimeMilliseconds(lastTracker64, now) > staleAfterMs;
    if (staleNow != stale || (staleNow && sincePublish >= kStaleRepublishMs) ||
        (recv_size > 0 && sincePublish >= kUnnumberedPublishMs)) {
        unpublished = true;
    }
    stale = staleNow;
    if (unpublished && (sincePublish >= kUnwatchedPublishMs || server->watched())) {
        publish(now);
    }
}

std::string liveViewUrl() {
    return server == nullptr ? "" : server->url();
}

void liveViewStop() {
    if (server == nullptr) {
        return;
    }
    consoleSetAnswerSource(-1, nullptr, nullptr);
    server->stop();
    server.reset();
}
