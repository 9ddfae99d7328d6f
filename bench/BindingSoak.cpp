// A long run of the binding check, faster than real time: posctl's controller drives N robots of
// arena-sim's world model in the same process (the tracker's frames through a socket pair, the
// robot library acting on the world directly, the wall clock following simulated time), the
// targets answered at random, and the binding check watches every robot as the controller will:
// its wheel speeds against its blob. Reports the check's false alarms and how close the clean
// windows came to the tolerance; with --swap-at, the tracker swaps the blob ids of two driving
// robots then, and the report says how soon each of the two was found suspect.
//
// The controller's own rebinding after five missed targets is kept out (its spin would wait on
// a clock that only this loop moves): the miss counts are cleared after every frame.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/InProcessRobotLink.h"
#include "console/ConsoleInput.h"
#include "control/BindingCheck.h"
#include "control/PositionController.h"
#include "control/TrackerInput.h"
#include "robot/RobotBody.h"
#include "robot/RobotCommunication.h"
#include "sim/Arena.h"
#include "sim/ArenaConfig.h"
#include "sim/SimRandom.h"
#include "sim/TrackerFrames.h"
#include "tracker/NetworkConnection.h"

namespace {

constexpr std::int64_t kClockStartMs = 1704067200000;  // 2024-01-01 UTC
constexpr unsigned kContactReading = 799;              // the controller's own obstacle threshold
constexpr double kImageMarginPx = 40.0;  // [px] targets stay this far inside the image
constexpr double kSwapWatchS = 5.0;      // [s] a swap not found by then counts as missed

struct Options {
    int robots = 8;
    double seconds = 1800.0;  // [s] simulated
    double noisePx = 1.0;
    double dropRate = 0.05;
    double frameRate = 30.0;
    unsigned long long seed = 1;
    double swapAt = -1.0;     // [s]; negative: no swap
    double linkDelayS = 0.0;  // [s] from a command's set call to the robot
    BindingThresholds thresholds = kDefaultBindingThresholds;
};

const Arena* world = nullptr;

std::int64_t simulatedClock() {
    return kClockStartMs + std::llround(world->time() * 1000.0);
}

bool parse(int argc, char** argv, Options* o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        const double v = std::atof(argv[i + 1]);
        if (k == "--robots") {
            o->robots = static_cast<int>(v);
        } else if (k == "--seconds") {
            o->seconds = v;
        } else if (k == "--position-noise") {
            o->noisePx = v;
        } else if (k == "--drop-rate") {
            o->dropRate = v;
        } else if (k == "--frame-rate") {
            o->frameRate = v;
        } else if (k == "--seed") {
            o->seed = std::strtoull(argv[i + 1], nullptr, 10);
        } else if (k == "--link-delay-ms") {
            o->linkDelayS = v / 1000.0;
        } else if (k == "--swap-at") {
            o->swapAt = v;
        } else if (k == "--window") {
            o->thresholds.windowS = v;
        } else if (k == "--residual-px") {
            o->thresholds.residualPx = v;
        } else if (k == "--residual-share") {
            o->thresholds.residualShare = v;
        } else if (k == "--jump-px") {
            o->thresholds.jumpPx = v;
        } else if (k == "--jump-share") {
            o->thresholds.jumpShare = v;
        } else if (k == "--min-window") {
            o->thresholds.minWindowS = v;
        } else if (k == "--anchors") {
            o->thresholds.anchors = static_cast<int>(v);
        } else if (k == "--turn-tolerance") {
            o->thresholds.turnToleranceDeg = v;
        } else if (k == "--confirm") {
            o->thresholds.confirmS = v;
        } else {
            return false;
        }
    }
    return argc % 2 == 1 && o->robots >= 1 && o->robots <= kMaxRobots;
}

