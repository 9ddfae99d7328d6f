// A TCP server on 127.0.0.1 that tests script: accept one client, send it exact bytes, close it.
// It can also stream generated frames from a background thread at a fixed period, to play a
// tracker for code that polls the socket in busy loops.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class LoopbackServer {
  public:
    // Listens on port (0 picks a free one). ok() tells whether listening worked.
    explicit LoopbackServer(int port = 0);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    bool ok() const { return listenFd_ >= 0; }
    int port() const { return port_; }

    // Accepts one pending client, waiting at most timeoutMs. Replaces an earlier client.
    bool acceptClient(int timeoutMs = 2000);
    // Writes all of bytes to the client; false when there is none or the write fails.
    bool send(const std::string& bytes);
    // Closes the accepted client's connection (the peer then reads end of stream).
    void closeClient();
    // Aborts it instead: the peer's connection is reset (ECONNRESET).
    void resetClient();
    // Stops listening: later connects are refused.
    void stopListening();

    // From a background thread: accepts a client whenever one connects and sends it
    // nextFrame() every periodMs. nextFrame runs on that thread. stopStreaming() joins it.
    void startStreaming(std::function<std::string()> nextFrame, int periodMs);
    void stopStreaming();

  private:
    int listenFd_ = -1;
    int clientFd_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::thread streamer_;
    std::atomic<bool> streaming_{false};
};
