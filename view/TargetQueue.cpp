// Target requests and their queue; see the header. The body reader is strict on purpose: a
// small fixed grammar (one JSON object, three number members) is checked completely rather
// than guessed at, and every refusal says what was wrong.
#include "view/TargetQueue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace {

// One text for each structural failure, such as a missing brace, colon or comma; failures tied to
// a member name that member instead.
constexpr const char* kBodyShape = "the body must be a JSON object {\"address\":A,\"x\":X,\"y\":Y}";
// Being below INT_MAX (2147483647), this limit also keeps the later cast from double to int
// defined.
constexpr double kLargestMagnitude = 1e9;  // beyond any address or pixel

// A cursor over the body. Each read skips leading whitespace, then moves past its token only on
// success, so after a refusal at still points to the token that did not fit. It holds the text by
// reference, so the string must outlive it.
struct Reader {
    const std::string& text;
    size_t at = 0;

    void skipSpace() {
        while (at < text.size() &&
               (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
            ++at;
        }
    }
    bool take(char c) {
        skipSpace();
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    }
    bool isDigit(size_t k) const { return k < text.size() && text[k] >= '0' && text[k] <= '9'; }
    // A JSON string's raw contents (escapes left as they are) into *out.
    bool readString(std::string* out) {
        skipSpace();
        if (at >= text.size() || text[at] != '"') {
            return false;
        }
        size_t k = at + 1;
        while (k < text.size() && text[k] != '"') {
            // A backslash takes the next character with it, so an escaped quote does not end the
            // string. A backslash as the last character carries k past the end, which the check
            // below refuses as unterminated.
            k += text[k] == '\\' ? 2 : 1;
        }
        if (k >= text.size()) {
            return false;
        }
        *out = text.substr(at + 1, k - at - 1);
        at = k + 1;
        return true;
    }
    // A JSON number as the grammar has it: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
    bool readNumber(double* out) {
        skipSpace();
        const size_t start = at;
        size_t k = at;
        if (k < text.size() && text[k] == '-') {
            ++k;
        }
        if (!isDigit(k)) {
            return false;
        }
        // A leading zero stands alone: for 012 only the 0 is read, and the caller then finds 1
        // where a comma or closing brace must be, so the body is refused.
        if (text[k] == '0') {
            ++k;
        } else {
            while (isDigit(k)) {
                ++k;
            }
        }
        if (k < text.size() && text[k] == '.') {
            ++k;
            if (!isDigit(k)) {
                return false;
            }
            while (isDigit(k)) {
                ++k;
            }
        }
        // The exponent is part of the number, so 1e2 gives 100 and counts as whole. An e without
        // digits after it refuses the number.
        if (k < text.size() && (text[k] == 'e' || text[k] == 'E')) {
            ++k;
            if (k < text.size() && (text[k] == '+' || text[k] == '-')) {
                ++k;
            }
            if (!isDigit(k)) {
                return false;
            }
            while (isDigit(k)) {
                ++k;
            }
        }
        *out = std::strtod(text.substr(start, k - start).c_str(), nullptr);
        at = k;
        return true;
    }
};

// A member name fit to be quoted back: printable ASCII, at most 32 characters.
std::string shown(const std::string& name) {
    std::string out;
    for (char c : name.substr(0, 32)) {
        out += c >= ' ' && c <= '~' ? c : '?';
    }
    return out;
}

}  // namespace

