// Real receiver captures through the sentence reader. Every byte of each file is fed as it is,
// comment lines included: the reader's contract covers any byte stream, and the comment lines
// (some holding a '$' or a whole sentence) are just the kind of text a stream can carry. The
// files go in chunks of at most 300 bytes, as the tracker socket delivers them, and the whole
// callback sequence must equal the one the oracle derives from the complete file. The captures
// live in tests/tracker/data/nmea with their licences; a capture that cannot be read fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/FileText.h"
#include "tests/tracker/RecordingCodec.h"
#include "tests/tracker/SentenceOracle.h"

namespace {

const std::string kCapturesDir = NMEA_CAPTURES_DIR;

struct Tally {
    int delivered = 0;  // M+
    int unchecked = 0;  // M-
    int errors = 0;     // E
    int outside = 0;    // U
};

Tally tally(const std::vector<std::string>& events) {
    Tally t;
    for (const std::string& e : events) {
        switch (e[0]) {
            case 'M':
                ++(e[1] == '+' ? t.delivered : t.unchecked);
                break;
            case 'E':
                ++t.errors;
                break;
            default:
                ++t.outside;
                break;
        }
    }
    return t;
}

int linesStartingWithDollar(const std::string& bytes) {
    int n = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        n += bytes[i] == '$' && (i == 0 || bytes[i - 1] == '\n') ? 1 : 0;
    }
    return n;
}

struct Capture {
    const char* legend;
    const char* file;
    // What the file must show, so that the oracle cannot pass by finding nothing.
    bool hasChecked, hasUnchecked, hasErrors;
};

void PrintTo(const Capture& c, std::ostream* os) {
    *os << c.file;
}

class NmeaCaptureTest : public ::testing::TestWithParam<Capture> {};

TEST_P(NmeaCaptureTest, CallbacksMatchTheOracleForAnyChunking) {
    const Capture& c = GetParam();
    SCOPED_TRACE(c.legend);
    const std::string bytes = readFile(kCapturesDir + "/" + c.file);
    ASSERT_FALSE(bytes.empty()) << "capture missing: " << kCapturesDir << "/" << c.file;
    const std::vector<std::string> expected = expectedCallbacks(bytes);
    const Tally t = tally(expected);
    EXPECT_EQ(t.delivered > 0, c.hasChecked);
    EXPECT_EQ(t.unchecked > 0, c.hasUnchecked);
    EXPECT_EQ(t.errors > 0, c.hasErrors);

    std::mt19937 rng(static_cast<unsigned>(bytes.size()));
    std::uniform_int_distribution<std::size_t> randomSize(1, 300);
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{300}, std::size_t{0}}) {
        SCOPED_TRACE(chunk == 0 ? std::string("random chunks")
                                : std::to_string(chunk) + "-byte chunks");
        RecordingCodec codec;
        for (std::size_t at = 0; at < bytes.size();) {
            const std::size_t len = chunk == 0 ? randomSize(rng) : chunk;
            codec.NMEAProcessData(bytes.data() + at,
                                  static_cast<int>(std::min(len, bytes.size() - at)));
            at += len;
        }
        ASSERT_EQ(firstDifference(expected, codec.events), "");
    }
}

const Capture kCaptures[] = {
    {"clean multi-constellation output", "dotmorten-nmeaparser-TrimbleR2SampleData.txt", true,
     false, false},
    {"large marine mix with empty fields", "gpsd-bundg_zeus_9.log", true, false, false},
    {"clean sentences, some GGA checksums wrong", "gpsd-firefly-II.log", true, false, true},
    {"damaged output with NUL bytes and splices", "gpsd-gp-320fw-2019-04-07-coldboot.log", true,
     true, true},
    {"no checksums at all", "gpsd-hp58534a.log", false, true, false},
    {"some lower-case checksum digits", "gpsd-magellan-ec10.log", true, false, true},
    {"binary packets between sentences, no final line end", "gpsd-quectel-l76k-dual.log", true,
     true, true},
    {"every sentence opened by a doubled $", "gpsd-st-teseo-liv4f.log", false, true, true},
};

// Test names from the file names, e.g. gpsd_firefly_II_log.
std::string captureName(const ::testing::TestParamInfo<Capture>& info) {
    std::string name = info.param.file;
    for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) {
            ch = '_';
        }
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Captures, NmeaCaptureTest, ::testing::ValuesIn(kCaptures), captureName);

// Checks on the oracle itself from what the files are known to hold.
TEST(NmeaCaptureFacts, KnownPropertiesOfTheFiles) {
    const std::string trimble =
        readFile(kCapturesDir + "/dotmorten-nmeaparser-TrimbleR2SampleData.txt");
    const std::string teseo = readFile(kCapturesDir + "/gpsd-st-teseo-liv4f.log");
    ASSERT_FALSE(trimble.empty());
    ASSERT_FALSE(teseo.empty());
    // Every line of the clean capture is a sentence with a good checksum.
    const Tally clean = tally(expectedCallbacks(trimble));
    EXPECT_EQ(clean.delivered, linesStartingWithDollar(trimble));
    EXPECT_EQ(clean.errors, 0);

    // "$$GNGSA,...*3E": the second $ is a field byte and counts in the checksum, which was
    // computed without it (0x3E ^ '$' 0x24 = 0x1A), so the first digit is wrong, the 'E' after
    // it is dropped and the line end is outside. No such sentence can match.
    RecordingCodec codec;
    codec.feed("$$GNGSA,A,3,02,04,05,07,09,16,18,20,26,27,,,1.2,0.7,1.0*3E\n");
    ASSERT_EQ(codec.events.size(), 2u);
    EXPECT_EQ(codec.events[0].substr(0, 8), "E $GNGSA");
    EXPECT_EQ(codec.events[1], "U 0a");
    EXPECT_EQ(tally(expectedCallbacks(teseo)).delivered, 0);
}

// The folder holds exactly the captures above, the notes on where they came from, and the
// licence texts their terms require next to them: a capture added without a row here, or a
// licence gone, fails.
TEST(NmeaCaptureFacts, TheFolderHoldsTheTestedCapturesAndTheirLicences) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(kCapturesDir)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name != "README.md" && name != ".gitattributes") {
            found.push_back(name);
        }
    }
    std::vector<std::string> tested;
    for (const Capture& c : kCaptures) {
        tested.push_back(c.file);
    }
    std::sort(found.begin(), found.end());
    std::sort(tested.begin(), tested.end());
    EXPECT_EQ(found, tested);
    for (const char* kept :
         {"LICENSES/gpsd-COPYING.txt", "LICENSES/dotmorten-nmeaparser-LICENCE.txt", "README.md"}) {
        EXPECT_TRUE(std::filesystem::is_regular_file(kCapturesDir + "/" + kept)) << kept;
    }
}

}  // namespace
