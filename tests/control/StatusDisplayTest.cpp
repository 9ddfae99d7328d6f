// Tests of the status block and the CSV trace: the exact text of both, the skipped redraw of an
// unchanged block and the redraw after other output, the trace written by the control cycle, and
// a trace file that cannot be created.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>
#include <string>

#include "console/Utility.h"
#include "control/PositionController.h"
#include "tests/control/ControlTestSupport.h"

namespace {

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(StatusBlockTest, ShowsTheSlotInFourFixedWidthLines) {
    struct Case {
        const char* legend;
        int id, address;
        double x, y, theta;
        unsigned int battery;
        int l, r, tx, ty;
        double dist, rot, freq;
        const char* block;
    } cases[] = {
        {"typical values; a speed of 0 keeps its sign; the rate is rounded", 0, 5, 110.0, 100.0,
         0.0, 87, 0, -7, 300, 200, 123.456, -45.5, 19.6,
         "Robot: id=   0, address=   5, x=110.00, y=100.00, theta=  0.00, batt= 87, l= +0, "
         "r= -7\r\n"
         "Target: x= 300, y= 200, dist= 123.46, rotToTarget=-45.50\r\n"
         "Controller freq = 20 Hz\r\n"
         "q=quit, space=reinit\r\n"},
        {"values wider than their fields lengthen the lines", 99, 12345, 1234.5, -0.004, 359.999,
         100, 100, -100, -5, 10000, 1000.0, -123.45, 1000.0,
         "Robot: id=  99, address=12345, x=1234.50, y= -0.00, theta=360.00, batt=100, l=+100, "
         "r=-100\r\n"
         "Target: x=  -5, y=10000, dist=1000.00, rotToTarget=-123.45\r\n"
         "Controller freq =1000 Hz\r\n"
         "q=quit, space=reinit\r\n"},
    };
    resetControllerState();
    const std::string home = captureStdout([] { curPos(0, 0); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        robotAddress[c.id] = c.address;
        trackerClient.xCenter[c.id] = c.x;
        trackerClient.yCenter[c.id] = c.y;
        trackerClient.estOrient[c.id] = c.theta;
        batteryLevel[c.id] = c.battery;
        lspeed[c.id] = c.l;
        rspeed[c.id] = c.r;
        targetX[c.id] = c.tx;
        targetY[c.id] = c.ty;
        distToTarget[c.id] = c.dist;
        rotToTarget[c.id] = c.rot;
        controllerFreq = c.freq;
        EXPECT_EQ(captureStdout([&] { printOnTerminal(c.id); }), home + c.block);
    }
}

class StatusRedrawTest : public ControllerTest {};

// An unchanged block is not written again; a changed value, or output from elsewhere since the
// last redraw, brings the whole block back.
TEST_F(StatusRedrawTest, SkipsOnlyRedrawsThatWouldChangeNothing) {
    auto draw = [] { return captureStdout([] { printOnTerminal(0); }); };
    const std::string first = draw();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(draw(), "");

    lspeed[0] = 12;
    const std::string changed = draw();
    EXPECT_NE(changed.find("l=+12"), std::string::npos) << changed;
    EXPECT_EQ(draw(), "");

    statusScreenChanged();
    EXPECT_EQ(draw(), changed);

    // Identification prints below the block; the next redraw must happen.
    TrackerFixture tracker;
    tracker.connectController();
    installFakeClock(kClockStartMs, 1);
    numRobotsToControl = 1;
    initAddress[0] = 5;
    captureStdout([] { identifyRobotParticles(); });
    EXPECT_NE(draw(), "");
}

class TraceTest : public ControllerTest {
  protected:
    void SetUp() override {
        ControllerTest::SetUp();
        char dir[] = "/tmp/posctl-trace-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        workDir = dir;
        ASSERT_NE(getcwd(oldDir, sizeof oldDir), nullptr);
        ASSERT_EQ(chdir(dir), 0);
    }
    void TearDown() override {
        ControllerTest::TearDown();
        ASSERT_EQ(chdir(oldDir), 0);
        std::remove((workDir + "/logFile.csv").c_str());
        rmdir((workDir + "/logFile.csv").c_str());
        rmdir(workDir.c_str());
    }
    std::string workDir;
    char oldDir[PATH_MAX];
};

const char kHeader[] = "id,robX,robY,robTheta,targetX,targetY,targetDist,rotToTarget,l,r,halted\n";

// One line per slot in slot order, each field at its minimum width, signs always shown.
TEST_F(TraceTest, WritesOneLinePerSlot) {
    enableDebugToFile();
    ASSERT_EQ(printToFileFlag, 1);
    numRobotsToControl = 2;
    trackerClient.xCenter[0] = 110.0;
    trackerClient.yCenter[0] = 100.0;
    trackerClient.estOrient[0] = 0.0;
    targetX[0] = 300;
    targetY[0] = 200;
    distToTarget[0] = 123.456;
    rotToTarget[0] = -45.5;
    lspeed[0] = 0;
    rspeed[0] = 5;
    trackerClient.xCenter[1] = 5.0;
    lspeed[1] = -100;
    rspeed[1] = 100;
    printDebugToFile();
    numRobotsToControl = 0;
    printDebugToFile();
    disableDebugToFile();
    EXPECT_EQ(printToFileFlag, 0);
    EXPECT_EQ(logFile, nullptr);

    EXPECT_EQ(fileText("logFile.csv"),
              std::string(kHeader) +
                  "0,110.00,100.00,  0.00, 300, 200, 123.46,-45.50, +0, +5,0\n"
                  "1,  5.00,  0.00,  0.00,   0,   0,   0.00,  0.00,-100,+100,0\n");
}

// The control cycle writes the trace after its commands, only in passes that received bytes.
// Particle at (100, 100) heading 0, target (400, 100): 300 px ahead, both wheels 40. The bearing
// is atan2(-(100 - 100), 300) = atan2(-0, 300), a negative zero, and is written as such.
TEST_F(TraceTest, ControlCycleTracesEveryPassWithBytes) {
    TrackerFixture tracker;
    tracker.connectController();
    numRobotsToControl = 1;
    robotAddress[0] = 5;
    trackerClient.xPos[0] = trackerClient.xPosPrev[0] = 100.0;
    trackerClient.yPos[0] = trackerClient.yPosPrev[0] = 100.0;
    targetX[0] = 400;
    targetY[0] = 100;
    updateTime(&nextStepTime, &nextStepTimeF, &nextStepTime64);
    enableDebugToFile();

    tracker.deliver(nmea("STEP_STOP"));
    positionControlExec();
    positionControlExec();  // nothing received: no line
    disableDebugToFile();

    EXPECT_EQ(fileText("logFile.csv"),
              std::string(kHeader) + "0,100.00,100.00,  0.00, 400, 100, 300.00, -0.00,+40,+40,0\n");
}

// A trace file that cannot be created leaves the trace off and says why in one line.
TEST_F(TraceTest, UncreatableFileLeavesTheTraceOff) {
    ASSERT_EQ(mkdir("logFile.csv", 0755), 0);
    const std::string out = captureStdout([] { enableDebugToFile(); });
    EXPECT_EQ(out, "cannot create logFile.csv: Is a directory; the trace stays off\n");
    EXPECT_EQ(printToFileFlag, 0);
    EXPECT_EQ(logFile, nullptr);
    disableDebugToFile();
    EXPECT_EQ(printToFileFlag, 0);
}

}  // namespace
