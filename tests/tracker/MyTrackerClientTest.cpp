// Tests of the tracking client: movement and heading rules on easy geometry, the step ring,
// the frame counters, the diagnostic line for unknown sentences, and PARTICLE sentences whose
// id lies outside the tables.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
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

TEST_F(TrackerClientTest, ParticleWithOnlyAnIdGoesToTheOrigin) {
    report(7, 50, 50);
    feed({"PARTICLE,7"});
    EXPECT_EQ(client->xPos[7], 0.0);
    EXPECT_EQ(client->yPos[7], 0.0);
    EXPECT_EQ(client->packetCount[7], 2u);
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

// Ids that do not index the tables: the sentence counts as a PARTICLE sentence and changes
// nothing else. Texts that read as 0 are particle 0.
TEST_F(TrackerClientTest, ParticleIdsOutsideTheTablesTouchNothing) {
    struct Case {
        const char* legend;
        const char* id;
        bool isParticleZero;
    };
    const std::vector<Case> cases = {
        {"negative", "-1", false},
        {"one past the tables", "100", false},
        {"largest int", "2147483647", false},
        {"most negative int", "-2147483648", false},
        {"beyond int reads as 0", "2147483648", true},
        {"letters read as 0", "abc", true},
        {"empty id reads as 0", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        MyTrackerClient fresh;
        std::string setup = "$PARTICLE,99,7,7\r\n";
        fresh.processData(&setup[0], static_cast<int>(setup.size()));
        const std::string before = tables(fresh);
        std::string s = std::string("$PARTICLE,") + c.id + ",30,40\r\n";
        fresh.processData(&s[0], static_cast<int>(s.size()));
        EXPECT_EQ(fresh.mParticleMessagesCount, 2);
        if (c.isParticleZero) {
            EXPECT_EQ(fresh.currentParticle, 0u);
            EXPECT_EQ(fresh.xPos[0], 30.0);
            EXPECT_EQ(fresh.packetCount[0], 1u);
            // (30, 40) from the origin: atan2(-40, 30) = -53.13 deg, + 360.
            EXPECT_NEAR(fresh.estOrient[0], 306.8699, 1e-4);
        } else {
            EXPECT_EQ(tables(fresh), before);
            EXPECT_EQ(fresh.currentParticle, 99u);
        }
    }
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
