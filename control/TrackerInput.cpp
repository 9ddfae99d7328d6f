// The controller's tracker connection, its receive and the sweep-recording window; see the
// header. A receive that finds the connection closed or reset by the tracker marks it closed, so
// that the control pass and the identification loop open a new one.
#include "control/TrackerInput.h"

#include <cmath>

#include "tracker/NetworkConnection.h"

static_assert(kReceiveChunkBytes <= kServerReplyBytes, "a receive must fit the buffer");

bool connectToTracker() {
    trackerConnected = OpenTCPConnection(trackerPort, trackerHost) == 0;
    trackerClosedConnection = false;
    if (trackerConnected) {
        closeHalted = false;  // a later close halts the robots again
    }
    return trackerConnected;
}

int receiveTrackerChunk() {
    recv_size = ReceiveTCP(server_reply);
    // A socket that never connected reads 0 as well; only an open one can be closed by the tracker.
    if (recv_size == 0 && trackerConnected) {
        // Only a new connection brings data again.
        trackerConnected = false;
        trackerClosedConnection = true;
    }
    return recv_size;
}

void waitForTrackerOrInput(ULONGLONG timeoutMs) {
    // A closed or never connected socket reads as ready at once; it is not waited on.
    waitForInput(trackerConnected ? sock : -1, timeoutMs);
}

static void widenSweep(Sweep* s, double value) {
    if (s->min > value && value > 0) {
        s->min = value;
    }
    if (value > s->max) {
        s->max = value;
    }
}

void listenAndSweep(ULONGLONG windowMs, Sweep* xSweep, Sweep* ySweep) {
    unsigned int seen[kMaxParticles];
    for (int i = 0; i < kMaxParticles; ++i) {
        seen[i] = trackerClient.mReportCount[i];
    }
    listenToTracker(windowMs, [&] {
        for (int i = 0; i < kMaxParticles; ++i) {
            if (trackerClient.mReportCount[i] == seen[i]) {
                continue;
            }
            seen[i] = trackerClient.mReportCount[i];
            widenSweep(&xSweep[i], trackerClient.xPos[i]);
            ++xSweep[i].reports;
            if (ySweep != nullptr) {
                widenSweep(&ySweep[i], trackerClient.yPos[i]);
                ++ySweep[i].reports;
            }
        }
    });
}

bool sweptThroughout(const Sweep& s, const Sweep* sweeps) {
    int most = 0;
    for (int i = 0; i < kMaxParticles; ++i) {
        most = sweeps[i].reports > most ? sweeps[i].reports : most;
    }
    return s.reports > 0 && 2 * s.reports >= most;
}

void takeHeadingFromTurn(int particle, const Sweep& xSweep, const Sweep& ySweep) {
    if (particle < 0 || particle >= kMaxParticles || sweepExtent(xSweep) < kMinTurnCirclePx ||
        sweepExtent(ySweep) < kMinTurnCirclePx) {
        return;
    }
    const double cx = (xSweep.min + xSweep.max) / 2.0;  // [px]
    const double cy = (ySweep.min + ySweep.max) / 2.0;  // [px]
    const double x = trackerClient.xPos[particle];
    const double y = trackerClient.yPos[particle];
    // Image y grows downwards, hence -(cy - y).
    double heading = std::atan2(-(cy - y), cx - x) * 180.0 / 3.141592653589793;  // [deg]
    if (heading < 0.0) {
        heading += 360.0;
    }
    if (heading >= 360.0) {
        heading = 0.0;
    }
    trackerClient.estOrient[particle] = heading;
    trackerClient.xPosPrev[particle] = x;
    trackerClient.yPosPrev[particle] = y;
}
