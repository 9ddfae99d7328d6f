// The arena's end of the robot link: a UDP socket on 127.0.0.1 that takes command datagrams
// from any number of stand-in libraries, applies them to the arena's robots and answers each
// with those robots' state, and pushes every robot's state to every known sender at the state
// rate. Commands to addresses the arena lacks are dropped unanswered; malformed datagrams are
// counted and dropped. A sender that has been silent for a while is forgotten. Each server has
// a run id of its own, drawn when it is made, and applies no command that was meant for
// another run or was issued too long ago, so a stand-in that outlived an earlier arena can
// never start a robot of this one with what it said to the old one. A robot whose link is set
// silent for a window neither takes commands nor reports in it.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "sim/Arena.h"
#include "sim/RobotLinkProtocol.h"

class RobotLinkServer {
  public:
    explicit RobotLinkServer(Arena* arena);
    ~RobotLinkServer();
    RobotLinkServer(const RobotLinkServer&) = delete;
    RobotLinkServer& operator=(const RobotLinkServer&) = delete;

    // Binds 127.0.0.1:port (0 picks a free port); false when that fails.
    bool open(int port);
    int port() const { return port_; }
    int fd() const { return fd_; }
    // Never 0, and different for every server made, in this process or another.
    std::uint32_t runId() const { return runId_; }

    // Reads every waiting datagram and acts on it. now [s] is a steady clock for forgetting
    // silent senders; frame is the tracker frame number of the moment, echoed in acks.
    void service(double now, std::uint32_t frame);
    // Sends every robot's state to every known sender.
    void pushState();

    // Over these windows of the arena's time the robot neither takes commands nor reports, as
    // one whose radio is out of reach: its records are dropped unanswered and its state is
    // left out of every datagram.
    void setSilentWindows(std::vector<RobotWindow> windows) { silent_ = std::move(windows); }

    // Called with every command record that is about to be applied, and when its datagram
    // reached the socket on the steady clock [us].
    using CommandObserver =
        std::function<void(const robotlink::CommandRecord&, std::int64_t arrivedUs)>;
    void setCommandObserver(CommandObserver observer) { observer_ = std::move(observer); }

    size_t peerCount() const { return peers_.size(); }
    std::uint64_t malformed() const { return malformed_; }
    // Command records not applied because they were meant for another run of the arena, or
    // because they were issued more than robotlink::kCommandFreshUs before they arrived.
    std::uint64_t foreignRunRecords() const { return foreignRun_; }
    std::uint64_t staleRecords() const { return stale_; }
    std::uint64_t commandDatagrams() const { return commandDatagrams_; }
    std::uint64_t commandRecords() const { return commandRecords_; }
    // Command datagrams and records in the busiest whole second of the clock service() is given.
    std::uint64_t busiestSecondDatagrams() const { return busiestDatagrams_; }
    std::uint64_t busiestSecondRecords() const { return busiestRecords_; }

  private:
    struct Ack {
        std::uint32_t seq = 0;
        std::uint32_t stamp = 0;
        std::uint32_t frame = 0;
    };
    struct Peer {
        sockaddr_in addr{};
        double lastHeard = 0.0;   // [s]
        std::map<int, Ack> acks;  // by robot address
    };

    Peer* peerFor(const sockaddr_in& from, double now);
    void sendStates(const Peer& peer, const std::vector<size_t>& robotIndices);
    bool silent(int address) const;

    Arena* arena_;
    std::uint32_t runId_;
    int fd_ = -1;
    int port_ = 0;
    std::vector<Peer> peers_;
    std::uint64_t malformed_ = 0;
    std::uint64_t foreignRun_ = 0;
    std::uint64_t stale_ = 0;
    std::vector<RobotWindow> silent_;
    std::uint64_t commandDatagrams_ = 0;
    std::uint64_t commandRecords_ = 0;
    CommandObserver observer_;
    long second_ = -1;  // [s] the whole second being counted
    std::uint64_t secondDatagrams_ = 0;
    std::uint64_t secondRecords_ = 0;
    std::uint64_t busiestDatagrams_ = 0;
    std::uint64_t busiestRecords_ = 0;
};
