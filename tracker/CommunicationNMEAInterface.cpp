// The sentence reader and writer. The reader is a byte-at-a-time state machine whose state
// survives between chunks, so a sentence may be split anywhere. It copes with garbage between
// sentences (reported byte by byte), bad or missing checksums, and fields longer than its
// buffer (kept in bounds; such a sentence is never delivered as if it were whole).
#include "tracker/CommunicationNMEAInterface.h"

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

}  // namespace

CommunicationNMEAInterface::CommunicationNMEAInterface()
    : mState(cState_None), mBufferPos(0), mChecksum(0), mMessage(nullptr), mFieldOverflow(false) {}

CommunicationNMEAInterface::~CommunicationNMEAInterface() {
    delete mMessage;
}

void CommunicationNMEAInterface::takeField() {
    mBuffer[mBufferPos] = '\0';
    mMessage->AddParsedArgument(std::string(mBuffer));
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
}

void CommunicationNMEAInterface::NMEAProcessData(const char* buffer, int len) {
    for (int i = 0; i < len; ++i) {
        const char c = buffer[i];
        switch (mState) {
            case cState_None:
                if (c == '$') {
                    mMessage = new CommunicationMessage("", nullptr);
                    mBufferPos = 0;
                    mChecksum = 0;
                    mFieldOverflow = false;
                    mState = cState_Argument;
                } else {
                    OnNMEAProcessUnrecognizedChar(c);
                }
                break;

            case cState_Argument:
                if (c == ',') {
                    takeField();
                    mChecksum ^= checksumOf(c);
                    mBufferPos = 0;
                } else if (c == '*') {
                    takeField();
                    mState = cState_Checksum1;
                } else if (c == '\n' || c == '\r') {
                    takeField();
                    finishMessage(true, false, cState_None);
                } else {
                    // One byte stays free for the terminating zero.
                    if (mBufferPos < mBufferSize - 1) {
                        mBuffer[mBufferPos++] = c;
                    } else {
                        mFieldOverflow = true;
                    }
                    mChecksum ^= checksumOf(c);
                }
                break;

            case cState_Checksum1:
                if (c == highDigit(mChecksum)) {
                    mState = cState_Checksum2;
                } else if (c == '\n') {
                    finishMessage(false, false, cState_None);
                } else {
                    finishMessage(false, false, cState_Checksum2Discard);
                }
                break;

            case cState_Checksum2:
                finishMessage(c == lowDigit(mChecksum), true, cState_None);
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
