// The robot link between arena-sim and the robot-library stand-in: UDP datagrams on loopback,
// each a 12-byte header and a run of fixed-size records, all integers little-endian. Commands
// carry a robot's whole command state (not changes), so a lost or repeated datagram does no
// harm and only the latest one matters. Every arena run has its own run id, carried in the
// header both ways, and every command says when it was last issued, so a command meant for an
// earlier run or issued too long ago is never applied. sim/README.md documents the layout byte
// by byte.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace robotlink {

// The arena's UDP port on 127.0.0.1 unless told otherwise; the stand-in reads another from the
// environment variable named here.
constexpr int kDefaultPort = 3001;
constexpr const char* kPortVariable = "ROBOT_LINK_PORT";

constexpr std::uint8_t kMagic0 = 'R';
constexpr std::uint8_t kMagic1 = 'L';
constexpr std::uint8_t kVersion = 2;

enum class MessageType : std::uint8_t {
    Hello = 1,    // stand-in -> arena: register for state pushes; no records
    Command = 2,  // stand-in -> arena: CommandRecord each
    State = 3,    // arena -> stand-in: StateRecord each
    Bye = 4,      // stand-in -> arena: stop pushing to me; no records
};

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kCommandSize = 24;
constexpr std::size_t kStateSize = 36;
// Keeps every datagram far below the 65507-byte limit of UDP.
constexpr std::size_t kMaxRecords = 1024;

// Flag bits, in commands and in state.
constexpr std::uint8_t kFlagBackIR = 0x01;
constexpr std::uint8_t kFlagObstacleAvoidance = 0x02;

// The link's clock: CLOCK_MONOTONIC [us], low 32 bits, which every process on the machine
// shares; differences are taken as signed 32-bit values, so it wraps harmlessly every 71 min.
std::uint32_t clockNow();
// The link's clock at a steady-clock reading, for a caller that has just read the clock anyway.
std::uint32_t clockAt(std::chrono::steady_clock::time_point t);
// [us] from then to now on the link's clock; negative when then lies ahead.
std::int32_t since(std::uint32_t then, std::uint32_t now);

// A command older than this when it arrives is not applied, and the stand-in no longer sends
// it: a robot must never act on what its controller said this long ago.
constexpr std::uint32_t kCommandFreshUs = 300000;  // [us]

struct CommandRecord {
    std::int32_t address = 0;
    std::uint32_t seq = 0;     // per robot and sender, grows with each change of the command
    std::uint32_t stamp = 0;   // link clock [us] when the command last changed
    std::uint32_t issued = 0;  // link clock [us] when the controller last set any of it
    std::int8_t left = 0;      // [wheel units]
    std::int8_t right = 0;     // [wheel units]
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    std::uint8_t flags = 0;
};

struct StateRecord {
    std::int32_t address = 0;
    std::uint32_t ackSeq = 0;    // seq of the last command from this receiver applied; 0 none
    std::uint32_t ackStamp = 0;  // stamp of that command
    std::uint32_t ackFrame = 0;  // tracker frame number current when it was applied
    std::uint16_t proximity[8] = {};
    std::uint8_t battery = 0;  // [%]
    std::uint8_t flags = 0;
    std::int16_t odomTheta = 0;  // [deg]
};

struct Message {
    MessageType type = MessageType::Hello;
    // State: the arena's run id. Others: the run id the sender last heard, 0 for none.
    std::uint32_t runId = 0;
    std::vector<CommandRecord> commands;
    std::vector<StateRecord> states;
};

std::vector<std::uint8_t> encodeHello(std::uint32_t runId);
std::vector<std::uint8_t> encodeBye(std::uint32_t runId);
// At most kMaxRecords records per datagram; the caller splits longer runs.
std::vector<std::uint8_t> encodeCommands(std::uint32_t runId, const CommandRecord* records,
                                         std::size_t count);
std::vector<std::uint8_t> encodeStates(std::uint32_t runId, const StateRecord* records,
                                       std::size_t count);

// false for anything that is not a well-formed datagram of this version: wrong magic or
// version, unknown type, a length that does not match the record count.
bool decode(const std::uint8_t* data, std::size_t size, Message* out);

}  // namespace robotlink
