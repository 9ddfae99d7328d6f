// Tests of the tracking client: movement and heading rules on easy geometry, the step ring,
// the frame counters, the diagnostic line for unknown sentences (escaped, and paced by a clock),
// and PARTICLE sentences that must change nothing: ids that are not whole numbers in the tables,
// coordinates that are missing, not numbers or outside the camera image.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tracker/MyTrackerClient.h"

namespace {

// Collects what reaches descriptor 1 while it lives. Reading the file does not flush stdio, so
// a line that the code under test leaves in its buffer is missing from text().
class StdoutCapture {
  public:
    StdoutCapture() {
        std::fflush(stdout);
        saved_ = ::dup(1);
        file_ = std::tmpfile();
        ::dup2(::fileno(file_), 1);
    }
    ~StdoutCapture() {
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
        std::fclose(file_);
    }
    std::string text() const {
        std::string out;
        char buf[256];
        ssize_t n;
        for (off_t at = 0; (n = ::pread(::fileno(file_), buf, sizeof buf, at)) > 0; at += n) {
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

  private:
    int saved_;
    std::FILE* file_;
};

class TrackerClientTest : public ::testing::Test {
  protected:
    // Heap: the tables are large for a stack frame, and each test starts from a fresh client.
    std::unique_ptr<MyTrackerClient> client = std::make_unique<MyTrackerClient>();

    // Feeds sentence bodies, each framed as "$" body CR LF (no checksum).
    void feed(const std::vector<std::string>& bodies) {
        for (const std::string& body : bodies) {
            std::string s = "$" + body + "\r\n";
            client->processData(&s[0], static_cast<int>(s.size()));
        }
    }
    void report(int id, double x, double y) {
        feed(
            {"PARTICLE," + std::to_string(id) + "," + std::to_string(x) + "," + std::to_string(y)});
    }
};

// Everything the client's sentences may change except the PARTICLE counter, byte for byte.
std::string tables(const MyTrackerClient& c) {
    std::string out;
    auto add = [&out](const void* p, std::size_t n) { out.append(static_cast<const char*>(p), n); };
    add(&c.mFrameNumber, sizeof c.mFrameNumber);
    add(&c.numOfParticles, sizeof c.numOfParticles);
    add(c.xPos, sizeof c.xPos);
    add(c.yPos, sizeof c.yPos);
    add(c.xPosPrev, sizeof c.xPosPrev);
    add(c.yPosPrev, sizeof c.yPosPrev);
    add(c.estOrient, sizeof c.estOrient);
    add(c.estOrientPrev, sizeof c.estOrientPrev);
    add(c.xCenter, sizeof c.xCenter);
    add(c.yCenter, sizeof c.yCenter);
    add(&c.radiusPixels, sizeof c.radiusPixels);
    add(c.pixelDist, sizeof c.pixelDist);
    add(c.pixelDistIndex, sizeof c.pixelDistIndex);
    add(c.pixelDistSum, sizeof c.pixelDistSum);
    add(&c.pixelDistTemp, sizeof c.pixelDistTemp);
    add(&c.currentParticle, sizeof c.currentParticle);
    add(c.packetCount, sizeof c.packetCount);
    add(c.mReportCount, sizeof c.mReportCount);
    return out;
}

TEST_F(TrackerClientTest, StartsZeroed) {
    EXPECT_EQ(tables(*client), tables(MyTrackerClient()));
    EXPECT_EQ(tables(*client), std::string(tables(*client).size(), '\0'));
    EXPECT_EQ(client->mParticleMessagesCount, 0);
}

TEST_F(TrackerClientTest, FirstReportMeasuresFromTheOrigin) {
    // (3, 4) is exactly 5 px from (0, 0): heading atan2(-4, 3) = -53.13 deg, + 360 = 306.87.
    report(2, 3, 4);
    EXPECT_EQ(client->currentParticle, 2u);
    EXPECT_EQ(client->xPos[2], 3.0);
    EXPECT_EQ(client->yPos[2], 4.0);
    EXPECT_EQ(client->pixelDistTemp, 5.0);
    EXPECT_NEAR(client->estOrient[2], 306.8699, 1e-4);
    EXPECT_EQ(client->estOrientPrev[2], 0.0);
    EXPECT_EQ(client->pixelDist[2][0], 5.0);
    EXPECT_EQ(client->pixelDistIndex[2], 1);
    EXPECT_EQ(client->xPosPrev[2], 3.0);
    EXPECT_EQ(client->yPosPrev[2], 4.0);
    EXPECT_EQ(client->packetCount[2], 1u);

    // (1, 1) is sqrt(2) px away: no heading, and the reference stays at the origin.
    report(5, 1, 1);
    EXPECT_NEAR(client->pixelDistTemp, std::sqrt(2.0), 1e-12);
    EXPECT_EQ(client->estOrient[5], 0.0);
    EXPECT_EQ(client->pixelDistIndex[5], 0);
    EXPECT_EQ(client->xPosPrev[5], 0.0);
    EXPECT_EQ(client->yPosPrev[5], 0.0);
    EXPECT_EQ(client->xPos[5], 1.0);
    EXPECT_EQ(client->packetCount[5], 1u);
}

TEST_F(TrackerClientTest, SmallStepsAddUpFromTheReference) {
    // (0, 10) is 10 px straight towards larger y: heading 270, ring slot 0 = 10.
    report(0, 0, 10);
    ASSERT_EQ(client->estOrient[0], 270.0);
    // 2 px and 4 px from the reference (0, 10): below 5, nothing moves.
    for (double x : {2.0, 4.0}) {
        report(0, x, 10);
        EXPECT_EQ(client->estOrient[0], 270.0);
        EXPECT_EQ(client->pixelDistIndex[0], 1);
        EXPECT_EQ(client->xPosPrev[0], 0.0);
    }
    // 6 px: heading 0 along +x, 6 goes to ring slot 1, the reference moves to (6, 10).
    report(0, 6, 10);
    EXPECT_EQ(client->estOrient[0], 0.0);
    EXPECT_FALSE(std::signbit(client->estOrient[0])) << "a heading of -0 would print as -0";
    EXPECT_EQ(client->estOrientPrev[0], 270.0);
    EXPECT_EQ(client->pixelDist[0][0], 10.0);
    EXPECT_EQ(client->pixelDist[0][1], 6.0);
    EXPECT_EQ(client->pixelDistIndex[0], 2);
    EXPECT_EQ(client->xPosPrev[0], 6.0);
    EXPECT_EQ(client->yPosPrev[0], 10.0);
    EXPECT_EQ(client->packetCount[0], 4u);
}

TEST_F(TrackerClientTest, HeadingIsTheDirectionOfMovement) {
    struct Case {
        const char* legend;
        double x, y;      // [px] the second report; the first is at (100, 100)
        double expected;  // [deg]
    };
    const std::vector<Case> cases = {
        {"towards larger x", 110, 100, 0.0},
        {"towards smaller y (up the image)", 100, 90, 90.0},
        {"towards smaller x", 90, 100, 180.0},
        {"towards larger y", 100, 110, 270.0},
        {"exactly 5 px counts", 105, 100, 0.0},
        {"3-4-5 up and right: atan2(3, 4)", 104, 97, 36.869897645844},
        {"3-4-5 down and left: atan2(-4, -3) + 360", 97, 104, 233.130102354156},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        MyTrackerClient fresh;
        std::string s = "$PARTICLE,1,100,100\r$PARTICLE,1," + std::to_string(c.x) + "," +
                        std::to_string(c.y) + "\r";
        fresh.processData(&s[0], static_cast<int>(s.size()));
        // The first report, 141 px along (1, 1) in the image from (0, 0), gave atan2(-1, 1) + 360.
        EXPECT_NEAR(fresh.estOrientPrev[1], 315.0, 1e-9);
        EXPECT_NEAR(fresh.estOrient[1], c.expected, 1e-9);
        EXPECT_GE(fresh.estOrient[1], 0.0);
        EXPECT_LT(fresh.estOrient[1], 360.0);
    }
}

TEST_F(TrackerClientTest, RingWrapsAfterFiveUpdatesAndSums) {
    // Steps of 5, 6, 7, 8, 9 then 10 px along +x, each from the last reference.
    double x = 0;
    for (int step = 5; step <= 9; ++step) {
        x += step;
        report(3, x, 0);
    }
    EXPECT_EQ(client->pixelDistIndex[3], 0);
    client->sumPixelDistances(3);
    EXPECT_EQ(client->pixelDistSum[3], 35.0);  // 5 + 6 + 7 + 8 + 9
    report(3, x + 10, 0);
    EXPECT_EQ(client->pixelDist[3][0], 10.0);
    EXPECT_EQ(client->pixelDist[3][1], 6.0);
    EXPECT_EQ(client->pixelDistIndex[3], 1);
    client->sumPixelDistances(3);
    EXPECT_EQ(client->pixelDistSum[3], 40.0);  // 10 + 6 + 7 + 8 + 9

    client->resetPixelDistances(3);
    EXPECT_EQ(client->pixelDistIndex[3], 0);
    client->sumPixelDistances(3);
    EXPECT_EQ(client->pixelDistSum[3], 0.0);
}

TEST_F(TrackerClientTest, CountersAndFrameNumber) {
    client->setNumParticles(4);
    client->setRadiusPixels(12.5);
    EXPECT_EQ(client->numOfParticles, 4u);
    EXPECT_EQ(client->radiusPixels, 12.5);

    feed({"FRAMENUMBER,42", "PARTICLE,0,50,50", "PARTICLE,0,51,50", "PARTICLE,1,9,9"});
    EXPECT_EQ(client->mFrameNumber, 42);
    EXPECT_EQ(client->mParticleMessagesCount, 3);
    EXPECT_EQ(client->getPacketCount(0), 2u);
    EXPECT_EQ(client->getPacketCount(1), 1u);
    client->resetPacketCount(0);
    EXPECT_EQ(client->getPacketCount(0), 0u);
    EXPECT_EQ(client->getPacketCount(1), 1u);
    // The report count is never reset: it tells whether a particle was reported since a look.
    EXPECT_EQ(client->mReportCount[0], 2u);
    EXPECT_EQ(client->mReportCount[1], 1u);
    EXPECT_EQ(client->mReportCount[2], 0u);

    feed({"STEP_START"});
    EXPECT_EQ(client->mFrameNumber, 0);
    EXPECT_EQ(client->mParticleMessagesCount, 0);
    feed({"FRAMENUMBER,42", "FRAMENUMBER"});
    EXPECT_EQ(client->mFrameNumber, 0) << "a missing frame number reads as 0";
    // The reader reuses one message for every sentence; each one's first Pop still reads its
    // first parameter.
    feed({"FRAMENUMBER,7", "FRAMENUMBER,8"});
    EXPECT_EQ(client->mFrameNumber, 8);
    feed({"STEP_STOP"});
    EXPECT_EQ(client->packetCount[1], 1u) << "STEP_START and STEP_STOP leave the tables alone";
    EXPECT_EQ(client->mReportCount[0], 2u);
}

TEST_F(TrackerClientTest, ChecksumsDecideWhatReachesTheTables) {
    // "PARTICLE,1,10,10" and "PARTICLE,1,90,90" both XOR to 0x09 ('1' ^ '9' twice cancels);
    // the second and third sentences are wrong in the first or the second digit.
    std::string s = "$PARTICLE,1,10,10*09\r\n$PARTICLE,1,90,90*19\r\n$PARTICLE,1,90,90*08\r\n";
    client->processData(&s[0], static_cast<int>(s.size()));
    EXPECT_EQ(client->xPos[1], 10.0);
    EXPECT_EQ(client->packetCount[1], 1u);
    EXPECT_EQ(client->mParticleMessagesCount, 1);
}

TEST_F(TrackerClientTest, UnknownSentencesPrintOneLine) {
    std::string twelveEscapes;
    for (int k = 0; k < 12; ++k) {
        twelveEscapes += "\\x1b";
    }
    struct Case {
        const char* legend;
        std::string input;
        std::string output;
    };
    const std::vector<Case> cases = {
        {"command words are case-sensitive", "$particle,1,2,3\r\n",
         "Unknown message 'particle' received!\n"},
        {"empty command word", "$\r\n", "Unknown message '' received!\n"},
        {"only empty fields", "$,,\r\n", "Unknown message '' received!\n"},
        {"an unknown word with a checksum", "$A,1,2*42\r\n", "Unknown message 'A' received!\n"},
        {"known words print nothing",
         "$STEP_START\r\n$FRAMENUMBER,1\r\n$PARTICLE,0,1,1\r\n$STEP_STOP\r\n", ""},
        {"checksum errors and garbage print nothing", "xx$B*00\r\n", ""},
        // Red bold text, a window title ended by BEL, a hidden cursor: all arrive as text.
        {"terminal escapes are shown escaped", "$\x1b[31;1m\x1b]2;PWNED\x07\x1b[?25l\r\n",
         "Unknown message '\\x1b[31;1m\\x1b]2;PWNED\\x07\\x1b[?25l' received!\n"},
        {"tab, DEL, a C1 control (CSI) and UTF-8 bytes",
         "$a\tb\x7f\x9b"
         "2J\xc3\xa9\r\n",
         "Unknown message 'a\\x09b\\x7f\\x9b2J\\xc3\\xa9' received!\n"},
        {"a backslash is doubled, so escapes cannot be forged", "$a\\x1b\r\n",
         "Unknown message 'a\\\\x1b' received!\n"},
        {"a long word is cut at 48 characters", "$" + std::string(200, 'A') + "\r\n",
         "Unknown message '" + std::string(48, 'A') + "...' received!\n"},
        {"escapes count in the cut: twelve of four characters",
         "$" + std::string(300, '\x1b') + "\r\n",
         "Unknown message '" + twelveEscapes + "...' received!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        MyTrackerClient fresh;
        std::string bytes = c.input;
        StdoutCapture capture;
        fresh.processData(&bytes[0], static_cast<int>(bytes.size()));
        EXPECT_EQ(capture.text(), c.output) << "written and flushed";
    }
}

// The clock of the pacing test: milliseconds, set by the test.
std::int64_t fakeNowMs = 0;
std::int64_t fakeClock() {
    return fakeNowMs;
}

// With a clock, at most five unknown sentences are named per second; the second begins with the
// first line shown, and once it is over, the next bytes of any kind bring one line with the
// count of those not shown. Without a clock every one is named.
TEST_F(TrackerClientTest, UnknownSentencesArePacedByTheClock) {
    const std::string line = "Unknown message 'NOISE' received!\n";
    auto flood = [](MyTrackerClient& c, int sentences) {
        std::string bytes;
        for (int k = 0; k < sentences; ++k) {
            bytes += "$NOISE\r\n";
        }
        c.processData(&bytes[0], static_cast<int>(bytes.size()));
    };
    auto repeat = [](const std::string& text, int times) {
        std::string out;
        for (int k = 0; k < times; ++k) {
            out += text;
        }
        return out;
    };
    std::string frame = "$STEP_START\r\n$PARTICLE,0,10,10\r\n$STEP_STOP\r\n";

    fakeNowMs = 5000;
    auto paced = std::make_unique<MyTrackerClient>(fakeClock);
    {
        StdoutCapture capture;
        flood(*paced, 20);
        fakeNowMs = 5999;  // still the same second: 7 more, none shown
        flood(*paced, 7);
        paced->processData(&frame[0], static_cast<int>(frame.size()));
        EXPECT_EQ(capture.text(), repeat(line, 5));
    }
    {
        // The second is over: the next frame, with no unknown sentence in it, brings the count.
        StdoutCapture capture;
        fakeNowMs = 6000;
        paced->processData(&frame[0], static_cast<int>(frame.size()));
        EXPECT_EQ(capture.text(), "22 more unknown messages not shown\n");
        EXPECT_EQ(paced->xPos[0], 10.0) << "the frame itself is read as usual";
    }
    {
        // A new second begins with the next unknown sentence, at 6500, and ends at 7500.
        StdoutCapture capture;
        fakeNowMs = 6500;
        flood(*paced, 6);
        fakeNowMs = 7499;
        flood(*paced, 1);
        fakeNowMs = 7500;
        flood(*paced, 1);
        EXPECT_EQ(capture.text(), repeat(line, 5) + "2 more unknown messages not shown\n" + line);
    }
    {
        // A clock stepped back ends the second too, so the count is not held until it is back.
        StdoutCapture capture;
        flood(*paced, 5);  // four shown, then one counted
        fakeNowMs = 1000;
        flood(*paced, 1);
        EXPECT_EQ(capture.text(), repeat(line, 4) + "1 more unknown message not shown\n" + line);
    }
    {
        // A second in which no more than five came ends without a count line.
        StdoutCapture capture;
        fakeNowMs = 9000;
        flood(*paced, 1);
        EXPECT_EQ(capture.text(), line);
    }
    {
        StdoutCapture capture;
        auto unpaced = std::make_unique<MyTrackerClient>();
        flood(*unpaced, 20);
        EXPECT_EQ(capture.text(), repeat(line, 20));
    }
}

// A PARTICLE sentence is taken only with an id that is a whole number in 0..99 and coordinates
// that are finite numbers inside the image (its edges included); blanks around a number and one
// '+' are allowed. Any other is counted as rejected and changes nothing else; every one counts
// as a PARTICLE sentence.
TEST_F(TrackerClientTest, ParticleSentencesThatNameNoParticleOrPlaceAreRejected) {
    struct Case {
        const char* legend;
        std::string params;  // after "PARTICLE,"
        bool taken;
        int id;       // of a sentence taken
        double x, y;  // [px] of a sentence taken
    };
    const std::vector<Case> cases = {
        {"plain", "4,30,40", true, 4, 30, 40},
        {"blanks around the numbers and a '+'", " 4\t, +30 ,40 ", true, 4, 30, 40},
        {"an exponent and a fraction", "4,3e1,40.0", true, 4, 30, 40},
        {"further parameters are ignored", "4,30,40,7,x", true, 4, 30, 40},
        {"the image's far corner", "4,640,480", true, 4, 640, 480},
        {"the image's near corner", "4,0,0", true, 4, 0, 0},
        {"negative zeros are zeros", "-0,-0,-0.0", true, 0, 0, 0},
        {"negative id", "-1,30,40", false, 0, 0, 0},
        {"id one past the tables", "100,30,40", false, 0, 0, 0},
        {"largest int as id", "2147483647,30,40", false, 0, 0, 0},
        {"id beyond int", "2147483648,30,40", false, 0, 0, 0},
        {"letters as id", "x,30,40", false, 0, 0, 0},
        {"empty id", ",30,40", false, 0, 0, 0},
        {"an id with a fraction", "1.9,30,40", false, 0, 0, 0},
        {"an id followed by letters", "4abc,30,40", false, 0, 0, 0},
        {"a high byte as id", "\xB2,30,40", false, 0, 0, 0},
        {"two signs", "+-4,30,40", false, 0, 0, 0},
        {"only an id", "4", false, 0, 0, 0},
        {"only an id and x", "4,30", false, 0, 0, 0},
        {"empty y", "4,30,", false, 0, 0, 0},
        {"letters as x", "4,abc,40", false, 0, 0, 0},
        {"units after x", "4,30px,40", false, 0, 0, 0},
        {"a hexadecimal x", "4,0x1E,40", false, 0, 0, 0},
        {"nan", "4,nan,40", false, 0, 0, 0},
        {"inf", "4,30,inf", false, 0, 0, 0},
        {"beyond double range", "4,1e400,40", false, 0, 0, 0},
        {"left of the image", "4,-0.01,40", false, 0, 0, 0},
        {"right of the image", "4,640.01,40", false, 0, 0, 0},
        {"above the image", "4,30,-5", false, 0, 0, 0},
        {"below the image", "4,30,480.5", false, 0, 0, 0},
        {"far off the image", "4,1e300,-1e300", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        auto fresh = std::make_unique<MyTrackerClient>();
        std::string setup = "$PARTICLE,99,7,7\r\n";
        fresh->processData(&setup[0], static_cast<int>(setup.size()));
        const std::string before = tables(*fresh);
        std::string s = "$PARTICLE," + c.params + "\r\n";
        fresh->processData(&s[0], static_cast<int>(s.size()));
        EXPECT_EQ(fresh->mParticleMessagesCount, 2);
        if (c.taken) {
            EXPECT_EQ(fresh->mRejectedParticles, 0u);
            EXPECT_EQ(fresh->currentParticle, static_cast<unsigned int>(c.id));
            EXPECT_EQ(fresh->xPos[c.id], c.x);
            EXPECT_EQ(fresh->yPos[c.id], c.y);
            EXPECT_FALSE(std::signbit(fresh->xPos[c.id]) || std::signbit(fresh->yPos[c.id]));
            EXPECT_EQ(fresh->packetCount[c.id], 1u);
        } else {
            EXPECT_EQ(fresh->mRejectedParticles, 1u);
            EXPECT_EQ(tables(*fresh), before);
            EXPECT_EQ(fresh->currentParticle, 99u);
        }
    }
}

// The image bounds follow setImageSize: a 1280 x 720 camera's far corner is taken once set, and
// a smaller image refuses what the default takes.
TEST_F(TrackerClientTest, ImageSizeSetsTheBoundsOfPositions) {
    struct Case {
        const char* legend;
        int width, height;  // [px]; 0: the default
        const char* params;
        bool taken;
    };
    const Case cases[] = {
        {"1280 x 720 beyond the default", 0, 0, "2,1280,720", false},
        {"1280 x 720 set", 1280, 720, "2,1280,720", true},
        {"1280 x 720, just beyond", 1280, 720, "2,1280,720.5", false},
        {"320 x 240 refuses what 640 x 480 takes", 320, 240, "2,400,100", false},
        {"320 x 240 inside", 320, 240, "2,300,100", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        auto fresh = std::make_unique<MyTrackerClient>();
        if (c.width != 0) {
            fresh->setImageSize(c.width, c.height);
        }
        std::string s = std::string("$PARTICLE,") + c.params + "\r\n";
        fresh->processData(&s[0], static_cast<int>(s.size()));
        EXPECT_EQ(fresh->packetCount[2], c.taken ? 1u : 0u);
        EXPECT_EQ(fresh->mRejectedParticles, c.taken ? 0u : 1u);
    }
}

// The rejected count is held at its top like the PARTICLE count.
TEST_F(TrackerClientTest, RejectedCountIsHeldAtItsTop) {
    client->mRejectedParticles = UINT_MAX - 1;
    feed({"PARTICLE,x", "PARTICLE,x"});
    EXPECT_EQ(client->mRejectedParticles, UINT_MAX);
}

TEST_F(TrackerClientTest, FrameSplitIntoSingleBytes) {
    std::string frame = "$STEP_START\r\n$FRAMENUMBER,3\r\n$PARTICLE,4,30,40\r\n$STEP_STOP\r\n";
    for (char& b : frame) {
        client->processData(&b, 1);
    }
    EXPECT_EQ(client->mFrameNumber, 3);
    EXPECT_EQ(client->mParticleMessagesCount, 1);
    EXPECT_EQ(client->xPos[4], 30.0);
    EXPECT_EQ(client->yPos[4], 40.0);
    EXPECT_NEAR(client->estOrient[4], 306.8699, 1e-4);
}

}  // namespace
