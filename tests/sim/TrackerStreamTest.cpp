// Tests of arena-sim's tracker stream, read back with posctl's own sentence codec: composed
// frames and their line ends, fault rates, and the real server over loopback on free ports
// (well-formed frames, a stalled client beside a reading one, split writes, the stream
// stopping and the connection closing), plus the ground-truth file of a timed run and what
// becomes of it when the disk fills up.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/ArenaRunner.h"
#include "sim/TrackerFrames.h"
#include "tests/sim/StreamTestSupport.h"
#include "tests/support/ChildProgram.h"
#include "tests/support/FileText.h"

namespace {

// Checks that the log holds whole frames of particleCount particles with frame numbers
// rising (by one unless gaps are allowed), every sentence checksummed; returns the numbers.
std::vector<int> checkFrames(const SentenceLog& log, size_t particleCount,
                             bool gapsAllowed = false) {
    std::vector<int> numbers;
    const size_t perFrame = particleCount + 3;
    const size_t whole = log.sentences.size() / perFrame * perFrame;
    for (size_t i = 0; i < whole; i += perFrame) {
        SCOPED_TRACE("frame starting at sentence " + std::to_string(i));
        const Sentence* s = &log.sentences[i];
        EXPECT_EQ(s[0].command, "STEP_START");
        EXPECT_EQ(s[1].command, "FRAMENUMBER");
        numbers.push_back(s[1].params.empty() ? -1 : std::stoi(s[1].params[0]));
        for (size_t p = 0; p < particleCount; ++p) {
            EXPECT_EQ(s[2 + p].command, "PARTICLE");
            EXPECT_EQ(s[2 + p].params.size(), 3u);
            if (s[2 + p].params.size() != 3u) {
                continue;
            }
            EXPECT_EQ(s[2 + p].params[0], std::to_string(p)) << "particles come in id order";
            const double x = std::stod(s[2 + p].params[1]);
            const double y = std::stod(s[2 + p].params[2]);
            EXPECT_TRUE(x >= 0.0 && x <= 640.0 && y >= 0.0 && y <= 480.0) << x << "," << y;
        }
        EXPECT_EQ(s[perFrame - 1].command, "STEP_STOP");
        for (size_t k = 0; k < perFrame; ++k) {
            EXPECT_TRUE(s[k].withChecksum) << s[k].command;
        }
    }
    for (size_t i = 1; i < numbers.size(); ++i) {
        if (gapsAllowed) {
            EXPECT_GT(numbers[i], numbers[i - 1]);
        } else {
            EXPECT_EQ(numbers[i], numbers[i - 1] + 1) << "a frame went missing";
        }
    }
    return numbers;
}

// Watches a growing log for a frame number that skips one; looks at each sentence once.
class GapWatch {
  public:
    bool operator()(const SentenceLog& log) {
        for (; next_ < log.sentences.size(); ++next_) {
            const Sentence& s = log.sentences[next_];
            if (s.command != "FRAMENUMBER" || s.params.empty()) {
                continue;
            }
            const int n = std::stoi(s.params[0]);
            found_ = found_ || (previous_ >= 0 && n != previous_ + 1);
            previous_ = n;
        }
        return found_;
    }

