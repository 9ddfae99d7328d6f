// posctl's command line and its CSV trace, on the real program. --help and bad usage are answered
// before anything else happens. With --trace, a run against a real arena-sim (on free ports,
// given to posctl with --tracker) leaves a complete "logFile.csv" in posctl's working directory
// however the run ends: every line well formed, the last one ended, and the control cycle the
// operator saw last in the status block among them; --trace-file writes the same to the file it
// names instead. Without either there is no file. A trace that cannot be created or written is
// shown in the status block and at exit, and fails the run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ChildProgram.h"
#include "tests/support/FileText.h"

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

TEST(PosctlCommandLine, HelpIsAnsweredBeforeTheRunWithEveryDefault) {
    ChildProgram p({POSCTL_PATH, "--help"});
    p.closeInput();
    ASSERT_EQ(p.waitExit(), 0) << p.errors();
    EXPECT_EQ(p.errors(), "");
    const std::string& help = p.output();
    // What it does, how it is called, its keys; no terminal sizing, no address prompt.
    for (const char* text : {"posctl drives two-wheeled robots", "Usage: posctl [OPTIONS]",
                             "Keys while it runs:", "  q ", "  space "}) {
        EXPECT_NE(help.find(text), std::string::npos) << text;
    }
    EXPECT_EQ(help.find("Insert the robot"), std::string::npos);
    EXPECT_EQ(help.find('\033'), std::string::npos);
    // Every option but --help and --address (a list, with no default) shows its default.
    std::istringstream lines(help);
    size_t options = 0;
    std::string option, own;
    auto check = [&] {
        if (!option.empty() && option != "--help" && option != "--address") {
            EXPECT_NE(own.find("(default "), std::string::npos) << option << ":" << own;
        }
    };
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("  --", 0) == 0) {
            check();
            option = line.substr(2, line.find(' ', 2) - 2);
            own = line;
            ++options;
        } else if (!option.empty() && line.rfind("    ", 0) == 0) {
            own += line;
        }
    }
    check();
    EXPECT_EQ(options, 19u) << help;
}

// Bad usage: one line on stderr, nothing on stdout, exit status 2, before anything starts (no
// terminal sizing, no prompt).
TEST(PosctlCommandLine, BadUsageGetsOneLineAndStatus2) {
    char dirTemplate[] = "/tmp/posctl-usage-XXXXXX";
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    const std::string mission = dir + "/m.txt";
    std::ofstream(mission) << "# robot 2 is not driven\n1,100,100\n2,200,200\n";
    struct Case {
        const char* legend;
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        {"an unknown word after --trace",
         {"--trace", "now"},
         "posctl: unknown argument 'now'; see posctl --help"},
        {"--help does not excuse an unknown argument",
         {"--help", "--verbose"},
         "posctl: unknown argument '--verbose'; see posctl --help"},
        {"a value out of range",
         {"--robots", "0"},
         "posctl: --robots: 0 is not in 1..100; see posctl --help"},
        {"a missing value",
         {"--tracker"},
         "posctl: --tracker: the value is missing; see posctl --help"},
        {"a mission that cannot be read",
         {"--mission", dir + "/none.txt"},
         dir + "/none.txt: cannot read: No such file or directory"},
        {"a mission for a robot not driven",
         {"--address", "1", "--mission", mission},
         mission + ":3: robot 2 is not being driven (driven: 1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        std::vector<std::string> argv = {POSCTL_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProgram p(argv);
        p.closeInput();
        EXPECT_EQ(p.waitExit(), 2);
        EXPECT_EQ(p.errors(), c.line + "\n");
        EXPECT_EQ(p.output(), "");
    }
    std::remove(mission.c_str());
    ::rmdir(dir.c_str());
}

// A real-time priority the system refuses ends the run at once, before any prompt or any robot:
// posctl as a user without the privilege (a copy of it in a folder that user may enter).
TEST(PosctlCommandLine, ARefusedRealtimePriorityEndsTheRunBeforeAnyPrompt) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to run posctl as a user without the privilege";
    }
    char dirTemplate[] = "/tmp/posctl-realtime-XXXXXX";
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    const std::string copy = dir + "/posctl";
    std::filesystem::copy_file(POSCTL_PATH, copy);
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
    ChildProgram p({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", copy,
                    "--address", "1", "--realtime", "20"});
    p.closeInput();
    EXPECT_EQ(p.waitExit(), 2) << p.errors();
    EXPECT_EQ(p.errors(),
              "posctl: --realtime: the scheduler refused real-time priority 20 (Operation not "
              "permitted): run posctl as root, give it CAP_SYS_NICE (setcap cap_sys_nice+ep), or "
              "raise the rtprio limit (/etc/security/limits.conf)\n");
    EXPECT_EQ(p.output(), "");
    std::remove(copy.c_str());
    ::rmdir(dir.c_str());
}

