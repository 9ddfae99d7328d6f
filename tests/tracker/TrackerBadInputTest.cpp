// What the tracker link makes of hostile input: sentences with more fields than are kept, 10 MB
// sentences that never end (the heap must stay bounded), coordinates that are huge, missing,
// outside the image or not numbers, zero and high bytes inside fields, sentences cut off by the
// next one, and bursts of random bytes on a real socket, after which a valid sentence must
// still land in the table.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "tests/support/LoopbackServer.h"
#include "tests/support/NmeaSentence.h"
#include "tests/tracker/RecordingCodec.h"
#include "tracker/MyTrackerClient.h"
#include "tracker/NetworkConnection.h"

// ---- Heap accounting ----
// Every operator new of this test program goes through here, so a test can see how many bytes
// are live at a moment. The size sits in a 16-byte header in front of each block.

namespace {
std::atomic<long long> liveHeapBytes{0};
constexpr std::size_t kHeader = 16;

void* countedAlloc(std::size_t n) {
    void* block = std::malloc(n + kHeader);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    *static_cast<std::size_t*>(block) = n;
    liveHeapBytes += static_cast<long long>(n);
    return static_cast<char*>(block) + kHeader;
}

void countedFree(void* p) noexcept {
    if (p == nullptr) {
        return;
    }
    void* block = static_cast<char*>(p) - kHeader;
    liveHeapBytes -= static_cast<long long>(*static_cast<std::size_t*>(block));
    std::free(block);
}
}  // namespace

void* operator new(std::size_t n) {
    return countedAlloc(n);
}
void* operator new[](std::size_t n) {
    return countedAlloc(n);
}
void operator delete(void* p) noexcept {
    countedFree(p);
}
void operator delete[](void* p) noexcept {
    countedFree(p);
}
void operator delete(void* p, std::size_t) noexcept {
    countedFree(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    countedFree(p);
}

namespace {

void feed(CommunicationNMEAInterface& reader, const std::string& bytes, std::size_t chunk) {
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        const std::size_t n = std::min(chunk, bytes.size() - at);
        reader.NMEAProcessData(bytes.data() + at, static_cast<int>(n));
    }
}

// Sends standard output to /dev/null while it lives: garbage makes the client name many
// unknown sentences.
class QuietStdout {
  public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = ::dup(1);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, 1);
        ::close(null);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
    }

  private:
    int saved_;
};

