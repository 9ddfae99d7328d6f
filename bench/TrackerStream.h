// Tracker streams for the benchmarks: frames of particles written the way the tracker writes
// them (STEP_START, FRAMENUMBER, one PARTICLE per particle with two-decimal pixel coordinates,
// STEP_STOP, every sentence with its checksum and CR LF). Coordinates wander deterministically,
// so every frame differs from the last.
#pragma once

#include <string>
#include <vector>

// frames frames of particles particles each, numbered from 1.
std::string trackerStream(int frames, int particles);
// The same framing with particles that move as robots do: each circles its own spot, about 6 px
// a frame, so that every report moves it past the tracking client's heading step. They stay
// inside x 40..485 and y 30..358 [px], more than 55 px from the image corner (639, 479).
std::string movingTrackerStream(int frames, int particles);
// Sentences in such a stream: four per frame besides the particles.
inline long sentencesInStream(int frames, int particles) {
    return static_cast<long>(frames) * (particles + 3);
}
// The frames of a stream, each from its STEP_START sentence.
std::vector<std::string> framesOf(const std::string& stream);
