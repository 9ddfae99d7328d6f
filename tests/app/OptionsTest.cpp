// posctl's options in-process: tables of good argument vectors (each with what changes from the
// defaults; everything else must stay at its default) and of bad ones (each with its one error
// line), the --config file (the documented example, precedence, bad settings), --help, and the
// look-up of the tracker's host.
#include "app/Options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

// What one call to parseOptions produced. The tests read text as the error line after kBad and as
// the help after kHelp; after kRun it serves as the message printed when a check fails.
struct Parsed {
    OptionsOutcome outcome;
    Options options;
    std::string text;
};

Parsed parse(const std::vector<std::string>& args) {
    // A program's first argument is its own name, so the options start at index 1. The vector
    // stores bare pointers into args, which therefore has to outlive the call below; args is the
    // caller's and does.
    std::vector<const char*> argv = {"posctl"};
    for (const std::string& a : args) {
        argv.push_back(a.c_str());
    }
    Parsed p;
    // The parser gets an Options that still holds its defaults, so a field no argument touches can
    // be compared with a fresh Options{}.
    p.outcome = parseOptions(static_cast<int>(argv.size()), argv.data(), &p.options, &p.text);
    return p;
}

// Compares field by field, so a failure names the field that differs. The checks are EXPECT, not
// ASSERT: one wrong field does not hide the others.
void expectSame(const Options& got, const Options& want) {
    EXPECT_EQ(got.robotCount, want.robotCount);
    EXPECT_EQ(got.addresses, want.addresses);
    EXPECT_EQ(got.missionPath, want.missionPath);
    EXPECT_EQ(got.loop, want.loop);
    EXPECT_EQ(got.imageWidth, want.imageWidth);
    EXPECT_EQ(got.imageHeight, want.imageHeight);
    // Exact comparison of fractions works here because the values used, such as 55, 30.5 and 40,
    // have exact binary forms.
    EXPECT_EQ(got.arrivalPx, want.arrivalPx);
    EXPECT_EQ(got.trackerHost, want.trackerHost);
    EXPECT_EQ(got.trackerPort, want.trackerPort);
    EXPECT_EQ(got.trace, want.trace);
    EXPECT_EQ(got.traceFile, want.traceFile);
    EXPECT_EQ(got.staleMs, want.staleMs);
    EXPECT_EQ(got.viewPort, want.viewPort);
    EXPECT_EQ(got.viewBind, want.viewBind);
    EXPECT_EQ(got.batteryMinPercent, want.batteryMinPercent);
    EXPECT_EQ(got.progressS, want.progressS);
    EXPECT_EQ(got.eventsPath, want.eventsPath);
    EXPECT_EQ(got.realtimePriority, want.realtimePriority);
}

// The defaults with one change.
Options with(const std::function<void(Options&)>& change) {
    // The unchanged fields come from Options itself, the same source the parser starts from. A
    // changed default moves both sides of a comparison, which is why DefaultsAreWhatTheHelpSays
    // spells the values out.
    Options o;
    change(o);
    return o;
}

// "1,2,...,n".
std::string addresses(int n) {
    // The separator goes before each number but the first, so addresses(3) gives "1,2,3" with no
    // trailing comma. The tests call it with 100 and 101 to stand on both sides of the limit on
    // addresses.
    std::string list;
    for (int a = 1; a <= n; ++a) {
        list += (a > 1 ? "," : "") + std::to_string(a);
    }
    return list;
}

// Literal values on purpose: the tables below compare with Options{} and would follow a changed
// default, for example staleMs going from 500 to 400, without failing. Change a default here and
// in HelpListsEveryOptionWithItsDefault together.
TEST(Options, DefaultsAreWhatTheHelpSays) {
    const Parsed p = parse({});
    ASSERT_EQ(p.outcome, OptionsOutcome::kRun) << p.text;
    const Options& o = p.options;
    EXPECT_EQ(o.robotCount, 1);
    EXPECT_TRUE(o.addresses.empty());
    EXPECT_EQ(o.missionPath, "");
    EXPECT_FALSE(o.loop);
    EXPECT_EQ(o.imageWidth, 640);
    EXPECT_EQ(o.imageHeight, 480);
    EXPECT_EQ(o.arrivalPx, 55.0);
    EXPECT_EQ(o.trackerHost, "127.0.0.1");
    EXPECT_EQ(o.trackerPort, 3000);
    EXPECT_FALSE(o.trace);
    EXPECT_EQ(o.traceFile, "logFile.csv");
    EXPECT_EQ(o.staleMs, 500);
    // Port 0 means that the view is off. The value stays free for that because --view 0 is
    // refused: a port has to be in 1..65535.
    EXPECT_EQ(o.viewPort, 0);
    EXPECT_EQ(o.viewBind, "127.0.0.1");
    EXPECT_EQ(o.batteryMinPercent, 10);
    EXPECT_EQ(o.progressS, 10.0);
    EXPECT_EQ(o.eventsPath, "");
}

