// Targets set from the live view, on their way to the control loop: the body of a target
// request read and checked against the last snapshot, and a small bounded queue that server
// threads fill and the loop empties. The queue owns an eventfd that is readable exactly while
// targets wait, so a loop that sleeps in poll() (a prompt, say) can be woken by a click.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

#include "view/ViewSnapshot.h"

struct TargetRequest {
    int address = 0;
    int x = 0, y = 0;  // [px]
};

// Reads a body of the form {"address":A,"x":X,"y":Y} (whole numbers; members in any order,
// nothing else). False with the reason in *error when the body is not that.
bool parseTargetRequest(const std::string& body, TargetRequest* out, std::string* error);

// False with the reason in *error when the address is not one of the snapshot's robots or the
// point lies outside its image (0..width-1, 0..height-1).
bool checkTargetRequest(const TargetRequest& request, const ViewSnapshot& snapshot,
                        std::string* error);

class TargetQueue {
  public:
    static constexpr std::size_t kCapacity = 16;

    TargetQueue();
    ~TargetQueue();
    TargetQueue(const TargetQueue&) = delete;
    TargetQueue& operator=(const TargetQueue&) = delete;

    // False when the eventfd could not be made; the queue is then unusable.
    bool ok() const { return wakeFd_ >= 0; }
    // Readable while targets wait; never to be read or closed by the caller.
    int wakeFd() const { return wakeFd_; }

    // Adds a target at the end; false when kCapacity of them already wait.
    bool push(const TargetRequest& request);
    // Moves up to max waiting targets, oldest first, into out; returns how many. Cheap when none
    // wait: no lock is taken.
    std::size_t drain(TargetRequest* out, std::size_t max);

  private:
    int wakeFd_ = -1;
    std::mutex mutex_;
    TargetRequest items_[kCapacity];
    std::size_t first_ = 0;  // index of the oldest
    std::size_t count_ = 0;
    std::atomic<bool> pending_{false};  // count_ > 0, readable without the lock
};
