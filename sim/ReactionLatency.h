// How soon each robot reacts to a tracker frame, measured at the arena: from the moment a frame
// is handed to the tracker socket to the arrival of the first wheel command computed from that
// robot's PARTICLE sentence in it. Only frames that the client could read in step are counted;
// the rest (read behind, after a prompt, or with lost datagrams) are counted apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tracker/NetworkConnection.h"

// How a command is tied to the frame it was computed from. The controller reads the stream in
// chunks of kReceiveChunkBytes and runs one control pass per chunk; every pass steps the red LED of
// every robot by one (0..100, then 0 again, the same level for all), so the red level of a
// command numbers the pass that computed it. The stand-in stamps each command with the shared
// steady clock when it was set, so a command set before the frame was written is never taken
// for a reaction to it, and it sends the first command after a quiet spell at once. So the first
// command set after the write comes from pass 0 of the frame, and robot r's sentence ends in
// chunk c_r of it: the first command of robot r from pass c_r or later is the first one computed
// from r's new position. Commands of passes in between may be coalesced away; that changes
// nothing. A frame counts only when it began and ended on a chunk boundary, which shows in the
// pass numbers: pass 0 of the next frame must come exactly as many passes after its own pass 0
// as the frame has chunks, and so must its own after the previous frame's.
class ReactionLatency {
  public:
    static constexpr int kRedPeriod = 101;  // red levels 0..100
    // Samples kept: beyond this a uniform random subset of this size stands for all of them, so
    // that a long run (100 robots for half an hour) keeps its memory flat.
    static constexpr std::size_t kMaxSamples = 50000;

    explicit ReactionLatency(std::size_t maxSamples = kMaxSamples) : maxSamples_(maxSamples) {}

    // particleAddress maps particle id to robot address. writtenUs is the steady clock [us].
    void frameWritten(const std::string& text, const std::map<int, int>& particleAddress,
                      std::int64_t writtenUs);
    // A command record as received; stamp is the sender's steady clock [us], low 32 bits.
    void commandReceived(int address, std::uint8_t red, std::uint32_t stamp,
                         std::int64_t receivedUs);

    // Latencies [ms] of every robot in every frame read in step, in frame order; once there
    // were more than maxSamples, a uniform random subset of them of that size.
    const std::vector<double>& samples() const { return samples_; }
    // Latencies measured, kept or not.
    std::uint64_t samplesSeen() const { return samplesSeen_; }
    std::uint64_t framesInStep() const { return framesInStep_; }
    std::uint64_t framesOutOfStep() const { return framesOutOfStep_; }
    // "p50=... ms p90=... ms p99=... ms (n samples, ...)" or a line saying why there are none.
    std::string summary() const;

  private:
    struct Pending {
        int chunk = 0;  // chunk in which the robot's sentence ends
        bool done = false;
    };
    struct Frame {
        std::int64_t writtenUs = 0;
        int chunks = 0;
        bool firstPassKnown = false;
        int firstPassRed = 0;  // red level of pass 0
        bool startInStep = false;
        std::map<int, Pending> robots;  // by address
        std::vector<double> samples;    // [ms]
    };

    // The frame before has seen the first pass of the one after it: count it or not.
    void settle(const Frame& f, bool endInStep);
    // Keeps s, or past maxSamples_ puts it in place of a random kept one with the chance that
    // keeps the kept ones a uniform sample (reservoir sampling).
    void keep(double s);

    Frame current_;
    bool haveCurrent_ = false;
    Frame held_;  // the previous frame, until the current one's pass 0 shows where it ended
    bool haveHeld_ = false;
    std::size_t maxSamples_;
    std::vector<double> samples_;
    std::uint64_t samplesSeen_ = 0;
    std::uint64_t reservoirState_ = 0x9e3779b97f4a7c15ULL;  // fixed seed: a run is repeatable
    std::uint64_t framesInStep_ = 0;
    std::uint64_t framesOutOfStep_ = 0;
};

// p-th percentile (0..100) by the nearest-rank rule; 0 for an empty set.
double percentile(std::vector<double> values, double p);
