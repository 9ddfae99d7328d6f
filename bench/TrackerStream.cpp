// Deterministic tracker streams for the benchmarks; see the header.
#include "bench/TrackerStream.h"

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
