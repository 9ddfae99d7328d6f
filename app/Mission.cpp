// The mission file and the progress of a mission; see Mission.h. The file is read a byte at a
// time into lines of at most kMaxMissionLineBytes, so a file without line ends (or /dev/zero)
// is refused at its first line instead of filling memory.
#include "app/Mission.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "app/ValueText.h"

namespace {

// A whole file, not only its waypoints, has a bound: comments and blank lines take no memory
// but take time to read.
constexpr long kMaxMissionBytes = 4L << 20;

// Carriage return is not in this set, so takeLine has to drop a trailing one itself before it
// trims.
constexpr const char* kBlanks = " \t";

// Text of blanks alone returns early, because substr throws when handed npos as its start.
std::string trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Gathers the waypoints line by line; the first problem ends the reading.
class MissionReader {
  public:
    // Keeps a reference to name, so the caller's string must outlive the reader. Clearing the
    // robots here lets a Mission that was used before be read into again.
    MissionReader(const std::string& name, int imageWidth, int imageHeight, Mission* mission,
                  std::string* error)
        : name_(name), width_(imageWidth), height_(imageHeight), mission_(mission), error_(error) {
        mission_->name = name;
        mission_->robots.clear();
    }

    // Takes the file's bytes from next() (EOF at the end) and checks them.
    template <typename NextByte>
    bool read(NextByte next) {
        std::string line;
        long bytes = 0;
        for (int c = next(); c != EOF; c = next()) {
            // Counted before the test, so a file of exactly kMaxMissionBytes still passes and the
            // next byte ends the reading.
            if (++bytes > kMaxMissionBytes) {
                return fileFails("larger than " + std::to_string(kMaxMissionBytes) + " bytes");
            }
            if (c == '\n') {
                if (!takeLine(line)) {
                    return false;
                }
                line.clear();
                ++lineNo_;
            } else if (line.size() == kMaxMissionLineBytes) {
                return fails("longer than " + std::to_string(kMaxMissionLineBytes) + " bytes");
            } else {
                line.push_back(static_cast<char>(c));
            }
        }
        // A last line without a line end is still checked here. An empty remainder means the text
        // ended with a line end or was empty.
        return line.empty() || takeLine(line);
    }

    // Called only after read() has succeeded: a file of comments and blank lines passes every line
    // check and is refused only here.
    bool finish() {
        if (mission_->robots.empty()) {
            return fileFails("no waypoints in it");
        }
        return true;
    }

    // Public because readMissionFile also reports its open and read errors through it. Like
    // fails(), it returns false so that a caller can set the message and leave in one statement.
    bool fileFails(const std::string& what) {
        *error_ = shownText(name_) + ": " + what;
        return false;
    }

  private:
    bool fails(const std::string& what) {
        *error_ = shownText(name_) + ":" + std::to_string(lineNo_) + ": " + what;
        return false;
    }

    // A whole-number field in lo..hi, or false with the line's message: "x '1.5' is not a whole
    // number", "x 700 is outside the image (0..639)".
    bool wholeField(const char* field, const std::string& text, int lo, int hi, const char* outside,
                    int* value) {
        // Receives readInt's own message, which is dropped in favour of one naming the field and
        // its range. In an image 640 wide, hi is 639, so 640 gives "x 640 is outside the image
        // (0..639)".
        std::string why;
        if (!isWholeNumberText(text)) {
            return fails(std::string(field) + " '" + shownText(text) + "' is not a whole number");
        }
        if (!readInt(text, lo, hi, value, &why)) {
            return fails(std::string(field) + " " + text + " " + outside + " (" +
                         std::to_string(lo) + ".." + std::to_string(hi) + ")");
        }
        return true;
    }

    // Takes a copy because it cuts the line down. Returns true for a line with nothing on it as
    // well as for a good waypoint; false means the error text is set and reading must stop.
    bool takeLine(std::string line) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();  // a file written on Windows
        }
        // The comment goes before the split, so commas inside it do not count as fields. Without a
        // '#', find gives npos and substr keeps the whole line.
        line = trimmed(line.substr(0, line.find('#')));
        if (line.empty()) {
            return true;
        }
        std::vector<std::string> fields;
        // Empty fields are kept: "7,,200" splits into three, the middle one empty, so the count
        // check passes and the number check names the field at fault.
        for (std::size_t from = 0;;) {
            const std::size_t comma = line.find(',', from);
            // For the last field comma is npos; the length is then larger than what remains, and
            // substr stops at the end of the line.
            fields.push_back(trimmed(line.substr(from, comma - from)));
            if (comma == std::string::npos) {
                break;
            }
            from = comma + 1;
        }
        if (fields.size() < 3 || fields.size() > 4) {
            return fails("expected address,x,y[,wait_s], found " + std::to_string(fields.size()) +
                         (fields.size() == 1 ? " field" : " fields"));
        }

