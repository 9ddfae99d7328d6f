// Tests of the tracker connection against a real loopback server on a free port: refused and
// failed opens, an open that nobody answers (bounded in time), the 300-byte receive limit, an
// empty socket, a peer that closes or resets the connection, the port cut to 16 bits and closes
// that must release exactly the socket an open created.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/LoopbackServer.h"
#include "tracker/NetworkConnection.h"

namespace {

bool isOpenFd(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

int openDescriptors() {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        n += isOpenFd(fd) ? 1 : 0;
    }
    return n;
}

class NetworkConnectionTest : public ::testing::Test {
  protected:
    void TearDown() override { CloseTCPConnection(); }

    // Waits (with a deadline, not a fixed sleep) until n bytes are queued on our socket, so
    // that a receive's result does not depend on how fast loopback delivers them.
    static bool waitForQueued(int n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            int queued = 0;
            if (::ioctl(sock, FIONREAD, &queued) == 0 && queued >= n) {
                return true;
            }
            pollfd p{sock, POLLIN, 0};
            ::poll(&p, 1, 10);
        }
        return false;
    }
};

TEST_F(NetworkConnectionTest, FailedOpensGiveMinusOneAndCloseReleasesTheSocket) {
    LoopbackServer gone;
    ASSERT_TRUE(gone.ok());
    const int freedPort = gone.port();
    gone.stopListening();

    struct Case {
        const char* legend;
        int port;
        const char* address;
    };
    const std::vector<Case> cases = {
        {"nothing listens on the port", freedPort, "127.0.0.1"},
        {"an unparsable address is tried as it converts", freedPort, "not-an-address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        EXPECT_EQ(OpenTCPConnection(c.port, c.address), -1);
        // The created socket stays, reads as no connection at once, and the close releases it.
        const int created = sock;
        ASSERT_NE(created, kEmptySocket);
        char buf[kReceiveChunkBytes];
        EXPECT_EQ(ReceiveTCP(buf), 0);
        CloseTCPConnection();
        EXPECT_EQ(sock, kEmptySocket);
        EXPECT_FALSE(isOpenFd(created));
        CloseTCPConnection();  // a second close is harmless
        EXPECT_EQ(sock, kEmptySocket);
    }
}

// A listener whose accept queue is full drops new handshakes, as a host that does not answer
// does: the open gives up after kConnectTimeoutMs instead of the kernel's two minutes.
TEST_F(NetworkConnectionTest, OpenThatNobodyAnswersGivesUpInBoundedTime) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A backlog of 0 holds one connection that nobody accepts; the next handshake is dropped.
    ASSERT_EQ(::listen(listener, 0), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int port = ntohs(addr.sin_port);
    ASSERT_EQ(OpenTCPConnection(port, "127.0.0.1"), 0) << "the queue's one place";
    const int filler = sock;
    sock = kEmptySocket;  // kept open, so that it keeps its place in the queue

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(OpenTCPConnection(port, "127.0.0.1"), -1);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();  // [s]
    EXPECT_GE(took, kConnectTimeoutMs / 1000.0 - 0.05);
    // Far below the minutes an unbounded connect would take, with room for a loaded machine.
    EXPECT_LT(took, 10.0);
    char buf[kReceiveChunkBytes];
    EXPECT_EQ(ReceiveTCP(buf), 0) << "not connected";
    ::close(filler);
    ::close(listener);
}

TEST_F(NetworkConnectionTest, CloseWithoutOpenClosesNothing) {
    ASSERT_EQ(sock, kEmptySocket);
    // Descriptor 0 is a valid handle here; a close of "the empty handle" must not hit it.
    const bool stdinOpen = isOpenFd(0);
    CloseTCPConnection();
    EXPECT_EQ(isOpenFd(0), stdinOpen);
    EXPECT_EQ(sock, kEmptySocket);
}

TEST_F(NetworkConnectionTest, ReceivesAtMost300BytesPerCallAndNeverWaits) {
    LoopbackServer server;
    ASSERT_TRUE(server.ok());
    ASSERT_EQ(OpenTCPConnection(server.port(), "127.0.0.1"), 0);
    ASSERT_TRUE(server.acceptClient());
    EXPECT_NE(::fcntl(sock, F_GETFL) & O_NONBLOCK, 0);

    char buf[2000];
    // Nothing sent yet: -1 without waiting (a blocking receive would hang the test).
    errno = 0;
    EXPECT_EQ(ReceiveTCP(buf), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);

    std::string sent;
    for (int i = 0; i < 700; ++i) {
        sent += static_cast<char>('a' + i % 26);
    }
    ASSERT_TRUE(server.send(sent));
    ASSERT_TRUE(waitForQueued(700));
    // 700 = 300 + 300 + 100, in order, then nothing waits again.
    std::string got;
    for (int expected : {300, 300, 100}) {
        const int n = ReceiveTCP(buf);
        ASSERT_EQ(n, expected);
        got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, sent);
    EXPECT_EQ(ReceiveTCP(buf), -1);
}

// Whether the tracker closes its end in order or resets the connection, the receive says 0 from
// then on, never the -1 of an empty socket that would leave the loop waiting for data.
TEST_F(NetworkConnectionTest, ClosedOrResetPeerReadsAsZero) {
    struct Case {
        const char* legend;
        bool reset;
        const char* before;  // what the receives deliver before the end
    };
    const Case cases[] = {
        {"closed in order: the bytes sent before come first", false, "$A\r\n"},
        {"reset: unread bytes are lost with the connection", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        LoopbackServer server;
        ASSERT_TRUE(server.ok());
        ASSERT_EQ(OpenTCPConnection(server.port(), "127.0.0.1"), 0);
        ASSERT_TRUE(server.acceptClient());
        if (c.reset) {
            server.resetClient();
        } else {
            ASSERT_TRUE(server.send("$A\r\n"));
            server.closeClient();
        }

        std::string got;
        int n = -1;
        char buf[kReceiveChunkBytes];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            n = ReceiveTCP(buf);
            if (n > 0) {
                got.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0) {
                break;
            } else {
                pollfd p{sock, POLLIN, 0};
                ::poll(&p, 1, 10);
            }
        }
        EXPECT_EQ(got, c.before);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(ReceiveTCP(buf), 0);
        CloseTCPConnection();
    }
}

TEST_F(NetworkConnectionTest, PortIsCutToItsLow16Bits) {
    LoopbackServer server;
    ASSERT_TRUE(server.ok());
    for (int high : {1, 7}) {
        SCOPED_TRACE(high);
        ASSERT_EQ(OpenTCPConnection(server.port() + high * 65536, "127.0.0.1"), 0);
        EXPECT_TRUE(server.acceptClient());
        ASSERT_TRUE(server.send("x"));
        ASSERT_TRUE(waitForQueued(1));
        char buf[kReceiveChunkBytes];
        EXPECT_EQ(ReceiveTCP(buf), 1);
        CloseTCPConnection();
    }
}

TEST_F(NetworkConnectionTest, ReopenReleasesTheEarlierSocket) {
    LoopbackServer server;
    ASSERT_TRUE(server.ok());
    ASSERT_EQ(OpenTCPConnection(server.port(), "127.0.0.1"), 0);
    ASSERT_TRUE(server.acceptClient());
    const int openAfterFirst = openDescriptors();
    // Without a close in between, the second open must not leave the first socket behind.
    ASSERT_EQ(OpenTCPConnection(server.port(), "127.0.0.1"), 0);
    ASSERT_TRUE(server.acceptClient());  // replaces (closes) the server's first client
    EXPECT_EQ(openDescriptors(), openAfterFirst);
    EXPECT_TRUE(isOpenFd(sock));
}

}  // namespace
