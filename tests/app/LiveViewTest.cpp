// Tests of the live view as posctl runs it, on the controller's real tables and the real view
// server on a free port, the wall clock held by the test: what a snapshot shows before and
// after start-up, that a snapshot is handed over only when there is news, that a clicked
// target reaches the robot's slot at once with a fresh target period, that a click answers a
// target prompt that waits for its robot, when the tracking counts as lost, and that the token
// outlives a run.
#include "app/LiveView.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <unistd.h>

#include "console/ConsoleInput.h"
#include "console/Utility.h"
#include "control/PositionController.h"
#include "control/RobotState.h"

namespace {

std::int64_t clockMs = 1700000000000;  // [ms] since 1970, moved by the tests
std::int64_t heldClock() {
    return clockMs;
}

ULONGLONG clockNow64() {
    SYSTEMTIME t;
    FILETIME f;
    ULONGLONG n = 0;
    updateTime(&t, &f, &n);
    return n;
}

class LiveViewTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setWallClockForTesting(heldClock);
        // Prompts read from a pipe the test never writes to, so only the view answers them.
        ASSERT_EQ(pipe(input_), 0);
        setConsoleInputForTesting(input_[0]);
        numRobotsToControl = 2;
        robotAddress[0] = 4;
        robotAddress[1] = 9;
        targetX[0] = 500;
        targetY[0] = 100;
        targetX[1] = 20;
        targetY[1] = 30;
        targetReached[0] = 0;
        targetReached[1] = 0;
        promptAddress = 0;
        robotState[0] = robotState[1] = kRobotDriving;
        updateTime(&nextStepTime, &nextStepTimeF, &nextStepTime64);
        recv_size = -1;
        trackerClient.mFrameNumber = 0;

        // The token is kept in a folder of the test's own.
        char state[] = "/tmp/posctl-live-view-XXXXXX";
        ASSERT_NE(mkdtemp(state), nullptr);
        stateHome_ = state;
        setenv("XDG_STATE_HOME", state, 1);

        testing::internal::CaptureStdout();
        const bool started = liveViewStart("127.0.0.1", 0, {4, 9}, 0);
        const std::string printed = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(started);
        char token[80] = "";
        ASSERT_EQ(std::sscanf(printed.c_str(), "live view: http://127.0.0.1:%d/?token=%79s", &port_,
                              token),
                  2)
            << printed;
        token_ = token;
        ASSERT_EQ(token_.size(), 64u);
        EXPECT_EQ("live view: " + liveViewUrl() + "\n", printed);
    }
    void TearDown() override {
        liveViewStop();
        unsetenv("XDG_STATE_HOME");
        std::filesystem::remove_all(stateHome_);
        setWallClockForTesting(nullptr);
        setConsoleInputForTesting(STDIN_FILENO);
        close(input_[0]);
        close(input_[1]);
    }

    // The token of the URL a new start prints.
    std::string restart(bool newToken) {
        liveViewStop();
        testing::internal::CaptureStdout();
        EXPECT_TRUE(liveViewStart("127.0.0.1", 0, {4, 9}, 0, newToken));
        const std::string printed = testing::internal::GetCapturedStdout();
        const size_t at = printed.find("?token=");
        return at == std::string::npos ? "" : printed.substr(at + 7, 64);
    }

    std::string state() {
        httplib::Client client("127.0.0.1", port_);
        auto r = client.Get(("/state?token=" + token_).c_str());
        return r ? r->body : "";
    }
    int postTarget(int address, int x, int y) {
        httplib::Client client("127.0.0.1", port_);
        const std::string body = "{\"address\":" + std::to_string(address) +
                                 ",\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) +
                                 "}";
        auto r = client.Post(("/target?token=" + token_).c_str(), body, "application/json");
        return r ? r->status : 0;
    }
    static bool has(const std::string& json, const std::string& part) {
        return json.find(part) != std::string::npos;
    }
    // A pass of the loop that received tracker bytes of the given frame, with a report of each
    // slot's blob unless only the first is seen.
    static void passWithFrame(int frame, bool onlyFirst = false) {
        for (unsigned int i = 0; i < (onlyFirst ? 1u : numRobotsToControl); ++i) {
            ++trackerClient.packetCount[i];
        }
        recv_size = 120;
        trackerClient.mFrameNumber = frame;
        liveViewPass();
        recv_size = -1;
    }

    int input_[2] = {-1, -1};
    int port_ = 0;
    std::string token_;
    std::string stateHome_;
};

