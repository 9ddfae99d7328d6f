// Tests of the status block and the CSV trace: the exact text of both, the skipped redraw of an
// unchanged block and the redraw after other output, the trace written by the control cycle, a
// trace file that cannot be created or written, and the block's lines for such trouble.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "console/Utility.h"
#include "control/ControllerInternal.h"
#include "control/PositionController.h"
#include "control/RobotState.h"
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

using FleetViewTest = ControllerTest;

// Output that is not a terminal is taken as 100 x 40: a summary, a heading, at most 36 rows for
// robots and the keys, so 50 robots show 35 lines and "+15 more".
// The fleet view's own number text is printf's, for every kind of value a line can hold.
TEST(FleetNumberText, WritesWhatPrintfWrites) {
    std::vector<double> values = {0.0,
                                  -0.0,
                                  0.004,
                                  -0.004,
                                  0.005,
                                  0.125,
                                  -0.125,
                                  2.675,
                                  1.005,
                                  0.995,
                                  99.995,
                                  999.999,
                                  123.455,
                                  1e9 - 0.005,
                                  1e9,
                                  -1e9,
                                  1e15,
                                  1e300,
                                  -1e300,
                                  5e-324,
                                  std::numeric_limits<double>::max(),
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN()};
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> magnitude(-3.0, 7.0);
    std::uniform_int_distribution<int> hundredths(-100000, 100000);
    for (int i = 0; i < 20000; ++i) {
        values.push_back((i % 2 == 0 ? 1 : -1) * std::pow(10.0, magnitude(rng)));
        // Values at and next to the halves of hundredths, where the rounding is decided.
        const double half = (hundredths(rng) + 0.5) / 100.0;
        values.push_back(half);
        values.push_back(std::nextafter(half, 1e10));
        values.push_back(std::nextafter(half, -1e10));
    }
    for (const double v : values) {
        for (const int width : {6, 7}) {
            char want[512];
            std::snprintf(want, sizeof want, "%*.2f", width, v);
            char got[512];
            *appendTwoDecimals(got, v, width) = '\0';
            ASSERT_STREQ(got, want) << "width " << width;
        }
    }
    for (const int v : {0, 7, -7, 12345, -1234, 123456, INT_MAX, INT_MIN, 99, -100}) {
        for (const bool plus : {false, true}) {
            char want[64];
            std::snprintf(want, sizeof want, plus ? "%+*d" : "%*d", 4, v);
            char got[64];
            *appendWholeNumber(got, v, 4, plus) = '\0';
            EXPECT_STREQ(got, want);
        }
    }
}

