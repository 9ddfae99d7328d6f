// The tracker stream read with minmea, a small public NMEA parser, as a yardstick: a line
// assembler turns chunks into lines, minmea checks each line's framing and checksum and scans
// its fields. It keeps the last position per particle id, as the reference reader does. Built
// only into the benchmarks.
#pragma once

#include <cstddef>

class MinmeaReader {
  public:
    static constexpr int kParticles = 100;

    void read(const char* data, std::size_t len);

    long sentences = 0;  // lines that passed minmea's check
    long checksumErrors = 0;
    int frameNumber = 0;
    double x[kParticles] = {};  // [px]
    double y[kParticles] = {};  // [px]

  private:
    void finish();

    static constexpr int kLineBytes = 128;
    char line_[kLineBytes + 1];
    int length_ = 0;
    bool inLine_ = false;
};
