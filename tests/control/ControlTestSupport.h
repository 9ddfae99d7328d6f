// What the controller's tests share: a wall clock the test advances, captured standard output,
// scripted operator input, a tracker fixture that delivers exact bytes over loopback TCP, a small
// arena that reports particles sweeping while the recording robot library says their robot is
// turning, and a fixture base that starts each test from the program's starting values.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/LoopbackServer.h"
#include "tests/support/NmeaSentence.h"

// ---- Wall clock ----
// Replaces the wall clock: every read first advances it by stepMs [ms] (0 holds it still) and
// then runs the tick hook with the new time.
void installFakeClock(std::int64_t startMs, std::int64_t stepMs);
void setFakeNowMs(std::int64_t nowMs);
std::int64_t fakeNowMs();
std::int64_t fakeClockReads();
void setClockTickHook(std::function<void(std::int64_t nowMs)> hook);
// 2024-01-01 00:00:00 UTC [ms since 1970]: a start far from any wrap of the counts.
constexpr std::int64_t kClockStartMs = 1704067200000;

// ---- Standard output ----
// Everything body writes to standard output (fd 1, through stdout or not).
std::string captureStdout(const std::function<void()>& body);
// The lines of text, each with its line end(s) cut off.
std::vector<std::string> splitLines(const std::string& text);

// ---- Operator input ----
// Standard input for the console module: a pipe the test types into. end() closes it.
class ScriptedInput {
  public:
    ScriptedInput();
    ~ScriptedInput();
    void type(const std::string& text);
    void end();

  private:
    int readFd_ = -1;
    int writeFd_ = -1;
};

// ---- Tracker ----
// Sentences for it come from nmea() in tests/support/NmeaSentence.h.

// A tracker on a free loopback port. deliver() returns once the bytes can be read from the
// controller's socket, so a following receive sees them without any waiting.
class TrackerFixture {
  public:
    explicit TrackerFixture(int port = 0);
    int port() const { return server_.port(); }
    // Connects the controller's socket to the fixture, as start-up does.
    void connectController();
    void deliver(const std::string& bytes);
    LoopbackServer& server() { return server_; }

  private:
    LoopbackServer server_;
};

// ---- Arena ----
struct Point {
    double x, y;  // [px]
};

// A particle the arena reports: at rest while none of its owners turns, otherwise one point of
// its sweep per report, cycling.
struct ArenaParticle {
    int id;
    std::vector<int> owners;  // addresses of the robots whose turning moves it
    Point rest;
    std::vector<Point> sweep;
    int stillForTurns = 0;  // turns of its owners during which it stays at rest all the same
};

// Reports every particle every reportEveryMs of fake clock, one chunk per report. A robot turns
// while the last wheel speeds it was sent are not both 0.
class TurningArena {
  public:
    TurningArena(TrackerFixture& tracker, std::vector<ArenaParticle> particles,
                 int reportEveryMs = 10);
    ~TurningArena();
    // Fake-clock times [ms] at which each robot started and stopped turning.
    std::vector<std::int64_t> turnStarts(int address) const;
    std::vector<std::int64_t> turnStops(int address) const;

  private:
    void report();
    bool sweeping(const ArenaParticle& p) const;

    TrackerFixture& tracker_;
    std::vector<ArenaParticle> particles_;
    std::vector<std::size_t> sweepIndex_;
    int reportEveryMs_;
    std::set<int> turningRobots_;
    std::vector<std::pair<int, std::int64_t>> starts_, stops_;
};

// Base of the controller's test fixtures: a fresh controller (resetControllerState), a recording
// robot library that has seen no call, fresh operator input and the fake clock standing still at
// kClockStartMs; everything put back afterwards.
class ControllerTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    std::unique_ptr<ScriptedInput> input;
};
