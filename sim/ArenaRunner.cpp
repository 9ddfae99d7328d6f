// The arena-sim run loop; see the header.
#include "sim/ArenaRunner.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <sstream>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// At most this many physics steps between two looks at the sockets.
constexpr int kMaxStepsPerPass = 50;
// Falling further behind the wall clock than this skips ahead instead of catching up.
constexpr double kMaxLag = 0.25;  // [s]
// Rounding slack when comparing simulated times.
constexpr double kTimeSlack = 1e-9;  // [s]

// The steady clock [us] since its own epoch, which every process on the machine shares.
std::int64_t steadyMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
        .count();
}

// The run loop places the origin so that this reads directly as the simulated time that ought to
// have been reached by now.
double secondsSince(Clock::time_point origin) {
    return std::chrono::duration<double>(Clock::now() - origin).count();
}

TrackerServer::Options trackerOptions(const ArenaConfig& c) {
    TrackerServer::Options o;
    o.clientQueueBytes = c.clientQueueBytes;
    o.splitWrites = c.splitWrites;
    o.seed = c.seed;
    return o;
}

FrameComposer::Faults frameFaults(const ArenaConfig& c) {
    FrameComposer::Faults f;
    f.checksumErrorRate = c.checksumErrorRate;
    f.garbageRate = c.garbageRate;
    return f;
}

}  // namespace

// Noise and drops draw from separate streams of the one seed, so changing the drop rate leaves the
// position noise of a run as it was. The link works on this object's own arena through a pointer,
// so commands act on the world that run() steps.
ArenaRunner::ArenaRunner(const ArenaConfig& config)
    : config_(config),
      arena_(config),
      tracker_(trackerOptions(config)),
      link_(&arena_),
      composer_(config.lineEnd, frameFaults(config), config.seed),
      noiseRandom_(config.seed, kStreamTrackerNoise),
      dropRandom_(config.seed, kStreamDrops),
      blobs_(config),
      restarts_(config.restartTrackerAt) {
    link_.setSilentWindows(config.linkSilent);
    // serviceTrackerRestarts() walks the list with a single index that moves forward, so the times
    // must be in ascending order.
    std::sort(restarts_.begin(), restarts_.end());
    // Commands feed the latency measurement as the link reports them, paired there with the frames
    // noted in takeFrame(). A command with both sides at zero is flagged as such.
    link_.setCommandObserver([this](const robotlink::CommandRecord& r, std::int64_t arrivedUs) {
        latency_.commandReceived(r.address, r.red, r.left == 0 && r.right == 0, r.stamp, arrivedUs);
    });
}

ArenaRunner::~ArenaRunner() = default;

// Stops at the first failure and returns its message. The world comes first because the sockets
// are of no use without it, and the ground truth last, so its file is not touched when a port is
// taken.
std::string ArenaRunner::open() {
    if (!arena_.ok()) {
        return arena_.error();
    }
    if (!tracker_.open(config_.trackerPort)) {
        return "cannot listen on 127.0.0.1 port " + std::to_string(config_.trackerPort) +
               " for the tracker stream";
    }
    if (!link_.open(config_.linkPort)) {
        return "cannot bind 127.0.0.1 UDP port " + std::to_string(config_.linkPort) +
               " for the robot link";
    }
    if (!config_.groundTruth.empty()) {
        if (!truth_.open(config_.groundTruth)) {
            return "cannot write the ground truth to " + config_.groundTruth + ": " +
                   truth_.error();
        }
        // The columns must stay in the order of the row format in writeGroundTruth(), which writes
        // one such row per robot and frame.
        truth_.add(
            "time_s,frame,address,particle,x_cm,y_cm,x_px,y_px,heading_deg,"
            "left_cmd,right_cmd,left_wheel,right_wheel");
        if (blobs_.shapesFrames()) {
            // Comment lines, so that readers of the rows above skip them.
            truth_.add("# blob,time_s,frame,particle,x_px,y_px,robots");
        }
        // Flushing the header now brings a write error to light before the run starts instead of
        // at the first frame.
        flushGroundTruth();
    }
    return "";
}

