// posctl end to end against a tracker that sends hostile sentences: a relay in the test stands
// between arena-sim's tracker stream and posctl on port 3000 and, while the robot drives to a
// target, puts one hostile sentence after every PARTICLE sentence of the real stream. Each
// leg of the run has its own sentence from a table: PARTICLE sentences whose id is not a
// number or whose coordinates are missing, not numbers, not finite or outside the image, a
// command word made of terminal escapes, and a flood of unknown sentences. The arena's ground
// truth must show the robot reaching every target as on a clean stream; the terminal's output
// must hold no escape or BEL from the tracker, and the terminal is back in its mode after q.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/ArenaHarness.h"
#include "tests/support/NmeaSentence.h"

namespace {

constexpr int kAddress = 1;
constexpr int kRelayPort = 3000;  // where posctl looks for the tracker

// Generous for a loaded two-core machine.
constexpr double kStartUpTimeoutS = 60.0;  // [s] address prompt to the first target prompt
constexpr int kTargetPeriods = 3;          // target periods allowed for one arrival
constexpr unsigned kFramesToSettle = 15;   // frames (1/2 s) for the wheels to stop
constexpr unsigned kStillFrames = 10;      // frames over which the robot must then stand
constexpr unsigned kFramesBeforeKey = 10;  // frames of driving before q

constexpr const char* kAddressPrompt = "Insert the robot0 address: ";
constexpr const char* kTargetXPrompt = "target X for robot 1: ";
constexpr const char* kTargetYPrompt = "target Y for robot 1: ";

// Unknown sentences of the flood put after each PARTICLE sentence: 40 at 30 frames a second are
// 1200 a second, 17 KB/s.
constexpr int kFloodPerParticle = 40;
// Lines for unknown sentences posctl may print per second: five, and one with the count.
constexpr int kUnknownLinesPerSecond = 6;

// Listens on 127.0.0.1:listenPort and forwards arena-sim's tracker stream from upstreamPort to
// the client that connects there, sentence by sentence; after every PARTICLE sentence it puts
// the bytes last given to inject(). A reader that falls behind is waited for, never dropped.
class TrackerRelay {
  public:
    TrackerRelay(int listenPort, int upstreamPort) {
        listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(listenPort));
        if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(listenFd_, 4) != 0) {
            error_ = std::string("cannot listen on port 3000: ") + std::strerror(errno);
            return;
        }
        upstreamFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        addr.sin_port = htons(static_cast<uint16_t>(upstreamPort));
        if (connect(upstreamFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            error_ = std::string("cannot reach arena-sim's tracker: ") + std::strerror(errno);
            return;
        }
        thread_ = std::thread([this] { run(); });
    }
    ~TrackerRelay() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        for (int fd : {listenFd_, upstreamFd_, clientFd_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    TrackerRelay(const TrackerRelay&) = delete;
    TrackerRelay& operator=(const TrackerRelay&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // Bytes to put after every PARTICLE sentence from now on; "" puts nothing.
    void inject(const std::string& bytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        inject_ = bytes;
    }
    // How many times injected bytes have gone to posctl.
    unsigned long injected() const { return injected_; }

  private:
    void run() {
        std::string pending;  // an incomplete line from upstream
        char buffer[4096];
        while (!stop_) {
            pollfd fds[] = {{listenFd_, POLLIN, 0}, {upstreamFd_, POLLIN, 0}};
            if (poll(fds, 2, 20) <= 0) {
                continue;
            }
            if (fds[0].revents & POLLIN) {
                const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    if (clientFd_ >= 0) {
                        close(clientFd_);
                    }
                    clientFd_ = fd;
                }
            }
            if ((fds[1].revents & (POLLIN | POLLHUP)) == 0) {
                continue;
            }
            const ssize_t n = recv(upstreamFd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return;  // the arena has gone
            }
            pending.append(buffer, static_cast<size_t>(n));
            std::string out;
            size_t start = 0;
            for (size_t end; (end = pending.find('\n', start)) != std::string::npos;
                 start = end + 1) {
                out.append(pending, start, end + 1 - start);
                if (pending.compare(start, 10, "$PARTICLE,") == 0) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (!inject_.empty()) {
                        out += inject_;
                        ++injected_;
                    }
                }
            }
            pending.erase(0, start);
            sendToClient(out);
        }
    }

    // Waits for a slow reader, in steps that look at the stop flag.
    void sendToClient(const std::string& bytes) {
        for (size_t sent = 0; clientFd_ >= 0 && sent < bytes.size() && !stop_;) {
            const ssize_t n = send(clientFd_, bytes.data() + sent, bytes.size() - sent,
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{clientFd_, POLLOUT, 0};
                poll(&p, 1, 20);
            } else {
                close(clientFd_);
                clientFd_ = -1;
            }
        }
    }

    int listenFd_ = -1;
    int upstreamFd_ = -1;
    int clientFd_ = -1;  // posctl; used by the relay's thread only
    std::string error_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string inject_;  // guarded by mutex_
    std::atomic<unsigned long> injected_{0};
};

// True when every ESC in text starts one of posctl's own sequences (cursor placement, clearing,
// the terminal size) and there is no BEL; otherwise *where holds the text around the first
// stranger.
bool onlyOwnEscapes(const std::string& text, std::string* where) {
    static const char* const kOwn[] = {"[H", "[2J", "[3J", "[J", "[8;40;100t"};
    for (size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '\a') {
            *where = "a BEL near: " + text.substr(at < 40 ? 0 : at - 40, 80);
            return false;
        }
        if (c != '\033') {
            continue;
        }
        bool own = false;
        for (const char* seq : kOwn) {
            own = own || text.compare(at + 1, std::strlen(seq), seq) == 0;
        }
        // Cursor placement: ESC [ row ; column H.
        unsigned row = 0, column = 0;
        char h = 0;
        if (!own && std::sscanf(text.c_str() + at + 1, "[%u;%u%c", &row, &column, &h) == 3) {
            own = h == 'H';
        }
        if (!own) {
            *where = "an ESC near: " + text.substr(at < 40 ? 0 : at - 40, 80);
            return false;
        }
    }
    return true;
}

