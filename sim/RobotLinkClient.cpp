// The robot library's functions for arena-sim: commands go out as UDP datagrams to 127.0.0.1
// (the link's default port, or ROBOT_LINK_PORT), readings come back as state pushes and are
// cached. A set call only updates the robot's command state; the state goes out at the next call
// that is not another set for the same robot (at most every 200 us, so that the calls of a
// control pass share datagrams), or from a small flusher thread once the caller has made no set
// for 200 us, so a burst of sets coalesces into a few datagrams and nothing queues. Unconfirmed
// commands are sent again every 20 ms, but only while the controller said them recently and only to
// the arena run they were said to: after an arena restart, or once the controller has fallen quiet,
// nothing old is sent. The flusher sleeps until one of those is due or the next hello to the arena
// (twice a second), so a controller waiting at a prompt is not woken a thousand times a second;
// state pushes wait in the socket until a call or the flusher takes them in. A robot not heard from
// for a moment reads 0 everywhere, as one never heard does. A ROBOT_LINK_PORT that is not a port
// ends the program at startCommunication, with one line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "robot/RobotCommunication.h"
#include "sim/RobotLinkProtocol.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kResendAfter{20};   // unconfirmed resend
constexpr std::chrono::milliseconds kHelloPeriod{500};  // keeps the arena pushing
// A command is sent (and sent again) only this long after the controller's latest set call for
// its robot; the arena refuses it after that as well.
constexpr std::chrono::microseconds kCommandFresh{robotlink::kCommandFreshUs};
// A robot's readings count this long after its latest state arrived; then they read 0, so a
// controller sees a silent link as it sees a robot that never answered. 40 state pushes at the
// arena's default 200 Hz.
constexpr std::chrono::milliseconds kReadingsFor{200};
// A caller's calls send and drain the socket at most this often. A control pass over 100
// robots makes hundreds of calls within a fraction of a millisecond; one datagram and one
// syscall per robot and pass would cost more than the pass itself (about 30000 datagrams per
// second), while the batch sent at this pace is at most this much later.
constexpr std::chrono::microseconds kCoalesceWindow{200};
constexpr int kNoAddress = INT_MIN;
// The exit status when ROBOT_LINK_PORT is not a port, as for a bad option.
constexpr int kBadPortStatus = 2;

struct RobotEntry {
    robotlink::CommandRecord command;  // the whole command state; seq 0 until first set
    bool dirty = false;
    Clock::time_point setAt{};  // the controller's latest set call, changed or not
    Clock::time_point lastSent{};
    robotlink::StateRecord state;  // latest readings; zeros until the arena reports
    Clock::time_point heardAt{};   // when state arrived
};

class Link {
  public:
    // A program that exits without stopCommunication must not leave the flusher running.
    ~Link() { stop(); }
    void start();
    void stop();

    // Applies change to the robot's command state under the lock.
    template <typename Change>
    void set(int address, Change change);
    // Every other call: sends what is dirty, takes in what has arrived, then reads.
    robotlink::StateRecord read(int address);
    void waitConfirmed(int address, unsigned int us);
    void boundary();

  private:
    RobotEntry& entry(int address) {
        // A control pass makes its calls robot by robot: the last robot's entry is kept at hand.
        // The map's entries stay where they are until it is cleared.
        if (address != lastAddress_ || lastEntry_ == nullptr) {
            lastEntry_ = &robots_[address];
            lastEntry_->command.address = address;
            lastAddress_ = address;
        }
        return *lastEntry_;
    }
    // May the command still go out? Only while the controller said it recently, and never to
    // an arena that started after it was said.
    bool sendable(const RobotEntry& e, Clock::time_point now) const {
        return now - e.setAt <= kCommandFresh && e.setAt >= restartSeenAt_;
    }
    // A state datagram of run runId arrived; an arena other than the one heard so far forgets
    // what the old one acknowledged and reported.
    void heardRun(std::uint32_t runId, Clock::time_point now);
    // True when it sent anything.
    bool flushLocked(bool resendUnconfirmed);
    // When the flusher has to act next: a dirty command's send, an unconfirmed command's resend,
    // or the next hello.
    Clock::time_point nextDueLocked() const;
    // Sends what is dirty and takes in what has arrived, unless that was done within the
    // coalescing window before now.
    void flushAndDrainIfDueLocked(Clock::time_point now);
    void drainLocked();
    void sendLocked(const std::vector<std::uint8_t>& bytes);
    void flusherLoop();

