// libFuzzer target: any bytes, cut into chunks whose sizes come from the input, through the
// tracking client as the controller feeds it, with a clock that moves on between chunks. After
// every chunk the particle tables must hold what they can hold: counts that add up to the
// PARTICLE reports a model of the acceptance rule takes (an id that is a whole number in 0..99,
// coordinates that are finite numbers inside the 640 x 480 image), a rejected count that adds
// up to the others, positions inside the image, headings in [0, 360), ring slots 0..4, and
// nothing written for a particle never taken. Everything the client printed must be printable
// text and line ends: no byte from the stream reaches the terminal as it came. At the end a
// recording reader fed the same chunks must have made the callbacks that the framing oracle
// finds in the whole stream. Any breach aborts.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/tracker/RecordingCodec.h"
#include "tests/tracker/SentenceOracle.h"
#include "tracker/MyTrackerClient.h"

namespace {

constexpr double kImageWidth = 640.0;   // [px] the client's default image
constexpr double kImageHeight = 480.0;  // [px]

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The field without the blanks around it.
std::string trimmed(const std::string& field) {
    size_t first = 0, last = field.size();
    while (first < last && isBlank(field[first])) {
        ++first;
    }
    while (last > first && isBlank(field[last - 1])) {
        --last;
    }
    return field.substr(first, last - first);
}

// The model's id: [sign] digits, blanks around, its value in 0..99.
bool modelId(const std::string& field, int* id) {
    const std::string t = trimmed(field);
    size_t at = t.empty() || (t[0] != '+' && t[0] != '-') ? 0 : 1;
    if (at == t.size()) {
        return false;
    }
    for (size_t k = at; k < t.size(); ++k) {
        if (!isDigit(t[k])) {
            return false;
        }
    }
    errno = 0;
    const long long value = std::strtoll(t.c_str(), nullptr, 10);
    if (errno == ERANGE || value < 0 || value >= kMaxParticles) {
        return false;
    }
    *id = static_cast<int>(value);
    return true;
}

// The model's coordinate: [sign] (digits [. [digits]] | . digits) [e [sign] digits], blanks
// around, a finite value that does not underflow to zero, in [0, top].
bool modelCoordinate(const std::string& field, double top) {
    const std::string t = trimmed(field);
    size_t at = t.empty() || (t[0] != '+' && t[0] != '-') ? 0 : 1;
    size_t digits = 0;
    for (; at < t.size() && isDigit(t[at]); ++at) {
        ++digits;
    }
    if (at < t.size() && t[at] == '.') {
        for (++at; at < t.size() && isDigit(t[at]); ++at) {
            ++digits;
        }
    }
    if (digits == 0) {
        return false;
    }
    if (at < t.size() && (t[at] == 'e' || t[at] == 'E')) {
        ++at;
        if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
            ++at;
        }
        size_t exponentDigits = 0;
        for (; at < t.size() && isDigit(t[at]); ++at) {
            ++exponentDigits;
        }
        if (exponentDigits == 0) {
            return false;
        }
    }
    if (at != t.size()) {
        return false;
    }
    errno = 0;
    const double value = std::strtod(t.c_str(), nullptr);
    if (!std::isfinite(value) || (errno == ERANGE && value == 0.0)) {
        return false;
    }
    return value >= 0.0 && value <= top;
}

// The client, counting on the side the reports that it must have taken or rejected.
class CheckedClient final : public MyTrackerClient {
  public:
    explicit CheckedClient(ClockMs clock) : MyTrackerClient(clock) {}

    unsigned long long reportsTaken = 0;
    unsigned long long reportsRejected = 0;
    bool reported[kMaxParticles] = {};

    void OnNMEAProcessMessage(CommunicationMessage* m, bool withchecksum) override {
        if (m->mCommand == "PARTICLE") {
            int p = 0;
            const std::vector<std::string>& f = m->mParameters;
            if (f.size() >= 3 && modelId(f[0], &p) && modelCoordinate(f[1], kImageWidth) &&
                modelCoordinate(f[2], kImageHeight)) {
                ++reportsTaken;
                reported[p] = true;
            } else {
                ++reportsRejected;
            }
        }
        MyTrackerClient::OnNMEAProcessMessage(m, withchecksum);
    }
};

// The clock the client paces its lines by: moved on by the driver between chunks.
std::int64_t nowMs = 0;
std::int64_t fuzzClock() {
    return nowMs;
}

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
        const auto inImage = [](double x, double y) {
            return x >= 0.0 && x <= kImageWidth && y >= 0.0 && y <= kImageHeight;
        };
        if (!inImage(c.xPos[p], c.yPos[p]) || !inImage(c.xPosPrev[p], c.yPosPrev[p])) {
            fail("a position outside the image", p);
        }
        if (!isHeading(c.estOrient[p]) || !isHeading(c.estOrientPrev[p])) {
            fail("a heading outside [0, 360)", p);
        }
        if (c.pixelDistIndex[p] >= kPixelDistRing) {
            fail("a ring slot past the ring", p);
        }
        for (double step : c.pixelDist[p]) {
            // A stored step is one that updated the heading: 5 px or more, at most the image's
            // diagonal.
            if (std::isnan(step) || (step != 0.0 && (step < 5.0 || step > 800.0))) {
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
    if (counted != c.reportsTaken) {
        fail("packetCount does not add up to the reports the model takes", -1);
    }
    if (c.mRejectedParticles != c.reportsRejected) {
        fail("the rejected count differs from the reports the model rejects", -1);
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

// Everything the client prints goes to a file in memory, looked at and emptied after each input.
void checkPrinted() {
    std::fflush(stdout);
    char buffer[4096];
    ssize_t n;
    for (off_t at = 0; (n = ::pread(STDOUT_FILENO, buffer, sizeof buffer, at)) > 0; at += n) {
        for (ssize_t k = 0; k < n; ++k) {
            const unsigned char b = static_cast<unsigned char>(buffer[k]);
            if (b != '\n' && (b < 0x20 || b > 0x7e)) {
                fail("a byte that is not printable text reached standard output", b);
            }
        }
    }
    if (::ftruncate(STDOUT_FILENO, 0) != 0 || ::lseek(STDOUT_FILENO, 0, SEEK_SET) != 0) {
        fail("standard output cannot be emptied", -1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const int printed = ::memfd_create("tracker-client-stdout", MFD_CLOEXEC);
    if (printed < 0) {
        fail("no file in memory for standard output", -1);
    }
    ::dup2(printed, STDOUT_FILENO);
    ::close(printed);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    ChunkSizes sizes(static_cast<std::uint32_t>(data[0] | (data[1] << 8)));
    const std::string stream(reinterpret_cast<const char*>(data) + 2, size - 2);

    nowMs = 0;
    auto client = std::make_unique<CheckedClient>(fuzzClock);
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
        // 37 ms a chunk: a stream of a few dozen chunks spans several seconds of pacing.
        nowMs += 37;
    }

    const std::string diff = firstDifference(expectedCallbacks(stream), recorder.events);
    if (!diff.empty()) {
        std::fprintf(stderr, "reader and framing oracle disagree: %s\n", diff.c_str());
        std::abort();
    }
    checkPrinted();
    return 0;
}
