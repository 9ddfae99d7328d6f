// The mission file and the progress model: a table of bad files (each with its one message), good
// files with the waypoints they give, the files that cannot be read, the check against the
// robots being driven, and the progress of a mission with worked numbers.
#include "app/Mission.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Waypoints in these tests are valid for x in 0..639 and y in 0..479. The expected messages below
// spell those bounds out, so changing either constant means changing the messages too.
constexpr int kWidth = 640;   // [px]
constexpr int kHeight = 480;  // [px]

// Folds both outcomes into one string, so a table row needs a single comparison: a bad file that
// is wrongly taken shows up as "(accepted)" against the message it should have given.
std::string parseError(const std::string& text, int width = kWidth, int height = kHeight) {
    Mission mission;
    std::string error;
    if (parseMissionText("m.txt", text, width, height, &mission, &error)) {
        return "(accepted)";
    }
    return error;
}

// Messages are compared whole, not by a fragment, so rewording one in the parser breaks its row
// here.
TEST(MissionFile, BadFilesNameTheLineAndWhatIsWrong) {
    struct Case {
        const char* legend;
        std::string text;
        const char* error;
    };
    std::string tooMany;
    for (int i = 0; i <= 10000; ++i) {
        tooMany += "1,10,20\n";
    }
    // Two rows depend on exact byte counts. The overlong line is 9 bytes of "1,10,20 #" plus 192
    // more, 201 in all, one past the limit. The zero byte row passes its length of 8 explicitly,
    // because a string built from the bare literal would end at the zero and lose the rest of the
    // line.
    const Case cases[] = {
        {"an empty file", "", "m.txt: no waypoints in it"},
        {"comments and blank lines only", "# nothing yet\n\n   \n\t# more\n",
         "m.txt: no waypoints in it"},
        {"two fields", "1,10\n", "m.txt:1: expected address,x,y[,wait_s], found 2 fields"},
        {"one field", "1\n", "m.txt:1: expected address,x,y[,wait_s], found 1 field"},
        {"five fields", "1,10,20,3,4\n", "m.txt:1: expected address,x,y[,wait_s], found 5 fields"},
        {"blanks instead of commas", "1 10 20\n",
         "m.txt:1: expected address,x,y[,wait_s], found 1 field"},
        {"an address that is a word", "one,10,20\n",
         "m.txt:1: address 'one' is not a whole number"},
        {"an address 0", "0,10,20\n", "m.txt:1: address 0 is not a robot address (1..2147483647)"},
        {"a negative address", "-3,10,20\n",
         "m.txt:1: address -3 is not a robot address (1..2147483647)"},
        {"an address beyond int", "99999999999,10,20\n",
         "m.txt:1: address 99999999999 is not a robot address (1..2147483647)"},
        {"two numbers in a field", "1 2,10,20\n", "m.txt:1: address '1 2' is not a whole number"},
        {"a fractional x", "1,10.5,20\n", "m.txt:1: x '10.5' is not a whole number"},
        {"an empty x", "1,,20\n", "m.txt:1: x '' is not a whole number"},
        {"x at the image's width", "1,640,20\n", "m.txt:1: x 640 is outside the image (0..639)"},
        {"a negative x", "1,-1,20\n", "m.txt:1: x -1 is outside the image (0..639)"},
        {"y at the image's height", "1,10,480\n", "m.txt:1: y 480 is outside the image (0..479)"},
        {"y in exponent form", "1,10,2e2\n", "m.txt:1: y '2e2' is not a whole number"},
        {"a wait that is a word", "1,10,20,soon\n", "m.txt:1: wait_s 'soon' is not a number"},
        {"an empty wait after a trailing comma", "1,10,20,\n",
         "m.txt:1: wait_s '' is not a number"},
        {"a NaN wait", "1,10,20,nan\n", "m.txt:1: wait_s 'nan' is not a finite number"},
        {"an infinite wait", "1,10,20,inf\n", "m.txt:1: wait_s 'inf' is not a finite number"},
        {"a negative wait", "1,10,20,-1\n", "m.txt:1: wait_s -1 is not in 0..3600"},
        {"a wait over an hour", "1,10,20,3600.5\n", "m.txt:1: wait_s 3600.5 is not in 0..3600"},
        {"the line counts comments, blank lines and good lines",
         "# square\n1,10,20\n\n   # next\n1,30,x\n", "m.txt:5: y 'x' is not a whole number"},
        {"Windows line ends count lines the same", "1,10,20\r\n1,2\r\n",
         "m.txt:2: expected address,x,y[,wait_s], found 2 fields"},
        {"the last line without a line end", "1,10,20\n1,10",
         "m.txt:2: expected address,x,y[,wait_s], found 2 fields"},
        {"a line over 200 bytes", "1,10,20 #" + std::string(192, 'c') + "\n",
         "m.txt:1: longer than 200 bytes"},
        {"control bytes are shown escaped", "1,\x1b]2;PWNED\x07,20\n",
         "m.txt:1: x '\\x1b]2;PWNED\\x07' is not a whole number"},
        {"a zero byte", std::string("1,1\0,20\n", 8), "m.txt:1: x '1\\x00' is not a whole number"},
        {"more than 10000 waypoints", tooMany, "m.txt:10001: more than 10000 waypoints"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        // Not an ASSERT, so one wrong row does not hide the rows after it; the trace above names
        // the row that failed.
        EXPECT_EQ(parseError(c.text), c.error);
    }
}

// The file's name is the user's and is shown escaped as well.
TEST(MissionFile, TheNameIsShownEscaped) {
    Mission mission;
    std::string error;
    EXPECT_FALSE(parseMissionText("m\x1b[2J.txt", "1,10\n", kWidth, kHeight, &mission, &error));
    // The doubled backslash stands for four printable characters, \x1b, where the name held a
    // single escape byte. Printed raw, that byte and the "[2J" after it would clear a terminal's
    // screen.
    EXPECT_EQ(error, "m\\x1b[2J.txt:1: expected address,x,y[,wait_s], found 2 fields");
}

TEST(MissionFile, TheImageSizeBoundsTheWaypoints) {
    // The same waypoint is tried against two heights: y 700 fits in 0..719, but at height 700 the
    // last row is 699, so it lies one pixel outside.
    EXPECT_EQ(parseError("1,1000,700\n", 1280, 720), "(accepted)");
    EXPECT_EQ(parseError("1,1000,700\n", 1280, 700),
              "m.txt:1: y 700 is outside the image (0..699)");
}

TEST(MissionFile, GoodFilesGiveEachRobotItsWaypointsInFileOrder) {
    Mission mission;
    std::string error;
    const std::string text =
        "# two robots on a square\n"
        "1,100,100\n"
        "  2 , 540 , 100 , 1.5   # blanks and a trailing comment\n"
        "\n"
        "1,540,100,0\n"
        "2,0,479,\t2\r\n"
        "1,639,0,3600";  // at the image's corners and the wait's bound, no line end
    ASSERT_TRUE(parseMissionText("m.txt", text, kWidth, kHeight, &mission, &error)) << error;
    EXPECT_EQ(mission.name, "m.txt");
    // Must be fatal: the loop below indexes mission.robots by the rows of want.
    ASSERT_EQ(mission.robots.size(), 2u);

    struct Want {
        int address, x, y;
        double waitS;
        int line;
    };
    // The outer index is the position in mission.robots. Robot 1 both appears first and has the
    // lower address, so this file does not tell order of appearance from numeric order.
    const std::vector<std::vector<Want>> want = {
        {{1, 100, 100, 0.0, 2}, {1, 540, 100, 0.0, 5}, {1, 639, 0, 3600.0, 7}},
        {{2, 540, 100, 1.5, 3}, {2, 0, 479, 2.0, 6}},
    };
    for (std::size_t r = 0; r < want.size(); ++r) {
        SCOPED_TRACE("robot " + std::to_string(r));
        const MissionRobot& robot = mission.robots[r];
        EXPECT_EQ(robot.address, want[r][0].address);
        ASSERT_EQ(robot.waypoints.size(), want[r].size());
        for (std::size_t i = 0; i < want[r].size(); ++i) {
            SCOPED_TRACE("waypoint " + std::to_string(i));
            EXPECT_EQ(robot.waypoints[i].x, want[r][i].x);
            EXPECT_EQ(robot.waypoints[i].y, want[r][i].y);
            // Exact comparison of doubles works here because 0, 1.5, 2 and 3600 all have exact
            // binary representations.
            EXPECT_EQ(robot.waypoints[i].waitS, want[r][i].waitS);
            EXPECT_EQ(robot.waypoints[i].line, want[r][i].line);
        }
    }
    // Compares addresses, not contents: find must return a pointer to the mission's own entry, not
    // to a copy.
    EXPECT_EQ(mission.find(2), &mission.robots[1]);
    EXPECT_EQ(mission.find(3), nullptr);

    // A line of exactly 200 bytes is taken.
    const std::string longest = "1,10,20 #" + std::string(191, 'c');
    // Ties the hand-counted 9 + 191 bytes to the parser's constant. The line end added in the next
    // check is not part of the 200, or the line would be refused.
    ASSERT_EQ(longest.size(), kMaxMissionLineBytes);
    EXPECT_EQ(parseError(longest + "\n"), "(accepted)");
}

// The example mission the README shows is a good one.
TEST(MissionFile, TheDocumentedExampleIsGood) {
    Mission mission;
    std::string error;
    // The source directory is a string literal joined to the path at compile time, so the test
    // finds the file from any working directory.
    ASSERT_TRUE(readMissionFile(POSCTL_SOURCE_DIR "/docs/example.mission", kWidth, kHeight,
                                &mission, &error))
        << error;
    EXPECT_EQ(mission.robots.size(), 3u);
    // The address check works in both directions, so this holds only while the example gives
    // waypoints to exactly robots 1, 2 and 3.
    EXPECT_TRUE(checkMissionAddresses(mission, {1, 2, 3}, &error)) << error;
}

// Gives each test a temporary directory of its own. Files made through file() are remembered and
// removed afterwards; one made any other way would keep the directory from being removed.
class MissionFileOnDisk : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array rather than a pointer to a literal, because mkdtemp replaces the X's in
        // place.
        char dir[] = "/tmp/posctl-mission-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override {
        for (const std::string& f : files_) {
            std::remove(f.c_str());
        }
        // Comes after the files are removed, since rmdir only takes an empty directory.
        rmdir(dir_.c_str());
    }
    std::string file(const std::string& name, const std::string& text) {
        const std::string path = dir_ + "/" + name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // it, so the contents can be read by the time the path is returned. Binary mode keeps the
        // line ends as given.
        std::ofstream(path, std::ios::binary) << text;
        files_.push_back(path);
        return path;
    }
    std::string readError(const std::string& path) {
        Mission mission;
        std::string error;
        return readMissionFile(path, kWidth, kHeight, &mission, &error) ? "(accepted)" : error;
    }

    std::string dir_;
    std::vector<std::string> files_;
};