    std::mutex mutex_;
    std::condition_variable flusherWake_;  // a set left the first dirty command, or stop
    std::unordered_map<int, RobotEntry> robots_;
    int lastAddress_ = kNoAddress;  // the robot whose entry lastEntry_ is
    RobotEntry* lastEntry_ = nullptr;
    int fd_ = -1;
    bool running_ = false;
    std::thread flusher_;
    bool anyDirty_ = false;         // a command waits to be sent
    int openAddress_ = kNoAddress;  // the robot whose sets are being gathered
    std::uint32_t runId_ = 0;       // the arena run last heard; 0 none yet
    // When a run other than the first one heard showed up: commands said before then were
    // meant for the arena that went away.
    Clock::time_point restartSeenAt_ = Clock::time_point::min();
    Clock::time_point lastHello_{};
    Clock::time_point lastCallerFlush_{};
    Clock::time_point lastDrain_{};
    Clock::time_point lastSetAt_{};  // the caller's latest set that left a command to send
    // When the flusher wakes next; a set wakes it sooner only when that is too late.
    Clock::time_point flusherWakeAt_ = Clock::time_point::max();
};

Link& theLink() {
    static Link link;
    return link;
}

bool confirmed(const RobotEntry& e) {
    return e.state.ackSeq == e.command.seq;
}

bool sameCommand(const robotlink::CommandRecord& a, const robotlink::CommandRecord& b) {
    return a.left == b.left && a.right == b.right && a.red == b.red && a.green == b.green &&
           a.blue == b.blue && a.flags == b.flags;
}

// The arena's port from the environment, or the default. A value that is not a port ends the
// program with one line: no call of the library can fail, and with the link on a port nobody
// listens on every robot would only stay silent, the run failing later for reasons the user
// cannot see.
int linkPortFromEnvironment() {
    const char* v = std::getenv(robotlink::kPortVariable);
    if (v == nullptr) {
        return robotlink::kDefaultPort;
    }
    long port = 0;
    bool digits = *v != '\0';
    for (const char* p = v; *p != '\0' && digits; ++p) {
        digits = *p >= '0' && *p <= '9';
        port = digits && port <= 65535 ? port * 10 + (*p - '0') : port;
    }
    if (!digits || port < 1 || port > 65535) {
        std::fprintf(stderr,
                     "robot_sim: %s is '%s', not a UDP port 1..65535; give arena-sim's "
                     "--link-port (default %d)\n",
                     robotlink::kPortVariable, v, robotlink::kDefaultPort);
        std::exit(kBadPortStatus);
    }
    return static_cast<int>(port);
}

void Link::start() {
    // Before the lock: ending the program runs the link's destructor, which takes it.
    const int port = linkPortFromEnvironment();
    stop();
    std::lock_guard<std::mutex> lock(mutex_);
    robots_.clear();
    lastEntry_ = nullptr;
    openAddress_ = kNoAddress;
    runId_ = 0;
    restartSeenAt_ = Clock::time_point::min();
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connected, so only the arena's datagrams arrive and errors from a missing arena are
    // reported (and ignored) instead of lingering.
    ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    sendLocked(robotlink::encodeHello(runId_));
    lastHello_ = Clock::now();
    running_ = true;
    flusher_ = std::thread([this] { flusherLoop(); });
}

void Link::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_) {
            return;
        }
        flushLocked(false);
        sendLocked(robotlink::encodeBye(runId_));
        running_ = false;
    }
    flusherWake_.notify_all();
    flusher_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    ::close(fd_);
    fd_ = -1;
}

template <typename Change>
void Link::set(int address, Change change) {
    std::lock_guard<std::mutex> lock(mutex_);
    // One clock reading serves the whole call: a control pass makes hundreds of them.
    const Clock::time_point now = Clock::now();
    if (openAddress_ != address) {
        flushAndDrainIfDueLocked(now);
        openAddress_ = address;
    }
    RobotEntry& e = entry(address);
    robotlink::CommandRecord before = e.command;
    change(&e.command);
    // Setting a value again is saying it again: the command stays fresh while the controller
    // keeps saying it.
    e.setAt = now;
    e.command.issued = robotlink::clockAt(now);
    if (!sameCommand(before, e.command)) {
        ++e.command.seq;
        if (e.command.seq == 0) {
            e.command.seq = 1;  // 0 means "never commanded"
        }
        e.command.stamp = e.command.issued;
        e.dirty = true;
        anyDirty_ = true;
        lastSetAt_ = now;
        // A flusher asleep until a resend or the next hello would leave this waiting too long.
        if (flusherWakeAt_ > now + 2 * kCoalesceWindow) {
            flusherWakeAt_ = now;
            flusherWake_.notify_one();
        }
    }
}