// How a run is ended.
enum class Ending { QKey, Sigterm, Sigquit, EndOfInput };

struct RunCase {
    const char* legend;
    bool trace;
    const char* traceFile;  // given with --trace-file (without --trace), or nullptr
    Ending ending;
    int status;  // expected exit status
};

void PrintTo(const RunCase& c, std::ostream* os) {
    *os << c.legend;
}

// A run of posctl against a real arena-sim: one robot at (20 cm, 45 cm) = (106.7 px, 240 px),
// facing +x, driven to the target (560, 240), 453 px ahead, seconds of driving at 20..25 cm/s
// (107..133 px/s). A few status blocks of the drive go by, then the run is ended.
struct DriveResult {
    int status = -1;
    std::string output, errors;
    std::string lastDist;  // the distance in the last status block before the end
};

// traceFile: given with --trace-file (without --trace), or nullptr.
void driveAndEnd(const std::string& dir, bool trace, const char* traceFile, Ending ending,
                 DriveResult* result) {
    // Free ports: posctl is told the tracker's with --tracker.
    ChildProgram arena({ARENA_SIM_PATH, "--tracker-port", "0", "--link-port", "0", "--pose",
                        "20,45,0", "--seed", "5"});
    const std::string trackerPort = arena.waitForNumberAfter("tracker on 127.0.0.1:");
    const std::string linkPort = arena.waitForNumberAfter("robot link on 127.0.0.1:");
    ASSERT_FALSE(trackerPort.empty() || linkPort.empty()) << arena.output() << arena.errors();

    ChildProgram::Options options;
    options.cwd = dir;
    options.env = {"ROBOT_LINK_PORT=" + linkPort};
    options.deadline = std::chrono::milliseconds(30000);
    std::vector<std::string> argv = {POSCTL_PATH, "--tracker", "127.0.0.1:" + trackerPort};
    if (traceFile != nullptr) {
        argv.insert(argv.end(), {"--trace-file", traceFile});
    } else if (trace) {
        argv.push_back("--trace");
    }
    ChildProgram posctl(argv, options);
    ASSERT_TRUE(posctl.waitForText("address: ")) << posctl.output();
    posctl.type("1\n");
    ASSERT_TRUE(posctl.waitForText("target X for robot 1: ")) << posctl.output();
    posctl.type("560\n");
    ASSERT_TRUE(posctl.waitForText("target Y for robot 1: ")) << posctl.output();
    posctl.type("240\n");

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
    result->lastDist = dists.back();

    switch (ending) {
        case Ending::QKey:
            posctl.type("q");
            break;
        case Ending::Sigterm:
            posctl.signal(SIGTERM);
            break;
        case Ending::Sigquit:
            posctl.signal(SIGQUIT);
            break;
        case Ending::EndOfInput:
            // Ends the run at the next prompt: on arrival, or 4 s after the answer.
            posctl.closeInput();
            break;
    }
    result->status = posctl.waitExit();
    result->output = posctl.output();
    result->errors = posctl.errors();
}

// A scratch working directory for posctl, removed with what is in it at the end.
class WorkDir {
  public:
    WorkDir() {
        char dirTemplate[] = "/tmp/posctl-trace-XXXXXX";
        if (::mkdtemp(dirTemplate) != nullptr) {
            path_ = dirTemplate;
        }
    }
    ~WorkDir() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

class PosctlTrace : public ::testing::TestWithParam<RunCase> {};

TEST_P(PosctlTrace, EveryCycleSeenIsOnTheDiskHoweverTheRunEnds) {
    const RunCase& c = GetParam();
    WorkDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string defaultPath = dir.path() + "/logFile.csv";
    const std::string tracePath =
        c.traceFile != nullptr ? dir.path() + "/" + c.traceFile : defaultPath;
    DriveResult run;
    ASSERT_NO_FATAL_FAILURE(driveAndEnd(dir.path(), c.trace, c.traceFile, c.ending, &run));
    EXPECT_EQ(run.status, c.status) << run.output << run.errors;
    EXPECT_EQ(run.errors, "");

    if (!c.trace || c.traceFile != nullptr) {
        EXPECT_NE(::access(defaultPath.c_str(), F_OK), 0) << "logFile.csv written all the same";
    }
    if (c.trace) {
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
            lastSeenIsThere |= f[4] == "560" && f[5] == "240" && f[6] == run.lastDist;
        }
        EXPECT_GE(count, 10u);
        EXPECT_TRUE(lastSeenIsThere) << "no line for the status block with dist=" << run.lastDist;
    }
}

