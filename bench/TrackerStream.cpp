// Deterministic tracker streams for the benchmarks; see the header.
#include "bench/TrackerStream.h"

#include <cmath>
#include <cstdio>

#include "tests/support/NmeaSentence.h"

std::string trackerStream(int frames, int particles) {
    std::string out;
    char body[96];
    for (int f = 1; f <= frames; ++f) {
        out += nmea("STEP_START");
        std::snprintf(body, sizeof body, "FRAMENUMBER,%d", f);
        out += nmea(body);
        for (int p = 0; p < particles; ++p) {
            // A grid of 10 x 10 starting points 60 px apart, each drifting a little per frame.
            const double x = 30.0 + 60.0 * (p % 10) + 0.37 * f + 0.01 * p;  // [px]
            const double y = 30.0 + 42.0 * (p / 10) + 0.23 * f + 0.02 * p;  // [px]
            std::snprintf(body, sizeof body, "PARTICLE,%d,%.2f,%.2f", p, x, y);
            out += nmea(body);
        }
        out += nmea("STEP_STOP");
    }
    return out;
}

std::string movingTrackerStream(int frames, int particles) {
    std::string out;
    char body[96];
    for (int f = 1; f <= frames; ++f) {
        out += nmea("STEP_START");
        std::snprintf(body, sizeof body, "FRAMENUMBER,%d", f);
        out += nmea(body);
        for (int p = 0; p < particles; ++p) {
            // A circle of 20 px radius around a spot of a 10 x 10 grid, 0.3 rad a frame.
            const double a = 0.3 * f + p;                                  // [rad]
            const double x = 60.0 + 45.0 * (p % 10) + 20.0 * std::cos(a);  // [px]
            const double y = 50.0 + 32.0 * (p / 10) + 20.0 * std::sin(a);  // [px]
            std::snprintf(body, sizeof body, "PARTICLE,%d,%.2f,%.2f", p, x, y);
            out += nmea(body);
        }
        out += nmea("STEP_STOP");
    }
    return out;
}

std::vector<std::string> framesOf(const std::string& stream) {
    std::vector<std::string> frames;
    const std::string start = "$STEP_START";
    for (size_t at = stream.find(start); at != std::string::npos;) {
        const size_t next = stream.find(start, at + 1);
        frames.push_back(stream.substr(at, next == std::string::npos ? next : next - at));
        at = next;
    }
    return frames;
}
