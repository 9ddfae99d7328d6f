// posctl's entry point: reads the options, sizes the terminal, asks for the robots' addresses
// (unless --address gives them), opens the robot link, starts the controller and runs the
// control loop until q. On q, and equally on end of input, Ctrl-C, Ctrl-\, SIGTERM, SIGHUP or a
// closed output pipe, it stops the robots, closes both links and gives the terminal back. Ctrl-Z
// halts the robots and gives the terminal back before the program stops; after fg they drive on.
// Bad usage (an option, a --mission file) is refused with one line before anything starts.
// With --mission the robots go through their waypoints without target prompts; once every robot
// is done (never with --loop) they are stopped, a summary is printed and posctl exits with 0.
// One robot is shown by the controller's four-line block, several by the fleet view.
// The commands at exit go to the addresses as given, not through the controller's table.
// With --trace the controller's CSV trace is on for the whole run and closed on every way out;
// a trace that lost lines is named on standard error at the end and makes the exit status 1
// (a stop signal still ends the process as that signal).
// With --view a live view of the run is served to a browser from before the binding on.
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/LiveView.h"
#include "app/Mission.h"
#include "app/MissionRun.h"
#include "app/Options.h"
#include "app/TimeSlice.h"
#include "console/ConsoleInput.h"
#include "console/StopSignals.h"
#include "console/Utility.h"
#include "control/EventLog.h"
#include "control/PositionController.h"
#include "control/RobotState.h"
#include "robot/RobotCommunication.h"

