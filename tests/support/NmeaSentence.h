// NMEA-framed sentences as a tracker writes them, for the tests and benchmarks that play one:
// "$" body "*HH" and a line end, HH the XOR of the body's bytes in upper-case hex. Written
// apart from the reader under test, so that it can stand for the other end of the wire.
#pragma once

#include <string>

// The XOR of all of body's bytes (0..255), zero bytes and high bytes included: the checksum of
// the sentence "$" body "*HH".
unsigned nmeaChecksum(const std::string& body);

// "$" body "*HH" lineEnd, HH being nmeaChecksum(body) as two upper-case hex digits.
std::string nmea(const std::string& body, const std::string& lineEnd = "\r\n");
