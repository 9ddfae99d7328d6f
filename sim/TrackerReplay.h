// Serves a tracker recording on a TCP port of 127.0.0.1 in place of a live tracker: each
// client gets the whole recording from its own start, every chunk written when its offset since
// that client connected has passed, so a recorded run can be fed to posctl again at its
// original pace. Sockets are non-blocking: a client that reads slowly gets every byte, late,
// and never holds up the others. A recording that ends with the tracker's close is closed
// likewise; otherwise a served client stays connected, silent, until it hangs up.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/TrackerRecording.h"

class TrackerReplay {
  public:
    explicit TrackerReplay(TrackerRecording recording);
    ~TrackerReplay();
    TrackerReplay(const TrackerReplay&) = delete;
    TrackerReplay& operator=(const TrackerReplay&) = delete;

    // Listens on 127.0.0.1:port (0 picks a free port); false when that fails.
    bool open(int port);
    int port() const { return port_; }

    // Serves until stop becomes true, or for duration [s] of wall time when it is above 0.
    void run(const std::atomic<bool>& stop, double duration);

    std::uint64_t clientsServed() const { return clientsServed_; }

  private:
    using Clock = std::chrono::steady_clock;

    struct Client {
        int fd = -1;
        Clock::time_point start;  // the recording's offset 0 for this client
        size_t chunk = 0;         // next chunk to write...
        size_t written = 0;       // ...and how much of it has gone
    };

    void acceptAll(Clock::time_point now);
    // Writes what is due; false once the client is finished with or gone.
    bool serve(Client* c, Clock::time_point now);
    // [us] until the client's next chunk (or close) falls due; -1 when nothing is left to do.
    std::int64_t untilDue(const Client& c, Clock::time_point now) const;

    TrackerRecording recording_;
    int listenFd_ = -1;
    int port_ = 0;
    std::vector<Client> clients_;
    std::uint64_t clientsServed_ = 0;
};

// arena-sim --replay: loads the file, serves it on the port until stop or duration [s], and
// prints what it does. Returns the process's exit status.
int replayTrackerRecording(const std::string& path, int port, double duration,
                           const std::atomic<bool>& stop);
