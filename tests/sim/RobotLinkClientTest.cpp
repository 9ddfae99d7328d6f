// Tests of the robot-library stand-in against an in-process arena on free ports (the library
// finds the arena through ROBOT_LINK_PORT): set calls arrive and are confirmed, readings come
// back from state pushes, bursts coalesce, absent robots and an absent arena never hang a
// caller past its timeout, unconfirmed commands reach an arena that starts late while they are
// recent, nothing said to one arena reaches the one that replaces it, a robot that falls
// silent reads 0, and a ROBOT_LINK_PORT that is not a port ends the program at once.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "robot/RobotCommunication.h"
#include "sim/ArenaRunner.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Polls f until it holds or the deadline passes.
template <typename F>
bool eventually(F f, double seconds = 5.0) {
    const Clock::time_point start = Clock::now();
    while (secondsSince(start) < seconds) {
        if (f()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return f();
}

// A UDP port nothing listens on (it was free a moment ago).
int unusedUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

void useLinkPort(int port) {
    ::setenv("ROBOT_LINK_PORT", std::to_string(port).c_str(), 1);
}

class StandIn : public ::testing::Test {
  protected:
    // One robot, address 1, facing the right wall 1.5 cm away (front reading 500), with a
    // battery that holds 80 %.
    static ArenaConfig scene() {
        ArenaConfig c = defaultArenaConfig();
        c.startPoses = {StartPose{120.0 - 2.25 - 1.5, 45.0, 0.0}};
        c.batteryStart = 80.0;
        c.batteryIdleDrain = 0.0;
        c.batteryFullDrain = 0.0;
        return c;
    }

    void startArena(ArenaConfig c, int linkPort = 0) {
        openArena(c, linkPort);
        runArena();
    }
    // Binds the arena's sockets without serving them yet: what arrives waits in the kernel, as
    // for an arena that is busy.
    void openArena(ArenaConfig c, int linkPort = 0) {
        c.trackerPort = 0;
        c.linkPort = linkPort;
        runner_ = std::make_unique<ArenaRunner>(c);
        ASSERT_EQ(runner_->open(), "");
        useLinkPort(runner_->linkPort());
    }
    void runArena() {
        stop_ = false;
        thread_ = std::thread([this] { runner_->run(stop_); });
    }
    // Stops the arena so that its state can be read.
    void stopArena() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // Ends the arena and starts another on the same link port at once, as arena-sim killed and
    // started again.
    void replaceArena(ArenaConfig c) {
        const int port = runner_->linkPort();
        stopArena();
        runner_.reset();
        startArena(c, port);
    }
    void TearDown() override {
        stopCommunication();
        stopArena();
    }
    const SimRobot& robot(int address) {
        return runner_->arena().robots()[runner_->arena().indexOf(address)];
    }

    std::unique_ptr<ArenaRunner> runner_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(StandIn, SetCallsArriveAndWaitForUpdateReturnsOnConfirmation) {
    startArena(scene());
    int addr[] = {1};
    startCommunication(addr, 1);
    turnOnBackIR(1);
    setLeftSpeed(1, -20);
    setRightSpeed(1, 20);
    setRed(1, 42);
    setGreen(1, 7);
    setBlue(1, 9);
    enableObstacleAvoidance(1);
    const Clock::time_point t = Clock::now();
    waitForUpdate(1, 10000000);
    // Returning at the 10 s timeout would mean that the arena never confirmed.
    EXPECT_LT(secondsSince(t), 5.0);
    stopArena();
    const RobotCommand& cmd = robot(1).command;
    EXPECT_EQ(cmd.left, -20);
    EXPECT_EQ(cmd.right, 20);
    EXPECT_EQ(cmd.red, 42);
    EXPECT_EQ(cmd.green, 7);
    EXPECT_EQ(cmd.blue, 9);
    EXPECT_TRUE(cmd.obstacleAvoidance);
    EXPECT_TRUE(robot(1).backIROn);
}

TEST_F(StandIn, ReadingsComeBackFromStatePushes) {
    startArena(scene());
    int addr[] = {1};
    startCommunication(addr, 1);
    // No command is needed: the arena pushes state to every stand-in that said hello.
    ASSERT_TRUE(eventually([] { return getBatteryPercent(1) == 80; }));
    unsigned int prox[8];
    getAllProximity(1, prox);
    EXPECT_EQ(prox[0], 500u);  // 1000 * (1 - 1.5 cm / 3 cm)
    EXPECT_EQ(prox[4], 0u);
    EXPECT_EQ(getOdomTheta(1), 0);

    // Turning on the spot shows in the odometry that the pushes carry.
    setLeftSpeed(1, -20);
    setRightSpeed(1, 20);
    waitForUpdate(1, 100000);
    EXPECT_TRUE(eventually([] { return getOdomTheta(1) != 0; }));

    // An address the arena lacks reads 0 everywhere.
    getAllProximity(5, prox);
    for (unsigned int p : prox) {
        EXPECT_EQ(p, 0u);
    }
    EXPECT_EQ(getBatteryPercent(5), 0u);
}

TEST_F(StandIn, TheLatestCommandOfEveryRobotArrivesAndBurstsCoalesce) {
    ArenaConfig c = scene();
    c.startPoses.clear();
    c.addresses.clear();
    for (int a = 1; a <= 100; ++a) {
        c.addresses.push_back(a);
    }
    startArena(c);
    int addr[100];
    for (int a = 1; a <= 100; ++a) {
        addr[a - 1] = a;
    }
    startCommunication(addr, 100);
    // The control cycle's pattern: three sets per robot, then a read, 50 passes over 100
    // robots. Each robot's three sets go out together, so about one record per robot per pass
    // (5000) arrives, not one per set (15000); the flusher may split a few batches.
    unsigned int prox[8];
    for (int pass = 0; pass < 50; ++pass) {
        for (int a = 1; a <= 100; ++a) {
            setRed(a, static_cast<unsigned char>(pass));
            setLeftSpeed(a, static_cast<signed char>(pass - 25));
            setRightSpeed(a, static_cast<signed char>(25 - pass));
            getAllProximity(a, prox);
        }
    }
    // A burst for one robot: 10000 sets, of which only the last matters.
    for (int i = 0; i < 10000; ++i) {
        setBlue(1, static_cast<unsigned char>(i % 200));
    }
    for (int a = 1; a <= 100; ++a) {
        waitForUpdate(a, 5000000);
    }
    stopArena();
    for (int a = 1; a <= 100; ++a) {
        SCOPED_TRACE(a);
        EXPECT_EQ(robot(a).command.red, 49);
        EXPECT_EQ(robot(a).command.left, 24);
        EXPECT_EQ(robot(a).command.right, -24);
    }
    EXPECT_EQ(robot(1).command.blue, 9999 % 200);
    EXPECT_LT(runner_->link().commandRecords(), 6000u);
}

TEST_F(StandIn, CommandsToAnAbsentRobotAreIgnored) {
    startArena(scene());
    int addr[] = {1, 7};
    startCommunication(addr, 2);
    setLeftSpeed(7, 50);
    setRightSpeed(7, 50);
    const Clock::time_point t = Clock::now();
    waitForUpdate(7, 50000);
    // Nobody confirms a command to address 7, so the wait runs its full 50 ms.
    EXPECT_GE(secondsSince(t), 0.05);
    EXPECT_LT(secondsSince(t), 5.0);
    unsigned int prox[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    getAllProximity(7, prox);
    EXPECT_EQ(prox[0], 0u);
    EXPECT_EQ(getOdomTheta(7), 0);
    // Robot 1 still answers.
    setLeftSpeed(1, 10);
    const Clock::time_point t1 = Clock::now();
    waitForUpdate(1, 10000000);
    EXPECT_LT(secondsSince(t1), 5.0);
    stopArena();
    EXPECT_EQ(robot(1).command.left, 10);
    EXPECT_EQ(robot(1).command.right, 0);
}

TEST_F(StandIn, WithNoArenaNothingHangsAndReadingsAreZero) {
    // Before the link is opened: nothing to confirm, so no wait at all.
    setLeftSpeed(1, 30);
    const Clock::time_point t0 = Clock::now();
    waitForUpdate(1, 10000000);
    EXPECT_LT(secondsSince(t0), 5.0);

    useLinkPort(unusedUdpPort());
    int addr[] = {1};
    startCommunication(addr, 1);
    setLeftSpeed(1, 30);
    setRightSpeed(1, 30);
    const Clock::time_point t = Clock::now();
    waitForUpdate(1, 50000);
    EXPECT_GE(secondsSince(t), 0.05);
    EXPECT_LT(secondsSince(t), 5.0);
    unsigned int prox[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    getAllProximity(1, prox);
    for (unsigned int p : prox) {
        EXPECT_EQ(p, 0u);
    }
    EXPECT_EQ(getBatteryPercent(1), 0u);
    EXPECT_EQ(getOdomTheta(1), 0);
    stopCommunication();
    stopCommunication();  // a second stop is harmless
}

TEST_F(StandIn, AnUnconfirmedCommandReachesAnArenaThatStartsLate) {
    const int port = unusedUdpPort();
    useLinkPort(port);
    int addr[] = {1};
    startCommunication(addr, 1);
    setLeftSpeed(1, 33);
    waitForUpdate(1, 20000);  // times out: no arena yet

    startArena(scene(), port);
    // No further set: the library sends unconfirmed state again until the arena acknowledges.
    const Clock::time_point t = Clock::now();
    waitForUpdate(1, 10000000);
    EXPECT_LT(secondsSince(t), 5.0);
    stopArena();
    EXPECT_EQ(robot(1).command.left, 33);
}

TEST_F(StandIn, OnlyRecentCommandsReachAnArenaThatWasNotListening) {
    struct Case {
        const char* legend;
        bool bound;       // the arena's socket exists meanwhile, so datagrams wait for it
        int awayMs;       // [ms] from the set call until the arena serves its socket
        bool keepSaying;  // the controller sets the same value again every 50 ms meanwhile
        bool arrives;     // the robot takes the command
    } cases[] = {
        // Datagrams wait in the socket and are 100 ms old when read: recent enough.
        {"arena busy for 100 ms", true, 100, false, true},
        // A second old when read: the arena refuses them, and the stand-in gave up resending.
        {"arena busy for 1 s", true, 1000, false, false},
        {"arena starts 1 s after the command", false, 1000, false, false},
        // Said again and again, the command stays recent, so it reaches the late arena.
        {"arena starts 1 s late, the controller keeps saying it", false, 1000, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        const int port = unusedUdpPort();
        if (c.bound) {
            openArena(scene(), port);
        }
        useLinkPort(port);
        int addr[] = {1};
        startCommunication(addr, 1);
        setLeftSpeed(1, 33);
        for (int waited = 0; waited < c.awayMs; waited += 50) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (c.keepSaying) {
                setLeftSpeed(1, 33);
            }
        }
        if (c.bound) {
            runArena();
        } else {
            startArena(scene(), port);
        }
        waitForUpdate(1, c.arrives ? 5000000 : 300000);
        std::this_thread::sleep_for(std::chrono::milliseconds(c.arrives ? 0 : 200));
        stopArena();
        EXPECT_EQ(robot(1).command.left, c.arrives ? 33 : 0);
        EXPECT_EQ(runner_->link().staleRecords() > 0, c.bound && !c.arrives)
            << "the arena should have refused what waited for it";
        // Whatever happened before, the next command arrives.
        runArena();
        setLeftSpeed(1, 34);
        waitForUpdate(1, 5000000);
        stopArena();
        EXPECT_EQ(robot(1).command.left, 34);
        stopCommunication();
        runner_.reset();
    }
}

TEST_F(StandIn, NothingSaidToAnArenaReachesTheOneThatReplacesIt) {
    startArena(scene());
    int addr[] = {1};
    startCommunication(addr, 1);
    setLeftSpeed(1, 33);
    waitForUpdate(1, 5000000);
    ASSERT_TRUE(eventually([] { return getBatteryPercent(1) == 80; }));

    // The arena goes; the controller speaks on, unheard, and the new arena is up within a few
    // milliseconds, while that command is still recent and sent again every 20 ms.
    ArenaConfig other = scene();
    other.batteryStart = 60.0;
    const int port = runner_->linkPort();
    stopArena();
    runner_.reset();
    setLeftSpeed(1, 44);
    startArena(other, port);
    // The stand-in learns the new arena from its state pushes: readings are the new robot's.
    ASSERT_TRUE(eventually([] { return getBatteryPercent(1) == 60; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    stopArena();
    EXPECT_EQ(robot(1).command.left, 0) << "the new robot took a command meant for the old one";

    // Said again now, the same value is a command to this arena, and it arrives.
    runArena();
    setLeftSpeed(1, 44);
    const Clock::time_point t = Clock::now();
    waitForUpdate(1, 5000000);
    EXPECT_LT(secondsSince(t), 4.0);
    stopArena();
    EXPECT_EQ(robot(1).command.left, 44);
}

TEST_F(StandIn, ARobotThatFallsSilentReadsZeroUntilItAnswersAgain) {
    startArena(scene());
    int addr[] = {1};
    startCommunication(addr, 1);
    ASSERT_TRUE(eventually([] { return getBatteryPercent(1) == 80; }));
    unsigned int prox[8];
    getAllProximity(1, prox);
    EXPECT_EQ(prox[0], 500u);

    // The arena stops answering: within a moment every reading is 0, as for a robot never heard.
    stopArena();
    ASSERT_TRUE(eventually([] { return getBatteryPercent(1) == 0; }, 2.0));
    getAllProximity(1, prox);
    EXPECT_EQ(prox[0], 0u);
    EXPECT_EQ(getOdomTheta(1), 0);

    runArena();
    EXPECT_TRUE(eventually([] { return getBatteryPercent(1) == 80; }));
    getAllProximity(1, prox);
    EXPECT_EQ(prox[0], 500u);
}

TEST(StandInDeathTest, AnEnvironmentPortThatIsNotAPortEndsTheProgramWithOneLine) {
    // The death test runs in a fresh copy of the program, so the link's thread of an earlier
    // test cannot be caught in the fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* values[] = {"abc", "99999", "-1",    "0",
                            "",    "3001x", " 3001", "99999999999999999999999"};
    for (const char* value : values) {
        SCOPED_TRACE(std::string("ROBOT_LINK_PORT='") + value + "'");
        EXPECT_EXIT(
            {
                ::setenv("ROBOT_LINK_PORT", value, 1);
                int addr[] = {1};
                startCommunication(addr, 1);
            },
            ::testing::ExitedWithCode(2),
            std::string("^robot_sim: ROBOT_LINK_PORT is '") + value + "', not a UDP port");
    }
}

}  // namespace