        std::string why;
        // The wait stays 0.0 when the line has no fourth field, which onArrived takes as driving
        // on at once.
        Waypoint w{0, 0, 0.0, lineNo_};
        int address = 0;
        // The checks run left to right and stop at the first failure, so the message is about the
        // leftmost bad field.
        if (!wholeField("address", fields[0], 1, INT_MAX, "is not a robot address", &address) ||
            !wholeField("x", fields[1], 0, width_ - 1, "is outside the image", &w.x) ||
            !wholeField("y", fields[2], 0, height_ - 1, "is outside the image", &w.y)) {
            return false;
        }
        if (fields.size() == 4 && !readReal(fields[3], 0.0, kMaxWaypointWaitS, &w.waitS, &why)) {
            return fails("wait_s " + why);
        }
        // Counts across all robots together: the 10000th waypoint is accepted, the next one
        // refused.
        if (++waypoints_ > kMaxMissionWaypoints) {
            return fails("more than " + std::to_string(kMaxMissionWaypoints) + " waypoints");
        }

        // Lines of different robots may be interleaved; each robot's own waypoints keep their file
        // order.
        for (MissionRobot& r : mission_->robots) {
            if (r.address == address) {
                r.waypoints.push_back(w);
                return true;
            }
        }
        // A robot is created only together with its first waypoint, so its list is never empty.
        // checkMissionAddresses and MissionProgress index into it relying on that.
        mission_->robots.push_back(MissionRobot{address, {w}});
        return true;
    }

    const std::string& name_;
    int width_, height_;  // [px]
    Mission* mission_;
    std::string* error_;
    int lineNo_ = 1;
    std::size_t waypoints_ = 0;
};

std::string listOf(const std::vector<int>& addresses) {
    std::string text;
    for (const int a : addresses) {
        text += (text.empty() ? "" : ", ") + std::to_string(a);
    }
    return text;
}

}  // namespace

const MissionRobot* Mission::find(int address) const {
    for (const MissionRobot& r : robots) {
        if (r.address == address) {
            return &r;
        }
    }
    return nullptr;
}

bool parseMissionText(const std::string& name, const std::string& text, int imageWidth,
                      int imageHeight, Mission* mission, std::string* error) {
    MissionReader reader(name, imageWidth, imageHeight, mission, error);
    std::size_t at = 0;
    return reader.read([&] {
        // The cast keeps a byte of 0xFF from turning into -1 where char is signed, which would
        // pass for EOF and end the text early.
        return at < text.size() ? static_cast<unsigned char>(text[at++]) : EOF;
    }) && reader.finish();
}

bool readMissionFile(const std::string& path, int imageWidth, int imageHeight, Mission* mission,
                     std::string* error) {
    MissionReader reader(path, imageWidth, imageHeight, mission, error);
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return reader.fileFails(std::string("cannot read: ") + std::strerror(errno));
    }
    bool ok = reader.read([file] { return std::getc(file); });
    // getc returns EOF for an error as well as for the end, so read() can succeed on a file cut
    // short. A failure read() reported itself keeps its message.
    if (ok && std::ferror(file)) {
        // A directory opens and fails at the first read.
        ok = reader.fileFails(std::string("cannot read: ") + std::strerror(errno));
    }
    std::fclose(file);
    return ok && reader.finish();
}

bool checkMissionAddresses(const Mission& mission, const std::vector<int>& driven,
                           std::string* error) {
    constexpr std::size_t kListedAddresses = 10;  // beyond this the message gives a count
    // Both directions are checked. This one can point at the line of the robot's first waypoint;
    // the one below has no line to name.
    for (const MissionRobot& r : mission.robots) {
        bool found = false;
        for (const int a : driven) {
            found = found || a == r.address;
        }
        if (!found) {
            *error = shownText(mission.name) + ":" + std::to_string(r.waypoints.front().line) +
                     ": robot " + std::to_string(r.address) + " is not being driven (" +
                     (driven.size() <= kListedAddresses
                          ? "driven: " + listOf(driven)
                          : std::to_string(driven.size()) + " robots are") +
                     ")";
            return false;
        }
    }
    for (const int a : driven) {
        if (mission.find(a) == nullptr) {
            *error = shownText(mission.name) + ": robot " + std::to_string(a) +
                     " is driven but has no waypoints in it";
            return false;
        }
    }
    return true;
}

// ---- Progress ----

MissionProgress::MissionProgress(const Mission& mission, bool loop, double startTime)
    : mission_(mission), loop_(loop), startTime_(startTime) {
    // One entry per mission robot, in the same order. The addresses come from mission_, the
    // object's own copy, so the later mission_.find() calls on them are dereferenced without a
    // null check.
    for (const MissionRobot& r : mission_.robots) {
        RobotProgress p;
        p.address = r.address;
        robots_.push_back(p);
    }
}

RobotProgress* MissionProgress::find(int address) {
    for (RobotProgress& p : robots_) {
        if (p.address == address) {
            return &p;
        }
    }
    return nullptr;
}

