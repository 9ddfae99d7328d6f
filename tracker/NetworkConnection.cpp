// The tracker connection on POSIX sockets: one TCP client socket, connected while still blocking
// and then switched to non-blocking so that the control loop can poll it. A refused connect
// leaves the created socket in sock for the close to release; a receive on a socket that never
// connected fails at once with -1, like a receive with nothing waiting.
#include "tracker/NetworkConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

int sock = kEmptySocket;

namespace {

// A blocking connect interrupted by a signal goes on in the background; wait for its outcome so
// that a signal arriving during start-up does not read as a refusal.
bool finishInterruptedConnect(int fd) {
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
        n = ::poll(&p, 1, -1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) {
        return false;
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

    sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (sock < 0) {
        sock = kEmptySocket;
        return -1;
    }
    if (::connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINTR || !finishInterruptedConnect(sock)) {
            return -1;
        }
    }
    const int flags = ::fcntl(sock, F_GETFL, 0);
    ::fcntl(sock, F_SETFL, flags | O_NONBLOCK);
    return 0;
}

int ReceiveTCP(char* server_reply) {
    // MSG_DONTWAIT as well as O_NONBLOCK: a receive must never wait, even on a socket whose
    // connect failed or whose mode could not be switched.
    return static_cast<int>(::recv(sock, server_reply, kReceiveChunkBytes, MSG_DONTWAIT));
}

void CloseTCPConnection() {
    if (sock != kEmptySocket) {
        ::close(sock);
        sock = kEmptySocket;
    }
}
