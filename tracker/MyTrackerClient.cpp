// The tracking client: turns tracker sentences into the per-particle tables. Headings come from
// the direction of movement, measured from the position at the last heading update, so jitter
// of a standing particle never turns it. Sentences it does not know are named on standard
// output; a PARTICLE sentence with an id outside the tables counts but changes no particle.
#include "tracker/MyTrackerClient.h"

#include <cassert>
#include <climits>
#include <cmath>
#include <cstdio>

namespace {

constexpr double kPi = 3.141592653589793;
// A movement this long or longer from the reference position updates the heading.
constexpr double kMinHeadingStep = 5.0;  // [px]

// Compared as strings of known length: a comparison with a C string measures it every time, and
// the client compares every sentence's command word.
const std::string kStepStart = "STEP_START";
const std::string kFrameNumber = "FRAMENUMBER";
const std::string kParticle = "PARTICLE";
const std::string kStepStop = "STEP_STOP";

}  // namespace

// Every table is value-initialised, so an instance that is not a zero-initialised global
// starts from the same state as the global one.
MyTrackerClient::MyTrackerClient()
    : CommunicationNMEAInterface(),
      mParticleMessagesCount(0),
      mFrameNumber(0),
      numOfParticles(0),
      xPos{},
      yPos{},
      xPosPrev{},
      yPosPrev{},
      estOrient{},
      estOrientPrev{},
      xCenter{},
      yCenter{},
      radiusPixels(0.0),
      pixelDist{},
      pixelDistIndex{},
      pixelDistSum{},
      pixelDistTemp(0.0),
      currentParticle(0),
      packetCount{},
      mReportCount{} {}

void MyTrackerClient::OnNMEAProcessMessage(CommunicationMessage* m, bool withchecksum) {
    // A sentence without a checksum counts the same as one with a matching checksum.
    (void)withchecksum;
    const std::string& command = m->mCommand;
    if (command == kStepStart) {
        mFrameNumber = 0;
        mParticleMessagesCount = 0;
    } else if (command == kFrameNumber) {
        mFrameNumber = m->PopInt(0);
    } else if (command == kParticle) {
        // Held at its top: a tracker that never sends STEP_START must not overflow it.
        if (mParticleMessagesCount < INT_MAX) {
            ++mParticleMessagesCount;
        }
        const int p = m->GetInt(0, 0);
        if (p < 0 || p >= kMaxParticles) {
            return;
        }
        currentParticle = static_cast<unsigned int>(p);
        xPos[p] = m->GetDouble(1, 0.0);
        yPos[p] = m->GetDouble(2, 0.0);
        ++packetCount[p];
        ++mReportCount[p];

        const double dx = xPos[p] - xPosPrev[p];  // [px]
        const double dy = yPos[p] - yPosPrev[p];  // [px]
        pixelDistTemp = std::sqrt(dx * dx + dy * dy);
        if (pixelDistTemp >= kMinHeadingStep) {
            estOrientPrev[p] = estOrient[p];
            // Image y grows downwards, hence -dy. Adding 0.0 turns the -0 that a move along +x
            // gives into 0, which is what the status display should show.
            estOrient[p] = std::atan2(-dy, dx) * 180.0 / kPi + 0.0;
            if (estOrient[p] < 0) {
                estOrient[p] += 360.0;
            }
            // An angle just below 0 rounds to 360 when 360 is added; that direction is 0.
            if (estOrient[p] >= 360.0) {
                estOrient[p] = 0.0;
            }
            pixelDist[p][pixelDistIndex[p]] = pixelDistTemp;
            if (pixelDistIndex[p] > kPixelDistRing - 2) {
                pixelDistIndex[p] = 0;
            } else {
                ++pixelDistIndex[p];
            }
            xPosPrev[p] = xPos[p];
            yPosPrev[p] = yPos[p];
        }
    } else if (command == kStepStop) {
        // Ends a frame; the tables are already up to date.
    } else {
        std::printf("Unknown message '%s' received!\n", command.c_str());
        std::fflush(stdout);
    }
}

void MyTrackerClient::OnNMEAProcessMessageChecksumError(CommunicationMessage* m) {
    // A corrupted sentence is dropped: its values cannot be trusted.
    (void)m;
}

void MyTrackerClient::OnNMEAProcessUnrecognizedChar(char c) {
    // Bytes between sentences (line ends, noise) carry nothing.
    (void)c;
}

void MyTrackerClient::OnNMEASend(const std::string& str) {
    std::fwrite(str.data(), 1, str.size(), stdout);
    std::fflush(stdout);
}

void MyTrackerClient::processData(char* buff, int len) {
    NMEAProcessData(buff, len);
}

void MyTrackerClient::setNumParticles(int num) {
    numOfParticles = static_cast<unsigned int>(num);
}

void MyTrackerClient::setRadiusPixels(double p) {
    radiusPixels = p;
}

void MyTrackerClient::resetPixelDistances(int id) {
    assert(id >= 0 && id < kMaxParticles);
    for (double& d : pixelDist[id]) {
        d = 0.0;
    }
    pixelDistIndex[id] = 0;
}

void MyTrackerClient::sumPixelDistances(int id) {
    assert(id >= 0 && id < kMaxParticles);
    pixelDistSum[id] = 0;
    for (double d : pixelDist[id]) {
        pixelDistSum[id] += d;
    }
}

unsigned int MyTrackerClient::getPacketCount(int id) {
    assert(id >= 0 && id < kMaxParticles);
    return packetCount[id];
}

void MyTrackerClient::resetPacketCount(int id) {
    assert(id >= 0 && id < kMaxParticles);
    packetCount[id] = 0;
}
