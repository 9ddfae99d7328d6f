// A robot library that does nothing: every command is dropped and every reading is zero.
// Links in place of a real one so that posctl runs where there are no robots at all.
#include "robot/RobotCommunication.h"

extern "C" {

void startCommunication(int*, int) {}
void setRobotAddresses(int*, int) {}
void stopCommunication(void) {}
void setLeftSpeed(int, signed char) {}
void setRightSpeed(int, signed char) {}
void setRed(int, unsigned char) {}
void setGreen(int, unsigned char) {}
void setBlue(int, unsigned char) {}
void turnOnBackIR(int) {}
void enableObstacleAvoidance(int) {}
void disableObstacleAvoidance(int) {}
void waitForUpdate(int, unsigned int) {}

void getAllProximity(int, unsigned int* prox) {
    for (int i = 0; i < 8; ++i) {
        prox[i] = 0;
    }
}

unsigned int getBatteryPercent(int) {
    return 0;
}
int getOdomTheta(int) {
    return 0;
}
}