// Walks the members once, writing each value to *out as soon as it passes its checks. After a
// false return *out may therefore hold some members of the refused body, so use it only on true.
bool parseTargetRequest(const std::string& body, TargetRequest* out, std::string* error) {
    static const char* const kNames[] = {"address", "x", "y"};
    // Same order as kNames, so one index serves name, field and seen flag; a new member must be
    // added to all of them, and to the loops' bound of 3.
    int* const fields[] = {&out->address, &out->x, &out->y};
    bool seen[3] = {false, false, false};

    Reader in{body};
    if (!in.take('{')) {
        *error = kBodyShape;
        return false;
    }
    // An empty object skips the loop and is refused further down because its members are missing.
    if (!in.take('}')) {
        do {
            std::string name;
            if (!in.readString(&name) || !in.take(':')) {
                *error = kBodyShape;
                return false;
            }
            int which = -1;
            for (int f = 0; f < 3; ++f) {
                if (name == kNames[f]) {
                    which = f;
                }
            }
            if (which < 0) {
                *error = "unknown member '" + shown(name) + "'";
                return false;
            }
            // Without this check the last of two values would silently win. The name can be quoted
            // as it is, since it has already matched one of kNames.
            if (seen[which]) {
                *error = "member '" + name + "' given twice";
                return false;
            }
            seen[which] = true;
            double value = 0.0;
            if (!in.readNumber(&value)) {
                *error = name + " is not a number";
                return false;
            }
            // A literal such as 1e400 overflows to infinity in strtod and is stopped here, before
            // trunc and the cast.
            if (!std::isfinite(value) || std::fabs(value) > kLargestMagnitude) {
                *error = name + " is out of range";
                return false;
            }
            // Judged by value, not by spelling: 2.0 passes as 2, while 2.5 is refused.
            if (value != std::trunc(value)) {
                *error = name + " is not a whole number";
                return false;
            }
            *fields[which] = static_cast<int>(value);
        } while (in.take(','));
        // A trailing comma never gets this far: take(',') starts another round, and readString
        // fails on the brace.
        if (!in.take('}')) {
            *error = kBodyShape;
            return false;
        }
    }
    // Only whitespace may follow the object; a second object or stray text refuses the body.
    in.skipSpace();
    if (in.at != body.size()) {
        *error = kBodyShape;
        return false;
    }
    for (int f = 0; f < 3; ++f) {
        if (!seen[f]) {
            *error = std::string("member '") + kNames[f] + "' is missing";
            return false;
        }
    }
    return true;
}

bool checkTargetRequest(const TargetRequest& request, const ViewSnapshot& snapshot,
                        std::string* error) {
    bool known = false;
    std::string addresses;
    // Runs through all robots even after a match, because the refusal message lists every address.
    for (const RobotView& r : snapshot.robots) {
        known = known || r.address == request.address;
        addresses += (addresses.empty() ? "" : ", ") + std::to_string(r.address);
    }
    if (!known) {
        *error = "unknown address " + std::to_string(request.address) + "; posctl drives " +
                 (addresses.empty() ? "no robot yet" : addresses);
        return false;
    }
    const auto outside = [&](const char* axis, int value, int size) {
        *error = std::string(axis) + "=" + std::to_string(value) + " is outside the image (0.." +
                 std::to_string(size - 1) + ")";
    };
    // The size itself is already outside: with a width of 640, x may be 0 to 639. A width of 0
    // refuses every x.
    if (request.x < 0 || request.x >= snapshot.imageWidth) {
        outside("x", request.x, snapshot.imageWidth);
        return false;
    }
    if (request.y < 0 || request.y >= snapshot.imageHeight) {
        outside("y", request.y, snapshot.imageHeight);
        return false;
    }
    return true;
}

// Non-blocking, because push and drain use the descriptor while holding mutex_ and must not sleep
// there.
TargetQueue::TargetQueue() : wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

TargetQueue::~TargetQueue() {
    if (wakeFd_ >= 0) {
        close(wakeFd_);
    }
}

bool TargetQueue::push(const TargetRequest& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A full queue refuses the new target and keeps the waiting ones, so nothing already accepted
    // is overwritten.
    if (count_ == kCapacity) {
        return false;
    }
    // The ring wraps: with first_ at 14 and 3 waiting, the new target goes to (14 + 3) % 16 = 1.
    items_[(first_ + count_) % kCapacity] = request;
    ++count_;
    // Only the step from empty to one target signals; later pushes find the descriptor readable
    // already.
    if (count_ == 1) {
        const std::uint64_t one = 1;
        // Only fails when the counter is already non-zero, which keeps the fd readable.
        (void)!write(wakeFd_, &one, sizeof one);
    }
    pending_.store(true, std::memory_order_release);
    return true;
}

std::size_t TargetQueue::drain(TargetRequest* out, std::size_t max) {
    // A push that has not yet stored pending_ may be missed here; its target stays queued for the
    // next call.
    if (!pending_.load(std::memory_order_acquire)) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    while (n < max && count_ > 0) {
        out[n++] = items_[first_];
        first_ = (first_ + 1) % kCapacity;
        --count_;
    }
    // When max leaves targets behind, the descriptor stays readable and pending_ stays true, so
    // the next call carries on. The reset happens under the lock, otherwise it could wipe out the
    // signal of a push arriving in between.
    if (count_ == 0) {
        std::uint64_t counter = 0;
        // Resets the counter, so the fd stops being readable.
        (void)!read(wakeFd_, &counter, sizeof counter);
        pending_.store(false, std::memory_order_release);
    }
    return n;
}
