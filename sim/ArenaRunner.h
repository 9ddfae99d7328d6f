// One arena-sim run: the world, the tracker stream, the robot link and the ground-truth file,
// driven by a single-threaded poll loop that keeps simulated time in step with the wall clock.
// Physics advances in fixed steps; frames and state pushes fall due on simulated time, so the
// world and every noise draw depend only on the seed and on when commands arrive. A stall of
// the process (a debugger, a suspended terminal) is skipped over rather than replayed in a rush.
// The stream's faults (pauses, hidden robots, tracker restarts, swapped, merged and ghost blobs)
// and the link's silent robots fall on simulated time too, so they hit the same frames in
// every run.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sim/Arena.h"
#include "sim/ArenaConfig.h"
#include "sim/BlobFaults.h"
#include "sim/GroundTruthFile.h"
#include "sim/ReactionLatency.h"
#include "sim/RobotLinkServer.h"
#include "sim/SimRandom.h"
#include "sim/TrackerFrames.h"
#include "sim/TrackerServer.h"

class ArenaRunner {
  public:
    explicit ArenaRunner(const ArenaConfig& config);
    ~ArenaRunner();
    ArenaRunner(const ArenaRunner&) = delete;
    ArenaRunner& operator=(const ArenaRunner&) = delete;

    // Builds the world, opens both sockets and the ground-truth file; "" or what failed.
    std::string open();
    int trackerPort() const { return tracker_.port(); }
    int linkPort() const { return link_.port(); }

    // Runs until stop becomes true or the configured duration of simulated time has passed.
    void run(const std::atomic<bool>& stop);
    // Where run() says what the faults do as they happen (a tracker restart); none when null.
    void setEventLog(std::FILE* log) { log_ = log; }

    const Arena& arena() const { return arena_; }
    // For setting the scene before run(); run() owns the arena while it runs.
    Arena& arena() { return arena_; }
    const TrackerServer& tracker() const { return tracker_; }
    const RobotLinkServer& link() const { return link_; }
    // The ground-truth file; after run() it is closed and its losses are final.
    const GroundTruthFile& groundTruth() const { return truth_; }
    std::uint32_t frameNumber() const { return frame_; }
    // Reaction of the robots to the frames, measured from the commands they were sent.
    const ReactionLatency& latency() const { return latency_; }
    // One line per robot as it stands now: address, particle id, centre in cm and px, heading,
    // battery.
    std::string poses() const;

  private:
    void takeFrame();
    void writeGroundTruth();
    void flushGroundTruth();
    // Says once, on standard error, that the ground truth can no longer be written.
    void reportGroundTruthFailure(bool firstFailure);
    // Takes the tracker down, and up again with new particle ids, as the restarts fall due.
    void serviceTrackerRestarts();
    // Takes out the particles of robots hidden at t [s].
    void leaveOutHidden(std::vector<Particle>* particles, double t) const;
    // " ADDRESS=PARTICLE" for every robot.
    std::string particleIds() const;

    ArenaConfig config_;
    Arena arena_;
    TrackerServer tracker_;
    RobotLinkServer link_;
    FrameComposer composer_;
    SimRandom noiseRandom_;
    SimRandom dropRandom_;
    BlobFaults blobs_;
    std::vector<double> restarts_;  // [s] in time order
    size_t nextRestart_ = 0;
    double upAgainAt_ = -1.0;  // [s] when a restarted tracker listens again; negative while up
    std::FILE* log_ = nullptr;
    GroundTruthFile truth_;
    std::uint32_t frame_ = 0;   // frames taken; frame k falls due at k / frame rate [s]
    std::uint64_t pushes_ = 0;  // state pushes made; push k falls due at k / state rate [s]
    ReactionLatency latency_;
};
