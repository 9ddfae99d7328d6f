// The tracker's TCP server; see the header. Every socket call is non-blocking and every error
// on a client ends only that client.
#include "sim/TrackerServer.h"
#include "sim/LoopbackListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// A split write carries at most this many bytes, so a sentence usually spans several writes.
constexpr std::uint64_t kSplitMaxBytes = 256;
// After a graceful close began, clients that still hold queued bytes are cut off after this.
constexpr double kCloseGrace = 1.0;  // [s]

}  // namespace

TrackerServer::TrackerServer(const Options& options)
    : options_(options), writeRandom_(options.seed, kStreamWrites) {}

TrackerServer::~TrackerServer() {
    for (Client& c : clients_) {
        ::close(c.fd);
    }
    if (listenFd_ >= 0) {
        ::close(listenFd_);
    }
}

bool TrackerServer::open(int port) {
    listenFd_ = listenOnLoopback(port, &port_);
    return listenFd_ >= 0;
}

void TrackerServer::pollFds(std::vector<pollfd>* fds) const {
    if (listenFd_ >= 0) {
        fds->push_back(pollfd{listenFd_, POLLIN, 0});
    }
    for (const Client& c : clients_) {
        fds->push_back(pollfd{c.fd, static_cast<short>(POLLIN | (c.pending() ? POLLOUT : 0)), 0});
    }
}

void TrackerServer::acceptAll() {
    while (listenFd_ >= 0) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        // Each write goes out as its own segment, so split writes reach the reader split.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Left alone, the kernel grows a send buffer to megabytes for a client that stopped
        // reading, and that client would later read seconds of stale frames; capped, the
        // backlog stays within about twice the queue.
        int sendBuffer = options_.clientQueueBytes;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        Client c;
        c.fd = fd;
        clients_.push_back(c);
    }
}

bool TrackerServer::readClient(Client* c) {
    char scratch[512];
    for (;;) {
        const ssize_t n = ::recv(c->fd, scratch, sizeof scratch, 0);
        if (n > 0) {
            continue;  // the tracker does not listen to its clients
        }
        if (n == 0) {
            return false;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
}

bool TrackerServer::writeClient(Client* c) {
    while (c->pending() > 0) {
        size_t len = c->pending();
        if (options_.splitWrites) {
            len = static_cast<size_t>(
                1 + writeRandom_.below(std::min<std::uint64_t>(len, kSplitMaxBytes)));
        }
        const ssize_t n = ::send(c->fd, c->queue.data() + c->offset, len, MSG_NOSIGNAL);
        if (n < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        }
        c->offset += static_cast<size_t>(n);
        if (options_.splitWrites) {
            break;  // one piece per pass keeps the pieces apart in time
        }
    }
    if (c->pending() == 0) {
        c->queue.clear();
        c->offset = 0;
    } else if (c->offset > c->queue.size() / 2) {
        c->queue.erase(0, c->offset);
        c->offset = 0;
    }
    return true;
}

void TrackerServer::service(double now) {
    if (!closing_) {
        acceptAll();
    }
    for (size_t i = 0; i < clients_.size();) {
        Client& c = clients_[i];
        bool keep = readClient(&c) && writeClient(&c);
        if (closing_ && (abrupt_ || c.pending() == 0 || now >= closeDeadline_)) {
            keep = false;
        }
        if (keep) {
            ++i;
        } else {
            ::close(c.fd);
            clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

void TrackerServer::publish(const std::string& frame) {
    if (closing_) {
        return;
    }
    for (Client& c : clients_) {
        if (c.pending() + frame.size() > static_cast<size_t>(options_.clientQueueBytes)) {
            ++c.dropped;
            ++framesDropped_;
            continue;
        }
        c.queue += frame;
    }
}

void TrackerServer::beginClose(double now, bool abrupt) {
    closing_ = true;
    abrupt_ = abrupt;
    closeDeadline_ = now + kCloseGrace;
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
    }
}

void TrackerServer::goDown() {
    // The listener first: a client that sees its connection end and dials again at once must
    // find nobody listening, not a backlog that is about to be thrown away.
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
    }
    for (Client& c : clients_) {
        ::close(c.fd);
    }
    clients_.clear();
}

bool TrackerServer::listenAgain() {
    if (closing_ || listenFd_ >= 0) {
        return listenFd_ >= 0;
    }
    int bound = 0;
    listenFd_ = listenOnLoopback(port_, &bound);
    return listenFd_ >= 0;
}
