// Tests of the tracker's faults of identity, read by a client of the live stream with posctl's
// own codec: two robots' ids swapped at a set time, every id drawn anew with the connection
// kept, ids swapped when two robots come to touch, two touching robots reported as one blob,
// and ghosts. Robots that stand still keep their place in the image, so a place names a robot
// and the id found there shows what the tracker calls it. With every fault at once, the ground
// truth must account for each blob of each frame. The contact rule itself (touch, graze, part)
// and the seeding of the draws are checked on a world stepped by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sim/BlobFaults.h"
#include "tests/sim/StreamTestSupport.h"
#include "tests/support/FileText.h"

namespace {

class TrackerIdFaults : public LiveArenaTest {};

// "x,y" [px] of a particle sentence -> its id, per frame.
std::map<int, std::map<std::string, std::string>> idsByPlace(const SentenceLog& log) {
    std::map<int, std::map<std::string, std::string>> out;
    for (const auto& [frame, particles] : log.particlesByFrame()) {
        for (const Sentence& p : particles) {
            out[frame][p.params.at(1) + "," + p.params.at(2)] = p.params.at(0);
        }
    }
    return out;
}

int lastFrame(const SentenceLog& log) {
    const auto frames = log.particlesByFrame();
    return frames.empty() ? 0 : frames.rbegin()->first;
}

// Robots standing at (30, 45), (60, 45), ... cm facing +x: their lights at 27.75 cm, 57.75 cm,
// ..., that is 148.00, 308.00, 468.00 px, all at y = 240.00 px.
ArenaConfig standing(int n) {
    ArenaConfig c = defaultArenaConfig();
    c.addresses.clear();
    for (int a = 1; a <= n; ++a) {
        c.addresses.push_back(a);
        c.startPoses.push_back({30.0 * a, 45.0, 0.0});
    }
    c.frameRate = 100.0;
    return c;
}
const char* const kPlaces[] = {"148.00,240.00", "308.00,240.00", "468.00,240.00"};

TEST_F(TrackerIdFaults, SwappedIdsChangePlacesAtTheirTime) {
    // At 100 frames per second, 0.3 s is frame 30.
    ArenaConfig c = standing(2);
    c.swapIds = {{1, 2, 0.3}};
    startArena(c);
    StreamClient client(runner_->trackerPort());
    ASSERT_TRUE(client.readUntil([&] { return lastFrame(client.log) >= 60; }));
    const auto frames = idsByPlace(client.log);
    ASSERT_LT(frames.begin()->first, 30);
    const std::string a = frames.begin()->second.at(kPlaces[0]);
    const std::string b = frames.begin()->second.at(kPlaces[1]);
    EXPECT_NE(a, b);
    for (const auto& [frame, ids] : frames) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        ASSERT_EQ(ids.size(), 2u);
        EXPECT_EQ(ids.at(kPlaces[0]), frame < 30 ? a : b);
        EXPECT_EQ(ids.at(kPlaces[1]), frame < 30 ? b : a);
    }
}

TEST_F(TrackerIdFaults, RenumberingDrawsEveryIdAnewAndKeepsTheConnection) {
    ArenaConfig c = standing(3);
    c.renumberAt = {0.3, 0.6};
    startArena(c);
    StreamClient client(runner_->trackerPort());
    ASSERT_TRUE(client.readUntil([&] { return lastFrame(client.log) >= 80; }));
    EXPECT_FALSE(client.closed);
    const auto frames = idsByPlace(client.log);
    ASSERT_LT(frames.begin()->first, 30);
    // The numbering holds from one renumbering to the next; each is an order of 0, 1, 2, and
    // each renumbering changes at least one robot's id.
    std::vector<std::map<std::string, std::string>> spans(3);
    int previous = frames.begin()->first - 1;
    for (const auto& [frame, ids] : frames) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        EXPECT_EQ(frame, previous + 1) << "renumbering must not cost a frame";
        previous = frame;
        ASSERT_EQ(ids.size(), 3u);
        auto& span = spans[frame < 30 ? 0 : frame < 60 ? 1 : 2];
        if (span.empty()) {
            span = ids;
        }
        EXPECT_EQ(ids, span);
    }
    for (size_t s = 0; s < spans.size(); ++s) {
        SCOPED_TRACE("numbering " + std::to_string(s));
        std::set<std::string> values;
        for (const auto& [place, id] : spans[s]) {
            values.insert(id);
        }
        EXPECT_EQ(values, (std::set<std::string>{"0", "1", "2"}));
        if (s > 0) {
            EXPECT_NE(spans[s], spans[s - 1]);
        }
    }
}