TEST_F(LiveViewTest, ShowsTheRobotsAsAddressesUntilStartUpHasBoundThem) {
    const std::string json = state();
    EXPECT_TRUE(has(json, "\"version\":1,\"image\":{\"width\":640,\"height\":480}")) << json;
    EXPECT_TRUE(has(json, "\"robots\":[{\"address\":4,\"particle\":0,\"x\":0.00,\"y\":0.00"))
        << json;
    EXPECT_TRUE(has(json, "\"diameterPx\":0.00")) << json;
    EXPECT_TRUE(has(json, "\"state\":\"binding\",\"reason\":\"start-up\"")) << json;
}

TEST_F(LiveViewTest, HandsOverTheControllersStateWhenANewFrameCame) {
    trackerClient.xCenter[0] = 120.5;
    trackerClient.yCenter[0] = 200.25;
    trackerClient.estOrient[0] = 45.0;
    robotDiamPixels = 24.0;
    lspeed[0] = 30;
    rspeed[0] = -10;
    distToTarget[0] = 390.0;
    batteryLevel[0] = 88;
    controllerFreq = 30.0;
    state();  // a script asks: from now on every frame is news worth handing over
    passWithFrame(7);
    std::string json = state();
    EXPECT_TRUE(has(json, "\"version\":2,")) << json;
    EXPECT_TRUE(has(json,
                    "\"arrivalPx\":55.00,\"tracker\":{\"rateHz\":30.0,\"ageS\":0.000,"
                    "\"stale\":false}"))
        << json;
    EXPECT_TRUE(has(json,
                    "{\"address\":4,\"particle\":0,\"x\":120.50,\"y\":200.25,"
                    "\"headingDeg\":45.00,\"diameterPx\":24.00,\"wheels\":{\"left\":30,"
                    "\"right\":-10},\"target\":{\"x\":500,\"y\":100},\"distancePx\":390.00,"
                    "\"state\":\"driving\",\"reason\":\"\",\"batteryPct\":88}"))
        << json;

    // Nothing new: passes without tracker bytes, or more bytes of the same frame soon after.
    trackerClient.xCenter[0] = 130.0;
    liveViewPass();
    passWithFrame(7);
    EXPECT_TRUE(has(state(), "\"version\":2,"));

    // The next frame, with the robot arrived.
    robotState[0] = kRobotArrived;
    passWithFrame(8);
    json = state();
    EXPECT_TRUE(has(json, "\"version\":3,")) << json;
    EXPECT_TRUE(has(json, "\"x\":130.00,")) << json;
    EXPECT_TRUE(has(json, "\"state\":\"arrived\"")) << json;
}

TEST_F(LiveViewTest, WithNobodyWatchingNewsIsHandedOverFourTimesASecond) {
    // Nothing has asked for the state and no stream is open: frames 30 ms apart.
    int frame = 1;
    for (; frame <= 8; ++frame) {
        clockMs += 30;
        passWithFrame(frame);
    }
    // 240 ms in: the start-up snapshot is still the one served. Asking makes the view watched,
    // so the asking itself is not what is checked; the version is.
    EXPECT_TRUE(has(state(), "\"version\":1,"));
    clockMs += 30;
    passWithFrame(frame++);
    EXPECT_TRUE(has(state(), "\"version\":2,")) << "news 270 ms old is handed over";
    // Watched now: every frame.
    passWithFrame(frame++);
    EXPECT_TRUE(has(state(), "\"version\":3,"));
}

