// arena-sim: plays the overhead tracker and the robots for posctl. Reads the options, prints each
// robot's start pose and particle id, runs the arena in real time until Ctrl-C, SIGTERM, SIGHUP
// or the configured duration, then prints each robot's final pose and closes its files. Listens
// on loopback only. With --replay it serves a tracker recording instead of simulating.
#include <csignal>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "sim/ArenaConfig.h"
#include "sim/ArenaRunner.h"
#include "sim/StopSignals.h"
#include "sim/TrackerReplay.h"

namespace {

// "x,y,deg" in cm and degrees.
bool parsePose(const std::string& text, StartPose* pose) {
    std::istringstream in(text);
    char c1 = 0;
    char c2 = 0;
    if (!(in >> pose->x >> c1 >> pose->y >> c2 >> pose->heading) || c1 != ',' || c2 != ',') {
        return false;
    }
    in >> std::ws;
    return in.eof();
}

}  // namespace

int main(int argc, char** argv) {
    ArenaConfig c = defaultArenaConfig();
    CLI::App app{
        "arena-sim: a simulated arena that plays the overhead tracker (TCP) and the "
        "robots (UDP robot link) for posctl, on 127.0.0.1 only."};
    app.option_defaults()->always_capture_default();

    int count = 0;
    std::vector<std::string> poses;
    std::string lineEnd = "crlf";

    auto* robots = app.add_option("--robots", c.addresses, "robot addresses, comma-separated")
                       ->delimiter(',')
                       ->group("World");
    app.add_option("--count", count, "N robots at addresses 1..N (instead of --robots)")
        ->check(CLI::Range(1, 100))
        ->excludes(robots)
        ->group("World");
    app.add_option("--pose", poses,
                   "start pose x,y,heading in cm, cm, deg, once per robot in address order "
                   "(default: drawn from the seed)")
        ->group("World");
    app.add_option("--arena-width", c.arenaWidth, "arena width [cm]")->group("World");
    app.add_option("--arena-height", c.arenaHeight, "arena height [cm]")->group("World");
    app.add_option("--image-width", c.imageWidth, "camera image width [px]")->group("World");
    app.add_option("--image-height", c.imageHeight, "camera image height [px]")->group("World");
    app.add_option("--diameter", c.robotDiameter, "robot diameter [cm]")->group("World");
    app.add_option("--wheel-base", c.wheelBase, "distance between the wheels [cm]")->group("World");
    app.add_option("--speed-per-unit", c.speedPerUnit, "wheel speed per speed unit [cm/s]")
        ->group("World");
    app.add_option("--motor-lag", c.motorLag, "time constant of the wheels' response [s]")
        ->group("World");
    app.add_option("--physics-step", c.physicsStep, "physics step [s]")->group("World");
    app.add_option("--start-margin", c.startMargin, "least gap of a drawn start to the walls [cm]")
        ->group("World");

    app.add_option("--prox-range", c.proxRange, "proximity reading falls to 0 here [cm]")
        ->group("Sensors");
    app.add_option("--sensor-rate", c.sensorRate, "proximity update rate [Hz]")->group("Sensors");
    app.add_option("--odom-slip", c.odomSlip, "sigma of each wheel's relative odometry error")
        ->group("Sensors");
    app.add_option("--battery-start", c.batteryStart, "battery at start [%]")->group("Sensors");
    app.add_option("--battery-idle-drain", c.batteryIdleDrain, "battery drain standing [%/h]")
        ->group("Sensors");
    app.add_option("--battery-full-drain", c.batteryFullDrain,
                   "extra drain with both wheels at 100 units [%/h]")
        ->group("Sensors");

    app.add_option("--tracker-port", c.trackerPort, "tracker TCP port, 0 picks a free one")
        ->group("Tracker");
    app.add_option("--frame-rate", c.frameRate, "tracker frames per second")->group("Tracker");
    app.add_option("--position-noise", c.positionNoise, "gaussian sigma on positions [px]")
        ->group("Tracker");
    app.add_option("--drop-rate", c.dropRate, "share of frames not sent (0..1)")->group("Tracker");
    app.add_option("--line-end", lineEnd, "what ends a sentence: crlf, cr or none")
        ->check(CLI::IsMember({"crlf", "cr", "none"}))
        ->group("Tracker");
    app.add_option("--client-queue", c.clientQueueBytes,
                   "per-client output queue [bytes]; a full queue drops whole frames")
        ->group("Tracker");

    app.add_option("--checksum-error-rate", c.checksumErrorRate,
                   "share of sentences with a wrong checksum (0..1)")
        ->group("Faults");
    app.add_option("--garbage-rate", c.garbageRate,
                   "share of sentences preceded by stray bytes (0..1)")
        ->group("Faults");
    app.add_flag("--split-writes", c.splitWrites,
                 "cut writes at random byte boundaries (default off)")
        ->group("Faults");
    app.add_option("--stop-stream-after", c.stopStreamAfter,
                   "stop sending frames after this time, connections stay open [s]; 0 never")
        ->group("Faults");
    app.add_option("--close-after", c.closeAfter,
                   "close every tracker connection and stop listening after this time [s]; 0 never")
        ->group("Faults");

    app.add_option("--link-port", c.linkPort, "robot link UDP port, 0 picks a free one")
        ->group("Robot link");
    app.add_option("--state-rate", c.stateRate, "readings pushed to each client per second")
        ->group("Robot link");

    app.add_option("--seed", c.seed, "seed of every random draw")->group("Run");
    app.add_option("--duration", c.duration, "simulated seconds to run; 0 until a signal")
        ->group("Run");
    app.add_option("--ground-truth", c.groundTruth,
                   "CSV file for the true pose of every robot at every frame (default none)")
        ->group("Run");
    std::string replay;
    app.add_option("--replay", replay,
                   "serve this tracker-record recording on the tracker port at its original "
                   "pace instead of simulating; only --tracker-port and --duration (wall "
                   "seconds) apply (default none)")
        ->group("Run");

    CLI11_PARSE(app, argc, argv);

    if (!replay.empty()) {
        installStopSignals();
        return replayTrackerRecording(replay, c.trackerPort, c.duration, gStop);
    }

    if (count > 0) {
        c.addresses.clear();
        for (int a = 1; a <= count; ++a) {
            c.addresses.push_back(a);
        }
    }
    for (const std::string& p : poses) {
        StartPose pose;
        if (!parsePose(p, &pose)) {
            std::fprintf(stderr, "arena-sim: --pose wants x,y,heading, not '%s'\n", p.c_str());
            return 2;
        }
        c.startPoses.push_back(pose);
    }
    c.lineEnd = lineEnd == "none" ? LineEnd::None : lineEnd == "cr" ? LineEnd::Cr : LineEnd::CrLf;

    const std::string problem = checkArenaConfig(c);
    if (!problem.empty()) {
        std::fprintf(stderr, "arena-sim: %s\n", problem.c_str());
        return 2;
    }

    ArenaRunner runner(c);
    const std::string failed = runner.open();
    if (!failed.empty()) {
        std::fprintf(stderr, "arena-sim: %s\n", failed.c_str());
        return 1;
    }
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
    const double seconds = runner.arena().time();
    if (seconds > 0.0) {
        std::printf(
            "arena-sim: robot link: %llu command datagrams (%.0f/s), %llu records (%.0f/s)\n",
            static_cast<unsigned long long>(runner.link().commandDatagrams()),
            static_cast<double>(runner.link().commandDatagrams()) / seconds,
            static_cast<unsigned long long>(runner.link().commandRecords()),
            static_cast<double>(runner.link().commandRecords()) / seconds);
        std::printf("arena-sim: robot link, busiest second: %llu command datagrams, %llu records\n",
                    static_cast<unsigned long long>(runner.link().busiestSecondDatagrams()),
                    static_cast<unsigned long long>(runner.link().busiestSecondRecords()));
    }
    std::printf("arena-sim: reaction latency: %s\n", runner.latency().summary().c_str());
    std::fflush(stdout);
    return 0;
}
