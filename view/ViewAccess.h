// Who may talk to the live view. The view listens on one address (loopback unless asked
// otherwise) and every request must carry the run's token, drawn from the system's random
// source; the Host header must name the address the view listens on, so a page on another
// site whose name was pointed at this machine (DNS rebinding) is refused, and a request that
// says it comes from another origin is refused too. Pure functions: the server applies them.
#pragma once

#include <string>

// The address the view listens on: an IPv4 or IPv6 literal, never a name.
struct BindAddress {
    std::string text;  // as given, e.g. "127.0.0.1" or "::1"
    bool ipv6 = false;
    bool wildcard = false;  // 0.0.0.0 or ::, every interface
    bool loopback = false;  // 127.0.0.0/8 or ::1
};

// False when text is not an IPv4 or IPv6 address literal.
bool parseBindAddress(const std::string& text, BindAddress* out);

// The host part of a URL that reaches the view: the address itself, in brackets for IPv6, and
// the loopback address of the same family for a wildcard.
std::string urlHost(const BindAddress& bind);

// A fresh token of 256 bits from getrandom (or /dev/urandom) as 64 lower-case hex digits; ""
// when the system gives no random bytes.
std::string makeViewToken();

// True when given equals expected; the time taken depends only on expected's length.
bool tokensEqual(const std::string& given, const std::string& expected);

// The token a request carries: its "Authorization: Bearer ..." header when there is one, else
// the token query parameter; "" when it has neither.
std::string requestToken(const std::string& authorizationHeader, const std::string& queryToken);

// True when a Host header names the view: its port, and its address, or any address literal
// for a wildcard bind, or "localhost" for a loopback one. A missing port means 80.
bool hostAllowed(const std::string& host, const BindAddress& bind, int port);

// True when an Origin header is absent ("") or is the origin of the view as Host names it.
bool originAllowed(const std::string& origin, const std::string& host);
