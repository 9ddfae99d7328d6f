// The tracker's TCP stream on 127.0.0.1: accepts any number of clients and hands each a copy
// of every published frame. Sockets are non-blocking and each client has a bounded output
// queue; a client whose queue cannot take a whole frame misses that frame, so a slow or stalled
// reader never holds up the simulation or the other clients, and it never receives part of a
// sentence unless the split-writes fault cuts writes at random byte boundaries on purpose.
// The kernel's send buffer per client is capped to the queue size, so the backlog of a client
// that stops reading stays bounded too. It can go down at once and listen again later on the
// same port, as a tracker program that was restarted.
#pragma once

#include <poll.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/SimRandom.h"

class TrackerServer {
  public:
    struct Options {
        int clientQueueBytes = 65536;  // [bytes]
        bool splitWrites = false;
        std::uint64_t seed = 1;
    };

    explicit TrackerServer(const Options& options);
    ~TrackerServer();
    TrackerServer(const TrackerServer&) = delete;
    TrackerServer& operator=(const TrackerServer&) = delete;

    // Listens on 127.0.0.1:port (0 picks a free port); false when that fails.
    bool open(int port);
    int port() const { return port_; }

    // The descriptors worth waiting on, for the caller's poll.
    void pollFds(std::vector<pollfd>* fds) const;
    // Accepts, reads and discards what clients send, writes what is queued, drops clients
    // that hung up. now [s] paces the end of a close.
    void service(double now);
    // Queues the frame for every client that has room for all of it.
    void publish(const std::string& frame);
    // Stops listening and closes every connection: at once when abrupt (a sentence may be cut),
    // else as soon as each client's queue has drained, at the latest one second after now.
    void beginClose(double now, bool abrupt);
    // Stops listening and drops every connection at once, queued bytes and all.
    void goDown();
    // Listens again on the port it had; false when that fails for now. Never after a close.
    bool listenAgain();
    bool listening() const { return listenFd_ >= 0; }

    size_t clientCount() const { return clients_.size(); }
    std::uint64_t framesDropped() const { return framesDropped_; }
    bool closing() const { return closing_; }

  private:
    struct Client {
        int fd = -1;
        std::string queue;  // bytes not yet written, from offset on
        size_t offset = 0;
        std::uint64_t dropped = 0;
        size_t pending() const { return queue.size() - offset; }
    };

    void acceptAll();
    bool readClient(Client* c);
    bool writeClient(Client* c);

    Options options_;
    int listenFd_ = -1;
    int port_ = 0;
    std::vector<Client> clients_;
    std::uint64_t framesDropped_ = 0;
    bool closing_ = false;
    bool abrupt_ = false;
    double closeDeadline_ = 0.0;  // [s]
    SimRandom writeRandom_;
};
