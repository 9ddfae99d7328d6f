// Loopback TCP server for tests; see the header.
#include "tests/support/LoopbackServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

// Holds one listening socket and at most one client socket. Replacing, writing to and closing the
// client happen under mutex_, so a test can drop the client while the streaming thread runs; the
// wait in poll stays outside the lock. listenFd_ is set last, so after a failed step it is still
// -1 and acceptClient returns false at once.
LoopbackServer::LoopbackServer(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return;
    }
    // With port 0 the kernel picks the port, so the bound address is read back to learn it.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listenFd_ = fd;
}

LoopbackServer::~LoopbackServer() {
    // The streaming thread uses both sockets, so it is joined before either is closed.
    stopStreaming();
    closeClient();
    stopListening();
}

bool LoopbackServer::acceptClient(int timeoutMs) {
    if (listenFd_ < 0) {
        return false;
    }
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) {
        return false;
    }
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (clientFd_ >= 0) {
        ::close(clientFd_);
    }
    clientFd_ = fd;
    return true;
}

bool LoopbackServer::send(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (clientFd_ < 0) {
        return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE,
        // which would end the test process.
        ssize_t n = ::send(clientFd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

void LoopbackServer::closeClient() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (clientFd_ >= 0) {
        ::close(clientFd_);
        clientFd_ = -1;
    }
}

void LoopbackServer::resetClient() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (clientFd_ >= 0) {
        // A close with a zero linger time sends a reset instead of the end of stream.
        const linger abort{1, 0};
        ::setsockopt(clientFd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(clientFd_);
        clientFd_ = -1;
    }
}

void LoopbackServer::stopListening() {
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
    }
}

void LoopbackServer::startStreaming(std::function<std::string()> nextFrame, int periodMs) {
    stopStreaming();
    streaming_ = true;
    streamer_ = std::thread([this, nextFrame, periodMs] {
        auto next = std::chrono::steady_clock::now();
        while (streaming_) {
            // A client that connects (again) replaces the old one.
            acceptClient(0);
            // With no client connected, the frame is still generated and then dropped, as the
            // result of send is ignored.
            send(nextFrame());
            // Counting from the last deadline keeps the time spent in nextFrame and send from
            // stretching the period.
            next += std::chrono::milliseconds(periodMs);
            std::this_thread::sleep_until(next);
        }
    });
}

void LoopbackServer::stopStreaming() {
    streaming_ = false;
    if (streamer_.joinable()) {
        streamer_.join();
    }
}
