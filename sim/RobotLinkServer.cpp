// The arena's UDP end of the robot link; see the header. Non-blocking throughout: a full
// socket buffer drops a state datagram, which the next push replaces anyway.
#include "sim/RobotLinkServer.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>

namespace {

// A stand-in says hello every 500 ms; one silent for this long has gone away.
constexpr double kPeerTimeout = 5.0;  // [s]

bool sameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// A run id from the wall clock, the process and a count of servers made, mixed so that two
// arenas started in the same microsecond still differ. It never touches the world's random
// streams: the run id identifies a run, the seed decides what happens in it.
std::uint32_t drawRunId() {
    static std::atomic<std::uint64_t> made{0};
    std::uint64_t z =
        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
        (static_cast<std::uint64_t>(::getpid()) << 40) ^ (++made << 20);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    const std::uint32_t id = static_cast<std::uint32_t>(z ^ (z >> 32));
    return id == 0 ? 1 : id;  // 0 stands for "no run heard yet"
}

std::int64_t microseconds(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// When the datagram received into m reached the socket, on the steady clock [us]: the kernel's
// stamp (on the wall clock, hence moved onto the steady one), or now when it gave none. The
// arena may take a datagram in long after it arrived, busy or waiting for a core; that delay is
// the arena's, not the sender's.
std::int64_t arrivalMicroseconds(msghdr* m) {
    timespec wall{}, steady{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    ::clock_gettime(CLOCK_MONOTONIC, &steady);
    for (cmsghdr* c = CMSG_FIRSTHDR(m); c != nullptr; c = CMSG_NXTHDR(m, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            return microseconds(stamp) - (microseconds(wall) - microseconds(steady));
        }
    }
    return microseconds(steady);
}

}  // namespace

RobotLinkServer::RobotLinkServer(Arena* arena) : arena_(arena), runId_(drawRunId()) {}

RobotLinkServer::~RobotLinkServer() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool RobotLinkServer::open(int port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        return false;
    }
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    return true;
}

RobotLinkServer::Peer* RobotLinkServer::peerFor(const sockaddr_in& from, double now) {
    for (Peer& p : peers_) {
        if (sameEndpoint(p.addr, from)) {
            p.lastHeard = now;
            return &p;
        }
    }
    Peer p;
    p.addr = from;
    p.lastHeard = now;
    peers_.push_back(p);
    return &peers_.back();
}

void RobotLinkServer::service(double now, std::uint32_t frame) {
    if (fd_ < 0) {
        return;
    }
    std::uint8_t buf[65536];
    robotlink::Message msg;
    for (;;) {
        sockaddr_in from{};
        iovec data{buf, sizeof buf};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr m{};
        m.msg_name = &from;
        m.msg_namelen = sizeof from;
        m.msg_iov = &data;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd_, &m, 0);
        if (n < 0) {
            break;
        }
        const std::int64_t arrivedUs = arrivalMicroseconds(&m);
        if (!robotlink::decode(buf, static_cast<size_t>(n), &msg)) {
            ++malformed_;
            continue;
        }
        if (msg.type == robotlink::MessageType::Bye) {
            peers_.erase(std::remove_if(peers_.begin(), peers_.end(),
                                        [&](const Peer& p) { return sameEndpoint(p.addr, from); }),
                         peers_.end());
            continue;
        }
        if (msg.type == robotlink::MessageType::State) {
            ++malformed_;  // only the arena sends state
            continue;
        }
        // Every sender is registered, also one that still speaks of an earlier run: the state
        // pushes tell it the run id of this one.
        Peer* peer = peerFor(from, now);
        if (msg.type == robotlink::MessageType::Command) {
            ++commandDatagrams_;
            commandRecords_ += msg.commands.size();
            const long second = static_cast<long>(now);
            if (second != second_) {
                second_ = second;
                secondDatagrams_ = 0;
                secondRecords_ = 0;
            }
            ++secondDatagrams_;
            secondRecords_ += msg.commands.size();
            busiestDatagrams_ = std::max(busiestDatagrams_, secondDatagrams_);
            busiestRecords_ = std::max(busiestRecords_, secondRecords_);
        }
        if (msg.runId != 0 && msg.runId != runId_) {
            // Meant for an arena that ran here before: nothing of it is applied or answered.
            foreignRun_ += msg.commands.size();
            continue;
        }
        std::vector<size_t> answered;
        const std::uint32_t arrived = robotlink::clockNow();
        for (const robotlink::CommandRecord& r : msg.commands) {
            if (robotlink::since(r.issued, arrived) >
                static_cast<std::int32_t>(robotlink::kCommandFreshUs)) {
                ++stale_;  // the controller said it too long ago
                continue;
            }
            RobotCommand cmd;
            cmd.left = r.left;
            cmd.right = r.right;
            cmd.red = r.red;
            cmd.green = r.green;
            cmd.blue = r.blue;
            cmd.backIR = (r.flags & robotlink::kFlagBackIR) != 0;
            cmd.obstacleAvoidance = (r.flags & robotlink::kFlagObstacleAvoidance) != 0;
            auto known = peer->acks.find(r.address);
            if (known != peer->acks.end() &&
                static_cast<std::int32_t>(r.seq - known->second.seq) < 0) {
                continue;  // overtaken by a newer command already applied
            }
            if (arena_->indexOf(r.address) < 0 || silent(r.address)) {
                continue;  // no such robot, or out of reach: nobody answers
            }
            if (observer_) {
                observer_(r, arrivedUs);
            }
            arena_->command(r.address, cmd);
            peer->acks[r.address] = Ack{r.seq, r.stamp, frame};
            const size_t index = static_cast<size_t>(arena_->indexOf(r.address));
            if (std::find(answered.begin(), answered.end(), index) == answered.end()) {
                answered.push_back(index);
            }
        }
        if (!answered.empty()) {
            sendStates(*peer, answered);
        }
    }
    peers_.erase(std::remove_if(peers_.begin(), peers_.end(),
                                [&](const Peer& p) { return now - p.lastHeard > kPeerTimeout; }),
                 peers_.end());
}

