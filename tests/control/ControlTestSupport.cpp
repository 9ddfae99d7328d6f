// Shared fixtures of the controller's tests; see the header. The tracker fixture waits for its
// bytes to be readable on the controller's socket, so that the controller's non-blocking polls
// see them deterministically, with the fake clock and without real waiting.
#include "tests/control/ControlTestSupport.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "console/ConsoleInput.h"
#include "console/Utility.h"
#include "control/PositionController.h"
#include "control/TrackerInput.h"
#include "tests/robot/RecordingRobotLink.h"
#include "tracker/NetworkConnection.h"

// ---- Wall clock ----

static std::int64_t clockNowMs = kClockStartMs;
static std::int64_t clockStepMs = 0;
static std::int64_t clockReads = 0;
// Stays in place until setClockTickHook replaces it; an empty function means no hook.
static std::function<void(std::int64_t)> clockTickHook;

// The time is returned after the hook has run, so a hook that calls setFakeNowMs also changes what
// this very read returns.
static std::int64_t fakeClock() {
    clockNowMs += clockStepMs;
    ++clockReads;
    if (clockTickHook) {
        clockTickHook(clockNowMs);
    }
    return clockNowMs;
}

// Leaves the tick hook as it is, so a caller that wants none must clear it as well.
void installFakeClock(std::int64_t startMs, std::int64_t stepMs) {
    clockNowMs = startMs;
    clockStepMs = stepMs;
    clockReads = 0;
    setWallClockForTesting(fakeClock);
}

void setFakeNowMs(std::int64_t nowMs) {
    clockNowMs = nowMs;
}
std::int64_t fakeNowMs() {
    return clockNowMs;
}
std::int64_t fakeClockReads() {
    return clockReads;
}
void setClockTickHook(std::function<void(std::int64_t)> hook) {
    clockTickHook = std::move(hook);
}

// ---- Standard output ----

std::string captureStdout(const std::function<void()>& body) {
    // Text buffered before the call must go to the real output now, or it would end up in the
    // capture.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    FILE* sink = std::tmpfile();
    // Redirects the descriptor rather than the stream, so direct writes to fd 1 are caught too.
    dup2(fileno(sink), STDOUT_FILENO);
    body();
    // What body left in the stdio buffer has to reach the sink before fd 1 is switched back.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);

    std::string text;
    // fd 1 shared the sink's file offset, which now stands behind the last byte written.
    std::rewind(sink);
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, sink)) > 0;) {
        text.append(chunk, n);
    }
    std::fclose(sink);
    return text;
}

// Drops every '\r', wherever it stands. "a\r\n\nb" gives "a", "" and "b"; a final '\n' adds no
// empty line after it.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else if (c != '\r') {
            line += c;
        }
    }
    if (!line.empty()) {
        lines.push_back(line);
    }
    return lines;
}

// ---- Operator input ----

ScriptedInput::ScriptedInput() {
    int fds[2];
    // If the pipe cannot be made, both descriptors stay -1 and the first type() fails its
    // assertion.
    if (pipe2(fds, O_CLOEXEC) == 0) {
        readFd_ = fds[0];
        writeFd_ = fds[1];
    }
    setConsoleInputForTesting(readFd_);
}

ScriptedInput::~ScriptedInput() {
    // The console is pointed back at the real standard input before the pipe closes, so it never
    // holds a descriptor number that is closed or reused.
    setConsoleInputForTesting(STDIN_FILENO);
    end();
    if (readFd_ >= 0) {
        close(readFd_);
    }
}

