// Splits a byte stream into NMEA-framed sentences ($, command word, comma-separated fields,
// optional *HH XOR checksum, line end) and formats messages into such sentences. A sentence may
// arrive split over any number of chunks; bytes between sentences and failed checksums are
// reported, never fatal. A derived class decides what each callback does.
#pragma once

#include <cstdint>
#include <string>

#include "tracker/CommunicationMessage.h"

class CommunicationNMEAInterface {
  public:
    enum eState : std::int32_t {
        cState_None = 0,              // between sentences, waiting for $
        cState_Argument = 1,          // inside a sentence, collecting a field
        cState_Checksum1 = 2,         // after *, expecting the first digit
        cState_Checksum2 = 3,         // expecting the second digit
        cState_Checksum2Discard = 4,  // first digit was wrong; the next byte is dropped
    };

    CommunicationNMEAInterface();
    // Not virtual: nothing deletes a codec through a base pointer. Frees a half-read sentence
    // and the spare message.
    ~CommunicationNMEAInterface();
    CommunicationNMEAInterface(const CommunicationNMEAInterface&) = delete;
    CommunicationNMEAInterface& operator=(const CommunicationNMEAInterface&) = delete;

    // A complete sentence; withchecksum is true when it carried a matching checksum. m stays the
    // reader's: once the callback returns it is emptied for reuse (or freed).
    virtual void OnNMEAProcessMessage(CommunicationMessage* m, bool withchecksum) = 0;
    // A sentence whose checksum did not match; m holds every field that was read. m is reused
    // as above.
    virtual void OnNMEAProcessMessageChecksumError(CommunicationMessage* m) = 0;
    // One byte received outside any sentence.
    virtual void OnNMEAProcessUnrecognizedChar(char c) = 0;
    // One complete outgoing sentence text.
    virtual void OnNMEASend(const std::string& str) = 0;

    // Reads len bytes from buffer in order (nothing when len <= 0); callbacks run inside.
    void NMEAProcessData(const char* buffer, int len);
    // Formats m as "$CMD,p1,p2*HH\r" and hands it to OnNMEASend; the caller keeps m.
    void NMEASendMessage(CommunicationMessage* m);

  private:
    eState mState;
    static const int mBufferSize = 1024;
    char mBuffer[mBufferSize];       // the field being collected
    int mBufferPos;                  // bytes collected for the current field
    int mChecksum;                   // running XOR of the sentence's bytes
    CommunicationMessage* mMessage;  // the sentence being built; owned here

    // Fields kept per sentence, the command word included. The tracker's sentences have four at
    // most; the bound keeps a stream of commas without a line end from growing one message
    // without limit.
    static const int mMaxFields = 256;
    int mFieldCount;     // fields of the current sentence taken so far
    bool mFieldHasZero;  // the current field holds a zero byte, where its text ends
    // A finished message kept for the next sentence, so that reading allocates nothing once the
    // first sentences have grown its storage; owned here.
    CommunicationMessage* mSpare;
    // A field of the current sentence was longer than mBuffer holds, or the sentence had more
    // than mMaxFields fields: the excess was dropped (its bytes still count in the checksum), so
    // the sentence ends as a checksum error.
    bool mFieldOverflow;

    // The steps of reading. A '$' between sentences: a fresh message (the spare when there is
    // one, refilled) and a zero checksum.
    void startSentence();
    // Reports the bytes before the next '$' from buffer[from] on; returns the index of the '$',
    // or len, or the index after a byte whose callback changed the state.
    int skipToSentence(const char* buffer, int from, int len);
    // Takes the plain bytes of the current field from buffer[from] on, up to the byte that ends
    // the field or to len; returns that byte's index, or len.
    int collectField(const char* buffer, int from, int len);
    // Takes field after field of a sentence from buffer[from] on, each ',' ending one; returns the
    // index of the '*' or line end after the last, or len.
    int collectFields(const char* buffer, int from, int len);
    // The sentence's last field ends at end ('*' or a line end): it is added to the message; a
    // line end also ends the sentence, without a checksum. True when the checksum digits follow.
    bool endFields(char end);
    // The byte after '*': the right first digit waits for the second (true); anything else is a
    // checksum error, and a byte other than LF costs the next byte too.
    bool checkFirstDigit(char c);
    // Adds the field collected so far to the message (to its text's first zero byte), or marks
    // the overflow when the message has its mMaxFields fields already.
    void takeField();
    // Ends the sentence under construction: hands it to the callback for its outcome, then keeps
    // it as the spare that the next sentence refills (unless a callback that fed the reader again
    // left one already).
    void finishMessage(bool complete, bool withchecksum, eState next);
};
