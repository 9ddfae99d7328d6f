// Tests of the sentence text that tests and benchmarks feed the reader: the checksum against
// sentences whose checksums are known (taken from real receiver captures and from the worked
// streams of the reader's tests), and the framing around it.
#include "tests/support/NmeaSentence.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks nmeaChecksum against literal values and nmea against whole expected texts, each table
// walked with its legend as the trace so that a failure names its row. The framing rows reuse
// bodies from the checksum table, so a failure in the framing test alone points at the framing and
// not at the XOR.
const std::string kWithZeroByte = std::string("A,1") + '\0' + '2';

TEST(NmeaChecksum, MatchesKnownSentences) {
    struct Case {
        const char* legend;
        // A std::string can carry a zero byte. Cut at that byte, the kWithZeroByte row would give
        // 0x5C (0x41 ^ 0x2C ^ 0x31) instead of 0x6E.
        std::string body;
        unsigned checksum;
    };
    const Case cases[] = {
        {"multi-constellation GGA from a survey receiver",
         "GNGGA,235647.00,3403.47162394,N,11711.80927093,W,5,10,1.2,403.600,M,-32.133,M,1.0,0000",
         0x61},
        {"proprietary sentence from the same receiver",
         "PTNL,GGK,235647.00,122017,3403.47162394,N,11711.80927093,W,12,10,2.9,EHT371.467,M", 0x54},
        {"RMC with eleven empty fields (the receiver wrote *4a)", "GPRMC,205150.00,V,,,,,,,,,,,V",
         0x4A},
        {"marine sentence with an empty field", "SDMTW,,C", 0x1A},
        {"the textbook GGA", "GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,", 0x47},
        {"tracker frame start", "STEP_START", 0x0D},
        {"short worked sentence", "A,1,2", 0x42},
        {"nothing between $ and *", "", 0x00},
        {"a high byte counts as its unsigned value", "B,\xE9", 0x87},
        {"a zero byte and what follows it count", kWithZeroByte, 0x6E},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        EXPECT_EQ(nmeaChecksum(c.body), c.checksum);
    }
}

TEST(NmeaSentence, FramesTheBodyWithUpperCaseDigitsAndTheLineEnd) {
    struct Case {
        const char* legend;
        // Holds the result of nmea, called while the table is built, so each row can choose its
        // own line end or leave it to the default.
        std::string sentence;
        std::string expected;
    };
    const Case cases[] = {
        {"CR LF by default", nmea("SDMTW,,C"), "$SDMTW,,C*1A\r\n"},
        {"letter digits in upper case", nmea("GPRMC,205150.00,V,,,,,,,,,,,V", "\n"),
         "$GPRMC,205150.00,V,,,,,,,,,,,V*4A\n"},
        {"a leading zero digit is written", nmea("STEP_START", "\r"), "$STEP_START*0D\r"},
        {"no line end", nmea("A,1,2", ""), "$A,1,2*42"},
        {"zero bytes pass into the text", nmea(kWithZeroByte, ""), "$" + kWithZeroByte + "*6E"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        EXPECT_EQ(c.sentence, c.expected);
    }
}

}  // namespace