// Runs once per due frame. Identity faults are applied first, then the ground truth is written,
// and the stream's own faults come last, so a frame that is paused, dropped or stopped still has
// its rows and its number. A client sees such a frame as a gap in the numbering.
void ArenaRunner::takeFrame() {
    ++frame_;
    const double t = arena_.time();
    // This may change particle ids, so it has to come before the ground truth is written and the
    // particles are gathered; otherwise the rows and the stream would disagree about who holds
    // which id.
    const std::string changed = blobs_.beforeFrame(&arena_, t);
    if (!changed.empty() && log_ != nullptr) {
        std::fprintf(log_, "arena-sim: at %.3f s %s; particle ids now%s\n", t, changed.c_str(),
                     particleIds().c_str());
        std::fflush(log_);
    }
    writeGroundTruth();
    if (config_.closeAfter > 0.0 && t >= config_.closeAfter && !tracker_.closing()) {
        tracker_.beginClose(t, config_.splitWrites);
    }
    // Zero turns this fault off, as it does for closeAfter above. Unlike the close, it leaves the
    // connections alone and just sends no more frames.
    const bool stopped = config_.stopStreamAfter > 0.0 && t >= config_.stopStreamAfter;
    const bool paused = std::any_of(config_.pauseStream.begin(), config_.pauseStream.end(),
                                    [&](const TimeWindow& w) { return w.contains(t); });
    // Noise and drops are drawn for every frame, sent or not, and for every particle, hidden or
    // not, so a fault setting does not shift the noise of later frames.
    std::vector<Particle> particles =
        trackedParticles(arena_, config_.positionNoise, &noiseRandom_);
    const bool dropped = dropRandom_.chance(config_.dropRate);
    if (stopped || paused || dropped) {
        return;
    }
    // Hidden robots go before blobs are merged, so a hidden robot does not pull the centre of a
    // merged blob towards itself or lend it an id.
    leaveOutHidden(&particles, t);
    blobs_.shape(arena_, &particles);
    const std::string text = composer_.compose(frame_, particles);
    // Taken before the text is handed over, so the time spent writing counts towards the reaction
    // and no command can arrive ahead of its frame's stamp.
    const std::int64_t written = steadyMicroseconds();
    const std::uint64_t droppedBefore = tracker_.framesDropped();
    tracker_.publish(text);
    // Split writes cut the stream at random points, so chunks no longer start with the frame;
    // a frame no client took cannot be reacted to.
    if (!config_.splitWrites && tracker_.clientCount() > 0 &&
        tracker_.framesDropped() == droppedBefore) {
        // Built afresh for each measured frame, because swaps, renumbering and restarts move ids
        // between robots during a run.
        std::map<int, int> particleAddress;
        for (const SimRobot& r : arena_.robots()) {
            particleAddress[r.particleId] = r.address;
        }
        latency_.frameWritten(text, particleAddress, written);
    }
}

void ArenaRunner::leaveOutHidden(std::vector<Particle>* particles, double t) const {
    const auto hidden = [&](const Particle& p) {
        return std::any_of(config_.hide.begin(), config_.hide.end(), [&](const RobotWindow& h) {
            return h.address == p.address && h.window.contains(t);
        });
    };
    particles->erase(std::remove_if(particles->begin(), particles->end(), hidden),
                     particles->end());
}