TEST_F(LiveViewTest, AClickedTargetTakesEffectAtOnceWithAFreshTargetPeriod) {
    passWithFrame(1);
    targetReached[0] = 1;
    clockMs += 3500;  // most of the target period gone
    ASSERT_EQ(postTarget(4, 320, 240), 202);
    liveViewPass();
    EXPECT_EQ(targetX[0], 320);
    EXPECT_EQ(targetY[0], 240);
    EXPECT_EQ(targetReached[0], 0) << "the arrival mark belongs to the old target";
    EXPECT_EQ(nextStepTime64, clockNow64()) << "the period starts again at the click";
    EXPECT_TRUE(has(state(), "\"target\":{\"x\":320,\"y\":240}")) << "shown at once";

    // Refused at the server, so never queued: the slot keeps its target.
    EXPECT_EQ(postTarget(5, 10, 10), 400);
    EXPECT_EQ(postTarget(4, 640, 10), 400);
    liveViewPass();
    EXPECT_EQ(targetX[0], 320);
}

TEST_F(LiveViewTest, AClickAnswersThePromptThatWaitsForItsRobot) {
    passWithFrame(1);
    int value = 0;
    // At the X prompt the click gives X, and Y for the prompt after it.
    promptAddress = 4;
    promptAxis = 'X';
    ASSERT_EQ(postTarget(4, 320, 240), 202);
    ASSERT_EQ(consoleReadInt(&value), kAnswerRead);
    EXPECT_EQ(value, 320);
    EXPECT_STREQ(consoleAnswerSourceName(), "the live view");
    promptAxis = 'Y';
    ASSERT_EQ(consoleReadInt(&value), kAnswerRead);
    EXPECT_EQ(value, 240);
    EXPECT_STREQ(consoleAnswerSourceName(), "the live view");

    // At the Y prompt, X typed already: the click gives Y and moves X to its point.
    targetX[0] = 7;
    ASSERT_EQ(postTarget(4, 321, 241), 202);
    ASSERT_EQ(consoleReadInt(&value), kAnswerRead);
    EXPECT_EQ(value, 241);
    EXPECT_EQ(targetX[0], 321);
    promptAddress = 0;
}

TEST_F(LiveViewTest, WhilePromptsWaitAClickForAnotherRobotSetsItAndAnswersItsPromptLater) {
    passWithFrame(1);
    promptAddress = 4;
    promptAxis = 'X';
    ASSERT_EQ(postTarget(9, 100, 110), 202);
    // The prompt for robot 4 still waits; a click for it ends the wait.
    std::thread click([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        postTarget(4, 300, 310);
    });
    int value = 0;
    ASSERT_EQ(consoleReadInt(&value), kAnswerRead);
    click.join();
    EXPECT_EQ(value, 300);
    EXPECT_EQ(targetX[1], 100) << "robot 9 takes its click at once";
    EXPECT_EQ(targetY[1], 110);
    // The page meanwhile showed the prompt and every robot waiting.
    std::string json = state();
    EXPECT_TRUE(has(json, "\"prompt\":{\"address\":4,\"axis\":\"X\"}")) << json;
    EXPECT_TRUE(has(json, "\"state\":\"waiting\",\"reason\":\"target prompt for robot 4\""))
        << json;
    consoleDropAnswers();
    // Robot 9's own prompt, when it comes, is answered by that click.
    promptAddress = 9;
    ASSERT_EQ(consoleReadInt(&value), kAnswerRead);
    EXPECT_EQ(value, 100);
    ASSERT_EQ(consoleReadInt(&value), kAnswerRead);
    EXPECT_EQ(value, 110);
    promptAddress = 0;
    consoleDropAnswers();

    // Once the loop runs again, clicks held for prompts are forgotten and clicks act directly.
    passWithFrame(2);
    ASSERT_EQ(postTarget(9, 50, 60), 202);
    liveViewPass();
    EXPECT_EQ(targetX[1], 50);
    json = state();
    EXPECT_TRUE(has(json, "\"prompt\":null")) << json;
    EXPECT_FALSE(has(json, "\"waiting\"")) << json;
}

