// The sentence reader and writer. The reader is a byte-at-a-time state machine whose state
// survives between chunks, so a sentence may be split anywhere. It copes with garbage between
// sentences (reported byte by byte), bad or missing checksums, fields longer than its buffer and
// sentences with more fields than it keeps (kept in bounds; such a sentence is never delivered
// as if it were whole).
#include "tracker/CommunicationNMEAInterface.h"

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
    if (complete && !mFieldOverflow) {
        OnNMEAProcessMessage(m.get(), withchecksum);
    } else {
        OnNMEAProcessMessageChecksumError(m.get());
    }
    // A callback that fed the reader again may have left a spare already.
    if (mSpare == nullptr) {
        m->Reset();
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
    mBufferPos = 0;
    mFieldHasZero = false;
    mFieldCount = 0;
    mChecksum = 0;
    mFieldOverflow = false;
    mState = cState_Argument;
}

// Inline, so that reading keeps its fast path in one piece: the plain bytes of a field are most
// of the stream, and this runs once per field.
inline int CommunicationNMEAInterface::collectField(const char* buffer, int from, int len) {
    // The bytes are taken in a tight loop on local copies of the field's state: a byte stored
    // into mBuffer could alias any member, so the members would be reloaded for every byte.
    int i = from;
    int pos = mBufferPos;
    int checksum = mChecksum;
    bool overflow = mFieldOverflow;
    bool hasZero = mFieldHasZero;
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

void CommunicationNMEAInterface::endField(char end) {
    takeField();
    if (end == ',') {
        mChecksum ^= checksumOf(end);
        mBufferPos = 0;
    } else if (end == '*') {
        mState = cState_Checksum1;
    } else {
        finishMessage(true, false, cState_None);
    }
}

void CommunicationNMEAInterface::checkFirstDigit(char c) {
    if (c == highDigit(mChecksum)) {
        mState = cState_Checksum2;
    } else if (c == '\n') {
        finishMessage(false, false, cState_None);
    } else {
        finishMessage(false, false, cState_Checksum2Discard);
    }
}

void CommunicationNMEAInterface::NMEAProcessData(const char* buffer, int len) {
    for (int i = 0; i < len; ++i) {
        switch (mState) {
            case cState_None:
                if (buffer[i] == '$') {
                    startSentence();
                } else {
                    OnNMEAProcessUnrecognizedChar(buffer[i]);
                }
                break;
            case cState_Argument:
                // A field may go on into the next chunk; then only its bytes are taken here.
                i = collectField(buffer, i, len);
                if (i < len) {
                    endField(buffer[i]);
                }
                break;
            case cState_Checksum1:
                checkFirstDigit(buffer[i]);
                break;
            case cState_Checksum2:
                finishMessage(buffer[i] == lowDigit(mChecksum), true, cState_None);
                break;
            case cState_Checksum2Discard:
                mState = cState_None;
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
