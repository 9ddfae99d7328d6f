// Measures the robot's diameter in image pixels and from it the image scale: all robots turn on
// the spot, and the x extent of the first particle that swept more than 5 pixels is the diameter.
// When no particle sweeps that far (silent tracker, no robot in view) the measuring window is
// repeated rather than dividing by a diameter of 0; q or a stop request gives up.
#include <cassert>
#include <cstdio>

#include "control/ControllerInternal.h"
#include "control/PositionController.h"
#include "robot/RobotCommunication.h"

constexpr ULONGLONG kMeasureMs = 2500;    // [ms] all robots turning
constexpr double kRobotDiameterCm = 4.5;  // [cm] real diameter of a robot
constexpr double kSweepThr = 5.0;         // [px] least x sweep of a particle
constexpr double kNoMinimum = 2000.0;     // [px] reset value of the smallest x and y seen

double computePixelToCmFactor() {
    const unsigned int n = numRobotsToControl;
    assert(n <= static_cast<unsigned int>(kMaxRobots));
    for (;;) {
        double xMin[kMaxRobots], yMin[kMaxRobots];  // [px] per particle id, over values > 0 only
        double xMax[kMaxRobots], yMax[kMaxRobots];  // [px] per particle id
        for (unsigned int i = 0; i < n; ++i) {
            xMin[i] = kNoMinimum;
            yMin[i] = kNoMinimum;
            xMax[i] = 0.0;
            yMax[i] = 0.0;
            const int a = robotAddress[i];
            setLeftSpeed(a, kTurnLeftSpeed);
            setRightSpeed(a, kTurnRightSpeed);
            turnOnBackIR(a);
            waitForUpdate(a, kWaitForUpdateUs);
        }

        listenToTracker(kMeasureMs, [&] {
            for (unsigned int i = 0; i < n; ++i) {
                const double x = trackerClient.xPos[i];
                const double y = trackerClient.yPos[i];
                if (xMin[i] > x && x > 0) {
                    xMin[i] = x;
                }
                if (x > xMax[i]) {
                    xMax[i] = x;
                }
                if (yMin[i] > y && y > 0) {
                    yMin[i] = y;
                }
                if (y > yMax[i]) {
                    yMax[i] = y;
                }
            }
        });

        for (unsigned int i = 0; i < n; ++i) {
            const int a = robotAddress[i];
            setLeftSpeed(a, 0);
            setRightSpeed(a, 0);
            waitForUpdate(a, kWaitForUpdateUs);
        }

        // The first passing particle gives the diameter, not the widest.
        for (unsigned int i = 0; i < n; ++i) {
            if (xMax[i] - xMin[i] > kSweepThr) {
                std::printf("delta x = %f\n", xMax[i] - xMin[i]);
                std::printf("delta y = %f\n", yMax[i] - yMin[i]);
                robotDiamPixels = xMax[i] - xMin[i];
                std::printf("pixel to cm factor = %f\n", kRobotDiameterCm / robotDiamPixels);
                std::fflush(stdout);
                return kRobotDiameterCm / robotDiamPixels;
            }
        }

        std::printf(
            "no particle swept more than 5 pixels in x; turning the robots again (q quits)\n");
        std::fflush(stdout);
        if (QKeyPressed()) {
            consoleRequestQuit();
        }
        if (consoleStopRequested()) {
            return 0.0;
        }
    }
}
