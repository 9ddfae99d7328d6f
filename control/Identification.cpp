// Binds robots to tracked particles: turns the robots on the spot one at a time and takes, for
// each, the particle whose x coordinate swept more than kIdentifySweepThr, whatever id the
// tracker gave it; then each slot holds its robot and particleOfSlot that robot's particle.
// Binds the whole fleet, or one robot again while the others stand still. Copes with a silent
// tracker, one that closed the connection, robots that do not move, ties between particles and
// robots, a stop request during its windows, and input that ended while the binding keeps
// failing.
#include <cassert>
#include <cstdio>

#include "console/ConsoleInput.h"
#include "console/StopSignals.h"
#include "control/ControllerInternal.h"
#include "control/PositionController.h"
#include "control/RobotState.h"
#include "control/TrackerInput.h"
#include "robot/RobotCommunication.h"

// Failed attempts, once the input has ended, after which the binding gives up: nobody is left to
// press q, and the robots would turn for ever.
constexpr int kAttemptsWithoutInput = 3;
constexpr int kExitBindingFailed = 1;  // the program's exit status then

void resetSweeps(Sweep* xSweep, Sweep* ySweep) {
    for (int i = 0; i < kMaxParticles; ++i) {
        xSweep[i] = kNoSweep;
        ySweep[i] = kNoSweep;
    }
}

static void stopRobot(int address) {
    setLeftSpeed(address, 0);
    setRightSpeed(address, 0);
    waitForUpdate(address, kWaitForUpdateUs);
}

// The robot stands still with its rear light on and its own obstacle avoidance off.
static void prepareRobot(int address) {
    turnOnBackIR(address);
    disableObstacleAvoidance(address);
    stopRobot(address);
}

bool sweptForTurn(const Sweep& s, const Sweep* xSweeps) {
    return sweepExtent(s) > kIdentifySweepThr && sweptThroughout(s, xSweeps);
}

int particleSweptBy(unsigned int slot, const Sweep* xSweep, const Sweep* ySweep) {
    int particle = -1;
    for (int i = 0; i < kMaxParticles; ++i) {
        if (sweptForTurn(xSweep[i], xSweep)) {
            std::printf("particle of robot %d = %d (diff=%f)\n", static_cast<int>(slot), i,
                        sweepExtent(xSweep[i]));
            // Of several passing particles the highest id wins.
            particle = i;
        }
    }
    if (particle >= 0) {
        takeHeadingFromTurn(particle, xSweep[particle], ySweep[particle]);
    } else if (!consoleStopRequested() && trackerConnected) {
        // The cause, so that the operator knows what to mend before the next attempt (a tracker
        // not connected has been named already).
        bool heard = false;
        for (int i = 0; i < kMaxParticles && !heard; ++i) {
            heard = xSweep[i].reports > 0;
        }
        if (heard) {
            std::printf(
                "robot at address %d turned no blob: check the address and that the robot is "
                "on\n",
                robotAddress[slot]);
        } else {
            std::printf("the tracker sent no particle while robot %d turned\n", robotAddress[slot]);
        }
    }
    return particle;
}

// Turns the robot of slot j on the spot and returns the particle id whose x swept more than
// kIdentifySweepThr meanwhile, -1 when none did. The sweeps (per particle id) are left reset.
static int spinAndFindParticle(unsigned int j, Sweep* xSweep, Sweep* ySweep) {
    const int a = robotAddress[j];
    std::printf("robot %d\n", static_cast<int>(j));
    setLeftSpeed(a, kTurnLeftSpeed);
    setRightSpeed(a, kTurnRightSpeed);
    waitForUpdate(a, kWaitForUpdateUs);
    listenAndSweep(kTurnMs, xSweep, ySweep);
    stopRobot(a);
    listenToTracker(kStopMs, [] {});
    const int particle = particleSweptBy(j, xSweep, ySweep);
    resetSweeps(xSweep, ySweep);
    return particle;
}

