// Tests of the tracker stream's fault windows, read by a client over loopback with posctl's own
// codec: what the stream carries during a pause and after it, which particles a frame holds
// while a robot is hidden, and what a client sees when the tracker restarts (its connection
// closed, nobody listening for a second, then a stream with particle ids drawn anew). Frames
// fall due on simulated time, so the frames a window hits are known exactly: frame k is taken
// at k / frame rate seconds.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/sim/StreamTestSupport.h"

namespace {

class TrackerFaults : public LiveArenaTest {};

// The frame numbers a log holds, in the order they came.
std::vector<int> frameNumbers(const SentenceLog& log) {
    std::vector<int> numbers;
    for (const Sentence& s : log.sentences) {
        if (s.command == "FRAMENUMBER" && !s.params.empty()) {
            numbers.push_back(std::stoi(s.params[0]));
        }
    }
    return numbers;
}

int lastFrame(const SentenceLog& log) {
    const std::vector<int> numbers = frameNumbers(log);
    return numbers.empty() ? 0 : numbers.back();
}

TEST_F(TrackerFaults, APausedStreamSendsNothingInItsWindowsAndGoesOnAfter) {
    // At 100 frames per second, the windows 0.3-0.5 s and 0.8-0.9 s hold frames 30..49 and
    // 80..89; frames 50 and 90 fall on the windows' ends, which are not part of them.
    ArenaConfig c = robots(2);
    c.frameRate = 100.0;
    c.pauseStream = {{0.3, 0.5}, {0.8, 0.9}};
    startArena(c);
    StreamClient client(runner_->trackerPort());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.readUntil([&] { return lastFrame(client.log) >= 100; }));
    EXPECT_FALSE(client.closed) << "a pause keeps the connection";
    EXPECT_EQ(client.log.checksumErrors, 0);

    const std::vector<int> numbers = frameNumbers(client.log);
    ASSERT_FALSE(numbers.empty());
    ASSERT_LT(numbers.front(), 30) << "the client came too late to see the first pause";
    std::vector<int> expected;
    for (int k = numbers.front(); k <= numbers.back(); ++k) {
        if (!(k >= 30 && k <= 49) && !(k >= 80 && k <= 89)) {
            expected.push_back(k);
        }
    }
    EXPECT_EQ(numbers, expected);
    // Whole frames only: every frame sent holds both particles.
    for (const auto& [frame, particles] : client.log.particlesByFrame()) {
        EXPECT_EQ(particles.size(), 2u) << "frame " << frame;
    }
}

TEST_F(TrackerFaults, AHiddenRobotIsLeftOutOfItsWindowsOnly) {
    // Three robots; robot 2 hidden over 0.3-0.5 s (frames 30..49), robot 3 over 0.4-0.6 s
    // (frames 40..59) and again over 0.8-0.85 s (frames 80..84). Frames still come every
    // 10 ms, with the others' particles in them.
    ArenaConfig c = robots(3);
    c.frameRate = 100.0;
    c.hide = {{2, {0.3, 0.5}}, {3, {0.4, 0.6}}, {3, {0.8, 0.85}}};
    startArena(c);
    std::map<int, std::string> idOf;  // by address
    for (const SimRobot& r : runner_->arena().robots()) {
        idOf[r.address] = std::to_string(r.particleId);
    }
    StreamClient client(runner_->trackerPort());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.readUntil([&] { return lastFrame(client.log) >= 100; }));

    const std::map<int, std::vector<Sentence>> frames = client.log.particlesByFrame();
    ASSERT_LT(frames.begin()->first, 30);
    for (int k = frames.begin()->first; k <= 100; ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        const auto frame = frames.find(k);
        ASSERT_NE(frame, frames.end()) << "hiding a robot must not cost a frame";
        std::set<std::string> ids;
        for (const Sentence& p : frame->second) {
            ids.insert(p.params.at(0));
        }
        EXPECT_EQ(ids.count(idOf[1]), 1u);
        EXPECT_EQ(ids.count(idOf[2]), (k >= 30 && k <= 49) ? 0u : 1u);
        EXPECT_EQ(ids.count(idOf[3]), (k >= 40 && k <= 59) || (k >= 80 && k <= 84) ? 0u : 1u);
    }
}