void RobotLinkServer::sendStates(const Peer& peer, const std::vector<size_t>& robotIndices) {
    std::vector<robotlink::StateRecord> records;
    records.reserve(robotIndices.size());
    for (size_t index : robotIndices) {
        const SimRobot& robot = arena_->robots()[index];
        if (silent(robot.address)) {
            continue;
        }
        const SensorReadings s = arena_->readings(index);
        robotlink::StateRecord r;
        r.address = robot.address;
        auto ack = peer.acks.find(robot.address);
        if (ack != peer.acks.end()) {
            r.ackSeq = ack->second.seq;
            r.ackStamp = ack->second.stamp;
            r.ackFrame = ack->second.frame;
        }
        for (int i = 0; i < Arena::kProximityCount; ++i) {
            r.proximity[i] = s.proximity[i];
        }
        r.battery = static_cast<std::uint8_t>(std::min(s.battery, 100u));
        r.flags = static_cast<std::uint8_t>(
            (robot.backIROn ? robotlink::kFlagBackIR : 0) |
            (robot.command.obstacleAvoidance ? robotlink::kFlagObstacleAvoidance : 0));
        r.odomTheta = static_cast<std::int16_t>(s.odomTheta);
        records.push_back(r);
    }
    for (size_t first = 0; first < records.size(); first += robotlink::kMaxRecords) {
        const size_t count = std::min(robotlink::kMaxRecords, records.size() - first);
        const std::vector<std::uint8_t> bytes =
            robotlink::encodeStates(runId_, &records[first], count);
        ::sendto(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&peer.addr), sizeof peer.addr);
    }
}

bool RobotLinkServer::silent(int address) const {
    for (const RobotWindow& w : silent_) {
        if (w.address == address && w.window.contains(arena_->time())) {
            return true;
        }
    }
    return false;
}

void RobotLinkServer::pushState() {
    if (peers_.empty()) {
        return;
    }
    std::vector<size_t> all(arena_->robots().size());
    for (size_t i = 0; i < all.size(); ++i) {
        all[i] = i;
    }
    for (const Peer& peer : peers_) {
        sendStates(peer, all);
    }
}
