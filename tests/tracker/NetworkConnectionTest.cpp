// Tests of the tracker connection against a real loopback server on a free port: refused and
// failed opens, the 300-byte receive limit, an empty socket, a closed peer, the port cut to 16
// bits and closes that must release exactly the socket an open created.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>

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
        // The created socket stays, reads nothing at once, and the close releases it.
        const int created = sock;
        ASSERT_NE(created, kEmptySocket);
        char buf[kReceiveChunkBytes];
        EXPECT_EQ(ReceiveTCP(buf), -1);
        CloseTCPConnection();
        EXPECT_EQ(sock, kEmptySocket);
        EXPECT_FALSE(isOpenFd(created));
        CloseTCPConnection();  // a second close is harmless
        EXPECT_EQ(sock, kEmptySocket);
    }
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

TEST_F(NetworkConnectionTest, ClosedPeerReadsAsZero) {
    LoopbackServer server;
    ASSERT_TRUE(server.ok());
    ASSERT_EQ(OpenTCPConnection(server.port(), "127.0.0.1"), 0);
    ASSERT_TRUE(server.acceptClient());
    ASSERT_TRUE(server.send("$A\r\n"));
    server.closeClient();

    // The bytes sent before the close come first, then the end of stream.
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
    EXPECT_EQ(got, "$A\r\n");
    EXPECT_EQ(n, 0);
    EXPECT_EQ(ReceiveTCP(buf), 0);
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
