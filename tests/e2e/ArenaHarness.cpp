// The arena-sim process, the tracker tap and the ground-truth reader; see the header.
#include "tests/e2e/ArenaHarness.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using Clock = std::chrono::steady_clock;

// arena-sim announces its ports and robots within this time, also on a loaded machine, and
// ends within it of SIGTERM.
constexpr auto kArenaDeadline = std::chrono::seconds(20);

// The fractional seconds are cut to the steady clock's whole ticks, so 0.25 becomes 250 ms from
// now. A change of the system's time does not move the deadline.
Clock::time_point deadlineIn(double seconds) {
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Clamped at 0 because poll takes a negative timeout as "wait without end". Parts of a millisecond
// are dropped, so with 0.9 ms left the caller polls without blocking.
int msUntil(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// The first matching row, or nullptr when the frame has none for that robot. The pointer leads
// into rows and is valid only while that vector is alive and unchanged.
const TruthRow* truthAt(const std::vector<TruthRow>& rows, unsigned frame, int address) {
    for (const TruthRow& r : rows) {
        if (r.frame == frame && r.address == address) {
            return &r;
        }
    }
    return nullptr;
}

double distancePx(const TruthRow& row, double x, double y) {
    return std::hypot(row.xPx - x, row.yPx - y);
}

std::vector<std::string> arenaArguments(const std::vector<std::string>& extraArgs,
                                        const std::string& truthPath) {
    std::vector<std::string> args = {ARENA_SIM_PATH, "--ground-truth", truthPath};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    return args;
}

// Its errors with its output, in order.
ChildProgram::Options arenaOptions() {
    ChildProgram::Options options;
    options.errorsToOutput = true;
    options.deadline = kArenaDeadline;
    return options;
}

// Does not throw on a failed start but leaves the reason in error_. program_ is built from
// truthPath_, not from the moved-from parameter, so truthPath_ must stay declared before program_
// in the class.
ArenaProcess::ArenaProcess(const std::vector<std::string>& extraArgs, std::string truthPath)
    : truthPath_(std::move(truthPath)),
      program_(arenaArguments(extraArgs, truthPath_), arenaOptions()) {
    // It reads nothing.
    program_.closeInput();
    if (!program_.started()) {
        error_ = std::string("cannot start ") + ARENA_SIM_PATH;
        return;
    }
    // Tells the two ways the wait can succeed apart: start-up lines complete, or the process
    // ended. Parsing is tried first, so a process that announced everything and then ended still
    // counts as announced.
    bool announced = false;
    if (!program_.waitUntil([&] { return (announced = parseStartUp()) || program_.exited(); })) {
        error_ = "arena-sim did not announce its ports and robots in time; it printed:\n" +
                 program_.output();
    } else if (!announced) {
        error_ = "arena-sim ended at start with status " + std::to_string(program_.exitStatus()) +
                 "; it printed:\n" + program_.output();
    }
}

// The start-up lines:
//   arena-sim: tracker on 127.0.0.1:3000 (TCP), robot link on 127.0.0.1:3001 (UDP)
//   arena-sim: 5 robot(s), seed 1; Ctrl-C ends the run
//   robot 1 (particle 3): x=20.00 cm y=25.00 cm (106.67 px, 133.33 px) heading=...
bool ArenaProcess::parseStartUp() {
    // Called again whenever the wait checks its condition, so it parses the whole output from the
    // beginning each time instead of remembering a position.
    std::istringstream in(program_.output());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        // getline reaches the end of input only on a last line without its newline. Such a line
        // may still be growing, and a port cut from 3000 to 30 would parse, so it is left for the
        // next call.
        if (!in.eof()) {
            lines.push_back(line);
        }
    }
    size_t count = 0;
    std::vector<ArenaRobot> robots;
    for (const std::string& line : lines) {
        ArenaRobot r;
        double xCm = 0.0, yCm = 0.0;
        if (std::sscanf(line.c_str(),
                        "arena-sim: tracker on 127.0.0.1:%d (TCP), robot link on 127.0.0.1:%d",
                        &trackerPort_, &linkPort_) == 2) {
            continue;
        }
        if (std::sscanf(line.c_str(), "arena-sim: %zu robot(s)", &count) == 1) {
            continue;
        }
        // The centimetres are read only to get to the pixels. In the example above, address is 1,
        // particle 3, xPx 106.67 and yPx 133.33; the heading is not read.
        if (std::sscanf(line.c_str(), "robot %d (particle %d): x=%lf cm y=%lf cm (%lf px, %lf px)",
                        &r.address, &r.particle, &xCm, &yCm, &r.xPx, &r.yPx) == 6) {
            robots.push_back(r);
        }
    }
    // A port of 0 means its line has not been seen. With 5 robots announced and 4 robot lines so
    // far the answer is false, and robots_ is not touched until the list is complete.
    if (trackerPort_ == 0 || linkPort_ == 0 || count == 0 || robots.size() < count) {
        return false;
    }
    robots_ = robots;
    return true;
}

// True only if the process was still running and ended with status 0 after SIGTERM. One that had
// already ended gives false, whatever its status.
bool ArenaProcess::stop() {
    if (!program_.started() || program_.exited()) {
        return false;
    }
    program_.signal(SIGTERM);
    return program_.waitExit() == 0;
}

// Reads the file anew on each call, so rows written since the last call are included. A file that
// cannot be opened gives an empty vector.
std::vector<TruthRow> ArenaProcess::groundTruth() const {
    std::vector<TruthRow> rows;
    std::ifstream in(truthPath_);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        TruthRow r;
        // A line that yields fewer than 13 values, such as one cut off in the middle, is skipped.
        if (std::sscanf(line.c_str(), "%lf,%u,%d,%d,%lf,%lf,%lf,%lf,%lf,%d,%d,%lf,%lf", &r.time,
                        &r.frame, &r.address, &r.particle, &r.xCm, &r.yCm, &r.xPx, &r.yPx,
                        &r.heading, &r.leftCmd, &r.rightCmd, &r.leftWheel, &r.rightWheel) == 13) {
            rows.push_back(r);
        }
    }
    return rows;
}

