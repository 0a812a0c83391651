#pragma once
// What every fuzz target shares: the check that stops the run on a broken property, with the
// property and the values involved printed in a readable form, so that the input libFuzzer
// saves comes with an explanation.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace quorvo::fuzz {

// `text` as a C string literal: printable ASCII as it is, everything else escaped.
inline std::string printable(std::string_view text, size_t limit = 400) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        if (i == limit) {
            out += "\"... (" + std::to_string(text.size()) + " bytes)";
            return out;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out + "\"";
}

// Stops the process with the broken property; libFuzzer reports the abort as a crash and keeps
// the input.
[[noreturn]] inline void failCheck(const char* file, int line, const char* property,
                                   const std::string& detail) {
    std::fprintf(stderr, "\n==== fuzz property broken at %s:%d\n     %s\n%s\n", file, line,
                 property, detail.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace quorvo::fuzz

// FUZZ_CHECK(condition, detail): `detail` is a std::string expression, evaluated only on failure.
#define FUZZ_CHECK(condition, detail)                                                          \
    do {                                                                                       \
        if (!(condition)) ::quorvo::fuzz::failCheck(__FILE__, __LINE__, #condition, (detail)); \
    } while (false)
