#pragma once
// The small text helpers that every parser of the service shares: ASCII character classes and
// case, blanks, and one UTF-8 decoder. Every class here is ASCII only: a byte of 0x80 or above (or
// a negative char) is in none of them and no case mapping changes it, whatever the locale.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvo {

// ---------------------------------------------------------------------------
// ASCII classes

constexpr bool isAsciiDigit(char32_t c) { return c >= '0' && c <= '9'; }

constexpr bool isAsciiAlpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

constexpr bool isAsciiAlnum(char32_t c) { return isAsciiAlpha(c) || isAsciiDigit(c); }

// The value of a hexadecimal digit of either case, or -1 for any other character.
constexpr int hexDigitValue(char32_t c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

// A character of an HTTP token (a header or parameter name, a method): a letter, a digit or one of
// !#$%&'*+-.^_`|~
constexpr bool isTokenChar(char32_t c) {
    if (isAsciiAlnum(c)) return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
            return true;
        default:
            return false;
    }
}

// ---------------------------------------------------------------------------
// ASCII case

constexpr char toAsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char toAsciiUpper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// `text` with its ASCII letters in lower (upper) case; every other byte as it is.
[[nodiscard]] std::string asciiLower(std::string_view text);
[[nodiscard]] std::string asciiUpper(std::string_view text);

// ASCII case-insensitive equality, as header names and schemes compare.
[[nodiscard]] bool equalsIgnoreCase(std::string_view a, std::string_view b);

// ---------------------------------------------------------------------------
// Blanks

// `text` without the characters of `blanks` at either end. The default, a space and a tab, is
// the optional white space around HTTP field values and list entries.
[[nodiscard]] constexpr std::string_view trimBlanks(std::string_view text,
                                                    std::string_view blanks = " \t") {
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return text.substr(text.size());
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// ---------------------------------------------------------------------------
// UTF-8

// What stands at one offset of a text. For a well-formed character: its code point, its length
// in bytes (1 to 4) and valid. Otherwise valid is false, cp is U+FFFD and length covers the
// maximal ill-formed subpart: the lead byte and the continuation bytes after it that could still
// have begun a well-formed character (at least one byte). A lone continuation byte, a byte that
// leads nothing (C0, C1, F5 to FF), an overlong form, a surrogate, a value above U+10FFFF and a
// sequence cut short by the end of the text are all ill-formed. Each caller decides what an
// ill-formed subpart becomes: one replacement per byte, one per subpart, an escape.
struct Utf8Char {
    char32_t cp;
    std::size_t length;
    bool valid;
};

// Reads the character at text[at]; `at` must lie inside the text.
[[nodiscard]] constexpr Utf8Char decodeUtf8(std::string_view text, std::size_t at) {
    auto byte = [&](std::size_t i) -> unsigned { return static_cast<unsigned char>(text[i]); };
    const unsigned lead = byte(at);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t need = 0;
    char32_t cp = 0;
    unsigned low = 0x80;   // the range of the byte after the lead, which rules out overlong forms,
    unsigned high = 0xBF;  // surrogates and values above U+10FFFF
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        cp = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        cp = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {0xFFFD, 1, false};
    }
    std::size_t i = at + 1;
    for (std::size_t k = 0; k < need; ++k, ++i) {
        if (i >= text.size() || byte(i) < low || byte(i) > high) return {0xFFFD, i - at, false};
        cp = (cp << 6) | (byte(i) & 0x3F);
        low = 0x80;
        high = 0xBF;
    }
    return {cp, i - at, true};
}

}  // namespace quorvo
