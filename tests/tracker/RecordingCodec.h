// A codec that writes down every callback as one line of text, so that tests can compare whole
// callback sequences: "M+ cmd|p1|p2" (sentence with matching checksum), "M- ..." (sentence
// ended at a line end), "E ..." (checksum error), "U xx" (one byte outside a sentence, in hex).
// Bytes that would make a line ambiguous or unreadable are written as \xHH.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "tracker/CommunicationNMEAInterface.h"

inline std::string escapeBytes(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x20 || c >= 0x7F || c == '|' || c == '\\') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

inline std::string fieldsLine(const std::string& command, const std::vector<std::string>& params) {
    std::string out = escapeBytes(command);
    for (const std::string& p : params) {
        out += '|';
        out += escapeBytes(p);
    }
    return out;
}

inline std::string unrecognizedLine(char c) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "U %02x", static_cast<unsigned char>(c));
    return hex;
}

class RecordingCodec : public CommunicationNMEAInterface {
  public:
    std::vector<std::string> events;
    std::vector<std::string> sent;

    void OnNMEAProcessMessage(CommunicationMessage* m, bool withchecksum) override {
        events.push_back((withchecksum ? "M+ " : "M- ") + fieldsLine(m->mCommand, m->mParameters));
    }
    void OnNMEAProcessMessageChecksumError(CommunicationMessage* m) override {
        events.push_back("E " + fieldsLine(m->mCommand, m->mParameters));
    }
    void OnNMEAProcessUnrecognizedChar(char c) override { events.push_back(unrecognizedLine(c)); }
    void OnNMEASend(const std::string& str) override { sent.push_back(str); }

    void feed(const std::string& bytes) {
        NMEAProcessData(bytes.data(), static_cast<int>(bytes.size()));
    }
};
