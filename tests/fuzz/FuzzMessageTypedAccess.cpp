// libFuzzer target: the input is one parameter text, any bytes. The message's typed reads skip
// the string stream for speed, so each must give exactly what classic-locale formatted
// extraction into a zero-initialised variable gives, a failed extraction counting as 0: GetInt
// as an int, GetDouble as a double (bit for bit), GetBool, after its true/false words, as a long
// that is not 0. Past the end of the parameters each returns the caller's default. Any mismatch
// aborts with the text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <sstream>
#include <string>

#include "tracker/CommunicationMessage.h"

namespace {

template <typename T>
T extracted(const std::string& text) {
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    T value{};
    in >> value;
    return in.fail() ? T{} : value;
}

bool referenceBool(const std::string& text) {
    std::string lower = text;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (lower == "true") {
        return true;
    }
    if (lower == "false") {
        return false;
    }
    return extracted<long>(text) != 0;
}

[[noreturn]] void mismatch(const char* what, const std::string& text) {
    std::fprintf(stderr, "%s differs from stream extraction for the %zu-byte text '", what,
                 text.size());
    for (unsigned char c : text.substr(0, 200)) {
        std::fprintf(stderr, c >= 0x20 && c < 0x7F ? "%c" : "\\x%02x", c);
    }
    std::fprintf(stderr, "'\n");
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    CommunicationMessage m("T", nullptr);
    m.AddString(text);

    if (m.GetInt(0, -77) != extracted<int>(text)) {
        mismatch("GetInt", text);
    }
    const double got = m.GetDouble(0, -77.0);
    const double want = extracted<double>(text);
    if (std::memcmp(&got, &want, sizeof got) != 0) {
        mismatch("GetDouble", text);
    }
    if (m.GetBool(0, !referenceBool(text)) != referenceBool(text)) {
        mismatch("GetBool", text);
    }
    if (m.GetInt(1, -77) != -77 || m.GetDouble(1, -77.5) != -77.5 || !m.GetBool(1, true)) {
        mismatch("a read past the end", text);
    }
    return 0;
}
