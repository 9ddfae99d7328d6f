// A measuring driver for arena-sim: the position controller and the robot-library stand-in in
// one process, for many robots and scripted targets. It answers the controller's target prompts
// itself (random targets 100..400 px away, inside the image), runs the control loop as posctl's
// main program does without the status block, samples its own peak resident size, and times
// each target from the answer to arrival, and counts every robot's arrivals, so that a run whose
// robots stopped making progress shows it. With one --address it runs posctl's whole start-up;
// with --binding it binds robots from the arena's own particle list, since spinning 100 robots
// one at a time takes over three minutes. With --view it serves the live view as posctl --view
// does, so the reaction latency can be measured with pages open.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/LiveView.h"
#include "app/TimeSlice.h"
#include "console/ConsoleInput.h"
#include "console/StopSignals.h"
#include "control/PositionController.h"
#include "control/TrackerInput.h"
#include "robot/RobotBody.h"
#include "robot/RobotCommunication.h"
#include "sim/ArenaConfig.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kMinTargetPx = 100.0;   // [px]
constexpr double kMaxTargetPx = 400.0;   // [px]
constexpr double kImageMarginPx = 40.0;  // [px] targets stay this far inside the image
constexpr ULONGLONG kSettleMs = 500;     // [ms] listening for every particle's position

struct Options {
    std::vector<int> addresses;  // slot order: particle id order with --binding
    bool bindFromArena = false;
    double seconds = 10.0;  // [s] run length after start-up
    int targets = 0;        // stop after this many targets; 0: run for seconds
    unsigned seed = 1;
    std::string report;      // key=value summary; stderr when empty
    std::string targetsCsv;  // one row per target
    int viewPort = 0;        // --view: the live view on this port; 0: none
    int realtime = 0;        // --realtime: the control loop's real-time priority; 0: none
    std::string viewUrl;     // --view-url: the file its address (token included) is written to
    // The arena as arena-sim runs it without options: camera scale, image size, wheel speeds.
    ArenaConfig arena = defaultArenaConfig();
};

// [px/cm] the arena's camera scale; the image spans the whole arena.
double pxPerCm(const Options& o) {
    return o.arena.imageWidth / o.arena.arenaWidth;
}

std::vector<int> parseList(const char* text) {
    std::vector<int> out;
    for (const char* p = text; *p != '\0';) {
        char* end = nullptr;
        out.push_back(static_cast<int>(std::strtol(p, &end, 10)));
        p = *end == ',' ? end + 1 : end;
        if (end == p && *p != '\0') {
            break;
        }
    }
    return out;
}

bool parse(int argc, char** argv, Options* o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        const char* v = argv[i + 1];
        if (k == "--address") {
            o->addresses = {std::atoi(v)};
        } else if (k == "--binding") {
            o->addresses = parseList(v);
            o->bindFromArena = true;
        } else if (k == "--seconds") {
            o->seconds = std::atof(v);
        } else if (k == "--targets") {
            o->targets = std::atoi(v);
        } else if (k == "--seed") {
            o->seed = static_cast<unsigned>(std::atoi(v));
        } else if (k == "--tracker-port") {
            trackerPort = std::atoi(v);
        } else if (k == "--report") {
            o->report = v;
        } else if (k == "--targets-csv") {
            o->targetsCsv = v;
        } else if (k == "--view") {
            o->viewPort = std::atoi(v);
        } else if (k == "--view-url") {
            o->viewUrl = v;
        } else if (k == "--realtime") {
            o->realtime = std::atoi(v);
        } else {
            return false;
        }
    }
    return !o->addresses.empty() && o->addresses.size() <= static_cast<size_t>(kMaxRobots);
}

// ---- Answers to the target prompts ----

// Reads what the controller prints (its stdout is a pipe) and answers each "target X/Y for
// robot A: " prompt through the answer pipe. The main thread is blocked in the prompt's read
// while an answer is chosen, so the tables read here do not change under it.
class Answerer {
  public:
    Answerer(int promptFd, int answerFd, unsigned seed, const Options& o)
        : promptFd_(promptFd), answerFd_(answerFd), random_(seed), options_(o) {}