TrackerTap::TrackerTap(int port) {
    // Close-on-exec keeps programs started later from inheriting the socket, which would hold the
    // connection open after the tap closes it.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

TrackerTap::~TrackerTap() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

// Takes what has arrived without blocking. Only a receive of 0 bytes marks the connection closed;
// a negative result, as when nothing is waiting, just ends the loop.
void TrackerTap::readAvailable() {
    char buffer[4096];
    for (;;) {
        const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0) {
            closed_ = true;
        }
        if (n <= 0) {
            break;
        }
        pending_.append(buffer, static_cast<size_t>(n));
    }
    // Only whole lines are parsed and the rest stays in pending_. If "$FRAMENUMBER,12" arrives
    // first and "3*" with its line end later, frame_ goes to 123 and is never 12.
    size_t start = 0;
    for (size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
        unsigned frame = 0;
        if (std::sscanf(pending_.c_str() + start, "$FRAMENUMBER,%u*", &frame) == 1) {
            frame_ = frame;
        }
    }
    pending_.erase(0, start);
}

bool TrackerTap::waitForFrame(unsigned frame, double timeoutS) {
    const auto deadline = deadlineIn(timeoutS);
    for (;;) {
        readAvailable();
        // Tested before the closed flag and the deadline, so a frame that arrived together with
        // the end of the connection still counts.
        if (frame_ >= frame) {
            return true;
        }
        if (closed_ || Clock::now() >= deadline) {
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        poll(&p, 1, msUntil(deadline));
    }
}

std::unique_ptr<ChildProgram> startOnTerminal(const std::string& path, const std::string& dir,
                                              const std::vector<std::string>& extraEnv,
                                              const std::vector<std::string>& args) {
    ChildProgram::Options options;
    options.console = ChildProgram::Console::kTerminal;
    // A terminal by default sends each line end as "\r\n"; without the carriage returns, tests can
    // search for plain "\n".
    options.dropCarriageReturns = true;
    options.env = extraEnv;
    options.cwd = dir;
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ChildProgram>(argv, options);
}

// Binding to port 0 lets the system choose a free port, which getsockname then reads back. The
// socket is closed so that the caller's program can bind the number. Returns 0 on failure.
int freeUdpPort() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
        port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
}

