// Support for tests against a real arena-sim process: spawns it, learns its ports and each
// robot's particle id from its start-up lines, follows its tracker stream as one more client to
// know which frame is current (the ground truth's frame column), and reads the ground-truth CSV
// once the arena has stopped (the file is complete only then); runs posctl on a pseudo-terminal
// as an operator does. Every wait has a deadline, so a broken run fails instead of hanging.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/ChildProgram.h"

// The arena as the tests run it (arena-sim's defaults: a 120 x 90 cm arena filling a 640 x 480
// px image, robots 4.5 cm across) and the controller's arrival distance.
constexpr double kPxPerCm = 640.0 / 120.0;                       // [px/cm] 5.33, both axes
constexpr double kRobotDiameterCm = 4.5;                         // [cm]
constexpr double kTrueDiameterPx = kRobotDiameterCm * kPxPerCm;  // [px] 24
constexpr double kArrivalPx = 55.0;                              // [px]
constexpr double kNoisePx = 0.3;  // [px] sigma of each reported coordinate, as the tests set it
// The controller judges arrival by its estimate of the centre: the tracked rear light moved one
// radius along the estimated heading. The light's noise (3 sigma in both axes: 0.9 x 1.41 =
// 1.3 px) and the heading estimate's lag through the last curve (up to about 14 deg, 3 px at the
// 12 px radius) put that estimate a few pixels off the true centre.
constexpr double kEstimateSlackPx = 3.0 * kNoisePx * 1.41421356 + 3.0;  // [px] 4.3

// One row of the ground truth: one robot at one frame.
struct TruthRow {
    double time = 0.0;  // [s] simulated
    unsigned frame = 0;
    int address = 0;
    int particle = 0;
    double xCm = 0.0, yCm = 0.0;               // [cm] true centre
    double xPx = 0.0, yPx = 0.0;               // [px] true centre
    double heading = 0.0;                      // [deg]
    int leftCmd = 0, rightCmd = 0;             // [wheel units] as commanded
    double leftWheel = 0.0, rightWheel = 0.0;  // [wheel units] present speed, after the lag
};

// A robot as arena-sim announces it at start.
struct ArenaRobot {
    int address = 0;
    int particle = 0;
    double xPx = 0.0, yPx = 0.0;  // [px] start centre
};

// The row of the robot at address in frame, or nullptr.
const TruthRow* truthAt(const std::vector<TruthRow>& rows, unsigned frame, int address);
// [px] from the row's true centre to (x, y).
double distancePx(const TruthRow& row, double x, double y);

class ArenaProcess {
  public:
    // Starts arena-sim with extraArgs, writing the ground truth to truthPath, and waits until it
    // has announced its ports and robots (it listens by then). error() says what went wrong.
    ArenaProcess(const std::vector<std::string>& extraArgs, std::string truthPath);
    ArenaProcess(const ArenaProcess&) = delete;
    ArenaProcess& operator=(const ArenaProcess&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    int trackerPort() const { return trackerPort_; }
    int linkPort() const { return linkPort_; }
    const std::vector<ArenaRobot>& robots() const { return robots_; }

    // Ends the run with SIGTERM and waits for a clean exit; then the ground truth is complete.
    bool stop();
    // Everything it printed so far.
    const std::string& output() const { return program_.output(); }
    // The ground truth, read from the file; complete after stop().
    std::vector<TruthRow> groundTruth() const;

  private:
    bool parseStartUp();

    std::string truthPath_;
    ChildProgram program_;
    std::string error_;
    int trackerPort_ = 0;
    int linkPort_ = 0;
    std::vector<ArenaRobot> robots_;
};

// One more client of the tracker stream. It only counts frames: the latest FRAMENUMBER seen.
class TrackerTap {
  public:
    explicit TrackerTap(int port);
    ~TrackerTap();
    TrackerTap(const TrackerTap&) = delete;
    TrackerTap& operator=(const TrackerTap&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Takes in what has arrived, without waiting.
    void readAvailable();
    // Latest frame number seen; 0 before the first.
    unsigned frame() const { return frame_; }
    // True once the tracker has closed the connection.
    bool closed() const { return closed_; }
    // Reads until frame() has reached frame, waiting at most timeoutS [s] of wall clock.
    bool waitForFrame(unsigned frame, double timeoutS);

  private:
    int fd_ = -1;
    std::string pending_;  // an incomplete line
    unsigned frame_ = 0;
    bool closed_ = false;
};

// The program at path on a pseudo-terminal (100 x 40), as an operator runs it, in dir, with the
// variables in extraEnv replacing any of the same name; its output is gathered with the
// carriage returns taken out; args are its arguments.
std::unique_ptr<ChildProgram> startOnTerminal(const std::string& path, const std::string& dir,
                                              const std::vector<std::string>& extraEnv,
                                              const std::vector<std::string>& args = {});

// A UDP port on loopback that nobody uses at the moment of the call; 0 when none was found.
int freeUdpPort();

// A fresh directory under the test temporary directory. At the end of a test that passed it is
// removed with its files; a failed test's directory stays for a look, and its path is printed.
class ScratchDir {
  public:
    explicit ScratchDir(const std::string& stem);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // Empty when the directory could not be made.
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// What the end-to-end fixtures that run posctl on a terminal share: a scratch directory,
// arena-sim, a tap on its tracker stream and posctl, and waits that keep reading both until
// something shows or a deadline passes.
class PosctlOnArenaTest : public ::testing::Test {
  protected:
    static constexpr double kPromptTimeoutS = 30.0;  // [s] posctl asks again within 4 s
    static constexpr double kExitTimeoutS = 30.0;    // [s]

    explicit PosctlOnArenaTest(const std::string& dirStem) : dir_(dirStem) {}
    // After a failure, shows what posctl and arena-sim printed; ends posctl.
    void TearDown() override;

    // Takes in the terminal and the tap (once there is one) until done() or the deadline.
    bool pumpUntil(const std::function<bool()>& done, double timeoutS);
    // Waits for text in the output after position from; its position in *at.
    bool waitForText(const std::string& text, size_t from, double timeoutS, size_t* at = nullptr);
    // Lets frames go by on the tracker stream while posctl keeps running.
    bool waitFrames(unsigned frames);
    bool waitForExit(int* status, double timeoutS = kExitTimeoutS);

    // Declared first, so that the directory goes only after the programs writing into it.
    ScratchDir dir_;
    std::unique_ptr<ArenaProcess> arena_;
    std::unique_ptr<TrackerTap> tap_;
    std::unique_ptr<ChildProgram> posctl_;
};
