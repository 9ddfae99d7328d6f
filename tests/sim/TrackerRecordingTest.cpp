// Tests of tracker recordings: the file format (any byte survives, damaged files are named
// exactly), the replaying server in-process, and the whole road through the real programs:
// tracker-record records a running arena-sim, arena-sim --replay serves the file, and a client
// must receive the same bytes in the same order at the recorded pace. Every server listens on
// a free port and every wait has a deadline.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/TrackerRecording.h"
#include "sim/TrackerReplay.h"
#include "tests/support/ChildProgram.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = std::chrono::seconds(20);

std::string tempPath(const std::string& name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/posctl-recording-" +
           std::to_string(::getpid()) + "-" + name;
}

std::string concatenated(const TrackerRecording& r) {
    std::string all;
    for (const RecordedChunk& c : r.chunks) {
        all += c.bytes;
    }
    return all;
}

// ---- The file format ----

TEST(TrackerRecordingFormat, EveryByteAndEveryOffsetSurvivesARoundTrip) {
    // Chunks that would confuse a reader that looked for line ends or record lines in the data.
    const std::vector<RecordedChunk> chunks = {
        {0, "$STEP_START*0D\r\n"}, {33000, std::string("\0\n\r\xff$", 5)},
        {33000, "12 3\nabc\n"},  // looks like a record of its own; same offset as the one before
        {66001, "end 5\n"},      // looks like the end mark
        {1000000, "\n"},
    };
    const std::string path = tempPath("roundtrip.rec");
    std::FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(writeRecordingHeader(out));
    for (const RecordedChunk& c : chunks) {
        ASSERT_TRUE(writeRecordedChunk(out, c.offsetUs, c.bytes.data(), c.bytes.size()));
    }
    ASSERT_TRUE(writeRecordingEnd(out, 1500000));
    std::fclose(out);

    TrackerRecording r;
    ASSERT_EQ(loadTrackerRecording(path, &r), "");
    std::remove(path.c_str());
    ASSERT_EQ(r.chunks.size(), chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.chunks[i].offsetUs, chunks[i].offsetUs);
        EXPECT_EQ(r.chunks[i].bytes, chunks[i].bytes);
    }
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.closedUs, 1500000);
}

TEST(TrackerRecordingFormat, ARecordingWithoutEndMarkWasStoppedNotClosed) {
    TrackerRecording r;
    ASSERT_EQ(parseTrackerRecording("tracker-recording 1\n5 2\nab\n", &r), "");
    ASSERT_EQ(r.chunks.size(), 1u);
    EXPECT_FALSE(r.closed);
    ASSERT_EQ(parseTrackerRecording("tracker-recording 1\n", &r), "");
    EXPECT_TRUE(r.chunks.empty());
}

