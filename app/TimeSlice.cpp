// Scheduling for a process that reacts to frames: a short slice, or a real-time priority when
// asked for; see the header.
#include "app/TimeSlice.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// [ns] 0.1 ms, the shortest slice the kernel takes.
constexpr std::uint64_t kSliceNs = 100000;

// The kernel's struct sched_attr (linux/sched/types.h clashes with the C library's sched.h).
struct SchedAttr {
    std::uint32_t size;
    std::uint32_t policy;  // 0: the normal time-sharing policy
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime;  // [ns] for the normal policy: the slice
    std::uint64_t deadline;
    std::uint64_t period;
};

}  // namespace

void requestShortTimeSlice() {
    // A process started under a real-time policy keeps it.
    if (::sched_getscheduler(0) != SCHED_OTHER) {
        return;
    }
    SchedAttr attr{};
    attr.size = sizeof attr;
    // The call sets the nice value too: the one the process was started with is kept.
    attr.nice = static_cast<std::int32_t>(::getpriority(PRIO_PROCESS, 0));
    attr.runtime = kSliceNs;
    ::syscall(SYS_sched_setattr, 0, &attr, 0U);
}

bool requestRealtimePriority(int priority, std::string* why) {
    sched_param param{};
    param.sched_priority = priority;
    if (::sched_setscheduler(0, SCHED_FIFO, &param) == 0) {
        return true;
    }
    const int error = errno;
    *why = "the scheduler refused real-time priority " + std::to_string(priority) + " (" +
           std::strerror(error) + ")";
    if (error == EPERM) {
        *why +=
            ": run posctl as root, give it CAP_SYS_NICE (setcap cap_sys_nice+ep), or raise "
            "the rtprio limit (/etc/security/limits.conf)";
    }
    return false;
}
