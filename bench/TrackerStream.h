// Tracker streams for the benchmarks: frames of particles written the way the tracker writes
// them (STEP_START, FRAMENUMBER, one PARTICLE per particle with two-decimal pixel coordinates,
// STEP_STOP, every sentence with its checksum and CR LF). Coordinates wander deterministically,
// so every frame differs from the last.
#pragma once

#include <string>

// frames frames of particles particles each, numbered from 1.
std::string trackerStream(int frames, int particles);
// Sentences in such a stream: four per frame besides the particles.
inline long sentencesInStream(int frames, int particles) {
    return static_cast<long>(frames) * (particles + 3);
}
