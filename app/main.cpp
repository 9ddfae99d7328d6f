// posctl's entry point: sizes the terminal, asks for the robot's address, opens the robot link,
// starts the controller and runs the control loop until q. On q, and equally on end of input,
// Ctrl-C, SIGTERM, SIGHUP or a closed output pipe, it stops the robot, closes both links and
// gives the terminal back.
// The commands at exit go to the addresses as typed, not through the controller's table.
// With --trace the controller's CSV trace is on for the whole run and closed on every way out.
// With --view a live view of the run is served to a browser from the address prompt on.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/LiveView.h"

#include "console/ConsoleInput.h"
#include "console/Utility.h"
#include "control/PositionController.h"
#include "robot/RobotCommunication.h"

namespace {

constexpr unsigned int kNumRobots = 1;
constexpr unsigned int kWaitForUpdateUs = 100000;  // [us]

constexpr const char* kUsage =
    "Usage: posctl [--trace] [--view [PORT]] [--view-bind ADDR]\n"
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
    "           rotToTarget,l,r\n"
    "  --view [PORT]\n"
    "           serve a live view of the arena to a browser on 127.0.0.1 port PORT (8765;\n"
    "           0 lets the system choose); the address to open, with this run's token, is\n"
    "           printed after the address prompt\n"
    "  --view-bind ADDR\n"
    "           serve the live view on the IP address ADDR instead (0.0.0.0: every interface)\n"
    "  --help   show this text\n";

// What the command line asks for.
enum class Invocation { Run, RunWithTrace, Help, Bad };

// The live view asked for with --view and --view-bind.
struct ViewOptions {
    bool on = false;
    int port = 8765;
    const char* bind = "127.0.0.1";
};

// *why says what is wrong, for Invocation::Bad.
Invocation readArguments(int argc, char** argv, std::string* why, ViewOptions* view) {
    bool trace = false;
    bool help = false;
    for (int a = 1; a < argc; ++a) {
        if (std::strcmp(argv[a], "--trace") == 0) {
            trace = true;
        } else if (std::strcmp(argv[a], "--help") == 0) {
            help = true;
        } else if (std::strcmp(argv[a], "--view") == 0) {
            view->on = true;
            // The port is optional: taken when the next argument is a number.
            const char* next = a + 1 < argc ? argv[a + 1] : "";
            if (*next != '\0' && std::strspn(next, "0123456789") == std::strlen(next)) {
                ++a;
                if (std::strlen(next) > 5 || std::atoi(next) > 65535) {
                    *why = std::string("--view: port ") + next + " is out of range (0..65535)";
                    return Invocation::Bad;
                }
                view->port = std::atoi(next);
            }
        } else if (std::strcmp(argv[a], "--view-bind") == 0) {
            view->on = true;
            if (a + 1 == argc || !liveViewAddressValid(argv[a + 1])) {
                *why = std::string("--view-bind needs an IPv4 or IPv6 address, got '") +
                       (a + 1 == argc ? "" : argv[a + 1]) + "'";
                return Invocation::Bad;
            }
            view->bind = argv[++a];
        } else {
            *why = std::string("unknown argument '") + argv[a] + "'";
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
    liveViewStop();
}

}  // namespace

int main(int argc, char** argv) {
    std::string why;
    ViewOptions view;
    const Invocation invocation = readArguments(argc, argv, &why, &view);
    if (invocation == Invocation::Help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (invocation == Invocation::Bad) {
        std::fprintf(stderr, "posctl: %s\n%s", why.c_str(), kUsage);
        return 2;
    }
    consoleInstallSignalHandlers();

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

    if (view.on && !liveViewStart(view.bind, view.port, currAddress, kNumRobots)) {
        return 2;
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
        liveViewPass();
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
    return 0;
}
