// What the tracker sees: per particle id, the last pixel position, report counts, the recent
// movement steps and a heading estimated from the direction of movement. Fed chunk by chunk
// from the tracker socket; tables are public because the controller reads them directly. The
// tracker is not trusted: a PARTICLE sentence must name a particle of the tables and a position
// inside the camera image, or it changes nothing and is counted as rejected; unknown sentences
// are named with their control bytes escaped, and at most a few a second.
#pragma once

#include <cstdint>
#include <string>

#include "tracker/CommunicationNMEAInterface.h"

// Size of every particle table: particle ids 0..99.
constexpr int kMaxParticles = 100;
// Entries in each particle's ring of movement step lengths.
constexpr int kPixelDistRing = 5;
// The camera image a reported position must lie in until setImageSize says otherwise.
constexpr int kDefaultImageWidth = 640;   // [px]
constexpr int kDefaultImageHeight = 480;  // [px]
// Unknown sentences named per second at most; one line then says how many more were not shown.
constexpr int kUnknownLinesPerSecond = 5;

class MyTrackerClient : public CommunicationNMEAInterface {
  public:
    int mParticleMessagesCount;   // PARTICLE sentences since the last STEP_START
    int mFrameNumber;             // last FRAMENUMBER; 0 after STEP_START
    unsigned int numOfParticles;  // particles the controller works with

    double xPos[kMaxParticles], yPos[kMaxParticles];  // [px] last reported position
    double xPosPrev[kMaxParticles],
        yPosPrev[kMaxParticles];          // [px] where movement is measured from
    double estOrient[kMaxParticles];      // [deg] 0..<360, direction of the last movement step
    double estOrientPrev[kMaxParticles];  // [deg] heading before the last update
    double xCenter[kMaxParticles],
        yCenter[kMaxParticles];                       // [px] robot centre, written by the pose code
    double radiusPixels;                              // [px]
    double pixelDist[kMaxParticles][kPixelDistRing];  // [px] last five step lengths
    unsigned char pixelDistIndex[kMaxParticles];      // ring slot for the next step
    double pixelDistSum[kMaxParticles];               // [px] sum of the ring, on request
    double pixelDistTemp;                     // [px] movement of the latest PARTICLE sentence
    unsigned int currentParticle;             // particle id of the latest PARTICLE sentence
    unsigned int packetCount[kMaxParticles];  // PARTICLE sentences since resetPacketCount
    // PARTICLE sentences ever taken for each id; never reset, so that a reader who keeps the last
    // value it saw knows whether the particle has been reported since (it wraps, harmlessly).
    unsigned int mReportCount[kMaxParticles];
    // PARTICLE sentences that changed no particle: an id that is not a whole number in 0..99,
    // or coordinates missing, not numbers, not finite or outside the image. Held at its top.
    unsigned int mRejectedParticles;
    // Lines this client has printed about unknown sentences, so that a caller drawing on the
    // screen can tell whether its text was pushed aside.
    unsigned int mUnknownLines;

    // The clock that paces the lines for unknown sentences: milliseconds from any fixed start.
    // Without one (nullptr) every unknown sentence is named.
    using ClockMs = std::int64_t (*)();
    explicit MyTrackerClient(ClockMs clock = nullptr);

    void OnNMEAProcessMessage(CommunicationMessage* m, bool withchecksum) override;
    void OnNMEAProcessMessageChecksumError(CommunicationMessage* m) override;
    void OnNMEAProcessUnrecognizedChar(char c) override;
    void OnNMEASend(const std::string& str) override;

    void processData(char* buff, int len);
    void setNumParticles(int num);
    void setRadiusPixels(double p);
    // The camera image in pixels, both sides at least 1: positions from (0, 0) to (width,
    // height), edges included, are taken. 640 x 480 until set.
    void setImageSize(int width, int height);
    void resetPixelDistances(int id);
    void sumPixelDistances(int id);
    unsigned int getPacketCount(int id);
    void resetPacketCount(int id);

  private:
    double mImageWidth, mImageHeight;  // [px]
    ClockMs mClock;
    // The current second of unknown-sentence lines: when it began, the lines shown in it and
    // the sentences counted instead.
    std::int64_t mUnknownWindowStartMs;  // [ms]
    int mUnknownShown;
    unsigned long mUnknownHidden;

    void updateParticle(CommunicationMessage* m);
    void nameUnknownSentence(const std::string& command);
    // Once the second of the unknown-sentence lines is over: the line for the sentences not
    // shown in it, if any, and a fresh second.
    void endUnknownWindowIfOver(std::int64_t nowMs);
};