// Robot 1 at (40, 45) cm drives at 20 cm/s toward robot 2, which stands at (60, 45) facing -x
// with its light on its far side at 62.25 cm (332.00 px). They touch (centres 4.5 cm apart, as
// the tracker counts it from 0.25 cm before) with robot 1's centre at 55.25 cm, its light at
// 53.00 cm = 282.67 px; robot 1 then stays pressed against robot 2, its light at 284.00 px.
ArenaConfig headOn() {
    ArenaConfig c = defaultArenaConfig();
    c.addresses = {1, 2};
    c.startPoses = {{40.0, 45.0, 0.0}, {60.0, 45.0, 180.0}};
    c.frameRate = 100.0;
    return c;
}
const std::map<int, std::pair<int, int>> kRobot1Drives = {{1, {40, 40}}};
constexpr double kTouchLightPx = 53.0 * 640.0 / 120.0;  // [px] 282.67

TEST_F(TrackerIdFaults, IdsSwapOnceWhenTwoRobotsComeToTouch) {
    ArenaConfig c = headOn();
    c.swapOnContact = true;
    startArena(c, kRobot1Drives);
    StreamClient client(runner_->trackerPort());
    ASSERT_TRUE(client.readUntil([&] { return lastFrame(client.log) >= 150; }));
    const auto frames = client.log.particlesByFrame();
    // The id at robot 2's place, and where robot 1's light is, frame by frame.
    std::string before;
    std::string after;
    int changes = 0;
    double movingBefore = 0.0;
    double movingAtChange = 0.0;
    double moving = 0.0;
    for (const auto& [frame, particles] : frames) {
        ASSERT_EQ(particles.size(), 2u) << "frame " << frame;
        std::string standingId;
        for (const Sentence& p : particles) {
            if (p.params.at(1) == "332.00") {
                standingId = p.params.at(0);
            } else {
                moving = std::stod(p.params.at(1));
            }
        }
        ASSERT_FALSE(standingId.empty()) << "frame " << frame;
        if (before.empty()) {
            before = after = standingId;
        }
        if (standingId != after) {
            ++changes;
            movingAtChange = moving;
            after = standingId;
        } else if (changes == 0) {
            movingBefore = moving;
        }
    }
    EXPECT_EQ(changes, 1) << "one contact, one swap";
    EXPECT_NE(before, after);
    EXPECT_LT(movingBefore, kTouchLightPx);
    EXPECT_GE(movingAtChange, kTouchLightPx - 0.01);
    EXPECT_NEAR(moving, 284.0, 0.01) << "robot 1 should end pressed against robot 2";
}

TEST_F(TrackerIdFaults, TouchingRobotsAreReportedAsOneBlobBetweenThem) {
    ArenaConfig c = headOn();
    c.mergeOnContact = true;
    startArena(c, kRobot1Drives);
    StreamClient client(runner_->trackerPort());
    ASSERT_TRUE(client.readUntil([&] { return lastFrame(client.log) >= 150; }));
    const auto frames = client.log.particlesByFrame();
    ASSERT_LT(frames.begin()->first, 20);
    const std::vector<Sentence>& first = frames.begin()->second;
    ASSERT_EQ(first.size(), 2u);
    const std::string lowest = std::min(first[0].params.at(0), first[1].params.at(0));
    bool merged = false;
    for (const auto& [frame, particles] : frames) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        if (particles.size() == 1u) {
            merged = true;
            EXPECT_EQ(particles[0].params.at(0), lowest) << "the blob keeps the lowest id";
        } else {
            EXPECT_FALSE(merged) << "once pressed together they stay one blob";
            ASSERT_EQ(particles.size(), 2u);
            EXPECT_LT(std::stod(particles[0].params.at(1)), kTouchLightPx);
        }
    }
    EXPECT_TRUE(merged);
    // Pressed together: halfway between 284.00 and 332.00 px.
    const Sentence& blob = frames.rbegin()->second.at(0);
    EXPECT_EQ(blob.params.at(1), "308.00");
    EXPECT_EQ(blob.params.at(2), "240.00");
}

