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

// The exact decimal value of the double nearest 1e300, as %.2f writes it.
const std::string k1e300 =
    "100000000000000005250476025520442024870446858110815915491585411551180245798890819578637137"
    "508044786404370444383288387817694252323536043057564479218478670698284838720092657580373783"
    "023379478809005936895323497079994508111903896764088007465274278014249457925878882005684283"
    "8115669472196386865459400540160.00";
const std::string kMinus1e300 = "-" + k1e300;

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

// One PARTICLE sentence per row. Ids that do not index the tables leave particle 0 alone; ids
// that read as 0 (beyond int, letters, empty, a high byte) move it. Coordinates that do not read
// as a finite double are 0.0. The expected fields are written as the status block and the trace
// both show them: %6.2f, the distance %7.2f, the speeds %+3d.
TEST_F(BadInputTest, HostileSentencesGiveDefinedCommandsStatusAndTrace) {
    const std::string nul(1, '\0');
    struct Case {
        const char* legend;
        std::string bytes;  // what the tracker sends in one chunk
        const char *x, *y, *theta, *dist, *rot;
        const char *l, *r;
        const char* printed;  // what the pass wrote to standard output
    };
    // Particle 0 untouched: bearing atan2(-(100 - 100), 300) = -0, both wheels 40.
    const char *ux = "100.00", *uy = "100.00", *uth = "  0.00", *ud = " 300.00", *ur = " -0.00";
    // Particle 0 moved to (100, 400): 300 px towards larger y, heading 270. The target lies at
    // (+300, +300) in (dx, -dy): bearing 45, turn 45 - 270 + 360 = 135, distance 300 sqrt 2.
    // forward = 20 + 20 cos 135 = 5.86, turn 13: left trunc(-7.14) = -7, right trunc(18.86).
    const char *mx = "100.00", *my = "400.00", *mth = "270.00", *md = " 424.26", *mr = "135.00";
    const std::vector<Case> cases = {
        {"negative id", nmea("PARTICLE,-1,100,400"), ux, uy, uth, ud, ur, "+40", "+40", ""},
        {"id one past the tables", nmea("PARTICLE,100,100,400"), ux, uy, uth, ud, ur, "+40", "+40",
         ""},
        {"the largest int as id", nmea("PARTICLE,2147483647,100,400"), ux, uy, uth, ud, ur, "+40",
         "+40", ""},
        {"'1.9' reads as particle 1", nmea("PARTICLE,1.9,100,400"), ux, uy, uth, ud, ur, "+40",
         "+40", ""},
        {"an id beyond int reads as 0", nmea("PARTICLE,99999999999,100,400"), mx, my, mth, md, mr,
         " -7", "+18", ""},
        {"letters read as 0", nmea("PARTICLE,abc,100,400"), mx, my, mth, md, mr, " -7", "+18", ""},
        {"an empty id reads as 0", nmea("PARTICLE,,100,400"), mx, my, mth, md, mr, " -7", "+18",
         ""},
        {"a high byte reads as 0", nmea("PARTICLE,\xB2,100,400"), mx, my, mth, md, mr, " -7", "+18",
         ""},
        {"lower-case command word", nmea("particle,0,100,400"), ux, uy, uth, ud, ur, "+40", "+40",
         "Unknown message 'particle' received!\n"},
        // x 1e300: heading 0; the target lies straight behind (bearing 180, turn 180); the
        // squared distance overflows, so the distance is inf and speedFactor 0 times inf is NaN,
        // which gives desiredSpeed 0, raised to baseSpeed 20. forward 0, turn 18.
        {"x 1e300", nmea("PARTICLE,0,1e300,100"), k1e300.c_str(), "100.00", "  0.00", "    inf",
         "180.00", "-18", "+18", ""},
        // x -1e300: heading 180, target straight ahead of the +x axis: bearing -0, turn -180.
        {"x -1e300", nmea("PARTICLE,0,-1e300,100"), kMinus1e300.c_str(), "100.00", "180.00",
         "    inf", "-180.00", "+18", "-18", ""},
        // y 1e300: heading 270, bearing atan2(1e300, 300) = 90, turn 90 - 270 = -180.
        {"y 1e300", nmea("PARTICLE,0,100,1e300"), "100.00", k1e300.c_str(), "270.00", "    inf",
         "-180.00", "+18", "-18", ""},
        // Read as x 0: 100 px towards smaller x, heading 180; target 400 px along +x, turn -180.
        {"x beyond double range", nmea("PARTICLE,0,1e400,100"), "  0.00", "100.00", "180.00",
         " 400.00", "-180.00", "+18", "-18", ""},
        {"x 'nan'", nmea("PARTICLE,0,nan,100"), "  0.00", "100.00", "180.00", " 400.00", "-180.00",
         "+18", "-18", ""},
        {"x 'inf'", nmea("PARTICLE,0,inf,100"), "  0.00", "100.00", "180.00", " 400.00", "-180.00",
         "+18", "-18", ""},
        // (12, 100): 88 px towards smaller x, heading 180, target 388 px along +x.
        {"units after x, a high byte after y", nmea("PARTICLE,0,12px,100\xE9"), " 12.00", "100.00",
         "180.00", " 388.00", "-180.00", "+18", "-18", ""},
        // (0, 0): moved (-100, -100), heading atan2(100, -100) = 135. The target lies at
        // (+400, -100): bearing 360 - 14.04 = 345.96, turn 210.96 - 360 = -149.04, distance
        // sqrt(400^2 + 100^2) = 412.31. forward = 20 + 20 cos 149.04 = 2.85, turn -14: left
        // trunc(16.85) = 16, right trunc(-11.15) = -11.
        {"coordinates missing", nmea("PARTICLE,0"), "  0.00", "  0.00", "135.00", " 412.31",
         "-149.04", "+16", "-11", ""},
        // x '250' (cut at the zero byte): 150 px along +x, heading 0, 150 px to go.
        {"a zero byte inside x", nmea("PARTICLE,0,250" + nul + " 999,100"), "250.00", "100.00",
         "  0.00", " 150.00", " -0.00", "+40", "+40", ""},
        {"garbage and a line end before the sentence",
         "\x01$*\xFF,,\n" + nmea("PARTICLE,0,250,100"), "250.00", "100.00", "  0.00", " 150.00",
         " -0.00", "+40", "+40", ""},
        // y 100 + 1.4e-14: the step's angle is -8e-15 degrees, which rounds to 360 when 360 is
        // added; it is heading 0. The bearing of the target, +4e-15, shows as 0.00.
        {"a step a hair below the +x axis", nmea("PARTICLE,0,200,100.00000000000001"), "200.00",
         "100.00", "  0.00", " 200.00", "  0.00", "+40", "+40", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        resetRobot();
        enableDebugToFile();
        tracker.deliver(c.bytes);
        const std::string printed = captureStdout([] { positionControlExec(); });
        statusScreenChanged();
        const std::vector<std::string> status =
            splitLines(captureStdout([] { printOnTerminal(0); }));
        disableDebugToFile();

        EXPECT_EQ(printed, c.printed);
        EXPECT_EQ(wheelCommands(),
                  (std::vector<std::string>{"setLeftSpeed 5 " + std::to_string(std::stoi(c.l)),
                                            "setRightSpeed 5 " + std::to_string(std::stoi(c.r))}));
        ASSERT_EQ(status.size(), 4u);
        // The first line starts behind the cursor escape.
        const std::string robotLine = std::string("Robot: id=   0, address=   5, x=") + c.x +
                                      ", y=" + c.y + ", theta=" + c.theta + ", batt=  0, l=" + c.l +
                                      ", r=" + c.r;
        EXPECT_EQ(status[0].substr(status[0].find("Robot:")), robotLine);
        EXPECT_EQ(status[1],
                  std::string("Target: x= 400, y= 100, dist=") + c.dist + ", rotToTarget=" + c.rot);
        const std::string traceLine = std::string("0,") + c.x + "," + c.y + "," + c.theta +
                                      ", 400, 100," + c.dist + "," + c.rot + "," + c.l + "," + c.r +
                                      ",0\n";
        EXPECT_EQ(fileText("logFile.csv"),
                  "id,robX,robY,robTheta,targetX,targetY,targetDist,rotToTarget,l,r,halted\n" +
                      traceLine);
    }
}

// Answers at the new-target prompts of a pass 4 s after the last ones. Blank lines are passed
// over; an answer that is not a decimal int (letters, beyond the int range) leaves its
// coordinate as it was and takes its line with it; what follows a number on its line is the
// next answer. From the centre (100, 100): (100, 0) lies at bearing 90, (400, -200) at 45,
// (-200, 100) at 180. At 45: forward = 20 + 20 cos 45 = 34.14, turn 4, so 30 and 38.
TEST_F(BadInputTest, UnreadableAnswersAtTargetPromptsKeepTheCoordinate) {
    struct Case {
        const char* legend;
        std::string typed;
        bool inputEnds;
        int x, y;  // [px] the targets afterwards
        std::vector<std::string> wheels;
    };
    const std::vector<std::string> halt = {"setLeftSpeed 5 0", "setRightSpeed 5 0"};
    auto then = [&halt](int l, int r) {
        std::vector<std::string> w = halt;
        w.push_back("setLeftSpeed 5 " + std::to_string(l));
        w.push_back("setRightSpeed 5 " + std::to_string(r));
        return w;
    };
    const std::vector<Case> cases = {
        {"blank lines are passed over", "\n\n \t\n100\n\n0\n", false, 100, 0, then(11, 29)},
        {"letters keep X", "abc\n-200\n", false, 400, -200, then(30, 38)},
        {"a number beyond int keeps X", "99999999999\n-200\n", false, 400, -200, then(30, 38)},
        {"a number below int keeps X", "-2147483649\n-200\n", false, 400, -200, then(30, 38)},
        {"letters after a number spoil the next answer", "-200 abc\n", false, -200, 100,
         then(-18, 18)},
        // Bearing atan2(2147483748, 2147483547), 45 degrees and a hair.
        {"the ends of the int range are targets like any other", "2147483647\n-2147483648\n", false,
         INT_MAX, INT_MIN, then(30, 38)},
        {"input that ends after X ends the pass before any command", "-200\n", true, -200, 100,
         halt},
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

        const std::size_t askedX = printed.find("target X for robot 5: ");
        ASSERT_NE(askedX, std::string::npos) << printed;
        EXPECT_NE(printed.find("target Y for robot 5: ", askedX), std::string::npos) << printed;
        EXPECT_EQ(targetX[0], c.x);
        EXPECT_EQ(targetY[0], c.y);
        EXPECT_EQ(wheelCommands(), c.wheels);
        EXPECT_EQ(consoleStopRequested(), c.inputEnds);
    }
}

}  // namespace