TEST(TrackerRecordingFormat, DamagedFilesAreRefusedNamingTheRecord) {
    struct Case {
        const char* legend;
        std::string text;
        const char* problem;  // expected start of the reply
    };
    const std::string h = "tracker-recording 1\n";
    const Case cases[] = {
        {"empty file", "", "line 1: not a tracker recording"},
        {"another format", "id,robX,robY\n", "line 1: not a tracker recording"},
        {"another version", "tracker-recording 2\n", "line 1: not a tracker recording"},
        // The header is 20 bytes, so the first record starts at byte 20.
        {"length missing", h + "5\nab\n", "record 1 (byte 20): wants"},
        {"negative offset", h + "-5 2\nab\n", "record 1 (byte 20): wants"},
        {"letters in the length", h + "5 2x\nab\n", "record 1 (byte 20): wants"},
        {"empty chunk", h + "5 0\n\n", "record 1 (byte 20): an empty chunk"},
        // "5 2\nab\n" is 7 bytes: the second record starts at byte 27.
        {"offset going back", h + "5 2\nab\n4 1\nc\n", "record 2 (byte 27): its offset lies"},
        {"file ends inside the data", h + "5 9\nab\n", "record 1 (byte 20): the file ends inside"},
        {"data longer than its length", h + "5 1\nab\n", "record 1 (byte 20): no line end after"},
        {"absurd length", h + "5 99999999999\n", "record 1 (byte 20): wants"},
        {"end before the last chunk", h + "5 2\nab\nend 4\n", "record 2 (byte 27): the end lies"},
        {"end without offset", h + "end \n", "record 1 (byte 20): the end mark wants"},
        {"data after the end", h + "end 4\n5 2\nab\n", "record 2 (byte 26): data after the end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        TrackerRecording r;
        const std::string problem = parseTrackerRecording(c.text, &r);
        EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << problem;
    }
}

// ---- A client of a tracker stream ----

struct Received {
    std::string bytes;
    // [us] since the connection opened, at which bytes[0 .. ends[i]) had arrived
    std::vector<std::pair<size_t, std::int64_t>> ends;
    bool closed = false;
};

int connectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until the server closes the connection or the deadline passes.
Received receiveUntilClosed(int port) {
    Received got;
    const int fd = connectLoopback(port);
    if (fd < 0) {
        return got;
    }
    const Clock::time_point start = Clock::now();
    char buffer[65536];
    while (Clock::now() - start < kDeadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            got.closed = n == 0;
            break;
        }
        got.bytes.append(buffer, static_cast<size_t>(n));
        got.ends.emplace_back(
            got.bytes.size(),
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
    }
    ::close(fd);
    return got;
}

// ---- The replaying server, in-process ----

TEST(TrackerReplayServer, EachClientGetsTheWholeRecordingFromItsOwnStartThenTheClose) {
    TrackerRecording r;
    r.chunks = {{0, "$STEP_START*0D\r\n"}, {20000, "$FRAME"}, {40000, "NUMBER,1*43\r\n"}};
    r.closed = true;
    r.closedUs = 60000;
    const std::string all = concatenated(r);
    TrackerReplay replay(r);
    ASSERT_TRUE(replay.open(0));
    std::atomic<bool> stop{false};
    std::thread server([&] { replay.run(stop, 0.0); });

    // The second client connects only after the first has been served in full, so a replay
    // that played one stream for all would give it nothing.
    for (const char* legend : {"first client", "second client, later"}) {
        SCOPED_TRACE(legend);
        const Received got = receiveUntilClosed(replay.port());
        EXPECT_EQ(got.bytes, all);
        EXPECT_TRUE(got.closed);
    }
    stop.store(true);
    server.join();
    EXPECT_EQ(replay.clientsServed(), 2u);
}

// ---- The programs ----

constexpr const char* kPortPrefix = "tracker on 127.0.0.1:";

// The frame numbers in the stream, in order.
std::vector<int> frameNumbers(const std::string& stream) {
    std::vector<int> numbers;
    const std::string word = "$FRAMENUMBER,";
    for (size_t at = stream.find(word); at != std::string::npos; at = stream.find(word, at + 1)) {
        numbers.push_back(std::atoi(stream.c_str() + at + word.size()));
    }
    return numbers;
}

// [us] at which the stream of the recording first held the frame number k.
std::int64_t offsetOfFrame(const TrackerRecording& r, int k) {
    const std::string needle = "$FRAMENUMBER," + std::to_string(k) + "*";
    std::string all;
    for (const RecordedChunk& c : r.chunks) {
        all += c.bytes;
        if (all.find(needle) != std::string::npos) {
            return c.offsetUs;
        }
    }
    return -1;
}

TEST(TrackerRecordAndReplay, AReplayDeliversTheRecordedBytesInOrderAtTheRecordedPace) {
    const std::string path = tempPath("arena.rec");
    constexpr double kRunSeconds = 2.0;  // [s]
    constexpr double kFrameRate = 30.0;  // [1/s] arena-sim's default
    // A replay that ignores the pacing delivers the 2 s in a few ms, and one running 10 % slow
    // is 200 ms late by the end; a loaded machine delays single reads by far less.
    constexpr std::int64_t kToleranceUs = 150000;  // [us]

    // Record: split writes cut sentences at random points, so chunks have any length.
    {
        ChildProgram arena({ARENA_SIM_PATH, "--tracker-port", "0", "--link-port", "0", "--duration",
                            std::to_string(kRunSeconds), "--split-writes"});
        const std::string port = arena.waitForNumberAfter(kPortPrefix);
        ASSERT_FALSE(port.empty()) << arena.output();
        ChildProgram recorder({TRACKER_RECORD_PATH, "--port", port, "-o", path});
        EXPECT_EQ(arena.waitExit(), 0) << arena.output();
        // The arena's exit closes the connection, which ends the recording.
        ASSERT_EQ(recorder.waitExit(), 0) << recorder.output();
        EXPECT_NE(recorder.output().find("the tracker closed the connection"), std::string::npos)
            << recorder.output();
    }
    TrackerRecording recording;
    ASSERT_EQ(loadTrackerRecording(path, &recording), "");
    ASSERT_TRUE(recording.closed);

    // The recorder lost nothing and stamped real receive times: the frames run on without a
    // gap, and frame k arrived (k - first) / 30 s after the first one.
    const std::string recorded = concatenated(recording);
    const std::vector<int> frames = frameNumbers(recorded);
    ASSERT_GE(frames.size(), 40u);  // about 2 s x 30 frames/s, less the recorder's late start
    for (size_t i = 1; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i], frames[i - 1] + 1) << "frame lost after " << frames[i - 1];
    }
    const std::int64_t span =
        offsetOfFrame(recording, frames.back()) - offsetOfFrame(recording, frames.front());
    const std::int64_t expectedSpan =
        static_cast<std::int64_t>((frames.back() - frames.front()) / kFrameRate * 1e6);
    EXPECT_NEAR(static_cast<double>(span), static_cast<double>(expectedSpan), kToleranceUs);

    // Replay, and compare with the recording chunk by chunk.
    ChildProgram replayer({ARENA_SIM_PATH, "--replay", path, "--tracker-port", "0"});
    const std::string port = replayer.waitForNumberAfter(kPortPrefix);
    ASSERT_FALSE(port.empty()) << replayer.output();
    const Received got = receiveUntilClosed(std::stoi(port));
    EXPECT_TRUE(got.closed);
    ASSERT_EQ(got.bytes, recorded);
    size_t end = 0;
    size_t read = 0;
    std::int64_t worst = 0;
    for (const RecordedChunk& c : recording.chunks) {
        end += c.bytes.size();
        while (got.ends[read].first < end) {
            ++read;
        }
        // The chunk had arrived in full at the read that reached its last byte.
        const std::int64_t late = got.ends[read].second - c.offsetUs;
        if (std::llabs(late) > std::llabs(worst)) {
            worst = late;
        }
    }
    EXPECT_LE(std::llabs(worst), kToleranceUs)
        << "worst chunk off its recorded time by " << worst << " us";
    replayer.signal(SIGTERM);
    EXPECT_EQ(replayer.waitExit(), 0) << replayer.output();
    std::remove(path.c_str());
}

