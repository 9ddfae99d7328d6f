// The plain decimal form read fast; see the header.
#include "tracker/DecimalText.h"

#include <charconv>
#include <cstdint>
#include <system_error>

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Powers of ten that a double holds exactly.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
// Mantissas up to this are exact in a double.
constexpr std::uint64_t kExactMantissa = std::uint64_t{1} << 53;

}  // namespace

// With at most 2^53 as its digits and 22 decimals, the digits and the power of ten are exact
// doubles and their quotient is the correctly rounded value; other texts of the form go to
// std::from_chars.
bool readPlainDecimal(const char* first, const char* last, double* value) {
    const char* p = first;
    const char* end = last;
    if (end - p > 24 || p == end) {
        return false;
    }
    const bool negative = *p == '-';
    const char* q = negative ? p + 1 : p;
    const char* digits = q;
    std::uint64_t mantissa = 0;  // wraps past 19 digits, by when exact is false for good
    bool exact = true;
    for (; q != end && isDigit(*q); ++q) {
        mantissa = mantissa * 10 + static_cast<std::uint64_t>(*q - '0');
        exact = exact && mantissa <= kExactMantissa;
    }
    if (q == digits) {
        return false;
    }
    int decimals = 0;
    if (q != end && *q == '.') {
        const char* fraction = ++q;
        for (; q != end && isDigit(*q); ++q) {
            mantissa = mantissa * 10 + static_cast<std::uint64_t>(*q - '0');
            exact = exact && mantissa <= kExactMantissa;
        }
        if (q == fraction) {
            return false;
        }
        decimals = static_cast<int>(q - fraction);
    }
    if (q != end) {
        return false;
    }
    if (!exact) {
        return std::from_chars(p, end, *value).ec == std::errc();
    }
    // 24 bytes leave at most 22 decimals.
    const double magnitude = static_cast<double>(mantissa) / kExactPowersOfTen[decimals];
    *value = negative ? -magnitude : magnitude;
    return true;
}
