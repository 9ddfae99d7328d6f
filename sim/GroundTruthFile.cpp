// The ground-truth file; see the header.
#include "sim/GroundTruthFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

// Gathers lines in memory and appends them to the file at each flush, until the first error. From
// then on failed() stays true, so add() only counts lines as lost and flush() finds nothing to
// write. A failed open() sets the same error, so lines added after it count as lost too.
GroundTruthFile::~GroundTruthFile() {
    close();
}

bool GroundTruthFile::open(const std::string& path) {
    path_ = path;
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        error_ = std::strerror(errno);
        return false;
    }
    return true;
}

void GroundTruthFile::add(const std::string& line) {
    ++lines_;
    if (failed()) {
        ++linesLost_;
        return;
    }
    pending_ += line;
    pending_ += '\n';
    ++pendingLines_;
}

bool GroundTruthFile::fail(int error) {
    linesLost_ += pendingLines_;
    pending_.clear();
    pendingLines_ = 0;
    if (failed()) {
        return false;
    }
    error_ = std::strerror(error);
    return true;
}

bool GroundTruthFile::flush() {
    if (fd_ < 0 || pending_.empty()) {
        return false;
    }
    size_t done = 0;
    while (done < pending_.size()) {
        const ssize_t n = ::write(fd_, pending_.data() + done, pending_.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // Lines wholly written before the failure stay in the file, and the file ends with
            // the last of them; the rest are lost.
            const int error = n < 0 ? errno : ENOSPC;
            const auto written = pending_.begin() + static_cast<std::ptrdiff_t>(done);
            // Only lines whose line end got out are taken off the count. With "ab\ncd\n" pending
            // and 4 bytes written, one of two lines is off, whole is 3, the stray "c" is cut and
            // fail() counts one line lost.
            pendingLines_ -=
                static_cast<std::uint64_t>(std::count(pending_.begin(), written, '\n'));
            const size_t lastEnd = pending_.rfind('\n', done == 0 ? 0 : done - 1);
            const size_t whole = done == 0 || lastEnd == std::string::npos ? 0 : lastEnd + 1;
            if (whole < done) {
                (void)::ftruncate(fd_, static_cast<off_t>(bytesWritten_ + whole));
            }
            bytesWritten_ += whole;
            return fail(error);
        }
        done += static_cast<size_t>(n);
    }
    bytesWritten_ += done;
    pending_.clear();
    pendingLines_ = 0;
    return false;
}

bool GroundTruthFile::close() {
    if (fd_ < 0) {
        return false;
    }
    bool first = flush();
    // On Linux the descriptor is gone even after EINTR, so that is no failure and close is not
    // tried again.
    if (::close(fd_) != 0 && errno != EINTR) {
        first = fail(errno) || first;
    }
    fd_ = -1;
    return first;
}
