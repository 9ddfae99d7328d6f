// Reading files back whole for tests; see the header.
#include "tests/support/FileText.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

// Loads files into memory, byte for byte or split at newlines, and builds scratch names that
// differ between processes running at the same time.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string scratchPath(const std::string& name) {
    // With process id 412, the name calls.log gives 412-calls.log in that directory; nothing is
    // created.
    const std::filesystem::path dir = std::filesystem::temp_directory_path();
    return (dir / (std::to_string(::getpid()) + "-" + name)).string();
}