    void run() {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(promptFd_, buf, sizeof buf);
            if (n <= 0) {
                return;
            }
            text_.append(buf, static_cast<size_t>(n));
            answerPrompts();
            // Only a prompt cut in half needs to be kept.
            if (text_.size() > 256) {
                text_.erase(0, text_.size() - 64);
            }
        }
    }

  private:
    void answerPrompts() {
        for (;;) {
            const size_t at = text_.find("target ");
            if (at == std::string::npos) {
                return;
            }
            const size_t colon = text_.find(": ", at);
            if (colon == std::string::npos) {
                return;
            }
            char axis = 0;
            int address = 0;
            const std::string prompt = text_.substr(at, colon - at);
            text_.erase(0, colon + 2);
            if (std::sscanf(prompt.c_str(), "target %c for robot %d", &axis, &address) != 2) {
                continue;
            }
            const int slot = slotOf(address);
            char answer[32];
            if (axis == 'X') {
                chooseTarget(slot);
                std::snprintf(answer, sizeof answer, "%d\n", nextX_);
            } else {
                std::snprintf(answer, sizeof answer, "%d\n", nextY_);
            }
            if (::write(answerFd_, answer, std::strlen(answer)) < 0) {
                return;
            }
        }
    }

    static int slotOf(int address) {
        for (unsigned int i = 0; i < numRobotsToControl; ++i) {
            if (robotAddress[i] == address) {
                return static_cast<int>(i);
            }
        }
        return 0;
    }

    // From the robot's tracked position (its centre once the loop has computed one).
    void chooseTarget(int slot) {
        const int p = particleOfSlot[slot];
        double x = trackerClient.xCenter[p];
        double y = trackerClient.yCenter[p];
        if (x == 0.0 && y == 0.0) {
            x = trackerClient.xPos[p];
            y = trackerClient.yPos[p];
        }
        std::uniform_real_distribution<double> distance(kMinTargetPx, kMaxTargetPx);
        std::uniform_real_distribution<double> angle(0.0, 2.0 * 3.141592653589793);
        for (int attempt = 0; attempt < 1000; ++attempt) {
            const double d = distance(random_);
            const double a = angle(random_);
            const double tx = x + d * std::cos(a);
            const double ty = y + d * std::sin(a);
            if (tx >= kImageMarginPx && tx <= options_.arena.imageWidth - kImageMarginPx &&
                ty >= kImageMarginPx && ty <= options_.arena.imageHeight - kImageMarginPx) {
                nextX_ = static_cast<int>(std::lround(tx));
                nextY_ = static_cast<int>(std::lround(ty));
                return;
            }
        }
        nextX_ = options_.arena.imageWidth / 2;
        nextY_ = options_.arena.imageHeight / 2;
    }

    int promptFd_;
    int answerFd_;
    std::mt19937 random_;
    const Options& options_;
    std::string text_;
    int nextX_ = 0;
    int nextY_ = 0;
};

// ---- Start-up from the arena's particle list ----

// posctl's start-up with the binding given instead of identified and the image scale known
// instead of calibrated; the rest is start-up's own finishing step.
void bindFromArena(const Options& o) {
    const int n = static_cast<int>(o.addresses.size());
    std::vector<int> addresses = o.addresses;
    if (!takeRobotList(addresses.data(), n)) {
        return;
    }
    for (unsigned int i = 0; i < numRobotsToControl; ++i) {
        turnOnBackIR(robotAddress[i]);
        disableObstacleAvoidance(robotAddress[i]);
        waitForUpdate(robotAddress[i], kWaitForUpdateUs);
    }
    setRobotAddresses(robotAddress, n);
    // Positions of every particle before the first targets are chosen.
    listenToTracker(kSettleMs, [] {});
    robotDiamPixels = kRobotDiameterCm * pxPerCm(o);
    pixelToCm = 1.0 / pxPerCm(o);
    finishStartup();
}

long statusKb(const char* field) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) {
        return -1;
    }
    char line[256];
    long kb = -1;
    const size_t len = std::strlen(field);
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, field, len) == 0) {
            kb = std::atol(line + len + 1);
        }
    }
    std::fclose(f);
    return kb;
}

struct Target {
    double distancePx = 0.0;       // [px] centre to target at the answer
    double seconds = -1.0;         // [s] answer to arrival; -1 never arrived
    double straightSeconds = 0.0;  // [s] straight to the arrival circle at top speed
    double rampSeconds = 0.0;      // [s] straight to it at the law's speed for each distance
};