ScratchDir::ScratchDir(const std::string& stem) {
    std::string path = ::testing::TempDir() + stem + "-XXXXXX";
    // mkdtemp replaces the X's in place, hence the writable path. On failure path_ stays empty,
    // and the destructor then does nothing.
    if (mkdtemp(path.data()) != nullptr) {
        path_ = path;
    }
}

ScratchDir::~ScratchDir() {
    if (path_.empty()) {
        return;
    }
    if (::testing::Test::HasFailure()) {
        std::printf("kept %s\n", path_.c_str());
        return;
    }
    // The overload with an error code does not throw on a file system error; an exception leaving
    // a destructor would end the whole test program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void PosctlOnArenaTest::TearDown() {
    if (HasFailure() && posctl_) {
        std::printf("posctl printed:\n%s\n", posctl_->output().c_str());
    }
    if (HasFailure() && arena_) {
        std::printf("arena-sim printed:\n%s\n", arena_->output().c_str());
    }
    posctl_.reset();
}

// Reads both sources before asking done, and asks done before looking at the time, so a timeout of
// 0 still checks once. Reading on also keeps posctl from blocking on a full output buffer.
bool PosctlOnArenaTest::pumpUntil(const std::function<bool()>& done, double timeoutS) {
    const auto start = Clock::now();
    for (;;) {
        posctl_->readAvailable();
        if (tap_) {
            tap_->readAvailable();
        }
        if (done()) {
            return true;
        }
        const double left =
            timeoutS - std::chrono::duration<double>(Clock::now() - start).count();  // [s]
        if (left <= 0.0) {
            return false;
        }
        // A closed tap stays readable; it is not waited on any more.
        pollfd fds[] = {{posctl_->outputFd(), POLLIN, 0}, {tap_ ? tap_->fd() : -1, POLLIN, 0}};
        // At most 51 ms per wait, so conditions that no descriptor signals are checked regularly.
        // The added 1 keeps a remainder of 0.4 ms from becoming a timeout of 0 and a busy loop.
        poll(fds, tap_ && !tap_->closed() ? 2 : 1,
             static_cast<int>(std::min(left * 1000.0, 50.0)) + 1);
    }
}

bool PosctlOnArenaTest::waitForText(const std::string& text, size_t from, double timeoutS,
                                    size_t* at) {
    // Each check searches the whole output from that offset, so text that arrives in two pieces is
    // found. On a timeout the caller's position is npos.
    size_t found = std::string::npos;
    const bool ok =
        pumpUntil([&] { return (found = posctl_->output().find(text, from)) != std::string::npos; },
                  timeoutS);
    if (at != nullptr) {
        *at = found;
    }
    return ok;
}

bool PosctlOnArenaTest::waitFrames(unsigned frames) {
    // Counted from the last frame the tap has read: at frame 120, waiting for 5 ends at 125.
    // Frames already waiting in the socket count too. tap_ must be set.
    const unsigned until = tap_->frame() + frames;
    return pumpUntil([&] { return tap_->frame() >= until; }, kPromptTimeoutS);
}

// Output is still read while waiting. The status is stored on a timeout too, so it tells something
// only when the result is true.
bool PosctlOnArenaTest::waitForExit(int* status, double timeoutS) {
    const bool ended = pumpUntil([&] { return posctl_->exited(); }, timeoutS);
    *status = posctl_->exitStatus();
    return ended;
}