// A port on which nothing listens: bound once to learn a free one, then let go.
int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

TEST(TrackerRecordAndReplay, ProgramsRefuseWhatTheyCannotUseWithOneLine) {
    const std::string damaged = tempPath("damaged.rec");
    {
        std::ofstream out(damaged, std::ios::binary);
        out << "tracker-recording 1\n5 9\nab\n";
    }
    struct Case {
        const char* legend;
        std::vector<std::string> argv;
        const char* message;
    };
    const Case cases[] = {
        {"recorder with no tracker listening",
         {TRACKER_RECORD_PATH, "--port", std::to_string(closedPort()), "-o", tempPath("never.rec")},
         "tracker-record: cannot connect to 127.0.0.1:"},
        {"replay of a missing file",
         {ARENA_SIM_PATH, "--replay", tempPath("missing.rec"), "--tracker-port", "0"},
         "missing.rec: cannot read"},
        {"replay of a damaged file",
         {ARENA_SIM_PATH, "--replay", damaged, "--tracker-port", "0"},
         "damaged.rec: record 1 (byte 20): the file ends inside its 9 bytes"},
        // Endless, so only a reader that looks at the header first ever answers.
        {"replay of a device that is no recording",
         {ARENA_SIM_PATH, "--replay", "/dev/zero", "--tracker-port", "0"},
         "/dev/zero: line 1: not a tracker recording"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        ChildProgram p(c.argv);
        EXPECT_EQ(p.waitExit(), 1);
        EXPECT_NE(p.errors().find(c.message), std::string::npos) << p.errors();
        EXPECT_EQ(std::count(p.errors().begin(), p.errors().end(), '\n'), 1) << p.errors();
        EXPECT_EQ(p.output(), "");
    }
    std::remove(damaged.c_str());
}

}  // namespace
