// posctl's live view on the real program: a view that cannot listen (its port taken, an address
// not of this machine) ends the run after the address prompt with one clear line and status 2,
// before any robot is told anything. posctl-recorded logs its robot calls, so "nothing was told" is
// checked, not assumed. Its tracker is a silent listener of its own: port 3000 belongs to the
// tests that script a tracker there, and a second client would take their stream.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/ChildProgram.h"
#include "tests/support/FileText.h"

namespace {

// A socket listening on a free loopback port, as another program would hold it.
class TakenPort {
  public:
    TakenPort() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 1) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
            port_ = ntohs(a.sin_port);
        }
    }
    ~TakenPort() { close(fd_); }
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(PosctlViewOptions, AViewThatCannotListenEndsTheRunBeforeAnyRobotMoves) {
    TakenPort taken;
    TakenPort tracker;
    ASSERT_NE(taken.port(), 0);
    ASSERT_NE(tracker.port(), 0);
    const std::string trackerArg = "127.0.0.1:" + std::to_string(tracker.port());
    const std::string port = std::to_string(taken.port());
    struct Case {
        const char* legend;
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {"the port is taken",
         {"--view", port},
         "posctl: live view: cannot listen on 127.0.0.1:" + port +
             ": the port is taken by another program\n"},
        {"an address no interface has (192.0.2.0/24 is for documentation)",
         {"--view", "--view-bind", "192.0.2.1"},
         "posctl: live view: cannot listen on 192.0.2.1:8765: 192.0.2.1 is not an address of "
         "this machine\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        char dir[] = "/tmp/posctl-view-options-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        const std::string log = std::string(dir) + "/calls.log";
        ChildProgram::Options options;
        options.env = {"ROBOT_CALL_LOG=" + log, "XDG_STATE_HOME=" + std::string(dir) + "/state"};
        std::vector<std::string> argv = {POSCTL_RECORDED_PATH, "--tracker", trackerArg};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProgram p(argv, options);
        ASSERT_TRUE(p.waitForText("Insert the robot0 address: ")) << p.output();
        p.type("3\n");
        ASSERT_EQ(p.waitExit(), 2) << p.output() << p.errors();
        EXPECT_EQ(p.errors(), c.message);
        EXPECT_EQ(readFile(log), "") << "a robot was told something";
        std::remove(log.c_str());
        rmdir(dir);
    }
}

}  // namespace
