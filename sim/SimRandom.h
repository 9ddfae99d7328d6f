// A small seeded random generator (splitmix64) with its own uniform and gaussian draws, so a
// run is the same for a given seed whatever the standard library's distributions do. Each
// concern (placement, tracker noise, faults, odometry slip, renumbering, ghosts) owns one stream
// derived from the run's seed and the concern's name, so adding draws to one concern leaves the
// others unchanged.
#pragma once

#include <cmath>
#include <cstdint>

class SimRandom {
  public:
    SimRandom(std::uint64_t seed, std::uint64_t stream) : state_(seed ^ mix(stream + 1)) {}

    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        return mix(z);
    }
    // In [0, 1).
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
    // In [0, n); n must be above 0.
    std::uint64_t below(std::uint64_t n) { return next() % n; }
    bool chance(double p) { return p > 0.0 && uniform() < p; }
    // Box-Muller; one value per call, so the number of draws per call is fixed.
    double gaussian(double sigma) {
        const double u1 = 1.0 - uniform();  // (0, 1], keeps log finite
        const double u2 = uniform();
        return sigma * std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }

  private:
    static std::uint64_t mix(std::uint64_t z) {
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::uint64_t state_;
};

// The streams of a run.
enum RandomStream : std::uint64_t {
    kStreamPlacement = 1,
    kStreamOdometry = 2,
    kStreamTrackerNoise = 3,
    kStreamFaults = 4,
    kStreamWrites = 5,
    kStreamDrops = 6,
    kStreamRenumber = 7,
    kStreamGhosts = 8,
};
