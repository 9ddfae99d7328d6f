// The live view's token kept from run to run, so a page left open reconnects by itself when
// posctl starts again. The token is drawn once from the system's random source and kept in a
// file only its user can reach: $XDG_STATE_HOME/posctl/view-token (by default
// ~/.local/state/posctl/view-token), the folder 0700, the file 0600. A file or folder that could
// have been planted or read by someone else (a symbolic link, not a regular file, another user's,
// open to others, not a token) is never used: that run draws a token of its own and says why.
#pragma once

#include <string>

// Where the token is kept: $XDG_STATE_HOME/posctl/view-token when XDG_STATE_HOME is an absolute
// path, else $HOME/.local/state/posctl/view-token; "" when neither says where.
std::string viewTokenPath();

struct KeptToken {
    std::string token;  // 64 hex digits; "" when the system gives no random bytes
    // One line (no line end) saying why the token is for this run only; "" when it is the kept
    // one. Never holds the token.
    std::string note;
};

// The token kept at path, drawn and kept there first when there is none; with renew a new one
// replaces the kept one. Creates the folders of path that are missing (0700).
KeptToken keptViewToken(const std::string& path, bool renew);
