// The child process of a test; see the header.
#include "tests/support/ChildProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The size posctl asks its terminal for.
constexpr unsigned short kTerminalRows = 40;
constexpr unsigned short kTerminalColumns = 100;

// Longest single sleep of a wait, so that done() is asked often.
constexpr int kWaitSliceMs = 50;
// Reads of 4 kB at most in one readAvailable().
constexpr int kMaxReadsAtOnce = 256;

// The test's environment with each NAME=value of extra in place of NAME's own entry.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
    std::vector<std::string> env = extra;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& x) {
            const std::size_t nameEnd = x.find('=') + 1;
            return entry.compare(0, nameEnd, x, 0, nameEnd) == 0;
        });
        if (!replaced) {
            env.push_back(entry);
        }
    }
    return env;
}

std::vector<char*> pointersTo(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// In the child, between fork and exec: only async-signal-safe calls. Signals the test process
// ignores or blocks would stay so across exec; the program starts as from a shell instead.
[[noreturn]] void execChild(const std::string& cwd, char** argv, char** envp) {
    for (int sig = 1; sig < NSIG; ++sig) {
        ::signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
        ::_exit(126);
    }
    ::execve(argv[0], argv, envp);
    ::_exit(127);
}

}  // namespace

ChildProgram::ChildProgram(const std::vector<std::string>& argv, const Options& options)
    : options_(options) {
    // Built before the fork: the child only calls what is safe there.
    std::vector<std::string> args = argv;
    std::vector<char*> argp = pointersTo(args);
    std::vector<std::string> env = environmentWith(options_.env);
    std::vector<char*> envp = pointersTo(env);
    start([&] { execChild(options_.cwd, argp.data(), envp.data()); });
}

ChildProgram::ChildProgram(const std::function<int()>& body, const Options& options)
    : options_(options) {
    std::vector<std::string> env = options_.env;
    start([&] {
        for (std::string& entry : env) {
            ::putenv(entry.data());
        }
        if (!options_.cwd.empty() && ::chdir(options_.cwd.c_str()) != 0) {
            ::_exit(126);
        }
        // Not exit(): the copy must not flush the test's buffered output a second time or run
        // its static destructors.
        ::_exit(body());
    });
}

void ChildProgram::start(const std::function<void()>& inChild) {
    if (options_.console == Console::kTerminal) {
        winsize size{};
        size.ws_row = kTerminalRows;
        size.ws_col = kTerminalColumns;
        pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            inChild();
        }
        if (pid_ < 0) {
            return;
        }
        // Other children of the test must not hold this terminal open.
        ::fcntl(master_, F_SETFD, FD_CLOEXEC);
        // Before the program has had a chance to change it.
        ::tcgetattr(master_, &initialMode_);
        out_.fd = master_;
        return;
    }

    int in[2];
    int out[2];
    int err[2] = {-1, -1};
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        (!options_.errorsToOutput && ::pipe2(err, O_CLOEXEC) != 0)) {
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(options_.errorsToOutput ? out[1] : err[1], STDERR_FILENO);
        inChild();
    }
    ::close(in[0]);
    ::close(out[1]);
    if (err[1] >= 0) {
        ::close(err[1]);
    }
    in_ = in[1];
    out_.fd = out[0];
    err_.fd = err[0];
}

ChildProgram::~ChildProgram() {
    if (pid_ > 0 && status_ < 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    closeInput();
    closeOutput();
    if (master_ >= 0) {
        ::close(master_);
    }
}

void ChildProgram::endStream(Stream* s) {
    // The terminal's master side stays open for its mode; it is closed with the object.
    if (s->fd >= 0 && s->fd != master_) {
        ::close(s->fd);
    }
    s->fd = -1;
}

bool ChildProgram::readInto(Stream* s) {
    char buffer[4096];
    const ssize_t got = ::read(s->fd, buffer, sizeof buffer);
    if (got <= 0) {
        // End of the pipe; on a terminal, EIO once the program and its children have closed it.
        endStream(s);
        return false;
    }
    for (ssize_t i = 0; i < got && s->text.size() < options_.keptOutput; ++i) {
        if (buffer[i] != '\r' || !options_.dropCarriageReturns) {
            s->text.push_back(buffer[i]);
        }
    }
    return true;
}

bool ChildProgram::readSome(int timeoutMs) {
    pollfd fds[2];
    Stream* streams[2];
    nfds_t n = 0;
    for (Stream* s : {&out_, &err_}) {
        if (s->fd >= 0) {
            fds[n] = pollfd{s->fd, POLLIN, 0};
            streams[n++] = s;
        }
    }
    if (n == 0) {
        if (timeoutMs > 0) {
            ::usleep(static_cast<useconds_t>(timeoutMs) * 1000);
        }
        return false;
    }
    if (::poll(fds, n, timeoutMs) <= 0) {
        return false;
    }
    for (nfds_t i = 0; i < n; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            readInto(streams[i]);
        }
    }
    return true;
}

void ChildProgram::readAvailable() {
    // Bounded, so that a program writing without pause cannot keep the test in here.
    for (int reads = 0; reads < kMaxReadsAtOnce && readSome(0); ++reads) {
    }
}

bool ChildProgram::waitUntil(const std::function<bool()>& done) {
    const Clock::time_point deadline = Clock::now() + options_.deadline;
    while (!done()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        readSome(static_cast<int>(std::min<long long>(left, kWaitSliceMs)));
    }
    return true;
}

bool ChildProgram::waitForText(const std::string& text, std::size_t from) {
    return waitUntil([&] { return out_.text.find(text, from) != std::string::npos; });
}

std::string ChildProgram::waitForNumberAfter(const std::string& prefix) {
    std::string number;
    waitUntil([&] {
        const std::size_t at = out_.text.find(prefix);
        if (at != std::string::npos) {
            const std::size_t from = at + prefix.size();
            const std::size_t end = out_.text.find_first_not_of("0123456789", from);
            // The number is whole once something else follows it.
            if (end != std::string::npos && end > from) {
                number = out_.text.substr(from, end - from);
                return true;
            }
        }
        return out_.fd < 0;
    });
    return number;
}

bool ChildProgram::type(const std::string& text) {
    const int fd = master_ >= 0 ? master_ : in_;
    // A program that has gone makes this fail with EPIPE or EIO.
    return fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void ChildProgram::closeInput() {
    if (in_ >= 0) {
        ::close(in_);
        in_ = -1;
    }
}

void ChildProgram::closeOutput() {
    endStream(&out_);
    endStream(&err_);
}

void ChildProgram::signal(int sig) {
    if (pid_ > 0 && status_ < 0) {
        ::kill(pid_, sig);
    }
}

void ChildProgram::reap(int waitStatus) {
    if (WIFSIGNALED(waitStatus)) {
        endSignal_ = WTERMSIG(waitStatus);
        status_ = 128 + endSignal_;
    } else {
        status_ = WEXITSTATUS(waitStatus);
    }
    // Everything it wrote is waiting by now; a child of its own that keeps the output open
    // cannot hold the test up.
    readAvailable();
}

bool ChildProgram::exited() {
    if (pid_ <= 0) {
        return false;
    }
    if (status_ < 0) {
        readAvailable();
        int waitStatus = 0;
        if (::waitpid(pid_, &waitStatus, WNOHANG) == pid_) {
            reap(waitStatus);
        }
    }
    return status_ >= 0;
}

int ChildProgram::waitExit() {
    waitUntil([&] { return pid_ <= 0 || exited(); });
    return status_;
}

termios ChildProgram::terminalMode() const {
    termios mode{};
    ::tcgetattr(master_, &mode);
    return mode;
}
