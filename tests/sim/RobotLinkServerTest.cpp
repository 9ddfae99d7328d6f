// Tests of the arena's end of the robot link, spoken to with raw datagrams from a plain UDP
// socket: which commands it applies and answers (its own run, or a sender that has heard no
// run yet, and only commands issued recently) and which it refuses without a word (another
// run's, or too old), while it still tells every sender its run id.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "sim/ArenaRunner.h"
#include "sim/RobotLinkProtocol.h"

namespace {

using Clock = std::chrono::steady_clock;

// A UDP socket connected to the arena's link port.
class RawSender {
  public:
    explicit RawSender(int port) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    ~RawSender() { ::close(fd_); }
    RawSender(const RawSender&) = delete;
    RawSender& operator=(const RawSender&) = delete;

    void send(const std::vector<std::uint8_t>& bytes) {
        ::send(fd_, bytes.data(), bytes.size(), 0);
    }
    // Reads state datagrams for up to ms; the run id they carry lands in *runId. True as soon
    // as one acknowledges seq for robot 1.
    bool acknowledged(std::uint32_t seq, int ms, std::uint32_t* runId) {
        const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
        std::uint8_t buf[65536];
        while (Clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 10) != 1) {
                continue;
            }
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            robotlink::Message m;
            if (n <= 0 || !robotlink::decode(buf, static_cast<size_t>(n), &m) ||
                m.type != robotlink::MessageType::State) {
                continue;
            }
            *runId = m.runId;
            for (const robotlink::StateRecord& s : m.states) {
                if (s.address == 1 && s.ackSeq == seq) {
                    return true;
                }
            }
        }
        return false;
    }

  private:
    int fd_ = -1;
};

TEST(ArenaLinkEnd, AppliesOnlyRecentCommandsOfItsOwnRunOrOfASenderNewToIt) {
    enum RunId { kNone, kItsOwn, kAnother };
    struct Case {
        const char* legend;
        RunId runId;  // what the sender says it last heard
        int ageMs;    // [ms] how long before sending the command was issued
        bool applied;
    } cases[] = {
        {"a sender that has heard no run yet", kNone, 0, true},
        {"a sender of this run", kItsOwn, 0, true},
        {"a sender still speaking to the run before", kAnother, 0, false},
        {"issued 200 ms ago", kItsOwn, 200, true},
        {"issued 1 s ago", kItsOwn, 1000, false},
        {"issued 1 s ago by a sender new to the arena", kNone, 1000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        ArenaConfig config = defaultArenaConfig();
        config.trackerPort = 0;
        config.linkPort = 0;
        ArenaRunner runner(config);
        ASSERT_EQ(runner.open(), "");
        std::atomic<bool> stop{false};
        std::thread thread([&] { runner.run(stop); });
        const std::uint32_t own = runner.link().runId();
        ASSERT_NE(own, 0u);

        RawSender sender(runner.linkPort());
        robotlink::CommandRecord r;
        r.address = 1;
        r.seq = 1;
        r.left = 25;
        r.issued = robotlink::clockNow() - static_cast<std::uint32_t>(c.ageMs) * 1000u;
        r.stamp = r.issued;
        const std::uint32_t said = c.runId == kNone ? 0 : c.runId == kItsOwn ? own : own + 1;
        sender.send(robotlink::encodeCommands(said, &r, 1));
        std::uint32_t heard = 0;
        EXPECT_EQ(sender.acknowledged(1, c.applied ? 5000 : 300, &heard), c.applied);
        // Refused or not, the sender is now known and gets the state pushes with the run id.
        if (heard == 0) {
            sender.acknowledged(0xFFFFFFFF, 200, &heard);
        }
        EXPECT_EQ(heard, own);
        stop = true;
        thread.join();
        EXPECT_EQ(runner.arena().robots()[0].command.left, c.applied ? 25 : 0);
        EXPECT_EQ(runner.link().foreignRunRecords(), c.runId == kAnother ? 1u : 0u);
        EXPECT_EQ(runner.link().staleRecords(), c.ageMs > 300 ? 1u : 0u);
    }
}

TEST(ArenaLinkEnd, EveryArenaHasARunIdOfItsOwn) {
    ArenaConfig config = defaultArenaConfig();
    std::vector<std::uint32_t> ids;
    for (int i = 0; i < 50; ++i) {
        Arena arena(config);
        RobotLinkServer link(&arena);
        ids.push_back(link.runId());
    }
    for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_NE(ids[i], 0u);
        for (size_t j = 0; j < i; ++j) {
            EXPECT_NE(ids[i], ids[j]) << "servers " << j << " and " << i;
        }
    }
}

}  // namespace
