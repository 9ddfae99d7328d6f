// The live view's kept token; see the header. The folder is opened once without following a
// link and everything else is done relative to it, and every check is made on the opened file
// itself, so nothing can be swapped in between a check and its use. A new token is written to a
// file of its own first and then linked (or renamed) into place, so a posctl starting at the
// same moment never reads half a token.
#include "view/ViewTokenFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "view/ViewAccess.h"

namespace {

constexpr const char* kFileName = "view-token";
constexpr size_t kTokenDigits = 64;

// Closes a descriptor at the end of its scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned int>(mode & 07777));
    return text;
}

// Why the opened folder or file may not hold the token; "" when it may.
std::string unsafe(const struct stat& st, bool folder) {
    if (st.st_uid != ::geteuid()) {
        return std::string(folder ? "the folder" : "it") + " belongs to another user";
    }
    if ((st.st_mode & 077) != 0) {
        return std::string(folder ? "the folder" : "it") + " is open to others (mode " +
               octal(st.st_mode) + ")";
    }
    return "";
}

bool wellFormed(const std::string& text) {
    const size_t digits = !text.empty() && text.back() == '\n' ? text.size() - 1 : text.size();
    if (digits != kTokenDigits) {
        return false;
    }
    for (size_t i = 0; i < digits; ++i) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Makes folder and the folders above it that are missing, each 0700.
void makeFolders(const std::string& folder) {
    for (size_t at = folder.find('/', 1); at != std::string::npos; at = folder.find('/', at + 1)) {
        ::mkdir(folder.substr(0, at).c_str(), 0700);
    }
    ::mkdir(folder.c_str(), 0700);
}

// Reads the token from the file in dir; "" with *why when it may not be used, or *absent when
// there is none.
std::string readToken(int dir, bool* absent, std::string* why) {
    *absent = false;
    // Non-blocking, so a FIFO planted there cannot hold posctl up.
    Fd file(::openat(dir, kFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.fd < 0) {
        if (errno == ENOENT) {
            *absent = true;
        } else if (errno == ELOOP) {
            *why = "it is a symbolic link";
        } else {
            *why = std::string("it cannot be read: ") + std::strerror(errno);
        }
        return "";
    }
    struct stat st {};
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = "it is not a regular file";
        return "";
    }
    *why = unsafe(st, false);
    if (!why->empty()) {
        return "";
    }
    char bytes[kTokenDigits + 2];
    const ssize_t n = ::read(file.fd, bytes, sizeof bytes);
    const std::string text(bytes, n > 0 ? static_cast<size_t>(n) : 0);
    if (!wellFormed(text)) {
        *why = "it does not hold a token";
        return "";
    }
    return text.substr(0, kTokenDigits);
}

// Writes token into the file in dir: linked into place when there is none (false with *taken
// when another posctl was first), renamed over it with replace. False with *why on failure.
bool writeToken(int dir, const std::string& token, bool replace, bool* taken, std::string* why) {
    *taken = false;
    const std::string temporary = std::string(kFileName) + ".new-" + std::to_string(::getpid());
    ::unlinkat(dir, temporary.c_str(), 0);  // left over by a run that died in between
    Fd file(::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     0600));
    if (file.fd < 0) {
        *why = std::string("it cannot be written: ") + std::strerror(errno);
        return false;
    }
    const std::string line = token + "\n";
    const bool written =
        ::fchmod(file.fd, 0600) == 0 &&
        ::write(file.fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
        ::fsync(file.fd) == 0;
    bool placed = false;
    if (!written) {
        *why = std::string("it cannot be written: ") + std::strerror(errno);
    } else if (replace) {
        placed = ::renameat(dir, temporary.c_str(), dir, kFileName) == 0;
        if (!placed) {
            *why = std::string("it cannot be replaced: ") + std::strerror(errno);
        }
    } else {
        placed = ::linkat(dir, temporary.c_str(), dir, kFileName, 0) == 0;
        if (!placed) {
            *taken = errno == EEXIST;
            *why = std::string("it cannot be written: ") + std::strerror(errno);
        }
    }
    ::unlinkat(dir, temporary.c_str(), 0);
    return placed;
}

}  // namespace

std::string viewTokenPath() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') {
        return std::string(state) + "/posctl/" + kFileName;
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return std::string(home) + "/.local/state/posctl/" + kFileName;
    }
    return "";
}

KeptToken keptViewToken(const std::string& path, bool renew) {
    KeptToken kept;
    const auto runOnly = [&](const std::string& why) {
        kept.token = makeViewToken();
        kept.note = "the token in " + (path.empty() ? std::string("no file") : path) +
                    " is not used (" + why + "); this run has a token of its own";
        return kept;
    };
    const size_t slash = path.rfind('/');
    if (path.empty() || slash == std::string::npos || slash == 0) {
        return runOnly("neither XDG_STATE_HOME nor HOME says where it is kept");
    }
    const std::string folder = path.substr(0, slash);
    makeFolders(folder);
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) {
        return runOnly(errno == ELOOP || errno == ENOTDIR
                           ? "its folder is a symbolic link or no folder"
                           : std::string("its folder cannot be opened: ") + std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(dir.fd, &st) != 0) {
        return runOnly(std::string("its folder cannot be read: ") + std::strerror(errno));
    }
    std::string why = unsafe(st, true);
    if (!why.empty()) {
        return runOnly(why);
    }
    // Twice at most: the second time reads what a posctl starting at the same moment wrote.
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool absent = false;
        if (!renew) {
            kept.token = readToken(dir.fd, &absent, &why);
            if (!kept.token.empty()) {
                return kept;
            }
            if (!absent) {
                return runOnly(why + "; --view-new-token replaces it");
            }
        }
        const std::string token = makeViewToken();
        if (token.empty()) {
            return kept;
        }
        bool taken = false;
        if (writeToken(dir.fd, token, renew, &taken, &why)) {
            kept.token = token;
            return kept;
        }
        if (!taken) {
            return runOnly(why);
        }
    }
    return runOnly(why);
}
