// The file that tracker-record writes and arena-sim --replay serves: every chunk of bytes a
// tracker client received, in order, with its receive time since the connection opened. The
// chunks are stored raw behind a text line giving their offset and length, so any byte survives
// (NUL, CR, LF, '$', bytes above 127) and a chunk that merely looks like a record line is still
// data. Reading checks the whole file and names the record that is wrong.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// First line of every recording.
extern const char* const kRecordingHeader;

struct RecordedChunk {
    std::int64_t offsetUs = 0;  // [us] receive time since the connection opened
    std::string bytes;          // never empty
};

struct TrackerRecording {
    std::vector<RecordedChunk> chunks;  // in receive order; offsets never decrease
    bool closed = false;                // the tracker closed the connection...
    std::int64_t closedUs = 0;          // [us] ...at this offset, not before the last chunk
};

// Writers for one record each; false when the file refused the write.
bool writeRecordingHeader(std::FILE* out);
bool writeRecordedChunk(std::FILE* out, std::int64_t offsetUs, const char* data, size_t size);
bool writeRecordingEnd(std::FILE* out, std::int64_t offsetUs);

// Parses a whole recording held in memory: "" on success, else what is wrong and where.
std::string parseTrackerRecording(const std::string& text, TrackerRecording* recording);
// Reads and parses the file at path: "" on success, else "path: what is wrong".
std::string loadTrackerRecording(const std::string& path, TrackerRecording* recording);
