// The tracker's faults of identity; see the header.
#include "sim/BlobFaults.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace {

// Two robots touch, for the tracker, once their centres come this close beyond contact, and
// part again only beyond the wider gap, so that a pair that grazes does not flicker.
constexpr double kTouchGap = 0.25;  // [cm]
// Must stay larger than kTouchGap. A pair closing to 0.2 cm touches, still touches at 0.8 and
// parts at 1.1; coming back to 0.8 is not a new contact until the gap is 0.25 or less.
constexpr double kPartGap = 1.0;    // [cm]
// A ghost lives this many frames, drawn evenly from the range.
constexpr int kGhostMinFrames = 2;
constexpr int kGhostMaxFrames = 5;
// Rounding slack when comparing simulated times.
constexpr double kTimeSlack = 1e-9;  // [s]

}  // namespace

// Both lists are sorted because beforeFrame() walks them by index. The swaps need a stable sort:
// those given for the same time act one after another, and swapping 1 with 2 and then 2 with 3
// ends differently from the reverse.
BlobFaults::BlobFaults(const ArenaConfig& config)
    : config_(config),
      swaps_(config.swapIds),
      renumbers_(config.renumberAt),
      renumberRandom_(config.seed, kStreamRenumber),
      ghostRandom_(config.seed, kStreamGhosts) {
    std::stable_sort(swaps_.begin(), swaps_.end(),
                     [](const IdSwap& a, const IdSwap& b) { return a.at < b.at; });
    std::sort(renumbers_.begin(), renumbers_.end());
}

// Must be called once per frame and before shape(), since it updates the contacts and ghosts that
// shape() uses, and ghost lifetimes are counted in calls. Returns the id changes joined by "; ",
// or "" when there were none; ghosts are not mentioned.
std::string BlobFaults::beforeFrame(Arena* arena, double t) {
    std::string changed;
    const auto say = [&](const std::string& what) {
        changed += (changed.empty() ? "" : "; ") + what;
    };
    // Takes every swap that has fallen due since the last frame. One that names an address not in
    // the arena is passed over and not tried again.
    for (; nextSwap_ < swaps_.size() && t + kTimeSlack >= swaps_[nextSwap_].at; ++nextSwap_) {
        const IdSwap& w = swaps_[nextSwap_];
        const int i = arena->indexOf(w.a);
        const int j = arena->indexOf(w.b);
        if (i >= 0 && j >= 0) {
            arena->swapParticleIds(static_cast<size_t>(i), static_cast<size_t>(j));
            say("ids of robots " + std::to_string(w.a) + " and " + std::to_string(w.b) +
                " swapped");
        }
    }
    for (; nextRenumber_ < renumbers_.size() && t + kTimeSlack >= renumbers_[nextRenumber_];
         ++nextRenumber_) {
        renumber(arena);
        say("every id drawn anew");
    }
    if (config_.swapOnContact || config_.mergeOnContact) {
        const std::string swapped = updateContacts(arena);
        if (!swapped.empty()) {
            say(swapped);
        }
    }
    if (config_.ghostRate > 0.0) {
        updateGhosts(*arena);
    }
    return changed;
}

// Compares every pair of robots and keeps the touching ones in touching_. The loops produce the
// pairs with i below j and in ascending order, which the binary search of the next frame relies
// on.
std::string BlobFaults::updateContacts(Arena* arena) {
    const std::vector<SimRobot>& robots = arena->robots();
    const double d = config_.robotDiameter;
    std::vector<std::pair<size_t, size_t>> now;
    std::vector<std::pair<size_t, size_t>> began;
    for (size_t i = 0; i < robots.size(); ++i) {
        for (size_t j = i + 1; j < robots.size(); ++j) {
            const double gap = std::hypot(robots[i].x - robots[j].x, robots[i].y - robots[j].y) - d;
            const bool was =
                std::binary_search(touching_.begin(), touching_.end(), std::make_pair(i, j));
            if (gap <= kTouchGap || (was && gap <= kPartGap)) {
                now.emplace_back(i, j);
                if (!was) {
                    began.emplace_back(i, j);
                }
            }
        }
    }
    touching_ = now;
    std::string swapped;
    if (config_.swapOnContact) {
        // Ids swap when a contact begins, not while it lasts. If robots with ids 0, 1, 2 touch in
        // a row within one frame, the pairs (0,1) and (1,2) are handled in turn and leave 1, 2, 0.
        for (const auto& [i, j] : began) {
            arena->swapParticleIds(i, j);
            swapped += (swapped.empty() ? "" : "; ") + std::string("robots ") +
                       std::to_string(robots[i].address) + " and " +
                       std::to_string(robots[j].address) + " touched, ids swapped";
        }
    }
    return swapped;
}

