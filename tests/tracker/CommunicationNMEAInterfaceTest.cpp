// Tests of the sentence reader and writer: the framing and checksum paths on small worked
// streams, the same streams cut into chunks at every byte, over-long fields, the writer's text
// and its round trip, and long random streams checked against an independent statement of the
// framing rules.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/NmeaSentence.h"
#include "tests/tracker/RecordingCodec.h"
#include "tests/tracker/SentenceOracle.h"
#include "tracker/CommunicationMessage.h"
#include "tracker/CommunicationNMEAInterface.h"

namespace {

using Events = std::vector<std::string>;

Events feedWhole(const std::string& bytes) {
    RecordingCodec codec;
    codec.feed(bytes);
    return codec.events;
}

struct StreamCase {
    const char* legend;
    std::string input;
    Events expected;
};

// "$A,1,2": 'A' 0x41 ^ ',' 0x2C ^ '1' 0x31 ^ ',' 0x2C ^ '2' 0x32 = 0x42, so "*42" matches.
// "$A,1,2,3": 0x42 ^ ',' 0x2C ^ '3' 0x33 = 0x5D.
// "$B,\xE9": 0x42 ^ 0x2C ^ 0xE9 = 0x87; the high byte enters as a negative signed char but only
// its low eight bits reach the digits.
// "$A,1\0 2": 0x41 ^ 0x2C ^ 0x31 ^ 0x00 ^ 0x32 = 0x6E; the '2' behind the zero byte still counts.
const std::vector<StreamCase>& streamCases() {
    static const std::vector<StreamCase> cases = {
        {"sentence without checksum ends at CR; the LF after it is outside",
         "$STEP_START\r\n",
         {"M- STEP_START", "U 0a"}},
        {"matching checksum delivers at the second digit; CR LF are outside",
         "$A,1,2*42\r\n",
         {"M+ A|1|2", "U 0d", "U 0a"}},
        {"wrong second digit is a checksum error with every field",
         "$A,1,2*43\r\n",
         {"E A|1|2", "U 0d", "U 0a"}},
        {"upper-case letter digits match", "$A,1,2,3*5D\r\n", {"M+ A|1|2|3", "U 0d", "U 0a"}},
        {"lower-case digit is a checksum error", "$A,1,2,3*5d\r\n", {"E A|1|2|3", "U 0d", "U 0a"}},
        {"CR straight after * is an error and the LF after it is dropped",
         "$A,1,2*\r\nX",
         {"E A|1|2", "U 58"}},
        {"LF in place of the first digit is an error and drops nothing",
         "$A,1,2*\nX",
         {"E A|1|2", "U 58"}},
        {"LF in place of the second digit is an error that consumes it",
         "$A,1,2*4\nX",
         {"E A|1|2", "U 58"}},
        {"wrong first digit drops the next sentence's $; its bytes are outside",
         "$A,1,2*5$B,1\r\n",
         {"E A|1|2", "U 42", "U 2c", "U 31", "U 0d", "U 0a"}},
        {"text after a matching checksum is outside",
         "$A,1,2*42xy\n",
         {"M+ A|1|2", "U 78", "U 79", "U 0a"}},
        {"empty fields stay", "$A,,B\r", {"M- A||B"}},
        {"empty command field: the next field is the command", "$,A,B\r", {"M- A|B"}},
        {"two empty leading fields", "$,,X\r", {"M- X"}},
        {"nothing but $ and a line end: empty command", "$\n", {"M- "}},
        {"a $ inside a sentence is a field byte", "$A,x$B\r", {"M- A|x$B"}},
        {"garbage before the sentence, byte by byte", "xy$A\r", {"U 78", "U 79", "M- A"}},
        {"high byte in a field and in the checksum", "$B,\xE9*87\r", {"M+ B|\\xe9", "U 0d"}},
        {"zero byte cuts the field's text but not the checksum",
         std::string("$A,1\0"
                     "2*6E\r",
                     10),
         {"M+ A|1", "U 0d"}},
        {"unfinished sentence at the end reports nothing", "$PARTICLE,1,2", {}},
        {"two sentences back to back",
         "$STEP_START\r\n$A,1,2*42\r\n",
         {"M- STEP_START", "U 0a", "M+ A|1|2", "U 0d", "U 0a"}},
    };
    return cases;
}

TEST(NMEAReader, FramingAndChecksumPaths) {
    for (const StreamCase& c : streamCases()) {
        SCOPED_TRACE(c.legend);
        EXPECT_EQ(feedWhole(c.input), c.expected);
    }
}

// The reader keeps its state between calls, so where the chunks end must not matter.
TEST(NMEAReader, ChunkBoundaryAtEveryByteGivesTheSameCallbacks) {
    for (const StreamCase& c : streamCases()) {
        SCOPED_TRACE(c.legend);
        for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
            RecordingCodec codec;
            codec.feed(c.input.substr(0, cut));
            codec.feed(c.input.substr(cut));
            EXPECT_EQ(codec.events, c.expected) << "cut after byte " << cut;
        }
        RecordingCodec bytewise;
        for (char b : c.input) {
            bytewise.feed(std::string(1, b));
        }
        EXPECT_EQ(bytewise.events, c.expected) << "one byte per call";
    }
}

