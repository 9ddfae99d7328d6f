// One tracker sentence held as data: a command word and its parameters, all as text, with typed
// access. Conversions happen only when a value is asked for or added; a parameter that does not
// read as the asked type gives 0 (0.0, false), an index past the end gives the caller's default.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class CommunicationMessage {
  private:
    unsigned int mPopIndex;  // parameter the next Pop reads
    // While a reader fills the message again: parameters written so far; the strings beyond are
    // left from the last sentence, to be written over.
    std::size_t mParsedCount;
    bool mRefilling;

  public:
    std::vector<std::string> mParameters;  // in sentence order, without separators
    std::string mCommand;                  // the command word, e.g. "PARTICLE"
    CommunicationMessage* mInReplyTo;      // not owned, never followed

    CommunicationMessage(const std::string& cmd, CommunicationMessage* inreplyto);
    ~CommunicationMessage();

    bool GetBool(unsigned int i, bool defvalue);
    int GetInt(unsigned int i, int defvalue);
    double GetDouble(unsigned int i, double defvalue);
    std::string GetString(unsigned int i, std::string defvalue);

    bool PopBool(bool defvalue);
    int PopInt(int defvalue);
    double PopDouble(double defvalue);
    std::string PopString(std::string defvalue);

    bool AddBool(bool value);
    bool AddInt(int value);
    bool AddDouble(double value);
    bool AddString(std::string value);

    // The codec's way of filling a message field by field: the first non-empty field becomes
    // the command word, every later one a parameter.
    bool AddParsedArgument(std::string value);
    // The same for a field of length bytes at text, so that the reader builds no string for it.
    bool AddParsedArgument(const char* text, std::size_t length);
    // Back to the state of a message constructed with no command and no reply, keeping the
    // storage it has grown, so that a reader can reuse one message for sentence after sentence.
    void Reset();
    // A reader's way of filling the message again for its next sentence: as Reset, except that
    // the parameters' strings stay, each written over by the next AddParsedArgument in turn, so
    // that reading constructs no string per field; EndParsedArguments drops the strings not
    // written over. In between the message holds a mix of both sentences and is not handed on.
    void BeginParsedArguments();
    void EndParsedArguments();
};
