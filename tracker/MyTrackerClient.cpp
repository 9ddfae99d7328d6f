// The tracking client: turns tracker sentences into the per-particle tables. Headings come from
// the direction of movement, measured from the position at the last heading update, so jitter
// of a standing particle never turns it. A PARTICLE sentence is taken only when its id is a whole
// number naming a particle of the tables and its coordinates are finite numbers inside the image;
// any other is counted as rejected and changes no particle. Sentences it does not know are named
// on standard output, escaped so that no byte from the tracker can drive the terminal, and at most
// kUnknownLinesPerSecond a second, so that a flood cannot scroll the status block away.
#include "tracker/MyTrackerClient.h"

#include "tracker/DecimalText.h"

#include <cassert>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <vector>

namespace {

constexpr double kPi = 3.141592653589793;
// A movement this long or longer from the reference position updates the heading.
constexpr double kMinHeadingStep = 5.0;          // [px]
constexpr std::int64_t kUnknownWindowMs = 1000;  // [ms] the second the line limit counts in
// Characters of a command word shown, escapes included; a longer one is cut and ends in "...",
// which keeps its line within 80 columns.
constexpr std::size_t kShownCommandChars = 48;

// Compared as strings of known length: a comparison with a C string measures it every time, and
// the client compares every sentence's command word.
const std::string kStepStart = "STEP_START";
const std::string kFrameNumber = "FRAMENUMBER";
const std::string kParticle = "PARTICLE";
const std::string kStepStop = "STEP_STOP";

// The white space that may stand around a number in a field.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The field without the blanks around it and without one leading '+', as [*first, *last).
// False when nothing is left or a second sign follows the '+'.
bool numberText(const std::string& field, const char** first, const char** last) {
    const char* p = field.data();
    const char* end = p + field.size();
    while (p != end && isBlank(*p)) {
        ++p;
    }
    while (end != p && isBlank(end[-1])) {
        --end;
    }
    if (p != end && *p == '+') {
        ++p;
        if (p != end && (*p == '+' || *p == '-')) {
            return false;
        }
    }
    *first = p;
    *last = end;
    return p != end;
}

// True when the whole field is a decimal integer within int.
bool wholeInt(const std::string& field, int* value) {
    const char *first, *last;
    if (!numberText(field, &first, &last)) {
        return false;
    }
    const std::from_chars_result r = std::from_chars(first, last, *value);
    return r.ec == std::errc() && r.ptr == last;
}

// True when the whole field is a decimal number ([-]digits[.digits][e[sign]digits]) of finite
// value; values beyond the range of double, either way, are not taken.
bool wholeFiniteDouble(const std::string& field, double* value) {
    const char *first, *last;
    if (!numberText(field, &first, &last)) {
        return false;
    }
    if (readPlainDecimal(first, last, value)) {
        return true;
    }
    const std::from_chars_result r = std::from_chars(first, last, *value);
    return r.ec == std::errc() && r.ptr == last && std::isfinite(*value);
}

// The command word as a terminal may show it: control bytes, DEL, bytes above it and the
// backslash are written as \xHH (\\ for the backslash), so that an escape sequence from the
// tracker arrives as text; cut to kShownCommandChars.
std::string shownCommand(const std::string& command) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    std::string piece;
    for (const char ch : command) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '\\') {
            piece = "\\\\";
        } else if (c < 0x20 || c >= 0x7f) {
            piece = {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
        } else {
            piece = ch;
        }
        if (out.size() + piece.size() > kShownCommandChars) {
            out += "...";
            break;
        }
        out += piece;
    }
    return out;
}

}  // namespace

// Every table is value-initialised, so an instance that is not a zero-initialised global
// starts from the same state as the global one.
MyTrackerClient::MyTrackerClient(ClockMs clock)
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
      mReportCount{},
      mRejectedParticles(0),
      mUnknownLines(0),
      mImageWidth(kDefaultImageWidth),
      mImageHeight(kDefaultImageHeight),
      mClock(clock),
      mUnknownWindowStartMs(0),
      mUnknownShown(0),
      mUnknownHidden(0) {}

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
        updateParticle(m);
    } else if (command == kStepStop) {
        // Ends a frame; the tables are already up to date.
    } else {
        nameUnknownSentence(command);
    }
}

void MyTrackerClient::updateParticle(CommunicationMessage* m) {
    // Held at its top: a tracker that never sends STEP_START must not overflow it.
    if (mParticleMessagesCount < INT_MAX) {
        ++mParticleMessagesCount;
    }
    const std::vector<std::string>& fields = m->mParameters;
    int p = 0;
    double x = 0.0, y = 0.0;  // [px]
    if (fields.size() < 3 || !wholeInt(fields[0], &p) || p < 0 || p >= kMaxParticles ||
        !wholeFiniteDouble(fields[1], &x) || !wholeFiniteDouble(fields[2], &y) || x < 0.0 ||
        x > mImageWidth || y < 0.0 || y > mImageHeight) {
        if (mRejectedParticles < UINT_MAX) {
            ++mRejectedParticles;
        }
        return;
    }
    currentParticle = static_cast<unsigned int>(p);
    // Adding 0.0 turns a reported -0 into 0.
    xPos[p] = x + 0.0;
    yPos[p] = y + 0.0;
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
}

void MyTrackerClient::nameUnknownSentence(const std::string& command) {
    if (mClock != nullptr) {
        const std::int64_t now = mClock();  // [ms]
        endUnknownWindowIfOver(now);
        if (mUnknownShown == 0) {
            mUnknownWindowStartMs = now;
        }
        if (mUnknownShown >= kUnknownLinesPerSecond) {
            ++mUnknownHidden;
            return;
        }
        ++mUnknownShown;
    }
    std::printf("Unknown message '%s' received!\n", shownCommand(command).c_str());
    std::fflush(stdout);
    ++mUnknownLines;
}

void MyTrackerClient::endUnknownWindowIfOver(std::int64_t nowMs) {
    // A clock that stepped back also ends the second, so that the count is not held forever.
    if (mUnknownShown == 0 ||
        (nowMs - mUnknownWindowStartMs < kUnknownWindowMs && nowMs >= mUnknownWindowStartMs)) {
        return;
    }
    if (mUnknownHidden > 0) {
        std::printf("%lu more unknown message%s not shown\n", mUnknownHidden,
                    mUnknownHidden == 1 ? "" : "s");
        std::fflush(stdout);
        ++mUnknownLines;
    }
    mUnknownShown = 0;
    mUnknownHidden = 0;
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
    // The count of a flood that has stopped is given with the next bytes after its second.
    if (mUnknownHidden > 0 && mClock != nullptr) {
        endUnknownWindowIfOver(mClock());
    }
    NMEAProcessData(buff, len);
}

void MyTrackerClient::setNumParticles(int num) {
    numOfParticles = static_cast<unsigned int>(num);
}

void MyTrackerClient::setRadiusPixels(double p) {
    radiusPixels = p;
}

void MyTrackerClient::setImageSize(int width, int height) {
    assert(width >= 1 && height >= 1);
    mImageWidth = width;
    mImageHeight = height;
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