TEST_F(LiveViewTest, TrackingCountsAsLostAfterHalfASecondWithoutBytes) {
    passWithFrame(1);
    clockMs += 500;
    liveViewPass();
    EXPECT_TRUE(has(state(), "\"stale\":false")) << "500 ms is not yet too long";
    clockMs += 100;
    liveViewPass();
    std::string json = state();
    EXPECT_TRUE(has(json, "\"ageS\":0.600,\"stale\":true")) << json;
    // While it lasts, the age keeps counting on the page.
    clockMs += 500;
    liveViewPass();
    json = state();
    EXPECT_TRUE(has(json, "\"ageS\":1.100,\"stale\":true")) << json;
    passWithFrame(2);
    json = state();
    EXPECT_TRUE(has(json, "\"ageS\":0.000,\"stale\":false")) << json;
}

TEST_F(LiveViewTest, ShowsTheControllersStateOfEachRobot) {
    state();  // watched: every frame is handed over
    const struct {
        SafetyState controller;
        const char* shown;
    } cases[] = {
        {{kRobotDriving, StateReason::ToTarget, BindingFault::None},
         "\"state\":\"driving\",\"reason\":\"\""},
        {{kRobotArrived, StateReason::WithinArrival, BindingFault::None},
         "\"state\":\"arrived\",\"reason\":\"\""},
        {{kRobotHalted, StateReason::LinkSilent, BindingFault::None},
         "\"state\":\"halted\",\"reason\":\"link silent\""},
        {{kRobotLost, StateReason::NoBlob, BindingFault::None},
         "\"state\":\"lost\",\"reason\":\"no blob follows it\""},
        {{kRobotBinding, StateReason::Suspect, BindingFault::TurnsAgainst},
         "\"state\":\"binding\",\"reason\":\"blob turns against the wheels\""},
        {{kRobotWaiting, StateReason::Pause, BindingFault::None},
         "\"state\":\"waiting\",\"reason\":\"pause at a waypoint\""},
    };
    int frame = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        setRobotState(1, c.controller);
        passWithFrame(frame++);
        const std::string json = state();
        const std::string second = json.substr(json.find("{\"address\":9,"));
        EXPECT_TRUE(has(second, c.shown)) << json;
    }
}

TEST_F(LiveViewTest, ARobotWhoseBlobIsNotReportedIsLost) {
    passWithFrame(1);
    for (int frame = 2; frame <= 7; ++frame) {
        clockMs += 100;
        passWithFrame(frame, true);
    }
    const std::string json = state();
    EXPECT_TRUE(has(json, "\"stale\":false")) << json;
    EXPECT_TRUE(has(json, "{\"address\":4,")) << json;
    const std::string second = json.substr(json.find("{\"address\":9,"));
    EXPECT_TRUE(has(second, "\"state\":\"lost\",\"reason\":\"its blob is not reported\"")) << json;
    EXPECT_TRUE(has(json.substr(0, json.find("{\"address\":9,")), "\"state\":\"driving\"")) << json;
}

TEST_F(LiveViewTest, StoppedMeansGone) {
    liveViewStop();
    EXPECT_EQ(liveViewUrl(), "");
    liveViewPass();  // nothing to hand over to, nothing to take
    EXPECT_EQ(state(), "") << "the port still answers";
}

// A page left open reconnects to a posctl started again only if it kept its token.
TEST_F(LiveViewTest, TheTokenIsKeptFromRunToRunUntilANewOneIsAskedFor) {
    EXPECT_EQ(restart(false), token_);
    const std::string renewed = restart(true);
    EXPECT_EQ(renewed.size(), 64u);
    EXPECT_NE(renewed, token_);
    EXPECT_EQ(restart(false), renewed);
}

}  // namespace
