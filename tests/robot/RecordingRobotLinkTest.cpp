// Tests of the recording robot library: the calls it keeps, the readings it answers, its hook,
// and the call log that whole-program tests read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "robot/RobotCommunication.h"
#include "tests/robot/RecordingRobotLink.h"
#include "tests/support/FileText.h"

namespace {

using recording_robot::RobotCall;

class RecordingRobotLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        recording_robot::reset();
        unsetenv("ROBOT_CALL_LOG");
    }
    void TearDown() override {
        recording_robot::reset();
        unsetenv("ROBOT_CALL_LOG");
    }
};

// Every one of the 15 functions is kept in order with its arguments; narrow argument types
// arrive with their sign (-20 as a signed char, 200 as an unsigned char).
TEST_F(RecordingRobotLinkTest, KeepsEveryCallInOrderWithItsArguments) {
    int addresses[] = {5, 7};
    unsigned int prox[8];
    startCommunication(addresses, 2);
    setRobotAddresses(addresses, 1);
    setLeftSpeed(5, -20);
    setRightSpeed(5, 20);
    setRed(7, 200);
    setGreen(7, 0);
    setBlue(7, 100);
    turnOnBackIR(5);
    enableObstacleAvoidance(5);
    disableObstacleAvoidance(7);
    waitForUpdate(5, 100000);
    getAllProximity(5, prox);
    getBatteryPercent(7);
    getOdomTheta(5);
    stopCommunication();

    EXPECT_EQ(
        recording_robot::callTexts(),
        (std::vector<std::string>{
            "startCommunication 2 5 7", "setRobotAddresses 1 5", "setLeftSpeed 5 -20",
            "setRightSpeed 5 20", "setRed 7 200", "setGreen 7 0", "setBlue 7 100", "turnOnBackIR 5",
            "enableObstacleAvoidance 5", "disableObstacleAvoidance 7", "waitForUpdate 5 100000",
            "getAllProximity 5", "getBatteryPercent 7", "getOdomTheta 5", "stopCommunication"}));
    std::vector<RobotCall> calls = recording_robot::calls();
    ASSERT_EQ(calls.size(), 15u);
    EXPECT_EQ(calls[2].address, 5);
    EXPECT_EQ(calls[2].args, (std::vector<long long>{-20}));
    EXPECT_EQ(recording_robot::callTexts("setRed"), (std::vector<std::string>{"setRed 7 200"}));

    recording_robot::clearCalls();
    EXPECT_TRUE(recording_robot::calls().empty());
}

// Readings are scripted per address; an address without a script reads zeros, and reset
// forgets the scripts.
TEST_F(RecordingRobotLinkTest, AnswersScriptedReadingsPerAddress) {
    recording_robot::setProximity(5, {1, 2, 3, 4, 5, 6, 7, 800});
    recording_robot::setBatteryPercent(5, 87);
    recording_robot::setOdomTheta(5, -45);

    unsigned int prox[8];
    getAllProximity(5, prox);
    EXPECT_EQ(std::vector<unsigned int>(prox, prox + 8),
              (std::vector<unsigned int>{1, 2, 3, 4, 5, 6, 7, 800}));
    EXPECT_EQ(getBatteryPercent(5), 87u);
    EXPECT_EQ(getOdomTheta(5), -45);

    getAllProximity(6, prox);
    EXPECT_EQ(std::vector<unsigned int>(prox, prox + 8), std::vector<unsigned int>(8, 0));
    EXPECT_EQ(getBatteryPercent(6), 0u);

    recording_robot::reset();
    EXPECT_EQ(getOdomTheta(5), 0);
    EXPECT_EQ(recording_robot::calls().size(), 1u);
}

// The hook sees each call after it was recorded and may query the recorder from inside.
TEST_F(RecordingRobotLinkTest, HookRunsAfterEachRecordedCall) {
    std::vector<std::string> seen;
    recording_robot::setCallHook([&](const RobotCall& call) {
        seen.push_back(recording_robot::callText(call) + " #" +
                       std::to_string(recording_robot::calls().size()));
    });
    setLeftSpeed(3, -20);
    setRightSpeed(3, 20);
    recording_robot::setCallHook(nullptr);
    setRightSpeed(3, 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"setLeftSpeed 3 -20 #1", "setRightSpeed 3 20 #2"}));
}

// With ROBOT_CALL_LOG set, every call is appended as one line and is on disk at once; a log
// that already exists is appended to, and unsetting the variable stops the logging.
TEST_F(RecordingRobotLinkTest, AppendsEachCallToTheNamedLogFile) {
    char path[] = "/tmp/robot-call-log-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "earlier line\n", 13), 13);
    close(fd);

    setenv("ROBOT_CALL_LOG", path, 1);
    int addresses[] = {5};
    startCommunication(addresses, 1);
    setLeftSpeed(5, -7);
    EXPECT_EQ(readLines(path), (std::vector<std::string>{"earlier line", "startCommunication 1 5",
                                                         "setLeftSpeed 5 -7"}));
    unsigned int prox[8];
    getAllProximity(5, prox);
    stopCommunication();
    unsetenv("ROBOT_CALL_LOG");
    setRed(5, 1);

    EXPECT_EQ(readLines(path), (std::vector<std::string>{"earlier line", "startCommunication 1 5",
                                                         "setLeftSpeed 5 -7", "getAllProximity 5",
                                                         "stopCommunication"}));
    unlink(path);
}

}  // namespace