TEST_F(TrackerIdFaults, GhostsComeAndGoWithIdsNoRobotHas) {
    // 20 ghosts a second over 2 s of 100 frames: about 40, each for 2 to 5 frames in one place.
    ArenaConfig c = standing(2);
    c.ghostRate = 20.0;
    startArena(c);
    StreamClient client(runner_->trackerPort());
    ASSERT_TRUE(client.readUntil([&] { return lastFrame(client.log) >= 200; }));
    const auto frames = client.log.particlesByFrame();
    const int firstFrame = frames.begin()->first;
    const int finalFrame = frames.rbegin()->first;
    struct Run {
        std::string place;
        int from = 0;
        int to = 0;
    };
    std::map<std::string, std::vector<Run>> runs;  // by ghost id
    for (const auto& [frame, particles] : frames) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        std::set<std::string> ids;
        for (const Sentence& p : particles) {
            const std::string& id = p.params.at(0);
            EXPECT_TRUE(ids.insert(id).second) << "two blobs with id " << id;
            const std::string place = p.params.at(1) + "," + p.params.at(2);
            if (id == "0" || id == "1") {
                EXPECT_TRUE(place == kPlaces[0] || place == kPlaces[1]) << place;
                continue;
            }
            const int n = std::stoi(id);
            EXPECT_TRUE(n >= 2 && n <= 99) << id;
            const double x = std::stod(p.params.at(1));
            const double y = std::stod(p.params.at(2));
            EXPECT_TRUE(x >= 0.0 && x <= 640.0 && y >= 0.0 && y <= 480.0) << place;
            std::vector<Run>& r = runs[id];
            if (!r.empty() && r.back().place == place && r.back().to == frame - 1) {
                r.back().to = frame;
            } else {
                r.push_back(Run{place, frame, frame});
            }
        }
        EXPECT_EQ(ids.count("0") + ids.count("1"), 2u) << "a robot went missing";
    }
    int ghosts = 0;
    for (const auto& [id, list] : runs) {
        for (const Run& r : list) {
            ++ghosts;
            if (r.from > firstFrame && r.to < finalFrame) {
                const int length = r.to - r.from + 1;
                EXPECT_TRUE(length >= 2 && length <= 5)
                    << "ghost " << id << " at " << r.place << " lived " << length << " frames";
            }
        }
    }
    EXPECT_GT(ghosts, 15);
    EXPECT_LT(ghosts, 70);
}

// What the ground truth says the tracker reports in one frame: id -> place [px].
struct TruthFrame {
    std::map<int, std::pair<double, double>> robotIds;  // each robot's id at its light
    std::map<int, int> addressOf;                       // robot id -> address
    std::map<int, std::pair<double, double>> blobs;     // merged and ghost blobs
    std::map<int, std::string> blobRobots;              // "1+2" or "ghost"
};

std::map<unsigned, TruthFrame> readTruth(const std::string& path, double radiusCm) {
    std::map<unsigned, TruthFrame> out;
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        double t = 0.0;
        unsigned frame = 0;
        int address = 0;
        int id = 0;
        double xCm = 0.0;
        double yCm = 0.0;
        double xPx = 0.0;
        double yPx = 0.0;
        double heading = 0.0;
        char robots[64] = "";
        if (std::sscanf(line.c_str(), "%lf,%u,%d,%d,%lf,%lf,%lf,%lf,%lf,", &t, &frame, &address,
                        &id, &xCm, &yCm, &xPx, &yPx, &heading) == 9) {
            // The light sits on the rim straight behind the centre.
            const double a = heading * M_PI / 180.0;
            const double pxPerCm = xPx / xCm;
            out[frame].robotIds[id] = {xPx - radiusCm * std::cos(a) * pxPerCm,
                                       yPx + radiusCm * std::sin(a) * pxPerCm};
            out[frame].addressOf[id] = address;
        } else if (std::sscanf(line.c_str(), "# blob,%lf,%u,%d,%lf,%lf,%63s", &t, &frame, &id, &xPx,
                               &yPx, robots) == 6) {
            out[frame].blobs[id] = {xPx, yPx};
            out[frame].blobRobots[id] = robots;
        }
    }
    return out;
}