TEST_F(FleetViewTest, OneLinePerRobotUnderASummaryCutToTheTerminal) {
    struct Case {
        const char* legend;
        unsigned int robots;
        size_t robotLines;
        const char* more;
    } cases[] = {
        {"three robots fit", 3, 3, nullptr},
        {"36 robots just fit", 36, 36, nullptr},
        {"50 robots: 35 lines and the rest counted", 50, 35, "+15 more"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        resetControllerState();
        numRobotsToControl = c.robots;
        for (unsigned int i = 0; i < c.robots; ++i) {
            robotAddress[i] = static_cast<int>(i) + 1;
            particleOfSlot[i] = static_cast<int>(c.robots - 1 - i);
        }
        controllerFreq = 30.0;
        setRobotState(0, kRobotArrived);
        setRobotState(1, {kRobotHalted, StateReason::LinkSilent, BindingFault::None});
        trackerClient.xCenter[c.robots - 1] = 123.5;
        targetX[0] = 400;
        targetY[0] = 100;
        const std::vector<std::string> lines =
            splitLines(captureStdout([] { printFleetOnTerminal(); }));
        ASSERT_EQ(lines.size(), c.robotLines + 3 + (c.more ? 1 : 0));
        EXPECT_EQ(lines[0], "\033[1;1HRobots: " + std::to_string(c.robots) +
                                ", arrived: 1, tracker  30 Hz\033[K");
        // Slot 0: address 1 on the last particle, arrived at (123.50, 0.00) for (400, 100).
        EXPECT_EQ(lines[2],
                  "    1 " + std::string(c.robots - 1 < 10 ? "   " : "  ") +
                      std::to_string(c.robots - 1) +
                      "   123.50    0.00   0.00    +0   +0   400, 100     0.00  arrived\033[K");
        // A state other than driving and arrived comes with its reason.
        EXPECT_NE(lines[3].find("  halted (link silent)\033[K"), std::string::npos) << lines[3];
        if (c.more != nullptr) {
            EXPECT_EQ(lines[lines.size() - 2], std::string(c.more) + "\033[K");
        }
        EXPECT_EQ(lines.back(), "q=quit, space=reinit\033[K");
    }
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
        std::remove((workDir + "/run 7.csv").c_str());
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
    EXPECT_EQ(traceTroubleAtExit(), nullptr);

    EXPECT_EQ(fileText("logFile.csv"),
              std::string(kHeader) +
                  "0,110.00,100.00,  0.00, 300, 200, 123.46,-45.50, +0, +5,0\n"
                  "1,  5.00,  0.00,  0.00,   0,   0,   0.00,  0.00,-100,+100,0\n");
}

// A slot bound to particle 9 shows and traces particle 9's centre and heading, not entry 0.
TEST_F(TraceTest, SlotReadsTheParticleItIsBoundTo) {
    numRobotsToControl = 1;
    particleOfSlot[0] = 9;
    trackerClient.xCenter[9] = 250.0;
    trackerClient.yCenter[9] = 120.0;
    trackerClient.estOrient[9] = 90.0;
    trackerClient.xCenter[0] = 1.0;
    const std::string block = captureStdout([] { printOnTerminal(0); });
    EXPECT_NE(block.find("x=250.00, y=120.00, theta= 90.00"), std::string::npos) << block;
    enableDebugToFile();
    printDebugToFile();
    disableDebugToFile();
    EXPECT_EQ(fileText("logFile.csv"),
              std::string(kHeader) + "0,250.00,120.00, 90.00,   0,   0,   0.00,  0.00, +0, +0,0\n");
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

// The trace goes to the file traceFileName names, and only there.
TEST_F(TraceTest, WritesToTheFileItIsGiven) {
    traceFileName = "run 7.csv";
    enableDebugToFile();
    numRobotsToControl = 1;
    lspeed[0] = 12;
    printDebugToFile();
    disableDebugToFile();

    EXPECT_EQ(fileText("run 7.csv"),
              std::string(kHeader) + "0,  0.00,  0.00,  0.00,   0,   0,   0.00,  0.00,+12, +0,0\n");
    EXPECT_NE(access("logFile.csv", F_OK), 0) << "the default file was created as well";
}

// A trace that cannot be created or written: the trace stops, the status block gains a line
// saying so under its four (padded to 79 columns, so it covers what stood on that row), and the
// end of the run gets a sentence with the lines lost. The file keeps only whole lines. Three
// cycles of two slots each are traced; every slot's values are 0.
TEST_F(TraceTest, TraceThatCannotBeWrittenIsShownAndCounted) {
    const std::string line = "0,  0.00,  0.00,  0.00,   0,   0,   0.00,  0.00, +0, +0,0\n";
    const std::string slot1 = "1" + line.substr(1);
    enum class Obstacle { Directory, FullDisk, SizeLimit };
    struct Case {
        const char* legend;
        Obstacle obstacle;
        bool on;             // the trace is on after enableDebugToFile
        const char* notice;  // the block's fifth line, blanks at its end dropped
        const char* atExit;
        std::string file;  // what logFile.csv holds afterwards
    };
    const Case cases[] = {
        {"a directory in the way", Obstacle::Directory, false,
         "trace: cannot create logFile.csv: Is a directory; no trace is written",
         "no trace written: cannot create logFile.csv: Is a directory", ""},
        {"a full disk: logFile.csv -> /dev/full", Obstacle::FullDisk, true,
         "trace: cannot write logFile.csv: No space left on device; the trace stops here",
         "the trace is incomplete: cannot write logFile.csv: No space left on device; 6 lines "
         "lost",
         ""},
        // Room for the header, one cycle and half a line: the second cycle's flush fails, and
        // the half line written is cut off again.
        {"the file size limit reached in the second cycle", Obstacle::SizeLimit, true,
         "trace: cannot write logFile.csv: File too large; the trace stops here",
         "the trace is incomplete: cannot write logFile.csv: File too large; 4 lines lost",
         std::string(kHeader) + line + slot1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        std::remove("logFile.csv");
        rmdir("logFile.csv");
        rlimit saved{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        void (*savedHandler)(int) = SIG_DFL;
        switch (c.obstacle) {
            case Obstacle::Directory:
                ASSERT_EQ(mkdir("logFile.csv", 0755), 0);
                break;
            case Obstacle::FullDisk:
                ASSERT_EQ(symlink("/dev/full", "logFile.csv"), 0);
                break;
            case Obstacle::SizeLimit: {
                rlimit small = saved;
                small.rlim_cur = std::strlen(kHeader) + 2 * line.size() + line.size() / 2;
                // Beyond the limit a write fails with EFBIG instead of raising SIGXFSZ.
                savedHandler = std::signal(SIGXFSZ, SIG_IGN);
                ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
                break;
            }
        }
        enableDebugToFile();
        EXPECT_EQ(printToFileFlag, c.on ? 1 : 0);
        numRobotsToControl = 2;
        for (int cycle = 0; cycle < 3 && c.on; ++cycle) {
            printDebugToFile();
        }
        disableDebugToFile();
        // Before anything is captured: the limit holds for the capture's file as well.
        if (c.obstacle == Obstacle::SizeLimit) {
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
            std::signal(SIGXFSZ, savedHandler);
        }
        statusScreenChanged();
        const std::vector<std::string> block =
            splitLines(captureStdout([] { printOnTerminal(0); }));
        EXPECT_EQ(printToFileFlag, 0);
        EXPECT_EQ(logFile, nullptr);

        ASSERT_EQ(block.size(), 5u);
        EXPECT_EQ(block[3], "q=quit, space=reinit");
        EXPECT_EQ(block[4].size(), 79u);
        EXPECT_EQ(block[4].substr(0, block[4].find_last_not_of(' ') + 1), c.notice);
        ASSERT_NE(traceTroubleAtExit(), nullptr);
        EXPECT_STREQ(traceTroubleAtExit(), c.atExit);
        if (c.obstacle == Obstacle::SizeLimit) {
            EXPECT_EQ(fileText("logFile.csv"), c.file);
        }
        // Redrawn after other output, the block still says it.
        statusScreenChanged();
        const std::vector<std::string> again =
            splitLines(captureStdout([] { printOnTerminal(0); }));
        EXPECT_EQ(again, block);
    }
    std::remove("logFile.csv");

    // A trace that then goes well clears it.
    enableDebugToFile();
    printDebugToFile();
    disableDebugToFile();
    EXPECT_EQ(traceTroubleAtExit(), nullptr);
    statusScreenChanged();
    EXPECT_EQ(splitLines(captureStdout([] { printOnTerminal(0); })).size(), 4u);
}

// PARTICLE sentences the tracking client rejected are counted in a line of the block.
TEST_F(StatusRedrawTest, RejectedTrackerSentencesAreCountedInTheBlock) {
    trackerClient.mRejectedParticles = 0;
    statusScreenChanged();
    EXPECT_EQ(splitLines(captureStdout([] { printOnTerminal(0); })).size(), 4u);
    trackerClient.mRejectedParticles = 12;
    const std::vector<std::string> block = splitLines(captureStdout([] { printOnTerminal(0); }));
    ASSERT_EQ(block.size(), 5u);
    EXPECT_EQ(block[4].substr(0, block[4].find_last_not_of(' ') + 1),
              "tracker: 12 PARTICLE sentences rejected (bad id, or position not in the image)");
}

}  // namespace