TEST(NMEAReader, MultiSentenceStreamCutTwiceAnywhere) {
    // "FRAMENUMBER,7" XORs to 0x45; the PARTICLE sentence's "*00" is wrong on purpose (0x10).
    const std::string stream =
        "ab$STEP_START\r\n$FRAMENUMBER,7*45\r\n$PARTICLE,0,1.5,2*00\r\n$A,1,2*42\r\n";
    const Events whole = feedWhole(stream);
    ASSERT_EQ(whole,
              (Events{"U 61", "U 62", "M- STEP_START", "U 0a", "M+ FRAMENUMBER|7", "U 0d", "U 0a",
                      "E PARTICLE|0|1.5|2", "U 0d", "U 0a", "M+ A|1|2", "U 0d", "U 0a"}));
    for (std::size_t a = 0; a <= stream.size(); ++a) {
        for (std::size_t b = a; b <= stream.size(); ++b) {
            RecordingCodec codec;
            codec.feed(stream.substr(0, a));
            codec.feed(stream.substr(a, b - a));
            codec.feed(stream.substr(b));
            ASSERT_EQ(codec.events, whole) << "cuts after bytes " << a << " and " << b;
        }
    }
}

TEST(NMEAReader, EmptyOrNegativeLengthReadsNothingAndKeepsTheState) {
    RecordingCodec codec;
    codec.feed("$A,");
    const char junk[] = "$$$\r\n";
    codec.NMEAProcessData(junk, 0);
    codec.NMEAProcessData(junk, -3);
    codec.feed("1\r");
    EXPECT_EQ(codec.events, (Events{"M- A|1"}));
}

