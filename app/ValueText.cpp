// Numbers read from user text and that text shown safely; see ValueText.h.
#include "app/ValueText.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

std::string shownText(const std::string& text) {
    std::string out;
    for (const char c : text) {
        // Where char is signed, a byte such as 0xe9 is negative and would print as \xffffffe9
        // without this cast.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f) {
            out.push_back(c);
        } else {
            // An escape needs 5 bytes: the backslash, the x, two digits and the closing null.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        }
    }
    return out;
}

std::string formatReal(double value) {
    char text[32];
    // %g keeps six significant digits, so 1234567 is shown as 1.23457e+06.
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

bool isWholeNumberText(const std::string& text) {
    // The index where the digits must start. A lone "+" gives 1, which equals the size, so it is
    // refused, as is empty text.
    const std::size_t digits = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    return digits < text.size() &&
           text.find_first_not_of("0123456789", digits) == std::string::npos;
}

bool readWhole(const std::string& text, long long lo, long long hi, long long* value,
               std::string* why) {
    if (!isWholeNumberText(text)) {
        *why = "'" + shownText(text) + "' is not a whole number";
        return false;
    }
    // strtoll sets errno on overflow but never clears it, so an old ERANGE would refuse a good
    // number.
    errno = 0;
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE || v < lo || v > hi) {
        // text is a sign and digits only here, safe to show as it is.
        *why = text + " is not in " + std::to_string(lo) + ".." + std::to_string(hi);
        return false;
    }
    *value = v;
    return true;
}

bool readInt(const std::string& text, int lo, int hi, int* value, std::string* why) {
    long long v = 0;
    // The int bounds make the cast below lossless.
    if (!readWhole(text, lo, hi, &v, why)) {
        return false;
    }
    *value = static_cast<int>(v);
    return true;
}

bool readReal(const std::string& text, double lo, double hi, double* value, std::string* why) {
    // strtod also reads hexadecimal numbers and skips leading blanks; neither is decimal text.
    const bool decimal = !text.empty() && !std::isspace(static_cast<unsigned char>(text[0])) &&
                         text.find_first_of("xX") == std::string::npos;
    char* end = nullptr;
    const double v = decimal ? std::strtod(text.c_str(), &end) : 0.0;
    // strtod stops at the first character it cannot use, so "1.5px" ends early and is refused.
    if (!decimal || end != text.c_str() + text.size()) {
        *why = "'" + shownText(text) + "' is not a number";
        return false;
    }
    // strtod accepts "inf" and "nan", and "1e999" overflows to infinity. This must precede the
    // range test, since both comparisons are false for NaN.
    if (!std::isfinite(v)) {
        *why = "'" + shownText(text) + "' is not a finite number";
        return false;
    }
    if (v < lo || v > hi) {
        *why = shownText(text) + " is not in " + formatReal(lo) + ".." + formatReal(hi);
        return false;
    }
    *value = v;
    return true;
}
