// A robot library for measuring tools: the 15 functions of robot/RobotCommunication.h acting on
// an arena-sim world model in the same process, so that the controller can drive simulated
// robots faster than real time. Commands reach the robots after a set delay of simulated time
// (none by default); readings are the world's own at once.
#pragma once

class Arena;

// The world the library acts on; calls for an address it lacks (or with none set) do nothing
// and read zeros.
void setInProcessArena(Arena* arena);
// Commands reach their robot delayS [s] of simulated time after they were set.
void setInProcessLinkDelay(double delayS);
// Applies the commands whose delay has passed; the tool calls it before each physics step.
void deliverInProcessCommands();
