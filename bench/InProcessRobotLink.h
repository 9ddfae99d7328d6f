// A robot library for measuring tools: the 15 functions of robot/RobotCommunication.h acting on
// an arena-sim world model in the same process, so that the controller can drive simulated
// robots faster than real time. Commands apply at once; readings are the world's own.
#pragma once

class Arena;

// The world the library acts on; calls for an address it lacks (or with none set) do nothing
// and read zeros.
void setInProcessArena(Arena* arena);