void BlobFaults::updateGhosts(const Arena& arena) {
    // Ageing comes before births, so a new ghost with two frames left shows in its first frame and
    // the next, and is removed at the start of the third.
    for (Ghost& g : ghosts_) {
        --g.framesLeft;
    }
    ghosts_.erase(std::remove_if(ghosts_.begin(), ghosts_.end(),
                                 [](const Ghost& g) { return g.framesLeft <= 0; }),
                  ghosts_.end());
    // Births in this frame: the rate's share of a frame, its fraction as a chance.
    const double expected = config_.ghostRate / config_.frameRate;
    // At 45 ghosts a second and 30 frames a second, 1.5 are expected: one is certain and a second
    // appears with a chance of 0.5.
    int births = static_cast<int>(expected);
    births += ghostRandom_.chance(expected - births) ? 1 : 0;
    const int robots = static_cast<int>(arena.robots().size());
    for (int b = 0; b < births; ++b) {
        Ghost g;
        g.x = ghostRandom_.uniform(0.0, static_cast<double>(config_.imageWidth));
        g.y = ghostRandom_.uniform(0.0, static_cast<double>(config_.imageHeight));
        g.framesLeft = kGhostMinFrames +
                       static_cast<int>(ghostRandom_.below(kGhostMaxFrames - kGhostMinFrames + 1));
        // Robots hold ids 0..n-1 whatever their order; a ghost takes one of the others that no
        // other ghost holds, or does not appear.
        std::vector<int> free;
        for (int id = robots; id < static_cast<int>(kTrackerIds); ++id) {
            if (std::none_of(ghosts_.begin(), ghosts_.end(),
                             [&](const Ghost& other) { return other.id == id; })) {
                free.push_back(id);
            }
        }
        // Asked for even when no id is free, so every birth makes the same requests of the
        // generator. The bound is kept at one or more for an empty list, and the result is then
        // unused.
        const std::uint64_t pick = ghostRandom_.below(std::max<size_t>(free.size(), 1));
        if (free.empty()) {
            continue;
        }
        g.id = free[pick];
        ghosts_.push_back(g);
    }
}

// Changes the particles in place but no state of its own and draws nothing, so the ground truth
// and the stream can each call it for the same frame and get the same blobs. Merged blobs and
// ghosts are also listed in odd unless it is null.
void BlobFaults::shape(const Arena& arena, std::vector<Particle>* particles,
                       std::vector<OddBlob>* odd) const {
    if (config_.mergeOnContact && !touching_.empty()) {
        // Groups of touching robots (a chain of contacts is one group), by robot index.
        const size_t n = arena.robots().size();
        std::vector<size_t> group(n);
        std::iota(group.begin(), group.end(), 0);
        const auto root = [&](size_t i) {
            while (group[i] != i) {
                // Shortens the path while climbing: each visited entry is pointed at its
                // grandparent.
                i = group[i] = group[group[i]];
            }
            return i;
        };
        // Contacts come from the robots' positions, not from the particles given, so two visible
        // robots that both touch a hidden one between them still become one blob.
        for (const auto& [i, j] : touching_) {
            group[root(i)] = root(j);
        }
        // One blob per group among the particles reported: at the mean of their lights, with
        // the lowest id of them.
        std::vector<Particle> merged;
        std::vector<std::vector<int>> members;
        std::vector<size_t> rootOf;
        for (const Particle& p : *particles) {
            const int index = arena.indexOf(p.address);
            const size_t r = index < 0 ? n : root(static_cast<size_t>(index));
            const auto at = std::find(rootOf.begin(), rootOf.end(), r);
            if (index < 0 || at == rootOf.end()) {
                merged.push_back(p);
                members.push_back({p.address});
                // A particle that belongs to no robot gets a key above every robot index, so
                // nothing joins it. With four robots, the third blob gets 4 + 3 = 7.
                rootOf.push_back(index < 0 ? n + merged.size() : r);
                continue;
            }
            const size_t k = static_cast<size_t>(at - rootOf.begin());
            Particle& blob = merged[k];
            const double m = static_cast<double>(members[k].size());
            // A running mean that weights the blob by its members so far: lights at 10, 20 and 36
            // give 15 and then (15 * 2 + 36) / 3 = 22.
            blob.x = (blob.x * m + p.x) / (m + 1.0);
            blob.y = (blob.y * m + p.y) / (m + 1.0);
            members[k].push_back(p.address);
            if (p.id < blob.id) {
                blob.id = p.id;
                blob.address = p.address;
            }
        }
        *particles = merged;
        for (size_t k = 0; odd != nullptr && k < merged.size(); ++k) {
            if (members[k].size() > 1) {
                std::sort(members[k].begin(), members[k].end());
                odd->push_back(OddBlob{merged[k], members[k]});
            }
        }
    }
    // Ghosts are added after merging, so they stay separate blobs even on top of a robot.
    for (const Ghost& g : ghosts_) {
        Particle p;
        p.id = g.id;
        p.x = g.x;
        p.y = g.y;
        p.address = 0;  // nobody's
        particles->push_back(p);
        if (odd != nullptr) {
            odd->push_back(OddBlob{p, {}});
        }
    }
    const auto byId = [](const Particle& a, const Particle& b) { return a.id < b.id; };
    // Merging and the appended ghosts disturb the order, so the particles are put back in order of
    // id.
    std::sort(particles->begin(), particles->end(), byId);
    if (odd != nullptr) {
        std::sort(odd->begin(), odd->end(),
                  [&](const OddBlob& a, const OddBlob& b) { return byId(a.blob, b.blob); });
    }
}
