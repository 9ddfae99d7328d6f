// Reading a sim program's command line with CLI11 so that every bad option ends the program the
// same way: one line on standard error naming the program and what is wrong, and exit status 2,
// whether CLI11 itself refused the option (unknown, not a number, out of its set) or the
// program did afterwards. --help prints the options and ends with status 0.
#pragma once

#include <CLI/CLI.hpp>

// Parses argv into app. -1 when the program should go on, else the status to exit with.
int parseCommandLine(CLI::App* app, int argc, char** argv, const char* program);

// The exit status of every bad option.
constexpr int kBadOptionStatus = 2;
