// Tests of controller start-up against a scripted arena on a free port: the whole sequence with
// its result lines and prompts, the refused robot counts, a tracker that starts late, and the
// ways out when the operator quits or input ends.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "console/ConsoleInput.h"
#include "console/Utility.h"
#include "control/PositionController.h"
#include "control/TrackerInput.h"
#include "tests/control/ControlTestSupport.h"
#include "tests/robot/RecordingRobotLink.h"

namespace {

// The particle of the robot at address swings over x 300..330 and y 200..228 while it turns:
// identification sees 30 px (> 15), calibration a diameter of 30 px.
ArenaParticle robotParticle(int id, int address, double x0 = 300.0) {
    return ArenaParticle{id, {address}, {x0, 200.0}, {{x0, 200.0}, {x0 + 30.0, 228.0}}};
}

// The wall-clock count [100 ns since 1601] of a fake-clock time.
ULONGLONG countAt(std::int64_t ms) {
    return 116444736000000000ULL + static_cast<ULONGLONG>(ms) * 10000ULL;
}

// A port on which nothing listens.
int closedPort() {
    LoopbackServer probe;
    return probe.port();
}

class StartupTest : public ControllerTest {
  protected:
    void SetUp() override {
        ControllerTest::SetUp();
        installFakeClock(kClockStartMs, 1);
    }
};

// One robot with a measured diameter of 30 px: pixelToCm = 4.5 / 30 = 0.15, radius 15,
// highSpeedThr 100 / 0.15 = 666.666667 px, speedFactor (50 - 20) / 666.67 = 0.045.
TEST_F(StartupTest, StartsTheControllerStepByStep) {
    TrackerFixture tracker;
    trackerPort = tracker.port();
    TurningArena arena(tracker, {robotParticle(0, 5)});
    targetReached[0] = 1;
    input->type("400\n300\n");
    int addresses[] = {5};
    const std::string out = captureStdout([&] { startPositionController(addresses, 1); });
    const std::string cleared = captureStdout([] { clearTerminal(); });

    EXPECT_EQ(
        splitLines(out),
        (std::vector<std::string>{
            "robot addr=5, particle id=0", "robot 0", "particle of robot 0 = 0 (diff=30.000000)",
            "robot addr=5, particle id=0", "delta x = 30.000000", "delta y = 28.000000",
            "pixel to cm factor = 0.150000", "radius=15.000000", "low speed thr=0.000000",
            "high speed thr=666.666667", "speed factor = 0.045000",
            "target X for robot 5: target Y for robot 5: " + cleared}));
    EXPECT_EQ(numRobotsToControl, 1u);
    EXPECT_EQ(initAddress[0], 5);
    EXPECT_EQ(robotAddress[0], 5);
    EXPECT_DOUBLE_EQ(pixelToCm, 0.15);
    EXPECT_EQ(robotDiamPixels, 30.0);
    EXPECT_EQ(trackerClient.numOfParticles, 1u);
    EXPECT_EQ(trackerClient.radiusPixels, 15.0);
    EXPECT_EQ(lowSpeedThr, 0.0);
    EXPECT_DOUBLE_EQ(highSpeedThr, 100.0 / 0.15);
    EXPECT_DOUBLE_EQ(speedFactor, 30.0 / highSpeedThr);
    EXPECT_EQ(targetX[0], 400);
    EXPECT_EQ(targetY[0], 300);
    EXPECT_EQ(targetReached[0], 0);
    // Both clocks start after the last answer, on the last two readings of the clock.
    EXPECT_EQ(nextStepTime64, countAt(fakeNowMs() - 1));
    EXPECT_EQ(controlFreqUpdateTime64, countAt(fakeNowMs()));
    // Calibration runs once, after the identification: one turn for each.
    EXPECT_EQ(arena.turnStarts(5).size(), 2u);
    EXPECT_TRUE(trackerConnected);
    EXPECT_FALSE(consoleStopRequested());
}

TEST_F(StartupTest, TargetPromptsNameTheBoundAddressesAndAskUntilTheAnswerFits) {
    struct Case {
        const char* legend;
        std::vector<int> addresses;
        std::vector<ArenaParticle> particles;
        std::string typed;
        std::string prompts;
        std::vector<int> x, y;  // [px] targets afterwards
        int width = 640;        // [px] the camera image
        int height = 480;       // [px]
    } cases[] = {
        {"robot 22 is particle 0, so it is asked for first",
         {11, 22},
         {robotParticle(0, 22), robotParticle(1, 11, 500)},
         "1\n2\n3\n4\n",
         "target X for robot 22: target Y for robot 22: target X for robot 11: target Y for "
         "robot 11: ",
         {1, 3},
         {2, 4}},
        // A refused line and a target beyond the image get the same question again.
        {"refused answers are asked again",
         {5},
         {robotParticle(0, 5)},
         "abc\n250 480\n120\n",
         "target X for robot 5: 'abc' is not a whole number\ntarget X for robot 5: target Y for "
         "robot 5: 480\ntarget Y must lie in 0..479\ntarget Y for robot 5: ",
         {250},
         {120}},
        // The image becomes 400x300 (the particle's sweep still inside it): a target in the
        // default image is beyond it.
        {"the bounds are the image's",
         {5},
         {robotParticle(0, 5)},
         "399 300\n299\n",
         "target X for robot 5: target Y for robot 5: 300\ntarget Y must lie in 0..299\ntarget Y "
         "for robot 5: ",
         {399},
         {299},
         400,
         300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        resetControllerState();
        recording_robot::reset();
        imageWidth = c.width;
        imageHeight = c.height;
        TrackerFixture tracker;
        trackerPort = tracker.port();
        TurningArena arena(tracker, c.particles);
        input->type(c.typed);
        std::vector<int> addresses = c.addresses;
        const std::string out = captureStdout(
            [&] { startPositionController(addresses.data(), static_cast<int>(addresses.size())); });

        EXPECT_NE(out.find("speed factor = 0.045000\n" + c.prompts), std::string::npos) << out;
        for (size_t i = 0; i < c.x.size(); ++i) {
            EXPECT_EQ(targetX[i], c.x[i]) << "slot " << i;
            EXPECT_EQ(targetY[i], c.y[i]) << "slot " << i;
        }
    }
}

// An answer source standing for the live view: it answers robot 22's prompts with a point,
// leaves robot 11's X to the operator (typing it when asked), and answers robot 11's Y with a
// point whose X replaces the typed one. What it saw of the prompts is kept.
std::vector<std::string> promptsSeen;
ScriptedInput* operatorInput = nullptr;
int viewStandIn(int* numbers, int) {
    promptsSeen.push_back(std::to_string(promptAddress) + promptAxis);
    if (promptAddress == 22 && promptAxis == 'X') {
        numbers[0] = 7;
        numbers[1] = 8;
        return 2;
    }
    if (promptAddress == 11 && promptAxis == 'X' && promptsSeen.size() == 2) {
        operatorInput->type("1\n");
    }
    if (promptAddress == 11 && promptAxis == 'Y') {
        targetX[1] = 30;
        numbers[0] = 40;
        return 1;
    }
    return 0;
}

TEST_F(StartupTest, AnswersFromTheAnswerSourceAreShownWithWhereTheyCameFrom) {
    TrackerFixture tracker;
    trackerPort = tracker.port();
    TurningArena arena(tracker, {robotParticle(0, 22), robotParticle(1, 11, 500)});
    promptsSeen.clear();
    operatorInput = input.get();
    consoleSetAnswerSource(-1, viewStandIn, "the stand-in");
    std::vector<int> addresses = {11, 22};
    const std::string out = captureStdout([&] { startPositionController(addresses.data(), 2); });
    consoleSetAnswerSource(-1, nullptr, nullptr);

    EXPECT_NE(out.find("target X for robot 22: 7 (from the stand-in)\n"
                       "target Y for robot 22: 8 (from the stand-in)\n"
                       "target X for robot 11: target Y for robot 11: 40 (from the stand-in)\n"
                       "target X for robot 11: 30 (from the stand-in)\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(targetX[0], 7);
    EXPECT_EQ(targetY[0], 8);
    EXPECT_EQ(targetX[1], 30) << "the point's X, not the typed 1";
    EXPECT_EQ(targetY[1], 40);
    ASSERT_FALSE(promptsSeen.empty());
    EXPECT_EQ(promptsSeen.front(), "22X") << "the source knows which prompt waits";
    EXPECT_EQ(promptAddress, 0) << "no prompt waits any more";
}

TEST_F(StartupTest, RefusesARobotCountOutsideTheTables) {
    struct Case {
        const char* legend;
        int count;
        const char* line;
    } cases[] = {
        {"no robots", 0, "cannot control 0 robots: the count must lie in 1..100"},
        {"one more than the tables hold", 101,
         "cannot control 101 robots: the count must lie in 1..100"},
        {"a negative count", -3, "cannot control -3 robots: the count must lie in 1..100"},
    };
    TrackerFixture tracker;
    trackerPort = tracker.port();
    int addresses[101] = {5};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        const std::string out = captureStdout([&] { startPositionController(addresses, c.count); });
        EXPECT_EQ(splitLines(out), std::vector<std::string>{c.line});
        EXPECT_EQ(numRobotsToControl, 0u);
        EXPECT_EQ(initAddress[0], 0);
        EXPECT_TRUE(recording_robot::calls().empty());
        EXPECT_FALSE(tracker.server().acceptClient(0)) << "no connection attempted";
    }
}

// The tracker comes up during the first attempt: the second attempt reconnects and binds. The
// reachability line is printed once before each attempt that starts without a connection.
TEST_F(StartupTest, ReconnectsToATrackerThatStartsLate) {
    const int port = closedPort();
    trackerPort = port;
    std::unique_ptr<TrackerFixture> tracker;
    std::unique_ptr<TurningArena> arena;
    recording_robot::setCallHook([&](const recording_robot::RobotCall& call) {
        if (call.name == "setRobotAddresses" && !tracker) {
            tracker = std::make_unique<TrackerFixture>(port);
            arena = std::make_unique<TurningArena>(*tracker,
                                                   std::vector<ArenaParticle>{robotParticle(0, 5)});
        }
    });
    input->type("400\n300\n");
    int addresses[] = {5};
    const std::string out = captureStdout([&] { startPositionController(addresses, 1); });

    ASSERT_TRUE(tracker && tracker->server().ok());
    const std::string line = "tracker not reachable at 127.0.0.1 port " + std::to_string(port) +
                             "; start the tracker, retrying (q quits)";
    std::vector<std::string> lines = splitLines(out);
    ASSERT_GE(lines.size(), 12u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 12),
              (std::vector<std::string>{
                  line, "robot addr=5, particle id=0", "robot 0", "robot addr=0, particle id=0",
                  line, "robot addr=5, particle id=0", "robot 0",
                  "particle of robot 0 = 0 (diff=30.000000)", "robot addr=5, particle id=0",
                  "delta x = 30.000000", "delta y = 28.000000", "pixel to cm factor = 0.150000"}));
    EXPECT_EQ(targetX[0], 400);
    EXPECT_TRUE(trackerConnected);
}

// q between two failing attempts ends start-up at once: no calibration, no prompt, and the run
// is marked to quit.
TEST_F(StartupTest, QuitKeyEndsStartupWhileTheTrackerIsAway) {
    trackerPort = closedPort();
    input->type("q");
    int addresses[] = {5};
    const std::string out = captureStdout([&] { startPositionController(addresses, 1); });

    EXPECT_EQ(splitLines(out).size(), 4u) << out;
    EXPECT_EQ(out.find("delta x"), std::string::npos);
    EXPECT_EQ(recording_robot::callTexts("setRobotAddresses").size(), 1u);
    EXPECT_TRUE(consoleStopRequested());
    EXPECT_EQ(nextStepTime64, 0u);
}

// Start-up connects to trackerHost, not to a fixed address: a tracker listening on 127.0.0.1 is
// not reached through 127.0.0.2 (another loopback address), and the retry line names the host.
TEST_F(StartupTest, ConnectsToTheTrackerHostItIsGiven) {
    TrackerFixture tracker;
    trackerHost = "127.0.0.2";
    trackerPort = tracker.port();
    input->type("q");
    int addresses[] = {5};
    const std::string out = captureStdout([&] { startPositionController(addresses, 1); });

    EXPECT_FALSE(trackerConnected);
    EXPECT_FALSE(tracker.server().acceptClient(0)) << "connected to 127.0.0.1 all the same";
    ASSERT_FALSE(splitLines(out).empty());
    EXPECT_EQ(splitLines(out).front(), "tracker not reachable at 127.0.0.2 port " +
                                           std::to_string(tracker.port()) +
                                           "; start the tracker, retrying (q quits)");
}

// Input that ends at the first prompt ends start-up there: no clock started, screen not cleared.
TEST_F(StartupTest, EndOfInputAtAPromptEndsStartup) {
    TrackerFixture tracker;
    trackerPort = tracker.port();
    TurningArena arena(tracker, {robotParticle(0, 5)});
    input->end();
    int addresses[] = {5};
    const std::string out = captureStdout([&] { startPositionController(addresses, 1); });

    EXPECT_EQ(splitLines(out).back(), "target X for robot 5: ");
    EXPECT_TRUE(consoleStopRequested());
    EXPECT_EQ(nextStepTime64, 0u);
    EXPECT_EQ(controlFreqUpdateTime64, 0u);
}

}  // namespace