// A failed assertion marks the test as failed but returns from this method only; the test body
// goes on.
void ScriptedInput::type(const std::string& text) {
    ASSERT_GE(writeFd_, 0);
    ASSERT_EQ(write(writeFd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Closing the write end lets the reader see end of file once it has read what was typed. The -1
// makes a second call, such as the destructor's, do nothing.
void ScriptedInput::end() {
    if (writeFd_ >= 0) {
        close(writeFd_);
        writeFd_ = -1;
    }
}

// ---- Tracker ----

TrackerFixture::TrackerFixture(int port) : server_(port) {}

// One thread can play both sides, because the system completes a connection to a listening socket
// before it is accepted.
void TrackerFixture::connectController() {
    ASSERT_TRUE(server_.ok());
    ASSERT_EQ(OpenTCPConnection(server_.port(), "127.0.0.1"), 0);
    ASSERT_TRUE(server_.acceptClient());
    trackerConnected = true;
}

// Bytes received on fd but not yet read, or -1 if fd cannot be asked, for example because it is
// closed.
static int bytesWaiting(int fd) {
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

void TrackerFixture::deliver(const std::string& bytes) {
    // Takes a connection the controller has (re)opened since the last delivery.
    server_.acceptClient(0);
    // Unread bytes of earlier deliveries count too: with 40 waiting and 60 sent, the loop below
    // waits for 100. Nothing else may read the socket meanwhile.
    const int before = bytesWaiting(sock);
    if (before < 0 || !server_.send(bytes)) {
        return;
    }
    // Uses the real steady clock, since the fake one does not move by itself; the limit keeps a
    // lost connection from hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (bytesWaiting(sock) < before + static_cast<int>(bytes.size()) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
}

// ---- Arena ----

TurningArena::TurningArena(TrackerFixture& tracker, std::vector<ArenaParticle> particles,
                           int reportEveryMs)
    : tracker_(tracker),
      particles_(std::move(particles)),
      sweepIndex_(particles_.size(), 0),
      reportEveryMs_(reportEveryMs) {
    // Last speeds sent per address, left then right. The map is shared so that copies of the hook
    // work on the same speeds; a new address starts at 0, 0.
    auto speeds = std::make_shared<std::map<int, std::pair<long long, long long>>>();
    recording_robot::setCallHook([this, speeds](const recording_robot::RobotCall& call) {
        if (call.name != "setLeftSpeed" && call.name != "setRightSpeed") {
            return;
        }
        auto& wheels = (*speeds)[call.address];
        (call.name == "setLeftSpeed" ? wheels.first : wheels.second) = call.args[0];
        // Only a change between turning and standing is recorded. Left 20 and then right -20 is
        // one start, at the first call; left 0 while right is still -20 is no stop.
        const bool nowTurning = wheels.first != 0 || wheels.second != 0;
        const bool wasTurning = turningRobots_.count(call.address) != 0;
        if (nowTurning && !wasTurning) {
            turningRobots_.insert(call.address);
            starts_.push_back({call.address, fakeNowMs()});
        } else if (!nowTurning && wasTurning) {
            turningRobots_.erase(call.address);
            stops_.push_back({call.address, fakeNowMs()});
        }
    });
    // Reports happen only on a clock read that lands on a multiple of the period. With a period of
    // 10 and steps of 4 from 0, the reads 4, 8, 12 and 16 report nothing and 20 does. A clock held
    // still on a multiple reports at every read.
    setClockTickHook([this](std::int64_t nowMs) {
        if (nowMs % reportEveryMs_ == 0) {
            report();
        }
    });
}

TurningArena::~TurningArena() {
    // Both hooks capture this, so they must be gone before the members are.
    setClockTickHook(nullptr);
    recording_robot::setCallHook(nullptr);
}

// A turn counts from its start, so the current one is included: with stillForTurns 1 the particle
// rests through the first turn and moves in the second. Turns of several owners are added up.
bool TurningArena::sweeping(const ArenaParticle& p) const {
    bool ownerTurning = false;
    int turnsSeen = 0;
    for (int owner : p.owners) {
        ownerTurning = ownerTurning || turningRobots_.count(owner) != 0;
        turnsSeen += static_cast<int>(turnStarts(owner).size());
    }
    return ownerTurning && turnsSeen > p.stillForTurns;
}

void TurningArena::report() {
    std::string chunk;
    for (std::size_t k = 0; k < particles_.size(); ++k) {
        const ArenaParticle& p = particles_[k];
        Point at = p.rest;
        if (sweeping(p) && !p.sweep.empty()) {
            // The index advances only while sweeping, so the next turn continues where the last
            // one stopped. Three points give 0, 1, 2, 0; the check for an empty sweep also avoids
            // a modulo by zero.
            at = p.sweep[sweepIndex_[k]++ % p.sweep.size()];
        }
        char body[128];
        // 17 significant digits let a double be read back exactly.
        std::snprintf(body, sizeof body, "PARTICLE,%d,%.17g,%.17g", p.id, at.x, at.y);
        chunk += nmea(body);
    }
    tracker_.deliver(chunk);
}

// Keeps the order in which the events were recorded.
static std::vector<std::int64_t> timesOf(const std::vector<std::pair<int, std::int64_t>>& events,
                                         int address) {
    std::vector<std::int64_t> times;
    for (const auto& e : events) {
        if (e.first == address) {
            times.push_back(e.second);
        }
    }
    return times;
}

std::vector<std::int64_t> TurningArena::turnStarts(int address) const {
    return timesOf(starts_, address);
}

std::vector<std::int64_t> TurningArena::turnStops(int address) const {
    return timesOf(stops_, address);
}

// ---- Fixture ----

void ControllerTest::SetUp() {
    resetControllerState();
    recording_robot::reset();
    input = std::make_unique<ScriptedInput>();
    installFakeClock(kClockStartMs, 0);
    setClockTickHook(nullptr);
}

void ControllerTest::TearDown() {
    // Removed first, so that no later step that reads the clock can still run a test's hook.
    setClockTickHook(nullptr);
    setWallClockForTesting(nullptr);
    recording_robot::reset();
    disableDebugToFile();
    CloseTCPConnection();
    trackerConnected = false;
    input.reset();
}
