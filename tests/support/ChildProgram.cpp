// The child process of a test; see the header.
#include "tests/support/ChildProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

ChildProgram::ChildProgram(const std::vector<std::string>& argv, const Options& options)
    : options_(options) {
    int in[2];
    int out[2];
    int err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
        return;
    }
    // Built before the fork: the child only calls what is safe there.
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
        env.push_back(*e);
    }
    for (const std::string& e : options_.env) {
        env.push_back(const_cast<char*>(e.c_str()));
    }
    env.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        if (!options_.cwd.empty() && ::chdir(options_.cwd.c_str()) != 0) {
            ::_exit(126);
        }
        ::execve(args[0], args.data(), env.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_.fd = out[0];
    err_.fd = err[0];
}

ChildProgram::~ChildProgram() {
    if (pid_ > 0 && status_ < 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_.fd, err_.fd}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

bool ChildProgram::readSome(int timeoutMs) {
    pollfd fds[2];
    nfds_t n = 0;
    Stream* streams[2];
    for (Stream* s : {&out_, &err_}) {
        if (s->fd >= 0) {
            fds[n] = pollfd{s->fd, POLLIN, 0};
            streams[n++] = s;
        }
    }
    if (n == 0) {
        return false;
    }
    if (::poll(fds, n, timeoutMs) <= 0) {
        return true;
    }
    for (nfds_t i = 0; i < n; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
        if (got > 0) {
            streams[i]->text.append(buffer, static_cast<size_t>(got));
        } else {
            ::close(streams[i]->fd);
            streams[i]->fd = -1;
        }
    }
    return true;
}

std::string ChildProgram::waitForNumberAfter(const std::string& prefix) {
    const Clock::time_point start = Clock::now();
    while (Clock::now() - start < options_.deadline) {
        const size_t at = out_.text.find(prefix);
        if (at != std::string::npos) {
            const size_t from = at + prefix.size();
            const size_t end = out_.text.find_first_not_of("0123456789", from);
            // The number is whole once something else follows it.
            if (end != std::string::npos && end > from) {
                return out_.text.substr(from, end - from);
            }
        }
        if (!readSome(50)) {
            break;
        }
    }
    return "";
}

bool ChildProgram::waitForText(const std::string& text, size_t from) {
    const Clock::time_point start = Clock::now();
    while (Clock::now() - start < options_.deadline) {
        if (out_.text.find(text, from) != std::string::npos) {
            return true;
        }
        if (!readSome(50)) {
            break;
        }
    }
    return out_.text.find(text, from) != std::string::npos;
}

void ChildProgram::write(const std::string& text) {
    if (in_ >= 0) {
        // A child that has gone makes this fail with EPIPE, which the test sees by other means.
        const ssize_t ignored = ::write(in_, text.data(), text.size());
        (void)ignored;
    }
}

void ChildProgram::closeInput() {
    if (in_ >= 0) {
        ::close(in_);
        in_ = -1;
    }
}

void ChildProgram::signal(int sig) {
    if (pid_ > 0 && status_ < 0) {
        ::kill(pid_, sig);
    }
}

int ChildProgram::waitExit() {
    const Clock::time_point start = Clock::now();
    while (pid_ > 0 && status_ < 0 && Clock::now() - start < options_.deadline) {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        readSome(20);
    }
    // Whatever is left in the pipes; a grandchild holding them open cannot stall this.
    while (status_ >= 0 && Clock::now() - start < options_.deadline && readSome(20) &&
           (out_.fd >= 0 || err_.fd >= 0)) {
    }
    return status_;
}
