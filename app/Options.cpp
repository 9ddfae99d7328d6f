// posctl's options. CLI11 splits the arguments and the --config file into text per option;
// every number is then converted and checked here, so that each bad value gets a message that
// names the option, the value and what it should be. Values are shown with control bytes
// escaped, since they may come from a file. CLI11's own errors (an unknown option, a missing
// value, an unreadable --config file) become the same one line.
#include "app/Options.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <CLI/CLI.hpp>
#include <climits>
#include <set>
#include <string>
#include <vector>

#include "app/ValueText.h"

namespace {

constexpr const char* kProgram = "posctl";
// Ends the one-line error texts built here, so it carries no line end of its own.
constexpr const char* kSeeHelp = "; see posctl --help";
// The highest number a 16-bit TCP port can hold. Port 0 is kept out by the lower bound of 1 that
// the callers pass to readInt.
constexpr int kMaxPort = 65535;

constexpr const char* kDescription =
    "posctl drives two-wheeled robots to target points on an arena, closing the loop through\n"
    "the overhead camera tracker. It asks for each robot's address (unless --address gives\n"
    "them), binds each robot to its blob by turning it on the spot, measures the robot's\n"
    "diameter in pixels, then asks for targets in camera pixels and drives the robots there,\n"
    "showing their status.\n";

constexpr const char* kKeys =
    "Keys while it runs:\n"
    "  q        stop the robots and end the program\n"
    "  space    redo the robot-to-blob binding\n"
    "\n"
    "Every option can also be set in the file --config names, one 'name = value' a line\n"
    "(TOML or INI, as in the README); the command line wins over the file.";

// inet_pton takes only the full four-part decimal form, so "127.1" and host names give false. It
// answers 1 for success and 0 for malformed text, hence the comparison with 1. Nothing is looked
// up, so this can be called while the options are still being checked.
bool dottedIpv4(const std::string& text) {
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// The text CLI11 gathered for each option, before it is checked.
struct Raw {
    // Each default is held as text, so an option that was not given goes through the same
    // conversion and range check as one that was, and the help can print it.
    std::string robots = std::to_string(kDefaultRobotCount);
    std::vector<std::string> addresses;
    std::string mission;
    std::string image =
        std::to_string(kDefaultImageWidth) + "x" + std::to_string(kDefaultImageHeight);
    std::string arrival = formatReal(kDefaultArrivalPx);
    std::string tracker =
        std::string(kDefaultTrackerHost) + ":" + std::to_string(kDefaultTrackerPort);
    std::string traceFile = kDefaultTraceFile;
    std::string staleMs = std::to_string(kDefaultStaleMs);
    // Starts without a default, because the text alone cannot tell a bare --view from no --view.
    // checkOptions asks Given::view for that.
    std::string view;
    std::string viewBind = kDefaultViewBind;
    std::string batteryMin = std::to_string(kDefaultBatteryMinPercent);
    std::string progressS = formatReal(kDefaultProgressS);
    std::string events;
    std::string realtime = "0";
};

// The options CLI11 was asked about whose presence matters after the parse.
struct Given {
    // The app owns these objects, so the pointers hold only as long as it lives. describeOptions
    // must set them before checkOptions dereferences them.
    CLI::Option* robots = nullptr;
    CLI::Option* addresses = nullptr;
    CLI::Option* mission = nullptr;
    CLI::Option* traceFile = nullptr;
    CLI::Option* view = nullptr;
    CLI::Option* events = nullptr;
};

// Puts the default on a line of its own when what ends in a line break, and after a space
// otherwise. what must not be empty, since back() reads its last character.
std::string withDefault(const std::string& what, const std::string& fallback) {
    return what + (what.back() == '\n' ? "" : " ") + "(default " + fallback + ")";
}

// Binds each option to a field of raw and each flag straight to *o. The app keeps references to
// those fields, so raw and *o must outlive the parse. The defaults are copied into the
// descriptions here, before the parse overwrites raw, so the help shows the real defaults even
// when the command line gives other values.
void describeOptions(CLI::App& app, Raw& raw, Options* o, Given* given) {
    // Takes a std::string target so that CLI11 converts no number itself and leaves the wording of
    // a bad value to checkOptions. The returned option is kept only where its presence matters
    // later.
    auto text = [&app](const char* name, std::string& value, const char* metavar,
                       const std::string& description) {
        return app.add_option(name, value, description)->type_name(metavar)->option_text(metavar);
    };
    const std::string maxRobots = std::to_string(kMaxRobotCount);
    given->robots = text(
        "--robots", raw.robots, "N",
        withDefault("drive N robots (1.." + maxRobots + "), asking each one's address\nat a prompt",
                    raw.robots));
    // Bound to a vector, with the comma as delimiter: "3,5,7" arrives as three texts, which
    // checkOptions converts one by one.
    given->addresses = app.add_option("--address", raw.addresses,
                                      "the robots' addresses (1 to " + maxRobots +
                                          " of them, each > 0, no\n"
                                          "repeats); no address prompts. With --robots too,\n"
                                          "the counts must agree")
                           ->delimiter(',')
                           ->type_name("A[,B...]")
                           ->option_text("A[,B...]");
    given->mission = text("--mission", raw.mission, "FILE",
                          "drive each robot through its waypoints in FILE, one\n"
                          "address,x,y[,wait_s] a line (default none: targets\n"
                          "are asked at prompts)");
    app.add_flag("--loop", o->loop, "repeat the mission from its first waypoints\n(default off)");
    text("--image", raw.image, "WxH",
         withDefault("the camera image in pixels; targets must lie\ninside it", raw.image));
    text("--arrival", raw.arrival, "PX",
         withDefault("a robot has arrived within PX pixels of its\ntarget", raw.arrival));
    text("--tracker", raw.tracker, "HOST:PORT",
         withDefault("where the tracker serves its stream: a dotted\n"
                     "IPv4 address or a host name (looked up once at\n"
                     "start), and a TCP port",
                     raw.tracker));
    app.add_flag("--trace", o->trace,
                 "write the CSV trace, one line per robot and control\n"
                 "cycle: id,robX,robY,robTheta,targetX,targetY,\n"
                 "targetDist,rotToTarget,l,r,halted (halted: 1 while\n"
                 "the robot stands for want of tracking) (default off)");
    given->traceFile =
        text("--trace-file", raw.traceFile, "FILE",
             withDefault("write the trace to FILE; implies --trace\n", raw.traceFile));
    text("--stale-ms", raw.staleMs, "MS",
         withDefault("halt a robot whose blob the tracker has not\n"
                     "reported, or whose link has given no reading, for\n"
                     "MS milliseconds, until it is seen or heard again;\n"
                     "0 never halts: the last speeds are kept",
                     raw.staleMs));
    // The value is optional, so --view may stand alone. Whether it was given is then read from
    // count(), not from the text.
    given->view = text("--view", raw.view, "[PORT]",
                       "serve a live view of the arena for a browser on\nPORT (" +
                           std::to_string(kDefaultViewPort) + " when none is given) (default off)")
                      ->expected(0, 1);
    text("--view-bind", raw.viewBind, "ADDR",
         withDefault("the IPv4 address the live view listens on\n", raw.viewBind));
    app.add_flag("--view-new-token", o->viewNewToken,
                 "draw a new token for the live view, replacing the\n"
                 "one kept in $XDG_STATE_HOME/posctl/view-token (for\n"
                 "when its address leaked); pages open with the old\n"
                 "one are refused (default off)");
    text("--realtime", raw.realtime, "PRIO",
         "run the control loop at real-time priority PRIO\n"
         "(1..99, first in first out), so that no other\n"
         "program on the machine (a browser showing the live\n"
         "view, a tracker) delays its answer to a frame;\n"
         "needs root, CAP_SYS_NICE or an rtprio limit\n"
         "(default 0: the normal scheduler)");
    text("--battery-min", raw.batteryMin, "PCT",
         withDefault("halt a robot whose battery falls below PCT\npercent", raw.batteryMin));
    text("--progress-s", raw.progressS, "S",
         withDefault("halt a robot whose distance to its target has not\n"
                     "shrunk by a tenth in S seconds",
                     raw.progressS));
    given->events = text("--events", raw.events, "FILE",
                         "write one JSON line per change of a robot's state\n"
                         "to FILE (default none)");
    app.set_config("--config", "", "read options from FILE (default none)")
        ->type_name("FILE")
        ->option_text("FILE");
    // A name in the file that matches no option becomes a parse error. Ignoring it would let a
    // misspelt setting silently leave the default in force.
    app.allow_config_extras(CLI::config_extras_mode::error);
}

// Converts and checks what CLI11 gathered. The first problem, as "--option: what", or "".
std::string checkOptions(const Raw& raw, const Given& given, Options* o) {
    // Checks run in a fixed order and stop at the first problem. *o is then only partly filled, so
    // the caller may use it only after an empty answer.
    std::string why;
    if (!readInt(raw.robots, 1, kMaxRobotCount, &o->robotCount, &why)) {
        return "--robots: " + why;
    }
    // Holds the converted numbers, not their text, so "7,07" is caught as the same address given
    // twice.
    std::set<int> seen;
    for (const std::string& text : raw.addresses) {
        int address = 0;
        if (!readInt(text, 1, INT_MAX, &address, &why)) {
            return "--address: " + why;
        }
        if (!seen.insert(address).second) {
            return "--address: " + std::to_string(address) + " is given twice";
        }
        o->addresses.push_back(address);
    }
    // Without --robots the count is still the default, so it is compared only when --robots was
    // really given, and the number of addresses replaces it otherwise. For example, --address 3,5
    // alone drives 2 robots, while adding --robots 3 is refused.
    if (given.addresses->count() > 0) {
        const int count = static_cast<int>(o->addresses.size());
        if (count > kMaxRobotCount) {
            return "--address: " + std::to_string(count) + " addresses, at most " +
                   std::to_string(kMaxRobotCount);
        }
        if (given.robots->count() > 0 && o->robotCount != count) {
            return "--robots: " + raw.robots + " does not match the " + std::to_string(count) +
                   " address(es) of --address";
        }
        o->robotCount = count;
    }

    o->missionPath = raw.mission;
    // The flag was written during the parse, so it can be tested here, once the mission path is
    // known.
    if (o->loop && o->missionPath.empty()) {
        return "--loop: repeats a mission; give --mission FILE";
    }

    // Splits at the first x: "640x480" gives "640" and "480". A second x stays in the height, so
    // "640x480x3" fails there as "480x3", and a missing side fails as empty text, which readInt
    // refuses.
    const std::size_t x = raw.image.find_first_of("xX");
    if (x == std::string::npos) {
        return "--image: '" + shownText(raw.image) + "' is not WxH (for example 640x480)";
    }
    if (!readInt(raw.image.substr(0, x), 1, kMaxImageSide, &o->imageWidth, &why)) {
        return "--image: width " + why;
    }
    if (!readInt(raw.image.substr(x + 1), 1, kMaxImageSide, &o->imageHeight, &why)) {
        return "--image: height " + why;
    }
    if (!readReal(raw.arrival, kMinArrivalPx, kMaxArrivalPx, &o->arrivalPx, &why)) {
        return "--arrival: " + why;
    }

    // Splits at the last colon. A colon at position 0 means an empty host and is refused here,
    // while "host:" passes on an empty port text that readInt refuses. The host itself is not
    // examined, since resolving it is left to resolveTrackerHost.
    const std::size_t colon = raw.tracker.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        return "--tracker: '" + shownText(raw.tracker) + "' is not HOST:PORT (for example " +
               kDefaultTrackerHost + ":" + std::to_string(kDefaultTrackerPort) + ")";
    }
    o->trackerHost = raw.tracker.substr(0, colon);
    if (!readInt(raw.tracker.substr(colon + 1), 1, kMaxPort, &o->trackerPort, &why)) {
        return "--tracker: port " + why;
    }

    o->traceFile = raw.traceFile;
    if (o->traceFile.empty()) {
        return "--trace-file: the file name is empty";
    }
    // Presence counts, not the value: --trace-file turns the trace on even when it names the
    // default file.
    o->trace = o->trace || given.traceFile->count() > 0;
    if (!readInt(raw.staleMs, 0, kMaxStaleMs, &o->staleMs, &why)) {
        return "--stale-ms: " + why;
    }

    // A bare --view (or "view = true" in the file) means the default port.
    if (given.view->count() > 0 && raw.view != "false") {
        // With "view = false" this block is skipped and viewPort keeps the 0 that parseOptions
        // reset it to, which means no live view.
        if (raw.view.empty() || raw.view == "true") {
            o->viewPort = kDefaultViewPort;
        } else if (!readInt(raw.view, 1, kMaxPort, &o->viewPort, &why)) {
            return "--view: port " + why;
        }
    }
    o->viewBind = raw.viewBind;
    // Checked even when no live view was asked for. A host name such as localhost is refused,
    // because only a numeric address is taken here.
    if (!dottedIpv4(o->viewBind)) {
        return "--view-bind: '" + shownText(o->viewBind) + "' is not a dotted IPv4 address";
    }
    if (!readInt(raw.realtime, 0, kMaxRealtimePriority, &o->realtimePriority, &why)) {
        return "--realtime: " + why;
    }
    if (!readInt(raw.batteryMin, 0, 100, &o->batteryMinPercent, &why)) {
        return "--battery-min: " + why;
    }
    if (!readReal(raw.progressS, kMinProgressS, kMaxProgressS, &o->progressS, &why)) {
        return "--progress-s: " + why;
    }

    o->eventsPath = raw.events;
    // For these two an empty path already means that the option was not given. An empty name that
    // was given must therefore be refused, or the run would quietly go on without the mission or
    // the event log.
    for (const CLI::Option* file : {given.mission, given.events}) {
        if (file->count() > 0 && file->as<std::string>().empty()) {
            return file->get_name() + ": the file name is empty";
        }
    }
    return "";
}

// CLI11's message for a parse error, as the part after "posctl: ".
std::string describeParseError(const CLI::App& app, const CLI::ParseError& e) {
    // The exception was caught by reference to its base class, so its real type can still be asked
    // for. CLI11 raises this one only when arguments are left over, so front() has an element to
    // return.
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
        return "unknown argument '" + shownText(app.remaining().front()) + "'";
    }
    if (dynamic_cast<const CLI::FileError*>(&e) != nullptr ||
        dynamic_cast<const CLI::ConfigError*>(&e) != nullptr) {
        return "--config: " + shownText(e.what());
    }
    // CLI11 words these as "--robots: 1 required N missing" and "--robots: At Most 1 required
    // but received 2"; the option's name comes first.
    const std::string what = e.what();
    // The colon test guards the substr below: "--robots: 1 required N missing" gives the name
    // "--robots" and the answer "--robots: the value is missing".
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr &&
        what.find(':') != std::string::npos) {
        const std::string name = what.substr(0, what.find(':'));
        // This and the next test depend on CLI11's English wording. If neither phrase is found,
        // the message falls through to the end and is shown as CLI11 wrote it.
        if (what.find("missing") != std::string::npos) {
            return name + ": the value is missing";
        }
        if (what.find("At Most") != std::string::npos) {
            return name + ": given more than once";
        }
    }
    // Escaping turns a line break into \x0a as well, which keeps the answer on one line.
    return shownText(what);
}

}  // namespace

