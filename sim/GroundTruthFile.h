// arena-sim's ground-truth file: text lines gathered in memory and written with one write per
// frame, so the file can be followed while the run goes on. A disk that fills up (or any other
// write error) is survived: from the first failure on nothing more is written, the file keeps
// the whole lines written before it (a line cut by the failure is taken back), every line that
// did not reach the file is counted, and the caller learns of the failure once, when it
// happens, and the count at the end.
#pragma once

#include <cstdint>
#include <string>

class GroundTruthFile {
  public:
    GroundTruthFile() = default;
    ~GroundTruthFile();
    GroundTruthFile(const GroundTruthFile&) = delete;
    GroundTruthFile& operator=(const GroundTruthFile&) = delete;

    // Creates or empties the file; false when it cannot, error() says why.
    bool open(const std::string& path);
    bool isOpen() const { return fd_ >= 0; }

    // Adds one line, given without its line end, to what the next flush writes.
    void add(const std::string& line);
    // Writes what was added. True when this call found writing failing for the first time.
    bool flush();
    // Flushes and closes; a failing close counts like a failing write. True as for flush().
    bool close();

    const std::string& path() const { return path_; }
    std::uint64_t lines() const { return lines_; }          // every line added
    std::uint64_t linesLost() const { return linesLost_; }  // of those, not in the file
    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }  // the system's word for the failure

  private:
    // Counts the pending lines as lost; true when this is the first failure.
    bool fail(int error);

    std::string path_;
    int fd_ = -1;
    std::string pending_;
    std::uint64_t pendingLines_ = 0;
    std::uint64_t lines_ = 0;
    std::uint64_t linesLost_ = 0;
    std::uint64_t bytesWritten_ = 0;  // [bytes] whole lines in the file
    std::string error_;
};
