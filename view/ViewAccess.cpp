// The live view's access rules; see the header. Addresses are compared in binary form, so two
// spellings of one IPv6 address are the same address.
#include "view/ViewAccess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <cstring>

namespace {

constexpr size_t kTokenBytes = 32;  // 256 bits
constexpr int kDefaultHttpPort = 80;

// Fills buffer from getrandom, or from /dev/urandom where the kernel lacks getrandom.
bool randomBytes(unsigned char* buffer, size_t size) {
    // getrandom may deliver fewer bytes than asked, so done counts what has arrived and the loop
    // asks for the rest. An interrupted call is repeated; any other failure leaves the loop for
    // the device file.
    size_t done = 0;
    while (done < size) {
        const ssize_t n = getrandom(buffer + done, size - done, 0);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    if (done == size) {
        return true;
    }
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // Starts again from the first byte, overwriting whatever getrandom had delivered.
    done = 0;
    while (done < size) {
        const ssize_t n = read(fd, buffer + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (!(n < 0 && errno == EINTR)) {
            // End of file or a real error ends the reading; done then falls short of size and the
            // caller gets false.
            break;
        }
    }
    close(fd);
    return done == size;
}

// An address literal in binary form: 4 bytes for IPv4, 16 for IPv6.
struct Literal {
    bool ipv6 = false;
    unsigned char bytes[16] = {};
};

// Tries IPv4 first, then IPv6. Host names fail both, as nothing is looked up, and so does an IPv6
// literal still in its brackets.
bool parseLiteral(const std::string& text, Literal* out) {
    if (inet_pton(AF_INET, text.c_str(), out->bytes) == 1) {
        out->ipv6 = false;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), out->bytes) == 1) {
        out->ipv6 = true;
        return true;
    }
    return false;
}

bool sameLiteral(const Literal& a, const Literal& b) {
    // The family is compared first, so an IPv4 address never equals its IPv4-mapped IPv6 form. For
    // IPv4 only the first 4 bytes carry the address.
    return a.ipv6 == b.ipv6 && std::memcmp(a.bytes, b.bytes, a.ipv6 ? 16 : 4) == 0;
}

// Splits a Host header into its name (brackets of an IPv6 literal taken off) and port.
bool splitHost(const std::string& host, std::string* name, bool* bracketed, int* port) {
    std::string portText;
    *bracketed = !host.empty() && host[0] == '[';
    if (*bracketed) {
        const size_t close = host.find(']');
        if (close == std::string::npos) {
            return false;
        }
        *name = host.substr(1, close - 1);
        const std::string rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') {
                return false;
            }
            portText = rest.substr(1);
            // A colon with nothing after it is refused here; left empty, portText would be taken
            // below as a missing port and become 80.
            if (portText.empty()) {
                return false;
            }
        }
    } else {
        // Splits at the first colon, so an IPv6 literal without brackets does not get through: ::1
        // leaves an empty name, and fe80::1 leaves the port text ":1", which is not all digits.
        const size_t colon = host.find(':');
        *name = host.substr(0, colon);
        if (colon != std::string::npos) {
            portText = host.substr(colon + 1);
            if (portText.empty()) {
                return false;
            }
        }
    }
    if (name->empty()) {
        return false;
    }
    if (portText.empty()) {
        *port = kDefaultHttpPort;
        return true;
    }
    // Five digits reach at most 99999, so value cannot overflow. Ports above 65535 are not refused
    // here; the caller's comparison with the real port does that.
    if (portText.size() > 5) {
        return false;
    }
    int value = 0;
    for (char c : portText) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    *port = value;
    return true;
}

}  // namespace

// Leaves *out untouched when the text is no literal. The flags come from the binary form, so
// 0:0:0:0:0:0:0:1 is loopback just like ::1.
bool parseBindAddress(const std::string& text, BindAddress* out) {
    Literal literal;
    if (!parseLiteral(text, &literal)) {
        return false;
    }
    out->text = text;
    out->ipv6 = literal.ipv6;
    if (literal.ipv6) {
        static const unsigned char kAny[16] = {};
        static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        out->wildcard = std::memcmp(literal.bytes, kAny, 16) == 0;
        out->loopback = std::memcmp(literal.bytes, kLoopback, 16) == 0;
    } else {
        out->wildcard = literal.bytes[0] == 0 && literal.bytes[1] == 0 && literal.bytes[2] == 0 &&
                        literal.bytes[3] == 0;
        out->loopback = literal.bytes[0] == 127;
    }
    return true;
}

std::string urlHost(const BindAddress& bind) {
    // A wildcard is an address to listen on, not one to open in a browser, hence the loopback
    // address of its family.
    if (bind.wildcard) {
        return bind.ipv6 ? "[::1]" : "127.0.0.1";
    }
    return bind.ipv6 ? "[" + bind.text + "]" : bind.text;
}

std::string makeViewToken() {
    unsigned char bytes[kTokenBytes];
    // The empty string is the failure signal; ViewServer::start refuses to run with it.
    if (!randomBytes(bytes, sizeof bytes)) {
        return "";
    }
    static const char kHex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        // High half first, so the byte 0xA7 becomes "a7".
        token += kHex[b >> 4];
        token += kHex[b & 0x0F];
    }
    return token;
}

bool tokensEqual(const std::string& given, const std::string& expected) {
    // Every byte of expected is looked at whatever the input, so the time taken tells nothing
    // about how much of a guess was right.
    volatile unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (size_t i = 0; i < expected.size(); ++i) {
        const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        difference =
            static_cast<unsigned char>(difference | (g ^ static_cast<unsigned char>(expected[i])));
    }
    // An empty expected token matches nothing, not even an empty given one.
    return difference == 0 && !expected.empty();
}

std::string requestToken(const std::string& authorizationHeader, const std::string& queryToken) {
    static const std::string kBearer = "Bearer ";
    if (!authorizationHeader.empty()) {
        // A header that is present decides alone: another scheme, or "bearer" in lower case,
        // yields "" and does not fall back to the query parameter. tokensEqual then refuses the
        // "".
        if (authorizationHeader.compare(0, kBearer.size(), kBearer) == 0) {
            return authorizationHeader.substr(kBearer.size());
        }
        return "";
    }
    return queryToken;
}

bool hostAllowed(const std::string& host, const BindAddress& bind, int port) {
    std::string name;
    bool bracketed = false;
    int hostPort = 0;
    if (!splitHost(host, &name, &bracketed, &hostPort) || hostPort != port) {
        return false;
    }
    // The one name accepted, in any letter case, and only for a loopback bind; under a wildcard
    // bind localhost is not a literal and is refused below.
    if (!bracketed && bind.loopback && strcasecmp(name.c_str(), "localhost") == 0) {
        return true;
    }
    Literal named;
    // An IPv6 literal is only one in brackets, and an IPv4 one never is.
    if (!parseLiteral(name, &named) || named.ipv6 != bracketed) {
        return false;
    }
    // Any literal of either family passes here. DNS rebinding needs a host name, and names have
    // already been refused above.
    if (bind.wildcard) {
        return true;
    }
    Literal bound;
    return parseLiteral(bind.text, &bound) && sameLiteral(named, bound);
}

bool originAllowed(const std::string& origin, const std::string& host) {
    // An exact text comparison, so https, another port or the origin "null" is refused. It relies
    // on host having passed hostAllowed first, as the server's pre-routing handler does; alone it
    // only shows that the two headers agree.
    return origin.empty() || origin == "http://" + host;
}
