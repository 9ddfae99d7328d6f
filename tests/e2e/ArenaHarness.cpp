// The arena-sim process, the tracker tap and the ground-truth reader; see the header.
#include "tests/e2e/ArenaHarness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// arena-sim announces its ports and robots within this time, also on a loaded machine.
constexpr double kStartUpTimeoutS = 20.0;  // [s]
// It ends within this time of SIGTERM.
constexpr double kStopTimeoutS = 20.0;  // [s]

Clock::time_point deadlineIn(double seconds) {
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

int msUntil(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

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

ArenaProcess::ArenaProcess(const std::vector<std::string>& extraArgs, std::string truthPath)
    : truthPath_(std::move(truthPath)) {
    std::vector<std::string> args = {ARENA_SIM_PATH, "--ground-truth", truthPath_};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    outFd_ = out[0];
    if (spawned != 0) {
        pid_ = -1;
        error_ = std::string("cannot start ") + ARENA_SIM_PATH + ": " + std::strerror(spawned);
        return;
    }

    const auto deadline = deadlineIn(kStartUpTimeoutS);
    while (!parseStartUp()) {
        if (Clock::now() >= deadline) {
            error_ =
                "arena-sim did not announce its ports and robots in time; it printed:\n" + output_;
            return;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            readOutput(0);
            error_ = "arena-sim ended at start; it printed:\n" + output_;
            return;
        }
        readOutput(msUntil(deadline));
    }
}

ArenaProcess::~ArenaProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) {
        close(outFd_);
    }
}

void ArenaProcess::readOutput(int timeoutMs) {
    pollfd p{outFd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) {
        return;
    }
    char buffer[4096];
    const ssize_t n = read(outFd_, buffer, sizeof buffer);
    if (n > 0) {
        output_.append(buffer, static_cast<size_t>(n));
    }
}

// The start-up lines:
//   arena-sim: tracker on 127.0.0.1:3000 (TCP), robot link on 127.0.0.1:3001 (UDP)
//   arena-sim: 5 robot(s), seed 1; Ctrl-C ends the run
//   robot 1 (particle 3): x=20.00 cm y=25.00 cm (106.67 px, 133.33 px) heading=...
bool ArenaProcess::parseStartUp() {
    std::istringstream in(output_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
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
        if (std::sscanf(line.c_str(), "robot %d (particle %d): x=%lf cm y=%lf cm (%lf px, %lf px)",
                        &r.address, &r.particle, &xCm, &yCm, &r.xPx, &r.yPx) == 6) {
            robots.push_back(r);
        }
    }
    if (trackerPort_ == 0 || linkPort_ == 0 || count == 0 || robots.size() < count) {
        return false;
    }
    robots_ = robots;
    return true;
}

bool ArenaProcess::stop() {
    if (pid_ <= 0) {
        return false;
    }
    kill(pid_, SIGTERM);
    const auto deadline = deadlineIn(kStopTimeoutS);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
        if (Clock::now() >= deadline) {
            return false;
        }
        readOutput(10);
    }
    pid_ = -1;
    for (size_t before = 0; before != output_.size();) {
        before = output_.size();
        readOutput(0);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<TruthRow> ArenaProcess::groundTruth() const {
    std::vector<TruthRow> rows;
    std::ifstream in(truthPath_);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        TruthRow r;
        if (std::sscanf(line.c_str(), "%lf,%u,%d,%d,%lf,%lf,%lf,%lf,%lf,%d,%d,%lf,%lf", &r.time,
                        &r.frame, &r.address, &r.particle, &r.xCm, &r.yCm, &r.xPx, &r.yPx,
                        &r.heading, &r.leftCmd, &r.rightCmd, &r.leftWheel, &r.rightWheel) == 13) {
            rows.push_back(r);
        }
    }
    return rows;
}

TrackerTap::TrackerTap(int port) {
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

TerminalProgram::TerminalProgram(const std::string& path, const std::string& dir,
                                 const std::vector<std::string>& extraEnv,
                                 const std::vector<std::string>& args) {
    std::vector<std::string> env = extraEnv;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const std::string& x : extraEnv) {
            const size_t nameEnd = x.find('=') + 1;
            replaced = replaced || entry.compare(0, nameEnd, x, 0, nameEnd) == 0;
        }
        if (!replaced) {
            env.push_back(entry);
        }
    }
    std::vector<char*> envp;
    for (std::string& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<char*> argv = {const_cast<char*>(path.c_str())};
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);

    winsize size{};
    size.ws_row = 40;
    size.ws_col = 100;
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
        if (chdir(dir.c_str()) == 0) {
            execve(argv[0], argv.data(), envp.data());
        }
        _exit(127);
    }
    if (pid_ > 0) {
        // Before the program has had a chance to change it.
        tcgetattr(master_, &initialMode_);
    }
}

TerminalProgram::~TerminalProgram() {
    if (pid_ > 0 && !exited_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) {
        close(master_);
    }
}

termios TerminalProgram::mode() const {
    termios t{};
    tcgetattr(master_, &t);
    return t;
}

void TerminalProgram::readAvailable() {
    char buffer[4096];
    for (;;) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) {
            return;
        }
        const ssize_t n = read(master_, buffer, sizeof buffer);
        if (n <= 0) {
            return;  // the program has gone and the terminal with it
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] != '\r') {
                output_ += buffer[i];
            }
        }
    }
}

bool TerminalProgram::type(const std::string& keys) {
    return write(master_, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
}

bool TerminalProgram::stopped() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state follows the command name, which is in parentheses.
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T';
}

bool TerminalProgram::exited(int* status) {
    if (!exited_ && waitpid(pid_, &status_, WNOHANG) == pid_) {
        exited_ = true;
    }
    *status = status_;
    return exited_;
}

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
        pollfd fds[] = {{posctl_->fd(), POLLIN, 0}, {tap_ ? tap_->fd() : -1, POLLIN, 0}};
        poll(fds, tap_ && !tap_->closed() ? 2 : 1,
             static_cast<int>(std::min(left * 1000.0, 50.0)) + 1);
    }
}

bool PosctlOnArenaTest::waitForText(const std::string& text, size_t from, double timeoutS,
                                    size_t* at) {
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
    const unsigned until = tap_->frame() + frames;
    return pumpUntil([&] { return tap_->frame() >= until; }, kPromptTimeoutS);
}

bool PosctlOnArenaTest::waitForExit(int* status, double timeoutS) {
    return pumpUntil([&] { return posctl_->exited(status); }, timeoutS);
}
