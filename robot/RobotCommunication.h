// The robot communication library as posctl uses it: 15 C functions that carry commands to the
// robots and readings back over a radio link. A robot is named by its address in every call.
// posctl links one implementation, chosen at configure time (POSCTL_ROBOT_LIB). No call reports
// a status; a failing call goes unnoticed by design.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Opens the link to the robots at the numRobots addresses.
void startCommunication(int* robotAddr, int numRobots);
// Tells the library the robots again, in a new order.
void setRobotAddresses(int* robotAddr, int numRobots);
// Closes the link.
void stopCommunication(void);

// Wheel speed in wheel units, -100..100 used.
void setLeftSpeed(int robotAddr, signed char speed);
void setRightSpeed(int robotAddr, signed char speed);
// LED levels 0..100 used.
void setRed(int robotAddr, unsigned char value);
void setGreen(int robotAddr, unsigned char value);
void setBlue(int robotAddr, unsigned char value);
// The rear infrared light the tracker follows.
void turnOnBackIR(int robotAddr);
// The robot's own reflex of steering away from what its front sensors see.
void enableObstacleAvoidance(int robotAddr);
void disableObstacleAvoidance(int robotAddr);

// Returns once the robot has the latest commands, or after at most us microseconds.
void waitForUpdate(int robotAddr, unsigned int us);

// The eight proximity readings: entry 0 to the front, 1 and 7 beside it.
void getAllProximity(int robotAddr, unsigned int* prox);
// Battery charge in percent.
unsigned int getBatteryPercent(int robotAddr);
// Odometry heading in whole degrees.
int getOdomTheta(int robotAddr);

#ifdef __cplusplus
}
#endif