void Link::flushAndDrainIfDueLocked(Clock::time_point now) {
    if (now - lastCallerFlush_ < kCoalesceWindow) {
        return;
    }
    // Only a send starts the window, so that the first command after a quiet spell goes out
    // at once.
    if (flushLocked(false)) {
        lastCallerFlush_ = now;
    }
    // The readings a caller gets are at most a window old; draining on every read of a control
    // pass would cost a receive for each of its hundreds of calls.
    if (now - lastDrain_ >= kCoalesceWindow) {
        drainLocked();
        lastDrain_ = now;
    }
}

void Link::boundary() {
    std::lock_guard<std::mutex> lock(mutex_);
    flushLocked(false);
    openAddress_ = kNoAddress;
}

robotlink::StateRecord Link::read(int address) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point now = Clock::now();
    flushAndDrainIfDueLocked(now);
    openAddress_ = kNoAddress;
    const RobotEntry* e = nullptr;
    if (address == lastAddress_ && lastEntry_ != nullptr) {
        e = lastEntry_;
    } else {
        auto it = robots_.find(address);
        e = it == robots_.end() ? nullptr : &it->second;
    }
    if (e == nullptr || now - e->heardAt > kReadingsFor) {
        return robotlink::StateRecord{};
    }
    return e->state;
}

void Link::waitConfirmed(int address, unsigned int us) {
    std::unique_lock<std::mutex> lock(mutex_);
    flushLocked(false);
    openAddress_ = kNoAddress;
    const Clock::time_point deadline = Clock::now() + std::chrono::microseconds(us);
    // The confirmation comes with a state push: take in what arrived, else sleep on the socket.
    while (running_) {
        drainLocked();
        auto it = robots_.find(address);
        const Clock::time_point now = Clock::now();
        if (it == robots_.end() || confirmed(it->second) || now >= deadline) {
            return;
        }
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
        const timespec timeout{static_cast<time_t>(left.count() / 1000000000),
                               static_cast<long>(left.count() % 1000000000)};
        pollfd p{fd_, POLLIN, 0};
        lock.unlock();
        ::ppoll(&p, 1, &timeout, nullptr);
        lock.lock();
    }
}

void Link::sendLocked(const std::vector<std::uint8_t>& bytes) {
    if (fd_ >= 0) {
        ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT);
    }
}

bool Link::flushLocked(bool resendUnconfirmed) {
    if (fd_ < 0) {
        return false;
    }
    const Clock::time_point now = Clock::now();
    std::vector<robotlink::CommandRecord> out;
    for (auto& [address, e] : robots_) {
        const bool resend = resendUnconfirmed && e.command.seq != 0 && !confirmed(e) &&
                            now - e.lastSent >= kResendAfter;
        if ((e.dirty || resend) && sendable(e, now)) {
            out.push_back(e.command);
            e.lastSent = now;
        }
        e.dirty = false;  // what cannot go now never goes: only a new set sends it
    }
    anyDirty_ = false;
    for (size_t first = 0; first < out.size(); first += robotlink::kMaxRecords) {
        const size_t count = std::min(robotlink::kMaxRecords, out.size() - first);
        sendLocked(robotlink::encodeCommands(runId_, &out[first], count));
    }
    return !out.empty();
}

void Link::drainLocked() {
    if (fd_ < 0) {
        return;
    }
    std::uint8_t buf[65536];
    robotlink::Message msg;
    for (;;) {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            }
            continue;  // e.g. refused: no arena yet; the error is consumed
        }
        if (!robotlink::decode(buf, static_cast<size_t>(n), &msg) ||
            msg.type != robotlink::MessageType::State || msg.runId == 0) {
            continue;
        }
        const Clock::time_point now = Clock::now();
        heardRun(msg.runId, now);
        for (const robotlink::StateRecord& s : msg.states) {
            RobotEntry& e = entry(s.address);
            e.state = s;
            e.heardAt = now;
        }
    }
}

