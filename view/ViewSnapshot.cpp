// The snapshot's JSON text, written by hand: a fixed schema of numbers, a few strings and two
// small objects, where a general JSON library would add nothing but a dependency. Numbers that
// are not finite (a tracker may report anything) are written as null, since JSON has no NaN.
#include "view/ViewSnapshot.h"

#include <cmath>
#include <cstdio>

namespace {

// Appends a number with the given decimals, or null when it is not finite.
void appendNumber(std::string* out, double value, int decimals) {
    if (!std::isfinite(value)) {
        *out += "null";
        return;
    }
    // Fixed notation with a set number of decimals, so 12.3456 with 2 decimals is written as 12.35
    // and never in exponent form.
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    *out += text;
}

// Taking long long lets int fields, the unsigned battery and the version share one writer. The
// longest value, the minimum with its sign, is 20 characters, which fits the buffer with its end
// mark.
void appendInt(std::string* out, long long value) {
    char text[32];
    std::snprintf(text, sizeof text, "%lld", value);
    *out += text;
}

// Length of the well-formed UTF-8 sequence at s[i] that is not plain ASCII, or 0 if the bytes
// there do not form one (overlong forms, surrogates and values beyond U+10FFFF included).
size_t utf8SequenceLength(const std::string& s, size_t i) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would compare as negative and
    // miss every range below.
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // After 0xE0 a second byte below 0xA0 would be overlong, and after 0xED one above 0x9F
        // would be a surrogate: ED A0 80 would decode to U+D800.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // The same idea for four bytes: F0 needs at least 0x90 to not be overlong, and F4 at most
        // 0x8F, since F4 90 80 80 would be U+110000.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The length test must come first: it keeps the reads here and in the loop below inside the
    // string when a sequence is cut off at its end.
    if (i + length > s.size() || byte(i + 1) < low || byte(i + 1) > high) {
        return 0;
    }
    for (size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) {
            return 0;
        }
    }
    return length;
}

}  // namespace

const char* viewStateName(ViewState state) {
    switch (state) {
        case ViewState::Driving:
            return "driving";
        case ViewState::Arrived:
            return "arrived";
        case ViewState::Halted:
            return "halted";
        case ViewState::Lost:
            return "lost";
        case ViewState::Binding:
            return "binding";
        case ViewState::Waiting:
            return "waiting";
    }
    // Reached only by a value that is none of the enumerators; the caller still gets a printable
    // name.
    return "unknown";
}

void appendJsonString(std::string* out, const std::string& text) {
    *out += '"';
    // The step has no fixed size: each branch moves i past the bytes it has consumed.
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const size_t length = utf8SequenceLength(text, i);
            if (length == 0) {
                *out += "\\ufffd";
                // Skips a single byte, so reading resumes at the next possible lead byte and no
                // good text is lost: E2 82 41 gives two replacements and then A.
                ++i;
            } else {
                out->append(text, i, length);
                i += length;
            }
            continue;
        }
        switch (c) {
            case '"':
                *out += "\\\"";
                break;
            case '\\':
                *out += "\\\\";
                break;
            case '\n':
                *out += "\\n";
                break;
            case '\r':
                *out += "\\r";
                break;
            case '\t':
                *out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", c);
                    *out += escape;
                } else {
                    *out += static_cast<char>(c);
                }
        }
        ++i;
    }
    *out += '"';
}

std::string snapshotJson(const ViewSnapshot& s, std::uint64_t version) {
    std::string out;
    // Only a first guess to save reallocations, 1024 bytes for three robots; longer reasons still
    // fit because the string grows.
    out.reserve(256 + s.robots.size() * 256);
    out += "{\"version\":";
    appendInt(&out, static_cast<long long>(version));
    out += ",\"image\":{\"width\":";
    appendInt(&out, s.imageWidth);
    out += ",\"height\":";
    appendInt(&out, s.imageHeight);
    out += "},\"arrivalPx\":";
    appendNumber(&out, s.arrivalDistance, 2);
    out += ",\"tracker\":{\"rateHz\":";
    appendNumber(&out, s.trackerRate, 1);
    out += ",\"ageS\":";
    appendNumber(&out, s.trackerAge, 3);
    out += ",\"stale\":";
    out += s.trackerStale ? "true" : "false";
    out += "},\"prompt\":";
    // Address and axis are written only while a prompt waits; otherwise the key stays, with null
    // as its value.
    if (s.prompt.waiting) {
        out += "{\"address\":";
        appendInt(&out, s.prompt.address);
        out += ",\"axis\":";
        appendJsonString(&out, std::string(1, s.prompt.axis));
        out += '}';
    } else {
        out += "null";
    }
    out += ",\"robots\":[";
    for (size_t i = 0; i < s.robots.size(); ++i) {
        const RobotView& r = s.robots[i];
        // The comma goes before every robot but the first, so no robots gives an empty array and
        // there is no trailing comma.
        out += i == 0 ? "{" : ",{";
        out += "\"address\":";
        appendInt(&out, r.address);
        out += ",\"particle\":";
        appendInt(&out, r.particle);
        out += ",\"x\":";
        appendNumber(&out, r.x, 2);
        out += ",\"y\":";
        appendNumber(&out, r.y, 2);
        out += ",\"headingDeg\":";
        appendNumber(&out, r.heading, 2);
        out += ",\"diameterPx\":";
        appendNumber(&out, r.diameter, 2);
        out += ",\"wheels\":{\"left\":";
        appendInt(&out, r.left);
        out += ",\"right\":";
        appendInt(&out, r.right);
        out += "},\"target\":{\"x\":";
        appendInt(&out, r.targetX);
        out += ",\"y\":";
        appendInt(&out, r.targetY);
        out += "},\"distancePx\":";
        appendNumber(&out, r.distance, 2);
        out += ",\"state\":";
        appendJsonString(&out, viewStateName(r.state));
        out += ",\"reason\":";
        // Free text, so it has to go through the escaping; an empty reason is written as an empty
        // string, not left out.
        appendJsonString(&out, r.reason);
        out += ",\"batteryPct\":";
        appendInt(&out, r.battery);
        out += '}';
    }
    out += "]}";
    return out;
}