TEST(Options, GoodArgumentsSetWhatTheyName) {
    struct Case {
        const char* legend;
        std::vector<std::string> args;
        // The whole expected result, not just the changed fields, so an option that also disturbs
        // another compared field is caught.
        Options want;
    };
    // Both spellings of a value are covered, "--robots 3" and "--robots=100". Rows at the top of a
    // range, such as 100 robots and priority 99, have partners one step beyond it in
    // BadArgumentsGetOneLine.
    const Case cases[] = {
        {"--robots", {"--robots", "3"}, with([](Options& o) { o.robotCount = 3; })},
        {"--robots at its top", {"--robots=100"}, with([](Options& o) { o.robotCount = 100; })},
        {"--address with 100 addresses", {"--address", addresses(100)}, with([](Options& o) {
             // Without --robots the count follows from the list: 100 addresses make 100 robots,
             // the largest fleet accepted.
             o.robotCount = 100;
             for (int a = 1; a <= 100; ++a) {
                 o.addresses.push_back(a);
             }
         })},
        {"--address, comma-separated", {"--address", "4,5,6"}, with([](Options& o) {
             o.robotCount = 3;
             o.addresses = {4, 5, 6};
         })},
        {"--address repeated adds to the list",
         {"--address", "9", "--address", "2"},
         with([](Options& o) {
             // The second --address appends instead of replacing, and the order typed is kept: 9
             // then 2, not sorted. Most other options refuse to be repeated, as the --robots row
             // of the bad table shows.
             o.robotCount = 2;
             o.addresses = {9, 2};
         })},
        {"--address and --robots that agree",
         {"--robots", "2", "--address", "1,2"},
         with([](Options& o) {
             // Giving both options is allowed as long as the count equals the length of the list,
             // here 2 and 2. A count of 3 with the same list is an error.
             o.robotCount = 2;
             o.addresses = {1, 2};
         })},
        {"--mission with --loop", {"--mission", "square.txt", "--loop"}, with([](Options& o) {
             o.missionPath = "square.txt";
             o.loop = true;
         })},
        {"--image", {"--image", "1280x720"}, with([](Options& o) {
             o.imageWidth = 1280;
             o.imageHeight = 720;
         })},
        {"--image with a capital X", {"--image", "800X600"}, with([](Options& o) {
             o.imageWidth = 800;
             o.imageHeight = 600;
         })},
        {"--arrival, a fraction", {"--arrival", "30.5"}, with([](Options& o) {
             o.arrivalPx = 30.5;
         })},
        {"--tracker, a dotted address", {"--tracker", "10.0.0.7:4001"}, with([](Options& o) {
             o.trackerHost = "10.0.0.7";
             o.trackerPort = 4001;
         })},
        {"--tracker, a host name is kept for the look-up",
         {"--tracker", "camera-pc:3000"},
         with([](Options& o) { o.trackerHost = "camera-pc"; })},
        {"--trace", {"--trace"}, with([](Options& o) { o.trace = true; })},
        {"--trace-file implies --trace", {"--trace-file", "run 1.csv"}, with([](Options& o) {
             // Naming a trace file is enough to turn tracing on; both fields change although
             // --trace was not given. The blank in the name survives because it is inside a single
             // argument.
             o.trace = true;
             o.traceFile = "run 1.csv";
         })},
        {"--stale-ms 0 keeps the last speeds", {"--stale-ms", "0"}, with([](Options& o) {
             o.staleMs = 0;
         })},
        {"--view without a port", {"--view"}, with([](Options& o) { o.viewPort = 8765; })},
        {"--view with a port", {"--view", "9000"}, with([](Options& o) { o.viewPort = 9000; })},
        {"--view=PORT", {"--view=9001"}, with([](Options& o) { o.viewPort = 9001; })},
        {"--view followed by another option", {"--view", "--trace"}, with([](Options& o) {
             // The port after --view is optional, so the parser must decide whether the next
             // argument belongs to it. "--trace" is left as an option of its own and the port
             // falls back to 8765; a bare word such as "now" is taken as a port and refused.
             o.viewPort = 8765;
             o.trace = true;
         })},
        {"--view-bind", {"--view-bind", "0.0.0.0"}, with([](Options& o) {
             o.viewBind = "0.0.0.0";
         })},
        {"--view-new-token", {"--view", "--view-new-token"}, with([](Options& o) {
             o.viewPort = 8765;
             o.viewNewToken = true;
         })},
        {"--battery-min 0", {"--battery-min", "0"}, with([](Options& o) {
             o.batteryMinPercent = 0;
         })},
        {"--progress-s, a fraction", {"--progress-s", "2.5"}, with([](Options& o) {
             o.progressS = 2.5;
         })},
        {"--events", {"--events", "e.jsonl"}, with([](Options& o) { o.eventsPath = "e.jsonl"; })},
        {"--realtime 99", {"--realtime", "99"}, with([](Options& o) { o.realtimePriority = 99; })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        const Parsed p = parse(c.args);
        // ASSERT leaves the test at the first row that does not parse, since comparing fields
        // after a refused parse would only add noise. The later rows are then not run.
        ASSERT_EQ(p.outcome, OptionsOutcome::kRun) << p.text;
        expectSame(p.options, c.want);
    }
}

// The complete line is compared, so the wording of each message is part of what is fixed here:
// rewording one in the parser means changing its row. Options are not looked at after a refusal.
TEST(Options, BadArgumentsGetOneLine) {
    struct Case {
        const char* legend;
        // Rows with --help first show that the remaining arguments are still checked: "--help
        // --robots 0" ends in the range error, not in the help.
        std::vector<std::string> args;
        // Numeric messages separate two mistakes. Text that is not a number is quoted, as in '1.5'
        // is not a whole number; a number outside the range appears bare, as in 0 is not in
        // 1..100.
        const char* line;  // after "posctl: ", before "; see posctl --help"
    };
    const Case cases[] = {
        {"an unknown option", {"--frob"}, "unknown argument '--frob'"},
        {"a bare word", {"trace"}, "unknown argument 'trace'"},
        {"a word after a flag", {"--trace", "now"}, "unknown argument 'now'"},
        {"a short option", {"-h"}, "unknown argument '-h'"},
        {"--help does not excuse an unknown argument",
         {"--help", "--verbose"},
         "unknown argument '--verbose'"},
        {"--help does not excuse a bad value",
         {"--help", "--robots", "0"},
         "--robots: 0 is not in 1..100"},
        {"a missing value", {"--robots"}, "--robots: the value is missing"},
        {"an option given twice",
         {"--robots", "1", "--robots", "2"},
         "--robots: given more than once"},
        {"--robots 0", {"--robots", "0"}, "--robots: 0 is not in 1..100"},
        {"--robots 101", {"--robots", "101"}, "--robots: 101 is not in 1..100"},
        {"--robots, a fraction", {"--robots", "1.5"}, "--robots: '1.5' is not a whole number"},
        {"--robots, beyond any integer",
         {"--robots", "99999999999999999999"},
         "--robots: 99999999999999999999 is not in 1..100"},
        {"--robots, blanks around", {"--robots", " 2"}, "--robots: ' 2' is not a whole number"},
        {"--robots, control bytes are escaped",
         {"--robots", "\x1b[31m"},
         "--robots: '\\x1b[31m' is not a whole number"},
        {"--address 0", {"--address", "0"}, "--address: 0 is not in 1..2147483647"},
        {"--address, a negative one",
         {"--address", "3,-1"},
         "--address: -1 is not in 1..2147483647"},
        {"--address, a word", {"--address", "1,two"}, "--address: 'two' is not a whole number"},
        {"--address, a repeat", {"--address", "1,2,1"}, "--address: 1 is given twice"},
        {"--address, a repeat across two options",
         {"--address", "7", "--address", "7"},
         "--address: 7 is given twice"},
        {"--address with 101 addresses",
         {"--address", addresses(101)},
         "--address: 101 addresses, at most 100"},
        {"--address and --robots that disagree",
         {"--address", "1,2", "--robots", "3"},
         "--robots: 3 does not match the 2 address(es) of --address"},
        {"--loop without a mission", {"--loop"}, "--loop: repeats a mission; give --mission FILE"},
        {"--mission, an empty name", {"--mission", ""}, "--mission: the file name is empty"},
        {"--image without the x",
         {"--image", "640"},
         "--image: '640' is not WxH (for example 640x480)"},
        {"--image, width 0", {"--image", "0x480"}, "--image: width 0 is not in 1..10000"},
        {"--image, a height beyond the bound",
         {"--image", "640x10001"},
         "--image: height 10001 is not in 1..10000"},
        {"--image, a fractional width",
         {"--image", "640.5x480"},
         "--image: width '640.5' is not a whole number"},
        {"--image, two x",
         {"--image", "640x480x3"},
         "--image: height '480x3' is not a whole number"},
        {"--arrival, not a number", {"--arrival", "far"}, "--arrival: 'far' is not a number"},
        {"--arrival, infinite", {"--arrival", "inf"}, "--arrival: 'inf' is not a finite number"},
        {"--arrival, NaN", {"--arrival", "nan"}, "--arrival: 'nan' is not a finite number"},
        {"--arrival, beyond double",
         {"--arrival", "1e999"},
         "--arrival: '1e999' is not a finite number"},
        {"--arrival, hexadecimal", {"--arrival", "0x37"}, "--arrival: '0x37' is not a number"},
        {"--arrival below 1 px", {"--arrival", "0.5"}, "--arrival: 0.5 is not in 1..1000"},
        {"--arrival, trailing text", {"--arrival", "55px"}, "--arrival: '55px' is not a number"},
        {"--tracker without a port",
         {"--tracker", "camera-pc"},
         "--tracker: 'camera-pc' is not HOST:PORT (for example 127.0.0.1:3000)"},
        {"--tracker without a host",
         {"--tracker", ":3000"},
         "--tracker: ':3000' is not HOST:PORT (for example 127.0.0.1:3000)"},
        {"--tracker, port 0", {"--tracker", "127.0.0.1:0"}, "--tracker: port 0 is not in 1..65535"},
        {"--tracker, port beyond 65535",
         {"--tracker", "127.0.0.1:65536"},
         "--tracker: port 65536 is not in 1..65535"},
        {"--tracker, an empty port",
         {"--tracker", "127.0.0.1:"},
         "--tracker: port '' is not a whole number"},
        {"--trace-file, an empty name",
         {"--trace-file", ""},
         "--trace-file: the file name is empty"},
        {"--stale-ms, negative", {"--stale-ms", "-1"}, "--stale-ms: -1 is not in 0..60000"},
        {"--stale-ms, a fraction",
         {"--stale-ms", "0.5"},
         "--stale-ms: '0.5' is not a whole number"},
        {"--view, port 0", {"--view", "0"}, "--view: port 0 is not in 1..65535"},
        {"--view, a word", {"--view", "now"}, "--view: port 'now' is not a whole number"},
        {"--view-bind, a host name",
         {"--view-bind", "localhost"},
         "--view-bind: 'localhost' is not a dotted IPv4 address"},
        {"--battery-min over 100", {"--battery-min", "101"}, "--battery-min: 101 is not in 0..100"},
        {"--realtime over 99", {"--realtime", "100"}, "--realtime: 100 is not in 0..99"},
        {"--realtime below 0", {"--realtime", "-1"}, "--realtime: -1 is not in 0..99"},
        {"--progress-s 0", {"--progress-s", "0"}, "--progress-s: 0 is not in 1..3600"},
        {"--progress-s, NaN",
         {"--progress-s", "nan"},
         "--progress-s: 'nan' is not a finite number"},
        {"--events, an empty name", {"--events", ""}, "--events: the file name is empty"},
        {"--config, a file that is not there",
         {"--config", "/nonexistent/posctl.toml"},
         "--config: /nonexistent/posctl.toml was not readable (missing?)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        const Parsed p = parse(c.args);
        // EXPECT lets the comparison of the text run as well, so a wrong outcome is reported along
        // with what the parser said, and the remaining rows still run.
        EXPECT_EQ(p.outcome, OptionsOutcome::kBad);
        EXPECT_EQ(p.text, std::string("posctl: ") + c.line + "; see posctl --help");
    }
}

TEST(Options, HelpListsEveryOptionWithItsDefault) {
    const Parsed p = parse({"--help"});
    ASSERT_EQ(p.outcome, OptionsOutcome::kHelp);
    struct Case {
        // Long enough to match one option alone: "--trace " ends in a blank so that it cannot
        // match "--trace-file".
        const char* option;
        // A fragment, not the full description. "(default none" for --mission leaves the
        // parenthesis open because more text may follow inside it.
        const char* shown;  // as the help shows the default
    };
    const Case cases[] = {
        {"--robots N", "(default 1)"},
        {"--mission FILE", "(default none"},
        {"--loop", "(default off)"},
        {"--image WxH", "(default 640x480)"},
        {"--arrival PX", "(default 55)"},
        {"--tracker HOST:PORT", "(default 127.0.0.1:3000)"},
        {"--trace ", "(default off)"},
        {"--trace-file FILE", "(default logFile.csv)"},
        {"--stale-ms MS", "(default 500)"},
        {"--view [PORT]", "(default off)"},
        {"--view [PORT]", "8765 when none is given"},
        {"--view-bind ADDR", "(default 127.0.0.1)"},
        {"--view-new-token", "(default off)"},
        {"--battery-min PCT", "(default 10)"},
        {"--progress-s S", "(default 10)"},
        {"--events FILE", "(default none)"},
        {"--realtime PRIO", "(default 0: the normal scheduler)"},
        {"--config FILE", "(default none)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        // The two leading blanks are the indent of the option column, which keeps a mention of the
        // option inside another description from matching in most places.
        const std::size_t at = p.text.find(std::string("  ") + c.option);
        // Has to be fatal: with at equal to npos, the substr below would throw std::out_of_range.
        ASSERT_NE(at, std::string::npos) << p.text;
        // The option's own text runs to the next option's line.
        const std::size_t end = p.text.find("\n  --", at + 1);
        // For the last option end is npos; end - at is then still larger than what remains, and
        // substr stops at the end of the text. Cutting here keeps a neighbour's "(default off)"
        // from satisfying this option's check.
        const std::string own = p.text.substr(at, end - at);
        EXPECT_NE(own.find(c.shown), std::string::npos) << own;
    }
    EXPECT_NE(p.text.find("  --address A[,B...]"), std::string::npos);
    EXPECT_NE(p.text.find("0 never halts"), std::string::npos) << "what --stale-ms 0 does";
    // The blanks around q and space tie the match to the key column; a bare "q" would be found
    // inside ordinary words.
    for (const char* key : {"  q ", "  space "}) {
        EXPECT_NE(p.text.find(key), std::string::npos) << key;
    }
}

// A configuration file in a temporary directory.
class ConfigFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array, not a pointer to a literal, because mkdtemp replaces the six X
        // characters in place with the unique suffix.
        char dir[] = "/tmp/posctl-config-XXXXXX";
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on without
        // its directory.
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/posctl.toml";
    }
    void TearDown() override {
        // The file goes first because rmdir removes only an empty directory. A test that never
        // called write has no file; remove then fails, its result is ignored and the directory is
        // still removed.
        std::remove(path_.c_str());
        rmdir(dir_.c_str());
    }
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // parse opens the file. Opening truncates, so each case replaces the one before it.
    void write(const std::string& text) { std::ofstream(path_) << text; }

    std::string dir_, path_;
};

// The example the README shows sets every option it names, each as the command line would.
TEST_F(ConfigFile, TheDocumentedExampleSetsWhatItSays) {
    // POSCTL_SOURCE_DIR must be defined by the build as a string literal, since it is joined to
    // the path by literal concatenation. The test reads the real example, so editing that file
    // means updating the values below.
    const Parsed p = parse({"--config", POSCTL_SOURCE_DIR "/docs/posctl-example.toml"});
    ASSERT_EQ(p.outcome, OptionsOutcome::kRun) << p.text;
    expectSame(p.options, with([](Options& o) {
                   o.robotCount = 3;
                   o.addresses = {1, 2, 3};
                   // The path is expected exactly as given, not rewritten relative to the
                   // directory of the configuration file.
                   o.missionPath = "docs/example.mission";
                   o.trace = true;
                   o.traceFile = "run-1.csv";
                   o.viewPort = 8765;
                   o.eventsPath = "run-1.events.jsonl";
               }));
}

TEST_F(ConfigFile, SettingsAreCheckedAndTheCommandLineWins) {
    struct Case {
        const char* legend;
        const char* file;
        std::vector<std::string> args;  // after --config FILE
        const char* line;               // the error line, or nullptr when the parse succeeds
        // Read only when line is nullptr; the rows that expect an error carry a plain Options{} to
        // fill the place.
        Options want;
    };
    // Settings are the option names without the dashes, and a refused value gives the same message
    // as on the command line. The last row keeps files from chaining: a file cannot name a further
    // one through config.
    const Case cases[] = {
        {"INI style, no quotes",
         "robots=2\ntracker=10.1.1.1:3001\nview=true\n",
         {},
         nullptr,
         with([](Options& o) {
             o.robotCount = 2;
             o.trackerHost = "10.1.1.1";
             o.trackerPort = 3001;
             // A flag set to true acts like --view without a port, hence 8765.
             o.viewPort = 8765;
         })},
        {"view = false leaves the view off", "view = false\n", {}, nullptr, Options{}},
        {"the command line wins over the file",
         "robots = 2\narrival = 40\n",
         {"--robots", "4"},
         nullptr,
         with([](Options& o) {
             // The two values for robots do not count as "given more than once": 4 from the
             // command line replaces 2 from the file. arrival, set only in the file, still takes
             // effect at 40.
             o.robotCount = 4;
             o.arrivalPx = 40.0;
         })},
        {"a bad value is refused as on the command line",
         "robots = 0\n",
         {},
         "--robots: 0 is not in 1..100",
         Options{}},
        {"an unknown setting",
         "frob = 1\n",
         {},
         "--config: INI was not able to parse frob",
         Options{}},
        {"a line that is not name = value",
         "robots 3\n",
         {},
         "--config: INI was not able to parse robots 3",
         Options{}},
        {"a section",
         "[posctl]\nrobots = 2\n",
         {},
         "--config: INI was not able to parse posctl.++",
         Options{}},
        {"a file naming another",
         "config = other.toml\n",
         {},
         "--config: config: This option is not allowed in a configuration file",
         Options{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        write(c.file);
        // The row's own arguments follow --config, so the file and the command line meet in a
        // single parse.
        std::vector<std::string> args = {"--config", path_};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Parsed p = parse(args);
        if (c.line == nullptr) {
            ASSERT_EQ(p.outcome, OptionsOutcome::kRun) << p.text;
            expectSame(p.options, c.want);
        } else {
            EXPECT_EQ(p.outcome, OptionsOutcome::kBad);
            EXPECT_EQ(p.text, std::string("posctl: ") + c.line + "; see posctl --help");
        }
    }
}

TEST(TrackerHost, DottedAddressesStayAndNamesAreLookedUp) {
    struct Case {
        const char* legend;
        const char* host;
        const char* address;  // nullptr: refused
        const char* error;    // the start of the line when refused
    };
    // The .invalid ending is reserved and never resolves, so that row needs no particular network.
    // The localhost row relies on the machine mapping the name to 127.0.0.1. "::1" is a
    // well-formed address, refused because the look-up is limited to IPv4.
    const Case cases[] = {
        {"a dotted address as it is", "10.0.0.7", "10.0.0.7", nullptr},
        {"localhost, from the hosts file", "localhost", "127.0.0.1", nullptr},
        {"a name that cannot exist", "no-such-host.invalid", nullptr,
         "posctl: --tracker: cannot resolve 'no-such-host.invalid': "},
        {"an IPv6 address: IPv4 only", "::1", nullptr, "posctl: --tracker: cannot resolve '::1': "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        // A marker value, so that the refused rows can prove the output is left untouched on
        // failure.
        std::string address = "unchanged", error;
        const bool ok = resolveTrackerHost(c.host, &address, &error);
        if (c.address != nullptr) {
            EXPECT_TRUE(ok) << error;
            EXPECT_EQ(address, c.address);
        } else {
            EXPECT_FALSE(ok);
            // rfind with position 0 matches only at the start, so this is a "starts with" test.
            // What follows the prefix is left open, and the next check just requires it to stay on
            // one line.
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
            EXPECT_EQ(error.find('\n'), std::string::npos);
            EXPECT_EQ(address, "unchanged");
        }
    }
}

}  // namespace
