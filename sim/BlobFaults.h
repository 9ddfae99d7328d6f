// The simulated tracker's faults of identity, as a blob tracker without markers makes them: the
// ids of two robots' blobs swapped at a set time or whenever the two touch, every id drawn anew
// at a set time, touching robots reported as one blob, and ghosts (reflections reported as
// blobs for a few frames, at random places, with ids no robot has). Swaps and renumbering
// change the robots' particle ids in the arena itself, so the ground truth shows them; merging
// and ghosts change only what a frame reports. Everything is judged at frame times, from the
// seed, so a run repeats.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "sim/Arena.h"
#include "sim/ArenaConfig.h"
#include "sim/SimRandom.h"
#include "sim/TrackerFrames.h"

class BlobFaults {
  public:
    explicit BlobFaults(const ArenaConfig& config);

    // At every frame, sent or not, before anything reads the ids: applies the swaps and
    // renumberings due at t [s], takes in which robots touch now (swapping the ids of those
    // that just came to touch, with --swap-on-contact), and ages and draws the ghosts. Says
    // what changed the robots' ids, for the event log ("" for nothing).
    std::string beforeFrame(Arena* arena, double t);

    // A reported blob that is not one robot's own: a merged one or a ghost.
    struct OddBlob {
        Particle blob;
        std::vector<int> addresses;  // the robots merged into it; none for a ghost
    };
    // What the tracker reports of the robots' particles: with --merge-on-contact each group of
    // touching robots as one blob, then the ghosts; in id order. The blobs that are no single
    // robot's go to odd as well, when given.
    void shape(const Arena& arena, std::vector<Particle>* particles,
               std::vector<OddBlob>* odd = nullptr) const;
    // Whether shape() can change a frame at all.
    bool shapesFrames() const { return config_.mergeOnContact || config_.ghostRate > 0.0; }
    // Every robot's id drawn anew, as after a tracker restart.
    void renumber(Arena* arena) { arena->renumber(&renumberRandom_); }

    // Pairs of robot indices (lower first) that touch as of the last frame.
    const std::vector<std::pair<size_t, size_t>>& touching() const { return touching_; }

  private:
    struct Ghost {
        int id = 0;
        double x = 0.0;  // [px]
        double y = 0.0;  // [px]
        int framesLeft = 0;
    };

    // Says which pairs came to touch and had their ids swapped.
    std::string updateContacts(Arena* arena);
    void updateGhosts(const Arena& arena);

    ArenaConfig config_;
    std::vector<IdSwap> swaps_;  // in time order
    size_t nextSwap_ = 0;
    std::vector<double> renumbers_;  // [s] in time order
    size_t nextRenumber_ = 0;
    SimRandom renumberRandom_;
    SimRandom ghostRandom_;
    std::vector<std::pair<size_t, size_t>> touching_;
    std::vector<Ghost> ghosts_;
};
