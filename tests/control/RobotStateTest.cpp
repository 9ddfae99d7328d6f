// The robot state's precedence, the silent-link watch and the progress watch.
#include "control/RobotState.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Baseline for the decision tests: value-initialising clears every flag, and only a target is
// added, so decideSafetyState answers kRobotDriving. Without hasTarget each case would start from
// "no target" and kRobotWaiting instead.
SafetyFacts driving() {
    SafetyFacts f{};
    f.suspect = BindingFault::None;
    f.hasTarget = true;
    return f;
}

// Most "beats" cases raise a weaker fact together with the next stronger one, so the table pins
// the order link by link: no progress, battery, stale tracking, requested binding, suspect, lost,
// silent link. A new fact needs a case against its neighbour on either side.
TEST(SafetyStateDecide, EachFactGivesItsStateAndTheStrongerOneWins) {
    struct Case {
        std::string name;
        void (*set)(SafetyFacts*);
        RobotState state;
        // The state alone cannot tell which fact won: no progress, low battery, stale tracking and
        // a silent link all give kRobotHalted, so the reason text is compared too.
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"nothing wrong", [](SafetyFacts*) {}, kRobotDriving, "to its target"},
        {"arrived", [](SafetyFacts* f) { f->arrived = true; }, kRobotArrived,
         "within the arrival distance"},
        {"pause beats arrived",
         [](SafetyFacts* f) {
             f->arrived = true;
             f->waitingOnPurpose = true;
         },
         kRobotWaiting, "pause at a waypoint"},
        {"no target", [](SafetyFacts* f) { f->hasTarget = false; }, kRobotWaiting, "no target"},
        {"no progress", [](SafetyFacts* f) { f->noProgress = true; }, kRobotHalted, "no progress"},
        {"battery beats no progress",
         [](SafetyFacts* f) {
             f->noProgress = true;
             f->batteryLow = true;
         },
         kRobotHalted, "battery low"},
        {"stale tracking beats battery",
         [](SafetyFacts* f) {
             f->batteryLow = true;
             f->trackingStale = true;
         },
         kRobotHalted, "tracking stale"},
        {"requested binding beats stale tracking",
         [](SafetyFacts* f) {
             f->trackingStale = true;
             f->bindingRequested = true;
         },
         kRobotBinding, "binding asked for"},
        {"suspect names the fault",
         [](SafetyFacts* f) {
             // Both facts lead to kRobotBinding; only the reason shows that the suspect outranks
             // the request.
             f->bindingRequested = true;
             f->suspect = BindingFault::TurnsAgainst;
         },
         kRobotBinding, "blob turns against the wheels"},
        {"lost beats suspect",
         [](SafetyFacts* f) {
             f->suspect = BindingFault::Jumps;
             f->lost = true;
         },
         kRobotLost, "no blob follows it"},
        {"silent link beats everything",
         [](SafetyFacts* f) {
             // A requested binding and a pause are not part of this mix; the request is covered
             // indirectly, as it loses to a suspect, which loses to lost.
             f->lost = true;
             f->suspect = BindingFault::StandsStill;
             f->trackingStale = true;
             f->batteryLow = true;
             f->noProgress = true;
             f->arrived = true;
             f->linkSilent = true;
         },
         kRobotHalted, "link silent"},
    };
    for (const Case& c : cases) {
        SafetyFacts f = driving();
        c.set(&f);
        const SafetyState s = decideSafetyState(f);
        EXPECT_EQ(s.state, c.state) << c.name;
        EXPECT_EQ(stateReasonText(s), c.reason) << c.name;
        EXPECT_EQ(stateLetsRobotDrive(s), c.state == kRobotDriving) << c.name;
    }
}

// The first argument is the state before, the second the state now. The answer hangs on the
// reason, not on the state: silent and stuck are both kRobotHalted, yet leaving silence needs a
// stop even into stuck, while going from stuck to driving needs none.
TEST(SafetyStateDecide, StopFirstOnlyWhenTheLinkComesBack) {
    SafetyFacts f = driving();
    const SafetyState drive = decideSafetyState(f);
    f.linkSilent = true;
    const SafetyState silent = decideSafetyState(f);
    // The silence has to be cleared first, since it would outrank the missing progress and stuck
    // would equal silent.
    f.linkSilent = false;
    f.noProgress = true;
    const SafetyState stuck = decideSafetyState(f);
    EXPECT_TRUE(needsStopFirst(silent, drive));
    EXPECT_TRUE(needsStopFirst(silent, stuck));
    EXPECT_FALSE(needsStopFirst(silent, silent));
    EXPECT_FALSE(needsStopFirst(drive, silent));
    EXPECT_FALSE(needsStopFirst(stuck, drive));
}