size_t countOf(const std::string& text, const std::string& what, size_t from, size_t to) {
    size_t n = 0;
    for (size_t at = text.find(what, from); at != std::string::npos && at < to;
         at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

struct Target {
    int x, y;  // [px]
};

// One leg of the run: the sentence put after every PARTICLE sentence while the robot drives.
struct Hostile {
    const char* legend;
    std::string bytes;
    bool particle;  // a PARTICLE sentence, to be counted as rejected
};

class HostileTrackerTest : public PosctlOnArenaTest {
  protected:
    HostileTrackerTest() : PosctlOnArenaTest("posctl-hostile") {}

    // Answers the "target X" prompt at position at with t; the position after the answers in
    // *after.
    void answerTarget(const Target& t, size_t at, size_t* after) {
        ASSERT_TRUE(posctl_->type(std::to_string(t.x) + "\r"));
        size_t yAt = 0;
        ASSERT_TRUE(waitForText(kTargetYPrompt, at, kPromptTimeoutS, &yAt));
        ASSERT_TRUE(posctl_->type(std::to_string(t.y) + "\r"));
        *after = yAt + std::string(kTargetYPrompt).size();
    }

    // Between arena-sim and posctl; goes before the programs do.
    std::unique_ptr<TrackerRelay> relay_;
};

TEST_F(HostileTrackerTest, HostileSentencesNeitherSteerTheRobotNorDriveTheTerminal) {
    std::string flood;
    for (int k = 0; k < kFloodPerParticle; ++k) {
        flood += nmea("FLOOD,1,2,3");
    }
    // Each one would have put the robot's particle somewhere it is not: at (5, 5), at (0, 0), or
    // off the image.
    const Hostile legs[] = {
        {"a letter as id", nmea("PARTICLE,x,5,5"), true},
        {"an empty id", nmea("PARTICLE,,5,5"), true},
        {"an id beyond int", nmea("PARTICLE,4294967296,5,5"), true},
        {"an id with a fraction", nmea("PARTICLE,0.5,600,20"), true},
        {"coordinates missing", nmea("PARTICLE,0"), true},
        {"x not a number", nmea("PARTICLE,0,abc,20"), true},
        {"coordinates not finite", nmea("PARTICLE,0,inf,nan"), true},
        {"far outside the image", nmea("PARTICLE,0,5000,-3000"), true},
        {"just right of the image", nmea("PARTICLE,0,641,20"), true},
        // Red bold text, a window title ended by BEL, a hidden cursor.
        {"terminal escapes as a command word", nmea("\x1b[31;1m\x1b]2;PWNED\x07\x1b[?25l"), false},
        {"a flood of unknown sentences", flood, false},
    };
    // Back and forth between two points 488 px apart, from the start at (320, 240), 244 px from
    // the first: even the first leg, which starts with a sound heading, lasts well over a second.
    const Target ends[] = {{120, 100}, {520, 380}};

    arena_ = std::make_unique<ArenaProcess>(
        std::vector<std::string>{"--robots", std::to_string(kAddress), "--pose", "60,45,90",
                                 "--position-noise", std::to_string(kNoisePx), "--seed", "11",
                                 "--tracker-port", "0", "--link-port", "0"},
        dir_.path() + "/truth.csv");
    ASSERT_TRUE(arena_->ok()) << arena_->error();
    tap_ = std::make_unique<TrackerTap>(arena_->trackerPort());
    ASSERT_TRUE(tap_->ok());
    relay_ = std::make_unique<TrackerRelay>(kRelayPort, arena_->trackerPort());
    ASSERT_TRUE(relay_->ok()) << relay_->error();
    posctl_ = startOnTerminal(POSCTL_PATH, dir_.path(),
                              {"ROBOT_LINK_PORT=" + std::to_string(arena_->linkPort())});
    ASSERT_TRUE(posctl_->started());
    const termios before = posctl_->initialTerminalMode();

    ASSERT_TRUE(waitForText(kAddressPrompt, 0, kPromptTimeoutS));
    ASSERT_TRUE(posctl_->type(std::to_string(kAddress) + "\r"));
    size_t promptAt = 0;
    ASSERT_TRUE(waitForText(kTargetXPrompt, 0, kStartUpTimeoutS, &promptAt));

    struct Arrival {
        const char* legend;
        unsigned frame;
        Target target;
    };
    std::vector<Arrival> arrivals;
    unsigned long particleInjections = 0;
    for (size_t k = 0; k < std::size(legs); ++k) {
        const Hostile& leg = legs[k];
        SCOPED_TRACE(leg.legend);
        const Target t = ends[k % 2];
        const unsigned long injectedBefore = relay_->injected();
        relay_->inject(leg.bytes);
        const auto started = std::chrono::steady_clock::now();
        size_t legFrom = 0;
        bool arrived = false;
        for (int period = 0; period < kTargetPeriods && !arrived; ++period) {
            size_t after = 0;
            ASSERT_NO_FATAL_FAILURE(answerTarget(t, promptAt, &after));
            legFrom = legFrom == 0 ? after : legFrom;
            ASSERT_TRUE(waitForText(kTargetXPrompt, after, kPromptTimeoutS, &promptAt));
            const size_t label = posctl_->output().rfind("dist=", promptAt);
            arrived = label != std::string::npos &&
                      std::strtod(posctl_->output().c_str() + label + 5, nullptr) <= kArrivalPx;
        }
        relay_->inject("");
        const double legS =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const unsigned long injected = relay_->injected() - injectedBefore;
        ASSERT_TRUE(arrived) << "posctl asked again " << kTargetPeriods << " times, never arrived";
        arrivals.push_back({leg.legend, tap_->frame(), t});
        EXPECT_GT(injected, 30u) << "the hostile sentence hardly reached posctl";
        if (leg.particle) {
            particleInjections += injected;
        }

        // However many came, a few lines a second name unknown sentences, and the rest are
        // counted.
        const std::string& out = posctl_->output();
        const size_t named = countOf(out, "Unknown message '", legFrom, promptAt) +
                             countOf(out, "more unknown message", legFrom, promptAt);
        EXPECT_LE(named, static_cast<size_t>(kUnknownLinesPerSecond * (legS + 1.0)));
        if (leg.bytes == flood) {
            EXPECT_GT(countOf(out, "Unknown message 'FLOOD' received!", legFrom, promptAt), 0u);
            EXPECT_GT(countOf(out, " more unknown messages not shown", legFrom, promptAt), 0u);
        }
    }

    // The escapes arrived as text.
    EXPECT_NE(posctl_->output().find(
                  "Unknown message '\\x1b[31;1m\\x1b]2;PWNED\\x07\\x1b[?25l' received!"),
              std::string::npos);
    // The rejected sentences are counted in the last status block: no more than were sent, and
    // all but those still on their way when the leg ended.
    const std::string notice = "tracker: ";
    const size_t noticeAt = posctl_->output().rfind(notice);
    ASSERT_NE(noticeAt, std::string::npos);
    const unsigned long rejected =
        std::strtoul(posctl_->output().c_str() + noticeAt + notice.size(), nullptr, 10);
    EXPECT_LE(rejected, particleInjections);
    EXPECT_GE(rejected, particleInjections * 9 / 10);

    // q while driving to the next target; the robot stops, the terminal is back in its mode.
    size_t after = 0;
    ASSERT_NO_FATAL_FAILURE(answerTarget(ends[std::size(legs) % 2], promptAt, &after));
    ASSERT_TRUE(waitFrames(kFramesBeforeKey));
    ASSERT_TRUE(posctl_->type("q"));
    int status = 0;
    ASSERT_TRUE(waitForExit(&status)) << "posctl did not end after q";
    EXPECT_EQ(status, 0);
    posctl_->readAvailable();
    std::string where;
    EXPECT_TRUE(onlyOwnEscapes(posctl_->output(), &where)) << where;
    const termios atExit = posctl_->terminalMode();
    EXPECT_EQ(atExit.c_lflag, before.c_lflag);

    ASSERT_TRUE(waitFrames(kFramesToSettle + kStillFrames));
    ASSERT_TRUE(arena_->stop()) << arena_->output();
    const std::vector<TruthRow> truth = arena_->groundTruth();
    for (const Arrival& a : arrivals) {
        SCOPED_TRACE(a.legend);
        const TruthRow* row = truthAt(truth, a.frame, kAddress);
        ASSERT_NE(row, nullptr);
        EXPECT_LE(distancePx(*row, a.target.x, a.target.y), kArrivalPx + kEstimateSlackPx);
    }
    ASSERT_GE(truth.size(), kStillFrames);
    const TruthRow& last = truth.back();
    EXPECT_EQ(last.leftCmd, 0);
    EXPECT_EQ(last.rightCmd, 0);
    EXPECT_NEAR(distancePx(truth[truth.size() - kStillFrames], last.xPx, last.yPx), 0.0, 0.01);
}

}  // namespace
