// posctl's command line: the options, read with CLI11 from the arguments and from the file that
// --config names, each value checked (finite, in range, whole where it must be) before anything
// starts. Bad usage comes back as one line for stderr; the caller exits with status 2. The host
// name of --tracker is looked up apart, once, since that is the one step that is not pure.
#pragma once

#include <string>
#include <vector>

#include "control/PositionController.h"

// Defaults and limits of the options, each defined once; --help shows every default.
constexpr int kDefaultRobotCount = 1;       // without --robots or --address
constexpr int kMaxRobotCount = kMaxRobots;  // robots one run drives
constexpr int kMaxImageSide = 10000;        // [px] larger than any camera posctl meets
constexpr double kDefaultArrivalPx = kDefaultTargetDistThr;  // [px] arrival distance
constexpr double kMinArrivalPx = 1.0;     // [px] below the tracker's noise nothing arrives
constexpr double kMaxArrivalPx = 1000.0;  // [px]
constexpr int kMaxStaleMs = 60000;        // [ms]
constexpr int kDefaultViewPort = 8765;    // when --view is given without a port
constexpr const char* kDefaultViewBind = "127.0.0.1";
constexpr int kDefaultBatteryMinPercent = 10;  // [%]
constexpr double kDefaultProgressS = 10.0;     // [s]
constexpr double kMinProgressS = 1.0;          // [s]
constexpr double kMaxProgressS = 3600.0;       // [s]
constexpr int kMaxRealtimePriority = 99;       // the highest first-in-first-out priority

// What the command line asks for.
struct Options {
    int robotCount = kDefaultRobotCount;  // robots to drive, 1..100
    std::vector<int> addresses;  // from --address, in its order; empty: asked at the prompts
    std::string missionPath;     // --mission; empty: targets are asked at the prompts
    bool loop = false;           // repeat the mission
    int imageWidth = kDefaultImageWidth;            // [px]
    int imageHeight = kDefaultImageHeight;          // [px]
    double arrivalPx = kDefaultArrivalPx;           // [px]
    std::string trackerHost = kDefaultTrackerHost;  // as given: dotted IPv4 or a host name
    int trackerPort = kDefaultTrackerPort;
    bool trace = false;
    std::string traceFile = kDefaultTraceFile;
    int staleMs = kDefaultStaleMs;  // [ms]
    int viewPort = 0;               // 0: no live view
    std::string viewBind = kDefaultViewBind;
    bool viewNewToken = false;                          // --view-new-token: replace the kept token
    int batteryMinPercent = kDefaultBatteryMinPercent;  // [%]
    double progressS = kDefaultProgressS;               // [s]
    std::string eventsPath;                             // --events; empty: none
    int realtimePriority = 0;  // --realtime: the control loop's real-time priority; 0: none
};

enum class OptionsOutcome {
    kRun,   // *options holds what to do
    kHelp,  // *text holds the help, for stdout; exit 0
    kBad,   // *text holds one line (no line end) for stderr; exit 2
};

// Reads argv[1..argc-1] and, with --config, that file's settings (the command line wins over
// the file). *options starts from the defaults above. --help answers kHelp only when everything
// else on the line is understood.
OptionsOutcome parseOptions(int argc, const char* const* argv, Options* options, std::string* text);

// The dotted IPv4 address of host: a dotted address as it is, a host name looked up once with
// getaddrinfo (IPv4 only; the first answer). False with *error the one line for stderr when the
// name does not resolve.
bool resolveTrackerHost(const std::string& host, std::string* address, std::string* error);
