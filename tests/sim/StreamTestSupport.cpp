// The shared support of the live stream tests; see the header.
#include "tests/sim/StreamTestSupport.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tracker/NetworkConnection.h"

// Groups the flat list of sentences into frames: FRAMENUMBER opens one and STEP_STOP files it. A
// frame whose start or end was not received is left out.
std::map<int, std::vector<Sentence>> SentenceLog::particlesByFrame() const {
    std::map<int, std::vector<Sentence>> frames;
    int frame = -1;
    std::vector<Sentence> particles;
    for (const Sentence& s : sentences) {
        if (s.command == "FRAMENUMBER" && !s.params.empty()) {
            frame = std::stoi(s.params[0]);
            // Drops particles read before the first frame number, or left from a frame that never
            // reached its STEP_STOP.
            particles.clear();
        } else if (s.command == "PARTICLE") {
            particles.push_back(s);
        } else if (s.command == "STEP_STOP" && frame >= 0) {
            // A frame without particles is still entered, with an empty list, so an empty frame
            // differs from a lost one.
            frames[frame] = particles;
            // Without this, a further STEP_STOP with no new frame number would file the same frame
            // again.
            frame = -1;
        }
    }
    return frames;
}

StreamClient::StreamClient(int port, int receiveBuffer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before connecting, because TCP settles its window scaling during the handshake. 0 keeps
    // the system's default size.
    if (receiveBuffer > 0) {
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // Dialled again and again while nobody listens, a socket can draw the port it dials as its
    // own and connect to itself; that is no tracker.
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (connected_ && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        local.sin_port == addr.sin_port) {
        connected_ = false;
    }
}

StreamClient::~StreamClient() {
    ::close(fd_);
}

// True means only that the peer has not closed: a poll that times out returns true with nothing
// read.
bool StreamClient::readOnce(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) {
        return true;
    }
    char buf[kReceiveChunkBytes];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // 0 is the peer's orderly close and a negative result an error such as a reset; both end the
    // stream.
    if (n <= 0) {
        closed = true;
        return false;
    }
    bytes.append(buf, static_cast<size_t>(n));
    chunkEnds.push_back(buf[n - 1]);
    log.NMEAProcessData(buf, static_cast<int>(n));
    return true;
}

// The robots are commanded before the thread starts, so the arena is not touched from two threads
// at once. Port 0 lets the system pick free ports.
void LiveArenaTest::startArena(ArenaConfig c, const std::map<int, std::pair<int, int>>& drive) {
    c.trackerPort = 0;
    c.linkPort = 0;
    runner_ = std::make_unique<ArenaRunner>(c);
    ASSERT_EQ(runner_->open(), "");
    for (int a : c.addresses) {
        RobotCommand cmd;
        cmd.backIR = true;
        const auto speeds = drive.find(a);
        if (speeds != drive.end()) {
            cmd.left = static_cast<std::int8_t>(speeds->second.first);
            cmd.right = static_cast<std::int8_t>(speeds->second.second);
        }
        runner_->arena().command(a, cmd);
    }
    thread_ = std::thread([this] { runner_->run(stop_); });
}

// May be called twice, by a test and then by TearDown, since a joined thread is no longer
// joinable. After the join a test can read the arena without racing the run loop.
void LiveArenaTest::stopArena() {
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}

ArenaConfig LiveArenaTest::robots(int n) {
    ArenaConfig c = defaultArenaConfig();
    c.addresses.clear();
    for (int a = 1; a <= n; ++a) {
        c.addresses.push_back(a);
    }
    return c;
}