  private:
    size_t next_ = 0;
    int previous_ = -1;
    bool found_ = false;
};

TEST(FrameComposer, FramesParseWithPosctlsCodecForEveryLineEnd) {
    struct Case {
        const char* legend;
        LineEnd lineEnd;
        const char* after;  // the bytes the reader sees after each checksum
    } cases[] = {
        {"CR LF", LineEnd::CrLf, "\r\n"},
        {"CR alone, as the writer makes it", LineEnd::Cr, "\r"},
        {"no line end at all", LineEnd::None, ""},
    };
    // 12.346 and 0.004 show the rounding to two decimals.
    const std::vector<Particle> particles = {{0, 308.0, 240.0}, {1, 12.346, 0.004}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        FrameComposer composer(c.lineEnd, FrameComposer::Faults{}, 1);
        const std::string text = composer.compose(17, particles);
        SentenceLog log;
        log.NMEAProcessData(text.data(), static_cast<int>(text.size()));
        ASSERT_EQ(log.sentences.size(), 5u);
        EXPECT_EQ(log.checksumErrors, 0);
        EXPECT_EQ(checkFrames(log, 2), std::vector<int>{17});
        EXPECT_EQ(log.sentences[2].params, (std::vector<std::string>{"0", "308.00", "240.00"}));
        EXPECT_EQ(log.sentences[3].params, (std::vector<std::string>{"1", "12.35", "0.00"}));
        std::string expectedStray;
        for (int i = 0; i < 5; ++i) {
            expectedStray += c.after;
        }
        EXPECT_EQ(log.unrecognized, expectedStray);
        EXPECT_EQ(text.substr(0, 14), std::string("$STEP_START*") + text.substr(12, 2));
    }
}

TEST(FrameComposer, ChecksumAndGarbageFaultsAppearAtTheirRates) {
    FrameComposer::Faults faults;
    faults.checksumErrorRate = 0.2;
    faults.garbageRate = 0.1;
    FrameComposer composer(LineEnd::CrLf, faults, 3);
    SentenceLog log;
    const std::vector<Particle> particles = {{0, 100.0, 100.0}, {1, 200.0, 50.0}};
    for (std::uint32_t f = 1; f <= 1000; ++f) {
        const std::string text = composer.compose(f, particles);
        log.NMEAProcessData(text.data(), static_cast<int>(text.size()));
    }
    // 1000 frames of 5 sentences. Every corrupted sentence is caught by the checksum, every
    // other one still arrives: the garbage never opens or swallows a sentence.
    const int total = 5000;
    EXPECT_EQ(composer.sentences(), static_cast<std::uint64_t>(total));
    EXPECT_EQ(static_cast<std::uint64_t>(log.checksumErrors), composer.corrupted());
    EXPECT_EQ(static_cast<int>(log.sentences.size()) + log.checksumErrors, total);
    EXPECT_NEAR(log.checksumErrors / static_cast<double>(total), 0.2, 0.03);
    // Stray bytes: CR LF after each sentence plus the garbage, 1 to 8 bytes (4.5 on average)
    // before about 10 % of them: 500 * 4.5 = 2250 expected.
    EXPECT_EQ(log.unrecognized.size(), 2u * total + composer.garbageBytes());
    EXPECT_NEAR(static_cast<double>(composer.garbageBytes()), 2250.0, 400.0);
    for (const Sentence& s : log.sentences) {
        EXPECT_TRUE(s.withChecksum);
    }
}

TEST(TrackedParticles, OnlyLitRobotsInIdOrderWithTheConfiguredNoise) {
    ArenaConfig c = defaultArenaConfig();
    c.addresses = {1, 2, 3};
    c.startPoses = {{30.0, 40.0, 0.0}, {60.0, 45.0, 90.0}, {90.0, 50.0, 180.0}};
    Arena arena(c);
    RobotCommand lightOn;
    lightOn.backIR = true;
    arena.command(1, lightOn);
    arena.command(3, lightOn);
    SimRandom noise(1, kStreamTrackerNoise);
    const std::vector<Particle> exact = trackedParticles(arena, 0.0, &noise);
    ASSERT_EQ(exact.size(), 2u) << "robot 2 has no light on";
    EXPECT_LT(exact[0].id, exact[1].id);
    for (const Particle& p : exact) {
        const int i = p.id == arena.robots()[0].particleId ? 0 : 2;
        EXPECT_EQ(p.x, arena.trackedPoint(i).x);
        EXPECT_EQ(p.y, arena.trackedPoint(i).y);
    }
    // With sigma 2 px, 2000 frames: the mean stays on the point and the spread is 2 px.
    double sum = 0.0;
    double sumSq = 0.0;
    const int n = 2000;
    for (int k = 0; k < n; ++k) {
        const double dx = trackedParticles(arena, 2.0, &noise)[0].x - exact[0].x;
        sum += dx;
        sumSq += dx * dx;
    }
    EXPECT_NEAR(sum / n, 0.0, 0.15);
    EXPECT_NEAR(std::sqrt(sumSq / n), 2.0, 0.15);
}

class TrackerStream : public LiveArenaTest {};

TEST_F(TrackerStream, AClientReceivesWellFormedFrames) {
    ArenaConfig c = robots(3);
    c.frameRate = 100.0;
    startArena(c);
    StreamClient client(runner_->trackerPort());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.readUntil([&] { return client.log.frames() >= 20; }));
    EXPECT_EQ(client.log.checksumErrors, 0);
    EXPECT_GE(checkFrames(client.log, 3).size(), 20u);
    for (char ch : client.log.unrecognized) {
        EXPECT_TRUE(ch == '\r' || ch == '\n') << "stray byte " << static_cast<int>(ch);
    }
}

TEST_F(TrackerStream, DroppedFramesLeaveGapsInTheFrameNumbers) {
    ArenaConfig c = robots(1);
    c.frameRate = 200.0;
    c.dropRate = 0.3;
    startArena(c);
    StreamClient client(runner_->trackerPort());
    ASSERT_TRUE(client.readUntil([&] { return client.log.frames() >= 300; }));
    std::vector<int> numbers;
    for (const Sentence& s : client.log.sentences) {
        if (s.command == "FRAMENUMBER") {
            numbers.push_back(std::stoi(s.params.at(0)));
        }
    }
    // Of the frames taken between the first and the last one seen, about 30 % never came.
    const double taken = numbers.back() - numbers.front() + 1;
    EXPECT_NEAR(1.0 - numbers.size() / taken, 0.3, 0.08);
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
}

