// Tests of the arena's reaction-latency measure: commands are tied to frames by the red level
// that numbers the chunks the controller has read and by the stand-in's stamps, a robot whose
// sentence lies in a later chunk waits for a command computed after that chunk, a pass that takes
// the whole frame at once counts for every robot, and frames that were not read in step with the
// chunks are left out.
#include "sim/ReactionLatency.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// Two robots: address 10 is particle 0, whose sentence lies in chunk 0, and address 19 is
// particle 9, the tenth 31-byte PARTICLE sentence after 38 bytes of frame head, so it ends at
// byte 38 + 10 * 31 = 348: chunk 1. The frame is 364 bytes, two chunks.
std::string frameText() {
    std::string text = "$STEP_START*0D\r\n$FRAMENUMBER,1*43\r\n";
    char line[64];
    for (int p = 0; p < 10; ++p) {
        std::snprintf(line, sizeof line, "$PARTICLE,%d,100.00,200.00*00\r\n", p);
        text += line;
    }
    return text + "$STEP_STOP*55\r\n";
}

const std::map<int, int> kParticleAddress = {{0, 10}, {9, 19}};

// One step of a script: a frame written at t, or a command arriving at t.
struct Step {
    bool frame;
    int address;
    int red;
    int stampUs;  // when the command was set
    int atUs;     // when the frame was written or the command arrived
    bool stopped;
};
Step frameAt(int t) {
    return {true, 0, 0, 0, t, false};
}
Step command(int address, int red, int stampUs, int atUs, bool stopped = false) {
    return {false, address, red, stampUs, atUs, stopped};
}

// Frames 33 ms apart (three unless asked), each read in two passes (the last one only in its
// first), every robot commanded in every pass 100 us into it; receipt 50 us (robot 10) or 60 us
// (robot 19) after the set. firstRed numbers the first pass; a command of red firstRed - 1 before
// the first frame (start-up's) gives the level the first frame starts from. Only the frames
// between the first and the last can be checked at both ends.
std::vector<Step> inStep(int firstRed, int frames = 3) {
    std::vector<Step> s;
    s.push_back(command(10, (firstRed + 100) % 101, -2000, -1950));
    for (int f = 0; f < frames; ++f) {
        const int t = f * 33000;
        s.push_back(frameAt(t));
        for (int pass = 0; pass < (f < frames - 1 ? 2 : 1); ++pass) {
            const int red = (firstRed + 2 * f + pass) % 101;
            const int set = t + 100 + 200 * pass;
            s.push_back(command(10, red, set, set + 50));
            s.push_back(command(19, red, set, set + 60));
        }
    }
    return s;
}

