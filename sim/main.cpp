// arena-sim: plays the overhead tracker and the robots for posctl. Reads the options, prints each
// robot's start pose and particle id, runs the arena in real time until Ctrl-C, SIGTERM, SIGHUP
// or the configured duration, then prints each robot's final pose and closes its files. Listens
// on loopback only. With --replay it serves a tracker recording instead of simulating.
#include <cstdio>

#include "sim/ArenaOptions.h"
#include "sim/ArenaRunner.h"
#include "sim/StopSignals.h"
#include "sim/TrackerReplay.h"

namespace {

// The run went as asked, but the ground truth is incomplete: a run that cannot be judged is a
// failed run, as a failure to open a socket is.
constexpr int kLostGroundTruthStatus = 1;

// What the link carried over the run, per second on average and in its busiest second.
void printLinkLoad(const ArenaRunner& runner) {
    const double seconds = runner.arena().time();
    if (!(seconds > 0.0)) {
        return;
    }
    const RobotLinkServer& link = runner.link();
    std::printf("arena-sim: robot link: %llu command datagrams (%.0f/s), %llu records (%.0f/s)\n",
                static_cast<unsigned long long>(link.commandDatagrams()),
                static_cast<double>(link.commandDatagrams()) / seconds,
                static_cast<unsigned long long>(link.commandRecords()),
                static_cast<double>(link.commandRecords()) / seconds);
    std::printf("arena-sim: robot link, busiest second: %llu command datagrams, %llu records\n",
                static_cast<unsigned long long>(link.busiestSecondDatagrams()),
                static_cast<unsigned long long>(link.busiestSecondRecords()));
}

// Opens the arena, announces it, runs it until a stop signal or its duration, and reports.
int runArena(const ArenaConfig& c) {
    ArenaRunner runner(c);
    const std::string failed = runner.open();
    if (!failed.empty()) {
        std::fprintf(stderr, "arena-sim: %s\n", failed.c_str());
        return 1;
    }
    runner.setEventLog(stdout);
    installStopSignals();
    std::printf("arena-sim: tracker on 127.0.0.1:%d (TCP), robot link on 127.0.0.1:%d (UDP)\n",
                runner.trackerPort(), runner.linkPort());
    std::printf("arena-sim: %zu robot(s), seed %llu; Ctrl-C ends the run\n",
                runner.arena().robots().size(), c.seed);
    // Where each robot starts and which particle id the tracker gives it.
    std::fputs(runner.poses().c_str(), stdout);
    std::fflush(stdout);

    runner.run(gStop);

    std::printf("arena-sim: stopped after %.3f s, %u frames\n", runner.arena().time(),
                runner.frameNumber());
    std::fputs(runner.poses().c_str(), stdout);
    printLinkLoad(runner);
    std::printf("arena-sim: reaction latency: %s\n", runner.latency().summary().c_str());
    std::fflush(stdout);
    const GroundTruthFile& truth = runner.groundTruth();
    if (truth.failed()) {
        std::fprintf(stderr, "arena-sim: the ground truth %s lost %llu of its %llu lines (%s)\n",
                     truth.path().c_str(), static_cast<unsigned long long>(truth.linesLost()),
                     static_cast<unsigned long long>(truth.lines()), truth.error().c_str());
        return kLostGroundTruthStatus;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ArenaOptions options;
    const int status = readArenaOptions(argc, argv, &options);
    if (status >= 0) {
        return status;
    }
    if (!options.replay.empty()) {
        installStopSignals();
        return replayTrackerRecording(options.replay, options.config.trackerPort,
                                      options.config.duration, gStop);
    }
    return runArena(options.config);
}
