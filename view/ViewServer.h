// The live view's HTTP server: the page, the snapshot as JSON (GET /state), the snapshot as a
// stream of server-sent events (GET /events, at most 30 a second and only when it changed) and
// targets set by a click (POST /target). It runs on threads of its own and never holds up the
// control loop: the loop hands over each snapshot with publish(), which gives up rather than
// wait when a server thread holds it, and takes targets from targets(). Server threads block
// every signal, so the console's signals reach the main thread and a browser closing its end
// never raises SIGPIPE.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "view/TargetQueue.h"
#include "view/ViewAccess.h"
#include "view/ViewSnapshot.h"

namespace httplib {
class Server;
}

class ViewServer {
  public:
    static constexpr int kDefaultPort = 8765;
    static constexpr int kMaxEventsPerSecond = 30;
    static constexpr int kMaxStreams = 8;  // event streams open at once; more get 503

    ViewServer();
    ~ViewServer();  // stops
    ViewServer(const ViewServer&) = delete;
    ViewServer& operator=(const ViewServer&) = delete;

    // Listens on bind:port (0 lets the system choose) and starts serving to requests that carry
    // token. False with the reason in *error when it cannot: the port is taken, the address is
    // not one of this machine's, no token.
    bool start(const BindAddress& bind, int port, const std::string& token, std::string* error);
    // Ends every stream and request and joins the threads. Safe to call more than once.
    void stop();

    int port() const { return port_; }
    const std::string& token() const { return token_; }
    // The address to open in a browser, token included.
    std::string url() const;

    // Makes snapshot the one served. Never waits: false when a server thread was reading the
    // last one at that moment, and the caller should try again at its next pass.
    bool publish(const ViewSnapshot& snapshot);
    // True while an event stream is open or /state was asked for within the last 2 s: then
    // every new snapshot is worth handing over.
    bool watched() const;
    TargetQueue& targets() { return targets_; }

  private:
    struct Stream;
    void route();
    // The JSON of the latest snapshot, written once per version whoever asks.
    std::string currentJson(std::uint64_t* version);
    // Waits until a snapshot newer than seen is there, stopping starts, or deadline passes.
    void waitForNewer(std::uint64_t seen, std::chrono::steady_clock::time_point deadline);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    BindAddress bind_;
    int port_ = 0;
    std::string token_;
    TargetQueue targets_;
    std::atomic<int> streams_{0};
    std::atomic<bool> listenEnded_{false};  // the library's listening loop has returned
    static constexpr std::chrono::seconds kWatchedAfterState{2};
    // steady_clock ticks of the last GET /state; far in the past until one comes.
    std::atomic<std::chrono::steady_clock::rep> lastStateRequest_{
        std::numeric_limits<std::chrono::steady_clock::rep>::min() / 2};

    std::mutex snapshotMutex_;  // latest_, version_, stopping_
    std::condition_variable snapshotChanged_;
    ViewSnapshot latest_;
    std::uint64_t version_ = 0;
    bool stopping_ = false;

    std::mutex jsonMutex_;  // json_, jsonVersion_
    std::string json_;
    std::uint64_t jsonVersion_ = UINT64_MAX;
};
