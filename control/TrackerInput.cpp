// The controller's tracker connection, its receive and the sweep-recording window; see the
// header. A receive that finds the connection closed or reset by the tracker marks it closed, so
// that the control pass and the identification loop open a new one.
#include "control/TrackerInput.h"

#include "tracker/NetworkConnection.h"

static_assert(kReceiveChunkBytes <= kServerReplyBytes, "a receive must fit the buffer");

bool connectToTracker() {
    trackerConnected = OpenTCPConnection(trackerPort, trackerHost) == 0;
    trackerClosedConnection = false;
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

static void widenSweep(Sweep* s, double value) {
    if (s->min > value && value > 0) {
        s->min = value;
    }
    if (value > s->max) {
        s->max = value;
    }
}

void listenAndSweep(ULONGLONG windowMs, Sweep* xSweep, Sweep* ySweep) {
    const unsigned int n = numRobotsToControl;
    listenToTracker(windowMs, [&] {
        for (unsigned int i = 0; i < n; ++i) {
            widenSweep(&xSweep[i], trackerClient.xPos[i]);
            if (ySweep != nullptr) {
                widenSweep(&ySweep[i], trackerClient.yPos[i]);
            }
        }
    });
}
