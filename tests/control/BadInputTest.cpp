// Hostile tracker sentences and operator answers through whole control passes: each sentence is
// delivered over loopback TCP to positionControlExec, and the wheel commands, the status block and
// the trace line are checked; each answer is typed at the new-target prompts of a pass. Nothing
// may crash or convert out of range, commands stay within -100..100, and the text shows what the
// tables hold.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "console/ConsoleInput.h"
#include "console/Utility.h"
#include "control/PositionController.h"
#include "tests/control/ControlTestSupport.h"
#include "tests/robot/RecordingRobotLink.h"

namespace {

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Robot 5 in slot 0 on particle 0, which stands at (100, 100) heading 0. The diameter is 0, so
// the centre is the particle; speedFactor 0 keeps desiredSpeed at baseSpeed 20 and kRot at 0.1.
// So the wheels get forward = 20 + 20 cos(rot) and turn = trunc(0.1 rot): a bearing of 0 gives
// 40 and 40, 90 gives 11 and 29, 180 gives -18 and 18, -180 gives 18 and -18. The target is
// (400, 100), 300 px straight ahead. The halt on stale tracking is off: most passes report no
// particle 0, and the prompts come after 4 s without any report.
class BadInputTest : public ControllerTest {
  protected:
    void SetUp() override {
        ControllerTest::SetUp();
        char dir[] = "/tmp/posctl-badinput-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        workDir_ = dir;
        ASSERT_NE(getcwd(oldDir_, sizeof oldDir_), nullptr);
        ASSERT_EQ(chdir(dir), 0);
        staleMs = 0;
        tracker.connectController();
        numRobotsToControl = 1;
        robotAddress[0] = initAddress[0] = 5;
        updateTime(&nextStepTime, &nextStepTimeF, &nextStepTime64);
        updateTime(&controlFreqUpdateTime, &controlFreqUpdateTimeF, &controlFreqUpdateTime64);
    }
    void TearDown() override {
        ControllerTest::TearDown();
        ASSERT_EQ(chdir(oldDir_), 0);
        std::remove((workDir_ + "/logFile.csv").c_str());
        rmdir(workDir_.c_str());
    }

    // Particle 0 back at (100, 100) heading 0, the target (400, 100), nothing arrived.
    static void resetRobot() {
        MyTrackerClient& c = trackerClient;
        c.xPos[0] = c.xPosPrev[0] = 100.0;
        c.yPos[0] = c.yPosPrev[0] = 100.0;
        c.estOrient[0] = 0.0;
        targetX[0] = 400;
        targetY[0] = 100;
        targetReached[0] = 0;
        targetNotReachedCount[0] = 0;
        rotToTargetPrev[0] = 0.0;
        recording_robot::clearCalls();
    }

    TrackerFixture tracker;