struct Alarm {
    int slot;
    double atS;
    BindingFault fault;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return 0.0;
    }
    std::sort(v.begin(), v.end());
    const size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
    return v[std::max<size_t>(rank, 1) - 1];
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, &o)) {
        std::fprintf(stderr,
                     "usage: %s [--robots N] [--seconds S] [--position-noise PX] [--drop-rate P] "
                     "[--frame-rate F] [--seed N] [--link-delay-ms MS] [--swap-at S] [--window S] "
                     "[--residual-px PX] "
                     "[--residual-share R] [--jump-px PX] [--jump-share R] [--min-window S] "
                     "[--anchors N] [--turn-tolerance DEG] [--confirm S]\n",
                     argv[0]);
        return 2;
    }
    ArenaConfig config = defaultArenaConfig();
    config.addresses.clear();
    for (int a = 1; a <= o.robots; ++a) {
        config.addresses.push_back(a);
    }
    config.seed = o.seed;
    Arena arena(config);
    if (!arena.ok()) {
        std::fprintf(stderr, "%s\n", arena.error().c_str());
        return 1;
    }
    world = &arena;
    setInProcessArena(&arena);
    setInProcessLinkDelay(o.linkDelayS);
    const double pxPerCm = config.imageWidth / config.arenaWidth;

    // The controller as start-up leaves it, bound in particle order from the world's own list.
    resetControllerState();
    setWallClockForTesting(simulatedClock);
    numRobotsToControl = static_cast<unsigned int>(o.robots);
    for (const SimRobot& r : arena.robots()) {
        robotAddress[r.particleId] = r.address;
        initAddress[r.particleId] = r.address;
        turnOnBackIR(r.address);
        disableObstacleAvoidance(r.address);
    }
    robotDiamPixels = kRobotDiameterCm * pxPerCm;
    pixelToCm = 1.0 / pxPerCm;

    int answers[2];
    int pair[2];
    if (::pipe(answers) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        std::perror("pipe");
        return 1;
    }
    ::fcntl(answers[1], F_SETFL, O_NONBLOCK);
    SimRandom targetRandom(o.seed, 101);
    auto topUp = [&] {
        int waiting = 0;
        ::ioctl(answers[0], FIONREAD, &waiting);
        // At least two rounds of answers, at most 8 bytes a coordinate.
        while (waiting < 2 * 16 * o.robots) {
            const int x = static_cast<int>(
                targetRandom.uniform(kImageMarginPx, config.imageWidth - kImageMarginPx));
            const int y = static_cast<int>(
                targetRandom.uniform(kImageMarginPx, config.imageHeight - kImageMarginPx));
            char line[32];
            const int n = std::snprintf(line, sizeof line, "%d\n%d\n", x, y);
            if (::write(answers[1], line, static_cast<size_t>(n)) != n) {
                return;
            }
            waiting += n;
        }
    };
    topUp();
    setConsoleInputForTesting(answers[0]);
    sock = pair[0];
    trackerConnected = true;

    // The controller's prompts and status go nowhere; the report goes to standard output.
    std::fflush(stdout);
    const int savedStdout = ::dup(1);
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(devNull, 1);
    finishStartup();

    const BindingModel model = {kRobotCmPerSPerUnit / pixelToCm, kRobotWheelBaseCm / pixelToCm,
                                robotDiamPixels / 2.0, kRobotMotorLagS};
    std::vector<BindingHistory> histories(static_cast<size_t>(o.robots));
    for (BindingHistory& h : histories) {
        clearBindingHistory(&h);
    }
    FrameComposer composer(LineEnd::CrLf, FrameComposer::Faults{}, o.seed);
    SimRandom noiseRandom(o.seed, 102);
    SimRandom dropRandom(o.seed, 103);
    SimRandom swapRandom(o.seed, 104);

    std::vector<Alarm> alarms;
    double drivenCm = 0.0;  // by all robots, as the world moved them
    std::vector<SimRobot> before = arena.robots();
    long targetRounds = 0;
    ULONGLONG period = nextStepTime64;
    std::vector<double> ratios;    // residual / tolerance of every clean window judged
    std::vector<double> turnGaps;  // [deg] |observed - predicted bend| of those windows
    long judged = 0;
    long deviating = 0;  // observations that may deviate
    long observations = 0;
    int swapped[2] = {-1, -1};  // particle ids whose blobs were swapped
    double foundAt[2] = {-1.0, -1.0};
    BindingFault foundAs[2] = {BindingFault::None, BindingFault::None};
    double swapGapPx = 0.0;  // [px] between the two blobs when they were swapped
    bool swapDone = false;
    double end = o.seconds;

    for (std::uint32_t frame = 1;; ++frame) {
        const double due = frame / o.frameRate;
        if (due > end) {
            break;
        }
        while (arena.time() + 1e-9 < due) {
            deliverInProcessCommands();
            arena.step();
        }
        const double t = arena.time();
        if (!swapDone && o.swapAt >= 0.0 && t >= o.swapAt) {
            // Two robots that are driving now, chosen from the seed.
            std::vector<int> driving;
            for (int i = 0; i < o.robots; ++i) {
                if (lspeed[i] != 0 || rspeed[i] != 0) {
                    driving.push_back(i);
                }
            }
            if (driving.size() >= 2) {
                const size_t a = swapRandom.below(driving.size());
                size_t b = swapRandom.below(driving.size() - 1);
                b = b >= a ? b + 1 : b;
                swapped[0] = driving[a];
                swapped[1] = driving[b];
                swapGapPx =
                    std::hypot(trackerClient.xPos[swapped[0]] - trackerClient.xPos[swapped[1]],
                               trackerClient.yPos[swapped[0]] - trackerClient.yPos[swapped[1]]);
                swapDone = true;
                end = std::min(o.seconds, t + kSwapWatchS);
            }
        }
        std::vector<Particle> particles = trackedParticles(arena, o.noisePx, &noiseRandom);
        if (swapDone) {
            for (Particle& p : particles) {
                p.id = p.id == swapped[0] ? swapped[1] : p.id == swapped[1] ? swapped[0] : p.id;
            }
            std::sort(particles.begin(), particles.end(),
                      [](const Particle& a, const Particle& b) { return a.id < b.id; });
        }
        const bool dropped = dropRandom.chance(o.dropRate);
        std::vector<bool> inFrame(static_cast<size_t>(o.robots), false);
        for (const Particle& p : particles) {
            inFrame[static_cast<size_t>(p.id)] = !dropped;
        }
        if (!dropped) {
            const std::string text = composer.compose(frame, particles);
            if (::write(pair[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
                break;
            }
            topUp();
            do {
                positionControlExec();
            } while (recv_size > 0);
        }
        for (size_t r = 0; r < before.size(); ++r) {
            drivenCm +=
                std::hypot(arena.robots()[r].x - before[r].x, arena.robots()[r].y - before[r].y);
        }
        before = arena.robots();
        if (nextStepTime64 != period) {
            period = nextStepTime64;
            ++targetRounds;
        }
        for (int i = 0; i < o.robots; ++i) {
            targetNotReachedCount[i] = 0;
            bool deviates = false;
            for (unsigned int reading : proxValue[i]) {
                deviates = deviates || reading > kContactReading;
            }
            const BindingObservation ob = {t,
                                           inFrame[static_cast<size_t>(i)],
                                           trackerClient.xPos[i],
                                           trackerClient.yPos[i],
                                           lspeed[i],
                                           rspeed[i],
                                           deviates};
            ++observations;
            deviating += deviates ? 1 : 0;
            BindingHistory& h = histories[static_cast<size_t>(i)];
            const BindingFault f = checkBinding(&h, ob, model, o.thresholds);
            const bool isSwapped = swapDone && (i == swapped[0] || i == swapped[1]);
            if (!isSwapped) {
                const BindingJudgement j = judgeBindingWindow(h, o.thresholds);
                if (j.judged) {
                    ++judged;
                    ratios.push_back(j.residualPx / j.tolerancePx);
                    if (j.turnsKnown) {
                        turnGaps.push_back(std::fabs(j.turnGapDeg));
                    }
                }
            }
            if (f == BindingFault::None) {
                continue;
            }
            clearBindingHistory(&h);
            if (isSwapped) {
                const int k = i == swapped[0] ? 0 : 1;
                if (foundAt[k] < 0.0) {
                    foundAt[k] = t - o.swapAt;
                    foundAs[k] = f;
                }
            } else {
                alarms.push_back({i, t, f});
            }
        }
        if (swapDone && foundAt[0] >= 0.0 && foundAt[1] >= 0.0) {
            break;
        }
    }

    std::fflush(stdout);
    ::dup2(savedStdout, 1);
    std::printf("robots=%d simulated_s=%.1f position_noise_px=%.2f drop_rate=%.3f seed=%llu\n",
                o.robots, arena.time(), o.noisePx, o.dropRate, o.seed);
    std::printf("target_rounds=%ld driven_m_per_robot=%.1f\n", targetRounds,
                drivenCm / 100.0 / o.robots);
    std::printf("observations=%ld may_deviate=%ld windows_judged=%ld false_alarms=%zu\n",
                observations, deviating, judged, alarms.size());
    std::printf("residual/tolerance p50=%.3f p99=%.3f p99.9=%.3f max=%.3f\n",
                percentile(ratios, 50), percentile(ratios, 99), percentile(ratios, 99.9),
                percentile(ratios, 100));
    std::printf("turn gap [deg] p50=%.1f p99=%.1f p99.9=%.1f max=%.1f\n", percentile(turnGaps, 50),
                percentile(turnGaps, 99), percentile(turnGaps, 99.9), percentile(turnGaps, 100));
    for (const Alarm& a : alarms) {
        std::printf("false_alarm slot=%d t=%.2f reason=\"%s\"\n", a.slot, a.atS,
                    bindingFaultText(a.fault));
    }
    if (o.swapAt >= 0.0) {
        if (!swapDone) {
            std::printf("swap: fewer than two robots were driving\n");
        } else {
            std::printf(
                "swap particles=%d,%d gap_px=%.0f reasons=\"%s\",\"%s\" found_after_s=%.3f,%.3f\n",
                swapped[0], swapped[1], swapGapPx, bindingFaultText(foundAs[0]),
                bindingFaultText(foundAs[1]), foundAt[0], foundAt[1]);
        }
    }
    setWallClockForTesting(nullptr);
    return 0;
}
