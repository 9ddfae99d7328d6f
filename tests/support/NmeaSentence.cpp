// The sentence text of tests and benchmarks; see the header.
#include "tests/support/NmeaSentence.h"

unsigned nmeaChecksum(const std::string& body) {
    unsigned sum = 0;
    for (unsigned char c : body) {
        sum ^= c;
    }
    return sum;
}

std::string nmea(const std::string& body, const std::string& lineEnd) {
    static const char kHex[] = "0123456789ABCDEF";
    const unsigned sum = nmeaChecksum(body);
    return "$" + body + "*" + kHex[sum >> 4] + kHex[sum & 0xF] + lineEnd;
}
