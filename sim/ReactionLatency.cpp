// Reaction latency at the arena; see the header for how commands are tied to frames.
#include "sim/ReactionLatency.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace {

// Byte offset just past each PARTICLE sentence's last checksum digit, by particle id: the
// client hands a sentence over when it reads that digit.
std::map<int, size_t> sentenceEnds(const std::string& text) {
    std::map<int, size_t> ends;
    const std::string head = "$PARTICLE,";
    for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
        const size_t star = text.find('*', at);
        if (star == std::string::npos || star + 2 >= text.size()) {
            break;
        }
        ends[std::atoi(text.c_str() + at + head.size())] = star + 3;
    }
    return ends;
}

}  // namespace

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const double rank = std::ceil(p / 100.0 * static_cast<double>(values.size()));
    const size_t index = rank < 1.0 ? 0 : static_cast<size_t>(rank) - 1;
    return values[std::min(index, values.size() - 1)];
}

void ReactionLatency::frameWritten(const std::string& text,
                                   const std::map<int, int>& particleAddress,
                                   std::int64_t writtenUs) {
    // The controller has read the frame before and nothing after it: the level stands at its
    // base plus its chunks.
    const bool caughtUp = haveCurrent_ && current_.baseKnown && redKnown_ &&
                          lastRed_ == (current_.base + current_.chunks) % kRedPeriod;
    if (haveCurrent_) {
        settle(current_, caughtUp);
    }
    current_ = Frame{};
    current_.writtenUs = writtenUs;
    current_.chunks = static_cast<int>((text.size() + kReceiveChunkBytes - 1) / kReceiveChunkBytes);
    current_.baseKnown = redKnown_;
    current_.base = lastRed_;
    current_.startInStep = caughtUp;
    for (const auto& [particle, end] : sentenceEnds(text)) {
        const auto a = particleAddress.find(particle);
        if (a == particleAddress.end()) {
            continue;
        }
        Pending p;
        p.chunk = static_cast<int>((end - 1) / kReceiveChunkBytes);
        current_.robots[a->second] = p;
    }
    haveCurrent_ = true;
}

void ReactionLatency::commandReceived(int address, std::uint8_t red, bool stopped,
                                      std::uint32_t stamp, std::int64_t receivedUs) {
    // Stamps are compared as signed differences: the clock's low 32 bits wrap every 71 minutes.
    if (!redKnown_ || static_cast<std::int32_t>(stamp - lastStamp_) >= 0) {
        redKnown_ = true;
        lastRed_ = red;
        lastStamp_ = stamp;
    }
    if (!haveCurrent_ || !current_.baseKnown) {
        return;
    }
    // Set before the frame was written: computed from an earlier one.
    const std::uint32_t written = static_cast<std::uint32_t>(current_.writtenUs);
    if (static_cast<std::int32_t>(stamp - written) < 0) {
        return;
    }
    auto it = current_.robots.find(address);
    if (it == current_.robots.end()) {
        return;
    }
    Pending& p = it->second;
    const int chunksRead = (red - current_.base + kRedPeriod) % kRedPeriod;
    const bool steered = chunksRead > p.chunk && chunksRead <= current_.chunks;
    // Only a frame whose start was in step counts, so a stop set after its write comes from it.
    const bool halted = stopped && chunksRead == 0;
    if (!p.done && (steered || halted)) {
        p.done = true;
        current_.samples.push_back(static_cast<double>(receivedUs - current_.writtenUs) / 1000.0);
    }
}

void ReactionLatency::settle(const Frame& f, bool endInStep) {
    bool inStep = f.startInStep && endInStep && !f.robots.empty();
    for (const auto& entry : f.robots) {
        inStep = inStep && entry.second.done;
    }
    if (inStep) {
        ++framesInStep_;
        for (double sample : f.samples) {
            keep(sample);
        }
    } else {
        ++framesOutOfStep_;
    }
}

void ReactionLatency::keep(double s) {
    ++samplesSeen_;
    if (samples_.size() < maxSamples_) {
        samples_.push_back(s);
        return;
    }
    // A 64-bit linear congruential step; its high bits pick the slot.
    reservoirState_ = reservoirState_ * 6364136223846793005ULL + 1442695040888963407ULL;
    const std::uint64_t slot = (reservoirState_ >> 11) % samplesSeen_;
    if (slot < maxSamples_) {
        samples_[slot] = s;
    }
}

std::string ReactionLatency::summary() const {
    char line[256];
    if (samples_.empty()) {
        std::snprintf(line, sizeof line, "no reaction measured (%llu frames not read in step)",
                      static_cast<unsigned long long>(framesOutOfStep_));
        return line;
    }
    std::snprintf(line, sizeof line,
                  "p50=%.3f ms p90=%.3f ms p99=%.3f ms (%llu samples from %llu frames read in "
                  "step; %llu frames not in step)",
                  percentile(samples_, 50), percentile(samples_, 90), percentile(samples_, 99),
                  static_cast<unsigned long long>(samplesSeen_),
                  static_cast<unsigned long long>(framesInStep_),
                  static_cast<unsigned long long>(framesOutOfStep_));
    return line;
}
