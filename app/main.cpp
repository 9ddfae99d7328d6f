// posctl's entry point: sizes the terminal, asks for the robot's address, opens the robot link,
// starts the controller and runs the control loop until q. On q, and equally on end of input,
// Ctrl-C, Ctrl-\, SIGTERM, SIGHUP or a closed output pipe, it stops the robot, closes both links
// and gives the terminal back. Ctrl-Z halts the robot and gives the terminal back before the
// program stops; after fg it drives on.
// The commands at exit go to the addresses as typed, not through the controller's table.
// With --trace the controller's CSV trace is on for the whole run and closed on every way out.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/ConsoleInput.h"
#include "console/Utility.h"
#include "control/PositionController.h"
#include "robot/RobotCommunication.h"

namespace {

constexpr unsigned int kNumRobots = 1;

constexpr const char* kUsage =
    "Usage: posctl [--trace] [--stale-ms MS]\n"
    "       posctl --help\n"
    "\n"
    "Drives a two-wheeled robot to target points on an arena, closing the loop through the\n"
    "overhead camera tracker on 127.0.0.1 port 3000. It asks for the robot's address, binds\n"
    "the robot to its blob by turning it on the spot, measures the robot's diameter in pixels,\n"
    "then asks for targets in camera pixels and drives the robot there, showing its status.\n"
    "\n"
    "Keys while it runs:\n"
    "  q        stop the robot and end the program\n"
    "  space    redo the robot-to-blob binding\n"
    "\n"
    "Options:\n"
    "  --trace  write the CSV trace logFile.csv in the working directory, one line per robot\n"
    "           and control cycle: id,robX,robY,robTheta,targetX,targetY,targetDist,\n"
    "           rotToTarget,l,r,halted (1 while the robot stands halted for want of tracking)\n"
    "  --stale-ms MS\n"
    "           halt the robot once its blob has not been reported for MS milliseconds, until\n"
    "           it is seen again (default 500); 0 keeps its last speeds instead\n"
    "  --help   show this text\n";

// What the command line asks for.
enum class Invocation { Run, RunWithTrace, Help, Bad };

// A whole decimal number of milliseconds, 0 or more, into *ms.
bool readMilliseconds(const char* text, int* ms) {
    if (text == nullptr || *text < '0' || *text > '9') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || errno != 0 || value > INT_MAX) {
        return false;
    }
    *ms = static_cast<int>(value);
    return true;
}

// *bad is the first argument not understood, for Invocation::Bad. --stale-ms goes to the
// controller's staleMs.
Invocation readArguments(int argc, char** argv, const char** bad) {
    bool trace = false;
    bool help = false;
    for (int a = 1; a < argc; ++a) {
        if (std::strcmp(argv[a], "--trace") == 0) {
            trace = true;
        } else if (std::strcmp(argv[a], "--help") == 0) {
            help = true;
        } else if (std::strcmp(argv[a], "--stale-ms") == 0 && a + 1 < argc &&
                   readMilliseconds(argv[a + 1], &staleMs)) {
            ++a;
        } else {
            *bad = argv[a];
            return Invocation::Bad;
        }
    }
    return help ? Invocation::Help : trace ? Invocation::RunWithTrace : Invocation::Run;
}

// Stops every robot (wheels and LEDs), closes the robot link and the tracker link, and puts the
// terminal back in its own mode.
void shutDown(int* currAddress) {
    for (unsigned int i = 0; i < kNumRobots; i++) {
        setLeftSpeed(currAddress[i], 0);
        setRightSpeed(currAddress[i], 0);
        setRed(currAddress[i], 0);
        setGreen(currAddress[i], 0);
        setBlue(currAddress[i], 0);
        waitForUpdate(currAddress[i], kWaitForUpdateUs);
    }
    stopCommunication();
    stopPositionController();
    // Closed here, so every line is on the disk even when a stop signal ends the process next.
    if (printToFileFlag == 1) {
        disableDebugToFile();
    }
    consoleRestoreTerminal();
}

}  // namespace

int main(int argc, char** argv) {
    const char* bad = "";
    const Invocation invocation = readArguments(argc, argv, &bad);
    if (invocation == Invocation::Help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (invocation == Invocation::Bad) {
        std::fprintf(stderr, "posctl: unknown argument '%s'\n%s", bad, kUsage);
        return 2;
    }
    consoleInstallSignalHandlers();
    // Ctrl-Z: the robots stand while the program is stopped.
    consoleSetJobControlHooks(pauseController, resumeController);

    unsigned int exitProg = 0;
    int currAddress[kNumRobots] = {0};
    unsigned int i;

    // 100 columns by 40 lines.
    std::fputs("\033[8;40;100t", stdout);

    for (i = 0; i < kNumRobots; i++) {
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

    startCommunication(currAddress, static_cast<int>(kNumRobots));
    startPositionController(currAddress, static_cast<int>(kNumRobots));
    if (consoleStopRequested()) {
        shutDown(currAddress);
        consoleExitForStop();
    }
    if (invocation == Invocation::RunWithTrace) {
        enableDebugToFile();
    }

    while (exitProg == 0) {
        positionControlExec();
        printOnTerminal(0);
        if (QKeyPressed()) {
            exitProg = 1;
        }
        if (SpaceKeyPressed()) {
            // Repeats identification until it binds; q between attempts and Ctrl-C leave.
            repeatIdentificationUntilBound();
        }
        consoleServeJobControl();
        if (consoleStopRequested()) {
            shutDown(currAddress);
            consoleExitForStop();
        }
    }

    shutDown(currAddress);
    return 0;
}
