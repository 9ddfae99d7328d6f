// Files that tests read back whole once the program under test has written them: call logs,
// traces, captures. A file that cannot be opened reads as empty, which the test then sees. And
// the names such files get, so that test runs side by side (two checkouts) never share one.
#pragma once

#include <string>
#include <vector>

// Every byte of the file at path; "" when it cannot be opened.
std::string readFile(const std::string& path);

// The file's lines without their line ends; a last line without one counts too.
std::vector<std::string> readLines(const std::string& path);

// A path in the test's temporary directory for name, with this process's id in it.
std::string scratchPath(const std::string& name);
