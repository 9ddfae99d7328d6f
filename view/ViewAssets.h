// The live view's page, script, style sheet and icon, built into the program from view/page/
// (by view/EmbedAssets.cmake), so the page works with no files beside the binary and nothing
// fetched from anywhere else.
#pragma once

#include <cstddef>
#include <string>

struct ViewAsset {
    const char* path;         // request path, "/arena.js"
    const char* contentType;  // with its charset for text
    const unsigned char* data;
    std::size_t size;
};

// The asset served at path, or nullptr.
const ViewAsset* findViewAsset(const std::string& path);
