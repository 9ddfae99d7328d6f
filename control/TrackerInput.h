// The controller's side of the tracker stream: the connection and the flag that says whether it
// is believed open, one receive into server_reply, and the timed listening windows of
// identification and calibration, plain or recording how far each particle swept. A window
// sleeps in poll() whenever the tracker socket is empty, ends early when a stop signal arrives,
// and serves Ctrl-Z while it runs.
#pragma once

#include "console/StopSignals.h"
#include "console/Utility.h"
#include "control/PositionController.h"

// True while the tracker connection is believed open: the last open succeeded and no receive has
// since seen the tracker close it. Start-up, the identification loop and the control pass
// reconnect when it is false.
extern bool trackerConnected;
// True when the connection was made and then closed or reset by the tracker; false after an open,
// successful or not. Tells a tracker that went away from one that cannot be reached.
extern bool trackerClosedConnection;

// Opens the connection to the tracker at trackerHost, port trackerPort, closing any earlier
// one; the result is also left in trackerConnected.
bool connectToTracker();

// One receive of at most kReceiveChunkBytes into server_reply; the result is also left in
// recv_size. A result of 0 on an open connection marks it closed by the tracker.
int receiveTrackerChunk();

// Sleeps until the tracker socket (while the connection is open) or the operator has bytes, a
// stop signal arrives, or timeoutMs [ms] have passed.
void waitForTrackerOrInput(ULONGLONG timeoutMs);

// Listens for more than windowMs [ms] of wall clock: receives, parses each chunk and then calls
// onChunk(); at least one receive always runs. Ends early once a stop signal has arrived, so that
// Ctrl-C does not wait out the window.
template <typename OnChunk>
void listenToTracker(ULONGLONG windowMs, OnChunk onChunk) {
    SYSTEMTIME start, now;
    FILETIME startF, nowF;
    ULONGLONG start64, now64;
    updateTime(&start, &startF, &start64);
    for (;;) {
        consoleServeJobControl();
        const bool received = receiveTrackerChunk() > 0;
        if (received) {
            trackerClient.processData(server_reply, recv_size);
            onChunk();
        }
        updateTime(&now, &nowF, &now64);
        const ULONGLONG elapsed = diffTimeMilliseconds(start64, now64);  // [ms]
        if (elapsed > windowMs || consoleStopSignal() != 0) {
            return;
        }
        if (!received) {
            // Until the first millisecond past the window at the latest.
            waitForTrackerOrInput(windowMs - elapsed + 1);
        }
    }
}

// How far one coordinate of a particle swept during a window: the smallest value above 0 and the
// largest value reported [px], and how many reports that took. A value at or below 0 never
// lowers the minimum.
struct Sweep {
    double min;       // [px]
    double max;       // [px]
    int reports = 0;  // reports taken into it
};
// A sweep before any value: the minimum lies beyond every image.
constexpr Sweep kNoSweep = {2000.0, 0.0, 0};

// The sweep belongs to a blob seen through most of the window: reported at least half as often
// as the most reported id of sweeps (kMaxParticles of them). A spurious blob (a reflection, a
// ghost) lives a few frames; one whose id comes back elsewhere would sweep far in that time.
bool sweptThroughout(const Sweep& s, const Sweep* sweeps);

// max - min; negative while nothing above 0 was seen.
inline double sweepExtent(const Sweep& s) {
    return s.max - s.min;
}

// Listens as listenToTracker does and, after every chunk, widens the sweep of every particle id
// (0..kMaxParticles-1, whatever the robot count) reported in that chunk by its position: x into
// xSweep[id] and, unless ySweep is null, y into ySweep[id]. An id not reported in the window
// keeps its sweep, whatever stale position the tables still hold for it.
void listenAndSweep(ULONGLONG windowMs, Sweep* xSweep, Sweep* ySweep);

// After a turn on the spot that swept the particle round a whole circle (xSweep, ySweep), and
// with the robot at rest again: the tracked point lies on the rim straight behind the centre,
// and the centre is the middle of that circle, so the heading is the direction from the
// particle's present position to that middle. It replaces the tracking client's heading, which
// a turn leaves pointing along the last bit of the circle, and the next movement step is
// measured from here. Sweeps narrower than kMinTurnCirclePx in either axis change nothing.
constexpr double kMinTurnCirclePx = 5.0;  // [px]
void takeHeadingFromTurn(int particle, const Sweep& xSweep, const Sweep& ySweep);
