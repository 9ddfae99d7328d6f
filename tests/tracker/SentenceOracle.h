// The framing rules stated a second way, to check the codec on long and hostile streams: it
// looks at a whole buffer at once, finds where each sentence's body ends with a search rather
// than a byte-by-byte state machine, and yields the callback lines that RecordingCodec writes.
// A sentence still open at the end of the buffer yields nothing, as it has not ended yet.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "tests/tracker/RecordingCodec.h"

constexpr std::size_t kOracleFieldMax = 1023;  // bytes of a field the codec can hold
constexpr std::size_t kOracleFieldsMax = 256;  // fields of a sentence the codec keeps

inline std::vector<std::string> expectedCallbacks(const std::string& data) {
    static const char kHex[] = "0123456789ABCDEF";
    std::vector<std::string> out;
    const std::size_t n = data.size();
    std::size_t i = 0;
    while (i < n) {
        if (data[i] != '$') {
            out.push_back(unrecognizedLine(data[i]));
            ++i;
            continue;
        }
        const std::size_t bodyStart = i + 1;
        const std::size_t stop = data.find_first_of(std::string("*\r\n"), bodyStart);
        if (stop == std::string::npos) {
            break;
        }
        const std::string body = data.substr(bodyStart, stop - bodyStart);

        // Fields: split at every comma, each held to the buffer and cut at its first zero byte.
        // The first non-empty field is the command word; the fields after it are parameters.
        // Fields past the kept number are dropped and spoil the sentence like an over-long one.
        std::string command;
        std::vector<std::string> params;
        bool haveCommand = false;
        bool overlong = false;
        std::size_t from = 0;
        for (std::size_t field = 0;; ++field) {
            const std::size_t comma = body.find(',', from);
            if (field == kOracleFieldsMax) {
                overlong = true;
                break;
            }
            std::string raw =
                body.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
            overlong = overlong || raw.size() > kOracleFieldMax;
            raw.resize(std::min(raw.size(), kOracleFieldMax));
            raw = raw.substr(0, raw.find('\0'));
            if (haveCommand) {
                params.push_back(raw);
            } else if (!raw.empty()) {
                command = raw;
                haveCommand = true;
            }
            if (comma == std::string::npos) {
                break;
            }
            from = comma + 1;
        }
        const std::string fields = fieldsLine(command, params);

        if (data[stop] != '*') {
            out.push_back((overlong ? "E " : "M- ") + fields);
            i = stop + 1;
            continue;
        }
        unsigned int sum = 0;
        for (unsigned char c : body) {
            sum ^= c;
        }
        if (stop + 1 >= n) {
            break;
        }
        const char first = data[stop + 1];
        if (first == '\n') {
            out.push_back("E " + fields);
            i = stop + 2;
        } else if (first != kHex[sum >> 4]) {
            out.push_back("E " + fields);
            i = stop + 3;  // the byte after a wrong first digit is dropped
        } else if (stop + 2 >= n) {
            break;
        } else {
            const bool match = data[stop + 2] == kHex[sum & 0xF] && !overlong;
            out.push_back((match ? "M+ " : "E ") + fields);
            i = stop + 3;
        }
    }
    return out;
}

// Empty when both sequences agree; else where they part and what each has there.
inline std::string firstDifference(const std::vector<std::string>& expected,
                                   const std::vector<std::string>& actual) {
    const std::size_t common = std::min(expected.size(), actual.size());
    std::size_t k = 0;
    while (k < common && expected[k] == actual[k]) {
        ++k;
    }
    if (k == common && expected.size() == actual.size()) {
        return "";
    }
    std::string msg = "callback " + std::to_string(k) + " of " + std::to_string(expected.size()) +
                      " expected / " + std::to_string(actual.size()) + " actual: expected '" +
                      (k < expected.size() ? expected[k] : "<none>") + "', actual '" +
                      (k < actual.size() ? actual[k] : "<none>") + "'";
    return msg;
}
