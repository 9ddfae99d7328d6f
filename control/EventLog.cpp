// The events file; see the header. Lines are written with write(2) straight to the file, so each
// reaches the kernel when it happens and nothing is left in a buffer at a crash; a write cut
// short is cut back to the last whole line.
#include "control/EventLog.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

static int eventFd = -1;
static std::string eventPath;
static off_t wholeBytes = 0;  // the file's length up to its last whole line
static int failedErrno = 0;   // the first failure; 0 while all is well
static long linesLost = 0;

static void appendJsonString(std::string* out, const char* text) {
    out->push_back('"');
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        if (*p == '"' || *p == '\\') {
            out->push_back('\\');
            out->push_back(static_cast<char>(*p));
        } else if (*p < 0x20 || *p > 0x7e) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", *p);
            out->append(esc);
        } else {
            out->push_back(static_cast<char>(*p));
        }
    }
    out->push_back('"');
}

std::string jsonQuoted(const char* text) {
    std::string out;
    appendJsonString(&out, text);
    return out;
}

static void appendNumber(std::string* out, double v) {
    if (!std::isfinite(v)) {
        out->append("null");
        return;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    out->append(buf);
}

// 2024-01-01T00:00:01.250Z
static void appendTime(std::string* out, std::int64_t utcMs) {
    std::int64_t seconds = utcMs / 1000;
    std::int64_t ms = utcMs % 1000;
    if (ms < 0) {
        ms += 1000;
        --seconds;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    gmtime_r(&t, &parts);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>(ms));
    appendJsonString(out, buf);
}

std::string formatStateEvent(const StateEvent& e) {
    std::string line = "{\"time\":";
    appendTime(&line, e.utcMs);
    line += ",\"address\":" + std::to_string(e.address);
    line += ",\"particle\":";
    line += e.particle < 0 ? "null" : std::to_string(e.particle);
    line += ",\"old\":";
    appendJsonString(&line, robotStateName(e.from.state));
    line += ",\"new\":";
    appendJsonString(&line, robotStateName(e.to.state));
    line += ",\"reason\":";
    appendJsonString(&line, stateReasonText(e.to));
    line += ",\"x\":";
    if (e.hasPosition) {
        appendNumber(&line, e.x);
    } else {
        line += "null";
    }
    line += ",\"y\":";
    if (e.hasPosition) {
        appendNumber(&line, e.y);
    } else {
        line += "null";
    }
    line += "}\n";
    return line;
}

static void fail(int err) {
    failedErrno = err;
    // What a write cut short left of its line goes again, so the file ends on a whole line.
    // Should that fail too, nothing more can be done; the trouble is kept already.
    if (eventFd >= 0 && ftruncate(eventFd, wholeBytes) != 0) {
        return;
    }
}

bool openEventLog(const char* path) {
    closeEventLog();
    eventPath = path;
    wholeBytes = 0;
    failedErrno = 0;
    linesLost = 0;
    eventFd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (eventFd < 0) {
        failedErrno = errno;
        return false;
    }
    return true;
}

void logStateEvent(const StateEvent& e) {
    if (failedErrno != 0) {
        ++linesLost;
        return;
    }
    if (eventFd < 0) {
        return;
    }
    const std::string line = formatStateEvent(e);
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(eventFd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            fail(n < 0 ? errno : ENOSPC);
            ++linesLost;
            return;
        }
        done += static_cast<size_t>(n);
    }
    wholeBytes += static_cast<off_t>(line.size());
}

void closeEventLog() {
    if (eventFd >= 0) {
        ::close(eventFd);
        eventFd = -1;
    }
}

bool eventLogWanted() {
    return eventFd >= 0 || failedErrno != 0;
}

std::string eventLogTrouble() {
    if (failedErrno == 0) {
        return "";
    }
    // The name as the user gave it, but nothing in it can move the cursor or change the terminal.
    std::string text = "events file ";
    for (const unsigned char c : eventPath) {
        if (c < 0x20 || c > 0x7e) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            text += esc;
        } else {
            text += static_cast<char>(c);
        }
    }
    text += std::string(": ") + std::strerror(failedErrno);
    if (linesLost > 0) {
        text += "; " + std::to_string(linesLost) + (linesLost == 1 ? " line lost" : " lines lost");
    }
    return text;
}
