// Typed access to a sentence's text parameters. Numbers are read as a classic-locale input
// stream would read them (leading white space, optional sign, the longest prefix the stream's
// grammar accepts), but without building a stream per value, since the client reads three
// numbers from every PARTICLE sentence. A text the stream would fail on, out-of-range numbers
// included, reads as 0.
#include "tracker/CommunicationMessage.h"

#include "tracker/DecimalText.h"

#include <cctype>
#include <charconv>
#include <climits>
#include <cstdint>
#include <limits>
#include <locale>
#include <sstream>
#include <system_error>
#include <utility>

namespace {

// The white space that formatted extraction skips in the classic locale.
bool isStreamSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Exponents are accumulated up to this and then held, which keeps the sum with the mantissa's
// digit count inside long long.
constexpr long long kExponentCap = 100000000000000000LL;

const char* skipSpace(const char* p, const char* end) {
    while (p != end && isStreamSpace(*p)) {
        ++p;
    }
    return p;
}

// Reads an integer the way extraction into a long does. False when no digit follows the
// optional sign or the value leaves the range of long.
bool readLong(const std::string& text, long* value) {
    const char* p = skipSpace(text.data(), text.data() + text.size());
    const char* end = text.data() + text.size();
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    // Accumulate towards the negative side, which holds one value more than the positive one.
    long acc = 0;
    bool anyDigit = false;
    bool overflow = false;
    for (; p != end && isDigit(*p); ++p) {
        anyDigit = true;
        const int digit = *p - '0';
        if (acc < (LONG_MIN + digit) / 10) {
            overflow = true;
        } else {
            acc = acc * 10 - digit;
        }
    }
    if (!anyDigit || overflow || (!negative && acc == LONG_MIN)) {
        return false;
    }
    *value = negative ? acc : -acc;
    return true;
}

// Reads a double the way extraction in the classic locale does: [sign] digits [. digits]
// [e [sign] digits], with at least one mantissa digit, and an 'e' that must be followed by
// exponent digits or the whole read fails. Overflow fails; underflow gives what the
// correctly rounded conversion gives (a subnormal or a signed zero).
bool readDouble(const std::string& text, double* value) {
    const char* end = text.data() + text.size();
    const char* p = skipSpace(text.data(), end);
    const char* start = p;
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
        // The conversion below takes a '-' but no '+'.
        if (!negative) {
            start = p;
        }
    }

    // Decimal exponent of the first significant digit, to tell overflow from underflow.
    long long leadExponent = 0;
    bool anySignificant = false;
    bool anyDigit = false;
    for (; p != end && isDigit(*p); ++p) {
        anyDigit = true;
        if (anySignificant) {
            ++leadExponent;
        } else if (*p != '0') {
            anySignificant = true;
        }
    }
    if (p != end && *p == '.') {
        ++p;
        for (; p != end && isDigit(*p); ++p) {
            anyDigit = true;
            if (!anySignificant) {
                --leadExponent;
                if (*p != '0') {
                    anySignificant = true;
                }
            }
        }
    }
    if (!anyDigit) {
        return false;
    }
    if (p != end && (*p == 'e' || *p == 'E')) {
        ++p;
        bool negativeExponent = false;
        if (p != end && (*p == '+' || *p == '-')) {
            negativeExponent = *p == '-';
            ++p;
        }
        if (p == end || !isDigit(*p)) {
            return false;
        }
        long long exponent = 0;
        for (; p != end && isDigit(*p); ++p) {
            // Past this only the side of zero matters, and digit counts stay far below it.
            if (exponent < kExponentCap) {
                exponent = exponent * 10 + (*p - '0');
            }
        }
        leadExponent += negativeExponent ? -exponent : exponent;
    }

    double result = 0.0;
    const std::from_chars_result r = std::from_chars(start, p, result);
    if (r.ec == std::errc::result_out_of_range) {
        if (leadExponent > 0) {
            return false;
        }
        result = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc()) {
        return false;
    }
    *value = result;
    return true;
}

}  // namespace

