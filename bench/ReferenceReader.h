// The near-limit for reading the tracker stream: a reader that does only what cannot be left
// out. It checks framing and checksums, splits fields in place inside a fixed line buffer and
// converts the numbers with std::from_chars, allocating nothing. It keeps the last position per
// particle id, like the tracking client's tables, but none of the client's heading work.
#pragma once

#include <cstddef>

class ReferenceReader {
  public:
    static constexpr int kParticles = 100;

    void read(const char* data, std::size_t len);

    long sentences = 0;  // complete sentences with a matching checksum
    long checksumErrors = 0;
    int frameNumber = 0;
    double x[kParticles] = {};  // [px]
    double y[kParticles] = {};  // [px]

  private:
    void finish();

    static constexpr int kLineBytes = 128;
    static constexpr int kMaxFields = 8;
    char line_[kLineBytes];
    int length_ = 0;
    bool inSentence_ = false;
    bool overflow_ = false;
    int checksum_ = 0;
    int digits_ = -1;  // checksum digits read after '*'; -1 before the '*'
    int given_ = 0;    // the checksum the sentence carries
};