// Where every particle of the last whole frame in the log stands, "x,y" [px] -> id.
std::map<std::string, std::string> idsByPlace(const SentenceLog& log) {
    std::map<std::string, std::string> out;
    const std::map<int, std::vector<Sentence>> frames = log.particlesByFrame();
    if (!frames.empty()) {
        for (const Sentence& p : frames.rbegin()->second) {
            out[p.params.at(1) + "," + p.params.at(2)] = p.params.at(0);
        }
    }
    return out;
}

TEST_F(TrackerFaults, ARestartedTrackerClosesEveryConnectionAndComesBackWithNewIds) {
    // Three robots standing still with their lights on, so each particle keeps its place and
    // only its id can change. Restarts at 0.3 s and 1.5 s, each down for 1 s: the stream's
    // frames 30..129 and 150..249 reach nobody.
    ArenaConfig c = robots(3);
    c.frameRate = 100.0;
    c.restartTrackerAt = {1.5, 0.3};  // any order
    startArena(c);
    const int port = runner_->trackerPort();

    StreamClient first(port);
    ASSERT_TRUE(first.connected());
    ASSERT_TRUE(first.readUntil([&] { return first.closed; }));
    EXPECT_LT(lastFrame(first.log), 30);
    const std::map<std::string, std::string> before = idsByPlace(first.log);
    ASSERT_EQ(before.size(), 3u);
    {
        StreamClient tooEarly(port);
        EXPECT_FALSE(tooEarly.connected()) << "nobody listens while the tracker is down";
    }

    // Connect again as soon as it listens; each try that finds nobody is one more try.
    std::unique_ptr<StreamClient> second;
    for (int attempt = 0; attempt < 500 && !(second && second->connected()); ++attempt) {
        second = std::make_unique<StreamClient>(port);
        if (!second->connected()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ASSERT_TRUE(second->connected()) << "the tracker never listened again";
    ASSERT_TRUE(second->readUntil([&] { return second->closed; }));
    const std::vector<int> numbers = frameNumbers(second->log);
    ASSERT_FALSE(numbers.empty());
    // Frame numbers go on counting across the restart.
    EXPECT_GE(numbers.front(), 130);
    EXPECT_LT(numbers.back(), 150);
    EXPECT_EQ(second->log.checksumErrors, 0);
    const std::map<std::string, std::string> after = idsByPlace(second->log);
    ASSERT_EQ(after.size(), 3u);
    std::set<std::string> ids;
    int changed = 0;
    for (const auto& [place, id] : after) {
        ASSERT_EQ(before.count(place), 1u) << "a particle moved: " << place;
        changed += before.at(place) != id;
        ids.insert(id);
    }
    EXPECT_EQ(ids, (std::set<std::string>{"0", "1", "2"}));
    EXPECT_GT(changed, 0) << "the ids were not drawn anew";

    // The second restart works like the first.
    std::unique_ptr<StreamClient> third;
    for (int attempt = 0; attempt < 500 && !(third && third->connected()); ++attempt) {
        third = std::make_unique<StreamClient>(port);
        if (!third->connected()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ASSERT_TRUE(third->connected());
    ASSERT_TRUE(third->readUntil([&] { return lastFrame(third->log) >= 260; }));
    EXPECT_GE(frameNumbers(third->log).front(), 250);
    EXPECT_EQ(idsByPlace(third->log).size(), 3u);
    stopArena();
    // The ground truth's particle column follows the arena's robots, which carry the new ids.
    std::set<int> arenaIds;
    for (const SimRobot& r : runner_->arena().robots()) {
        arenaIds.insert(r.particleId);
    }
    EXPECT_EQ(arenaIds, (std::set<int>{0, 1, 2}));
}

}  // namespace
