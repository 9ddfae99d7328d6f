// The sentence reader and writer. The reader is a state machine whose state survives between
// chunks, so a sentence may be split anywhere; it takes the plain bytes of a field eight at a
// time and runs through a sentence's states without a turn through its switch between them. It
// copes with garbage between sentences (reported byte by byte), bad or missing checksums, fields
// longer than its buffer and sentences with more fields than it keeps (kept in bounds; such a
// sentence is never delivered as if it were whole).
#include "tracker/CommunicationNMEAInterface.h"

#include <cstdint>
#include <cstring>
#include <memory>

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

char highDigit(int checksum) {
    return kHexDigits[(checksum >> 4) & 0xF];
}
char lowDigit(int checksum) {
    return kHexDigits[checksum & 0xF];
}

// Bytes enter the checksum sign-extended, as a signed char would; the digits only use the low
// eight bits, so the result is the plain XOR of the bytes.
int checksumOf(char c) {
    return static_cast<signed char>(c);
}

// The bytes that end a field inside a sentence, by unsigned byte value.
struct FieldEnds {
    bool at[256] = {};
    constexpr FieldEnds() {
        at[static_cast<unsigned char>(',')] = true;
        at[static_cast<unsigned char>('*')] = true;
        at[static_cast<unsigned char>('\n')] = true;
        at[static_cast<unsigned char>('\r')] = true;
    }
};
constexpr FieldEnds kFieldEnds;

bool endsField(char c) {
    return kFieldEnds.at[static_cast<unsigned char>(c)];
}

// Eight bytes at a time, for the plain bytes of a field: finding where a field ends byte by byte
// costs a mispredicted branch at nearly every field, since fields are a few bytes long.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Marks with its high bit the lowest byte of word that is zero (higher bytes may be marked
// wrongly, which the callers never look at).
std::uint64_t zeroBytes(std::uint64_t word) {
    return (word - kOnes) & ~word & kHighs;
}

// Index 0..7 of the first byte (in memory order) of the little-endian word that ends a field or
// is a zero byte, which the byte-wise path looks at; 8 when none is.
int firstStop(std::uint64_t word) {
    const std::uint64_t stops = zeroBytes(word ^ (kOnes * ',')) | zeroBytes(word ^ (kOnes * '*')) |
                                zeroBytes(word ^ (kOnes * '\n')) |
                                zeroBytes(word ^ (kOnes * '\r')) | zeroBytes(word);
    return stops == 0 ? 8 : __builtin_ctzll(stops) / 8;
}

// XOR of the eight bytes of word, in the low eight bits.
int xorOfBytes(std::uint64_t word) {
    word ^= word >> 32;
    word ^= word >> 16;
    word ^= word >> 8;
    return static_cast<int>(word & 0xFF);
}

}  // namespace

CommunicationNMEAInterface::CommunicationNMEAInterface()
    : mState(cState_None),
      mBufferPos(0),
      mChecksum(0),
      mMessage(nullptr),
      mFieldCount(0),
      mFieldHasZero(false),
      mSpare(nullptr),
      mFieldOverflow(false) {}

CommunicationNMEAInterface::~CommunicationNMEAInterface() {
    delete mMessage;
    delete mSpare;
}

void CommunicationNMEAInterface::takeField() {
    // A zero byte ends the field's text, as it would a C string.
    const void* zero =
        mFieldHasZero ? std::memchr(mBuffer, '\0', static_cast<std::size_t>(mBufferPos)) : nullptr;
    mFieldHasZero = false;
    const int length =
        zero == nullptr ? mBufferPos : static_cast<int>(static_cast<const char*>(zero) - mBuffer);
    if (mFieldCount == mMaxFields) {
        mFieldOverflow = true;
        return;
    }
    ++mFieldCount;
    mMessage->AddParsedArgument(mBuffer, static_cast<std::size_t>(length));
}

void CommunicationNMEAInterface::finishMessage(bool complete, bool withchecksum, eState next) {
    // Detached before the callback runs, so the reader is consistent whatever the callback does.
    std::unique_ptr<CommunicationMessage> m(mMessage);
    mMessage = nullptr;
    mState = next;
    m->EndParsedArguments();
    if (complete && !mFieldOverflow) {
        OnNMEAProcessMessage(m.get(), withchecksum);
    } else {
        OnNMEAProcessMessageChecksumError(m.get());
    }
    // A callback that fed the reader again may have left a spare already. The spare is refilled
    // at its next sentence, so that its strings are written over, not built again.
    if (mSpare == nullptr) {
        mSpare = m.release();
    }
}

void CommunicationNMEAInterface::startSentence() {
    if (mSpare != nullptr) {
        mMessage = mSpare;
        mSpare = nullptr;
    } else {
        mMessage = new CommunicationMessage("", nullptr);
    }
    mMessage->BeginParsedArguments();
    mBufferPos = 0;
    mFieldHasZero = false;
    mFieldCount = 0;
    mChecksum = 0;
    mFieldOverflow = false;
    mState = cState_Argument;
}