const RobotProgress* MissionProgress::robot(int address) const {
    for (const RobotProgress& p : robots_) {
        if (p.address == address) {
            return &p;
        }
    }
    return nullptr;
}

void MissionProgress::onPosition(int address, double x, double y) {
    RobotProgress* p = find(address);
    if (p == nullptr || p->done) {
        return;
    }
    // The first position only sets the starting point of the path and of the first leg; it adds no
    // length.
    if (!p->placed) {
        p->placed = true;
        p->x = p->legX = x;
        p->y = p->legY = y;
        return;
    }
    // Measured from the last counted point, not the last seen one, so slow driving still adds up:
    // from x 100, a reading of 101 is skipped and 102 then counts 2 px.
    const double step = std::hypot(x - p->x, y - p->y);
    if (step >= kMinPathStepPx) {
        p->pathPx += step;
        p->x = x;
        p->y = y;
    }
}

void MissionProgress::onArrived(int address, double now) {
    RobotProgress* p = find(address);
    // With a wait, repeated arrivals stop here. Without one, next moves on within this call, so
    // the caller must give the new target before it reports an arrival again.
    if (p == nullptr || p->done || p->waiting) {
        return;
    }
    ++p->reached;
    if (p->placed) {
        p->straightPx += std::hypot(p->x - p->legX, p->y - p->legY);
        p->legX = p->x;
        p->legY = p->y;
    }
    const MissionRobot& r = *mission_.find(address);
    const double wait = r.waypoints[p->next].waitS;
    if (wait > 0.0) {
        p->waiting = true;
        p->waitUntil = now + wait;
    } else {
        advance(*p, r, now);
    }
}

void MissionProgress::onGivenUp(int address, const std::string& why, double now) {
    RobotProgress* p = find(address);
    if (p == nullptr || p->done) {
        return;
    }
    // Cleared so that update() does not later advance a robot that was given up during its wait.
    p->waiting = false;
    p->done = true;
    p->doneAt = now;
    p->givenUpFor = why;
}

void MissionProgress::update(double now) {
    for (RobotProgress& p : robots_) {
        if (p.waiting && now >= p.waitUntil) {
            // Passes the end of the wait rather than now, so doneAt does not depend on when the
            // pass came: a wait until 12.0 noticed at 12.04 finishes at 12.0.
            advance(p, *mission_.find(p.address), p.waitUntil);
        }
    }
}

void MissionProgress::advance(RobotProgress& p, const MissionRobot& r, double now) {
    p.waiting = false;
    // Of three waypoints, next goes 0, 1, 2; at 2 the test fails and a lap is complete. Without
    // looping, next stays on the last waypoint, so it remains a valid index.
    if (p.next + 1 < r.waypoints.size()) {
        ++p.next;
        return;
    }
    ++p.laps;
    if (loop_) {
        p.next = 0;
    } else {
        p.done = true;
        p.doneAt = now;
    }
}

// Leaves *x and *y untouched when it returns false.
bool MissionProgress::currentTarget(int address, int* x, int* y) const {
    const RobotProgress* p = robot(address);
    if (p == nullptr || p->done) {
        return false;
    }
    const Waypoint& w = mission_.find(address)->waypoints[p->next];
    *x = w.x;
    *y = w.y;
    return true;
}

bool MissionProgress::finished() const {
    for (const RobotProgress& p : robots_) {
        if (!p.done) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> MissionProgress::summaryLines(double now) const {
    std::vector<std::string> lines;
    for (const RobotProgress& p : robots_) {
        const std::size_t count = mission_.find(p.address)->waypoints.size();
        char reached[96];
        if (loop_) {
            std::snprintf(reached, sizeof reached, "%d waypoints (%d lap%s of %zu)", p.reached,
                          p.laps, p.laps == 1 ? "" : "s", count);
        } else {
            // The reason is looked at before done, because a robot given up is done as well.
            const std::string note = !p.givenUpFor.empty() ? " (halted: " + p.givenUpFor + ")"
                                     : p.done              ? ""
                                                           : " (not finished)";
            std::snprintf(reached, sizeof reached, "%d of %zu waypoints%s", p.reached, count,
                          note.c_str());
        }
        // The clock stops at doneAt for a finished robot and runs to now for the others.
        const double seconds = (p.done ? p.doneAt : now) - startTime_;
        char line[256];
        // Guards the ratio against division by zero: straightPx stays 0 until an arrival after a
        // position was seen.
        if (p.straightPx > 0.0) {
            std::snprintf(line, sizeof line,
                          "robot %d: %s in %.1f s, path %.0f px against %.0f px straight (%.2f)",
                          p.address, reached, seconds, p.pathPx, p.straightPx,
                          p.pathPx / p.straightPx);
        } else {
            std::snprintf(line, sizeof line, "robot %d: %s in %.1f s, path %.0f px, no leg ended",
                          p.address, reached, seconds, p.pathPx);
        }
        lines.push_back(line);
    }
    return lines;
}