namespace {

constexpr int kUsageStatus = 2;
// Addresses lie in 1..INT_MAX: the library names a robot by a signed 32-bit address, and the
// controller marks a slot without a robot with address 0, so a robot at 0 could never be bound;
// negative ones are refused with it (the stand-in library keeps INT_MIN for "no robot").
constexpr int kLowestAddress = 1;

// Exit status of a run that ends without a signal: the trace, when asked for, must be whole.
constexpr int kExitTraceIncomplete = 1;

// Stops every robot (wheels and LEDs), closes the robot link and the tracker link, and puts the
// terminal back in its own mode. Says what went wrong with the trace, if anything; the status a
// run without a signal ends with.
int shutDown(const std::vector<int>& addresses) {
    for (const int address : addresses) {
        setLeftSpeed(address, 0);
        setRightSpeed(address, 0);
        setRed(address, 0);
        setGreen(address, 0);
        setBlue(address, 0);
        waitForUpdate(address, kWaitForUpdateUs);
    }
    stopCommunication();
    stopPositionController();
    liveViewStop();
    // Closed here, so every line is on the disk even when a stop signal ends the process next.
    if (printToFileFlag == 1) {
        disableDebugToFile();
    }
    closeEventLog();
    consoleRestoreTerminal();
    std::fflush(stdout);
    int status = 0;
    if (const char* trouble = traceTroubleAtExit()) {
        std::fprintf(stderr, "posctl: %s\n", trouble);
        status = kExitTraceIncomplete;
    }
    const std::string eventTrouble = eventLogTrouble();
    if (!eventTrouble.empty()) {
        std::fprintf(stderr, "posctl: %s\n", eventTrouble.c_str());
        status = kExitTraceIncomplete;
    }
    return status;
}

// After a stop request: ends as the stop signal asks, or when none came (end of input, q between
// identification attempts) with status, or else the status the controller asked to end with (a
// binding that cannot succeed).
[[noreturn]] void exitForStop(int status) {
    if (consoleStopSignal() == 0) {
        std::exit(status != 0 ? status : consoleRequestedExitStatus());
    }
    consoleExitForStop();
}

// [s] on a clock that only goes forward.
double secondsNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// How often the robots entered each state, e.g. "states entered: driving 9, arrived 6, ...".
std::string stateCountLine() {
    std::string line = "states entered:";
    for (int s = 0; s < kRobotStates; ++s) {
        line += (s == 0 ? " " : ", ") + std::string(robotStateName(static_cast<RobotState>(s))) +
                " " + std::to_string(stateChanges.byState[s]);
    }
    return line;
}

void printSummary(const MissionRun& run, double now, const char* headline) {
    std::printf("%s\n", headline);
    for (const std::string& line : run.summaryLines(now)) {
        std::printf("%s\n", line.c_str());
    }
    std::printf("%s\n", stateCountLine().c_str());
    std::fflush(stdout);
}

int refuse(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    return kUsageStatus;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string text;
    switch (parseOptions(argc, argv, &options, &text)) {
        case OptionsOutcome::kHelp:
            std::fputs(text.c_str(), stdout);
            return 0;
        case OptionsOutcome::kBad:
            return refuse(text);
        case OptionsOutcome::kRun:
            break;
    }
    std::string trackerAddress;
    if (!resolveTrackerHost(options.trackerHost, &trackerAddress, &text)) {
        return refuse(text);
    }
    Mission mission;
    const bool hasMission = !options.missionPath.empty();
    if (hasMission && (!readMissionFile(options.missionPath, options.imageWidth,
                                        options.imageHeight, &mission, &text) ||
                       (!options.addresses.empty() &&
                        !checkMissionAddresses(mission, options.addresses, &text)))) {
        return refuse(text);
    }
    // Before any thread is made and any prompt is answered: a refusal ends the run at once.
    if (options.realtimePriority > 0 && !requestRealtimePriority(options.realtimePriority, &text)) {
        return refuse("posctl: --realtime: " + text);
    }
    consoleInstallSignalHandlers();
    // Ctrl-Z: the robots stand while the program is stopped.
    consoleSetJobControlHooks(pauseController, resumeController);

    unsigned int exitProg = 0;
    std::vector<int> currAddress = options.addresses;

    // 100 columns by 40 lines.
    std::fputs("\033[8;40;100t", stdout);

    if (currAddress.empty()) {
        currAddress.assign(static_cast<std::size_t>(options.robotCount), 0);
        for (std::size_t i = 0; i < currAddress.size(); i++) {
            for (;;) {
                std::printf("\r\nInsert the robot%d address: ", static_cast<int>(i));
                int typed = 0;
                const ConsoleAnswer answer = consoleReadInt(&typed);
                if (answer == kAnswerEnded) {
                    // Nothing has been started yet, so there is nothing to stop.
                    consoleExitForStop();
                }
                if (answer == kAnswerUnreadable) {
                    std::printf("%s\n", consoleAnswerRefusal());
                    continue;
                }
                if (typed < kLowestAddress) {
                    std::printf("robot address must lie in %d..%d\n", kLowestAddress, INT_MAX);
                    consoleDropAnswers();
                    continue;
                }
                currAddress[i] = typed;
                break;
            }
        }
        if (hasMission && !checkMissionAddresses(mission, currAddress, &text)) {
            consoleRestoreTerminal();
            return refuse(text);
        }
    }
    // Targets typed on the address line answer nothing: they are asked for after the binding.
    consoleDropAnswers();

    trackerHost = trackerAddress.c_str();
    trackerPort = options.trackerPort;
    staleMs = options.staleMs;
    targetDistThr = options.arrivalPx;
    imageWidth = options.imageWidth;
    imageHeight = options.imageHeight;
    traceFileName = options.traceFile.c_str();
    bindingCheckOn = true;
    linkStaleMs = options.staleMs;
    batteryMinPercent = static_cast<unsigned int>(options.batteryMinPercent);
    progressS = options.progressS;
    // A file that cannot be created is said at the end, with the lines it lost.
    if (!options.eventsPath.empty()) {
        openEventLog(options.eventsPath.c_str());
    }
    const int count = static_cast<int>(currAddress.size());
    if (options.viewPort != 0 && !liveViewStart(options.viewBind, options.viewPort, currAddress,
                                                options.staleMs, options.viewNewToken)) {
        consoleRestoreTerminal();
        return kUsageStatus;
    }
    callerSetsTargets = hasMission;
    // After the live view's threads started, which serve pages and can wait for a core, and
    // before the robot library's, which send the commands and have it too.
    requestShortTimeSlice();
    startCommunication(currAddress.data(), count);
    startPositionController(currAddress.data(), count);
    if (consoleStopRequested()) {
        exitForStop(shutDown(currAddress));
    }
    if (options.trace) {
        enableDebugToFile();
    }
    std::unique_ptr<MissionRun> run;
    if (hasMission) {
        run.reset(new MissionRun(mission, options.loop, secondsNow()));
        run->start();
    }

    while (exitProg == 0) {
        positionControlExec();
        if (run) {
            run->afterPass(secondsNow());
            if (run->finished()) {
                const int status = shutDown(currAddress);
                printSummary(*run, secondsNow(), "mission finished");
                return status;
            }
        }
        if (count == 1) {
            printOnTerminal(0);
        } else {
            printFleetOnTerminal();
        }
        liveViewPass();
        if (QKeyPressed()) {
            exitProg = 1;
        }
        if (SpaceKeyPressed()) {
            // Repeats identification until it binds; q between attempts and Ctrl-C leave.
            repeatIdentificationUntilBound();
        }
        consoleServeJobControl();
        if (consoleStopRequested()) {
            exitForStop(shutDown(currAddress));
        }
        if (recv_size < 1) {
            waitForNextPass();
        }
    }

    const int status = shutDown(currAddress);
    if (run) {
        printSummary(*run, secondsNow(), "mission ended by q before every robot was done");
    }
    return status;
}