// Called after every physics step, with upAgainAt_ as the state: negative while the tracker is up,
// otherwise the time to listen again. A restart that falls due while the tracker is still down
// closes it once more and counts the wait from that later time. Frames go on being numbered and
// recorded meanwhile.
void ArenaRunner::serviceTrackerRestarts() {
    const double t = arena_.time();
    if (nextRestart_ < restarts_.size() && t + kTimeSlack >= restarts_[nextRestart_]) {
        ++nextRestart_;
        tracker_.goDown();
        upAgainAt_ = t + kTrackerRestartDown;
        if (log_ != nullptr) {
            std::fprintf(log_,
                         "arena-sim: tracker restarting at %.3f s: every connection closed, "
                         "listening again in %.0f s\n",
                         t, kTrackerRestartDown);
            std::fflush(log_);
        }
    }
    if (upAgainAt_ < 0.0 || t + kTimeSlack < upAgainAt_) {
        return;
    }
    if (!tracker_.listenAgain()) {
        // Someone else took the port meanwhile: try again a second later.
        upAgainAt_ = t + kTrackerRestartDown;
        if (log_ != nullptr) {
            std::fprintf(log_, "arena-sim: cannot listen on 127.0.0.1 port %d again; retrying\n",
                         tracker_.port());
            std::fflush(log_);
        }
        return;
    }
    upAgainAt_ = -1.0;
    // Ids are drawn only once the port is listening again, so a failed attempt does not use up a
    // draw. The poses logged below therefore show the new ids.
    blobs_.renumber(&arena_);
    if (log_ != nullptr) {
        std::fprintf(log_,
                     "arena-sim: tracker listening again at %.3f s, particle ids drawn anew:\n", t);
        std::fputs(poses().c_str(), log_);
        std::fflush(log_);
    }
}

// Writes the true state of every robot, hidden ones included, and then the merged and ghost blobs
// as comment lines. It does nothing when no file is open.
void ArenaRunner::writeGroundTruth() {
    if (!truth_.isOpen()) {
        return;
    }
    char row[256];
    for (size_t i = 0; i < arena_.robots().size(); ++i) {
        const SimRobot& r = arena_.robots()[i];
        std::snprintf(row, sizeof row, "%.4f,%u,%d,%d,%.4f,%.4f,%.3f,%.3f,%.3f,%d,%d,%.3f,%.3f",
                      arena_.time(), frame_, r.address, r.particleId, r.x, r.y,
                      r.x * arena_.pxPerCmX(), r.y * arena_.pxPerCmY(), arena_.headingDeg(i),
                      r.command.left, r.command.right, r.wheelLeft, r.wheelRight);
        truth_.add(row);
    }
    if (blobs_.shapesFrames()) {
        // The blobs that are no single robot's, where the tracker sees them (without noise).
        std::vector<Particle> particles = trackedParticles(arena_, 0.0, nullptr);
        // Follows the same order as takeFrame(), hiding before shaping, so the recorded blobs
        // match the streamed ones apart from noise. The particles above were gathered without a
        // random generator, which leaves the noise sequence untouched.
        leaveOutHidden(&particles, arena_.time());
        std::vector<BlobFaults::OddBlob> odd;
        blobs_.shape(arena_, &particles, &odd);
        for (const BlobFaults::OddBlob& b : odd) {
            // A blob merged from robots 3 and 7 is written as "3+7"; a ghost has no addresses and
            // is written as "ghost".
            std::string robots;
            for (int a : b.addresses) {
                robots += (robots.empty() ? "" : "+") + std::to_string(a);
            }
            std::snprintf(row, sizeof row, "# blob,%.4f,%u,%d,%.3f,%.3f,%s", arena_.time(), frame_,
                          b.blob.id, b.blob.x, b.blob.y, robots.empty() ? "ghost" : robots.c_str());
            truth_.add(row);
        }
    }
    flushGroundTruth();
}

void ArenaRunner::flushGroundTruth() {
    reportGroundTruthFailure(truth_.flush());
}

// The flag comes from flush() or close() and is true when the file has just failed for the first
// time, which keeps a full disk from producing a message per frame.
void ArenaRunner::reportGroundTruthFailure(bool firstFailure) {
    if (firstFailure) {
        std::fprintf(stderr,
                     "arena-sim: cannot write the ground truth to %s (%s); the rest of it is "
                     "lost, the run goes on\n",
                     truth_.path().c_str(), truth_.error().c_str());
    }
}