CommunicationMessage::CommunicationMessage(const std::string& cmd, CommunicationMessage* inreplyto)
    : mPopIndex(0), mParsedCount(0), mRefilling(false), mCommand(cmd), mInReplyTo(inreplyto) {}

CommunicationMessage::~CommunicationMessage() = default;

bool CommunicationMessage::GetBool(unsigned int i, bool defvalue) {
    if (i >= mParameters.size()) {
        return defvalue;
    }
    std::string lower = mParameters[i];
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (lower == "true") {
        return true;
    }
    if (lower == "false") {
        return false;
    }
    // Numeric form: any integer but 0 is true; a text that does not read as one is false.
    long value = 0;
    return readLong(mParameters[i], &value) && value != 0;
}

int CommunicationMessage::GetInt(unsigned int i, int defvalue) {
    if (i >= mParameters.size()) {
        return defvalue;
    }
    long value = 0;
    if (!readLong(mParameters[i], &value) || value < INT_MIN || value > INT_MAX) {
        return 0;
    }
    return static_cast<int>(value);
}

double CommunicationMessage::GetDouble(unsigned int i, double defvalue) {
    if (i >= mParameters.size()) {
        return defvalue;
    }
    double value = 0.0;
    const std::string& text = mParameters[i];
    if (!readPlainDecimal(text.data(), text.data() + text.size(), &value) &&
        !readDouble(text, &value)) {
        return 0.0;
    }
    return value;
}

std::string CommunicationMessage::GetString(unsigned int i, std::string defvalue) {
    if (i >= mParameters.size()) {
        return defvalue;
    }
    return mParameters[i];
}

bool CommunicationMessage::PopBool(bool defvalue) {
    return GetBool(mPopIndex++, defvalue);
}

int CommunicationMessage::PopInt(int defvalue) {
    return GetInt(mPopIndex++, defvalue);
}

double CommunicationMessage::PopDouble(double defvalue) {
    return GetDouble(mPopIndex++, defvalue);
}

std::string CommunicationMessage::PopString(std::string defvalue) {
    return GetString(mPopIndex++, std::move(defvalue));
}

bool CommunicationMessage::AddBool(bool value) {
    mParameters.push_back(value ? "true" : "false");
    return true;
}

bool CommunicationMessage::AddInt(int value) {
    mParameters.push_back(std::to_string(value));
    return true;
}

bool CommunicationMessage::AddDouble(double value) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << value;
    mParameters.push_back(out.str());
    return true;
}

bool CommunicationMessage::AddString(std::string value) {
    mParameters.push_back(std::move(value));
    return true;
}

bool CommunicationMessage::AddParsedArgument(const char* text, std::size_t length) {
    if (mCommand.empty()) {
        mCommand.append(text, length);
    } else if (mRefilling) {
        if (mParsedCount < mParameters.size()) {
            // clear and append: within the string's room that is a copy and a length, without
            // the checks for overlapping text that assign makes.
            std::string& p = mParameters[mParsedCount];
            p.clear();
            p.append(text, length);
        } else {
            mParameters.emplace_back(text, length);
        }
        ++mParsedCount;
    } else {
        mParameters.emplace_back(text, length);
    }
    return true;
}

void CommunicationMessage::Reset() {
    mPopIndex = 0;
    // clear() keeps the vector's capacity; the strings in it are short enough to need none.
    mParameters.clear();
    mCommand.clear();
    mInReplyTo = nullptr;
    mParsedCount = 0;
    mRefilling = false;
}

void CommunicationMessage::BeginParsedArguments() {
    mPopIndex = 0;
    mCommand.clear();
    mInReplyTo = nullptr;
    mParsedCount = 0;
    mRefilling = true;
}

void CommunicationMessage::EndParsedArguments() {
    if (mRefilling) {
        mParameters.resize(mParsedCount);
        mRefilling = false;
    }
}

bool CommunicationMessage::AddParsedArgument(std::string value) {
    return AddParsedArgument(value.data(), value.size());
}
