// How arena-sim and tracker-record learn that they should end: Ctrl-C, SIGTERM or a terminal
// that went away set one flag their loops look at; a reader that went away (SIGPIPE) is left to
// the failing write.
#pragma once

#include <atomic>

// Set once SIGINT, SIGTERM or SIGHUP has arrived.
extern std::atomic<bool> gStop;

// Installs the handlers that set gStop, and ignores SIGPIPE.
void installStopSignals();
