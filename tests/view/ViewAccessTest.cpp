// Tests of the live view's access rules: the token (its size and source, the comparison, where
// a request carries it), the addresses the view may listen on, and the Host and Origin headers
// it answers to. Host refusals are what stops a page on another site whose name was pointed at
// this machine (DNS rebinding).
#include "view/ViewAccess.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// 64 hex digits of 4 bits each make the 256 bits. Equal tokens would fall together in the set, so
// a size of 20 after 20 calls proves that they all differ.
TEST(ViewToken, Is256BitsOfHexAndNewEachTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const std::string token = makeViewToken();
        ASSERT_EQ(token.size(), 64u);
        // npos means that no character lies outside the lower-case digits. Upper case would
        // matter, because tokensEqual treats it as different.
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 20u);
}

// The token here has 32 digits, half the length that makeViewToken gives, so the comparison is
// tested without being tied to one length.
TEST(ViewToken, ComparesWholeTokensOnly) {
    const std::string token = "0123456789abcdef0123456789abcdef";
    struct Case {
        const char* legend;
        std::string given;
        std::string expected;
        bool equal;
    };
    // The token starts with 0 and ends with f, so the changed copies keep the length of 32 and
    // differ in a single digit at either end. In the last case two equal strings must still
    // compare as false: an unset token must not let in a request that brings none.
    const Case cases[] = {
        {"the same", token, token, true},
        {"last digit differs", token.substr(0, 31) + "e", token, false},
        {"first digit differs", "1" + token.substr(1), token, false},
        {"a prefix", token.substr(0, 16), token, false},
        {"longer", token + "0", token, false},
        {"nothing given", "", token, false},
        {"upper case is another token", "0123456789ABCDEF0123456789ABCDEF", token, false},
        {"no token to match: nothing passes", "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        EXPECT_EQ(tokensEqual(c.given, c.expected), c.equal);
    }
}

// The first argument is the Authorization header, the second the token from the query. A header
// that is present decides alone, even if it is of no use: with "Basic abc" the right answer is
// empty and not "xyz". An empty result never passes tokensEqual.
TEST(ViewToken, ComesFromTheBearerHeaderOrTheQuery) {
    EXPECT_EQ(requestToken("Bearer abc", ""), "abc");
    EXPECT_EQ(requestToken("Bearer abc", "xyz"), "abc") << "the header wins";
    EXPECT_EQ(requestToken("", "xyz"), "xyz");
    EXPECT_EQ(requestToken("Basic abc", "xyz"), "") << "a header of another scheme is no token";
    EXPECT_EQ(requestToken("", ""), "");
}

// A wildcard address is good for listening but not for a browser to open, so urlHost gives the
// loopback address of the same family instead. IPv6 gets brackets there, since its colons would
// otherwise run into the one before the port. The brackets belong to the URL only, which is why
// "[::1]" is refused as a bind address.
TEST(BindAddress, TakesAddressLiteralsOnly) {
    struct Case {
        const char* legend;
        const char* text;
        bool valid, ipv6, wildcard, loopback;
        const char* urlHost;
    };
    const Case cases[] = {
        {"IPv4 loopback", "127.0.0.1", true, false, false, true, "127.0.0.1"},
        {"another loopback address", "127.1.2.3", true, false, false, true, "127.1.2.3"},
        {"every IPv4 interface", "0.0.0.0", true, false, true, false, "127.0.0.1"},
        {"a LAN address", "192.168.1.20", true, false, false, false, "192.168.1.20"},
        {"IPv6 loopback", "::1", true, true, false, true, "[::1]"},
        {"every IPv6 interface", "::", true, true, true, false, "[::1]"},
        {"a name", "localhost", false, false, false, false, ""},
        {"empty", "", false, false, false, false, ""},
        {"three parts", "1.2.3", false, false, false, false, ""},
        {"a part too large", "256.1.1.1", false, false, false, false, ""},
        {"IPv6 in brackets", "[::1]", false, false, false, false, ""},
        {"with a port", "127.0.0.1:80", false, false, false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        BindAddress b;
        // Refused texts go through this check too; the fields are compared only after a successful
        // parse, because nothing is expected of b otherwise.
        ASSERT_EQ(parseBindAddress(c.text, &b), c.valid);
        if (c.valid) {
            EXPECT_EQ(b.text, c.text);
            EXPECT_EQ(b.ipv6, c.ipv6);
            EXPECT_EQ(b.wildcard, c.wildcard);
            EXPECT_EQ(b.loopback, c.loopback);
            EXPECT_EQ(urlHost(b), c.urlHost);
        }
    }
}

// A page reached through a rebound name still sends that name in Host, so names are refused, apart
// from localhost on a loopback bind. A wildcard bind cannot know which of the machine's addresses
// was used and takes any address literal, but still no name.
TEST(HostHeader, NamesTheBoundAddressAndPort) {
    struct Case {
        const char* legend;
        const char* bind;
        const char* host;
        bool allowed;
    };
    // IPv6 is compared as an address and not as text, so [0:0::1] matches a bind to ::1. The port
    // is stricter: 008765 has the right value but is refused for its six digits, and a missing
    // port stands for 80, which is not 8765.
    const Case cases[] = {
        {"the bound address and port", "127.0.0.1", "127.0.0.1:8765", true},
        {"localhost on a loopback bind", "127.0.0.1", "localhost:8765", true},
        {"localhost in capitals", "127.0.0.1", "LOCALHOST:8765", true},
        {"a rebound name", "127.0.0.1", "evil.example:8765", false},
        {"a name that ends like localhost", "127.0.0.1", "notlocalhost:8765", false},
        {"another port", "127.0.0.1", "127.0.0.1:8766", false},
        {"no port means 80", "127.0.0.1", "127.0.0.1", false},
        {"another loopback address", "127.0.0.1", "127.0.0.2:8765", false},
        {"IPv6 loopback on an IPv4 bind", "127.0.0.1", "[::1]:8765", false},
        {"no Host header", "127.0.0.1", "", false},
        {"an empty port", "127.0.0.1", "127.0.0.1:", false},
        {"no name", "127.0.0.1", ":8765", false},
        {"junk after the port", "127.0.0.1", "127.0.0.1:8765x", false},
        {"a port with six digits", "127.0.0.1", "127.0.0.1:008765", false},
        {"bracketed IPv6", "::1", "[::1]:8765", true},
        {"another spelling of it", "::1", "[0:0::1]:8765", true},
        {"IPv6 without brackets", "::1", "::1:8765", false},
        {"unclosed bracket", "::1", "[::1:8765", false},
        {"localhost on an IPv6 loopback bind", "::1", "localhost:8765", true},
        {"an IPv4 literal in brackets", "0.0.0.0", "[127.0.0.1]:8765", false},
        {"any address on a wildcard bind", "0.0.0.0", "192.168.1.20:8765", true},
        {"a name on a wildcard bind", "0.0.0.0", "evil.example:8765", false},
        {"localhost on a LAN bind", "192.168.1.20", "localhost:8765", false},
        {"the LAN address", "192.168.1.20", "192.168.1.20:8765", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        BindAddress b;
        // A bind text that does not parse would make the answer below meaningless, so the case
        // stops here.
        ASSERT_TRUE(parseBindAddress(c.bind, &b));
        EXPECT_EQ(hostAllowed(c.host, b, 8765), c.allowed);
    }
}

TEST(OriginHeader, IsAbsentOrThePagesOwn) {
    const std::string host = "127.0.0.1:8765";
    struct Case {
        const char* legend;
        const char* origin;
        bool allowed;
    };
    const Case cases[] = {
        {"no Origin (a script)", "", true},
        {"the page's own", "http://127.0.0.1:8765", true},
        {"another site", "http://evil.example", false},
        {"another port on this machine", "http://127.0.0.1:8080", false},
        {"a sandboxed frame or file", "null", false},
        {"https is another origin", "https://127.0.0.1:8765", false},
        {"an origin has no path", "http://127.0.0.1:8765/", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        EXPECT_EQ(originAllowed(c.origin, host), c.allowed);
    }
}

}  // namespace
