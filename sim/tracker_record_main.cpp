// tracker-record: connects to a tracker as one more client and writes everything it receives,
// each chunk with its receive time since the connection opened, to a recording that
// arena-sim --replay serves again. Ends on Ctrl-C, SIGTERM or SIGHUP, or when the tracker closes
// the connection (which the recording then marks). Each chunk is flushed as it comes, so a
// recorder that is killed still leaves every chunk before the last.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <CLI/CLI.hpp>

#include "sim/CommandLine.h"

#include "sim/StopSignals.h"
#include "sim/TrackerRecording.h"

namespace {

using Clock = std::chrono::steady_clock;

// Far more than one tracker frame; a receive takes whatever is waiting, up to this.
constexpr size_t kReceiveBytes = 65536;  // [bytes]
// The longest wait between two looks at the stop flag.
constexpr int kPollMs = 200;  // [ms]

// A connected TCP socket, or -1 with the reason in *why.
int connectTo(const std::string& host, int port, std::string* why) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        *why = "not a dotted-quad IPv4 address";
        return -1;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = std::strerror(errno);
        return -1;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        *why = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "tracker-record: records a tracker's stream, with receive times, for "
        "arena-sim --replay. Ctrl-C ends the recording."};
    app.option_defaults()->always_capture_default();
    std::string host = "127.0.0.1";
    int port = 3000;
    std::string output = "tracker.rec";
    app.add_option("--host", host, "the tracker's IPv4 address");
    app.add_option("--port", port, "the tracker's TCP port")->check(CLI::Range(1, 65535));
    app.add_option("-o,--output", output, "the recording to write (replaced if it exists)");
    const int status = parseCommandLine(&app, argc, argv, "tracker-record");
    if (status >= 0) {
        return status;
    }

    installStopSignals();
    std::string why;
    const int fd = connectTo(host, port, &why);
    if (fd < 0) {
        std::fprintf(stderr, "tracker-record: cannot connect to %s:%d: %s\n", host.c_str(), port,
                     why.c_str());
        return 1;
    }
    const Clock::time_point start = Clock::now();
    std::FILE* out = std::fopen(output.c_str(), "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "tracker-record: cannot write %s: %s\n", output.c_str(),
                     std::strerror(errno));
        ::close(fd);
        return 1;
    }
    writeRecordingHeader(out);
    std::printf("tracker-record: recording %s:%d to %s; Ctrl-C ends it\n", host.c_str(), port,
                output.c_str());
    std::fflush(stdout);

    static char buffer[kReceiveBytes];
    unsigned long long bytes = 0;
    unsigned long long chunks = 0;
    const char* ending = "stopped";
    bool writeFailed = false;
    while (!gStop.load()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kPollMs) <= 0) {
            continue;  // nothing yet, or a signal: look at the flag again
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        const std::int64_t offsetUs =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        if (n > 0) {
            if (!writeRecordedChunk(out, offsetUs, buffer, static_cast<size_t>(n)) ||
                std::fflush(out) != 0) {
                writeFailed = true;
                break;
            }
            bytes += static_cast<unsigned long long>(n);
            ++chunks;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // An orderly close and a reset alike: the tracker went away.
        ending = n == 0 ? "the tracker closed the connection" : "the connection failed";
        writeRecordingEnd(out, offsetUs);
        break;
    }
    ::close(fd);
    if (std::fclose(out) != 0 || writeFailed) {
        std::fprintf(stderr, "tracker-record: writing %s failed: %s\n", output.c_str(),
                     std::strerror(errno));
        return 1;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("tracker-record: %s; %llu bytes in %llu chunks over %.3f s written to %s\n", ending,
                bytes, chunks, seconds, output.c_str());
    return 0;
}
