// Numbers read from text a user wrote (an argument, a line of a file), and that text shown back
// safely. Every number is checked whole: a sign and digits for whole numbers, decimal notation
// for the others, nothing left over, finite, in range. Text shown in a message has its control
// bytes escaped, since it may come from any file and must not drive the terminal.
#pragma once

#include <string>

// text with printable ASCII kept and every other byte as \xNN.
std::string shownText(const std::string& text);

// value as messages and the help show it: 55, 0.5, 1e+04.
std::string formatReal(double value);

// True when text is an optional sign and decimal digits, nothing else.
bool isWholeNumberText(const std::string& text);

// A whole number in lo..hi: an optional sign and decimal digits, nothing else. Otherwise false,
// with *why saying what is wrong (`'1.5' is not a whole number`, `0 is not in 1..100`).
bool readWhole(const std::string& text, long long lo, long long hi, long long* value,
               std::string* why);
bool readInt(const std::string& text, int lo, int hi, int* value, std::string* why);

// A finite number in decimal notation (an exponent allowed) in lo..hi. Otherwise false, with
// *why saying what is wrong (`'abc' is not a number`, `'inf' is not a finite number`,
// `0.5 is not in 1..1000`).
bool readReal(const std::string& text, double lo, double hi, double* value, std::string* why);
