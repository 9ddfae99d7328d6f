// How soon each robot reacts to a tracker frame, measured at the arena: from the moment a frame
// is handed to the tracker socket to the arrival at the robot link's socket of the first wheel
// command computed from that robot's PARTICLE sentence in it (the kernel's receive stamp, so
// that the time the arena itself takes to get round to the datagram is not counted). Only frames
// that the client could read in step are counted; the rest (read behind, after a prompt, or with
// lost datagrams) are counted apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tracker/NetworkConnection.h"

// How a command is tied to the frame it was computed from. The controller reads the stream in
// chunks of kReceiveChunkBytes, and its red LED counter steps once per chunk it has read (0..100,
// then 0 again, the same level for all robots), whether it runs a control pass per chunk or one
// pass for all the chunks waiting: the red level of a command numbers the chunks read before it was
// computed. The stand-in stamps each command with the shared steady clock when it was set, so a
// command set before the frame was written is never taken for a reaction to it. The red level
// of the latest command when a frame is written is the frame's base: a command of red base + k
// was computed after reading k chunks of the frame, and robot r's sentence ends in chunk c_r of
// it, so the first command of robot r with k > c_r is the first one computed from r's new
// position. A frame that brings new targets halts the robots before their next LED step: a
// command with both wheels stopped and k = 0 is then the robot's reaction to it. Commands in
// between may be coalesced away; that changes nothing. A frame counts only
// when it was read in step: when it was written the controller had read the whole frame before
// (the level stood at that frame's base plus its chunks), and when the next one was written it
// had read this whole frame and no more.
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
    // A command record as received; stopped when both its wheel speeds are 0; stamp is the
    // sender's steady clock [us], low 32 bits; receivedUs when it reached the socket.
    void commandReceived(int address, std::uint8_t red, bool stopped, std::uint32_t stamp,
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
        bool baseKnown = false;
        int base = 0;  // red level when the frame was written
        bool startInStep = false;
        std::map<int, Pending> robots;  // by address
        std::vector<double> samples;    // [ms]
    };

    // Counts the frame in step when its start was and its end is (the next frame's write).
    void settle(const Frame& f, bool endInStep);
    // Keeps s, or past maxSamples_ puts it in place of a random kept one with the chance that
    // keeps the kept ones a uniform sample (reservoir sampling).
    void keep(double s);

    Frame current_;
    bool haveCurrent_ = false;
    bool redKnown_ = false;  // a command has arrived
    int lastRed_ = 0;        // red level of the latest-stamped command
    std::uint32_t lastStamp_ = 0;
    std::size_t maxSamples_;
    std::vector<double> samples_;
    std::uint64_t samplesSeen_ = 0;
    std::uint64_t reservoirState_ = 0x9e3779b97f4a7c15ULL;  // fixed seed: a run is repeatable
    std::uint64_t framesInStep_ = 0;
    std::uint64_t framesOutOfStep_ = 0;
};

// p-th percentile (0..100) by the nearest-rank rule; 0 for an empty set.
double percentile(std::vector<double> values, double p);