// Moves each robot into its slot: slot k takes the robot seen as particle k, and robots seen as
// particles at or beyond n take the slots left free, lowest particle first. There are always
// enough free slots, since each bound robot is counted once. 1 when a slot is left without a
// robot; that slot keeps particle k.
static int reorderByParticle(unsigned int n, const int* particleOfRobot) {
    int addressOnParticle[kMaxParticles] = {};  // 0 = none found
    // Two robots on one particle: the higher slot overwrites, the lower one stays unbound.
    for (unsigned int k = 0; k < n; ++k) {
        if (particleOfRobot[k] >= 0) {
            addressOnParticle[particleOfRobot[k]] = robotAddress[k];
        }
    }
    for (unsigned int k = 0; k < n; ++k) {
        robotAddress[k] = addressOnParticle[k];
        particleOfSlot[k] = static_cast<int>(k);
    }
    unsigned int freeSlot = 0;
    for (int p = static_cast<int>(n); p < kMaxParticles; ++p) {
        if (addressOnParticle[p] == 0) {
            continue;
        }
        while (freeSlot < n && robotAddress[freeSlot] != 0) {
            ++freeSlot;
        }
        assert(freeSlot < n);
        robotAddress[freeSlot] = addressOnParticle[p];
        particleOfSlot[freeSlot] = p;
    }
    int error = 0;
    for (unsigned int k = 0; k < n; ++k) {
        std::printf("robot addr=%d, particle id=%d\n", robotAddress[k], particleOfSlot[k]);
        if (robotAddress[k] == 0) {
            error = 1;
        }
        setRobotState(k, robotAddress[k] == 0 ? kRobotLost : kRobotDriving);
        forgetRobotWatches(k);
    }
    return error;
}

int identifyRobotParticles() {
    const unsigned int n = numRobotsToControl;
    assert(n <= static_cast<unsigned int>(kMaxRobots));
    Sweep xSweep[kMaxParticles], ySweep[kMaxParticles];
    int particleOfRobot[kMaxRobots];  // per slot; -1 = none found
    resetSweeps(xSweep, ySweep);

    // Every identification starts again from the caller's list, not from the last order.
    for (unsigned int k = 0; k < n; ++k) {
        robotAddress[k] = initAddress[k];
        setRobotState(k, kRobotBinding);
        prepareRobot(robotAddress[k]);
        std::printf("robot addr=%d, particle id=%d\n", robotAddress[k], static_cast<int>(k));
    }
    listenToTracker(kSettleMs, [] {});
    for (unsigned int j = 0; j < n; ++j) {
        particleOfRobot[j] = spinAndFindParticle(j, xSweep, ySweep);
    }
    const int error = reorderByParticle(n, particleOfRobot);
    std::fflush(stdout);
    statusScreenChanged();

    setRobotAddresses(robotAddress, static_cast<int>(n));
    for (unsigned int k = 0; k < n; ++k) {
        turnOnBackIR(robotAddress[k]);
        waitForUpdate(robotAddress[k], kWaitForUpdateUs);
        targetNotReachedCount[k] = 0;
    }
    allRobsReachDestFirstTime = 0;
    return error;
}