TEST_F(TrackerIdFaults, TheGroundTruthAccountsForEveryBlobOfEveryFrame) {
    // Every fault of identity at once: robot 1 drives into robot 2 (their ids swap and they
    // merge into one blob when they touch), robots 1 and 3 swap ids at 0.3 s, all ids are
    // drawn anew at 0.5 s, and ghosts come and go. Without noise, each frame's blobs must be
    // exactly the robots' ids at their lights, less the ids merged away, plus the blobs the
    // truth's comment lines name.
    ArenaConfig c = headOn();
    c.addresses.push_back(3);
    c.startPoses.push_back({90.0, 45.0, 0.0});
    c.swapIds = {{1, 3, 0.3}};
    c.renumberAt = {0.5};
    c.swapOnContact = true;
    c.mergeOnContact = true;
    c.ghostRate = 20.0;
    c.groundTruth = scratchPath("id_faults_truth.csv");
    startArena(c, kRobot1Drives);
    StreamClient client(runner_->trackerPort());
    ASSERT_TRUE(client.readUntil([&] { return lastFrame(client.log) >= 150; }));
    stopArena();
    const std::map<unsigned, TruthFrame> truth = readTruth(c.groundTruth, c.robotDiameter / 2.0);
    std::remove(c.groundTruth.c_str());

    std::set<std::string> seen;  // the kinds of blob lines met
    std::set<std::vector<int>> numberings;
    for (const auto& [frame, particles] : client.log.particlesByFrame()) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        const auto it = truth.find(static_cast<unsigned>(frame));
        ASSERT_NE(it, truth.end());
        const TruthFrame& f = it->second;
        ASSERT_EQ(f.robotIds.size(), 3u);
        std::map<int, std::pair<double, double>> expected = f.robotIds;
        for (const auto& [id, robots] : f.blobRobots) {
            seen.insert(robots == "ghost" ? robots : "merged");
            if (robots != "ghost") {
                // The blob keeps the lowest id of the robots in it; the others' ids are gone.
                ASSERT_EQ(robots, "1+2");
                for (const auto& [robotId, address] : f.addressOf) {
                    if (address <= 2) {
                        EXPECT_GE(robotId, id);
                        expected.erase(robotId);
                    }
                }
            }
            expected[id] = f.blobs.at(id);
        }
        std::map<int, std::pair<double, double>> reported;
        for (const Sentence& p : particles) {
            reported[std::stoi(p.params.at(0))] = {std::stod(p.params.at(1)),
                                                   std::stod(p.params.at(2))};
        }
        ASSERT_EQ(reported.size(), expected.size());
        for (const auto& [id, place] : expected) {
            SCOPED_TRACE("id " + std::to_string(id));
            ASSERT_EQ(reported.count(id), 1u);
            EXPECT_NEAR(reported.at(id).first, place.first, 0.01);
            EXPECT_NEAR(reported.at(id).second, place.second, 0.01);
        }
        std::vector<int> numbering;  // robot 1's, 2's and 3's ids
        for (int address = 1; address <= 3; ++address) {
            for (const auto& [robotId, a] : f.addressOf) {
                if (a == address) {
                    numbering.push_back(robotId);
                }
            }
        }
        numberings.insert(numbering);
    }
    EXPECT_EQ(seen, (std::set<std::string>{"ghost", "merged"}));
    EXPECT_GE(numberings.size(), 3u) << "the swap, the renumbering and the contact show";
}

// Steps the world for seconds and looks at it as the tracker does every 10 ms.
void runFrames(Arena* arena, BlobFaults* blobs, double seconds) {
    const int frames = static_cast<int>(seconds * 100.0 + 0.5);
    for (int f = 0; f < frames; ++f) {
        for (int s = 0; s < 10; ++s) {
            arena->step();
        }
        blobs->beforeFrame(arena, arena->time());
    }
}

