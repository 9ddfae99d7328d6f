// Encoding and decoding of robot-link datagrams. Bytes are written one by one in little-endian
// order, so the layout does not depend on the host's byte order or struct padding.
#include "sim/RobotLinkProtocol.h"

#include <chrono>

namespace robotlink {

namespace {

void put8(std::vector<std::uint8_t>* b, std::uint8_t v) {
    b->push_back(v);
}
void put16(std::vector<std::uint8_t>* b, std::uint16_t v) {
    b->push_back(static_cast<std::uint8_t>(v));
    b->push_back(static_cast<std::uint8_t>(v >> 8));
}
// Low byte first: 0x01020304 goes out as 04 03 02 01. get32() must mirror this order.
void put32(std::vector<std::uint8_t>* b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}

std::uint16_t get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
// Each byte is widened to 32 bits unsigned before the shift; a plain p[3] would be promoted to
// int, and a value of 0x80 or more shifted by 24 would reach the sign bit. Neither getter checks
// bounds, so decode() has to settle the length first.
std::uint32_t get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Field offsets are magic 0 and 1, version 2, type 3, count 4, reserved 6, run id 8; decode()
// reads by these same numbers, so a change here needs one there. recordSize only sizes the
// reservation and is not sent.
std::vector<std::uint8_t> header(MessageType type, std::uint32_t runId, std::size_t count,
                                 std::size_t recordSize) {
    std::vector<std::uint8_t> b;
    b.reserve(kHeaderSize + count * recordSize);
    put8(&b, kMagic0);
    put8(&b, kMagic1);
    put8(&b, kVersion);
    put8(&b, static_cast<std::uint8_t>(type));
    // The count field holds 16 bits. A larger count would be cut down here and no longer match the
    // length decode() expects; kMaxRecords keeps callers well below that.
    put16(&b, static_cast<std::uint16_t>(count));
    put16(&b, 0);  // reserved
    put32(&b, runId);
    return b;
}

}  // namespace

std::uint32_t clockNow() {
    return clockAt(std::chrono::steady_clock::now());
}

// The cast keeps the count modulo 2^32, which is what lets since() subtract across a wrap.
std::uint32_t clockAt(std::chrono::steady_clock::time_point t) {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
}

// The unsigned subtraction wraps before it is read as signed: then = 0xFFFFFFF0 and now = 0x10
// give 0x20, so 32 us. The sign is right only for readings less than 2^31 us, about 35 minutes,
// apart.
std::int32_t since(std::uint32_t then, std::uint32_t now) {
    return static_cast<std::int32_t>(now - then);
}

std::vector<std::uint8_t> encodeHello(std::uint32_t runId) {
    return header(MessageType::Hello, runId, 0, 0);
}
std::vector<std::uint8_t> encodeBye(std::uint32_t runId) {
    return header(MessageType::Bye, runId, 0, 0);
}

std::vector<std::uint8_t> encodeCommands(std::uint32_t runId, const CommandRecord* records,
                                         std::size_t count) {
    std::vector<std::uint8_t> b = header(MessageType::Command, runId, count, kCommandSize);
    for (std::size_t i = 0; i < count; ++i) {
        const CommandRecord& r = records[i];
        put32(&b, static_cast<std::uint32_t>(r.address));
        put32(&b, r.seq);
        put32(&b, r.stamp);
        put32(&b, r.issued);
        // Negative speeds travel as two's complement, -3 as 0xFD, and decode() casts them back.
        put8(&b, static_cast<std::uint8_t>(r.left));
        put8(&b, static_cast<std::uint8_t>(r.right));
        put8(&b, r.red);
        put8(&b, r.green);
        put8(&b, r.blue);
        put8(&b, r.flags);
        // Fills the record from 22 to the 24 bytes of kCommandSize, the stride decode() steps by.
        put16(&b, 0);  // reserved
    }
    return b;
}

std::vector<std::uint8_t> encodeStates(std::uint32_t runId, const StateRecord* records,
                                       std::size_t count) {
    std::vector<std::uint8_t> b = header(MessageType::State, runId, count, kStateSize);
    for (std::size_t i = 0; i < count; ++i) {
        const StateRecord& r = records[i];
        put32(&b, static_cast<std::uint32_t>(r.address));
        put32(&b, r.ackSeq);
        put32(&b, r.ackStamp);
        put32(&b, r.ackFrame);
        // Eight values take bytes 16 to 31, so battery lands at 32 and the whole record at
        // kStateSize, 36.
        for (std::uint16_t p : r.proximity) {
            put16(&b, p);
        }
        put8(&b, r.battery);
        put8(&b, r.flags);
        put16(&b, static_cast<std::uint16_t>(r.odomTheta));
    }
    return b;
}

// On false, out may already be changed: past the first check its run id is overwritten and both
// record lists are emptied, while type keeps its old value. Use out only after true.
bool decode(const std::uint8_t* data, std::size_t size, Message* out) {
    // The size test comes first so that a short or empty datagram is refused before any byte is
    // read.
    if (size < kHeaderSize || data[0] != kMagic0 || data[1] != kMagic1 || data[2] != kVersion) {
        return false;
    }
    const std::size_t count = get16(data + 4);
    const std::uint8_t* p = data + kHeaderSize;
    out->runId = get32(data + 8);
    // A caller may reuse one Message for many datagrams, as RobotLinkServer::service() does;
    // without clearing, a Hello would still carry the commands decoded before it.
    out->commands.clear();
    out->states.clear();
    switch (static_cast<MessageType>(data[3])) {
        case MessageType::Hello:
        case MessageType::Bye:
            if (count != 0 || size != kHeaderSize) {
                return false;
            }
            out->type = static_cast<MessageType>(data[3]);
            return true;
        case MessageType::Command:
            // The length must match exactly, so cut-off and overlong datagrams both fail: two
            // commands need 12 + 2 * 24 = 60 bytes. This check keeps the reads below inside the
            // buffer. A count of 0 passes and yields an empty list.
            if (size != kHeaderSize + count * kCommandSize) {
                return false;
            }
            out->type = MessageType::Command;
            out->commands.resize(count);
            for (CommandRecord& r : out->commands) {
                r.address = static_cast<std::int32_t>(get32(p));
                r.seq = get32(p + 4);
                r.stamp = get32(p + 8);
                r.issued = get32(p + 12);
                r.left = static_cast<std::int8_t>(p[16]);
                r.right = static_cast<std::int8_t>(p[17]);
                r.red = p[18];
                r.green = p[19];
                r.blue = p[20];
                r.flags = p[21];
                p += kCommandSize;
            }
            return true;
        case MessageType::State:
            if (size != kHeaderSize + count * kStateSize) {
                return false;
            }
            out->type = MessageType::State;
            out->states.resize(count);
            for (StateRecord& r : out->states) {
                r.address = static_cast<std::int32_t>(get32(p));
                r.ackSeq = get32(p + 4);
                r.ackStamp = get32(p + 8);
                r.ackFrame = get32(p + 12);
                for (int i = 0; i < 8; ++i) {
                    r.proximity[i] = get16(p + 16 + 2 * i);
                }
                r.battery = p[32];
                r.flags = p[33];
                r.odomTheta = static_cast<std::int16_t>(get16(p + 34));
                p += kStateSize;
            }
            return true;
    }
    // Reached by a type byte that matches no case above.
    return false;
}

}  // namespace robotlink
