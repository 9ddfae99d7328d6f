// Tests of the robot-link datagram layout: the exact bytes of a command and a state datagram
// (the layout sim/README.md documents), round trips of extreme values, refusal of datagrams
// that are damaged or of another version, and ages on the link's wrapping clock.
#include <gtest/gtest.h>

#include <vector>

#include "sim/RobotLinkProtocol.h"

namespace {

using robotlink::CommandRecord;
using robotlink::Message;
using robotlink::MessageType;
using robotlink::StateRecord;

// The whole vector is compared, so a missing, extra or shifted byte fails as surely as a wrong
// value. The 12 bytes up to the run id and one 24-byte record make 36 bytes.
TEST(RobotLinkProtocol, CommandDatagramHasTheDocumentedBytes) {
    CommandRecord r;
    // The four bytes of this address differ from one another, as do those of the stamp, the issue
    // time and the run id, so a reversed byte order or two swapped fields cannot pass unnoticed.
    r.address = 0x01020304;
    r.seq = 5;
    r.stamp = 0xA0B0C0D0;
    r.issued = 0x0A0B0C0D;
    // A negative speed pins the sign's encoding: -20 goes out as 256 - 20 = 236, which is 0xEC.
    r.left = -20;
    r.right = 20;
    r.red = 100;
    r.green = 1;
    r.blue = 2;
    r.flags = robotlink::kFlagBackIR | robotlink::kFlagObstacleAvoidance;
    const std::vector<std::uint8_t> expected = {
        'R',  'L',  2,    2,
        1,    0,    0,    0,     // magic, version 2, type 2 (command), 1 record, reserved
        0x78, 0x56, 0x34, 0x12,  // the run id the sender last heard
        0x04, 0x03, 0x02, 0x01,  // address, little-endian
        5,    0,    0,    0,     // seq
        0xD0, 0xC0, 0xB0, 0xA0,  // stamp
        0x0D, 0x0C, 0x0B, 0x0A,  // issued
        0xEC, 20,                // left -20 as two's complement, right 20
        100,  1,    2,           // red, green, blue
        0x03,                    // flags: rear light and obstacle avoidance
        0,    0,                 // reserved
    };
    EXPECT_EQ(robotlink::encodeCommands(0x12345678, &r, 1), expected);
}

TEST(RobotLinkProtocol, StateDatagramHasTheDocumentedBytes) {
    StateRecord r;
    r.address = 1;
    r.ackSeq = 7;
    r.ackStamp = 9;
    // 300 is 0x012C, so it fills two bytes and shows their order, which the small seq and stamp
    // also show only by where their zeros lie.
    r.ackFrame = 300;
    for (int i = 0; i < 8; ++i) {
        // Each sensor gets a value of its own, so readings in the wrong order fail. The first
        // needs both of its bytes: 1000 is 0x03E8 and goes out as E8 03.
        r.proximity[i] = static_cast<std::uint16_t>(i == 0 ? 1000 : i);
    }
    r.battery = 87;
    r.flags = robotlink::kFlagBackIR;
    r.odomTheta = 359;
    const std::vector<std::uint8_t> bytes = robotlink::encodeStates(0xFFFFFFFE, &r, 1);
    // Checked before the bytes, this ties the two size constants to the layout: with the expected
    // vector below they must add up to 48, 12 for the header and 36 for the record.
    ASSERT_EQ(bytes.size(), robotlink::kHeaderSize + robotlink::kStateSize);
    const std::vector<std::uint8_t> expected = {
        'R',  'L',  2,    3,    1, 0, 0, 0,                          // type 3 (state), 1 record
        0xFE, 0xFF, 0xFF, 0xFF,                                      // the arena's run id
        1,    0,    0,    0,                                         // address
        7,    0,    0,    0,                                         // acknowledged seq
        9,    0,    0,    0,                                         // its stamp
        0x2C, 0x01, 0,    0,                                         // frame 300
        0xE8, 0x03, 1,    0,    2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0,  // proximity 1000, 1..7
        87,   0x01,                                                  // battery, flags
        0x67, 0x01,                                                  // odometry 359
    };
    EXPECT_EQ(bytes, expected);
}

// One Message takes all four decodes, so each must overwrite what the last one left: the hello's
// run id 0, for instance, has to replace the 1 of the state datagram.
TEST(RobotLinkProtocol, RoundTripsKeepEveryField) {
    std::vector<CommandRecord> commands(3);
    // The lowest 32-bit value is written as a subtraction because 2147483648 does not fit an int,
    // and the minus sign would be applied only after the literal is typed.
    commands[0].address = -2147483647 - 1;  // addresses are signed 32-bit, as typed
    commands[0].left = -128;
    commands[0].right = 127;
    commands[1].address = 2147483647;
    commands[1].seq = 0xFFFFFFFF;
    commands[2].address = 42;
    commands[2].blue = 255;
    commands[2].issued = 0xFFFFFFFF;
    const std::vector<std::uint8_t> c = robotlink::encodeCommands(7, commands.data(), 3);
    Message m;
    ASSERT_TRUE(robotlink::decode(c.data(), c.size(), &m));
    ASSERT_EQ(m.type, MessageType::Command);
    EXPECT_EQ(m.runId, 7u);
    // This has to be an ASSERT, since the lines below index the records and would read past the
    // end of a shorter vector.
    ASSERT_EQ(m.commands.size(), 3u);
    EXPECT_EQ(m.commands[0].address, commands[0].address);
    EXPECT_EQ(m.commands[0].left, -128);
    EXPECT_EQ(m.commands[0].right, 127);
    EXPECT_EQ(m.commands[1].address, 2147483647);
    EXPECT_EQ(m.commands[1].seq, 0xFFFFFFFFu);
    EXPECT_EQ(m.commands[2].blue, 255);
    EXPECT_EQ(m.commands[2].issued, 0xFFFFFFFFu);

    StateRecord s;
    s.address = -5;
    // -1 and the 65535 below have the same 16 bits, 0xFFFF. Odometry must come back signed and
    // proximity unsigned, so mixing up the two kinds fails one of the checks.
    s.odomTheta = -1;
    s.proximity[7] = 65535;
    const std::vector<std::uint8_t> b = robotlink::encodeStates(1, &s, 1);
    ASSERT_TRUE(robotlink::decode(b.data(), b.size(), &m));
    ASSERT_EQ(m.type, MessageType::State);
    ASSERT_EQ(m.states.size(), 1u);
    EXPECT_EQ(m.states[0].address, -5);
    EXPECT_EQ(m.states[0].odomTheta, -1);
    EXPECT_EQ(m.states[0].proximity[7], 65535);

    const std::vector<std::uint8_t> hello = robotlink::encodeHello(0);
    ASSERT_TRUE(robotlink::decode(hello.data(), hello.size(), &m));
    EXPECT_EQ(m.type, MessageType::Hello);
    EXPECT_EQ(m.runId, 0u);
    const std::vector<std::uint8_t> bye = robotlink::encodeBye(99);
    ASSERT_TRUE(robotlink::decode(bye.data(), bye.size(), &m));
    EXPECT_EQ(m.type, MessageType::Bye);
    EXPECT_EQ(m.runId, 99u);
}

// The cases are cut or altered copies of one good datagram, apart from the empty one, so each
// refusal can be traced to the damage its legend names.
TEST(RobotLinkProtocol, RefusesDamagedDatagrams) {
    CommandRecord r;
    r.address = 1;
    const std::vector<std::uint8_t> good = robotlink::encodeCommands(1, &r, 1);
    struct Case {
        const char* legend;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"empty", {}},
        {"header cut short", std::vector<std::uint8_t>(good.begin(), good.begin() + 5)},
        {"record cut short", std::vector<std::uint8_t>(good.begin(), good.end() - 1)},
        {"one byte too many",
         [&] {
             auto b = good;
             // With this byte the datagram is 37 long while its count of one record accounts for
             // 36, so the length must match exactly and not merely suffice.
             b.push_back(0);
             return b;
         }()},
        {"wrong magic",
         [&] {
             auto b = good;
             b[0] = 'X';
             return b;
         }()},
        {"version 1, before run ids",
         [&] {
             auto b = good;
             b[2] = 1;
             return b;
         }()},
        {"unknown type",
         [&] {
             auto b = good;
             b[3] = 9;
             return b;
         }()},
        {"count says two records",
         [&] {
             auto b = good;
             // Two records would need 12 + 2 * 24 = 60 bytes and only 36 are there; a decoder that
             // believed the count would read past the end.
             b[4] = 2;
             return b;
         }()},
        {"hello with a record",
         [&] {
             auto b = good;
             // Only the type changes, so the count of 1 and the 24 record bytes stay and the
             // length still fits the count.
             b[3] = 1;
             return b;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        Message m;
        // For the empty case data() may be null, so the size has to be checked before a byte is
        // read.
        EXPECT_FALSE(robotlink::decode(c.bytes.data(), c.bytes.size(), &m));
    }
}

// The expected ages are the unsigned difference now - then, taken modulo 2^32 and read as signed.
// For the last case 4000 - 5000 gives 4294966296, which reads as -1000.
TEST(RobotLinkProtocol, AgesOnTheLinkClockSurviveItsWrap) {
    struct Case {
        const char* legend;
        std::uint32_t then;
        std::uint32_t now;
        // Being signed, an age reaches only 2^31 us, about 2147 s; a longer gap cannot be told
        // from a time that lies ahead.
        std::int32_t age;  // [us]
    } cases[] = {
        {"plain", 1000, 301000, 300000},
        // 0xFFFFFF00 is 256 us before the wrap; 100 us after it is 356 us later.
        {"across the wrap", 0xFFFFFF00u, 100, 356},
        {"then lies ahead", 5000, 4000, -1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        EXPECT_EQ(robotlink::since(c.then, c.now), c.age);
    }
}

}  // namespace
