// posctl's benchmarks: reading the tracker stream of moving particles (against minmea and a
// zero-allocation reference reader, all fed the same chunks and checked to agree), typed access
// to sentence fields (against string-stream extraction), the control pass at 1, 10 and 100
// robots on a library that does nothing, and the bytes the status block writes. After the Google
// Benchmark runs it prints each figure with its goal, as the median over the repetitions with
// their range, and writes both as CSV into the folder given by --out (default "bench-results").
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/LiveView.h"
#include "bench/QuietStdout.h"
#include "bench/ReferenceReader.h"
#include "bench/TrackerStream.h"
#include "console/ConsoleInput.h"
#include "control/PositionController.h"
#include "control/TrackerInput.h"
#include "robot/RobotBody.h"
#include "tracker/CommunicationMessage.h"
#include "tracker/MyTrackerClient.h"
#include "tracker/NetworkConnection.h"

// Only when the peer parser's source was found for the comparison.
#ifdef POSCTL_BENCH_MINMEA
#include "bench/MinmeaReader.h"
#endif

namespace {

constexpr int kStreamFrames = 32;
constexpr int kFrameParticles = 100;
constexpr size_t kChunk = kReceiveChunkBytes;  // [bytes] what one receive takes

const std::string& stream100() {
    static const std::string s = movingTrackerStream(kStreamFrames, kFrameParticles);
    return s;
}

// ---- Stream reading ----

template <typename Reader>
void feedInChunks(Reader* reader, const std::string& s) {
    for (size_t at = 0; at < s.size(); at += kChunk) {
        const size_t n = std::min(kChunk, s.size() - at);
        std::memcpy(server_reply, s.data() + at, n);
        reader->read(server_reply, n);
    }
}

struct ClientAsReader {
    MyTrackerClient* client;
    void read(char* data, size_t n) { client->processData(data, static_cast<int>(n)); }
};

void setStreamCounters(benchmark::State& state) {
    const std::string& s = stream100();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
    state.counters["sentences/s"] =
        benchmark::Counter(static_cast<double>(sentencesInStream(kStreamFrames, kFrameParticles)),
                           benchmark::Counter::kIsIterationInvariantRate);
}

void BM_StreamTrackingClient(benchmark::State& state) {
    auto client = std::make_unique<MyTrackerClient>();
    ClientAsReader reader{client.get()};
    for (auto _ : state) {
        feedInChunks(&reader, stream100());
        benchmark::DoNotOptimize(client->xPos[99]);
    }
    if (client->mFrameNumber != kStreamFrames) {
        state.SkipWithError("the tracking client lost frames");
    }
    setStreamCounters(state);
}
BENCHMARK(BM_StreamTrackingClient);

// A reader of our own size (frame number, checksum errors, positions) through the stream.
template <typename Reader>
void streamThrough(benchmark::State& state, const char* lostFrames) {
    Reader reader;
    for (auto _ : state) {
        feedInChunks(&reader, stream100());
        benchmark::DoNotOptimize(reader.x[99]);
    }
    if (reader.frameNumber != kStreamFrames || reader.checksumErrors != 0) {
        state.SkipWithError(lostFrames);
    }
    setStreamCounters(state);
}

void BM_StreamReference(benchmark::State& state) {
    streamThrough<ReferenceReader>(state, "the reference reader lost frames");
}
BENCHMARK(BM_StreamReference);

#ifdef POSCTL_BENCH_MINMEA
void BM_StreamMinmea(benchmark::State& state) {
    streamThrough<MinmeaReader>(state, "the minmea reader lost frames");
}
BENCHMARK(BM_StreamMinmea);
#endif

// True when every reader, fed the stream once in the same chunks, ends with the same position of
// every particle and the same frame number.
bool readersAgree() {
    auto client = std::make_unique<MyTrackerClient>();
    ClientAsReader ours{client.get()};
    ReferenceReader reference;
    feedInChunks(&ours, stream100());
    feedInChunks(&reference, stream100());
    bool same = client->mFrameNumber == kStreamFrames && reference.frameNumber == kStreamFrames;
    for (int p = 0; p < kFrameParticles; ++p) {
        same = same && client->xPos[p] == reference.x[p] && client->yPos[p] == reference.y[p];
    }
#ifdef POSCTL_BENCH_MINMEA
    MinmeaReader peer;
    feedInChunks(&peer, stream100());
    same = same && peer.frameNumber == kStreamFrames;
    for (int p = 0; p < kFrameParticles; ++p) {
        same = same && client->xPos[p] == peer.x[p] && client->yPos[p] == peer.y[p];
    }
#endif
    return same;
}

// ---- Typed access ----

// The PARTICLE fields of one frame: an id and two coordinates each.
std::vector<CommunicationMessage>& particleMessages() {
    static std::vector<CommunicationMessage> messages = [] {
        std::vector<CommunicationMessage> m;
        char x[32], y[32];
        for (int p = 0; p < kFrameParticles; ++p) {
            std::snprintf(x, sizeof x, "%.2f", 30.0 + 5.93 * p);
            std::snprintf(y, sizeof y, "%.2f", 30.0 + 4.11 * p);
            m.emplace_back("PARTICLE", nullptr);
            m.back().AddString(std::to_string(p));
            m.back().AddString(x);
            m.back().AddString(y);
        }
        return m;
    }();
    return messages;
}

void BM_TypedAccessGet(benchmark::State& state) {
    auto& messages = particleMessages();
    for (auto _ : state) {
        for (CommunicationMessage& m : messages) {
            benchmark::DoNotOptimize(m.GetInt(0, 0));
            benchmark::DoNotOptimize(m.GetDouble(1, 0.0));
            benchmark::DoNotOptimize(m.GetDouble(2, 0.0));
        }
    }
    state.SetItemsProcessed(state.iterations() * 3 * static_cast<int64_t>(messages.size()));
}
BENCHMARK(BM_TypedAccessGet);

template <typename T>
T extract(const std::string& text) {
    std::istringstream in(text);
    T value{};
    in >> value;
    return value;
}

void BM_TypedAccessStringStream(benchmark::State& state) {
    auto& messages = particleMessages();
    for (auto _ : state) {
        for (CommunicationMessage& m : messages) {
            benchmark::DoNotOptimize(extract<int>(m.mParameters[0]));
            benchmark::DoNotOptimize(extract<double>(m.mParameters[1]));
            benchmark::DoNotOptimize(extract<double>(m.mParameters[2]));
        }
    }
    state.SetItemsProcessed(state.iterations() * 3 * static_cast<int64_t>(messages.size()));
}
BENCHMARK(BM_TypedAccessStringStream);

// ---- The control pass ----

std::int64_t gClockMs = 1'700'000'000'000;  // [ms] the controller's wall clock while measured
std::int64_t fixedClock() {
    return gClockMs;
}

// Start-up's finishing step with every target answered (639, 479), the image corner that no
// particle of the benchmark streams comes near, and its printing and screen clearing discarded.
void finishStartupFarAway(unsigned int n) {
    int answers[2];
    if (::pipe(answers) != 0) {
        return;
    }
    std::string typed;
    for (unsigned int i = 0; i < n; ++i) {
        typed += "639\n479\n";
    }
    // 100 robots' answers fit the pipe, so the write does not wait for the reader.
    if (::write(answers[1], typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) {
        return;
    }
    ::close(answers[1]);
    setConsoleInputForTesting(answers[0]);
    withStdoutDiscarded(finishStartup);
    setConsoleInputForTesting(STDIN_FILENO);
    ::close(answers[0]);
}

// The controller as start-up leaves it for n robots at addresses 1..n, bound in that order and a
// diameter of 24 px measured, every target at the image corner, the target period and the rate
// window fresh, and the tracker socket one end of a socket pair whose other end is returned.
int setUpController(unsigned int n) {
    resetControllerState();
    setWallClockForTesting(fixedClock);
    numRobotsToControl = n;
    for (unsigned int i = 0; i < n; ++i) {
        robotAddress[i] = static_cast<int>(i) + 1;
        initAddress[i] = robotAddress[i];
    }
    robotDiamPixels = 24.0;  // [px] 4.5 cm at 5.33 px/cm
    pixelToCm = kRobotDiameterCm / robotDiamPixels;
    finishStartupFarAway(n);

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return -1;
    }
    int bytes = 1 << 20;
    ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    sock = pair[0];
    trackerConnected = true;
    return pair[1];
}

void tearDownController(int feeder) {
    ::close(feeder);
    CloseTCPConnection();
    setWallClockForTesting(nullptr);
}

// One pass per frame of n moving particles for n robots: the frame is written outside the timing,
// so each timed pass finds it whole and takes all its chunks.
void BM_ControlPass(benchmark::State& state) {
    const unsigned int n = static_cast<unsigned int>(state.range(0));
    const int feeder = setUpController(n);
    if (feeder < 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    const std::vector<std::string> frames = framesOf(movingTrackerStream(64, static_cast<int>(n)));
    size_t next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string& frame = frames[next];
        next = (next + 1) % frames.size();
        const bool written =
            ::write(feeder, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
        state.ResumeTiming();
        positionControlExec();
        if (!written || recv_size < 1) {
            state.SkipWithError("a pass found no frame");
            break;
        }
    }
    tearDownController(feeder);
    state.counters["robots"] = n;
}
BENCHMARK(BM_ControlPass)->Arg(1)->Arg(10)->Arg(100);

// The run loop's two calls with --view on and no page open: the control pass over a whole frame,
// then the live view's pass, for 100 robots; compared with BM_ControlPass/100 in the same run.
void BM_ControlPassWithView(benchmark::State& state) {
    const unsigned int n = static_cast<unsigned int>(state.range(0));
    const int feeder = setUpController(n);
    if (feeder < 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    std::vector<int> addresses(robotAddress, robotAddress + n);
    // The address it prints goes nowhere.
    bool started = false;
    withStdoutDiscarded([&] { started = liveViewStart("127.0.0.1", 0, addresses, 0); });
    if (!started) {
        state.SkipWithError("the live view did not start");
        tearDownController(feeder);
        return;
    }
    const std::vector<std::string> frames = framesOf(movingTrackerStream(64, static_cast<int>(n)));
    size_t next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string& frame = frames[next];
        next = (next + 1) % frames.size();
        const bool written =
            ::write(feeder, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
        state.ResumeTiming();
        positionControlExec();
        liveViewPass();
        if (!written || recv_size < 1) {
            state.SkipWithError("a pass found no frame");
            break;
        }
    }
    liveViewStop();
    tearDownController(feeder);
    state.counters["robots"] = n;
}
BENCHMARK(BM_ControlPassWithView)->Arg(100);

// ---- Results ----

class Collector : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // Every repetition is kept: a figure is their median, shown with their range.
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
                results[r.benchmark_name()].push_back(r);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, std::vector<Run>> results;
};

double nsPerIteration(const benchmark::BenchmarkReporter::Run& r) {
    return r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e9;
}

double counter(const benchmark::BenchmarkReporter::Run& r, const char* name) {
    const auto it = r.counters.find(name);
    return it == r.counters.end() ? 0.0 : static_cast<double>(it->second);
}

// A value over the repetitions: their median and range.
struct Spread {
    double median = 0.0;
    double lo = 0.0;
    double hi = 0.0;
};

template <typename Value>
Spread spreadOf(const std::vector<benchmark::BenchmarkReporter::Run>& runs, Value value) {
    std::vector<double> v;
    for (const auto& r : runs) {
        v.push_back(value(r));
    }
    Spread s;
    if (v.empty()) {
        return s;
    }
    std::sort(v.begin(), v.end());
    const size_t k = v.size() / 2;
    s.median = v.size() % 2 == 1 ? v[k] : (v[k - 1] + v[k]) / 2.0;
    s.lo = v.front();
    s.hi = v.back();
    return s;
}

struct Figure {
    std::string name;
    Spread value;  // lo == hi when the figure is one measurement
    std::string unit;
    std::string goal;
    bool met;
};

Figure single(std::string name, double value, std::string unit, std::string goal, bool met) {
    return {std::move(name), {value, value, value}, std::move(unit), std::move(goal), met};
}

// ---- The status block ----

struct StatusBytes {
    long silentBytes = 0;      // written after the first redraw while no byte arrived, within
                               // the stale time
    double silentSeconds = 0;  // [s] of controller clock that quiet phase spanned
    long lostNotices = 0;      // times the tracking-lost line was written past the stale time
    double lostSeconds = 0;    // [s] of controller clock that phase spanned
    long streamBytes = 0;      // written during one second of 30 frames
    long streamBlocks = 0;
    long streamFrames = 0;  // frames that brought bytes
};

long fileSize(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// How often what was written to fd so far holds the text.
long countInOutput(int fd, const char* what) {
    std::string text(static_cast<size_t>(fileSize(fd)), '\0');
    if (::pread(fd, &text[0], text.size(), 0) != static_cast<ssize_t>(text.size())) {
        return -1;
    }
    long found = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++found;
    }
    return found;
}

long countBlocks(int fd) {
    return countInOutput(fd, "q=quit");
}

// One robot as posctl's main program controls it, its stdout going to a file: first a silent
// tracker for 10 s of controller clock (a pass and a redraw every millisecond), then one second
// of 30 frames of moving particles of the given count, each followed by posctl's passes and
// redraws until a pass finds nothing. Within the stale time nothing shown changes, so nothing
// may be written; past it the block says how long the tracking has been lost, in tenths of a
// second, so at most ten writes a second.
StatusBytes measureStatusBlock(int particles) {
    StatusBytes r;
    const int feeder = setUpController(1);
    std::FILE* capture = std::tmpfile();
    if (feeder < 0 || capture == nullptr) {
        return r;
    }
    std::fflush(stdout);
    const int savedStdout = ::dup(1);
    ::dup2(fileno(capture), 1);
    statusScreenChanged();

    printOnTerminal(0);
    std::fflush(stdout);
    const long afterFirst = fileSize(1);
    constexpr int kSilentPasses = 10000;
    const int quietPasses = staleMs > 0 && staleMs < kSilentPasses ? staleMs - 1 : kSilentPasses;
    for (int i = 0; i < kSilentPasses; ++i) {
        if (i == quietPasses) {
            std::fflush(stdout);
            r.silentBytes = fileSize(1) - afterFirst;
            r.silentSeconds = quietPasses / 1000.0;
        }
        ++gClockMs;
        positionControlExec();
        printOnTerminal(0);
    }
    std::fflush(stdout);
    if (quietPasses == kSilentPasses) {
        r.silentBytes = fileSize(1) - afterFirst;
        r.silentSeconds = kSilentPasses / 1000.0;
    }
    r.lostNotices = countInOutput(1, "TRACKING LOST");
    r.lostSeconds = (kSilentPasses - quietPasses) / 1000.0;

    // A fresh target period, so that the silent phase does not make new targets due.
    updateTime(&nextStepTime, &nextStepTimeF, &nextStepTime64);
    const std::vector<std::string> frames = framesOf(movingTrackerStream(30, particles));
    const long beforeStream = fileSize(1);
    const long blocksBefore = countBlocks(1);
    for (const std::string& frame : frames) {
        if (::write(feeder, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
            break;
        }
        // posctl's loop: a pass and a redraw, until a pass finds nothing.
        for (;;) {
            positionControlExec();
            printOnTerminal(0);
            if (recv_size <= 0) {
                break;
            }
        }
        ++r.streamFrames;
        gClockMs += 33;
    }
    std::fflush(stdout);
    r.streamBytes = fileSize(1) - beforeStream;
    r.streamBlocks = countBlocks(1) - blocksBefore;

    ::dup2(savedStdout, 1);
    ::close(savedStdout);
    std::fclose(capture);
    tearDownController(feeder);
    return r;
}

std::string outputFolder(int* argc, char** argv) {
    std::string out = "bench-results";
    for (int i = 1; i < *argc; ++i) {
        if (std::strncmp(argv[i], "--out=", 6) == 0) {
            out = argv[i] + 6;
            for (int j = i; j + 1 < *argc; ++j) {
                argv[j] = argv[j + 1];
            }
            --*argc;
            break;
        }
    }
    return out;
}

// "12.3" for one measurement, "12.3 (11.9..13.0)" for a median over repetitions.
std::string shown(const Spread& v) {
    char text[96];
    if (v.lo == v.hi) {
        std::snprintf(text, sizeof text, "%.3g", v.median);
    } else {
        std::snprintf(text, sizeof text, "%.3g (%.3g..%.3g)", v.median, v.lo, v.hi);
    }
    return text;
}

void printAndWrite(const std::vector<Figure>& figures, const std::string& folder,
                   const Collector& collector) {
    std::printf("\n%-52s %24s  %-8s %-26s %s\n", "figure", "median (range)", "unit", "goal", "met");
    for (const Figure& f : figures) {
        std::printf("%-52s %24s  %-8s %-26s %s\n", f.name.c_str(), shown(f.value).c_str(),
                    f.unit.c_str(), f.goal.c_str(), f.met ? "yes" : "NO");
    }
    ::mkdir(folder.c_str(), 0777);
    if (std::FILE* csv = std::fopen((folder + "/figures.csv").c_str(), "w")) {
        std::fprintf(csv, "figure,value,lo,hi,unit,goal,met\n");
        for (const Figure& f : figures) {
            std::fprintf(csv, "\"%s\",%.6g,%.6g,%.6g,%s,\"%s\",%s\n", f.name.c_str(),
                         f.value.median, f.value.lo, f.value.hi, f.unit.c_str(), f.goal.c_str(),
                         f.met ? "yes" : "no");
        }
        std::fclose(csv);
    }
    if (std::FILE* csv = std::fopen((folder + "/benchmarks.csv").c_str(), "w")) {
        std::fprintf(csv, "benchmark,repetition,ns_per_iteration,bytes_per_second\n");
        for (const auto& [name, runs] : collector.results) {
            for (size_t k = 0; k < runs.size(); ++k) {
                std::fprintf(csv, "%s,%zu,%.3f,%.6g\n", name.c_str(), k + 1,
                             nsPerIteration(runs[k]), counter(runs[k], "bytes_per_second"));
            }
        }
        std::fclose(csv);
    }
    std::printf("CSV: %s/figures.csv, %s/benchmarks.csv\n", folder.c_str(), folder.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const std::string folder = outputFolder(&argc, argv);
    benchmark::Initialize(&argc, argv);
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    auto runs = [&](const char* name) -> const std::vector<benchmark::BenchmarkReporter::Run>* {
        const auto it = collector.results.find(name);
        return it == collector.results.end() || it->second.empty() ? nullptr : &it->second;
    };
    auto mbPerSecond = [](const benchmark::BenchmarkReporter::Run& r) {
        return counter(r, "bytes_per_second") / 1e6;
    };
    auto us = [](const benchmark::BenchmarkReporter::Run& r) { return nsPerIteration(r) / 1e3; };
    std::vector<Figure> figures;

    const bool agree = readersAgree();
    figures.push_back(single("stream: every reader ends with the same positions", agree ? 1 : 0,
                             "bool", "1", agree));
    const auto* ours = runs("BM_StreamTrackingClient");
    const auto* reference = runs("BM_StreamReference");
    if (ours != nullptr && reference != nullptr) {
        const Spread mbOurs = spreadOf(*ours, mbPerSecond);
        const Spread mbRef = spreadOf(*reference, mbPerSecond);
        figures.push_back({"stream: codec + client", mbOurs, "MB/s", "", true});
        figures.push_back({"stream: zero-allocation reader", mbRef, "MB/s", "", true});
        const double ratio = mbOurs.median / mbRef.median;
        figures.push_back(single("stream: codec + client / zero-allocation reader", ratio, "ratio",
                                 ">= 0.6", ratio >= 0.6));
    }
#ifdef POSCTL_BENCH_MINMEA
    const auto* peer = runs("BM_StreamMinmea");
    if (ours != nullptr && peer != nullptr) {
        const Spread mbOurs = spreadOf(*ours, mbPerSecond);
        const Spread mbPeer = spreadOf(*peer, mbPerSecond);
        figures.push_back({"stream: minmea", mbPeer, "MB/s", "", true});
        const double ratio = mbOurs.median / mbPeer.median;
        figures.push_back(
            single("stream: codec + client / minmea", ratio, "ratio", ">= 1.0", ratio >= 1.0));
    }
#endif
    const auto* typed = runs("BM_TypedAccessGet");
    const auto* sstream = runs("BM_TypedAccessStringStream");
    if (typed != nullptr && sstream != nullptr) {
        auto perValue = [](const benchmark::BenchmarkReporter::Run& r) {
            return nsPerIteration(r) / 300.0;
        };
        const Spread get = spreadOf(*typed, perValue);
        const Spread extraction = spreadOf(*sstream, perValue);
        figures.push_back({"typed access: Get per value", get, "ns", "", true});
        figures.push_back({"typed access: string stream per value", extraction, "ns", "", true});
        const double speedup = extraction.median / get.median;
        figures.push_back(single("typed access: speed-up over string stream", speedup, "times",
                                 ">= 10", speedup >= 10));
    }
    const auto* p1 = runs("BM_ControlPass/1");
    const auto* p10 = runs("BM_ControlPass/10");
    const auto* p100 = runs("BM_ControlPass/100");
    if (p1 != nullptr && p10 != nullptr && p100 != nullptr) {
        const Spread us1 = spreadOf(*p1, us);
        const Spread us10 = spreadOf(*p10, us);
        const Spread us100 = spreadOf(*p100, us);
        figures.push_back({"control pass, a frame, 1 robot (no-op library)", us1, "us", "", true});
        figures.push_back({"control pass, a frame, 10 robots", us10, "us", "", true});
        figures.push_back({"control pass, a frame, 100 robots", us100, "us", "", true});
        // Linear: the cost of one more robot is the same from 1 to 10 as from 10 to 100.
        const double slopeLow = (us10.median - us1.median) / 9.0 * 1000.0;
        const double slopeHigh = (us100.median - us10.median) / 90.0 * 1000.0;
        figures.push_back(single("control pass, per robot 1..10", slopeLow, "ns", "", true));
        figures.push_back(single("control pass, per robot 10..100", slopeHigh, "ns", "", true));
    }
    const auto* plain = runs("BM_ControlPass/100");
    const auto* viewed = runs("BM_ControlPassWithView/100");
    if (plain != nullptr && viewed != nullptr) {
        // Medians of the same run's repetitions, interleaved with each other.
        const Spread a = spreadOf(*plain, us);
        const Spread b = spreadOf(*viewed, us);
        figures.push_back({"control pass + --view, no page, 100 robots", b, "us", "", true});
        const double ratio = b.median / a.median;
        figures.push_back(single("--view with no page / without, 100 robots", ratio, "ratio",
                                 "<= 1.10 (the same)", ratio <= 1.10));
    }
    for (int particles : {1, 100}) {
        const StatusBytes s = measureStatusBlock(particles);
        const std::string tag = " (" + std::to_string(particles) + "-particle frames)";
        figures.push_back(single("status: bytes/s, tracker silent within --stale-ms" + tag,
                                 s.silentBytes / s.silentSeconds, "B/s", "0 after the first redraw",
                                 s.silentBytes == 0));
        const double lostRate = s.lostSeconds > 0 ? s.lostNotices / s.lostSeconds : 0.0;
        figures.push_back(single("status: lost-tracking lines/s, silent past --stale-ms" + tag,
                                 lostRate, "1/s", "<= 10 (its time in tenths of a second)",
                                 s.lostNotices > 0 && lostRate <= 10.0));
        figures.push_back(single("status: bytes/s, 30 frames/s" + tag,
                                 static_cast<double>(s.streamBytes), "B/s", "", true));
        const double perFrame =
            s.streamFrames == 0 ? 0.0 : static_cast<double>(s.streamBlocks) / s.streamFrames;
        figures.push_back(single("status: blocks written per frame" + tag, perFrame, "blocks",
                                 "<= 1", s.streamFrames > 0 && perFrame <= 1.0));
    }
    printAndWrite(figures, folder, collector);
    return 0;
}
