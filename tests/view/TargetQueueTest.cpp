// Tests of clicked targets on their way to the loop: the request body read strictly (a table of
// good and bad bodies, each refusal naming its reason), the check against the robots and the
// image, and the queue with its eventfd, which must be readable exactly while targets wait,
// also while threads push and the loop drains at the same time.
#include "view/TargetQueue.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// The zero timeout makes poll() report the present state without waiting. The test of revents is
// needed because poll() also returns 1 for an error condition such as POLLNVAL, which must not
// count as readable.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// A number is judged by its value and not by its spelling, so 2.4E1 passes as 24 and 100.0 as 100.
// The parser does not limit values to the image: -3 comes through unchanged, and
// checkTargetRequest is what turns it down.
TEST(TargetBody, ReadsThreeWholeNumbers) {
    struct Case {
        const char* legend;
        const char* body;
        int address, x, y;
    };
    // The three numbers after each body are address, x and y whatever the order in the body: the
    // second case gives y first and address last and still expects 7, 639, 0.
    const Case cases[] = {
        {"as the page sends it", R"({"address":1,"x":320,"y":240})", 1, 320, 240},
        {"any order, blanks and line ends", " {\n \"y\" : 0 ,\"x\":\t639, \"address\":7 }\r\n", 7,
         639, 0},
        {"a whole number with a fraction part", R"({"address":1,"x":100.0,"y":2.000})", 1, 100, 2},
        {"an exponent", R"({"address":1,"x":1e2,"y":2.4E1})", 1, 100, 24},
        {"negative zero", R"({"address":1,"x":-0,"y":5})", 1, 0, 5},
        {"negative (the image check refuses it later)", R"({"address":1,"x":-3,"y":5})", 1, -3, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        TargetRequest t;
        std::string error;
        ASSERT_TRUE(parseTargetRequest(c.body, &t, &error)) << error;
        EXPECT_EQ(t.address, c.address);
        EXPECT_EQ(t.x, c.x);
        EXPECT_EQ(t.y, c.y);
    }
}

TEST(TargetBody, RefusesEverythingElseWithItsReason) {
    const std::string shape = "the body must be a JSON object";
    struct Case {
        const char* legend;
        const char* body;
        std::string reason;  // the start of the error
    };
    const Case cases[] = {
        {"empty", "", shape},
        {"an array", "[1,2,3]", shape},
        {"not closed", R"({"address":1,"x":2,"y":3)", shape},
        {"something after it", R"({"address":1,"x":2,"y":3} {})", shape},
        {"a trailing comma", R"({"address":1,"x":2,"y":3,})", shape},
        {"a name without quotes", R"({address:1,"x":2,"y":3})", shape},
        {"no colon", R"({"address" 1,"x":2,"y":3})", shape},
        {"an empty object", "{}", "member 'address' is missing"},
        {"no y", R"({"address":1,"x":2})", "member 'y' is missing"},
        {"a member too many", R"({"address":1,"x":2,"y":3,"z":4})", "unknown member 'z'"},
        {"a name that is escaped", R"({"address":1,"\u0078":2,"y":3})", "unknown member"},
        {"given twice", R"({"address":1,"x":2,"x":3,"y":4})", "member 'x' given twice"},
        {"a number in quotes", R"({"address":"1","x":2,"y":3})", "address is not a number"},
        {"true", R"({"address":1,"x":true,"y":3})", "x is not a number"},
        {"null", R"({"address":1,"x":2,"y":null})", "y is not a number"},
        {"NaN", R"({"address":1,"x":NaN,"y":3})", "x is not a number"},
        {"a leading plus", R"({"address":1,"x":+2,"y":3})", "x is not a number"},
        {"a point with no digits after it", R"({"address":1,"x":2.,"y":3})", "x is not a number"},
        {"a leading zero", R"({"address":1,"x":02,"y":3})", shape},
        {"a fraction", R"({"address":1,"x":10.5,"y":3})", "x is not a whole number"},
        {"a small fraction", R"({"address":1,"x":2,"y":3e-1})", "y is not a whole number"},
        {"beyond any double", R"({"address":1,"x":1e400,"y":3})", "x is out of range"},
        {"beyond any int", R"({"address":3000000000,"x":1,"y":3})", "address is out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        TargetRequest t;
        std::string error;
        EXPECT_FALSE(parseTargetRequest(c.body, &t, &error));
        // rfind() with position 0 can match only at the very start, so this is a prefix test: it
        // gives 0 when the error begins with the reason and npos otherwise. The error may
        // therefore go on after the reason, as the one about the JSON object does.
        EXPECT_EQ(error.rfind(c.reason, 0), 0u) << error;
    }
}

// Both limits come from the snapshot passed in: the addresses from its robots, and the ranges from
// its image size, where the last valid pixel is one less than the size (639 for a width of 640).
TEST(TargetCheck, TakesDrivenRobotsAndPointsInsideTheImage) {
    ViewSnapshot s;
    s.imageWidth = 640;
    s.imageHeight = 480;
    s.robots.resize(2);
    s.robots[0].address = 1;
    s.robots[1].address = 5;
    struct Case {
        const char* legend;
        TargetRequest target;
        const char* error;  // "" when taken
    };
    const Case cases[] = {
        {"the top-left pixel", {1, 0, 0}, ""},
        {"the bottom-right pixel", {5, 639, 479}, ""},
        {"an address not driven", {2, 10, 10}, "unknown address 2; posctl drives 1, 5"},
        {"left of the image", {1, -1, 10}, "x=-1 is outside the image (0..639)"},
        {"right of the image", {1, 640, 10}, "x=640 is outside the image (0..639)"},
        {"above the image", {1, 10, -5}, "y=-5 is outside the image (0..479)"},
        {"below the image", {1, 10, 480}, "y=480 is outside the image (0..479)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        std::string error;
        // An empty expected error stands for a target that is taken, so one table covers both
        // results. The error string is new for each case, which lets the next line also prove that
        // a taken target leaves it empty.
        EXPECT_EQ(checkTargetRequest(c.target, s, &error), c.error[0] == '\0');
        EXPECT_EQ(error, c.error);
    }
    std::string error;
    // Address 1 was taken above with the same snapshot. The point 10, 10 is still inside the
    // image, so only the empty robot list can cause this refusal, and the message changes because
    // there are no addresses to list.
    s.robots.clear();
    EXPECT_FALSE(checkTargetRequest({1, 10, 10}, s, &error));
    EXPECT_EQ(error, "unknown address 1; posctl drives no robot yet");
}

// The loop sleeps in poll() on this descriptor, so a missed signal would leave targets lying and a
// stale one would wake it for nothing. The test follows the state through empty, full of three,
// partly drained and empty again.
TEST(TargetQueue, IsReadableExactlyWhileTargetsWait) {
    TargetQueue q;
    ASSERT_TRUE(q.ok());
    TargetRequest out[TargetQueue::kCapacity];
    EXPECT_FALSE(readable(q.wakeFd()));
    // Draining an empty queue must return 0 at once; a drain that blocked would hang the test
    // here, and the loop in real use.
    EXPECT_EQ(q.drain(out, TargetQueue::kCapacity), 0u);

    // Three pushes without a drain between them, then drains of two and one: readiness has to
    // follow what is left in the queue, not the number of pushes or drains.
    ASSERT_TRUE(q.push({1, 10, 20}));
    ASSERT_TRUE(q.push({2, 30, 40}));
    ASSERT_TRUE(q.push({3, 50, 60}));
    EXPECT_TRUE(readable(q.wakeFd()));
    // A drain that leaves some keeps it readable, oldest first.
    ASSERT_EQ(q.drain(out, 2), 2u);
    EXPECT_EQ(out[0].address, 1);
    EXPECT_EQ(out[1].address, 2);
    EXPECT_EQ(out[1].x, 30);
    EXPECT_EQ(out[1].y, 40);
    EXPECT_TRUE(readable(q.wakeFd()));
    ASSERT_EQ(q.drain(out, TargetQueue::kCapacity), 1u);
    EXPECT_EQ(out[0].address, 3);
    EXPECT_FALSE(readable(q.wakeFd()));
    EXPECT_EQ(q.drain(out, TargetQueue::kCapacity), 0u);
}

// With the start moved to slot 1, filling all kCapacity places makes the last target go into slot
// 0, so the order checked below crosses the ring's end.
TEST(TargetQueue, RefusesTargetsBeyondItsCapacityAndWrapsAround) {
    TargetQueue q;
    TargetRequest out[TargetQueue::kCapacity];
    // Moves the ring's start away from slot 0 first.
    ASSERT_TRUE(q.push({99, 0, 0}));
    ASSERT_EQ(q.drain(out, 1), 1u);
    for (int i = 0; i < static_cast<int>(TargetQueue::kCapacity); ++i) {
        ASSERT_TRUE(q.push({i, i, i})) << i;
    }
    // The refused target must not overwrite a waiting one: the drain that follows has to give
    // exactly 0 to kCapacity - 1, with no 100 among them.
    EXPECT_FALSE(q.push({100, 0, 0}));
    ASSERT_EQ(q.drain(out, TargetQueue::kCapacity), TargetQueue::kCapacity);
    for (int i = 0; i < static_cast<int>(TargetQueue::kCapacity); ++i) {
        EXPECT_EQ(out[i].address, i);
    }
    EXPECT_FALSE(readable(q.wakeFd()));
    EXPECT_TRUE(q.push({100, 0, 0})) << "room again once drained";
}

// Each target carries its origin: address is the pushing thread and x its running number there. 4
// threads with 2000 each make 8000 targets.
TEST(TargetQueue, EveryTargetPushedByThreadsIsDrainedOnce) {
    TargetQueue q;
    constexpr int kThreads = 4;
    constexpr int kEach = 2000;
    std::vector<std::thread> pushers;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads start; by
        // reference, two threads could use the same number.
        pushers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // A full queue refuses; the loop drains and the push is tried again.
                while (!q.push({t, i, 0})) {
                    std::this_thread::yield();
                }
            }
        });
    }
    std::vector<int> next(kThreads, 0);  // per thread, the i expected next
    int drained = 0;
    TargetRequest out[TargetQueue::kCapacity];
    // The end is decided by the count, because a drain that returns 0 only means that nothing is
    // waiting at that moment.
    while (drained < kThreads * kEach) {
        const size_t n = q.drain(out, TargetQueue::kCapacity);
        for (size_t k = 0; k < n; ++k) {
            // Threads may interleave in any way, but the targets of one thread must keep their
            // order. If next[2] is 7, the only x accepted from thread 2 is 7: 8 would mean a loss
            // or a swap, and 6 a repeat.
            ASSERT_EQ(out[k].x, next[out[k].address]) << "lost or reordered";
            ++next[out[k].address];
        }
        drained += static_cast<int>(n);
    }
    for (std::thread& t : pushers) {
        t.join();
    }
    // All pushers have ended by now, so anything still in the queue would be a duplicate, and a
    // descriptor still readable would be a signal left over from the races.
    EXPECT_EQ(q.drain(out, TargetQueue::kCapacity), 0u);
    EXPECT_FALSE(readable(q.wakeFd()));
}

}  // namespace
