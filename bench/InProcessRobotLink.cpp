// The robot library on an in-process arena; see the header.
#include "bench/InProcessRobotLink.h"

#include <deque>
#include <map>

#include "robot/RobotCommunication.h"
#include "sim/Arena.h"

namespace {

// Setters go through change(), which edits the command remembered for an address and queues a full
// copy with its due time. deliverInProcessCommands() hands due copies to the arena. Readings skip
// the queue and come straight from the arena. The arena must be set first, since a setter without
// one is dropped, not kept for later.
struct Pending {
    double dueS;  // [s] simulated
    int address;
    RobotCommand command;
};

Arena* world = nullptr;
double delay = 0.0;                    // [s]
std::map<int, RobotCommand> commands;  // what each address was told so far
std::deque<Pending> pending;           // in the order they were set, so in due order

void change(int address, void (*edit)(RobotCommand*, int), int value) {
    if (world == nullptr) {
        return;
    }
    // Each queued copy carries every field: after left 20 and then right 30, the second copy holds
    // both values.
    RobotCommand& c = commands[address];
    edit(&c, value);
    pending.push_back({world->time() + delay, address, c});
    // With zero delay the new command is already due, so it reaches the arena within the setter
    // call.
    deliverInProcessCommands();
}

}  // namespace

void setInProcessArena(Arena* arena) {
    world = arena;
    // Without this, the next setter would carry values remembered from the previous arena into the
    // new one.
    commands.clear();
    pending.clear();
}

void setInProcessLinkDelay(double delayS) {
    delay = delayS;
}

void deliverInProcessCommands() {
    // The tolerance keeps a command from waiting one more step when summed time lands a rounding
    // error short of its due time. A non-empty queue implies an arena, because change() queues
    // nothing without one.
    while (!pending.empty() && pending.front().dueS <= world->time() + 1e-9) {
        world->command(pending.front().address, pending.front().command);
        pending.pop_front();
    }
}

extern "C" {

void startCommunication(int*, int) {}
void setRobotAddresses(int*, int) {}
void stopCommunication(void) {}
void setLeftSpeed(int a, signed char s) {
    change(
        a, [](RobotCommand* c, int v) { c->left = static_cast<std::int8_t>(v); }, s);
}
void setRightSpeed(int a, signed char s) {
    change(
        a, [](RobotCommand* c, int v) { c->right = static_cast<std::int8_t>(v); }, s);
}
void setRed(int a, unsigned char v) {
    change(
        a, [](RobotCommand* c, int x) { c->red = static_cast<std::uint8_t>(x); }, v);
}
void setGreen(int a, unsigned char v) {
    change(
        a, [](RobotCommand* c, int x) { c->green = static_cast<std::uint8_t>(x); }, v);
}
void setBlue(int a, unsigned char v) {
    change(
        a, [](RobotCommand* c, int x) { c->blue = static_cast<std::uint8_t>(x); }, v);
}
void turnOnBackIR(int a) {
    change(
        a, [](RobotCommand* c, int) { c->backIR = true; }, 0);
}
void enableObstacleAvoidance(int a) {
    change(
        a, [](RobotCommand* c, int) { c->obstacleAvoidance = true; }, 0);
}
void disableObstacleAvoidance(int a) {
    change(
        a, [](RobotCommand* c, int) { c->obstacleAvoidance = false; }, 0);
}
void waitForUpdate(int, unsigned int) {}

void getAllProximity(int a, unsigned int* prox) {
    // A negative index leads to default readings, so all 8 entries of prox are written either way.
    const int i = world == nullptr ? -1 : world->indexOf(a);
    const SensorReadings r = i < 0 ? SensorReadings{} : world->readings(static_cast<size_t>(i));
    for (int k = 0; k < 8; ++k) {
        prox[k] = r.proximity[static_cast<size_t>(k)];
    }
}

unsigned int getBatteryPercent(int a) {
    const int i = world == nullptr ? -1 : world->indexOf(a);
    return i < 0 ? 0 : world->readings(static_cast<size_t>(i)).battery;
}

int getOdomTheta(int a) {
    const int i = world == nullptr ? -1 : world->indexOf(a);
    return i < 0 ? 0 : world->readings(static_cast<size_t>(i)).odomTheta;
}
}
