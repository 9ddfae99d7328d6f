// The replaying tracker server; see the header. Every socket call is non-blocking and every
// error on a client ends only that client.
#include "sim/TrackerReplay.h"
#include "sim/LoopbackListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

namespace {

// The longest sleep between two looks at the stop flag and the listening socket.
constexpr std::int64_t kMaxWaitUs = 100000;  // [us]

// The cast drops the fraction, so a chunk is never early: 1999.9 us counts as 1999 and an offset
// of 2000 is not yet due.
std::int64_t microseconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

}  // namespace

TrackerReplay::TrackerReplay(TrackerRecording recording) : recording_(std::move(recording)) {}

TrackerReplay::~TrackerReplay() {
    for (Client& c : clients_) {
        ::close(c.fd);
    }
    if (listenFd_ >= 0) {
        ::close(listenFd_);
    }
}

bool TrackerReplay::open(int port) {
    listenFd_ = listenOnLoopback(port, &port_);
    return listenFd_ >= 0;
}

// Any accept failure ends the pass, usually because no connection is waiting; run calls this again
// on its next round.
void TrackerReplay::acceptAll(Clock::time_point now) {
    for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        // Each chunk leaves as its own segment when it falls due, not held back to fill one.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Client c;
        c.fd = fd;
        c.start = now;
        clients_.push_back(c);
        ++clientsServed_;
    }
}

