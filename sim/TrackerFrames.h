// What the simulated camera reports and how it is written: the visible particles of the arena
// with optional position noise, and the text of one frame (STEP_START, FRAMENUMBER, one
// PARTICLE per particle, STEP_STOP) built with posctl's own sentence writer, so the stream is
// framed exactly as posctl reads it. Checksum and garbage faults are injected here, per
// sentence, from a seeded stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/Arena.h"
#include "sim/SimRandom.h"
#include "tracker/CommunicationNMEAInterface.h"

struct Particle {
    int id = 0;
    double x = 0.0;   // [px]
    double y = 0.0;   // [px]
    int address = 0;  // the robot whose tracked point it is
};

// The visible robots' tracked points in particle-id order, each coordinate with gaussian
// noise of sigma [px] drawn from noise (no draws when sigma is 0).
std::vector<Particle> trackedParticles(const Arena& arena, double sigma, SimRandom* noise);

class FrameComposer : public CommunicationNMEAInterface {
  public:
    struct Faults {
        double checksumErrorRate = 0.0;  // [1] per sentence
        double garbageRate = 0.0;        // [1] per sentence
    };

    FrameComposer(LineEnd lineEnd, const Faults& faults, std::uint64_t seed);

    std::string compose(std::uint32_t frameNumber, const std::vector<Particle>& particles);

    std::uint64_t sentences() const { return sentences_; }
    std::uint64_t corrupted() const { return corrupted_; }
    std::uint64_t garbageBytes() const { return garbageBytes_; }

    // Writing only: the composer never reads a stream.
    void OnNMEAProcessMessage(CommunicationMessage*, bool) override {}
    void OnNMEAProcessMessageChecksumError(CommunicationMessage*) override {}
    void OnNMEAProcessUnrecognizedChar(char) override {}
    void OnNMEASend(const std::string& str) override;

  private:
    void send(const char* command, const std::vector<std::string>& params);

    LineEnd lineEnd_;
    Faults faults_;
    SimRandom random_;
    std::string out_;
    std::uint64_t sentences_ = 0;
    std::uint64_t corrupted_ = 0;
    std::uint64_t garbageBytes_ = 0;
};
