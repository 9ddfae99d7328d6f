// Measures the robot's diameter in image pixels and from it the image scale: all robots turn on
// the spot, and the x extent of the first particle that swept more than kCalibrationSweepThr is
// the diameter. When no particle sweeps that far (silent tracker, no robot in view) the measuring
// window is repeated rather than dividing by a diameter of 0; q or a stop request gives up. Each
// robot's heading is then taken from the circle its particle swept, since the tracker's own
// estimate only follows movement and a turn on the spot leaves it pointing sideways.
#include <cassert>
#include <cstdio>

#include "console/ConsoleInput.h"
#include "console/StopSignals.h"
#include "control/ControllerInternal.h"
#include "control/PositionController.h"
#include "control/TrackerInput.h"
#include "robot/RobotBody.h"
#include "robot/RobotCommunication.h"

constexpr ULONGLONG kMeasureMs = 2500;        // [ms] all robots turning
constexpr double kCalibrationSweepThr = 5.0;  // [px] least x sweep of a particle
constexpr ULONGLONG kRestMs = 500;            // [ms] the robots coming to rest after it

double computePixelToCmFactor() {
    const unsigned int n = numRobotsToControl;
    assert(n <= static_cast<unsigned int>(kMaxRobots));
    for (;;) {
        Sweep xSweep[kMaxParticles], ySweep[kMaxParticles];  // per particle id
        for (int p = 0; p < kMaxParticles; ++p) {
            xSweep[p] = kNoSweep;
            ySweep[p] = kNoSweep;
        }
        for (unsigned int i = 0; i < n; ++i) {
            const int a = robotAddress[i];
            setLeftSpeed(a, kTurnLeftSpeed);
            setRightSpeed(a, kTurnRightSpeed);
            turnOnBackIR(a);
            waitForUpdate(a, kWaitForUpdateUs);
        }

        listenAndSweep(kMeasureMs, xSweep, ySweep);

        for (unsigned int i = 0; i < n; ++i) {
            const int a = robotAddress[i];
            setLeftSpeed(a, 0);
            setRightSpeed(a, 0);
            waitForUpdate(a, kWaitForUpdateUs);
        }

        // Where each robot came to rest gives its heading for the first drive.
        listenToTracker(kRestMs, [] {});
        for (unsigned int i = 0; i < n; ++i) {
            const int p = particleOfSlot[i];
            takeHeadingFromTurn(p, xSweep[p], ySweep[p]);
        }

        // The first passing particle gives the diameter, not the widest. Only the robots being
        // driven turn, so any id may be looked at.
        for (int i = 0; i < kMaxParticles; ++i) {
            if (sweepExtent(xSweep[i]) > kCalibrationSweepThr &&
                sweptThroughout(xSweep[i], xSweep)) {
                std::printf("delta x = %f\n", sweepExtent(xSweep[i]));
                std::printf("delta y = %f\n", sweepExtent(ySweep[i]));
                robotDiamPixels = sweepExtent(xSweep[i]);
                std::printf("pixel to cm factor = %f\n", kRobotDiameterCm / robotDiamPixels);
                std::fflush(stdout);
                return kRobotDiameterCm / robotDiamPixels;
            }
        }

        std::printf(
            "no particle swept more than %g pixels in x; turning the robots again (q quits)\n",
            kCalibrationSweepThr);
        std::fflush(stdout);
        if (QKeyPressed()) {
            consoleRequestQuit();
        }
        if (consoleStopRequested()) {
            return 0.0;
        }
    }
}
