// libFuzzer target: any bytes, cut into chunks whose sizes come from the input, through the
// tracking client as the controller feeds it. After every chunk the particle tables must hold
// what they can hold: counts that add up to the PARTICLE reports delivered with an id inside the
// tables, finite positions, headings in [0, 360), ring slots 0..4, and nothing written for a
// particle never reported. At the end a recording reader fed the same chunks must have made the
// callbacks that the framing oracle finds in the whole stream. Any breach aborts.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "tests/tracker/RecordingCodec.h"
#include "tests/tracker/SentenceOracle.h"
#include "tracker/MyTrackerClient.h"

namespace {

// The client, counting on the side the reports that it must have entered in its tables.
class CheckedClient final : public MyTrackerClient {
  public:
    unsigned long long reportsInRange = 0;
    bool reported[kMaxParticles] = {};

    void OnNMEAProcessMessage(CommunicationMessage* m, bool withchecksum) override {
        if (m->mCommand == "PARTICLE") {
            const int p = m->GetInt(0, 0);
            if (p >= 0 && p < kMaxParticles) {
                ++reportsInRange;
                reported[p] = true;
            }
        }
        MyTrackerClient::OnNMEAProcessMessage(m, withchecksum);
    }
};

[[noreturn]] void fail(const char* what, int particle) {
    std::fprintf(stderr, "tracker client invariant broken: %s (particle %d)\n", what, particle);
    std::abort();
}

bool isHeading(double degrees) {
    return degrees >= 0.0 && degrees < 360.0;
}

bool allZero(const void* p, std::size_t n) {
    const unsigned char* bytes = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

void checkTables(const CheckedClient& c) {
    unsigned long long counted = 0;
    for (int p = 0; p < kMaxParticles; ++p) {
        counted += c.packetCount[p];
        if (!std::isfinite(c.xPos[p]) || !std::isfinite(c.yPos[p]) ||
            !std::isfinite(c.xPosPrev[p]) || !std::isfinite(c.yPosPrev[p])) {
            fail("a position is not finite", p);
        }
        if (!isHeading(c.estOrient[p]) || !isHeading(c.estOrientPrev[p])) {
            fail("a heading outside [0, 360)", p);
        }
        if (c.pixelDistIndex[p] >= kPixelDistRing) {
            fail("a ring slot past the ring", p);
        }
        for (double step : c.pixelDist[p]) {
            // A stored step is one that updated the heading: 5 px or more (inf on overflow).
            if (std::isnan(step) || (step != 0.0 && step < 5.0)) {
                fail("a stored step below 5 px", p);
            }
        }
        if (!c.reported[p]) {
            const bool untouched = c.xPos[p] == 0.0 && c.yPos[p] == 0.0 && c.xPosPrev[p] == 0.0 &&
                                   c.yPosPrev[p] == 0.0 && c.estOrient[p] == 0.0 &&
                                   c.estOrientPrev[p] == 0.0 &&
                                   allZero(c.pixelDist[p], sizeof c.pixelDist[p]) &&
                                   c.pixelDistIndex[p] == 0 && c.packetCount[p] == 0;
            if (!untouched) {
                fail("a particle never reported was written", p);
            }
        }
        if (c.xCenter[p] != 0.0 || c.yCenter[p] != 0.0 || c.pixelDistSum[p] != 0.0) {
            fail("a table the client never writes was written", p);
        }
    }
    if (counted != c.reportsInRange) {
        fail("packetCount does not add up to the reports delivered", -1);
    }
    if (c.currentParticle >= static_cast<unsigned int>(kMaxParticles)) {
        fail("currentParticle outside the tables", static_cast<int>(c.currentParticle));
    }
    if (c.mParticleMessagesCount < 0) {
        fail("a negative PARTICLE count", -1);
    }
}

// Chunk sizes from a small generator seeded by the input's first two bytes: mostly short
// chunks, some up to the 300 bytes that one receive delivers.
class ChunkSizes {
  public:
    explicit ChunkSizes(std::uint32_t seed) : state_(seed * 2654435761u + 1u) {}
    std::size_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        const std::uint32_t r = state_ >> 1;
        return 1 + ((state_ & 1u) != 0 ? r % 8 : r % 300);
    }

  private:
    std::uint32_t state_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The client names every unknown sentence on standard output.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    ChunkSizes sizes(static_cast<std::uint32_t>(data[0] | (data[1] << 8)));
    const std::string stream(reinterpret_cast<const char*>(data) + 2, size - 2);

    auto client = std::make_unique<CheckedClient>();
    RecordingCodec recorder;
    for (std::size_t at = 0; at < stream.size();) {
        const std::size_t n = std::min(sizes.next(), stream.size() - at);
        // A copy of exactly n bytes, so that ASan sees a read past the chunk.
        std::unique_ptr<char[]> bytes(new char[n]);
        std::memcpy(bytes.get(), stream.data() + at, n);
        client->processData(bytes.get(), static_cast<int>(n));
        recorder.NMEAProcessData(bytes.get(), static_cast<int>(n));
        checkTables(*client);
        at += n;
    }

    const std::string diff = firstDifference(expectedCallbacks(stream), recorder.events);
    if (!diff.empty()) {
        std::fprintf(stderr, "reader and framing oracle disagree: %s\n", diff.c_str());
        std::abort();
    }
    return 0;
}