void ArenaRunner::run(const std::atomic<bool>& stop) {
    const double dt = config_.physicsStep;
    // Set back by the time already simulated, so wall time and simulated time start out equal even
    // if the arena's clock is not at zero.
    Clock::time_point origin = Clock::now() - std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(arena_.time()));
    std::vector<pollfd> fds;
    bool finished = false;
    while (!stop.load() && !finished) {
        double wall = secondsSince(origin);
        // With the wall at 10.0 s and the arena at 9.0 s, the origin moves 1.0 s later and wall
        // becomes 9.0, so the lost second is not simulated. A lag of 0.2 s is within the limit and
        // is caught up by extra steps.
        if (wall - arena_.time() > kMaxLag) {
            origin += std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(wall - arena_.time()));
            wall = arena_.time();
        }
        // Served before the steps, so commands that have arrived already steer the robots in this
        // pass.
        link_.service(wall, frame_);
        // Steps until simulated time meets the wall clock or the cap is reached. At a step of 1
        // ms, a lag of 0.2 s needs 200 steps and so at least four passes, with the sockets served
        // in between.
        for (int steps = 0;
             steps < kMaxStepsPerPass && !stop.load() && arena_.time() + dt <= wall + kTimeSlack;
             ++steps) {
            arena_.step();
            serviceTrackerRestarts();
            // Due times are computed from the count rather than by adding up periods, so rounding
            // errors do not build up. It is a loop because one physics step can be longer than a
            // frame period.
            while (arena_.time() + kTimeSlack >= (frame_ + 1) / config_.frameRate) {
                takeFrame();
                // Written out at once, so a pass that catches up several frames never asks
                // more of a client's queue than one frame at a time.
                tracker_.service(arena_.time());
            }
            while (arena_.time() + kTimeSlack >= (pushes_ + 1) / config_.stateRate) {
                ++pushes_;
                link_.pushState();
            }
            // A duration of zero runs until stop is set. Leaving here still passes through the
            // tracker service below, which gives the last output a chance to go out.
            if (config_.duration > 0.0 && arena_.time() + kTimeSlack >= config_.duration) {
                finished = true;
                break;
            }
        }
        tracker_.service(arena_.time());
        if (finished) {
            break;
        }
        // The list is rebuilt on every pass because the tracker's connections change.
        fds.clear();
        tracker_.pollFds(&fds);
        fds.push_back(pollfd{link_.fd(), POLLIN, 0});
        // Sleeps until the next step is due or a socket is ready. At simulated time 1.000 s with a
        // step of 0.010 s and the wall at 1.004 s, that is 0.006 s, or 6,000,000 ns. When behind,
        // the wait is zero and the sockets are merely checked.
        const double wait = std::max(0.0, arena_.time() + dt - secondsSince(origin));
        timespec ts;
        ts.tv_sec = static_cast<time_t>(wait);
        ts.tv_nsec = static_cast<long>((wait - static_cast<double>(ts.tv_sec)) * 1e9);
        ::ppoll(fds.data(), fds.size(), &ts, nullptr);
    }
    if (truth_.isOpen()) {
        // A comment line, so that readers of the rows skip it.
        if (!latency_.samples().empty()) {
            truth_.add("# reaction latency: " + latency_.summary());
        }
        // Complete on disk when run() returns, and every loss known.
        reportGroundTruthFailure(truth_.close());
    }
}

std::string ArenaRunner::particleIds() const {
    std::string out;
    for (const SimRobot& r : arena_.robots()) {
        out += " " + std::to_string(r.address) + "=" + std::to_string(r.particleId);
    }
    return out;
}

std::string ArenaRunner::poses() const {
    std::ostringstream out;
    char line[256];
    for (size_t i = 0; i < arena_.robots().size(); ++i) {
        const SimRobot& r = arena_.robots()[i];
        std::snprintf(line, sizeof line,
                      "robot %d (particle %d): x=%.2f cm y=%.2f cm (%.2f px, %.2f px) "
                      "heading=%.1f deg battery=%u %%\n",
                      r.address, r.particleId, r.x, r.y, r.x * arena_.pxPerCmX(),
                      r.y * arena_.pxPerCmY(), arena_.headingDeg(i), arena_.readings(i).battery);
        out << line;
    }
    return out.str();
}