TEST_F(MissionFileOnDisk, FilesThatCannotBeReadOrAreNotMissions) {
    const std::string good = file("good.txt", "3,10,20\n");
    const std::string bad = file("bad.txt", "3,10,20\n3,10\n");
    // Comments only, beyond the size bound: refused without reading it all.
    const std::string huge = file("huge.txt", std::string(5 << 20, '\n'));
    struct Case {
        const char* legend;
        std::string path;
        std::string error;
    };
    // /dev/zero never ends and never gives a line end, so reading has to stop on the line length
    // alone; a reader that first looked for the end of the line or file would hang here.
    const Case cases[] = {
        {"a good file", good, "(accepted)"},
        {"a bad line names the file as given", bad,
         bad + ":2: expected address,x,y[,wait_s], found 2 fields"},
        {"a file that is not there", dir_ + "/missing.txt",
         dir_ + "/missing.txt: cannot read: No such file or directory"},
        {"a directory", dir_, dir_ + ": cannot read: Is a directory"},
        {"bytes without a line end", "/dev/zero", "/dev/zero:1: longer than 200 bytes"},
        {"a file beyond 4 MB", huge, huge + ": larger than 4194304 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        EXPECT_EQ(readError(c.path), c.error);
    }
}

TEST(MissionAddresses, EveryAddressInTheFileIsDrivenAndEveryDrivenRobotHasWaypoints) {
    Mission mission;
    std::string error;
    ASSERT_TRUE(parseMissionText("m.txt", "# two\n1,10,20\n2,30,40\n2,50,60\n", kWidth, kHeight,
                                 &mission, &error));
    struct Case {
        const char* legend;
        std::vector<int> driven;
        const char* error;  // nullptr: accepted
    };
    // In the last row two things are wrong at once: robot 2 is not driven, and robots 3 to 12 have
    // no waypoints. The expected message shows that the file's robots are checked first.
    const Case cases[] = {
        {"the same robots", {1, 2}, nullptr},
        {"the same robots in another order", {2, 1}, nullptr},
        {"a robot of the file is not driven, named at its first line",
         {1},
         "m.txt:3: robot 2 is not being driven (driven: 1)"},
        {"a driven robot without waypoints",
         {1, 2, 7},
         "m.txt: robot 7 is driven but has no waypoints in it"},
        {"many driven robots are counted, not listed",
         {1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
         "m.txt:3: robot 2 is not being driven (11 robots are)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        // The string is shared by all rows, and an accepted row expects it empty, so a message
        // left from the row before would fail it.
        error.clear();
        EXPECT_EQ(checkMissionAddresses(mission, c.driven, &error), c.error == nullptr);
        EXPECT_EQ(error, c.error == nullptr ? "" : c.error);
    }
}

// ---- Progress ----

Mission missionOf(const std::string& text) {
    Mission mission;
    std::string error;
    EXPECT_TRUE(parseMissionText("m.txt", text, kWidth, kHeight, &mission, &error)) << error;
    return mission;
}

// Robot 1 drives (100,100) -> (400,100), then -> (400,400) with a 2 s wait; robot 2 has one
// waypoint and never reports a position. The clock starts at 100 s.
TEST(MissionProgress, FollowsEachRobotThroughItsWaypoints) {
    MissionProgress progress(missionOf("1,400,100\n1,400,400,2\n2,100,100\n"), false, 100.0);
    int x = 0, y = 0;
    ASSERT_TRUE(progress.currentTarget(1, &x, &y));
    EXPECT_EQ(x, 400);
    EXPECT_EQ(y, 100);

    progress.onPosition(1, 100.0, 100.0);  // the first leg starts here
    progress.onPosition(1, 101.0, 100.0);  // 1 px: noise, not path
    // The dropped 1 px step must leave the reference point at (100,100). Had it moved to
    // (101,100), this step would add 149 px and the total would be 249.
    progress.onPosition(1, 250.0, 100.0);  // 150 px from (100,100)
    progress.onPosition(1, 350.0, 100.0);  // 100 px more: 250 px
    EXPECT_DOUBLE_EQ(progress.robot(1)->pathPx, 250.0);

    progress.onArrived(1, 105.0);  // no wait: on to (400,400) at once
    // Kept for the rest of the test, which relies on it pointing at live state that later calls
    // update in place.
    const RobotProgress* p1 = progress.robot(1);
    EXPECT_EQ(p1->reached, 1);
    // The leg ends at the last reported position, (350,100), not at the waypoint (400,100);
    // measured to the waypoint it would be 300.
    EXPECT_DOUBLE_EQ(p1->straightPx, 250.0);  // (100,100) to (350,100)
    ASSERT_TRUE(progress.currentTarget(1, &x, &y));
    EXPECT_EQ(y, 400);

    progress.onPosition(1, 350.0, 300.0);  // 200 px: 450
    progress.onPosition(1, 380.0, 350.0);  // hypot(30, 50) = 58.31 px: 508.31
    progress.onArrived(1, 109.0);
    // The second leg: (350,100) to (380,350), hypot(30, 250) = 251.79 px; 501.79 in all.
    EXPECT_NEAR(p1->straightPx, 501.79, 0.01);
    EXPECT_NEAR(p1->pathPx, 508.31, 0.01);
    EXPECT_EQ(p1->reached, 2);
    EXPECT_TRUE(p1->waiting);
    // The arrival at 109 s plus the 2 s wait.
    EXPECT_DOUBLE_EQ(p1->waitUntil, 111.0);

    // While it waits it holds the waypoint, and arriving there again counts nothing.
    progress.update(110.9);
    progress.onArrived(1, 110.95);
    EXPECT_EQ(p1->reached, 2);
    ASSERT_TRUE(progress.currentTarget(1, &x, &y));
    EXPECT_EQ(y, 400);
    EXPECT_FALSE(progress.finished());

    // The wait ends at 111 s, whenever the update comes: robot 1 is done, robot 2 is not.
    progress.update(111.5);
    EXPECT_TRUE(p1->done);
    // The end is the scheduled 111.0, not the 111.5 of the call that noticed it, so infrequent
    // updates do not lengthen a robot's time.
    EXPECT_DOUBLE_EQ(p1->doneAt, 111.0);
    EXPECT_FALSE(progress.currentTarget(1, &x, &y));
    EXPECT_FALSE(progress.finished());
    // Counted, this would add hypot(120, 50) = 130 px.
    progress.onPosition(1, 500.0, 400.0);  // after the end: not path any more
    EXPECT_NEAR(p1->pathPx, 508.31, 0.01);

    // Its only waypoint has no wait, so the arrival alone finishes robot 2 and with it the
    // mission, with no update needed. The time may lie before robot 1's last one.
    progress.onArrived(2, 103.0);
    EXPECT_TRUE(progress.finished());

    // Finished robots are timed to their own end, 111 - 100 = 11.0 s and 103 - 100 = 3.0 s, and
    // the 130.0 passed in does not show. Robot 2 never had a position, so there is no straight
    // distance to divide by and the ratio gives way to "no leg ended".
    EXPECT_EQ(progress.summaryLines(130.0),
              (std::vector<std::string>{
                  // 508.31 / 501.79 = 1.013
                  "robot 1: 2 of 2 waypoints in 11.0 s, path 508 px against 502 px straight (1.01)",
                  "robot 2: 1 of 1 waypoints in 3.0 s, path 0 px, no leg ended"}));
}

TEST(MissionProgress, UnfinishedRobotsAndUnknownAddresses) {
    MissionProgress progress(missionOf("4,10,10\n4,20,20\n"), false, 0.0);
    progress.onArrived(9, 1.0);  // not in the mission: ignored
    progress.onPosition(9, 1.0, 1.0);
    EXPECT_EQ(progress.robot(9), nullptr);
    int x = -1, y = -1;
    EXPECT_FALSE(progress.currentTarget(9, &x, &y));
    // On false the outputs are left untouched.
    EXPECT_EQ(x, -1);

    progress.onPosition(4, 0.0, 0.0);
    progress.onPosition(4, 6.0, 8.0);  // 10 px
    progress.onArrived(4, 2.0);
    EXPECT_FALSE(progress.finished());
    // Time so far, since the robot is not done.
    EXPECT_EQ(progress.summaryLines(7.5),
              (std::vector<std::string>{"robot 4: 1 of 2 waypoints (not finished) in 7.5 s, path "
                                        "10 px against 10 px straight (1.00)"}));
}

// With --loop the list starts again after its last waypoint, waits included, and the mission
// never finishes.
TEST(MissionProgress, LoopStartsTheListAgain) {
    MissionProgress progress(missionOf("1,100,100\n1,200,100,1\n"), true, 0.0);
    int x = 0, y = 0;
    progress.onArrived(1, 1.0);  // (100,100)
    progress.onArrived(1, 2.0);  // (200,100), then 1 s there
    progress.update(2.5);
    ASSERT_TRUE(progress.currentTarget(1, &x, &y));
    EXPECT_EQ(x, 200) << "still waiting";
    // Exactly 2 + 1 = 3 s: a wait is over at its end time, not only after it.
    progress.update(3.0);
    ASSERT_TRUE(progress.currentTarget(1, &x, &y));
    EXPECT_EQ(x, 100) << "the first waypoint again";
    EXPECT_EQ(progress.robot(1)->laps, 1);
    progress.onArrived(1, 4.0);
    // Arrivals are counted across laps: two in the first and one in the second.
    EXPECT_EQ(progress.robot(1)->reached, 3);
    EXPECT_FALSE(progress.finished());
    // The 2 in "1 lap of 2" is the length of the list. Three arrivals were made, yet no leg ended,
    // since no position was ever reported to measure one from.
    EXPECT_EQ(progress.summaryLines(5.0),
              (std::vector<std::string>{
                  "robot 1: 3 waypoints (1 lap of 2) in 5.0 s, path 0 px, no leg ended"}));
}

}  // namespace
