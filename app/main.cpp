// posctl's entry point: reads the options, sizes the terminal, asks for the robots' addresses
// (unless --address gives them), opens the robot link, starts the controller and runs the
// control loop until q. On q, and equally on end of input, Ctrl-C, SIGTERM, SIGHUP or a closed
// output pipe, it stops the robots, closes both links and gives the terminal back.
// Bad usage (an option, a --mission file) is refused with one line before anything starts.
// With --mission the robots go through their waypoints without target prompts; once every robot
// is done (never with --loop) they are stopped, a summary is printed and posctl exits with 0.
// One robot is shown by the controller's four-line block, several by the fleet view.
// The commands at exit go to the addresses as given, not through the controller's table.
// With --trace the controller's CSV trace is on for the whole run and closed on every way out.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/Mission.h"
#include "app/MissionRun.h"
#include "app/Options.h"
#include "console/ConsoleInput.h"
#include "console/Utility.h"
#include "control/PositionController.h"
#include "robot/RobotCommunication.h"

namespace {

constexpr int kUsageStatus = 2;

// Stops every robot (wheels and LEDs), closes the robot link and the tracker link, and puts the
// terminal back in its own mode.
void shutDown(const std::vector<int>& addresses) {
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
    // Closed here, so every line is on the disk even when a stop signal ends the process next.
    if (printToFileFlag == 1) {
        disableDebugToFile();
    }
    consoleRestoreTerminal();
}

// [s] on a clock that only goes forward.
double secondsNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void printSummary(const MissionRun& run, double now, const char* headline) {
    std::printf("%s\n", headline);
    for (const std::string& line : run.summaryLines(now)) {
        std::printf("%s\n", line.c_str());
    }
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
    consoleInstallSignalHandlers();

    unsigned int exitProg = 0;
    std::vector<int> currAddress = options.addresses;

    // 100 columns by 40 lines.
    std::fputs("\033[8;40;100t", stdout);

    if (currAddress.empty()) {
        currAddress.assign(static_cast<std::size_t>(options.robotCount), 0);
        for (std::size_t i = 0; i < currAddress.size(); i++) {
            ConsoleAnswer answer;
            do {
                std::printf("\r\nInsert the robot%d address: ", static_cast<int>(i));
                answer = consoleReadInt(&currAddress[i]);
            } while (answer == kAnswerUnreadable);
            if (answer == kAnswerEnded) {
                // Nothing has been started yet, so there is nothing to stop.
                consoleExitForStop();
            }
        }
        if (hasMission && !checkMissionAddresses(mission, currAddress, &text)) {
            consoleRestoreTerminal();
            return refuse(text);
        }
    }

    trackerHost = trackerAddress.c_str();
    trackerPort = options.trackerPort;
    targetDistThr = options.arrivalPx;
    traceFileName = options.traceFile.c_str();
    const int count = static_cast<int>(currAddress.size());
    callerSetsTargets = hasMission;
    startCommunication(currAddress.data(), count);
    startPositionController(currAddress.data(), count);
    if (consoleStopRequested()) {
        shutDown(currAddress);
        consoleExitForStop();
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
                shutDown(currAddress);
                printSummary(*run, secondsNow(), "mission finished");
                return 0;
            }
        }
        if (count == 1) {
            printOnTerminal(0);
        } else {
            printFleetOnTerminal();
        }
        if (QKeyPressed()) {
            exitProg = 1;
        }
        if (SpaceKeyPressed()) {
            // Repeats identification until it binds; q between attempts and Ctrl-C leave.
            repeatIdentificationUntilBound();
        }
        if (consoleStopRequested()) {
            shutDown(currAddress);
            consoleExitForStop();
        }
    }

    shutDown(currAddress);
    if (run) {
        printSummary(*run, secondsNow(), "mission ended by q before every robot was done");
    }
    return 0;
}
