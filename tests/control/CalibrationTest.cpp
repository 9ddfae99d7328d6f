// Tests of the pixel-to-centimetre calibration against a scripted arena: the measured diameter
// and its result lines, the 5-pixel threshold, the choice among passing particles, and the
// repeated window when no particle passes.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "console/ConsoleInput.h"
#include "console/StopSignals.h"
#include "control/PositionController.h"
#include "tests/control/ControlTestSupport.h"
#include "tests/robot/RecordingRobotLink.h"

namespace {

const std::string kNoParticleLine =
    "no particle swept more than 5 pixels in x; turning the robots again (q quits)";

class CalibrationTest : public ControllerTest {
  protected:
    void SetUp() override {
        ControllerTest::SetUp();
        tracker.connectController();
        installFakeClock(kClockStartMs, 1);
    }

    // Slot i is particle id i, as identification leaves it.
    void robots(const std::vector<int>& addresses) {
        numRobotsToControl = static_cast<unsigned int>(addresses.size());
        for (size_t i = 0; i < addresses.size(); ++i) {
            robotAddress[i] = addresses[i];
        }
    }

    TrackerFixture tracker;
};

TEST_F(CalibrationTest, MeasuresTheDiameterFromTheFirstParticleThatSweeps) {
    struct Case {
        const char* legend;
        std::vector<int> addresses;
        std::vector<ArenaParticle> particles;
        std::string typed;
        std::vector<std::string> lines;
        double factor;    // [cm/px] result
        double diameter;  // [px] robotDiamPixels afterwards
        size_t windows;   // times the robots were set turning
    } cases[] = {
        // x 300..330, y 200..228: 4.5 cm / 30 px = 0.15 cm/px. Positions at or below 0 are
        // skipped for the minima.
        {"x 300..330 and y 200..228, with points at or below 0 in between",
         {5},
         {ArenaParticle{0, {5}, {300, 200}, {{300, 200}, {0, 0}, {330, 228}, {-4, -1}}}},
         "",
         {"delta x = 30.000000", "delta y = 28.000000", "pixel to cm factor = 0.150000"},
         0.15,
         30.0,
         1},
        // Particle 0 sweeps 20 px, particle 1 40 px: the lower id gives 4.5 / 20 = 0.225.
        {"two particles pass: the lower id wins though narrower",
         {11, 22},
         {ArenaParticle{0, {11}, {100, 100}, {{100, 100}, {120, 110}}},
          ArenaParticle{1, {22}, {400, 100}, {{400, 100}, {440, 150}}}},
         "",
         {"delta x = 20.000000", "delta y = 10.000000", "pixel to cm factor = 0.225000"},
         0.225,
         20.0,
         1},
        {"no particle passes in the first window: the robots turn again",
         {5},
         {[] {
             ArenaParticle p{0, {5}, {300, 200}, {{300, 200}, {330, 228}}};
             p.stillForTurns = 1;
             return p;
         }()},
         "",
         {kNoParticleLine, "delta x = 30.000000", "delta y = 28.000000",
          "pixel to cm factor = 0.150000"},
         0.15,
         30.0,
         2},
        // A diameter of 0 is never divided by: the window repeats until q gives up with 0.
        {"an x sweep of exactly 5 px does not pass; q gives up",
         {5},
         {ArenaParticle{0, {5}, {300, 200}, {{300, 200}, {305, 228}}}},
         "q",
         {kNoParticleLine},
         0.0,
         0.0,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        robots(c.addresses);
        robotDiamPixels = 0.0;
        recording_robot::clearCalls();
        input->type(c.typed);
        TurningArena arena(tracker, c.particles);
        double factor = -1.0;
        const std::string out = captureStdout([&] { factor = computePixelToCmFactor(); });

        EXPECT_EQ(splitLines(out), c.lines);
        EXPECT_DOUBLE_EQ(factor, c.factor);
        EXPECT_EQ(robotDiamPixels, c.diameter);
        EXPECT_EQ(recording_robot::callTexts("setLeftSpeed").size(),
                  c.windows * 2 * c.addresses.size());
    }
}

// All robots turn together for more than 2500 ms and are stopped together.
TEST_F(CalibrationTest, TurnsAllRobotsTogetherForOneWindow) {
    robots({11, 22});
    TurningArena arena(tracker, {ArenaParticle{0, {11}, {300, 200}, {{300, 200}, {330, 228}}},
                                 ArenaParticle{1, {22}, {500, 200}, {{500, 200}, {520, 210}}}});
    captureStdout([] { computePixelToCmFactor(); });

    EXPECT_EQ(recording_robot::callTexts(),
              (std::vector<std::string>{
                  "setLeftSpeed 11 -20", "setRightSpeed 11 20", "turnOnBackIR 11",
                  "waitForUpdate 11 100000", "setLeftSpeed 22 -20", "setRightSpeed 22 20",
                  "turnOnBackIR 22", "waitForUpdate 22 100000", "setLeftSpeed 11 0",
                  "setRightSpeed 11 0", "waitForUpdate 11 100000", "setLeftSpeed 22 0",
                  "setRightSpeed 22 0", "waitForUpdate 22 100000"}));
    const std::int64_t turnMs = arena.turnStops(22)[0] - arena.turnStarts(22)[0];
    EXPECT_GT(turnMs, 2500);
    EXPECT_LT(turnMs, 2510);
}

// Ctrl-C ends the window at once; with nothing measured the calibration gives up with 0 and
// leaves the diameter alone.
TEST_F(CalibrationTest, StopSignalGivesUpWithoutADiameter) {
    robots({5});
    consoleInstallSignalHandlers();
    std::raise(SIGINT);
    TurningArena arena(tracker, {ArenaParticle{0, {5}, {300, 200}, {{300, 200}, {330, 228}}}});
    double factor = -1.0;
    const std::string out = captureStdout([&] { factor = computePixelToCmFactor(); });
    EXPECT_EQ(factor, 0.0);
    EXPECT_EQ(robotDiamPixels, 0.0);
    EXPECT_EQ(splitLines(out), std::vector<std::string>{kNoParticleLine});
}

// The robot turned round the circle x 288..312, y 228..252 and came to rest straight below its
// middle: its heading for the first drive is 90 (up the image), not the direction of the last
// bit of the turn.
TEST_F(CalibrationTest, RobotAtRestGetsItsHeadingFromTheCircleItTurned) {
    robots({5});
    TurningArena arena(
        tracker,
        {ArenaParticle{
            0, {5}, {300, 252}, {{288, 240}, {300, 228}, {312, 240}, {300, 252}, {295, 251}}}});
    captureStdout([] { computePixelToCmFactor(); });
    EXPECT_NEAR(trackerClient.estOrient[0], 90.0, 1e-9);
    EXPECT_EQ(trackerClient.xPosPrev[0], 300.0);
    EXPECT_EQ(trackerClient.yPosPrev[0], 252.0);
}

}  // namespace
