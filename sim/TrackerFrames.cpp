// Frames of the simulated tracker; see the header. The sentence writer ends each sentence with
// a carriage return; the line end option turns that into CR LF, keeps it, or drops it.
#include "sim/TrackerFrames.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr int kGarbageMaxBytes = 8;
// Each digit's index here equals its value, which the checksum fault relies on when it swaps one
// digit for another.
const char kHexDigits[] = "0123456789ABCDEF";

std::string twoDecimals(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

}  // namespace

// Noise is drawn in robot order, before the sort, so which robot gets which draws does not depend
// on the particle ids. A hidden robot draws nothing, so its absence shifts the draws of the robots
// after it. The noise pointer is used only when sigma is above 0 and may be null otherwise.
std::vector<Particle> trackedParticles(const Arena& arena, double sigma, SimRandom* noise) {
    std::vector<Particle> out;
    for (size_t i = 0; i < arena.robots().size(); ++i) {
        const TrackedPoint p = arena.trackedPoint(i);
        if (!p.visible) {
            continue;
        }
        Particle q;
        q.id = arena.robots()[i].particleId;
        q.address = arena.robots()[i].address;
        q.x = p.x;
        q.y = p.y;
        if (sigma > 0.0) {
            q.x += noise->gaussian(sigma);
            q.y += noise->gaussian(sigma);
        }
        out.push_back(q);
    }
    std::sort(out.begin(), out.end(),
              [](const Particle& a, const Particle& b) { return a.id < b.id; });
    return out;
}

// The fault generator runs on from frame to frame, so with faults enabled a frame's text depends
// on the frames composed before it as well as on the seed.
FrameComposer::FrameComposer(LineEnd lineEnd, const Faults& faults, std::uint64_t seed)
    : lineEnd_(lineEnd), faults_(faults), random_(seed, kStreamFaults) {}

// Each send comes back through OnNMEASend, which appends to out_, so out_ must be empty before the
// first one. The framing sentences pass the same fault injection as the particles; the counters
// run on across frames.
std::string FrameComposer::compose(std::uint32_t frameNumber,
                                   const std::vector<Particle>& particles) {
    out_.clear();
    send("STEP_START", {});
    send("FRAMENUMBER", {std::to_string(frameNumber)});
    for (const Particle& p : particles) {
        send("PARTICLE", {std::to_string(p.id), twoDecimals(p.x), twoDecimals(p.y)});
    }
    send("STEP_STOP", {});
    return out_;
}

void FrameComposer::send(const char* command, const std::vector<std::string>& params) {
    CommunicationMessage m(command, nullptr);
    for (const std::string& p : params) {
        m.AddString(p);
    }
    NMEASendMessage(&m);
}

void FrameComposer::OnNMEASend(const std::string& str) {
    ++sentences_;
    // With a rate of 0 nothing is drawn, so the remaining faults see the same random sequence as
    // if garbage did not exist.
    if (faults_.garbageRate > 0.0 && random_.chance(faults_.garbageRate)) {
        const int n = 1 + static_cast<int>(random_.below(kGarbageMaxBytes));
        for (int i = 0; i < n; ++i) {
            char c;
            do {
                c = static_cast<char>(random_.below(256));
            } while (c == '$');  // a $ would open a sentence instead of being noise
            out_ += c;
        }
        garbageBytes_ += static_cast<std::uint64_t>(n);
    }
    std::string s = str;
    // The writer's text ends "*HH\r": the last checksum digit sits two bytes from the end.
    if (faults_.checksumErrorRate > 0.0 && random_.chance(faults_.checksumErrorRate) &&
        s.size() >= 4) {
        char& digit = s[s.size() - 2];
        const char* at = std::find(kHexDigits, kHexDigits + 16, digit);
        const int value = static_cast<int>(at - kHexDigits);
        // Adding 1 to 15 modulo 16 can never give the old digit back, so the checksum is sure to
        // differ. For 'A' (10) and a draw of 14, (10 + 1 + 14) % 16 is 9, written as '9'.
        digit = kHexDigits[(value + 1 + static_cast<int>(random_.below(15))) % 16];
        ++corrupted_;
    }
    // The carriage return goes only now because the checksum fault finds its digit by counting
    // back from it.
    if (!s.empty() && s.back() == '\r') {
        s.pop_back();
    }
    out_ += s;
    if (lineEnd_ == LineEnd::CrLf) {
        out_ += "\r\n";
    } else if (lineEnd_ == LineEnd::Cr) {
        out_ += "\r";
    }
}
