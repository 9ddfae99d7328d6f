// Pins arena-sim's determinism: a fixed seed and scene (drawn start poses, shuffled particle ids,
// robots driving into walls and each other, position noise and dropped frames) run through the
// real run loop must give the same ground-truth file and the same tracker stream, byte for byte,
// as when the pin was taken. A change to the physics, the placement, the noise or the frame text
// shows up here even when every other test still passes.
//
// Updating the pin after an intended change: run this test, check in its failure message that
// both runs agree with each other (otherwise the arena lost its determinism, which is a fault),
// then copy the two printed hashes into kPinnedTruth and kPinnedStream below and say in the
// commit message what changed in the world.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "sim/ArenaRunner.h"
#include "tests/support/FileText.h"

namespace {

constexpr std::uint64_t kPinnedTruth = 0x97506CEDADD88C62;
constexpr std::uint64_t kPinnedStream = 0xDA2EB51FE21C8B61;

// The stream is compared from this frame on: a client that connects as the run starts may
// miss the first frames, never later ones.
constexpr unsigned kFirstComparedFrame = 3;

std::uint64_t fnv1a(const std::string& bytes) {
    std::uint64_t h = 0xCBF29CE484222325ull;
    for (unsigned char c : bytes) {
        h = (h ^ c) * 0x100000001B3ull;
    }
    return h;
}

std::string hex(std::uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%016" PRIX64, v);
    return buf;
}

// Four robots placed by seed 11, each commanded once before the run: straight with obstacle
// avoidance, a spin on the spot, a curve, and full speed into whatever lies ahead. Two seconds at
// 30 frames per second, half a pixel of noise and a tenth of the frames dropped.
ArenaConfig pinnedScene(const std::string& truthPath) {
    ArenaConfig c = defaultArenaConfig();
    c.addresses = {1, 2, 3, 4};
    c.seed = 11;
    c.positionNoise = 0.5;
    c.dropRate = 0.1;
    c.odomSlip = 0.02;
    c.duration = 2.0;
    c.trackerPort = 0;
    c.linkPort = 0;
    c.groundTruth = truthPath;
    return c;
}

RobotCommand drive(int left, int right, bool avoid) {
    RobotCommand cmd;
    cmd.left = static_cast<std::int8_t>(left);
    cmd.right = static_cast<std::int8_t>(right);
    cmd.backIR = true;
    cmd.obstacleAvoidance = avoid;
    return cmd;
}

// Everything a client of the stream receives until the server closes the connection.
class StreamRecorder {
  public:
    explicit StreamRecorder(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (connected_) {
            thread_ = std::thread([this] { readAll(); });
        }
    }
    ~StreamRecorder() {
        if (thread_.joinable()) {
            thread_.join();
        }
        ::close(fd_);
    }
    bool connected() const { return connected_; }
    // Waits for the close; the bytes from the first compared frame on.
    std::string fromComparedFrame() {
        if (thread_.joinable()) {
            thread_.join();
        }
        for (unsigned n = kFirstComparedFrame; n < kFirstComparedFrame + 10; ++n) {
            const size_t at = bytes_.find("$FRAMENUMBER," + std::to_string(n) + "*");
            const size_t start = at == std::string::npos ? at : bytes_.rfind("$STEP_START", at);
            if (start != std::string::npos) {
                return bytes_.substr(start);
            }
        }
        return "";
    }

  private:
    void readAll() {
        char buf[4096];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 10000) != 1) {
                return;  // the run is long over: give up rather than hang
            }
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                return;
            }
            bytes_.append(buf, static_cast<size_t>(n));
        }
    }

    int fd_ = -1;
    bool connected_ = false;
    std::string bytes_;
    std::thread thread_;
};

struct RunHashes {
    std::uint64_t truth = 0;
    std::uint64_t stream = 0;
    size_t truthBytes = 0;
    size_t streamBytes = 0;
};

// One run of the pinned scene through ArenaRunner::run, which returns at the duration.
RunHashes runPinnedScene(const std::string& truthPath) {
    RunHashes out;
    std::string stream;
    {
        auto runner = std::make_unique<ArenaRunner>(pinnedScene(truthPath));
        EXPECT_EQ(runner->open(), "");
        runner->arena().command(1, drive(60, 60, true));
        runner->arena().command(2, drive(-20, 20, false));
        runner->arena().command(3, drive(70, 40, true));
        runner->arena().command(4, drive(100, 100, false));
        StreamRecorder recorder(runner->trackerPort());
        EXPECT_TRUE(recorder.connected());
        std::atomic<bool> never{false};
        runner->run(never);
        EXPECT_EQ(runner->frameNumber(), 60u);
        runner.reset();  // closes the connections, so the recorder sees the end
        stream = recorder.fromComparedFrame();
    }
    const std::string truth = readFile(truthPath);
    out.truth = fnv1a(truth);
    out.truthBytes = truth.size();
    out.stream = fnv1a(stream);
    out.streamBytes = stream.size();
    std::remove(truthPath.c_str());
    return out;
}

TEST(ArenaDeterminism, APinnedSceneGivesThePinnedGroundTruthAndStream) {
    // Two runs side by side: when they disagree the arena is not deterministic; when they agree
    // with each other but not with the pin, the world changed.
    RunHashes a;
    RunHashes b;
    std::thread other([&] { b = runPinnedScene(scratchPath("pinned_truth_b.csv")); });
    a = runPinnedScene(scratchPath("pinned_truth_a.csv"));
    other.join();
    // 60 frames of 4 rows each, about 60 bytes a row; 58 frames of about 150 bytes, less drops.
    EXPECT_GT(a.truthBytes, 10000u);
    EXPECT_GT(a.streamBytes, 5000u);
    EXPECT_EQ(a.truth, b.truth) << "two runs of the same scene wrote different ground truths";
    EXPECT_EQ(a.stream, b.stream) << "two runs of the same scene sent different streams";
    EXPECT_EQ(a.truth, kPinnedTruth)
        << "ground truth now hashes to " << hex(a.truth) << " (pinned " << hex(kPinnedTruth) << ")";
    EXPECT_EQ(a.stream, kPinnedStream) << "tracker stream now hashes to " << hex(a.stream)
                                       << " (pinned " << hex(kPinnedStream) << ")";
}

}  // namespace
