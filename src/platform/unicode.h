#pragma once
// What the service needs to know of Unicode beyond UTF-8 itself: which code points print.

namespace quorvo {

// Whether a code point prints: a letter, mark, number, punctuation or symbol of Unicode 15.0, or
// the ASCII blank. So U+00A0 and U+2028 do not print, while "é" and emoji do.
[[nodiscard]] bool isPrintable(char32_t cp);

}  // namespace quorvo
