// posctl's command line and its CSV trace, on the real program. --help and unknown arguments
// are answered before anything else happens. With --trace, a run against a real arena-sim (on
// the tracker port 3000) leaves a complete "logFile.csv" in posctl's working directory however
// the run ends: every line well formed, the last one ended, and the control cycle the operator
// saw last in the status block among them. Without --trace there is no file.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ChildProgram.h"

namespace {

constexpr const char* kTraceHeader =
    "id,robX,robY,robTheta,targetX,targetY,targetDist,rotToTarget,l,r,halted\n";

// The fields of one trace line, blanks around them dropped.
std::vector<std::string> fieldsOf(const std::string& row) {
    std::vector<std::string> fields;
    std::istringstream in(row);
    for (std::string f; std::getline(in, f, ',');) {
        const size_t first = f.find_first_not_of(' ');
        fields.push_back(first == std::string::npos ? "" : f.substr(first));
    }
    return fields;
}

// A line as the controller writes it for slot 0: eleven numbers, the two speeds always signed,
// the halted mark 0 or 1.
bool wellFormedTraceLine(const std::string& row) {
    const std::vector<std::string> f = fieldsOf(row);
    if (f.size() != 11 || f[0] != "0" || f[8].empty() || f[9].empty() ||
        (f[8][0] != '+' && f[8][0] != '-') || (f[9][0] != '+' && f[9][0] != '-') ||
        (f[10] != "0" && f[10] != "1")) {
        return false;
    }
    for (const std::string& field : f) {
        char* end = nullptr;
        std::strtod(field.c_str(), &end);
        if (field.empty() || *end != '\0') {
            return false;
        }
    }
    return true;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(PosctlCommandLine, HelpAndUnknownArgumentsAreAnsweredBeforeTheRun) {
    struct Case {
        const char* legend;
        std::vector<std::string> args;
        int status;
        bool usageOnStdout;  // else on stderr, with nothing on stdout
    };
    const Case cases[] = {
        {"--help", {"--help"}, 0, true},
        {"a short option that is not one", {"-h"}, 2, false},
        {"an unknown word after --trace", {"--trace", "now"}, 2, false},
        {"--help does not excuse an unknown argument", {"--help", "--verbose"}, 2, false},
        {"a bare word", {"trace"}, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        std::vector<std::string> argv = {POSCTL_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProgram p(argv);
        p.closeInput();
        ASSERT_EQ(p.waitExit(), c.status) << p.output() << p.errors();
        const std::string& usage = c.usageOnStdout ? p.output() : p.errors();
        const std::string& other = c.usageOnStdout ? p.errors() : p.output();
        EXPECT_NE(usage.find("Usage: posctl [--trace]"), std::string::npos);
        // What it does, its keys and its option.
        for (const char* text : {"Drives a two-wheeled robot", "  q ", "  space ", "  --trace "}) {
            EXPECT_NE(usage.find(text), std::string::npos) << text;
        }
        // Nothing else: no terminal sizing, no address prompt.
        EXPECT_EQ(other, "");
        EXPECT_EQ(usage.find("Insert the robot"), std::string::npos);
    }
    // The unknown argument is named.
    ChildProgram p({POSCTL_PATH, "--trace", "now"});
    p.closeInput();
    p.waitExit();
    EXPECT_EQ(p.errors().rfind("posctl: unknown argument 'now'\n", 0), 0u) << p.errors();
}

// How a run is ended.
enum class Ending { QKey, Sigterm, EndOfInput };

struct RunCase {
    const char* legend;
    bool trace;
    Ending ending;
    int status;  // expected exit status
};

void PrintTo(const RunCase& c, std::ostream* os) {
    *os << c.legend;
}

class PosctlTrace : public ::testing::TestWithParam<RunCase> {};

TEST_P(PosctlTrace, EveryCycleSeenIsOnTheDiskHoweverTheRunEnds) {
    const RunCase& c = GetParam();
    char dirTemplate[] = "/tmp/posctl-trace-XXXXXX";
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    const std::string tracePath = dir + "/logFile.csv";

    // One robot at (20 cm, 45 cm) = (106.7 px, 240 px), facing +x: the target (560, 240) lies
    // 453 px ahead, seconds of driving at 20..25 cm/s (107..133 px/s).
    ChildProgram arena({ARENA_SIM_PATH, "--tracker-port", "3000", "--link-port", "0", "--pose",
                        "20,45,0", "--seed", "5"});
    const std::string linkPort = arena.waitForNumberAfter("robot link on 127.0.0.1:");
    ASSERT_FALSE(linkPort.empty()) << arena.output() << arena.errors();

    ChildProgram::Options options;
    options.cwd = dir;
    options.env = {"ROBOT_LINK_PORT=" + linkPort};
    options.deadline = std::chrono::milliseconds(30000);
    std::vector<std::string> argv = {POSCTL_PATH};
    if (c.trace) {
        argv.push_back("--trace");
    }
    ChildProgram posctl(argv, options);
    ASSERT_TRUE(posctl.waitForText("address: ")) << posctl.output();
    posctl.write("1\n");
    ASSERT_TRUE(posctl.waitForText("target X for robot 1: ")) << posctl.output();
    posctl.write("560\n");
    ASSERT_TRUE(posctl.waitForText("target Y for robot 1: ")) << posctl.output();
    posctl.write("240\n");

    // Let a few status blocks of the drive go by, then note the distance in the last one.
    const std::string block = "Target: x= 560, y= 240, dist=";
    std::vector<std::string> dists;
    while (dists.size() < 20) {
        ASSERT_TRUE(posctl.waitForText("q=quit", posctl.output().size())) << posctl.output();
        const std::string& shown = posctl.output();
        dists.clear();
        for (size_t at = shown.find(block); at != std::string::npos;
             at = shown.find(block, at + 1)) {
            const size_t from = shown.find_first_not_of(' ', at + block.size());
            dists.push_back(shown.substr(from, shown.find(',', from) - from));
        }
    }
    const std::string lastDist = dists.back();

    switch (c.ending) {
        case Ending::QKey:
            posctl.write("q");
            break;
        case Ending::Sigterm:
            posctl.signal(SIGTERM);
            break;
        case Ending::EndOfInput:
            // Ends the run at the next prompt: on arrival, or 4 s after the answer.
            posctl.closeInput();
            break;
    }
    EXPECT_EQ(posctl.waitExit(), c.status) << posctl.output();

    if (!c.trace) {
        EXPECT_NE(::access(tracePath.c_str(), F_OK), 0) << "a trace without --trace";
    } else {
        const std::string trace = readFile(tracePath);
        ASSERT_EQ(trace.rfind(kTraceHeader, 0), 0u) << trace.substr(0, 200);
        // The lines as the controller writes them; a stream left in its buffer at exit would
        // lose the tail, cutting the file at a buffer boundary, mid-line.
        ASSERT_EQ(trace.back(), '\n');
        std::istringstream rows(trace.substr(std::string(kTraceHeader).size()));
        size_t count = 0;
        bool lastSeenIsThere = false;
        for (std::string row; std::getline(rows, row); ++count) {
            ASSERT_TRUE(wellFormedTraceLine(row)) << "line " << count + 2 << ": " << row;
            // targetX, targetY and targetDist as the status block showed them.
            const std::vector<std::string> f = fieldsOf(row);
            lastSeenIsThere |= f[4] == "560" && f[5] == "240" && f[6] == lastDist;
        }
        EXPECT_GE(count, 10u);
        EXPECT_TRUE(lastSeenIsThere) << "no line for the status block with dist=" << lastDist;
    }
    std::remove(tracePath.c_str());
    ::rmdir(dir.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    WaysOut, PosctlTrace,
    ::testing::Values(RunCase{"q", true, Ending::QKey, 0},
                      // Re-raised after the shutdown, so the shell sees the signal.
                      RunCase{"SIGTERM", true, Ending::Sigterm, 128 + SIGTERM},
                      RunCase{"end of input", true, Ending::EndOfInput, 0},
                      RunCase{"no --trace, q", false, Ending::QKey, 0}),
    [](const ::testing::TestParamInfo<RunCase>& info) {
        std::string name;
        for (const char* p = info.param.legend; *p != '\0'; ++p) {
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        }
        return name;
    });

}  // namespace