// A sentence is kept to 256 fields, the command word included: one more and it ends as a
// checksum error holding the first 256, whatever its checksum says.
TEST(SentenceFieldLimit, MoreThan256FieldsAreNeverDeliveredWhole) {
    auto fields = [](int n) {
        std::string body = "P";
        for (int k = 1; k < n; ++k) {
            body += "," + std::to_string(k);
        }
        return body;
    };
    // The callback line of a sentence "P,1,2,...", n fields long.
    auto line = [](const char* kind, int n) {
        std::string out = kind;
        out += " P";
        for (int k = 1; k < n; ++k) {
            out += "|" + std::to_string(k);
        }
        return out;
    };
    struct Case {
        const char* legend;
        std::string input;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"256 fields with a matching checksum",
         nmea(fields(256)),
         {line("M+", 256), "U 0d", "U 0a"}},
        {"257 fields with a matching checksum",
         nmea(fields(257)),
         {line("E", 256), "U 0d", "U 0a"}},
        {"257 fields ended at a line end", "$" + fields(257) + "\n", {line("E", 256)}},
        {"empty leading fields count too", "$" + std::string(300, ',') + "A,1\n", {"E "}},
        {"the next sentence is read as usual",
         "$" + fields(1000) + "\n" + nmea("A,1,2"),
         {line("E", 256), "M+ A|1|2", "U 0d", "U 0a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        RecordingCodec codec;
        codec.feed(c.input);
        EXPECT_EQ(codec.events, c.expected);
    }
}

// A tracker stream that never ends its sentence must not make the reader's heap grow with it:
// an over-long field is cut at 1023 bytes, a sentence at 256 fields. Fed in 300-byte chunks, as
// the controller receives them; the heap is looked at while the sentence is still open.
TEST(SentenceFieldLimit, HeapStaysBoundedOnTenMegabyteSentences) {
    constexpr std::size_t kTenMb = 10 * 1024 * 1024;
    // 256 fields of at most 1023 bytes, as strings in a vector, come to well under this.
    constexpr long long kBound = 512 * 1024;
    struct Case {
        const char* legend;
        std::string unit;    // repeated to 10 MB after "$P,"
        std::size_t params;  // parameters of the checksum error at the line end
    };
    const Case cases[] = {
        {"one 10 MB field", "y", 1},
        {"10 MB of commas: ten million empty fields", ",", 255},
        {"10 MB of short fields", "ab,", 255},
        {"10 MB of '$': field bytes inside a sentence", "$", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        std::string stream = "$P,";
        while (stream.size() < kTenMb) {
            stream += c.unit;
        }
        auto codec = std::make_unique<RecordingCodec>();
        const long long before = liveHeapBytes;
        feed(*codec, stream, 300);
        EXPECT_LT(liveHeapBytes - before, kBound) << "bytes held by the open sentence";
        ASSERT_TRUE(codec->events.empty());

        feed(*codec, "\n" + nmea("A,1,2"), 300);
        ASSERT_EQ(codec->events.size(), 4u);
        EXPECT_EQ(codec->events[0].substr(0, 4), "E P|");
        std::size_t params = 0;
        for (char ch : codec->events[0]) {
            params += ch == '|' ? 1 : 0;
        }
        EXPECT_EQ(params, c.params);
        EXPECT_EQ(codec->events[1], "M+ A|1|2") << "the reader is fine for the next sentence";
    }
}

// Everything a PARTICLE sentence may change for particles other than p, byte for byte.
std::string tablesOtherThan(const MyTrackerClient& c, int p) {
    std::string out;
    for (int id = 0; id < kMaxParticles; ++id) {
        if (id == p) {
            continue;
        }
        for (const double* table : {c.xPos, c.yPos, c.xPosPrev, c.yPosPrev, c.estOrient,
                                    c.estOrientPrev, c.pixelDistSum}) {
            out.append(reinterpret_cast<const char*>(&table[id]), sizeof(double));
        }
        out.append(reinterpret_cast<const char*>(c.pixelDist[id]), sizeof c.pixelDist[id]);
        out += static_cast<char>(c.pixelDistIndex[id]);
        out.append(reinterpret_cast<const char*>(&c.packetCount[id]), sizeof(unsigned int));
    }
    return out;
}

// One PARTICLE sentence for particle 3, first seen, so its movement is measured from (0, 0).
// Coordinates that are not finite numbers inside the 640 x 480 image reject the sentence: it
// is counted and changes no table. The heading stays in [0, 360).
TEST(TrackerClientBadFields, CoordinatesMustBeFiniteNumbersInsideTheImage) {
    const std::string nul(1, '\0');
    std::string tooMany = "PARTICLE,3,30,40";
    for (int k = 4; k < 257; ++k) {
        tooMany += ",x";
    }
    struct Case {
        const char* legend;
        std::string body;
        unsigned int counted;   // reports of particle 3
        unsigned int rejected;  // sentences rejected
        double x, y;            // [px]
        double heading;         // [deg]
    };
    const std::vector<Case> cases = {
        // (30, 40) from the origin: atan2(-40, 30) = -53.13 deg, + 360 = 306.87.
        {"plain 3-4-5 steps", "PARTICLE,3,30,40", 1, 0, 30, 40, 306.869897645844},
        {"blanks around the numbers", "PARTICLE,3, 30,\t40 ", 1, 0, 30, 40, 306.869897645844},
        {"extra parameters are ignored", "PARTICLE,3,30,40,7,x", 1, 0, 30, 40, 306.869897645844},
        {"a zero byte cuts the field: '3' and '4'", "PARTICLE,3,3" + nul + "99,4" + nul + "x", 1, 0,
         3, 4, 306.869897645844},
        // (0, 5): 5 px towards larger y.
        {"a negative zero", "PARTICLE,3,-0,5", 1, 0, 0, 5, 270.0},
        // atan2(-1e-20, 100) is -1e-22 rad; adding 360 to its degrees rounds to exactly 360.
        {"a step a hair below the +x axis is heading 0, not 360", "PARTICLE,3,100,1e-20", 1, 0, 100,
         1e-20, 0.0},
        // (640, 480): atan2(-480, 640) = -36.87 deg, + 360.
        {"the image's far corner", "PARTICLE,3,640,480", 1, 0, 640, 480, 323.130102354156},
        {"huge coordinates", "PARTICLE,3,1e300,-1e300", 0, 1, 0, 0, 0.0},
        {"the largest double", "PARTICLE,3,1.7976931348623157e308,0", 0, 1, 0, 0, 0.0},
        {"beyond double range", "PARTICLE,3,1e400,-1e400", 0, 1, 0, 0, 0.0},
        {"nan and inf are not numbers", "PARTICLE,3,nan,inf", 0, 1, 0, 0, 0.0},
        {"units after the number and a high byte",
         "PARTICLE,3,12px,\xE9"
         "7",
         0, 1, 0, 0, 0.0},
        {"coordinates missing", "PARTICLE,3", 0, 1, 0, 0, 0.0},
        {"y missing", "PARTICLE,3,30", 0, 1, 0, 0, 0.0},
        {"just right of the image", "PARTICLE,3,640.001,40", 0, 1, 0, 0, 0.0},
        {"just above the image", "PARTICLE,3,30,-0.001", 0, 1, 0, 0, 0.0},
        {"257 fields: dropped as a checksum error", tooMany, 0, 0, 0, 0, 0.0},
        {"lower-case command word: not a PARTICLE sentence", "particle,3,30,40", 0, 0, 0, 0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        auto client = std::make_unique<MyTrackerClient>();
        const std::string before = tablesOtherThan(*client, 3);
        const std::string bytes = nmea(c.body);
        {
            QuietStdout quiet;
            feed(*client, bytes, bytes.size());
        }
        EXPECT_EQ(client->packetCount[3], c.counted);
        EXPECT_EQ(client->mRejectedParticles, c.rejected);
        EXPECT_EQ(client->xPos[3], c.x);
        EXPECT_EQ(client->yPos[3], c.y);
        EXPECT_NEAR(client->estOrient[3], c.heading, 1e-9);
        EXPECT_GE(client->estOrient[3], 0.0);
        EXPECT_LT(client->estOrient[3], 360.0);
        EXPECT_EQ(tablesOtherThan(*client, 3), before) << "no other particle is touched";
    }
}

// A sentence that is not ended before the next "$" takes the next sentence into itself: a "$"
// inside a sentence is a field byte. Without a checksum the merged sentence's y holds the "$"
// and rejects it; with a checksum, one over both fails.
TEST(TrackerClientBadFields, ASentenceCutOffByTheNextOneIsMergedOrDropped) {
    struct Case {
        const char* legend;
        std::string input;
        double x1, x2;  // [px] particles 1 and 2 afterwards
        int sentences;  // PARTICLE sentences delivered, rejected ones included
    };
    const std::vector<Case> cases = {
        // Parameters '1', '10', '10$PARTICLE', '2', '20', '20': y is not a number, so the merged
        // sentence is rejected.
        {"no checksum: the merged sentence is rejected", "$PARTICLE,1,10,10$PARTICLE,2,20,20\r\n",
         0, 0, 1},
        {"the second one's checksum fails over both",
         "$PARTICLE,1,10,10" + nmea("PARTICLE,2,20,20"), 0, 0, 0},
        {"an unfinished checksum drops the next '$' and the rest is outside",
         "$PARTICLE,1,10,10*" + nmea("PARTICLE,2,20,20"), 0, 0, 0},
        {"the sentence after a line end lands",
         "$PARTICLE,1,10,10*" + nmea("PARTICLE,2,20,20") + nmea("PARTICLE,2,25,25"), 0, 25, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        auto client = std::make_unique<MyTrackerClient>();
        feed(*client, c.input, c.input.size());
        EXPECT_EQ(client->xPos[1], c.x1);
        EXPECT_EQ(client->xPos[2], c.x2);
        EXPECT_EQ(client->mParticleMessagesCount, c.sentences);
    }
}

TEST(TrackerClientBadFields, ParticleCountIsHeldAtItsTop) {
    auto client = std::make_unique<MyTrackerClient>();
    client->mParticleMessagesCount = INT_MAX - 1;
    const std::string bytes = nmea("PARTICLE,0,1,1") + nmea("PARTICLE,0,2,2");
    feed(*client, bytes, bytes.size());
    EXPECT_EQ(client->mParticleMessagesCount, INT_MAX);
    EXPECT_EQ(client->packetCount[0], 2u) << "the table still takes every report";
}

// Random bytes of every value (framing bytes, zeros, high bytes) over a real loopback socket,
// then a line feed, which ends whatever the reader was in, then a valid sentence: the sentence
// lands, and the garbage has touched no particle.
TEST(TrackerSocket, AValidSentenceAfterAGarbageBurstLandsInTheTable) {
    LoopbackServer server;
    ASSERT_TRUE(server.ok());
    ASSERT_EQ(OpenTCPConnection(server.port(), "127.0.0.1"), 0);
    ASSERT_TRUE(server.acceptClient());
    auto client = std::make_unique<MyTrackerClient>();
    std::mt19937 rng(4711);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> burstLength(0, 4000);
    char chunk[kReceiveChunkBytes];

    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string bytes;
        for (int k = burstLength(rng); k > 0; --k) {
            bytes += static_cast<char>(byte(rng));
        }
        bytes += "\n" + nmea("PARTICLE," + std::to_string(round) + "," +
                             std::to_string(100 + round) + ",250");
        ASSERT_TRUE(server.send(bytes));

        std::size_t received = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        {
            QuietStdout quiet;
            while (received < bytes.size() && std::chrono::steady_clock::now() < deadline) {
                pollfd p{sock, POLLIN, 0};
                ::poll(&p, 1, 100);
                const int n = ReceiveTCP(chunk);
                if (n > 0) {
                    client->processData(chunk, n);
                    received += static_cast<std::size_t>(n);
                }
            }
        }
        ASSERT_EQ(received, bytes.size());
        EXPECT_EQ(client->xPos[round], 100 + round);
        EXPECT_EQ(client->yPos[round], 250);
        EXPECT_EQ(client->packetCount[round], 1u);
        EXPECT_EQ(client->mParticleMessagesCount, round + 1);
        if (round + 1 < kMaxParticles) {
            EXPECT_EQ(client->packetCount[round + 1], 0u);
            EXPECT_EQ(client->xPos[round + 1], 0.0);
        }
    }
    CloseTCPConnection();
}

}  // namespace
