// Tests of the snapshot's JSON text: strings escaped so that any reason gives a valid document
// (quotes, control characters, broken UTF-8), numbers that are not finite written as null, and
// the whole document for a worked example, field by field as view/README.md documents it.
#include "view/ViewSnapshot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

TEST(JsonString, EscapesWhatJsonForbidsAndKeepsWellFormedUtf8) {
    struct Case {
        const char* legend;
        // A std::string and not a C string, because the control character row holds a zero byte;
        // its length of 4 is passed explicitly so that the z after the zero is kept.
        std::string text;
        std::string json;
    };
    // A \x escape takes in every hex digit that follows it, so the letter right after a raw byte
    // in these rows is z. An a to f there would be read as part of the byte.
    const Case cases[] = {
        {"plain text", "tracking stale", "\"tracking stale\""},
        {"empty", "", "\"\""},
        {"quote and backslash", "say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
        {"line ends and tab", "a\nb\rc\td", "\"a\\nb\\rc\\td\""},
        {"other control characters", std::string("\x01\x1f\0z", 4), "\"\\u0001\\u001f\\u0000z\""},
        {"DEL and slash stay", "\x7f/", "\"\x7f/\""},
        {"two, three and four byte UTF-8", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"a lone continuation byte", "a\x80z", "\"a\\ufffdz\""},
        {"a sequence cut off at the end", "a\xc3", "\"a\\ufffd\""},
        {"an overlong slash", "\xc0\xaf", "\"\\ufffd\\ufffd\""},
        {"an overlong three-byte form", "\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\""},
        {"a UTF-16 surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
        {"a byte that is never UTF-8", "\xff", "\"\\ufffd\""},
        {"a three-byte form missing its last byte", "\xe2\x82z", "\"\\ufffd\\ufffdz\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        // The string starts out non-empty to show that the function appends and leaves earlier
        // text alone: the empty text must give [ followed by two quotes.
        std::string out = "[";
        appendJsonString(&out, c.text);
        EXPECT_EQ(out, "[" + c.json);
    }
}

TEST(ViewStateName, NamesEveryState) {
    // The list is kept by hand, so a state added to ViewState is not covered until it has a pair
    // here.
    const std::pair<ViewState, const char*> names[] = {
        {ViewState::Driving, "driving"}, {ViewState::Arrived, "arrived"},
        {ViewState::Halted, "halted"},   {ViewState::Lost, "lost"},
        {ViewState::Binding, "binding"}, {ViewState::Waiting, "waiting"},
    };
    for (const auto& n : names) {
        // STREQ compares the characters; EXPECT_EQ on two C strings would compare their addresses.
        EXPECT_STREQ(viewStateName(n.first), n.second);
    }
}

// One robot at (100, 200) facing 90 deg (up the image), 24 px across, driving left 20 right
// 30 towards (300, 200), 200 px away; a second one halted with a reason that needs escaping.
ViewSnapshot workedExample() {
    ViewSnapshot s;
    RobotView a;
    a.address = 1;
    a.particle = 3;
    a.x = 100.0;
    a.y = 200.0;
    a.heading = 90.0;
    a.diameter = 24.0;
    a.left = 20;
    a.right = 30;
    a.targetX = 300;
    a.targetY = 200;
    // Set by hand to agree with the position and target above: 300 - 100 = 200 along x, and
    // nothing along y.
    a.distance = 200.0;
    a.state = ViewState::Driving;
    a.battery = 97;
    // Starts as a full copy, so position, target, distance and battery equal the first robot's,
    // and a change to those values above also changes the text expected for robot 2.
    RobotView b = a;
    b.address = 2;
    b.particle = 0;
    b.state = ViewState::Halted;
    // The inner quotes have to come out escaped within the whole document, not only in the string
    // test above.
    b.reason = "tracking \"stale\"";
    b.left = b.right = 0;
    s.robots = {a, b};
    s.trackerRate = 29.96;
    s.trackerAge = 0.0334;
    s.trackerStale = false;
    s.imageWidth = 640;
    s.imageHeight = 480;
    s.arrivalDistance = 55.0;
    return s;
}

// The text is compared whole, so key order, the lack of spaces and the number of decimals are all
// fixed here. Any change to the format must be made in these strings too.
TEST(SnapshotJson, WritesTheDocumentedSchema) {
    // The reason was never set for this robot and is expected as an empty string, not as null or a
    // missing key.
    const std::string robot1 =
        "{\"address\":1,\"particle\":3,\"x\":100.00,\"y\":200.00,\"headingDeg\":90.00,"
        "\"diameterPx\":24.00,\"wheels\":{\"left\":20,\"right\":30},\"target\":{\"x\":300,"
        "\"y\":200},\"distancePx\":200.00,\"state\":\"driving\",\"reason\":\"\","
        "\"batteryPct\":97}";
    const std::string robot2 =
        "{\"address\":2,\"particle\":0,\"x\":100.00,\"y\":200.00,\"headingDeg\":90.00,"
        "\"diameterPx\":24.00,\"wheels\":{\"left\":0,\"right\":0},\"target\":{\"x\":300,"
        "\"y\":200},\"distancePx\":200.00,\"state\":\"halted\",\"reason\":\"tracking "
        "\\\"stale\\\"\",\"batteryPct\":97}";
    // Rate to one decimal (29.96 -> 30.0), age to the millisecond (0.0334 -> 0.033).
    EXPECT_EQ(snapshotJson(workedExample(), 7),
              "{\"version\":7,\"image\":{\"width\":640,\"height\":480},\"arrivalPx\":55.00,"
              "\"tracker\":{\"rateHz\":30.0,\"ageS\":0.033,\"stale\":false},\"prompt\":null,"
              "\"robots\":[" +
                  robot1 + "," + robot2 + "]}");
}

TEST(SnapshotJson, PromptAndNoRobots) {
    ViewSnapshot s;
    s.imageWidth = 640;
    s.imageHeight = 480;
    s.trackerStale = true;
    s.trackerAge = 2.5;
    // Turns the prompt into an object with the address 4 and the axis as a one-letter string; the
    // worked example leaves it unset and gets null.
    s.prompt = {true, 4, 'Y'};
    EXPECT_EQ(snapshotJson(s, 0),
              "{\"version\":0,\"image\":{\"width\":640,\"height\":480},\"arrivalPx\":0.00,"
              "\"tracker\":{\"rateHz\":0.0,\"ageS\":2.500,\"stale\":true},"
              "\"prompt\":{\"address\":4,\"axis\":\"Y\"},\"robots\":[]}");
}

TEST(SnapshotJson, NumbersThatAreNotFiniteBecomeNull) {
    ViewSnapshot s = workedExample();
    // Drops the second robot, so that the only robot in the text is the one given the bad numbers.
    s.robots.resize(1);
    s.robots[0].x = std::numeric_limits<double>::quiet_NaN();
    s.robots[0].y = std::numeric_limits<double>::infinity();
    // The negative infinity covers the other sign, next to the positive one in y.
    s.robots[0].distance = -std::numeric_limits<double>::infinity();
    s.trackerRate = std::numeric_limits<double>::quiet_NaN();
    const std::string json = snapshotJson(s, 1);
    // The target has keys x and y as well, but there they are 300 and 200, so a null after both
    // can only be the robot's own position.
    EXPECT_NE(json.find("\"x\":null,\"y\":null,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"distancePx\":null,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"rateHz\":null,"), std::string::npos) << json;
    // No key or text in this document contains "nan" or "inf", so a hit in either search means
    // that a number was printed as such, which JSON does not allow.
    EXPECT_EQ(json.find("nan"), std::string::npos) << json;
    EXPECT_EQ(json.find("inf"), std::string::npos) << json;
}

}  // namespace
