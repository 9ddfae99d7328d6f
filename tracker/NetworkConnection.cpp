// The tracker connection on POSIX sockets: one TCP client socket, non-blocking from its creation,
// so that the connect is waited for with poll() for at most kConnectTimeoutMs and the control
// loop can poll the socket afterwards. A failed connect leaves the created socket in sock for the
// close to release. A receive that finds the connection closed, reset or never made says 0.
#include "tracker/NetworkConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

int sock = kEmptySocket;

namespace {

// Waits for a connect in progress to finish, for at most kConnectTimeoutMs; a signal that
// interrupts the wait does not end it. True once connected.
bool awaitConnect(int fd) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd p{fd, POLLOUT, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n == 1) {
            break;
        }
        if (n == 0 || errno != EINTR) {
            return false;
        }
    }
    int error = 0;
    socklen_t len = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

}  // namespace

signed char OpenTCPConnection(int PortNo, const char* IPAddress) {
    // An earlier socket that nobody closed would otherwise stay open for the rest of the run.
    CloseTCPConnection();

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(PortNo & 0xFFFF));
    // Not checked: an unparsable text gives INADDR_NONE and the connect is tried with it.
    address.sin_addr.s_addr = ::inet_addr(IPAddress);

    sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (sock < 0) {
        sock = kEmptySocket;
        return -1;
    }
    if (::connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Loopback answers at once; a refusal shows here or through SO_ERROR after the wait.
        if ((errno != EINPROGRESS && errno != EINTR) || !awaitConnect(sock)) {
            // A connect still under way is given up, so that the socket reads as unconnected.
            sockaddr none{};
            none.sa_family = AF_UNSPEC;
            ::connect(sock, &none, sizeof none);
            return -1;
        }
    }
    return 0;
}

int ReceiveTCP(char* server_reply) {
    // MSG_DONTWAIT as well as the socket's own mode: a receive must never wait.
    const ssize_t n = ::recv(sock, server_reply, kReceiveChunkBytes, MSG_DONTWAIT);
    if (n >= 0) {
        return static_cast<int>(n);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        return -1;
    }
    // ECONNRESET, ETIMEDOUT, ENOTCONN, EBADF...: no data will come on this socket again.
    return 0;
}

void CloseTCPConnection() {
    if (sock != kEmptySocket) {
        ::close(sock);
        sock = kEmptySocket;
    }
}
