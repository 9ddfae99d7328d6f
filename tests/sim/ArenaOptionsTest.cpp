// Tests of arena-sim's command line, read in process (the fault options land in the config as
// typed) and run as a program: every bad option (CLI11's own refusals, numbers that are not
// finite or out of their stated range, text forms that do not parse, a replay with bad
// options) ends it at once with exit status 2 and one line naming the option; --help shows
// every range; the highest rates still let a signal end the run; and a ground-truth file that
// cannot be written is reported when it fails and at exit, with how many lines were lost and
// exit status 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/ArenaConfig.h"
#include "sim/ArenaOptions.h"
#include "sim/TrackerRecording.h"
#include "tests/support/ChildProgram.h"
#include "tests/support/FileText.h"

namespace {

std::string tempPath(const std::string& name) {
    return scratchPath("arena_options_" + name);
}

// A replay that would be served if the options let it.
std::string recordingPath() {
    const std::string path = tempPath("replay.rec");
    std::ofstream out(path, std::ios::binary);
    out << kRecordingHeader << "1000 4\nabcd\n";
    return path;
}

// arena-sim with the given options, on free ports unless they name the ports.
std::vector<std::string> arenaSim(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {ARENA_SIM_PATH};
    for (const char* port : {"--tracker-port", "--link-port"}) {
        if (std::find(options.begin(), options.end(), port) == options.end()) {
            argv.insert(argv.end(), {port, "0"});
        }
    }
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
}

size_t lineCount(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Runs arena-sim with bad options and checks the refusal: status 2, nothing on standard output
// (no run began), one line on standard error that names what is wrong.
void expectRefused(const std::vector<std::string>& options, const std::string& fragment) {
    ChildProgram p(arenaSim(options));
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.waitExit(), 2);
    EXPECT_EQ(p.output(), "");
    EXPECT_EQ(lineCount(p.errors()), 1u) << p.errors();
    EXPECT_EQ(p.errors().rfind("arena-sim: ", 0), 0u) << p.errors();
    EXPECT_NE(p.errors().find(fragment), std::string::npos) << p.errors();
}

TEST(ArenaSimOptions, BadOptionsEndItAtOnceWithStatusTwoAndOneLine) {
    const std::string replay = recordingPath();
    struct Case {
        const char* legend;
        std::vector<std::string> options;
        const char* fragment;  // a piece of the one line
    } cases[] = {
        // Rates that hung it: billions of frames or pushes per physics step.
        {"a frame rate of 1e13", {"--frame-rate", "1e13"}, "--frame-rate 1e+13 is outside 1..1000"},
        {"a state rate of 1e13", {"--state-rate", "1e13"}, "--state-rate 1e+13 is outside"},
        {"an infinite arena", {"--arena-width", "inf"}, "--arena-width inf is outside 10..1000 cm"},
        {"an arena of NaN", {"--arena-height", "nan"}, "--arena-height nan is outside"},
        {"a duration of NaN", {"--duration", "nan"}, "--duration nan is outside"},
        {"a negative duration", {"--duration", "-1"}, "--duration -1 is outside"},
        // A replay reads its options as carefully as a simulated run.
        {"a replay for NaN seconds", {"--replay", replay, "--duration", "nan"}, "--duration nan"},
        {"a replay for -1 seconds", {"--replay", replay, "--duration", "-1"}, "--duration -1"},
        {"a replay on port 70000", {"--replay", replay, "--tracker-port", "70000"}, "70000"},
        // CLI11's own refusals end the same way.
        {"a word for a number", {"--frame-rate", "abc"}, "--frame-rate"},
        {"an unknown option", {"--no-such-option"}, "--no-such-option"},
        {"a stray argument", {"extra"}, "extra"},
        {"a count out of its range", {"--count", "0"}, "--count"},
        {"a line end that does not exist", {"--line-end", "lf"}, "--line-end"},
        {"--count beside --robots", {"--count", "2", "--robots", "1,2"}, "--count"},
        // Text forms and the checks of the whole.
        {"a pose of two numbers", {"--pose", "1,2"}, "--pose wants x,y,heading"},
        {"a pause without its end", {"--pause-stream", "5"}, "--pause-stream wants FROM-TO"},
        {"a pause that ends first", {"--pause-stream", "7-5"}, "--pause-stream 7-5"},
        {"hiding a robot that is not there", {"--hide", "9@1-2"}, "no robot 9"},
        {"hiding with no address", {"--hide", "@1-2"}, "--hide wants ADDRESS@FROM-TO"},
        {"a restart at 0", {"--restart-tracker-at", "0"}, "--restart-tracker-at 0"},
        {"a restart of NaN", {"--restart-tracker-at", "nan"}, "--restart-tracker-at nan"},
        {"a swap of one robot", {"--swap-ids", "1@5"}, "--swap-ids wants A,B@T"},
        {"a swap without its time", {"--swap-ids", "1,2"}, "--swap-ids wants A,B@T"},
        {"a swap at no time", {"--swap-ids", "1,2@"}, "--swap-ids wants A,B@T"},
        {"a swap at a word", {"--swap-ids", "1,2@soon"}, "--swap-ids wants A,B@T"},
        {"a swap of three robots", {"--count", "3", "--swap-ids", "1,2,3@5"}, "wants A,B@T"},
        {"a swap with no first address", {"--swap-ids", ",2@5"}, "--swap-ids wants A,B@T"},
        {"a swap of a robot with itself", {"--count", "2", "--swap-ids", "2,2@5"}, "two robots"},
        {"a swap with a robot not there", {"--count", "2", "--swap-ids", "1,9@5"}, "two robots"},
        {"a swap before the start", {"--count", "2", "--swap-ids", "1,2@-1"}, "--swap-ids 1,2@-1"},
        {"a swap at NaN", {"--count", "2", "--swap-ids", "1,2@nan"}, "--swap-ids 1,2@nan"},
        {"a swap that never comes", {"--count", "2", "--swap-ids", "1,2@inf"}, "1,2@inf"},
        {"a renumbering before the start", {"--renumber-at", "-1"}, "--renumber-at -1"},
        {"a renumbering at NaN", {"--renumber-at", "nan"}, "--renumber-at nan"},
        {"a renumbering at a word", {"--renumber-at", "soon"}, "--renumber-at"},
        {"ghosts at a word", {"--ghost", "many"}, "--ghost"},
        {"ghosts with no id left", {"--count", "100", "--ghost", "1"}, "no particle id is left"},
        {"a flag set to a word", {"--swap-on-contact=maybe"}, "--swap-on-contact"},
        {"the other flag set to a word", {"--merge-on-contact=maybe"}, "--merge-on-contact"},
        {"a silent link without a window", {"--link-silent", "1"}, "--link-silent wants"},
        {"a silent link with no address", {"--link-silent", "@1-2"}, "--link-silent wants"},
        {"a silent link that ends first", {"--link-silent", "1@7-5"}, "--link-silent 1@7-5"},
        {"a silent link of no robot", {"--link-silent", "9@1-2"}, "no robot 9"},
        {"two robots of one address", {"--robots", "1,1"}, "must differ"},
        {"robot address 0", {"--robots", "0"}, "reserved"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        expectRefused(c.options, c.fragment);
    }
    std::remove(replay.c_str());
}

// The config read from the options, or a failure naming the status readArenaOptions gave.
::testing::AssertionResult read(std::vector<std::string> options, ArenaConfig* c) {
    options.insert(options.begin(), "arena-sim");
    std::vector<char*> argv;
    for (std::string& o : options) {
        argv.push_back(o.data());
    }
    ArenaOptions out;
    const int status = readArenaOptions(static_cast<int>(argv.size()), argv.data(), &out);
    if (status != -1) {
        return ::testing::AssertionFailure() << "status " << status;
    }
    *c = out.config;
    return ::testing::AssertionSuccess();
}

TEST(ArenaSimOptions, TheFaultsOfIdentityAreReadAsTyped) {
    ArenaConfig c = defaultArenaConfig();
    ASSERT_TRUE(read({"--count", "3"}, &c));
    EXPECT_TRUE(c.swapIds.empty());
    EXPECT_TRUE(c.renumberAt.empty());
    EXPECT_TRUE(c.linkSilent.empty());
    EXPECT_FALSE(c.swapOnContact);
    EXPECT_FALSE(c.mergeOnContact);
    EXPECT_EQ(c.ghostRate, 0.0);

    ASSERT_TRUE(
        read({"--count", "3", "--swap-ids", "3,1@2.5", "--swap-ids", "1,2@0", "--ghost", "5",
              "--swap-on-contact", "--merge-on-contact", "--renumber-at", "4", "--renumber-at",
              "1.25", "--link-silent", "2@5-7.5", "--link-silent", "3@0-1"},
             &c));
    ASSERT_EQ(c.swapIds.size(), 2u);
    EXPECT_EQ(c.swapIds[0].a, 3);
    EXPECT_EQ(c.swapIds[0].b, 1);
    EXPECT_EQ(c.swapIds[0].at, 2.5);
    EXPECT_EQ(c.swapIds[1].a, 1);
    EXPECT_EQ(c.swapIds[1].b, 2);
    EXPECT_EQ(c.swapIds[1].at, 0.0);
    EXPECT_EQ(c.ghostRate, 5.0);
    EXPECT_TRUE(c.swapOnContact);
    EXPECT_TRUE(c.mergeOnContact);
    EXPECT_EQ(c.renumberAt, (std::vector<double>{4.0, 1.25}));
    ASSERT_EQ(c.linkSilent.size(), 2u);
    EXPECT_EQ(c.linkSilent[0].address, 2);
    EXPECT_EQ(c.linkSilent[0].window.from, 5.0);
    EXPECT_EQ(c.linkSilent[0].window.to, 7.5);
    EXPECT_EQ(c.linkSilent[1].address, 3);
    EXPECT_EQ(c.linkSilent[1].window.from, 0.0);
    EXPECT_EQ(c.linkSilent[1].window.to, 1.0);
}

// Prints v as the option would be typed: whole numbers without a point.
std::string typed(double v) {
    std::ostringstream out;
    out.precision(12);
    out << v;
    return out.str();
}

TEST(ArenaSimOptions, EveryNumberIsRefusedWhenNotFiniteOrOutOfItsRange) {
    for (const NumberRange& r : numberRanges(defaultArenaConfig())) {
        for (const std::string& value :
             {std::string("nan"), std::string("inf"), typed(r.lo - 1.0), typed(r.hi * 2.0 + 1.0)}) {
            SCOPED_TRACE(std::string(r.option) + " " + value);
            expectRefused({r.option, value}, r.option);
        }
    }
}

TEST(ArenaSimOptions, HelpShowsEveryRangeAndTheFaultWindowsWithTheirFormat) {
    ChildProgram p({ARENA_SIM_PATH, "--help"});
    EXPECT_EQ(p.waitExit(), 0);
    const std::string& help = p.output();
    for (const NumberRange& r : numberRanges(defaultArenaConfig())) {
        SCOPED_TRACE(r.option);
        const size_t at = help.find(std::string(r.option) + " ");
        ASSERT_NE(at, std::string::npos);
        // The range shows on the option's entry, which may wrap once after the option's name.
        const size_t end = help.find('\n', help.find('\n', at) + 1);
        EXPECT_NE(help.substr(at, end - at).find(rangeText(r.option)), std::string::npos)
            << help.substr(at, end - at);
    }
    for (const char* form :
         {"--pause-stream FROM-TO", "--hide ADDRESS@FROM-TO", "--restart-tracker-at T",
          "--swap-ids A,B@T", "--swap-on-contact", "--ghost RATE", "--merge-on-contact",
          "--renumber-at T", "--link-silent ADDRESS@FROM-TO"}) {
        EXPECT_NE(help.find(form), std::string::npos) << form;
    }
}

TEST(ArenaSimOptions, AtItsHighestRatesASignalStillEndsTheRun) {
    ChildProgram p(arenaSim({"--count", "100", "--frame-rate", "1000", "--state-rate", "1000",
                             "--sensor-rate", "1000"}));
    ASSERT_TRUE(p.waitForText("Ctrl-C ends the run")) << p.errors();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    p.signal(SIGINT);
    EXPECT_EQ(p.waitExit(), 0) << p.errors();
    EXPECT_NE(p.output().find("arena-sim: stopped after"), std::string::npos);
}

TEST(ArenaSimOptions, AGroundTruthThatCannotBeWrittenIsReportedTwiceAndFailsTheRun) {
    // 1 s at 30 frames per second with one robot: the header and 30 rows, all lost on a full
    // disk. The run itself goes on to its end.
    ChildProgram p(arenaSim({"--duration", "1", "--ground-truth", "/dev/full"}));
    EXPECT_EQ(p.waitExit(), 1);
    EXPECT_NE(p.output().find("arena-sim: stopped after 1.000 s, 30 frames"), std::string::npos)
        << p.output();
    const std::string& errors = p.errors();
    EXPECT_EQ(lineCount(errors), 2u) << errors;
    EXPECT_NE(errors.find("cannot write the ground truth to /dev/full (No space left on device)"),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find("the ground truth /dev/full lost 31 of its 31 lines"), std::string::npos)
        << errors;
}

}  // namespace