// A field holds at most 1023 bytes. A longer one is cut there, its sentence ends as a checksum
// error (whatever its checksum or line end says) and the reader is fine for the next sentence.
TEST(NMEAReader, OverLongFieldsAreNeverDeliveredWhole) {
    const std::string fits(1023, 'x');
    const std::string cut(1023, 'y');
    const std::string next = "$A,1,2*42\r";
    struct Case {
        const char* legend;
        std::string input;
        Events expected;
    };
    const std::vector<Case> cases = {
        {"1023 bytes fit", nmea("P," + fits, "\r"), {"M+ P|" + fits, "U 0d"}},
        {"1024 bytes with a matching checksum",
         nmea("P," + std::string(1024, 'y'), "\r") + next,
         {"E P|" + cut, "U 0d", "M+ A|1|2", "U 0d"}},
        {"1024 bytes ended at a line end",
         "$P," + std::string(1024, 'y') + "\n" + next,
         {"E P|" + cut, "M+ A|1|2", "U 0d"}},
        {"over-long command field, later fields still read",
         nmea(std::string(2000, 'y') + ",1", "\r") + next,
         {"E " + cut + "|1", "U 0d", "M+ A|1|2", "U 0d"}},
        {"10 MB field",
         "$P," + std::string(10 * 1024 * 1024, 'y') + "*00\r" + next,
         {"E P|" + cut, "U 0d", "M+ A|1|2", "U 0d"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        const Events events = feedWhole(c.input);
        EXPECT_EQ(events, c.expected);
    }
}

TEST(NMEAWriter, FormatsCommandParametersAndChecksum) {
    struct Case {
        const char* legend;
        std::string command;
        std::vector<std::string> params;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"the worked example", "A", {"1", "2"}, "$A,1,2*42\r"},
        {"no parameters: 'S' 0x53 alone", "S", {}, "$S*53\r"},
        {"empty parameter keeps its comma: 0x41 ^ 0x2C", "A", {""}, "$A,*6D\r"},
        {"empty message: nothing to XOR", "", {}, "$*00\r"},
        {"high byte XORs by its low eight bits", "B", {"\xE9"}, "$B,\xE9*87\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        RecordingCodec codec;
        CommunicationMessage m(c.command, nullptr);
        for (const std::string& p : c.params) {
            m.AddString(p);
        }
        codec.NMEASendMessage(&m);
        ASSERT_EQ(codec.sent.size(), 1u);
        EXPECT_EQ(codec.sent[0], c.expected);
        // Read back: the same fields with a matching checksum, then the CR as an outside byte.
        codec.feed(codec.sent[0]);
        EXPECT_EQ(codec.events, (Events{"M+ " + fieldsLine(c.command, c.params), "U 0d"}));
    }
}

TEST(NMEAWriter, TypedParametersRoundTrip) {
    RecordingCodec codec;
    CommunicationMessage m("PARTICLE", nullptr);
    m.AddInt(3);
    m.AddDouble(1.5);
    m.AddDouble(-2.25);
    m.AddBool(true);
    codec.NMEASendMessage(&m);
    ASSERT_EQ(codec.sent.size(), 1u);
    EXPECT_EQ(codec.sent[0], nmea("PARTICLE,3,1.5,-2.25,true", "\r"));
    codec.feed(codec.sent[0]);
    EXPECT_EQ(codec.events, (Events{"M+ PARTICLE|3|1.5|-2.25|true", "U 0d"}));
}

// Hostile streams: noise rich in the framing bytes, well-formed sentences, sentences with a
// corrupted checksum or a field over the limit, fed in random chunks, compared callback by
// callback with the oracle over the whole stream.
TEST(NMEAReader, RandomStreamsMatchTheOracle) {
    std::mt19937 rng(20240611);
    const std::string noise =
        std::string("$$,,**\r\n\r\n 0123456789ABCDEFabc\xE9\xFF", 30) + std::string(1, '\0');
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    for (int round = 0; round < 300; ++round) {
        std::string stream;
        while (stream.size() < 3000) {
            switch (pick(5)) {
                case 0:
                    for (int k = pick(20); k > 0; --k) {
                        stream += noise[pick(static_cast<int>(noise.size()))];
                    }
                    break;
                case 1:
                    stream += nmea("PARTICLE," + std::to_string(pick(100)) + ",1.5,2");
                    break;
                case 2: {
                    std::string s = nmea("FRAMENUMBER," + std::to_string(pick(1000)), "");
                    s[s.size() - 1 - pick(2)] ^= 0x01;
                    stream += s + (pick(2) ? "\r\n" : "\n");
                    break;
                }
                case 3:
                    stream += "$STEP_STOP" + std::string(pick(2) ? "\r\n" : "\n");
                    break;
                default:
                    stream += nmea("P," + std::string(1020 + pick(8), 'z'));
                    break;
            }
        }
        RecordingCodec codec;
        for (std::size_t at = 0; at < stream.size();) {
            const std::size_t len = 1 + pick(300);
            codec.feed(stream.substr(at, len));
            at += len;
        }
        const std::string diff = firstDifference(expectedCallbacks(stream), codec.events);
        ASSERT_EQ(diff, "") << "round " << round;
    }
}

}  // namespace
