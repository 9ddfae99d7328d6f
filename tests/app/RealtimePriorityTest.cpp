// The control loop's real-time priority, each case in a copy of the test process so that the
// test itself keeps the normal scheduler: granted, the loop's thread and the threads it makes
// afterwards (the robot library's, which send the commands) run first in first out; refused,
// the reason says what to change.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "app/TimeSlice.h"
#include "tests/support/ChildProgram.h"

namespace {

// The exit codes of the copies: what went wrong, or 0.
enum Outcome { kOk = 0, kRefused, kNotFifo, kWrongPriority, kThreadNotFifo, kGranted, kNoReason };

TEST(RealtimePriority, GrantedItHoldsForTheLoopAndTheThreadsItMakes) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, which may always take a real-time priority";
    }
    ChildProgram copy([] {
        std::string why;
        if (!requestRealtimePriority(20, &why)) {
            return static_cast<int>(kRefused);
        }
        if (::sched_getscheduler(0) != SCHED_FIFO) {
            return static_cast<int>(kNotFifo);
        }
        sched_param p{};
        if (::sched_getparam(0, &p) != 0 || p.sched_priority != 20) {
            return static_cast<int>(kWrongPriority);
        }
        int threadPolicy = -1;
        std::thread([&] { threadPolicy = ::sched_getscheduler(0); }).join();
        return static_cast<int>(threadPolicy == SCHED_FIFO ? kOk : kThreadNotFifo);
    });
    ASSERT_TRUE(copy.started());
    EXPECT_EQ(copy.waitExit(), kOk);
}

TEST(RealtimePriority, RefusedItSaysWhatToChangeAndLeavesTheSchedulerAsItWas) {
    ChildProgram copy([] {
        // Root gives up its privileges first; another user has none to give up.
        if (::geteuid() == 0 && ::setuid(65534) != 0) {
            return static_cast<int>(kRefused);
        }
        std::string why;
        if (requestRealtimePriority(20, &why)) {
            return static_cast<int>(kGranted);
        }
        const bool named = why.find("real-time priority 20") != std::string::npos &&
                           why.find("CAP_SYS_NICE") != std::string::npos &&
                           why.find("rtprio") != std::string::npos;
        if (!named) {
            return static_cast<int>(kNoReason);
        }
        return static_cast<int>(::sched_getscheduler(0) == SCHED_OTHER ? kOk : kNotFifo);
    });
    ASSERT_TRUE(copy.started());
    EXPECT_EQ(copy.waitExit(), kOk);
}

}  // namespace
