// What the tracker sees: per particle id, the last pixel position, report counts, the recent
// movement steps and a heading estimated from the direction of movement. Fed chunk by chunk
// from the tracker socket; tables are public because the controller reads them directly.
#pragma once

#include <string>

#include "tracker/CommunicationNMEAInterface.h"

// Size of every particle table: particle ids 0..99.
constexpr int kMaxParticles = 100;
// Entries in each particle's ring of movement step lengths.
constexpr int kPixelDistRing = 5;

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

    MyTrackerClient();

    void OnNMEAProcessMessage(CommunicationMessage* m, bool withchecksum) override;
    void OnNMEAProcessMessageChecksumError(CommunicationMessage* m) override;
    void OnNMEAProcessUnrecognizedChar(char c) override;
    void OnNMEASend(const std::string& str) override;

    void processData(char* buff, int len);
    void setNumParticles(int num);
    void setRadiusPixels(double p);
    void resetPixelDistances(int id);
    void sumPixelDistances(int id);
    unsigned int getPacketCount(int id);
    void resetPacketCount(int id);
};
