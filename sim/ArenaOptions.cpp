// arena-sim's options, one function per group as --help shows them; see the header.
#include "sim/ArenaOptions.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include <CLI/CLI.hpp>

namespace {

// Options given as text that become part of the config only after parsing.
struct TextOptions {
    int count = 0;                   // 0: the addresses of --robots (or the default)
    std::vector<std::string> poses;  // "x,y,heading", one per robot
    std::string lineEnd = "crlf";
    std::vector<std::string> pauses;  // "FROM-TO"
    std::vector<std::string> hides;   // "ADDRESS@FROM-TO"
    std::string replay;
};

// A whole number in text, all of it, within int.
bool parseInt(const std::string& text, int* value) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) {
        return false;
    }
    *value = static_cast<int>(v);
    return true;
}

// "FROM-TO" in seconds, e.g. "5-7" or "2.5-4". Whether the window makes sense is for the
// config's check to say.
bool parseWindow(const std::string& text, TimeWindow* w) {
    const char* s = text.c_str();
    char* end = nullptr;
    w->from = std::strtod(s, &end);
    if (end == s || *end != '-') {
        return false;
    }
    const char* rest = end + 1;
    w->to = std::strtod(rest, &end);
    return end != rest && *end == '\0';
}

// "ADDRESS@FROM-TO".
bool parseRobotWindow(const std::string& text, RobotWindow* h) {
    const size_t at = text.find('@');
    return at != std::string::npos && parseInt(text.substr(0, at), &h->address) &&
           parseWindow(text.substr(at + 1), &h->window);
}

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

void addWorldOptions(CLI::App* app, ArenaConfig* c, TextOptions* t) {
    const char* g = "World";
    auto* robots = app->add_option("--robots", c->addresses, "robot addresses, comma-separated")
                       ->delimiter(',')
                       ->group(g);
    app->add_option("--count", t->count, "N robots at addresses 1..N (instead of --robots)")
        ->check(CLI::Range(1, 100))
        ->excludes(robots)
        ->group(g);
    app->add_option("--pose", t->poses,
                    "start pose x,y,heading in cm, cm, deg, once per robot in address order "
                    "(default: drawn from the seed)")
        ->group(g);
    app->add_option("--arena-width", c->arenaWidth, "arena width [cm]")->group(g);
    app->add_option("--arena-height", c->arenaHeight, "arena height [cm]")->group(g);
    app->add_option("--image-width", c->imageWidth, "camera image width [px]")->group(g);
    app->add_option("--image-height", c->imageHeight, "camera image height [px]")->group(g);
    app->add_option("--diameter", c->robotDiameter, "robot diameter [cm]")->group(g);
    app->add_option("--wheel-base", c->wheelBase, "distance between the wheels [cm]")->group(g);
    app->add_option("--speed-per-unit", c->speedPerUnit, "wheel speed per speed unit [cm/s]")
        ->group(g);
    app->add_option("--motor-lag", c->motorLag, "time constant of the wheels' response [s]")
        ->group(g);
    app->add_option("--physics-step", c->physicsStep, "physics step [s]")->group(g);
    app->add_option("--start-margin", c->startMargin,
                    "least gap of a drawn start to the walls [cm]")
        ->group(g);
}

void addSensorOptions(CLI::App* app, ArenaConfig* c) {
    const char* g = "Sensors";
    app->add_option("--prox-range", c->proxRange, "proximity reading falls to 0 here [cm]")
        ->group(g);
    app->add_option("--sensor-rate", c->sensorRate, "proximity update rate [Hz]")->group(g);
    app->add_option("--odom-slip", c->odomSlip, "sigma of each wheel's relative odometry error")
        ->group(g);
    app->add_option("--battery-start", c->batteryStart, "battery at start [%]")->group(g);
    app->add_option("--battery-idle-drain", c->batteryIdleDrain, "battery drain standing [%/h]")
        ->group(g);
    app->add_option("--battery-full-drain", c->batteryFullDrain,
                    "extra drain with both wheels at 100 units [%/h]")
        ->group(g);
}

void addTrackerOptions(CLI::App* app, ArenaConfig* c, TextOptions* t) {
    const char* g = "Tracker";
    app->add_option("--tracker-port", c->trackerPort, "tracker TCP port, 0 picks a free one")
        ->group(g);
    app->add_option("--frame-rate", c->frameRate, "tracker frames per second")->group(g);
    app->add_option("--position-noise", c->positionNoise, "gaussian sigma on positions [px]")
        ->group(g);
    app->add_option("--drop-rate", c->dropRate, "share of frames not sent (0..1)")->group(g);
    app->add_option("--line-end", t->lineEnd, "what ends a sentence: crlf, cr or none")
        ->check(CLI::IsMember({"crlf", "cr", "none"}))
        ->group(g);
    app->add_option("--client-queue", c->clientQueueBytes,
                    "per-client output queue [bytes]; a full queue drops whole frames")
        ->group(g);
}