void Link::heardRun(std::uint32_t runId, Clock::time_point now) {
    if (runId == runId_) {
        return;
    }
    if (runId_ != 0) {
        // The arena started again. Its robots know nothing of ours: no acknowledgement and no
        // reading of the old run holds, and nothing said before now may reach them.
        restartSeenAt_ = now;
        for (auto& [address, e] : robots_) {
            e.state = robotlink::StateRecord{};
            e.heardAt = Clock::time_point{};
        }
    }
    runId_ = runId;
}

Clock::time_point Link::nextDueLocked() const {
    Clock::time_point due = lastHello_ + kHelloPeriod;
    const Clock::time_point now = Clock::now();
    if (anyDirty_) {
        // Once the caller has fallen quiet; while it keeps calling, its own calls send.
        due = std::min(due, std::max(lastCallerFlush_, lastSetAt_) + kCoalesceWindow);
    } else if (lastSetAt_ + kCoalesceWindow > now) {
        // The caller is in the middle of a pass: a flusher that slept until a resend now would
        // have to be woken for its next set.
        due = std::min(due, lastSetAt_ + kCoalesceWindow);
    }
    for (const auto& [address, e] : robots_) {
        // A resend is due only while the command may still go out.
        if (e.command.seq != 0 && !confirmed(e) && sendable(e, now)) {
            due = std::min(due, e.lastSent + kResendAfter);
        }
    }
    return due;
}

void Link::flusherLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (running_) {
        flusherWakeAt_ = nextDueLocked();
        flusherWake_.wait_until(lock, flusherWakeAt_);
        if (!running_) {
            return;
        }
        // Woken early, or the caller went on setting: nothing is due yet.
        const Clock::time_point due = nextDueLocked();
        if (Clock::now() < due) {
            continue;
        }
        drainLocked();
        flushLocked(true);
        const Clock::time_point now = Clock::now();
        if (now - lastHello_ >= kHelloPeriod) {
            sendLocked(robotlink::encodeHello(runId_));
            lastHello_ = now;
        }
    }
}

}  // namespace

extern "C" {

void startCommunication(int* robotAddr, int numRobots) {
    (void)robotAddr;
    (void)numRobots;
    theLink().start();
}

// The arena pushes every robot's state, so the order the caller binds robots in changes
// nothing here; it still ends a batch of sets.
void setRobotAddresses(int*, int) {
    theLink().boundary();
}

void stopCommunication(void) {
    theLink().stop();
}

void setLeftSpeed(int robotAddr, signed char speed) {
    theLink().set(robotAddr, [&](robotlink::CommandRecord* c) { c->left = speed; });
}

void setRightSpeed(int robotAddr, signed char speed) {
    theLink().set(robotAddr, [&](robotlink::CommandRecord* c) { c->right = speed; });
}

void setRed(int robotAddr, unsigned char value) {
    theLink().set(robotAddr, [&](robotlink::CommandRecord* c) { c->red = value; });
}

void setGreen(int robotAddr, unsigned char value) {
    theLink().set(robotAddr, [&](robotlink::CommandRecord* c) { c->green = value; });
}

void setBlue(int robotAddr, unsigned char value) {
    theLink().set(robotAddr, [&](robotlink::CommandRecord* c) { c->blue = value; });
}

void turnOnBackIR(int robotAddr) {
    theLink().set(robotAddr,
                  [](robotlink::CommandRecord* c) { c->flags |= robotlink::kFlagBackIR; });
}

void enableObstacleAvoidance(int robotAddr) {
    theLink().set(robotAddr, [](robotlink::CommandRecord* c) {
        c->flags |= robotlink::kFlagObstacleAvoidance;
    });
}

void disableObstacleAvoidance(int robotAddr) {
    theLink().set(robotAddr, [](robotlink::CommandRecord* c) {
        c->flags &= static_cast<std::uint8_t>(~robotlink::kFlagObstacleAvoidance);
    });
}

void waitForUpdate(int robotAddr, unsigned int us) {
    theLink().waitConfirmed(robotAddr, us);
}

void getAllProximity(int robotAddr, unsigned int* prox) {
    const robotlink::StateRecord s = theLink().read(robotAddr);
    for (int i = 0; i < 8; ++i) {
        prox[i] = s.proximity[i];
    }
}

unsigned int getBatteryPercent(int robotAddr) {
    return theLink().read(robotAddr).battery;
}

int getOdomTheta(int robotAddr) {
    return theLink().read(robotAddr).odomTheta;
}
}