int CommunicationNMEAInterface::skipToSentence(const char* buffer, int from, int len) {
    int i = from;
    while (i < len && buffer[i] != '$') {
        OnNMEAProcessUnrecognizedChar(buffer[i++]);
        // A callback that fed the reader itself may have left it in another state.
        if (mState != cState_None) {
            break;
        }
    }
    return i;
}

// Inline, so that reading keeps its fast path in one piece: the plain bytes of a field are most
// of the stream, and this runs once per field.
[[gnu::always_inline]] inline int CommunicationNMEAInterface::collectField(const char* buffer,
                                                                           int from, int len) {
    // The bytes are taken on local copies of the field's state: a byte stored into mBuffer could
    // alias any member, so the members would be reloaded for every byte.
    int i = from;
    int pos = mBufferPos;
    int checksum = mChecksum;
    bool overflow = mFieldOverflow;
    bool hasZero = mFieldHasZero;
    // Whole words while eight bytes are left and the field has room for them.
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "words are read in byte order");
    while (len - i >= 8 && pos <= mBufferSize - 1 - 8) {
        std::uint64_t word;
        std::memcpy(&word, buffer + i, 8);
        const int plain = firstStop(word);
        std::memcpy(mBuffer + pos, &word, 8);
        if (plain < 8) {
            word &= (std::uint64_t{1} << (8 * plain)) - 1;
        }
        checksum ^= xorOfBytes(word);
        pos += plain;
        i += plain;
        if (plain < 8) {
            break;
        }
    }
    // The rest byte by byte: the chunk's last bytes, zero bytes, a field past mBuffer's room.
    for (; i < len && !endsField(buffer[i]); ++i) {
        const char ch = buffer[i];
        // A field keeps at most mBufferSize - 1 bytes.
        if (pos < mBufferSize - 1) {
            hasZero |= ch == '\0';
            mBuffer[pos++] = ch;
        } else {
            overflow = true;
        }
        checksum ^= checksumOf(ch);
    }
    mBufferPos = pos;
    mChecksum = checksum;
    mFieldHasZero = hasZero;
    mFieldOverflow = overflow;
    return i;
}

int CommunicationNMEAInterface::collectFields(const char* buffer, int from, int len) {
    int i = collectField(buffer, from, len);
    while (i < len && buffer[i] == ',') {
        takeField();
        mChecksum ^= checksumOf(',');
        mBufferPos = 0;
        i = collectField(buffer, i + 1, len);
    }
    return i;
}

bool CommunicationNMEAInterface::endFields(char end) {
    takeField();
    if (end == '*') {
        mState = cState_Checksum1;
        return true;
    }
    finishMessage(true, false, cState_None);
    return false;
}

bool CommunicationNMEAInterface::checkFirstDigit(char c) {
    if (c == highDigit(mChecksum)) {
        mState = cState_Checksum2;
        return true;
    }
    finishMessage(false, false, c == '\n' ? cState_None : cState_Checksum2Discard);
    return false;
}

// Each state takes what it can of the chunk and goes straight on to the state after it where no
// callback has run: a turn through the switch for every field and framing byte would cost a
// mispredicted jump each time. After a callback the state is looked at afresh, since the callback
// may have fed the reader itself.
void CommunicationNMEAInterface::NMEAProcessData(const char* buffer, int len) {
    int i = 0;
    while (i < len) {
        switch (mState) {
            case cState_None:
                i = skipToSentence(buffer, i, len);
                if (i == len || mState != cState_None) {
                    break;
                }
                startSentence();
                if (++i == len) {
                    break;
                }
                [[fallthrough]];
            case cState_Argument:
                // A field may go on into the next chunk; then only its bytes are taken here.
                i = collectFields(buffer, i, len);
                if (i == len || !endFields(buffer[i++]) || i == len) {
                    break;
                }
                [[fallthrough]];
            case cState_Checksum1:
                if (!checkFirstDigit(buffer[i++]) || i == len) {
                    break;
                }
                [[fallthrough]];
            case cState_Checksum2:
                finishMessage(buffer[i] == lowDigit(mChecksum), true, cState_None);
                ++i;
                break;
            case cState_Checksum2Discard:
                mState = cState_None;
                ++i;
                break;
        }
    }
}

void CommunicationNMEAInterface::NMEASendMessage(CommunicationMessage* m) {
    std::string text = "$" + m->mCommand;
    for (const std::string& p : m->mParameters) {
        text += ',';
        text += p;
    }
    int checksum = 0;
    for (std::string::size_type i = 1; i < text.size(); ++i) {
        checksum ^= checksumOf(text[i]);
    }
    text += '*';
    text += highDigit(checksum);
    text += lowDigit(checksum);
    text += '\r';
    OnNMEASend(text);
}
