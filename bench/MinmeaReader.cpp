// The minmea yardstick; see the header.
#include "bench/MinmeaReader.h"

#include <cstring>

extern "C" {
#include "minmea.h"
}

// Chunks may be cut anywhere, since the partial line is kept between calls; finish() gets each
// line at its newline. A '$' restarts the line even midway, which drops a truncated sentence.
void MinmeaReader::read(const char* data, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i) {
        const char c = data[i];
        if (c == '$') {
            inLine_ = true;
            length_ = 0;
        }
        if (!inLine_) {
            continue;
        }
        // Bytes beyond 128 are dropped, which leaves the last element for the terminator.
        if (length_ < kLineBytes) {
            line_[length_++] = c;
        }
        if (c == '\n') {
            line_[length_] = '\0';
            inLine_ = false;
            finish();
        }
    }
}

void MinmeaReader::finish() {
    if (!minmea_check(line_, false)) {
        ++checksumErrors;
        return;
    }
    ++sentences;
    if (std::strncmp(line_, "$PARTICLE,", 10) == 0) {
        int id = -1;
        minmea_float fx{}, fy{};
        if (!minmea_scan(line_, "_iff", &id, &fx, &fy) || id < 0 || id >= kParticles ||
            fx.scale == 0 || fy.scale == 0) {
            return;
        }
        // minmea holds decimals as scaled integers: 12.34 is value 1234 with scale 100. Scale 0
        // means an empty field, rejected above before it could divide.
        x[id] = static_cast<double>(fx.value) / fx.scale;
        y[id] = static_cast<double>(fy.value) / fy.scale;
    } else if (std::strncmp(line_, "$FRAMENUMBER,", 13) == 0) {
        minmea_scan(line_, "_i", &frameNumber);
    } else if (std::strncmp(line_, "$STEP_START", 11) == 0) {
        frameNumber = 0;
    }
}
