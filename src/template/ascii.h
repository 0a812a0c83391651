#pragma once
// The ASCII character classes that the scanners of the context pass share. Every delimiter of
// HTML and of JavaScript that the pass follows is ASCII; other characters are classed by each
// scanner itself.

namespace quorvo::detail {

constexpr bool isAsciiAlpha(unsigned char b) {
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
}

constexpr bool isAsciiDigit(char32_t c) { return c >= '0' && c <= '9'; }

constexpr bool isAsciiAlnum(unsigned char b) { return isAsciiAlpha(b) || isAsciiDigit(b); }

}  // namespace quorvo::detail
