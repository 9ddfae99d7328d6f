// posctl's entry point: sizes the terminal, asks for the robot's address, opens the robot link,
// starts the controller and runs the control loop until q. On q, and equally on end of input,
// Ctrl-C, SIGTERM or SIGHUP, it stops the robot, closes both links and gives the terminal back.
// The commands at exit go to the addresses as typed, not through the controller's table.
#include <cstdio>

#include "app/ConsoleInput.h"
#include "app/Utility.h"
#include "control/PositionController.h"
#include "robot/RobotCommunication.h"

namespace {

constexpr unsigned int kNumRobots = 1;
constexpr unsigned int kWaitForUpdateUs = 100000;  // [us]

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
    consoleRestoreTerminal();
}

}  // namespace

int main(int, char**) {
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

    startCommunication(currAddress, static_cast<int>(kNumRobots));
    startPositionController(currAddress, static_cast<int>(kNumRobots));
    if (consoleStopRequested()) {
        shutDown(currAddress);
        consoleExitForStop();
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
        if (consoleStopRequested()) {
            shutDown(currAddress);
            consoleExitForStop();
        }
    }

    shutDown(currAddress);
    return 0;
}
