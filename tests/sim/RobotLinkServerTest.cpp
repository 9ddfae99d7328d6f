// Tests of the arena's end of the robot link, spoken to with raw datagrams from a plain UDP
// socket: which commands it applies and answers (its own run, or a sender that has heard no
// run yet, and only commands issued recently) and which it refuses without a word (another
// run's, or too old), while it still tells every sender its run id; and a robot whose link is
// silent, which takes no command and sends no reading in its window.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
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
    int fd() const { return fd_; }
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

// Robot 2's link is silent over 0.3-0.6 s of arena time, robot 3's over 0.5-0.7 s. The world
// is stepped by hand and the link serviced between steps, as the run loop does: at each moment
// both robots are sent a new command, and then every robot's state is pushed.
TEST(ArenaLinkEnd, ASilentRobotNeitherTakesCommandsNorReportsInItsWindow) {
    ArenaConfig config = defaultArenaConfig();
    config.addresses = {1, 2, 3};
    Arena arena(config);
    ASSERT_TRUE(arena.ok()) << arena.error();
    RobotLinkServer link(&arena);
    ASSERT_TRUE(link.open(0));
    link.setSilentWindows({{2, {0.3, 0.6}}, {3, {0.5, 0.7}}});
    RawSender sender(link.port());
    struct Moment {
        double time;  // [s]
        std::set<int> heard;
    } moments[] = {
        {0.1, {1, 2, 3}}, {0.299, {1, 2, 3}}, {0.3, {1, 3}},    {0.45, {1, 3}},
        {0.55, {1}},      {0.6, {1, 2}},      {0.7, {1, 2, 3}},
    };
    std::map<int, int> left = {{1, 0}, {2, 0}, {3, 0}};  // what each robot should have now
    std::uint32_t seq = 0;
    std::uint8_t buf[65536];
    for (const Moment& m : moments) {
        SCOPED_TRACE("at " + std::to_string(m.time) + " s");
        while (arena.time() + 1e-9 < m.time) {
            arena.step();
        }
        ++seq;
        robotlink::CommandRecord r[3];
        for (int k = 0; k < 3; ++k) {
            r[k].address = k + 1;
            r[k].seq = seq;
            r[k].left = static_cast<std::int8_t>(seq * 10);
            r[k].issued = r[k].stamp = robotlink::clockNow();
            if (m.heard.count(k + 1) != 0) {
                left[k + 1] = r[k].left;
            }
        }
        sender.send(robotlink::encodeCommands(0, r, 3));
        // The answer to the command, then a push of every robot's state.
        for (bool push : {false, true}) {
            SCOPED_TRACE(push ? "the push" : "the answer");
            if (push) {
                link.pushState();
            } else {
                pollfd p{link.fd(), POLLIN, 0};
                ASSERT_EQ(::poll(&p, 1, 5000), 1);
                link.service(m.time, 0);
            }
            pollfd p{sender.fd(), POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 5000), 1);
            const ssize_t n = ::recv(sender.fd(), buf, sizeof buf, 0);
            robotlink::Message reply;
            ASSERT_TRUE(robotlink::decode(buf, static_cast<size_t>(n), &reply));
            std::set<int> reported;
            for (const robotlink::StateRecord& st : reply.states) {
                reported.insert(st.address);
                EXPECT_EQ(st.ackSeq, seq) << "robot " << st.address;
            }
            EXPECT_EQ(reported, m.heard);
        }
        for (const SimRobot& robot : arena.robots()) {
            EXPECT_EQ(robot.command.left, left[robot.address]) << "robot " << robot.address;
        }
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