void addFaultOptions(CLI::App* app, ArenaConfig* c, TextOptions* t) {
    const char* g = "Faults";
    app->add_option("--checksum-error-rate", c->checksumErrorRate,
                    "share of sentences with a wrong checksum (0..1)")
        ->group(g);
    app->add_option("--garbage-rate", c->garbageRate,
                    "share of sentences preceded by stray bytes (0..1)")
        ->group(g);
    app->add_flag("--split-writes", c->splitWrites,
                  "cut writes at random byte boundaries (default off)")
        ->group(g);
    app->add_option("--stop-stream-after", c->stopStreamAfter,
                    "stop sending frames after this time, connections stay open [s]; 0 never")
        ->group(g);
    app->add_option("--close-after", c->closeAfter,
                    "close every tracker connection and stop listening after this time [s]; 0 "
                    "never")
        ->group(g);
    app->add_option("--pause-stream", t->pauses,
                    "no frames from FROM to TO [s] (e.g. 5-7), connections stay open; repeatable "
                    "(default none)")
        ->type_name("FROM-TO")
        ->group(g);
    app->add_option("--hide", t->hides,
                    "the robot at ADDRESS is left out of the frames from FROM to TO [s] (e.g. "
                    "2@5-7); repeatable (default none)")
        ->type_name("ADDRESS@FROM-TO")
        ->group(g);
    app->add_option("--restart-tracker-at", c->restartTrackerAt,
                    "at T [s] the tracker closes every connection and stops listening; 1 s later "
                    "it listens again with particle ids drawn anew; repeatable, 1 s apart or "
                    "more (default none)")
        ->type_name("T")
        ->group(g);
}

void addLinkOptions(CLI::App* app, ArenaConfig* c) {
    const char* g = "Robot link";
    app->add_option("--link-port", c->linkPort, "robot link UDP port, 0 picks a free one")
        ->group(g);
    app->add_option("--state-rate", c->stateRate, "readings pushed to each client per second")
        ->group(g);
}

void addRunOptions(CLI::App* app, ArenaConfig* c, TextOptions* t) {
    const char* g = "Run";
    app->add_option("--seed", c->seed, "seed of every random draw")->group(g);
    app->add_option("--duration", c->duration, "simulated seconds to run; 0 until a signal")
        ->group(g);
    app->add_option("--ground-truth", c->groundTruth,
                    "CSV file for the true pose of every robot at every frame (default none)")
        ->group(g);
    app->add_option("--replay", t->replay,
                    "serve this tracker-record recording on the tracker port at its original "
                    "pace instead of simulating; only --tracker-port and --duration (wall "
                    "seconds) apply (default none)")
        ->group(g);
}

// Turns the text options into the config; "" or what is wrong.
std::string applyTextOptions(const TextOptions& t, ArenaConfig* c) {
    if (t.count > 0) {
        c->addresses.clear();
        for (int a = 1; a <= t.count; ++a) {
            c->addresses.push_back(a);
        }
    }
    for (const std::string& p : t.poses) {
        StartPose pose;
        if (!parsePose(p, &pose)) {
            return "--pose wants x,y,heading, not '" + p + "'";
        }
        c->startPoses.push_back(pose);
    }
    c->lineEnd = t.lineEnd == "none" ? LineEnd::None
                 : t.lineEnd == "cr" ? LineEnd::Cr
                                     : LineEnd::CrLf;
    for (const std::string& p : t.pauses) {
        TimeWindow w;
        if (!parseWindow(p, &w)) {
            return "--pause-stream wants FROM-TO in seconds, not '" + p + "'";
        }
        c->pauseStream.push_back(w);
    }
    for (const std::string& h : t.hides) {
        RobotWindow w;
        if (!parseRobotWindow(h, &w)) {
            return "--hide wants ADDRESS@FROM-TO (seconds), not '" + h + "'";
        }
        c->hide.push_back(w);
    }
    return "";
}

}  // namespace

int readArenaOptions(int argc, char** argv, ArenaOptions* out) {
    ArenaConfig c = defaultArenaConfig();
    TextOptions t;
    CLI::App app{
        "arena-sim: a simulated arena that plays the overhead tracker (TCP) and the "
        "robots (UDP robot link) for posctl, on 127.0.0.1 only."};
    app.option_defaults()->always_capture_default();
    addWorldOptions(&app, &c, &t);
    addSensorOptions(&app, &c);
    addTrackerOptions(&app, &c, &t);
    addFaultOptions(&app, &c, &t);
    addLinkOptions(&app, &c);
    addRunOptions(&app, &c, &t);
    CLI11_PARSE(app, argc, argv);

    out->replay = t.replay;
    if (!t.replay.empty()) {
        out->config = c;
        return -1;
    }
    std::string problem = applyTextOptions(t, &c);
    if (problem.empty()) {
        problem = checkArenaConfig(c);
    }
    if (!problem.empty()) {
        std::fprintf(stderr, "arena-sim: %s\n", problem.c_str());
        return 2;
    }
    out->config = c;
    return -1;
}
