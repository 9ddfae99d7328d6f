// The stop flag of the sim programs; see the header.
#include "sim/StopSignals.h"

#include <csignal>

std::atomic<bool> gStop{false};

namespace {

void onSignal(int) {
    gStop.store(true);
}

}  // namespace

void installStopSignals() {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);  // the terminal went away
    signal(SIGPIPE, SIG_IGN);
}