TEST_F(TrackerStream, AStalledClientDoesNotHoldUpAReadingOne) {
    // 100 robots at 200 frames per second: about 3 KB a frame, 600 KB/s. The stalled client
    // does not read and has a tiny receive buffer, so its queue fills and its frames drop; the
    // reading client must still see every frame, in order. When the stalled client reads at
    // last, it finds whole frames only: what dropped were frames, never parts of them.
    ArenaConfig c = robots(100);
    c.frameRate = 200.0;
    // 1 MB of queue is well over a second of this stream: slack enough for a reader on a busy
    // machine (or under a sanitizer), bounded for one that stops.
    c.clientQueueBytes = 1048576;
    startArena(c);
    StreamClient stalled(runner_->trackerPort(), 1024);
    StreamClient reader(runner_->trackerPort());
    ASSERT_TRUE(stalled.connected());
    ASSERT_TRUE(reader.connected());
    // 5 s of stream: more than the stalled client's queue and kernel buffers hold.
    ASSERT_TRUE(reader.readUntil([&] { return reader.log.frames() >= 1000; }, 30.0));
    const int seen = reader.log.frames();
    // What the kernel buffered comes first, then the frames that the queue let through.
    GapWatch gap;
    ASSERT_TRUE(stalled.readUntil([&] { return gap(stalled.log); }, 30.0));
    stopArena();
    EXPECT_EQ(stalled.log.checksumErrors, 0);
    EXPECT_GE(checkFrames(stalled.log, 100, true).size(), 2u);
    for (char ch : stalled.log.unrecognized) {
        EXPECT_TRUE(ch == '\r' || ch == '\n') << "stray byte " << static_cast<int>(ch);
    }
    EXPECT_GE(seen, 1000);
    EXPECT_EQ(reader.log.checksumErrors, 0);
    EXPECT_GE(checkFrames(reader.log, 100).size(), 1000u);
    EXPECT_GT(runner_->tracker().framesDropped(), 0u) << "the stalled client never filled up";
    EXPECT_EQ(runner_->tracker().clientCount(), 2u);
}

TEST_F(TrackerStream, SplitWritesCutSentencesButLoseNothing) {
    ArenaConfig c = robots(2);
    c.frameRate = 100.0;
    c.splitWrites = true;
    startArena(c);
    StreamClient client(runner_->trackerPort());
    ASSERT_TRUE(client.readUntil([&] { return client.log.frames() >= 30; }));
    EXPECT_EQ(client.log.checksumErrors, 0);
    EXPECT_GE(checkFrames(client.log, 2).size(), 30u);
    // Receives that end inside a sentence show that the writes were split.
    int midSentence = 0;
    for (char ch : client.chunkEnds) {
        midSentence += ch != '\n';
    }
    EXPECT_GT(midSentence, 10);
}

TEST_F(TrackerStream, TheStreamStopsOrTheConnectionClosesAfterTheirTime) {
    struct Case {
        const char* legend;
        bool close;
    } cases[] = {{"stop the stream after 0.5 s", false}, {"close after 0.5 s", true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.legend);
        stopArena();
        stop_ = false;
        ArenaConfig c = robots(1);
        c.frameRate = 100.0;
        (k.close ? c.closeAfter : c.stopStreamAfter) = 0.5;
        startArena(c);
        StreamClient client(runner_->trackerPort());
        ASSERT_TRUE(client.connected());
        // Frame k falls due at k / 100 s; from frame 50 on nothing more is sent.
        client.readUntil([&] { return client.closed; }, k.close ? 10.0 : 1.5);
        EXPECT_EQ(client.closed, k.close);
        EXPECT_EQ(client.log.checksumErrors, 0);
        const std::vector<int> numbers = checkFrames(client.log, 1);
        ASSERT_FALSE(numbers.empty());
        EXPECT_LT(numbers.back(), 50);
        EXPECT_EQ(client.log.sentences.size() % 4, 0u) << "only whole frames";
        ASSERT_GE(client.bytes.size(), 2u);
        EXPECT_EQ(client.bytes.substr(client.bytes.size() - 2), "\r\n");
        if (k.close) {
            StreamClient late(runner_->trackerPort());
            EXPECT_FALSE(late.connected()) << "the tracker should have stopped listening";
        }
    }
}