// Input is drained first, for two reasons: a result of 0 is how a hang-up shows, and unread bytes
// would keep POLLIN raised and make run spin.
bool TrackerReplay::serve(Client* c, Clock::time_point now) {
    char scratch[512];
    for (;;) {
        const ssize_t n = ::recv(c->fd, scratch, sizeof scratch, 0);
        if (n > 0) {
            continue;  // a tracker does not listen to its clients
        }
        if (n == 0) {
            return false;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
        }
        if (errno != EINTR) {
            return false;
        }
    }
    const std::int64_t elapsed = microseconds(now - c->start);
    const std::vector<RecordedChunk>& chunks = recording_.chunks;
    // A client that fell behind catches up here, since every chunk already due goes out in one
    // pass. After a partial send, say 600 of 1000 bytes, the next send starts at byte 600 and asks
    // for 400; the chunk index moves on only when all are gone.
    while (c->chunk < chunks.size() && chunks[c->chunk].offsetUs <= elapsed) {
        const std::string& bytes = chunks[c->chunk].bytes;
        const ssize_t n =
            ::send(c->fd, bytes.data() + c->written, bytes.size() - c->written, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // A full socket keeps the client, with its position saved for the next pass; any other
            // error drops it.
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        c->written += static_cast<size_t>(n);
        if (c->written == bytes.size()) {
            ++c->chunk;
            c->written = 0;
        }
    }
    // The close waits for the last chunk to be written completely, even if its time has passed, so
    // a slow reader still gets the whole recording.
    return !(c->chunk == chunks.size() && recording_.closed && recording_.closedUs <= elapsed);
}

// With the next chunk at 5000 us and 3200 us elapsed this gives 1800. Overdue work gives 0, which
// run takes as a request to wait for room in the socket.
std::int64_t TrackerReplay::untilDue(const Client& c, Clock::time_point now) const {
    const std::int64_t elapsed = microseconds(now - c.start);
    if (c.chunk < recording_.chunks.size()) {
        return std::max<std::int64_t>(0, recording_.chunks[c.chunk].offsetUs - elapsed);
    }
    if (recording_.closed) {
        return std::max<std::int64_t>(0, recording_.closedUs - elapsed);
    }
    return -1;
}

// Needs a successful open first. Each round accepts, serves every client, then sleeps until the
// earliest due time, socket activity or the longest allowed wait.
void TrackerReplay::run(const std::atomic<bool>& stop, double duration) {
    const Clock::time_point begin = Clock::now();
    const std::int64_t durationUs = static_cast<std::int64_t>(duration * 1e6);
    std::vector<pollfd> fds;
    while (!stop.load()) {
        Clock::time_point now = Clock::now();
        const std::int64_t ran = microseconds(now - begin);
        if (durationUs > 0 && ran >= durationUs) {
            return;
        }
        // The same time is passed to both steps, so a new client starts at elapsed 0 and gets
        // chunks with offset 0 in this very round.
        acceptAll(now);
        for (size_t i = 0; i < clients_.size();) {
            if (serve(&clients_[i], now)) {
                ++i;
            } else {
                ::close(clients_[i].fd);
                // The next client slides into slot i, so i stays put. Client has no destructor
                // that closes its socket, hence the close before the erase.
                clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }

        // Serving took time, so the waits are measured from a fresh reading. A chunk that fell due
        // meanwhile yields 0 and asks for POLLOUT, which wakes the loop at once if the socket has
        // room.
        now = Clock::now();
        std::int64_t wait = kMaxWaitUs;
        if (durationUs > 0) {
            wait = std::min(wait, durationUs - microseconds(now - begin));
        }
        fds.clear();
        fds.push_back(pollfd{listenFd_, POLLIN, 0});
        for (const Client& c : clients_) {
            const std::int64_t due = untilDue(c, now);
            // Due yet unwritten means the socket was full: wait for room.
            fds.push_back(pollfd{c.fd, static_cast<short>(POLLIN | (due == 0 ? POLLOUT : 0)), 0});
            if (due > 0) {
                wait = std::min(wait, due);
            }
        }
        // The duration may have run out since the check above, leaving a negative wait, which
        // ppoll would reject.
        wait = std::max<std::int64_t>(0, wait);
        // ppoll takes nanoseconds, so waits under a millisecond are kept: 250 us becomes 250000
        // ns. Its result is not needed, as the next round tries every client anyway.
        timespec ts;
        ts.tv_sec = static_cast<time_t>(wait / 1000000);
        ts.tv_nsec = static_cast<long>(wait % 1000000) * 1000;
        ::ppoll(fds.data(), fds.size(), &ts, nullptr);
    }
}

int replayTrackerRecording(const std::string& path, int port, double duration,
                           const std::atomic<bool>& stop) {
    TrackerRecording recording;
    const std::string problem = loadTrackerRecording(path, &recording);
    if (!problem.empty()) {
        std::fprintf(stderr, "arena-sim: %s\n", problem.c_str());
        return 1;
    }
    // The figures for the messages are gathered before the recording is moved into the server,
    // since its contents cannot be relied on afterwards.
    size_t bytes = 0;
    for (const RecordedChunk& c : recording.chunks) {
        bytes += c.bytes.size();
    }
    // Without a close mark the span ends at the last chunk's offset, and an empty recording spans
    // 0.
    const std::int64_t spanUs =
        recording.closed ? recording.closedUs
                         : (recording.chunks.empty() ? 0 : recording.chunks.back().offsetUs);
    const size_t chunks = recording.chunks.size();
    const bool closes = recording.closed;

    TrackerReplay replay(std::move(recording));
    if (!replay.open(port)) {
        std::fprintf(
            stderr, "arena-sim: cannot listen on 127.0.0.1 port %d for the tracker stream\n", port);
        return 1;
    }
    std::printf("arena-sim: tracker on 127.0.0.1:%d (TCP), replaying %s\n", replay.port(),
                path.c_str());
    std::printf(
        "arena-sim: %zu bytes in %zu chunks over %.3f s, %s; each client gets it from "
        "the time it connects; no robots are simulated; Ctrl-C ends the run\n",
        bytes, chunks, static_cast<double>(spanUs) / 1e6,
        closes ? "then the connection closes" : "then the connection stays open");
    // Flushed before run blocks, so that a reader on a pipe learns the port while the replay is
    // still going.
    std::fflush(stdout);
    replay.run(stop, duration);
    std::printf("arena-sim: replay stopped; %llu client(s) served\n",
                static_cast<unsigned long long>(replay.clientsServed()));
    std::fflush(stdout);
    return 0;
}
