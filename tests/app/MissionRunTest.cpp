// Tests of a mission driven through the controller's tables: the first waypoints handed to the
// slots, the next one on arrival, a wait held at its waypoint, a robot done held still, and
// targets that follow their robot when a rebinding moves it to another slot.
#include <gtest/gtest.h>

#include <string>

#include "app/Mission.h"
#include "app/MissionRun.h"
#include "control/PositionController.h"

namespace {

class MissionRunTest : public ::testing::Test {
  protected:
    void SetUp() override { resetControllerState(); }
    void TearDown() override { resetControllerState(); }

    static Mission missionOf(const std::string& text) {
        Mission mission;
        std::string error;
        EXPECT_TRUE(parseMissionText("m.txt", text, 640, 480, &mission, &error)) << error;
        return mission;
    }
};

// Robot 7: (100,100), then (200,200) with a 2 s wait; robot 3: (300,300). Slot 0 holds robot 3,
// slot 1 robot 7, as a binding by particle order may leave them.
TEST_F(MissionRunTest, HandsEachSlotItsRobotsWaypointsInTurn) {
    numRobotsToControl = 2;
    robotAddress[0] = 3;
    robotAddress[1] = 7;
    MissionRun run(missionOf("7,100,100\n7,200,200,2\n3,300,300\n"), false, 0.0);
    run.start();
    EXPECT_EQ(targetX[0], 300);
    EXPECT_EQ(targetY[0], 300);
    EXPECT_EQ(targetX[1], 100);
    EXPECT_EQ(targetY[1], 100);

    // Robot 7 arrives: on to its second waypoint at once, not yet reached.
    targetReached[1] = 1;
    run.afterPass(10.0);
    EXPECT_EQ(targetX[1], 200);
    EXPECT_EQ(targetY[1], 200);
    EXPECT_EQ(targetReached[1], 0);

    // There it waits 2 s: the waypoint stays and so does its arrival.
    targetReached[1] = 1;
    run.afterPass(11.0);
    run.afterPass(12.9);
    EXPECT_EQ(targetX[1], 200);
    EXPECT_EQ(targetReached[1], 1);
    EXPECT_FALSE(robotHeld[1]);
    run.afterPass(13.1);
    EXPECT_TRUE(robotHeld[1]) << "robot 7 is done and stands still";
    EXPECT_FALSE(robotHeld[0]);
    EXPECT_FALSE(run.finished());

    // A rebinding swaps the two robots' slots: each slot takes up its new robot's state.
    robotAddress[0] = 7;
    robotAddress[1] = 3;
    targetReached[0] = 0;
    targetReached[1] = 0;
    run.afterPass(14.0);
    EXPECT_TRUE(robotHeld[0]);
    EXPECT_FALSE(robotHeld[1]);
    EXPECT_EQ(targetX[1], 300);
    EXPECT_EQ(targetY[1], 300);

    targetReached[1] = 1;
    run.afterPass(15.0);
    EXPECT_TRUE(run.finished());
    EXPECT_TRUE(robotHeld[1]);
}

// With --loop a robot done with its list starts it again instead of being held.
TEST_F(MissionRunTest, LoopStartsTheWaypointsAgain) {
    numRobotsToControl = 1;
    robotAddress[0] = 4;
    MissionRun run(missionOf("4,100,100\n4,500,400\n"), true, 0.0);
    run.start();
    for (const int x : {500, 100, 500}) {
        targetReached[0] = 1;
        run.afterPass(1.0);
        EXPECT_EQ(targetX[0], x);
        EXPECT_FALSE(robotHeld[0]);
    }
    EXPECT_FALSE(run.finished());
}

}  // namespace
