// Reading and writing tracker recordings; see the header. The layout:
//   tracker-recording 1\n
//   <offset [us]> <length>\n<length raw bytes>\n      one per received chunk
//   end <offset [us]>\n                                 only when the tracker closed the connection
#include "sim/TrackerRecording.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <fstream>
#include <sstream>

const char* const kRecordingHeader = "tracker-recording 1\n";

namespace {

// One receive never hands over more than this; a bigger length is a damaged file.
constexpr std::int64_t kMaxChunkBytes = 1 << 24;  // [bytes]
constexpr std::int64_t kMaxOffsetUs = 1LL << 50;  // [us] about 35 years
constexpr const char* kEndWord = "end ";

// Reads decimal digits at text[*pos] into *value; false if there are none or too many.
bool readNumber(const std::string& text, size_t* pos, std::int64_t limit, std::int64_t* value) {
    std::int64_t v = 0;
    const size_t start = *pos;
    while (*pos < text.size() && text[*pos] >= '0' && text[*pos] <= '9') {
        v = v * 10 + (text[*pos] - '0');
        if (v > limit) {
            return false;
        }
        ++*pos;
    }
    *value = v;
    return *pos > start;
}

bool expect(const std::string& text, size_t* pos, char c) {
    if (*pos < text.size() && text[*pos] == c) {
        ++*pos;
        return true;
    }
    return false;
}

}  // namespace

bool writeRecordingHeader(std::FILE* out) {
    return std::fputs(kRecordingHeader, out) >= 0;
}

bool writeRecordedChunk(std::FILE* out, std::int64_t offsetUs, const char* data, size_t size) {
    return std::fprintf(out, "%" PRId64 " %zu\n", offsetUs, size) > 0 &&
           std::fwrite(data, 1, size, out) == size && std::fputc('\n', out) != EOF;
}

bool writeRecordingEnd(std::FILE* out, std::int64_t offsetUs) {
    return std::fprintf(out, "%s%" PRId64 "\n", kEndWord, offsetUs) > 0;
}

std::string parseTrackerRecording(const std::string& text, TrackerRecording* recording) {
    *recording = TrackerRecording{};
    const size_t headerSize = std::strlen(kRecordingHeader);
    if (text.compare(0, headerSize, kRecordingHeader) != 0) {
        return "line 1: not a tracker recording (it starts with \"tracker-recording 1\")";
    }
    size_t pos = headerSize;
    std::int64_t lastUs = 0;
    for (size_t record = 1; pos < text.size(); ++record) {
        const std::string where =
            "record " + std::to_string(record) + " (byte " + std::to_string(pos) + "): ";
        if (recording->closed) {
            return where + "data after the end mark";
        }
        std::int64_t offset = 0;
        if (text.compare(pos, std::strlen(kEndWord), kEndWord) == 0) {
            pos += std::strlen(kEndWord);
            if (!readNumber(text, &pos, kMaxOffsetUs, &offset) || !expect(text, &pos, '\n')) {
                return where + "the end mark wants \"end <offset>\" and a line end";
            }
            if (offset < lastUs) {
                return where + "the end lies before the last chunk";
            }
            recording->closed = true;
            recording->closedUs = offset;
            continue;
        }
        std::int64_t length = 0;
        if (!readNumber(text, &pos, kMaxOffsetUs, &offset) || !expect(text, &pos, ' ') ||
            !readNumber(text, &pos, kMaxChunkBytes, &length) || !expect(text, &pos, '\n')) {
            return where + "wants \"<offset> <length>\" and a line end";
        }
        if (length == 0) {
            return where + "an empty chunk";
        }
        if (offset < lastUs) {
            return where + "its offset lies before the previous chunk's";
        }
        if (text.size() - pos < static_cast<size_t>(length) + 1) {
            return where + "the file ends inside its " + std::to_string(length) + " bytes";
        }
        recording->chunks.push_back(RecordedChunk{offset, text.substr(pos, length)});
        pos += static_cast<size_t>(length);
        if (!expect(text, &pos, '\n')) {
            return where + "no line end after its " + std::to_string(length) + " bytes";
        }
        lastUs = offset;
    }
    return "";
}

std::string loadTrackerRecording(const std::string& path, TrackerRecording* recording) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return path + ": cannot read: " + std::strerror(errno);
    }
    // The header first: a file that is not a recording (a device without end, a large file of
    // something else) is refused before any more of it is read.
    const size_t headerSize = std::strlen(kRecordingHeader);
    std::string text(headerSize, '\0');
    in.read(&text[0], static_cast<std::streamsize>(headerSize));
    text.resize(static_cast<size_t>(in.gcount()));
    if (text != kRecordingHeader) {
        return path + ": " + parseTrackerRecording(text, recording);
    }
    std::ostringstream rest;
    rest << in.rdbuf();
    text += rest.str();
    const std::string problem = parseTrackerRecording(text, recording);
    return problem.empty() ? "" : path + ": " + problem;
}
