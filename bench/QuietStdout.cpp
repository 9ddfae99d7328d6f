// Standard output discarded for one call; see the header.
#include "bench/QuietStdout.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

void withStdoutDiscarded(const std::function<void()>& call) {
    std::fflush(stdout);
    const int savedStdout = ::dup(1);
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(devNull, 1);
    call();
    std::fflush(stdout);
    ::dup2(savedStdout, 1);
    ::close(savedStdout);
    ::close(devNull);
}