TEST(ReactionLatency, TiesCommandsToFramesAndCountsOnlyFramesReadInStep) {
    struct Case {
        const char* legend;
        std::vector<Step> steps;
        std::vector<double> samples;  // [ms]
        unsigned inStep;
        unsigned outOfStep;
    };
    // The middle frame is written at 33000 us. Robot 10 reacts in pass 0, set at 33100 and
    // received at 33150: 0.150 ms. Robot 19 waits for pass 1, set at 33300 and received at
    // 33360: 0.360 ms. The first frame has no frame before it to check its start against.
    std::vector<Step> stale = inStep(5);
    // A command of the first frame's last pass, delayed: set before the write, so not pass 0.
    stale.insert(stale.begin() + 7, command(19, 6, 32900, 33010));
    std::vector<Step> coalesced = inStep(5);
    // Robot 10's pass-0 command was overwritten by pass 1 before it was sent; robot 19's still
    // numbers pass 0, so robot 10's first command of the frame is pass 1, set at 33300 and
    // received at 33350.
    coalesced.erase(coalesced.begin() + 7);
    std::vector<Step> behind = inStep(5);
    // A third chunk read in the middle frame: the client was reading behind the chunks, and the
    // level when the next frame is written (9 instead of 8) shows it.
    behind.insert(behind.begin() + 11, command(10, 9, 33500, 33550));
    for (Step& s : behind) {
        if (!s.frame && s.atUs > 66000) {
            s.red = 10;
        }
    }
    // One pass per frame, taking both chunks at once: the level steps by 2 per pass, and its
    // commands are the first computed from both robots' sentences.
    std::vector<Step> whole = {command(10, 4, -2000, -1950)};
    for (int f = 0; f < 3; ++f) {
        const int t = f * 33000;
        whole.push_back(frameAt(t));
        const int red = 4 + 2 * (f + 1);
        whole.push_back(command(10, red, t + 100, t + 150));
        whole.push_back(command(19, red, t + 100, t + 160));
    }
    // The middle frame brings new targets: both robots are halted 80 us after the write, before
    // their LED steps, and steered again 5 ms later, after the prompt.
    std::vector<Step> halt = inStep(5);
    halt.insert(halt.begin() + 7,
                {command(10, 6, 33080, 33100, true), command(19, 6, 33080, 33110, true)});
    for (Step& s : halt) {
        if (!s.frame && s.stampUs >= 33100 && s.stampUs < 66000) {
            s.stampUs += 5000;
            s.atUs += 5000;
        }
    }
    const Case cases[] = {
        {"the halt before a prompt is the reaction", halt, {0.100, 0.110}, 1, 1},
        {"a frame read in step: one sample per robot", inStep(5), {0.150, 0.360}, 1, 1},
        {"a pass that took the whole frame", whole, {0.150, 0.160}, 1, 1},
        {"red levels wrap from 100 to 0", inStep(99), {0.150, 0.360}, 1, 1},
        {"a command set before the write is no reaction to it", stale, {0.150, 0.360}, 1, 1},
        {"passes coalesced away still number the rest", coalesced, {0.350, 0.360}, 1, 1},
        {"a frame read behind the chunks is left out", behind, {}, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        ReactionLatency latency;
        const std::string text = frameText();
        for (const Step& s : c.steps) {
            if (s.frame) {
                latency.frameWritten(text, kParticleAddress, s.atUs);
            } else {
                latency.commandReceived(s.address, static_cast<std::uint8_t>(s.red), s.stopped,
                                        static_cast<std::uint32_t>(s.stampUs), s.atUs);
            }
        }
        // The last frame is still open: only its pass 0 has been seen.
        ASSERT_EQ(latency.samples().size(), c.samples.size());
        for (size_t i = 0; i < c.samples.size(); ++i) {
            EXPECT_NEAR(latency.samples()[i], c.samples[i], 1e-9) << i;
        }
        EXPECT_EQ(latency.framesInStep(), c.inStep);
        EXPECT_EQ(latency.framesOutOfStep(), c.outOfStep);
    }
}

TEST(ReactionLatency, PercentilesByNearestRank) {
    // 1..100: the p-th percentile by nearest rank is the value p itself.
    std::vector<double> v;
    for (int i = 100; i >= 1; --i) {
        v.push_back(i);
    }
    EXPECT_EQ(percentile(v, 50), 50.0);
    EXPECT_EQ(percentile(v, 90), 90.0);
    EXPECT_EQ(percentile(v, 99), 99.0);
    EXPECT_EQ(percentile({7.0}, 99), 7.0);
    EXPECT_EQ(percentile({}, 50), 0.0);
}

TEST(ReactionLatency, ALongRunKeepsABoundedUniformSample) {
    // 200 frames, of which the 198 between the first and the last count: 396 latencies, each
    // 0.150 or 0.360 ms, kept in 20 slots.
    ReactionLatency latency(20);
    for (const Step& s : inStep(5, 200)) {
        if (s.frame) {
            latency.frameWritten(frameText(), kParticleAddress, s.atUs);
        } else {
            latency.commandReceived(s.address, static_cast<std::uint8_t>(s.red), s.stopped,
                                    static_cast<std::uint32_t>(s.stampUs), s.atUs);
        }
    }
    EXPECT_EQ(latency.framesInStep(), 198u);
    EXPECT_EQ(latency.samplesSeen(), 396u);
    ASSERT_EQ(latency.samples().size(), 20u);
    for (double v : latency.samples()) {
        EXPECT_TRUE(std::abs(v - 0.150) < 1e-9 || std::abs(v - 0.360) < 1e-9) << v;
    }
    EXPECT_NE(latency.summary().find("396 samples"), std::string::npos) << latency.summary();
}

}  // namespace
