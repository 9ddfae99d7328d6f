// What the tests of arena-sim's live tracker stream share: posctl's own sentence codec
// collecting what a client reads, a client that reads the stream in posctl's receive chunks,
// and a fixture that runs an arena on free ports in a thread of its own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/ArenaRunner.h"
#include "tracker/CommunicationNMEAInterface.h"

struct Sentence {
    std::string command;
    std::vector<std::string> params;
    bool withChecksum = false;
};

// Collects everything posctl's codec reports.
class SentenceLog : public CommunicationNMEAInterface {
  public:
    void OnNMEAProcessMessage(CommunicationMessage* m, bool withchecksum) override {
        sentences.push_back(Sentence{m->mCommand, m->mParameters, withchecksum});
    }
    void OnNMEAProcessMessageChecksumError(CommunicationMessage*) override { ++checksumErrors; }
    void OnNMEAProcessUnrecognizedChar(char c) override { unrecognized += c; }
    void OnNMEASend(const std::string&) override {}

    int frames() const {
        int n = 0;
        for (const Sentence& s : sentences) {
            n += s.command == "STEP_STOP";
        }
        return n;
    }

    // The PARTICLE sentences of every whole frame seen, by frame number.
    std::map<int, std::vector<Sentence>> particlesByFrame() const;

    std::vector<Sentence> sentences;
    int checksumErrors = 0;
    std::string unrecognized;
};

// A client of the tracker stream that feeds what it reads, in chunks of up to
// kReceiveChunkBytes like posctl, to a SentenceLog.
class StreamClient {
  public:
    explicit StreamClient(int port, int receiveBuffer = 0);
    ~StreamClient();
    StreamClient(const StreamClient&) = delete;
    StreamClient& operator=(const StreamClient&) = delete;
    bool connected() const { return connected_; }

    // Reads until done() holds, the peer closes, or the deadline passes; false on the last.
    template <typename Done>
    bool readUntil(Done done, double seconds = 10.0) {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point start = Clock::now();
        while (!done()) {
            if (std::chrono::duration<double>(Clock::now() - start).count() > seconds) {
                return false;
            }
            if (!readOnce(50)) {
                return done();
            }
        }
        return true;
    }
    // One poll of at most timeoutMs and one receive; false once the peer has closed.
    bool readOnce(int timeoutMs);

    SentenceLog log;
    std::string bytes;
    std::string chunkEnds;  // the last byte of every receive
    bool closed = false;

  private:
    int fd_ = -1;
    bool connected_ = false;
};

// An arena on free ports, run in a thread of its own.
class LiveArenaTest : public ::testing::Test {
  protected:
    // Every robot gets its rear light on, so that the tracker sees it from the first frame, and
    // the robots in drive get those wheel speeds.
    void startArena(ArenaConfig c, const std::map<int, std::pair<int, int>>& drive = {});
    void stopArena();
    void TearDown() override { stopArena(); }
    // n robots at addresses 1..n, placed by the seed.
    static ArenaConfig robots(int n);

    std::unique_ptr<ArenaRunner> runner_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
