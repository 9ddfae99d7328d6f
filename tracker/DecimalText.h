// The common form of a tracker coordinate read fast and exactly: an optional '-', digits and
// optionally a '.' and more digits, up to 24 bytes and nothing else. Such a text can neither
// overflow nor underflow, and its value is the correctly rounded one that std::from_chars and
// stream extraction give; the tracker's sentences carry three numbers each.
#pragma once

// True when [first, last) is of that form, with its value in *value; false, with *value
// untouched, for any other text, which the caller reads by the full rules.
bool readPlainDecimal(const char* first, const char* last, double* value);
