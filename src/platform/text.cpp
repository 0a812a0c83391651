/*
 * Maps or compares text one byte at a time through the header's case helpers, so a mapped result
 * is exactly as long as its input.
 */
#include "platform/text.h"

namespace quorvo {

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = toAsciiLower(c);
    return out;
}

std::string asciiUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = toAsciiUpper(c);
    return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    // Equal sizes keep b[i] in range.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (toAsciiLower(a[i]) != toAsciiLower(b[i])) return false;
    }
    return true;
}

}  // namespace quorvo
