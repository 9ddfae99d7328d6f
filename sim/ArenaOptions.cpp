// arena-sim's options, one function per group as --help shows them; see the header.
#include "sim/ArenaOptions.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include <CLI/CLI.hpp>

#include "sim/CommandLine.h"

namespace {

// Options given as text that become part of the config only after parsing.
struct TextOptions {
    // Kept apart from the config because the addresses 1..N can be written only once parsing has
    // shown that the option was given.
    int count = 0;                   // 0: the addresses of --robots (or the default)
    std::vector<std::string> poses;  // "x,y,heading", one per robot
    // applyTextOptions() overwrites the config's line end with this even when the option is
    // absent, so it must name the same default as defaultArenaConfig().
    std::string lineEnd = "crlf";
    std::vector<std::string> pauses;  // "FROM-TO"
    std::vector<std::string> hides;   // "ADDRESS@FROM-TO"
    std::vector<std::string> swaps;   // "A,B@T"
    std::vector<std::string> silent;  // "ADDRESS@FROM-TO"
    std::string replay;
};

// A whole number in text, all of it, within int.
bool parseInt(const std::string& text, int* value) {
    // strtol() reads an empty text as 0 with its end at the terminator, which the test below would
    // accept; "@5-7" would then mean address 0.
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    // strtol() sets errno on overflow but does not clear it on success, so an old error would make
    // a good number fail.
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    // Text left over, as in "12x", is refused. The int limits matter where long is wider than int;
    // errno covers values beyond long itself. On failure the target is left untouched.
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
    // strtod() takes the longest number it can, so the separator is the first '-' that cannot
    // belong to it. "5-7" stops after the 5, and "1e-3-2" gives 0.001 to 2. A negative start such
    // as "-1-5" is read too and left for isWindow() to refuse.
    w->from = std::strtod(s, &end);
    if (end == s || *end != '-') {
        return false;
    }
    const char* rest = end + 1;
    w->to = std::strtod(rest, &end);
    // The second number must exist and reach the end of the text, so "5-" and "5-7s" both fail.
    return end != rest && *end == '\0';
}

// "ADDRESS@FROM-TO".
bool parseRobotWindow(const std::string& text, RobotWindow* h) {
    const size_t at = text.find('@');
    // The test for a missing '@' must come first, since npos + 1 wraps to 0 and the whole text
    // would be read as a window. A failure in the second part leaves the address already written,
    // so callers drop the record when this returns false.
    return at != std::string::npos && parseInt(text.substr(0, at), &h->address) &&
           parseWindow(text.substr(at + 1), &h->window);
}

// "A,B@T": two robot addresses and a time in seconds.
bool parseSwap(const std::string& text, IdSwap* w) {
    const size_t comma = text.find(',');
    const size_t at = text.find('@');
    // With '@' ahead of the comma, the length at - comma - 1 further down would wrap round to a
    // huge number.
    if (comma == std::string::npos || at == std::string::npos || at < comma) {
        return false;
    }
    // The time needs a named string because end points into it and is read after the conversion.
    // For "1,2@5" the comma is at 1 and '@' at 3, which gives "1", "2" and "5".
    const std::string time = text.substr(at + 1);
    char* end = nullptr;
    w->at = std::strtod(time.c_str(), &end);
    // An empty time leaves end at the terminator and would pass as 0, hence the separate test for
    // it.
    return parseInt(text.substr(0, comma), &w->a) &&
           parseInt(text.substr(comma + 1, at - comma - 1), &w->b) && !time.empty() && *end == '\0';
}

// "x,y,deg" in cm and degrees.
bool parsePose(const std::string& text, StartPose* pose) {
    std::istringstream in(text);
    char c1 = 0;
    char c2 = 0;
    // Extraction skips blanks, so "10, 20, 90" is accepted once quoted on the command line. The
    // separators are read as characters and compared afterwards, so "10;20;90" fails.
    if (!(in >> pose->x >> c1 >> pose->y >> c2 >> pose->heading) || c1 != ',' || c2 != ',') {
        return false;
    }
    in >> std::ws;
    // After trailing blanks nothing may remain; "10,20,90x" stops at the x and is refused.
    return in.eof();
}

// A number option whose help ends with the range the config's check holds it to.
template <typename T>
CLI::Option* addNumber(CLI::App* app, const char* name, T* value, const std::string& text) {
    // The parser writes straight into *value, which must therefore outlive the parse. The range is
    // only added to the help text here; checkArenaConfig() enforces it later. An option missing
    // from numberRanges() would show an empty range and go unchecked. The option is returned so
    // that callers can set its group or type name.
    return app->add_option(name, *value, text + "; " + rangeText(name));
}

void addWorldOptions(CLI::App* app, ArenaConfig* c, TextOptions* t) {
    const char* g = "World";
    // The pointer is kept so that --count can exclude this option; giving both is a parse error,
    // and applyTextOptions() need not choose between them.
    auto* robots = app->add_option("--robots", c->addresses, "robot addresses, comma-separated")
                       ->delimiter(',')
                       ->group(g);
    // The upper limit repeats kTrackerIds as a literal, so the two have to change together. The
    // check applies to a given value, which leaves 0 free to mean that the option is absent.
    app->add_option("--count", t->count, "N robots at addresses 1..N (instead of --robots)")
        ->check(CLI::Range(1, 100))
        ->excludes(robots)
        ->group(g);
    // Poses stay as text because each one holds three numbers; no delimiter is set, so the commas
    // remain inside one value.
    app->add_option("--pose", t->poses,
                    "start pose x,y,heading in cm, cm, deg, once per robot in address order "
                    "(default: drawn from the seed)")
        ->group(g);
    addNumber(app, "--arena-width", &c->arenaWidth, "arena width [cm]")->group(g);
    addNumber(app, "--arena-height", &c->arenaHeight, "arena height [cm]")->group(g);
    addNumber(app, "--image-width", &c->imageWidth, "camera image width [px]")->group(g);
    addNumber(app, "--image-height", &c->imageHeight, "camera image height [px]")->group(g);
    addNumber(app, "--diameter", &c->robotDiameter, "robot diameter [cm]")->group(g);
    addNumber(app, "--wheel-base", &c->wheelBase, "distance between the wheels [cm]")->group(g);
    addNumber(app, "--speed-per-unit", &c->speedPerUnit, "wheel speed per speed unit [cm/s]")
        ->group(g);
    addNumber(app, "--motor-lag", &c->motorLag, "time constant of the wheels' response [s]")
        ->group(g);
    addNumber(app, "--physics-step", &c->physicsStep, "physics step [s]")->group(g);
    addNumber(app, "--start-margin", &c->startMargin,
              "least gap of a drawn start to the walls [cm]")
        ->group(g);
}

void addSensorOptions(CLI::App* app, ArenaConfig* c) {
    const char* g = "Sensors";
    addNumber(app, "--prox-range", &c->proxRange, "proximity reading falls to 0 here [cm]")
        ->group(g);
    addNumber(app, "--sensor-rate", &c->sensorRate, "proximity update rate [Hz]")->group(g);
    addNumber(app, "--odom-slip", &c->odomSlip, "sigma of each wheel's relative odometry error")
        ->group(g);
    addNumber(app, "--battery-start", &c->batteryStart, "battery at start [%]")->group(g);
    addNumber(app, "--battery-idle-drain", &c->batteryIdleDrain, "battery drain standing [%/h]")
        ->group(g);
    addNumber(app, "--battery-full-drain", &c->batteryFullDrain,
              "extra drain with both wheels at 100 units [%/h]")
        ->group(g);
}

void addTrackerOptions(CLI::App* app, ArenaConfig* c, TextOptions* t) {
    const char* g = "Tracker";
    addNumber(app, "--tracker-port", &c->trackerPort, "tracker TCP port, 0 picks a free one")
        ->group(g);
    addNumber(app, "--frame-rate", &c->frameRate, "tracker frames per second")->group(g);
    addNumber(app, "--position-noise", &c->positionNoise, "gaussian sigma on positions [px]")
        ->group(g);
    addNumber(app, "--drop-rate", &c->dropRate, "share of frames not sent")->group(g);
    // Restricting the words here lets applyTextOptions() treat anything other than "none" and "cr"
    // as "crlf". A new line end needs a change in both places.
    app->add_option("--line-end", t->lineEnd, "what ends a sentence: crlf, cr or none")
        ->check(CLI::IsMember({"crlf", "cr", "none"}))
        ->group(g);
    addNumber(app, "--client-queue", &c->clientQueueBytes,
              "per-client output queue [bytes]; a full queue drops whole frames")
        ->group(g);
}

// The tracker's faults of identity: which blob is which robot.
void addIdFaultOptions(CLI::App* app, ArenaConfig* c, TextOptions* t, const char* g) {
    // Taken as text for parseSwap(), since the value mixes addresses with a time. Whether both
    // robots exist is known only after --robots or --count has been applied.
    app->add_option("--swap-ids", t->swaps,
                    "at T [s] the blob ids of the robots at addresses A and B change places "
                    "(e.g. 1,2@5); repeatable (default none)")
        ->type_name("A,B@T")
        ->group(g);
    app->add_flag("--swap-on-contact", c->swapOnContact,
                  "two robots' blob ids change places each time they come to touch, as blob "
                  "trackers do (default off)")
        ->group(g);
    app->add_flag("--merge-on-contact", c->mergeOnContact,
                  "touching robots are reported as one blob, at the middle of their lights, with "
                  "the lowest of their ids (default off)")
        ->group(g);
    addNumber(app, "--ghost", &c->ghostRate,
              "spurious blobs per second at random places, each for 2 to 5 frames, with ids no "
              "robot has; 0 none")
        ->type_name("RATE")
        ->group(g);
    // Plain times need no parser of their own, so the values go directly into the config;
    // checkFaultSchedule() tests them afterwards.
    app->add_option("--renumber-at", c->renumberAt,
                    "at T [s] every robot's blob id is drawn anew from the seed, connections "
                    "kept; repeatable (default none)")
        ->type_name("T")
        ->group(g);
}

void addFaultOptions(CLI::App* app, ArenaConfig* c, TextOptions* t) {
    const char* g = "Faults";
    addNumber(app, "--checksum-error-rate", &c->checksumErrorRate,
              "share of sentences with a wrong checksum")
        ->group(g);
    addNumber(app, "--garbage-rate", &c->garbageRate, "share of sentences preceded by stray bytes")
        ->group(g);
    app->add_flag("--split-writes", c->splitWrites,
                  "cut writes at random byte boundaries (default off)")
        ->group(g);
    addNumber(app, "--stop-stream-after", &c->stopStreamAfter,
              "stop sending frames after this time, connections stay open [s]; 0 never")
        ->group(g);
    addNumber(app, "--close-after", &c->closeAfter,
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
    // The group name is passed on so that these options appear under the same help heading as the
    // other faults.
    addIdFaultOptions(app, c, t, g);
    // The help text spells out the 1 s of kTrackerRestartDown, so it has to follow if that
    // constant changes.
    app->add_option("--restart-tracker-at", c->restartTrackerAt,
                    "at T [s] the tracker closes every connection and stops listening; 1 s later "
                    "it listens again with particle ids drawn anew; repeatable, 1 s apart or "
                    "more (default none)")
        ->type_name("T")
        ->group(g);
    app->add_option("--link-silent", t->silent,
                    "the robot at ADDRESS neither takes commands nor sends readings from FROM to "
                    "TO [s] (e.g. 2@5-7); repeatable (default none)")
        ->type_name("ADDRESS@FROM-TO")
        ->group(g);
}

void addLinkOptions(CLI::App* app, ArenaConfig* c) {
    const char* g = "Robot link";
    addNumber(app, "--link-port", &c->linkPort, "robot link UDP port, 0 picks a free one")
        ->group(g);
    addNumber(app, "--state-rate", &c->stateRate, "readings pushed to each client per second")
        ->group(g);
}

void addRunOptions(CLI::App* app, ArenaConfig* c, TextOptions* t) {
    const char* g = "Run";
    // The seed has no entry in numberRanges(), so it is added directly instead of through
    // addNumber().
    app->add_option("--seed", c->seed, "seed of every random draw")->group(g);
    addNumber(app, "--duration", &c->duration, "simulated seconds to run; 0 until a signal")
        ->group(g);
    app->add_option("--ground-truth", c->groundTruth,
                    "CSV file for the true pose of every robot at every frame (default none)")
        ->group(g);
    // The path goes to the text options because a replay is not part of ArenaConfig;
    // readArenaOptions() hands it over separately.
    app->add_option("--replay", t->replay,
                    "serve this tracker-record recording on the tracker port at its original "
                    "pace instead of simulating; only --tracker-port and --duration (wall "
                    "seconds) apply (default none)")
        ->group(g);
}

// Turns the text options into the config; "" or what is wrong.
std::string applyTextOptions(const TextOptions& t, ArenaConfig* c) {
    if (t.count > 0) {
        // The list still holds the default address 1. Without clearing it, --count 3 would give
        // 1,1,2,3 and fail the check for differing addresses.
        c->addresses.clear();
        for (int a = 1; a <= t.count; ++a) {
            c->addresses.push_back(a);
        }
    }
    for (const std::string& p : t.poses) {
        // A fresh record for each text keeps a half-read pose out of the config: it is added only
        // after the whole text has been parsed. The order of the options is kept, as it decides
        // which robot gets which pose.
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
        // Only the form is judged here. "7-5" parses and is added, and checkArenaConfig() then
        // refuses it with its own message.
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
    for (const std::string& text : t.swaps) {
        IdSwap w;
        if (!parseSwap(text, &w)) {
            return "--swap-ids wants A,B@T (two addresses, seconds), not '" + text + "'";
        }
        c->swapIds.push_back(w);
    }
    for (const std::string& text : t.silent) {
        RobotWindow w;
        if (!parseRobotWindow(text, &w)) {
            return "--link-silent wants ADDRESS@FROM-TO (seconds), not '" + text + "'";
        }
        c->linkSilent.push_back(w);
    }
    return "";
}

}  // namespace

// A result of -1 means that *out is filled and the program should go on; otherwise the result is
// the exit status to end with. Options are registered on local records, parsed, turned from text
// into config and checked as a whole, and the config is copied out only at the end.
int readArenaOptions(int argc, char** argv, ArenaOptions* out) {
    // The defaults must be in place before the options are added, because their present values are
    // captured for the help text and stay in force for options not given.
    ArenaConfig c = defaultArenaConfig();
    TextOptions t;
    CLI::App app{
        "arena-sim: a simulated arena that plays the overhead tracker (TCP) and the "
        "robots (UDP robot link) for posctl, on 127.0.0.1 only."};
    // New options take over these settings when they are created, so this has to come before the
    // functions that add them.
    app.option_defaults()->always_capture_default();
    addWorldOptions(&app, &c, &t);
    addSensorOptions(&app, &c);
    addTrackerOptions(&app, &c, &t);
    addFaultOptions(&app, &c, &t);
    addLinkOptions(&app, &c);
    addRunOptions(&app, &c, &t);
    const int status = parseCommandLine(&app, argc, argv, "arena-sim");
    // Zero counts as finished too, so the test is >= 0 and not > 0. Nothing has been written to
    // *out at this point.
    if (status >= 0) {
        return status;
    }

    // A replay takes the same checks: every option given must be sound, used or not.
    out->replay = t.replay;
    // Text options go in before the check so that it sees the addresses from --count together with
    // the poses and windows that refer to them. If a text cannot be parsed, the check is skipped
    // and the first message stands.
    std::string problem = applyTextOptions(t, &c);
    if (problem.empty()) {
        problem = checkArenaConfig(c);
    }
    if (!problem.empty()) {
        std::fprintf(stderr, "arena-sim: %s\n", problem.c_str());
        return kBadOptionStatus;
    }
    out->config = c;
    return -1;
}
