// arena-sim's command line: every option in its group (world, sensors, tracker, faults, robot
// link, run), read with CLI11 into one ArenaConfig over defaultArenaConfig(), so --help lists
// every default. Text forms that CLI11 cannot check by itself (start poses, line ends) are
// turned into the config here, and the config as a whole is checked before a run starts.
#pragma once

#include <string>

#include "sim/ArenaConfig.h"

struct ArenaOptions {
    ArenaConfig config;
    std::string replay;  // a tracker recording to serve instead of simulating; "" simulates
};

// Reads the command line into *out. -1 when the program should go on; otherwise the status to
// exit with, after --help (0) or a bad option (its message printed to standard error).
int readArenaOptions(int argc, char** argv, ArenaOptions* out);
