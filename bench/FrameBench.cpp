// Frame cost on the real path: the controller with the arena-sim stand-in robot library (talking
// to a running arena-sim's robot link), its tracker stream over loopback TCP and its status block
// going to a pseudo-terminal. For 1 and for 100 robots it writes frames of moving particles and
// times posctl's loop (a pass, the redraw of the status block or, for many robots, of the fleet
// view, the two key polls) from the moment the whole frame is
// readable to the end of the first pass that finds no bytes. Blocks of frames of both robot
// counts alternate in one run; each block gives its median, and the figures are the medians of
// the blocks with their range.
// Usage: posctl_bench_frame [--repeats R] [--frames F] [--out FILE]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/QuietStdout.h"
#include "bench/TrackerStream.h"
#include "console/ConsoleInput.h"
#include "control/PositionController.h"
#include "control/TrackerInput.h"
#include "robot/RobotBody.h"
#include "robot/RobotCommunication.h"
#include "tracker/NetworkConnection.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWarmFrames = 20;
constexpr std::chrono::milliseconds kFrameGap{5};  // between frames, for the link to settle

std::int64_t fixedClock() {
    return 1'700'000'000'000;  // [ms] held still: no target period and no rate window ends
}

int bytesWaiting(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

bool writeAll(int fd, const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) {
            return false;
        }
        at += static_cast<size_t>(n);
    }
    return true;
}

// A tracker on a free loopback port.
struct Tracker {
    int listenFd = -1;
    int port = 0;
    int client = -1;

    bool open() {
        listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listenFd, 4) != 0 ||
            ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            return false;
        }
        port = ntohs(a.sin_port);
        return true;
    }
    bool accept() {
        if (client >= 0) {
            ::close(client);
        }
        client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        return client >= 0;
    }
};

// The controller as start-up leaves it for n robots at addresses 1..n bound in that order, every
// target at the image corner (639, 479), away from every particle, and the tracker connected.
bool setUp(unsigned int n, Tracker* tracker, int answerFd) {
    resetControllerState();
    setWallClockForTesting(fixedClock);
    numRobotsToControl = n;
    for (unsigned int i = 0; i < n; ++i) {
        robotAddress[i] = static_cast<int>(i) + 1;
        initAddress[i] = robotAddress[i];
    }
    setRobotAddresses(robotAddress, static_cast<int>(n));
    robotDiamPixels = 24.0;  // [px] 4.5 cm at 5.33 px/cm
    pixelToCm = kRobotDiameterCm / robotDiamPixels;
    std::string typed;
    for (unsigned int i = 0; i < n; ++i) {
        typed += "639\n479\n";
    }
    if (!writeAll(answerFd, typed)) {
        return false;
    }
    withStdoutDiscarded(finishStartup);
    statusScreenChanged();
    trackerHost = "127.0.0.1";
    trackerPort = tracker->port;
    return connectToTracker() && tracker->accept();
}

// One turn of posctl's loop after another until a pass finds no bytes; the wall time [us].
double handleFrame(const Tracker& tracker, const std::string& frame) {
    if (!writeAll(tracker.client, frame)) {
        return -1.0;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (bytesWaiting(sock) < static_cast<int>(frame.size()) && Clock::now() < deadline) {
    }
    const Clock::time_point start = Clock::now();
    for (;;) {
        positionControlExec();
        if (numRobotsToControl == 1) {
            printOnTerminal(0);
        } else {
            printFleetOnTerminal();
        }
        QKeyPressed();
        SpaceKeyPressed();
        if (recv_size < 1) {
            break;
        }
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t k = v.size() / 2;
    return v.size() % 2 == 1 ? v[k] : (v[k - 1] + v[k]) / 2.0;
}

int intOption(int argc, char** argv, const char* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) {
            return std::atoi(argv[i + 1]);
        }
    }
    return fallback;
}

const char* textOption(int argc, char** argv, const char* name, const char* fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) {
            return argv[i + 1];
        }
    }
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const int repeats = intOption(argc, argv, "--repeats", 7);
    const int frames = intOption(argc, argv, "--frames", 100);
    const char* out = textOption(argc, argv, "--out", "frame-cost.csv");

    // The status block goes to a pseudo-terminal whose other side is read all the time.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        std::fprintf(stderr, "posctl_bench_frame: no pseudo-terminal\n");
        return 1;
    }
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    std::atomic<bool> reading{true};
    // It looks at the flag between waits: the console keeps a descriptor of its own on the
    // terminal, so closing ours need not end a read.
    std::thread reader([&] {
        char sink[65536];
        while (reading) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0 && ::read(master, sink, sizeof sink) <= 0) {
                break;
            }
        }
    });
    const int savedStdout = ::dup(1);
    std::fflush(stdout);
    ::dup2(terminal, 1);

    // Keys and answers come from a pipe: nothing is typed while frames are timed.
    int input[2];
    Tracker tracker;
    if (::pipe(input) != 0 || !tracker.open()) {
        return 1;
    }
    setConsoleInputForTesting(input[0]);

    int addresses[kMaxRobots];
    for (int i = 0; i < kMaxRobots; ++i) {
        addresses[i] = i + 1;
    }
    startCommunication(addresses, kMaxRobots);

    const unsigned int counts[] = {1, 100};
    std::map<unsigned int, std::vector<double>> blocks;  // per robot count: block medians [us]
    bool ok = true;
    for (int r = 0; r < repeats && ok; ++r) {
        for (int k = 0; k < 2 && ok; ++k) {
            // Alternating which count goes first, so that neither always follows the other.
            const unsigned int n = counts[(r + k) % 2];
            ok = setUp(n, &tracker, input[1]);
            const std::vector<std::string> stream =
                framesOf(movingTrackerStream(kWarmFrames + frames, static_cast<int>(n)));
            std::vector<double> times;
            for (size_t f = 0; f < stream.size() && ok; ++f) {
                const double us = handleFrame(tracker, stream[f]);
                ok = us >= 0.0;
                if (static_cast<int>(f) >= kWarmFrames) {
                    times.push_back(us);
                }
                std::this_thread::sleep_for(kFrameGap);
            }
            if (ok) {
                blocks[n].push_back(median(times));
            }
        }
    }
    for (unsigned int i = 0; i < numRobotsToControl; ++i) {
        setLeftSpeed(robotAddress[i], 0);
        setRightSpeed(robotAddress[i], 0);
    }
    stopCommunication();
    stopPositionController();
    setWallClockForTesting(nullptr);

    std::fflush(stdout);
    ::dup2(savedStdout, 1);
    reading = false;
    reader.join();
    ::close(terminal);
    ::close(master);
    if (!ok) {
        std::fprintf(stderr, "posctl_bench_frame: a frame could not be delivered\n");
        return 1;
    }
    std::FILE* csv = std::fopen(out, "w");
    if (csv != nullptr) {
        std::fprintf(csv, "robots,median_us,min_us,max_us,blocks,frames_per_block\n");
    }
    for (const auto& [n, v] : blocks) {
        const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        std::printf("frame cost, %u robots: median %.1f us (%.1f to %.1f over %zu blocks of %d)\n",
                    n, median(v), *lo, *hi, v.size(), frames);
        if (csv != nullptr) {
            std::fprintf(csv, "%u,%.3f,%.3f,%.3f,%zu,%d\n", n, median(v), *lo, *hi, v.size(),
                         frames);
        }
    }
    if (csv != nullptr) {
        std::fclose(csv);
    }
    return 0;
}