// The law drives straight ahead at desiredSpeed + baseSpeed wheel units, desiredSpeed ramping
// from baseSpeed at the target to maxSpeed at highSpeedThr [px]. This is the time to drive
// straight from distancePx to the arrival circle at that speed, summed in 1 px steps.
double rampSeconds(double distancePx, const Options& o) {
    double seconds = 0.0;
    for (double d = targetDistThr; d < distancePx; d += 1.0) {
        const double desired =
            std::min<double>(maxSpeed, std::max<double>(baseSpeed, baseSpeed + d * speedFactor));
        const double pxPerSecond = (desired + baseSpeed) * o.arena.speedPerUnit * pxPerCm(o);
        seconds += std::min(1.0, distancePx - d) / pxPerSecond;
    }
    return seconds;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return 0.0;
    }
    std::sort(v.begin(), v.end());
    const double rank = std::ceil(p / 100.0 * static_cast<double>(v.size()));
    return v[static_cast<size_t>(std::max(1.0, rank)) - 1];
}

// ---- The run ----

struct Run {
    std::vector<Target> targets;  // of slot 0, in the order asked
    bool lastOpen = true;         // the last target had not been reached when the run ended
    long hwmEarlyKb = -1;         // [kB] peak resident size 2 s into the run
    long arrivals = 0;            // targets reached by any robot: the fleet's progress
    double lastArrivalS = -1.0;   // [s] into the run; -1 none
};

// posctl's control loop without the status block, sleeping after a pass without tracker bytes as
// posctl does, until the time or the target count is up or a stop signal arrives; times every
// target of slot 0 from its answer to arrival.
Run runControlLoop(const Options& o) {
    // Straight-line time: from the centre to the arrival circle at the top speed of the law.
    const double topSpeedPx = (maxSpeed + baseSpeed) * o.arena.speedPerUnit * pxPerCm(o);  // [px/s]
    Run run;
    // The first target was answered in start-up, just before the loop.
    run.targets.resize(1);
    bool distancePending = true;  // the distance comes from the first pass that has bytes
    const Clock::time_point start = Clock::now();
    Clock::time_point answeredAt = start;
    ULONGLONG period = nextStepTime64;
    Clock::time_point nextSample = start;
    std::vector<bool> reachedBefore(kMaxRobots, false);  // per slot, after the last pass
    while (!consoleStopRequested()) {
        positionControlExec();
        liveViewPass();
        const Clock::time_point now = Clock::now();
        // A pass that asked for new targets started a new target period.
        if (nextStepTime64 != period) {
            period = nextStepTime64;
            run.targets.emplace_back();
            run.lastOpen = true;
            distancePending = true;
            answeredAt = now;
        }
        if (distancePending && recv_size > 0) {
            Target& t = run.targets.back();
            t.distancePx = distToTarget[0];
            t.straightSeconds = std::max(0.0, t.distancePx - targetDistThr) / topSpeedPx;
            t.rampSeconds = rampSeconds(t.distancePx, o);
            distancePending = false;
        }
        for (unsigned int i = 0; i < numRobotsToControl; ++i) {
            if (targetReached[i] == 1 && !reachedBefore[i]) {
                ++run.arrivals;
                run.lastArrivalS = std::chrono::duration<double>(now - start).count();
            }
            reachedBefore[i] = targetReached[i] == 1;
        }
        if (run.lastOpen && targetReached[0] == 1) {
            run.targets.back().seconds = std::chrono::duration<double>(now - answeredAt).count();
            run.lastOpen = false;
        }
        if (now >= nextSample) {
            if (run.hwmEarlyKb < 0 && now - start >= std::chrono::seconds(2)) {
                run.hwmEarlyKb = statusKb("VmHWM:");
            }
            nextSample = now + std::chrono::milliseconds(250);
        }
        const double elapsed = std::chrono::duration<double>(now - start).count();
        // With a target count the run ends when the one past the last is asked for.
        if (o.targets > 0 ? static_cast<int>(run.targets.size()) > o.targets
                          : elapsed >= o.seconds) {
            break;
        }
        if (recv_size < 1) {
            waitForNextPass();
        }
    }
    // The one past the last was only just asked for; a timed run's last was cut short.
    if (o.targets > 0 && static_cast<int>(run.targets.size()) > o.targets) {
        run.targets.resize(static_cast<size_t>(o.targets));
    } else if (o.targets == 0 && run.lastOpen && run.targets.size() > 1) {
        run.targets.pop_back();
    }
    return run;
}