// Works in three steps: CLI11 gathers text into raw, checkOptions converts it into *options, and
// only then is a request for help answered. *options is reset first, so nothing from an earlier
// call remains.
OptionsOutcome parseOptions(int argc, const char* const* argv, Options* options,
                            std::string* text) {
    *options = Options{};
    CLI::App app{kDescription, kProgram};
    app.set_help_flag("--help", "show this text and exit");
    app.footer(kKeys);
    app.get_formatter()->column_width(24);
    Raw raw;
    Given given;
    describeOptions(app, raw, options, &given);

    bool help = false;
    try {
        // Fills raw and the flags in *options. CallForHelp is itself a ParseError, so its handler
        // has to come before the general one, or --help would be reported as bad usage.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        // Only when the rest of the line is understood as well.
        help = true;
        // CLI11 raises the help request before it complains about leftover arguments, so they are
        // looked for here by hand.
        if (app.remaining_size() > 0) {
            *text = std::string(kProgram) + ": unknown argument '" +
                    shownText(app.remaining().front()) + "'" + kSeeHelp;
            return OptionsOutcome::kBad;
        }
    } catch (const CLI::ParseError& e) {
        *text = std::string(kProgram) + ": " + describeParseError(app, e) + kSeeHelp;
        return OptionsOutcome::kBad;
    }
    // Runs for --help too, so "--help --robots 0" is answered with the error and not with the help
    // text.
    const std::string problem = checkOptions(raw, given, options);
    if (!problem.empty()) {
        *text = std::string(kProgram) + ": " + problem + kSeeHelp;
        return OptionsOutcome::kBad;
    }
    if (help) {
        *text = app.help();
        return OptionsOutcome::kHelp;
    }
    return OptionsOutcome::kRun;
}

bool resolveTrackerHost(const std::string& host, std::string* address, std::string* error) {
    if (dottedIpv4(host)) {
        *address = host;
        return true;
    }
    // getaddrinfo requires the unused fields of the hints to be zero or null, which the empty
    // braces ensure.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Limits the answers to stream sockets. Without it the same address could be listed once for
    // each socket type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // No service name is passed, because the port is kept separately in Options::trackerPort.
    const int status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    // On a non-zero status no list was handed over, so this path has nothing to free, and
    // gai_strerror, not errno, explains the status.
    if (status != 0 || found == nullptr) {
        *error = std::string(kProgram) + ": --tracker: cannot resolve '" + shownText(host) +
                 "': " + (status != 0 ? gai_strerror(status) : "no IPv4 address") + kSeeHelp;
        return false;
    }
    char dotted[INET_ADDRSTRLEN];
    // The cast holds because the hints admit only AF_INET answers.
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    inet_ntop(AF_INET, &ipv4->sin_addr, dotted, sizeof dotted);
    // Must come after inet_ntop, since ipv4 points into this list. The text in dotted is a copy
    // and outlives it.
    freeaddrinfo(found);
    *address = dotted;
    return true;
}