  private:
    std::string workDir_;
    char oldDir_[PATH_MAX];
};

std::vector<std::string> wheelCommands() {
    std::vector<std::string> out;
    for (const std::string& call : recording_robot::callTexts()) {
        if (call.rfind("setLeftSpeed", 0) == 0 || call.rfind("setRightSpeed", 0) == 0) {
            out.push_back(call);
        }
    }
    return out;
}

// One PARTICLE sentence per row. A sentence whose id is not a whole number naming a particle of
// the tables, or whose coordinates are not finite numbers inside the 640 x 480 image, leaves
// particle 0 alone and adds a line with the count of rejected sentences to the status block. The
// expected fields are written as the status block and the trace both show them: %6.2f, the
// distance %7.2f, the speeds %+3d.
TEST_F(BadInputTest, HostileSentencesGiveDefinedCommandsStatusAndTrace) {
    const std::string nul(1, '\0');
    struct Case {
        const char* legend;
        std::string bytes;  // what the tracker sends in one chunk
        const char *x, *y, *theta, *dist, *rot;
        const char *l, *r;
        bool rejected;        // the sentence was counted as rejected
        const char* printed;  // what the pass wrote to standard output
    };
    // Particle 0 untouched: bearing atan2(-(100 - 100), 300) = -0, both wheels 40.
    const char *ux = "100.00", *uy = "100.00", *uth = "  0.00", *ud = " 300.00", *ur = " -0.00";
    const std::vector<Case> cases = {
        {"negative id", nmea("PARTICLE,-1,100,400"), ux, uy, uth, ud, ur, "+40", "+40", true, ""},
        {"id one past the tables", nmea("PARTICLE,100,100,400"), ux, uy, uth, ud, ur, "+40", "+40",
         true, ""},
        {"the largest int as id", nmea("PARTICLE,2147483647,100,400"), ux, uy, uth, ud, ur, "+40",
         "+40", true, ""},
        {"an id with a fraction", nmea("PARTICLE,0.9,100,400"), ux, uy, uth, ud, ur, "+40", "+40",
         true, ""},
        {"an id beyond int", nmea("PARTICLE,99999999999,100,400"), ux, uy, uth, ud, ur, "+40",
         "+40", true, ""},
        {"letters as id", nmea("PARTICLE,abc,100,400"), ux, uy, uth, ud, ur, "+40", "+40", true,
         ""},
        {"an empty id", nmea("PARTICLE,,100,400"), ux, uy, uth, ud, ur, "+40", "+40", true, ""},
        {"a high byte as id", nmea("PARTICLE,\xB2,100,400"), ux, uy, uth, ud, ur, "+40", "+40",
         true, ""},
        {"lower-case command word", nmea("particle,0,100,400"), ux, uy, uth, ud, ur, "+40", "+40",
         false, "Unknown message 'particle' received!\n"},
        {"x 1e300", nmea("PARTICLE,0,1e300,100"), ux, uy, uth, ud, ur, "+40", "+40", true, ""},
        {"y -1e300", nmea("PARTICLE,0,100,-1e300"), ux, uy, uth, ud, ur, "+40", "+40", true, ""},
        {"x beyond double range", nmea("PARTICLE,0,1e400,100"), ux, uy, uth, ud, ur, "+40", "+40",
         true, ""},
        {"x 'nan'", nmea("PARTICLE,0,nan,100"), ux, uy, uth, ud, ur, "+40", "+40", true, ""},
        {"x 'inf'", nmea("PARTICLE,0,inf,100"), ux, uy, uth, ud, ur, "+40", "+40", true, ""},
        {"units after x, a high byte after y", nmea("PARTICLE,0,12px,100\xE9"), ux, uy, uth, ud, ur,
         "+40", "+40", true, ""},
        {"coordinates missing", nmea("PARTICLE,0"), ux, uy, uth, ud, ur, "+40", "+40", true, ""},
        {"x right of the image", nmea("PARTICLE,0,641,100"), ux, uy, uth, ud, ur, "+40", "+40",
         true, ""},
        // x '250' (cut at the zero byte): 150 px along +x, heading 0, 150 px to go.
        {"a zero byte inside x", nmea("PARTICLE,0,250" + nul + " 999,100"), "250.00", "100.00",
         "  0.00", " 150.00", " -0.00", "+40", "+40", false, ""},
        {"garbage and a line end before the sentence",
         "\x01$*\xFF,,\n" + nmea("PARTICLE,0,250,100"), "250.00", "100.00", "  0.00", " 150.00",
         " -0.00", "+40", "+40", false, ""},
        // y 100 + 1.4e-14: the step's angle is -8e-15 degrees, which rounds to 360 when 360 is
        // added; it is heading 0. The bearing of the target, +4e-15, shows as 0.00.
        {"a step a hair below the +x axis", nmea("PARTICLE,0,200,100.00000000000001"), "200.00",
         "100.00", "  0.00", " 200.00", "  0.00", "+40", "+40", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        resetRobot();
        trackerClient.mRejectedParticles = 0;
        enableDebugToFile();
        tracker.deliver(c.bytes);
        const std::string printed = captureStdout([] { positionControlExec(); });
        statusScreenChanged();
        const std::vector<std::string> status =
            splitLines(captureStdout([] { printOnTerminal(0); }));
        disableDebugToFile();

        EXPECT_EQ(printed, c.printed);
        EXPECT_EQ(trackerClient.mRejectedParticles, c.rejected ? 1u : 0u);
        EXPECT_EQ(wheelCommands(),
                  (std::vector<std::string>{"setLeftSpeed 5 " + std::to_string(std::stoi(c.l)),
                                            "setRightSpeed 5 " + std::to_string(std::stoi(c.r))}));
        ASSERT_EQ(status.size(), c.rejected ? 5u : 4u);
        // The first line starts behind the cursor escape.
        const std::string robotLine = std::string("Robot: id=   0, address=   5, x=") + c.x +
                                      ", y=" + c.y + ", theta=" + c.theta + ", batt=  0, l=" + c.l +
                                      ", r=" + c.r;
        EXPECT_EQ(status[0].substr(status[0].find("Robot:")), robotLine);
        EXPECT_EQ(status[1],
                  std::string("Target: x= 400, y= 100, dist=") + c.dist + ", rotToTarget=" + c.rot);
        if (c.rejected) {
            EXPECT_EQ(status[4].substr(0, status[4].find_last_not_of(' ') + 1),
                      "tracker: 1 PARTICLE sentences rejected (bad id, or position not in the "
                      "image)");
        }
        const std::string traceLine = std::string("0,") + c.x + "," + c.y + "," + c.theta +
                                      ", 400, 100," + c.dist + "," + c.rot + "," + c.l + "," + c.r +
                                      ",0\n";
        EXPECT_EQ(fileText("logFile.csv"),
                  "id,robX,robY,robTheta,targetX,targetY,targetDist,rotToTarget,l,r,halted\n" +
                      traceLine);
    }
}

// Answers at the new-target prompts of a pass 4 s after the last ones. An answer is a line of
// whole numbers, which answer the prompts in turn; any other line, and a number outside the
// 640x480 image, gets a message and the same question again; blank lines are passed over; what
// is left of a line after the last prompt is dropped. From the centre (100, 100) heading 0:
// (100, 0) lies at bearing 90, so 11 and 29; (639, 0) at atan2(100, 539) = 10.51 degrees:
// forward = 20 + 20 cos 10.51 = 39.66, turn trunc(1.05) = 1, so 38 and 40.
TEST_F(BadInputTest, AnswersAtTargetPromptsAreCheckedLinesAskedAgain) {
    struct Case {
        const char* legend;
        std::string typed;
        bool inputEnds;
        std::string printed;  // after the X prompt
        bool ends;            // the run is to end
        int x, y;             // [px] the targets afterwards
        std::vector<std::string> wheels;
    };
    const std::string askX = "target X for robot 5: ";
    const std::string askY = "target Y for robot 5: ";
    const std::vector<std::string> halt = {"setLeftSpeed 5 0", "setRightSpeed 5 0"};
    auto then = [&halt](int l, int r) {
        std::vector<std::string> w = halt;
        w.push_back("setLeftSpeed 5 " + std::to_string(l));
        w.push_back("setRightSpeed 5 " + std::to_string(r));
        return w;
    };
    const std::vector<Case> cases = {
        {"blank lines are passed over", "\n\n \t\n100\n\n0\n", false, askY, false, 100, 0,
         then(11, 29)},
        {"letters: X asked again", "abc\n100\n0\n", false,
         "'abc' is not a whole number\n" + askX + askY, false, 100, 0, then(11, 29)},
        {"a fraction: X asked again, the .5 answers nothing", "1.5\n100\n0\n", false,
         "'1.5' is not a whole number\n" + askX + askY, false, 100, 0, then(11, 29)},
        {"a number beyond int: X asked again", "99999999999\n100\n0\n", false,
         "'99999999999' is out of range\n" + askX + askY, false, 100, 0, then(11, 29)},
        {"X beyond the image: X asked again", "640\n100\n0\n", false,
         "target X must lie in 0..639\n" + askX + askY, false, 100, 0, then(11, 29)},
        {"Y above the image: Y asked again", "100\n-1\n0\n", false,
         askY + "target Y must lie in 0..479\n" + askY, false, 100, 0, then(11, 29)},
        {"X and Y on one line, Y shown after its prompt", "100 0\n", false, askY + "0\n", false,
         100, 0, then(11, 29)},
        {"Y on X's line beyond the image: Y asked again", "100 480\n0\n", false,
         askY + "480\ntarget Y must lie in 0..479\n" + askY, false, 100, 0, then(11, 29)},
        {"X beyond the image drops the Y after it", "700 0\n100\n0\n", false,
         "target X must lie in 0..639\n" + askX + askY, false, 100, 0, then(11, 29)},
        {"a number after Y is dropped", "100 0 7\n", false, askY + "0\n", false, 100, 0,
         then(11, 29)},
        {"letters after a number refuse the whole line", "100 abc\n100 0\n", false,
         "'abc' is not a whole number\n" + askX + askY + "0\n", false, 100, 0, then(11, 29)},
        {"the far corner of the image is a target", "639 0\n", false, askY + "0\n", false, 639, 0,
         then(38, 40)},
        {"q quits before any command", " q \n100\n0\n", false, "", true, 400, 100, halt},
        {"input that ends after X ends the pass before any command", "100\n", true, askY, true, 100,
         100, halt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        input.reset();
        input = std::make_unique<ScriptedInput>();
        input->type(c.typed);
        if (c.inputEnds) {
            input->end();
        }
        resetRobot();
        setFakeNowMs(kClockStartMs);
        updateTime(&nextStepTime, &nextStepTimeF, &nextStepTime64);
        setFakeNowMs(kClockStartMs + 4000);
        tracker.deliver(nmea("STEP_STOP"));
        const std::string printed = captureStdout([] { positionControlExec(); });

        const std::size_t askedX = printed.find(askX);
        ASSERT_NE(askedX, std::string::npos) << printed;
        const std::string afterX = printed.substr(askedX + askX.size());
        EXPECT_EQ(afterX.substr(0, c.printed.size()), c.printed);
        EXPECT_EQ(targetX[0], c.x);
        EXPECT_EQ(targetY[0], c.y);
        EXPECT_EQ(wheelCommands(), c.wheels);
        EXPECT_EQ(consoleStopRequested(), c.ends);
    }
}

}  // namespace