int identifyRobotParticle(unsigned int slot) {
    const unsigned int n = numRobotsToControl;
    assert(slot < n && n <= static_cast<unsigned int>(kMaxRobots));
    if (n == 1) {
        return identifyRobotParticles();
    }
    const int a = robotAddress[slot];
    // Only the robot that turns may sweep a particle: the others stand still, their own
    // obstacle avoidance off too, since it moves a robot near another even at speeds of 0.
    for (unsigned int k = 0; k < n; ++k) {
        if (k != slot) {
            disableObstacleAvoidance(robotAddress[k]);
            stopRobot(robotAddress[k]);
        }
    }
    setRobotState(slot, kRobotBinding);
    prepareRobot(a);
    std::printf("robot addr=%d, particle id=%d\n", a, particleOfSlot[slot]);
    Sweep xSweep[kMaxParticles], ySweep[kMaxParticles];
    resetSweeps(xSweep, ySweep);
    listenToTracker(kSettleMs, [] {});
    const int particle = spinAndFindParticle(slot, xSweep, ySweep);
    if (particle >= 0) {
        particleOfSlot[slot] = particle;
    }
    std::printf("robot addr=%d, particle id=%d%s\n", a, particleOfSlot[slot],
                particle >= 0 ? "" : " (not found)");
    std::fflush(stdout);
    statusScreenChanged();

    turnOnBackIR(a);
    waitForUpdate(a, kWaitForUpdateUs);
    targetNotReachedCount[slot] = 0;
    allRobsReachDestFirstTime = 0;
    setRobotState(slot, particle >= 0 ? kRobotDriving : kRobotLost);
    if (particle >= 0) {
        forgetRobotWatches(slot);
    }
    return particle >= 0 ? 0 : 1;
}

bool bindingGivesUp(int* attemptsWithoutInput) {
    if (!consoleInputEnded() || ++*attemptsWithoutInput < kAttemptsWithoutInput) {
        return false;
    }
    std::printf(
        "the binding failed %d times after the input ended, and no q can come: ending the run\n",
        *attemptsWithoutInput);
    std::fflush(stdout);
    consoleRequestEnd(kExitBindingFailed);
    return true;
}

// Repeats attempt() until it returns 0, reconnecting to the tracker before an attempt when the
// connection is not open; a stop request, or q between attempts, ends it. True once bound.
template <typename Attempt>
static bool repeatUntilBound(Attempt attempt) {
    int attemptsWithoutInput = 0;
    for (;;) {
        if (consoleStopRequested()) {
            return false;
        }
        if (!trackerConnected) {
            if (trackerClosedConnection) {
                // It answered before: it is there, or starting again.
                std::printf(
                    "tracker at %s port %d closed the connection; connecting again (q "
                    "quits)\n",
                    trackerHost, trackerPort);
            } else {
                std::printf(
                    "tracker not reachable at %s port %d; start the tracker, retrying (q quits)\n",
                    trackerHost, trackerPort);
            }
            std::fflush(stdout);
            connectToTracker();
        }
        if (attempt() == 0) {
            // The binding's windows read the tracker; its age counts from their end.
            restartTrackingWatch();
            return true;
        }
        if (QKeyPressed()) {
            consoleRequestQuit();
            return false;
        }
        if (bindingGivesUp(&attemptsWithoutInput)) {
            return false;
        }
    }
}

bool repeatIdentificationUntilBound() {
    return repeatUntilBound([] { return identifyRobotParticles(); });
}

int slotSharingParticle(unsigned int slot) {
    for (unsigned int k = 0; k < numRobotsToControl; ++k) {
        if (k != slot && particleOfSlot[k] == particleOfSlot[slot]) {
            return static_cast<int>(k);
        }
    }
    return -1;
}

bool repeatRobotIdentificationUntilBound(unsigned int slot) {
    // The robot that turned swept the particle, so the slot that held it was bound wrongly and
    // is bound again in turn. Each step binds one more robot rightly; a chain longer than the
    // fleet means two robots sweep one particle, which only binding them all can sort out.
    for (unsigned int step = 0; step < numRobotsToControl; ++step) {
        if (!repeatUntilBound([slot] { return identifyRobotParticle(slot); })) {
            return false;
        }
        const int other = slotSharingParticle(slot);
        if (other < 0) {
            return true;
        }
        std::printf("robot %d was bound to particle %d, which robot %d swept; binding it again\n",
                    robotAddress[other], particleOfSlot[slot], robotAddress[slot]);
        slot = static_cast<unsigned int>(other);
    }
    std::printf("robots keep sweeping one another's particles; binding every robot again\n");
    return repeatIdentificationUntilBound();
}