TEST_F(TrackerStream, ATimedRunWritesTheGroundTruth) {
    // 0.2 s at 30 frames per second is 6 frames, each with a row per robot.
    const std::string path = scratchPath("arena_truth.csv");
    ArenaConfig c = robots(2);
    c.startPoses = {{30.0, 40.0, 0.0}, {60.0, 45.0, 90.0}};
    c.duration = 0.2;
    c.groundTruth = path;
    c.trackerPort = 0;
    c.linkPort = 0;
    {
        ArenaRunner runner(c);
        ASSERT_EQ(runner.open(), "");
        std::atomic<bool> never{false};
        runner.run(never);  // returns by itself at the duration
        EXPECT_EQ(runner.frameNumber(), 6u);
        EXPECT_FALSE(runner.groundTruth().failed());
        EXPECT_EQ(runner.groundTruth().lines(), 13u);
        EXPECT_EQ(runner.groundTruth().linesLost(), 0u);
    }
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line.rfind("time_s,frame,address,particle,x_cm,y_cm,x_px,y_px,heading_deg", 0), 0u);
    int rows = 0;
    std::set<int> particles;
    while (std::getline(in, line)) {
        ++rows;
        double t, x, y, xp, yp, heading;
        int frame, address, particle;
        ASSERT_EQ(std::sscanf(line.c_str(), "%lf,%d,%d,%d,%lf,%lf,%lf,%lf,%lf", &t, &frame,
                              &address, &particle, &x, &y, &xp, &yp, &heading),
                  9)
            << line;
        particles.insert(particle);
        // Standing still: the poses given, and px = cm * 640/120 (30 cm = 160 px).
        if (address == 1) {
            EXPECT_DOUBLE_EQ(x, 30.0);
            EXPECT_NEAR(xp, 160.0, 1e-3);
            EXPECT_NEAR(heading, 0.0, 1e-3);
        } else {
            EXPECT_DOUBLE_EQ(y, 45.0);
            EXPECT_NEAR(yp, 240.0, 1e-3);
            EXPECT_NEAR(heading, 90.0, 1e-3);
        }
    }
    EXPECT_EQ(rows, 12);
    EXPECT_EQ(particles, (std::set<int>{0, 1}));
    std::remove(path.c_str());
}

TEST(GroundTruth, ARunOnAFullDiskGoesOnAndCountsEveryLostLine) {
    // The same 0.2 s run as above: the header and 6 frames of 2 rows, 13 lines, none of which
    // fits on /dev/full.
    ArenaConfig c = defaultArenaConfig();
    c.addresses = {1, 2};
    c.duration = 0.2;
    c.groundTruth = "/dev/full";
    c.trackerPort = 0;
    c.linkPort = 0;
    ArenaRunner runner(c);
    ASSERT_EQ(runner.open(), "");
    std::atomic<bool> never{false};
    runner.run(never);
    EXPECT_EQ(runner.frameNumber(), 6u);
    EXPECT_TRUE(runner.groundTruth().failed());
    EXPECT_EQ(runner.groundTruth().error(), std::strerror(ENOSPC));
    EXPECT_EQ(runner.groundTruth().lines(), 13u);
    EXPECT_EQ(runner.groundTruth().linesLost(), 13u);
}

TEST(GroundTruth, AFileThatFillsUpKeepsItsWholeLinesAndCountsTheRest) {
    // A child process whose files may not grow beyond 100 bytes: 10 lines of 30 bytes in two
    // flushes of 5. The first flush gets 100 bytes out, three whole lines and a third of the
    // fourth, which is taken back; lines 4 and 5 and all of the second flush are lost.
    const std::string path = scratchPath("ground_truth_full.csv");
    ChildProgram child([&] {
        ::signal(SIGXFSZ, SIG_IGN);  // a write beyond the limit fails instead of killing
        rlimit limit{100, 100};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        GroundTruthFile file;
        if (!file.open(path)) {
            return 100;
        }
        const std::string line(29, 'x');  // 30 bytes with its line end
        int firstFailures = 0;
        for (int flush = 0; flush < 2; ++flush) {
            for (int i = 0; i < 5; ++i) {
                file.add(line);
            }
            firstFailures += file.flush();
        }
        firstFailures += file.close();
        return firstFailures == 1 && file.lines() == 10 ? static_cast<int>(file.linesLost()) : 101;
    });
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.waitExit(), 7) << "lines lost (100: not opened, 101: wrong reports)";
    std::string threeLines;
    for (int i = 0; i < 3; ++i) {
        threeLines += std::string(29, 'x') + "\n";
    }
    EXPECT_EQ(readFile(path), threeLines);
    std::remove(path.c_str());
}

}  // namespace