// The comparison is strict, so 10 against 10 is not low while 9 is. A minimum of 0 turns the check
// off, as no percentage lies below it.
TEST(SafetyStateBattery, ZeroIsNoReadingNotALowBattery) {
    struct Case {
        unsigned int percent, minPercent;
        bool low;
    };
    const std::vector<Case> cases = {
        {0, 10, false},   {1, 10, true}, {9, 10, true},   {10, 10, false},
        {100, 10, false}, {5, 0, false}, {99, 100, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(batteryBelow(c.percent, c.minPercent), c.low)
            << c.percent << " % against " << c.minPercent << " %";
    }
}

// Readings at the given times (battery percent) against a stale time of 0.5 s.
TEST(SafetyStateLink, SilentAfterTheStaleTimeWithoutASignOfLife) {
    // The limit is inclusive and runs from the last nonzero reading: heard at 0.1 s, the link
    // still counts at 0.59 s and is silent at 0.6 s. A link never heard is measured from the start
    // time, hence silent at 0.5 s. In "comes back" the reading at 0.7 s restarts the count, so 1.1
    // s is only 0.4 s of silence.
    struct Step {
        double t;
        unsigned int battery;
        bool silent;
    };
    struct Case {
        std::string name;
        double staleS;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"answers throughout", 0.5, {{0.1, 80, false}, {0.7, 80, false}, {1.4, 79, false}}},
        {"falls silent",
         0.5,
         {{0.1, 80, false}, {0.3, 0, false}, {0.59, 0, false}, {0.6, 0, true}, {2.0, 0, true}}},
        {"comes back", 0.5, {{0.0, 80, false}, {0.6, 0, true}, {0.7, 80, false}, {1.1, 0, false}}},
        {"never heard", 0.5, {{0.2, 0, false}, {0.5, 0, true}}},
        {"stale time 0 never", 0.0, {{0.0, 80, false}, {10.0, 0, false}, {100.0, 0, false}}},
    };
    for (const Case& c : cases) {
        LinkWatch w;
        // The watch carries the last sign of life from step to step, so each case needs its own
        // and its steps must be in time order.
        startLinkWatch(&w, 0.0);
        for (const Step& s : c.steps) {
            EXPECT_EQ(linkSilentNow(&w, s.t, s.battery, c.staleS), s.silent)
                << c.name << " at " << s.t;
        }
    }
}

// Distances at the given times against a progress time of 10 s, from 300 px at 0 s.
TEST(SafetyStateProgress, DistanceMustShrinkByATenthInTime) {
    // Reaching 90 % of the reference distance makes that distance and time the new reference. In
    // "a tenth each time" 270 px at 9 s and 243 px at 18 s both do so; 240 px is still above 218.7
    // px, so the robot is stuck at 28 s, 10 s after the last reference. Moving away, as from 300
    // to 350 px, does not restart the time.
    struct Step {
        double t, dist;
        bool stuck;
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"closing in", {{5, 260, false}, {12, 230, false}, {20, 200, false}}},
        {"held against a wall", {{5, 300, false}, {9.99, 299, false}, {10.0, 299, true}}},
        {"short of a tenth", {{4, 275, false}, {9, 271, false}, {10, 271, true}}},
        {"a tenth each time",
         {{9, 270, false}, {18, 243, false}, {27.9, 240, false}, {28, 240, true}}},
        {"pushed away", {{3, 350, false}, {10, 350, true}}},
    };
    for (const Case& c : cases) {
        ProgressWatch w;
        startProgressWatch(&w, 0.0, 300.0);
        for (const Step& s : c.steps) {
            EXPECT_EQ(noProgressNow(&w, s.t, s.dist, 10.0), s.stuck) << c.name << " at " << s.t;
        }
    }
}

// Restarting at 9 s moves the limit from 10 s to 19 s; with the old reference the check at 18.9 s
// would already report no progress.
TEST(SafetyStateProgress, ANewTargetMeasuresAgain) {
    ProgressWatch w;
    startProgressWatch(&w, 0.0, 300.0);
    EXPECT_FALSE(noProgressNow(&w, 9.0, 300.0, 10.0));
    startProgressWatch(&w, 9.0, 400.0);
    EXPECT_FALSE(noProgressNow(&w, 18.9, 400.0, 10.0));
    EXPECT_TRUE(noProgressNow(&w, 19.0, 400.0, 10.0));
}

TEST(SafetyStateText, EveryStateHasItsWord) {
    const std::vector<std::pair<RobotState, std::string>> words = {
        {kRobotDriving, "driving"}, {kRobotArrived, "arrived"}, {kRobotWaiting, "waiting"},
        {kRobotHalted, "halted"},   {kRobotBinding, "binding"}, {kRobotLost, "lost"},
    };
    // The counts must start at zero, because countState adds to what is there.
    StateCounts counts{};
    for (const auto& w : words) {
        EXPECT_EQ(robotStateName(w.first), w.second);
        countState(&counts, {w.first, StateReason::ToTarget, BindingFault::None});
    }
    // A second halted entry with another reason lands in the same count: halted becomes 2 while
    // lost stays at 1.
    countState(&counts, {kRobotHalted, StateReason::NoProgress, BindingFault::None});
    EXPECT_EQ(counts.byState[kRobotHalted], 2);
    EXPECT_EQ(counts.byState[kRobotLost], 1);
}

}  // namespace