RobotCommand wheels(int units) {
    RobotCommand cmd;
    cmd.left = static_cast<std::int8_t>(units);
    cmd.right = static_cast<std::int8_t>(units);
    cmd.backIR = true;
    return cmd;
}

TEST(BlobContacts, ASwapNeedsTheRobotsToPartBeforeTheyTouchAgain) {
    // Robot 1 at x = 50.5 cm facing robot 2 at x = 57: a gap of 57 - 50.5 - 4.5 = 2 cm. Wheels
    // without lag: 10 units = 5 cm/s. The tracker counts a touch from a gap of 0.25 cm and a
    // parting only beyond 1 cm.
    ArenaConfig c = defaultArenaConfig();
    c.addresses = {1, 2};
    c.startPoses = {{50.5, 45.0, 0.0}, {57.0, 45.0, 0.0}};
    c.motorLag = 0.0;
    c.swapOnContact = true;
    Arena arena(c);
    ASSERT_TRUE(arena.ok()) << arena.error();
    BlobFaults blobs(c);
    const int a = arena.robots()[0].particleId;
    const int b = arena.robots()[1].particleId;
    const auto gap = [&] { return arena.robots()[1].x - arena.robots()[0].x - 4.5; };
    struct Phase {
        const char* legend;
        int units;
        double seconds;
        double gap;     // [cm] afterwards
        bool touching;  // as the tracker sees it afterwards
        bool swapped;   // robot 1 holds robot 2's first id
    } phases[] = {
        {"apart", 0, 0.1, 2.0, false, false},
        {"driven into robot 2", 40, 0.2, 0.0, true, true},
        // 0.5 cm back is a graze: still touching, so no swap when they meet again.
        {"backed off 0.5 cm", -10, 0.1, 0.5, true, true},
        {"pressed again", 40, 0.1, 0.0, true, true},
        {"parted by 2 cm", -20, 0.2, 2.0, false, true},
        {"touching again", 40, 0.2, 0.0, true, false},
    };
    for (const Phase& p : phases) {
        SCOPED_TRACE(p.legend);
        arena.command(1, wheels(p.units));
        runFrames(&arena, &blobs, p.seconds);
        EXPECT_NEAR(gap(), p.gap, 1e-6);
        EXPECT_EQ(blobs.touching().size(), p.touching ? 1u : 0u);
        EXPECT_EQ(arena.robots()[0].particleId, p.swapped ? b : a);
        EXPECT_EQ(arena.robots()[1].particleId, p.swapped ? a : b);
    }
}

// Everything the tracker reports over 2 s of three robots, one driving into another, with
// every fault of identity on: per frame, each blob's id and place (only the ghosts' when
// ghostsOnly).
std::vector<std::string> reports(unsigned long long seed, bool ghostsOnly) {
    ArenaConfig c = defaultArenaConfig();
    c.addresses = {1, 2, 3};
    c.startPoses = {{40.0, 45.0, 0.0}, {60.0, 45.0, 180.0}, {90.0, 45.0, 0.0}};
    c.seed = seed;
    c.swapOnContact = true;
    c.mergeOnContact = true;
    c.ghostRate = 20.0;
    c.renumberAt = {0.5, 1.0};
    Arena arena(c);
    BlobFaults blobs(c);
    for (int a = 1; a <= 3; ++a) {
        arena.command(a, wheels(a == 1 ? 40 : 0));
    }
    std::vector<std::string> out;
    for (int f = 0; f < 200; ++f) {
        runFrames(&arena, &blobs, 0.01);
        std::vector<Particle> particles = trackedParticles(arena, 0.0, nullptr);
        blobs.shape(arena, &particles);
        std::string text;
        for (const Particle& p : particles) {
            if (ghostsOnly && p.address != 0) {
                continue;
            }
            text +=
                std::to_string(p.id) + "@" + std::to_string(p.x) + "," + std::to_string(p.y) + " ";
        }
        out.push_back(text);
    }
    return out;
}

TEST(BlobFaultsDraws, TheSameSeedGivesTheSameBlobsAndAnotherSeedOthers) {
    EXPECT_EQ(reports(7, false), reports(7, false));
    // The start poses are given, so only the seed can move the ghosts.
    EXPECT_NE(reports(8, true), reports(7, true));
}

}  // namespace