INSTANTIATE_TEST_SUITE_P(
    WaysOut, PosctlTrace,
    ::testing::Values(RunCase{"q", true, nullptr, Ending::QKey, 0},
                      // Re-raised after the shutdown, so the shell sees the signal.
                      RunCase{"SIGTERM", true, nullptr, Ending::Sigterm, 128 + SIGTERM},
                      // Ctrl-\ as well: re-raised after the shutdown, without a core file.
                      RunCase{"SIGQUIT", true, nullptr, Ending::Sigquit, 128 + SIGQUIT},
                      RunCase{"end of input", true, nullptr, Ending::EndOfInput, 0},
                      RunCase{"--trace-file, q", true, "run 1.csv", Ending::QKey, 0},
                      RunCase{"no --trace, q", false, nullptr, Ending::QKey, 0}),
    [](const ::testing::TestParamInfo<RunCase>& info) {
        std::string name;
        for (const char* p = info.param.legend; *p != '\0'; ++p) {
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        }
        return name;
    });

// A trace that cannot be written (logFile.csv a link to /dev/full, the full disk) or created (a
// directory of that name): the status block says so in a line under its four, down to the last
// block drawn; at exit standard error names it with the lines lost, and a run that ends without
// a signal ends with status 1. SIGTERM still ends it as that signal.
TEST(PosctlTraceTrouble, IsShownInTheBlockAndAtExitAndFailsTheRun) {
    struct Case {
        const char* legend;
        bool directory;  // else a link to /dev/full
        Ending ending;
        int status;
        const char* notice;  // the block's fifth line, blanks at its end dropped
        const char* atExit;  // standard error, up to the line count
    };
    const Case cases[] = {
        {"full disk, q", false, Ending::QKey, 1,
         "trace: cannot write logFile.csv: No space left on device; the trace stops here",
         "posctl: the trace is incomplete: cannot write logFile.csv: No space left on device; "},
        {"full disk, end of input", false, Ending::EndOfInput, 1,
         "trace: cannot write logFile.csv: No space left on device; the trace stops here",
         "posctl: the trace is incomplete: cannot write logFile.csv: No space left on device; "},
        {"full disk, SIGTERM", false, Ending::Sigterm, 128 + SIGTERM,
         "trace: cannot write logFile.csv: No space left on device; the trace stops here",
         "posctl: the trace is incomplete: cannot write logFile.csv: No space left on device; "},
        {"a directory in the way, q", true, Ending::QKey, 1,
         "trace: cannot create logFile.csv: Is a directory; no trace is written",
         "posctl: no trace written: cannot create logFile.csv: Is a directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        WorkDir dir;
        ASSERT_FALSE(dir.path().empty());
        const std::string tracePath = dir.path() + "/logFile.csv";
        if (c.directory) {
            ASSERT_EQ(::mkdir(tracePath.c_str(), 0755), 0);
        } else {
            ASSERT_EQ(::symlink("/dev/full", tracePath.c_str()), 0);
        }
        DriveResult run;
        ASSERT_NO_FATAL_FAILURE(driveAndEnd(dir.path(), true, nullptr, c.ending, &run));
        EXPECT_EQ(run.status, c.status) << run.output << run.errors;

        // The last block drawn, and every one drawn while driving, ends with the notice.
        const std::string blockEnd = "q=quit, space=reinit\r\n";
        const size_t last = run.output.rfind(blockEnd);
        ASSERT_NE(last, std::string::npos) << run.output;
        const size_t noticeAt = last + blockEnd.size();
        const size_t noticeEnd = run.output.find("\r\n", noticeAt);
        ASSERT_NE(noticeEnd, std::string::npos) << run.output.substr(last);
        std::string notice = run.output.substr(noticeAt, noticeEnd - noticeAt);
        notice.erase(notice.find_last_not_of(' ') + 1);
        EXPECT_EQ(notice, c.notice);

        ASSERT_EQ(run.errors.rfind(c.atExit, 0), 0u) << run.errors;
        if (!c.directory) {
            // Every cycle of the drive was lost: at least one per block shown while driving.
            const std::string rest = run.errors.substr(std::strlen(c.atExit));
            EXPECT_GE(std::strtol(rest.c_str(), nullptr, 10), 10) << run.errors;
            EXPECT_EQ(rest.substr(rest.find(' ')), " lines lost\n");
        } else {
            EXPECT_EQ(run.errors, c.atExit);
        }
    }
}

}  // namespace