// The key=value summary: robots, peak resident sizes, targets reached and the arrival ratios.
void writeReport(const Options& o, const Run& run, long hwmEndKb) {
    std::vector<double> ratios;
    std::vector<double> rampRatios;
    int reached = 0;
    for (const Target& t : run.targets) {
        if (t.seconds >= 0.0) {
            ++reached;
            if (t.straightSeconds > 0.0) {
                ratios.push_back(t.seconds / t.straightSeconds);
                rampRatios.push_back(t.seconds / t.rampSeconds);
            }
        }
    }
    std::FILE* report = o.report.empty() ? stderr : std::fopen(o.report.c_str(), "w");
    if (report == nullptr) {
        report = stderr;
    }
    std::fprintf(report, "robots=%zu\nvmhwm_kb_at_2s=%ld\nvmhwm_kb_end=%ld\n", o.addresses.size(),
                 run.hwmEarlyKb, hwmEndKb);
    std::fprintf(report, "targets=%zu\nreached=%d\nratio_median=%.3f\nratio_p90=%.3f\n",
                 run.targets.size(), reached, percentile(ratios, 50), percentile(ratios, 90));
    std::fprintf(report, "ramp_ratio_median=%.3f\nramp_ratio_p90=%.3f\n",
                 percentile(rampRatios, 50), percentile(rampRatios, 90));
    std::fprintf(report, "arrivals=%ld\nlast_arrival_s=%.1f\n", run.arrivals, run.lastArrivalS);
    if (report != stderr) {
        std::fclose(report);
    }
}

// One row per target: its distance, its time and the two straight-ahead times it is divided by.
void writeTargetsCsv(const Options& o, const std::vector<Target>& targets) {
    if (o.targetsCsv.empty()) {
        return;
    }
    std::FILE* csv = std::fopen(o.targetsCsv.c_str(), "w");
    if (csv == nullptr) {
        return;
    }
    std::fprintf(csv, "target,distance_px,seconds,straight_seconds,ramp_seconds,ratio\n");
    for (size_t i = 0; i < targets.size(); ++i) {
        const Target& t = targets[i];
        std::fprintf(
            csv, "%zu,%.1f,%.3f,%.3f,%.3f,%.3f\n", i + 1, t.distancePx, t.seconds,
            t.straightSeconds, t.rampSeconds,
            t.seconds >= 0 && t.straightSeconds > 0 ? t.seconds / t.straightSeconds : -1.0);
    }
    std::fclose(csv);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, &o)) {
        std::fprintf(stderr,
                     "usage: posctl_bench_driver (--address A | --binding A0,A1,...) "
                     "[--seconds S] [--targets N] [--seed N] [--tracker-port P] [--report FILE] "
                     "[--targets-csv FILE] [--view PORT --view-url FILE] [--realtime PRIO]\n");
        return 2;
    }
    consoleInstallSignalHandlers();
    // The controller's output goes to the answerer, its input comes from it.
    int prompts[2];
    int answers[2];
    if (::pipe(prompts) != 0 || ::pipe(answers) != 0) {
        return 1;
    }
    std::fflush(stdout);
    ::dup2(prompts[1], 1);
    ::close(prompts[1]);
    setConsoleInputForTesting(answers[0]);
    Answerer answerer(prompts[0], answers[1], o.seed, o);
    std::thread answering([&] { answerer.run(); });

    const int n = static_cast<int>(o.addresses.size());
    // As posctl does: after the live view's threads, before the robot library's.
    if (o.viewPort != 0 && !liveViewStart("127.0.0.1", o.viewPort, o.addresses, 0)) {
        return 1;
    }
    requestShortTimeSlice();
    std::string refused;
    if (o.realtime > 0 && !requestRealtimePriority(o.realtime, &refused)) {
        std::fprintf(stderr, "posctl_bench_driver: %s\n", refused.c_str());
        return 1;
    }
    startCommunication(o.addresses.data(), n);
    if (o.bindFromArena) {
        bindFromArena(o);
    } else {
        startPositionController(o.addresses.data(), n);
    }
    if (o.viewPort != 0) {
        if (std::FILE* f = std::fopen(o.viewUrl.c_str(), "w")) {
            std::fprintf(f, "%s\n", liveViewUrl().c_str());
            std::fclose(f);
        }
    }
    const Run run = runControlLoop(o);
    liveViewStop();
    for (unsigned int i = 0; i < numRobotsToControl; ++i) {
        setLeftSpeed(robotAddress[i], 0);
        setRightSpeed(robotAddress[i], 0);
        waitForUpdate(robotAddress[i], kWaitForUpdateUs);
    }
    stopCommunication();
    stopPositionController();
    writeReport(o, run, statusKb("VmHWM:"));
    writeTargetsCsv(o, run.targets);

    ::close(1);
    ::close(answers[1]);
    answering.join();
    return 0;
}
