// posctl's benchmarks: reading the tracker stream (against a zero-allocation reference reader),
// typed access to sentence fields (against string-stream extraction), the control pass at 1, 10
// and 100 robots on a library that does nothing, and the bytes the status block writes. After
// the Google Benchmark runs it prints each figure with its goal and writes both as CSV into the
// folder given by --out (default "bench-results").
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
#include "bench/ReferenceReader.h"
#include "bench/TrackerStream.h"
#include "console/ConsoleInput.h"
#include "control/PositionController.h"
#include "robot/RobotBody.h"
#include "tracker/CommunicationMessage.h"
#include "tracker/MyTrackerClient.h"
#include "tracker/NetworkConnection.h"

namespace {

constexpr int kStreamFrames = 32;
constexpr int kFrameParticles = 100;
constexpr size_t kChunk = kReceiveChunkBytes;  // [bytes] what one receive takes

const std::string& stream100() {
    static const std::string s = trackerStream(kStreamFrames, kFrameParticles);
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

void BM_StreamReference(benchmark::State& state) {
    ReferenceReader reader;
    for (auto _ : state) {
        feedInChunks(&reader, stream100());
        benchmark::DoNotOptimize(reader.x[99]);
    }
    if (reader.frameNumber != kStreamFrames || reader.checksumErrors != 0) {
        state.SkipWithError("the reference reader lost frames");
    }
    setStreamCounters(state);
}
BENCHMARK(BM_StreamReference);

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

// Start-up's finishing step with every target answered (5000, 5000), far outside the image so
// that none is reached, and its printing and screen clearing discarded.
void finishStartupFarAway(unsigned int n) {
    int answers[2];
    if (::pipe(answers) != 0) {
        return;
    }
    std::string typed;
    for (unsigned int i = 0; i < n; ++i) {
        typed += "5000\n5000\n";
    }
    // 100 robots' answers fit the pipe, so the write does not wait for the reader.
    if (::write(answers[1], typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) {
        return;
    }
    ::close(answers[1]);
    setConsoleInputForTesting(answers[0]);
    std::fflush(stdout);
    const int savedStdout = ::dup(1);
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(devNull, 1);
    finishStartup();
    std::fflush(stdout);
    ::dup2(savedStdout, 1);
    ::close(savedStdout);
    ::close(devNull);
    setConsoleInputForTesting(STDIN_FILENO);
    ::close(answers[0]);
}

// The controller as start-up leaves it for n robots at addresses 1..n, bound in that order and a
// diameter of 24 px measured, every target far outside the image, the target period and the rate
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
    return pair[1];
}

void tearDownController(int feeder) {
    ::close(feeder);
    CloseTCPConnection();
    setWallClockForTesting(nullptr);
}

// Writes count chunks of the 100-particle stream, continuing from *at.
void writeChunks(int feeder, size_t count, size_t* at) {
    const std::string& s = stream100();
    for (size_t k = 0; k < count; ++k) {
        if (*at + kChunk > s.size()) {
            *at = 0;
        }
        if (::write(feeder, s.data() + *at, kChunk) != static_cast<ssize_t>(kChunk)) {
            return;
        }
        *at += kChunk;
    }
}

void BM_ControlPass(benchmark::State& state) {
    const unsigned int n = static_cast<unsigned int>(state.range(0));
    const int feeder = setUpController(n);
    if (feeder < 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    // Chunks are written ahead in batches, outside the timing, so each timed pass finds one.
    constexpr size_t kBatch = 256;
    size_t at = 0;
    size_t left = 0;
    for (auto _ : state) {
        if (left == 0) {
            state.PauseTiming();
            writeChunks(feeder, kBatch, &at);
            left = kBatch;
            state.ResumeTiming();
        }
        positionControlExec();
        --left;
        if (recv_size != static_cast<int>(kChunk)) {
            state.SkipWithError("a pass found no chunk");
            break;
        }
    }
    tearDownController(feeder);
    state.counters["robots"] = n;
}
BENCHMARK(BM_ControlPass)->Arg(1)->Arg(10)->Arg(100);

// The run loop's two calls with --view on and no page open: the control pass, then the live
// view's pass, for 100 robots; compared with BM_ControlPass/100 in the same run.
void BM_ControlPassWithView(benchmark::State& state) {
    const unsigned int n = static_cast<unsigned int>(state.range(0));
    const int feeder = setUpController(n);
    if (feeder < 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    std::vector<int> addresses(robotAddress, robotAddress + n);
    // The address it prints goes nowhere.
    std::fflush(stdout);
    const int savedStdout = ::dup(1);
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(devNull, 1);
    const bool started = liveViewStart("127.0.0.1", 0, addresses, 0);
    std::fflush(stdout);
    ::dup2(savedStdout, 1);
    ::close(savedStdout);
    ::close(devNull);
    if (!started) {
        state.SkipWithError("the live view did not start");
        tearDownController(feeder);
        return;
    }
    constexpr size_t kBatch = 256;
    size_t at = 0;
    size_t left = 0;
    for (auto _ : state) {
        if (left == 0) {
            state.PauseTiming();
            writeChunks(feeder, kBatch, &at);
            left = kBatch;
            state.ResumeTiming();
        }
        positionControlExec();
        liveViewPass();
        --left;
        if (recv_size != static_cast<int>(kChunk)) {
            state.SkipWithError("a pass found no chunk");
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
        // The fastest repetition: interference from other work on the machine only ever adds
        // time.
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) {
                continue;
            }
            repetitions[r.benchmark_name()].push_back(
                r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e9);
            const auto it = results.find(r.benchmark_name());
            if (it == results.end() || r.GetAdjustedRealTime() < it->second.GetAdjustedRealTime()) {
                results[r.benchmark_name()] = r;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, Run> results;
    std::map<std::string, std::vector<double>> repetitions;  // [ns per iteration] each one
};

// Median of the repetitions' times and their range, [ns per iteration].
struct Spread {
    double median = 0.0, low = 0.0, high = 0.0;
};
Spread spreadOf(std::vector<double> ns) {
    Spread s;
    if (ns.empty()) {
        return s;
    }
    std::sort(ns.begin(), ns.end());
    const size_t m = ns.size() / 2;
    s.median = ns.size() % 2 == 1 ? ns[m] : (ns[m - 1] + ns[m]) / 2.0;
    s.low = ns.front();
    s.high = ns.back();
    return s;
}

std::string rangeText(const Spread& s) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f..%.2f us", s.low / 1000.0, s.high / 1000.0);
    return text;
}

double nsPerIteration(const benchmark::BenchmarkReporter::Run& r) {
    return r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e9;
}

double counter(const benchmark::BenchmarkReporter::Run& r, const char* name) {
    const auto it = r.counters.find(name);
    return it == r.counters.end() ? 0.0 : static_cast<double>(it->second);
}

struct Figure {
    std::string name;
    double value;
    std::string unit;
    std::string goal;
    bool met;
};

// ---- The status block ----

struct StatusBytes {
    long silentBytes = 0;      // written after the first redraw while no byte arrived
    double silentSeconds = 0;  // [s] of controller clock the silent phase spanned
    long streamBytes = 0;      // written during one second of 30 frames
    long streamBlocks = 0;
    long streamChunks = 0;
};

long fileSize(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

long countBlocks(int fd) {
    std::string text(static_cast<size_t>(fileSize(fd)), '\0');
    if (::pread(fd, &text[0], text.size(), 0) != static_cast<ssize_t>(text.size())) {
        return -1;
    }
    long blocks = 0;
    for (size_t at = text.find("q=quit"); at != std::string::npos;
         at = text.find("q=quit", at + 1)) {
        ++blocks;
    }
    return blocks;
}

// One robot as posctl's main program controls it, its stdout going to a file: first a silent
// tracker for 10 s of controller clock (a pass and a redraw every millisecond), then one second
// of 30 frames of the given particle count, every chunk followed by a redraw as the main loop does.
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
    for (int i = 0; i < kSilentPasses; ++i) {
        ++gClockMs;
        positionControlExec();
        printOnTerminal(0);
    }
    std::fflush(stdout);
    r.silentBytes = fileSize(1) - afterFirst;
    r.silentSeconds = kSilentPasses / 1000.0;

    // A fresh target period, so that the silent phase does not make new targets due.
    updateTime(&nextStepTime, &nextStepTimeF, &nextStepTime64);
    const std::string frames = trackerStream(30, particles);
    const long beforeStream = fileSize(1);
    const long blocksBefore = countBlocks(1);
    const size_t frameBytes = frames.size() / 30;
    for (int f = 0; f < 30; ++f) {
        if (::write(feeder, frames.data() + f * frameBytes, frameBytes) !=
            static_cast<ssize_t>(frameBytes)) {
            break;
        }
        for (;;) {
            positionControlExec();
            if (recv_size <= 0) {
                break;
            }
            ++r.streamChunks;
            printOnTerminal(0);
        }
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

void printAndWrite(const std::vector<Figure>& figures, const std::string& folder,
                   const Collector& collector) {
    std::printf("\n%-44s %14s  %-10s %-28s %s\n", "figure", "value", "unit", "goal", "met");
    for (const Figure& f : figures) {
        std::printf("%-44s %14.3f  %-10s %-28s %s\n", f.name.c_str(), f.value, f.unit.c_str(),
                    f.goal.c_str(), f.met ? "yes" : "NO");
    }
    ::mkdir(folder.c_str(), 0777);
    if (std::FILE* csv = std::fopen((folder + "/figures.csv").c_str(), "w")) {
        std::fprintf(csv, "figure,value,unit,goal,met\n");
        for (const Figure& f : figures) {
            std::fprintf(csv, "\"%s\",%.6g,%s,\"%s\",%s\n", f.name.c_str(), f.value, f.unit.c_str(),
                         f.goal.c_str(), f.met ? "yes" : "no");
        }
        std::fclose(csv);
    }
    if (std::FILE* csv = std::fopen((folder + "/benchmarks.csv").c_str(), "w")) {
        std::fprintf(csv, "benchmark,ns_per_iteration,bytes_per_second,items_per_second\n");
        for (const auto& [name, r] : collector.results) {
            std::fprintf(csv, "%s,%.3f,%.6g,%.6g\n", name.c_str(), nsPerIteration(r),
                         counter(r, "bytes_per_second"), counter(r, "items_per_second"));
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

    auto get = [&](const char* name) -> const benchmark::BenchmarkReporter::Run* {
        const auto it = collector.results.find(name);
        return it == collector.results.end() ? nullptr : &it->second;
    };
    std::vector<Figure> figures;
    const auto* ours = get("BM_StreamTrackingClient");
    const auto* reference = get("BM_StreamReference");
    if (ours != nullptr && reference != nullptr) {
        const double mbOurs = counter(*ours, "bytes_per_second") / 1e6;
        const double mbRef = counter(*reference, "bytes_per_second") / 1e6;
        figures.push_back({"stream: tracking client", mbOurs, "MB/s", "", true});
        figures.push_back({"stream: tracking client sentences", counter(*ours, "sentences/s") / 1e6,
                           "M/s", "", true});
        figures.push_back({"stream: reference reader", mbRef, "MB/s", "", true});
        figures.push_back({"stream: ours / reference", mbOurs / mbRef, "ratio", ">= 0.75",
                           mbOurs / mbRef >= 0.75});
    }
    const auto* typed = get("BM_TypedAccessGet");
    const auto* sstream = get("BM_TypedAccessStringStream");
    if (typed != nullptr && sstream != nullptr) {
        const double speedup = nsPerIteration(*sstream) / nsPerIteration(*typed);
        figures.push_back(
            {"typed access: Get per value", nsPerIteration(*typed) / 300.0, "ns", "", true});
        figures.push_back({"typed access: string stream per value",
                           nsPerIteration(*sstream) / 300.0, "ns", "", true});
        figures.push_back({"typed access: speed-up over string stream", speedup, "times", ">= 10",
                           speedup >= 10});
    }
    const auto* p1 = get("BM_ControlPass/1");
    const auto* p10 = get("BM_ControlPass/10");
    const auto* p100 = get("BM_ControlPass/100");
    if (p1 != nullptr && p10 != nullptr && p100 != nullptr) {
        const double us1 = nsPerIteration(*p1) / 1000.0;
        const double us10 = nsPerIteration(*p10) / 1000.0;
        const double us100 = nsPerIteration(*p100) / 1000.0;
        figures.push_back({"control pass, 1 robot", us1, "us", "", true});
        figures.push_back({"control pass, 10 robots", us10, "us", "", true});
        figures.push_back({"control pass, 100 robots", us100, "us", "<= 10", us100 <= 10.0});
        // Linear: the cost of one more robot is the same from 1 to 10 as from 10 to 100.
        const double slopeLow = (us10 - us1) / 9.0 * 1000.0;
        const double slopeHigh = (us100 - us10) / 90.0 * 1000.0;
        figures.push_back({"control pass, per robot 1..10", slopeLow, "ns", "", true});
        figures.push_back({"control pass, per robot 10..100", slopeHigh, "ns", "", true});
        const double linearity = slopeHigh / slopeLow;
        figures.push_back({"control pass, slope 10..100 / slope 1..10", linearity, "ratio",
                           "0.5 .. 2 (linear)", linearity >= 0.5 && linearity <= 2.0});
    }
    const auto plain = collector.repetitions.find("BM_ControlPass/100");
    const auto viewed = collector.repetitions.find("BM_ControlPassWithView/100");
    if (plain != collector.repetitions.end() && viewed != collector.repetitions.end()) {
        // Medians of the same run's repetitions, interleaved with each other.
        const Spread a = spreadOf(plain->second);
        const Spread b = spreadOf(viewed->second);
        figures.push_back({"control pass, 100 robots, median (range " + rangeText(a) + ")",
                           a.median / 1000.0, "us", "", true});
        figures.push_back({"control pass + --view, no page, median (range " + rangeText(b) + ")",
                           b.median / 1000.0, "us", "", true});
        const double ratio = b.median / a.median;
        figures.push_back({"--view with no page / without, 100 robots", ratio, "ratio",
                           "<= 1.10 (the same)", ratio <= 1.10});
    }
    for (int particles : {1, 100}) {
        const StatusBytes s = measureStatusBlock(particles);
        const std::string tag = " (" + std::to_string(particles) + "-particle frames)";
        figures.push_back({"status: bytes/s, tracker silent" + tag, s.silentBytes / s.silentSeconds,
                           "B/s", "0 after the first redraw", s.silentBytes == 0});
        figures.push_back({"status: bytes/s, 30 frames/s" + tag, static_cast<double>(s.streamBytes),
                           "B/s", "", true});
        const double perChunk =
            s.streamChunks == 0 ? 0.0 : static_cast<double>(s.streamBlocks) / s.streamChunks;
        figures.push_back({"status: blocks per received chunk" + tag, perChunk, "blocks", "<= 1",
                           s.streamChunks > 0 && perChunk <= 1.0});
    }
    printAndWrite(figures, folder, collector);
    return 0;
}
