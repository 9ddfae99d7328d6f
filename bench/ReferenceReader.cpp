// The zero-allocation reference reader; see the header.
#include "bench/ReferenceReader.h"

#include <charconv>
#include <cstring>

namespace {

// Returns -1 for anything but 0-9 and A-F, lowercase included, so read() drops a sentence with
// such a checksum digit as an error.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

// All progress is kept in members, so a sentence may be split at any byte across calls. A '$'
// restarts the state even mid-sentence, and the unfinished sentence is then counted nowhere.
void ReferenceReader::read(const char* data, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i) {
        const char c = data[i];
        if (c == '$') {
            inSentence_ = true;
            overflow_ = false;
            length_ = 0;
            checksum_ = 0;
            digits_ = -1;
            given_ = 0;
            continue;
        }
        if (!inSentence_) {
            continue;
        }
        if (digits_ >= 0) {
            const int v = hexValue(c);
            if (v < 0) {
                inSentence_ = false;
                ++checksumErrors;
                continue;
            }
            // First digit is the high one: "4F" gives 4, then 4 * 16 + 15 = 79.
            given_ = given_ * 16 + v;
            if (++digits_ == 2) {
                inSentence_ = false;
                if (given_ == checksum_ && !overflow_) {
                    finish();
                } else {
                    ++checksumErrors;
                }
            }
            continue;
        }
        if (c == '*') {
            digits_ = 0;
            continue;
        }
        // Covers the bytes between '$' and '*', commas included. The cast keeps the XOR within
        // 0..255, comparable with given_, where char is signed.
        checksum_ ^= static_cast<unsigned char>(c);
        if (length_ < kLineBytes) {
            line_[length_++] = c;
        } else {
            overflow_ = true;
        }
    }
}

void ReferenceReader::finish() {
    const char* fields[kMaxFields];
    int lengths[kMaxFields];
    int count = 0;
    int start = 0;
    // Running to i == length_ closes the last field: "PARTICLE,7,1.50" gives lengths 8, 1 and 4.
    // Even an empty line yields one field, so lengths[0] is always set.
    for (int i = 0; i <= length_ && count < kMaxFields; ++i) {
        if (i == length_ || line_[i] == ',') {
            fields[count] = line_ + start;
            lengths[count] = i - start;
            ++count;
            start = i + 1;
        }
    }
    ++sentences;
    auto is = [&](const char* word) {
        return lengths[0] == static_cast<int>(std::strlen(word)) &&
               std::memcmp(fields[0], word, lengths[0]) == 0;
    };
    if (is("PARTICLE") && count >= 4) {
        int id = -1;
        // On failure from_chars leaves id at -1, which the range check rejects before it can index
        // x and y.
        std::from_chars(fields[1], fields[1] + lengths[1], id);
        if (id < 0 || id >= kParticles) {
            return;
        }
        std::from_chars(fields[2], fields[2] + lengths[2], x[id]);
        std::from_chars(fields[3], fields[3] + lengths[3], y[id]);
    } else if (is("FRAMENUMBER") && count >= 2) {
        std::from_chars(fields[1], fields[1] + lengths[1], frameNumber);
    } else if (is("STEP_START")) {
        frameNumber = 0;
    }
}
