/*
 * Decodes one character reference of an event-handler attribute, so that the JavaScript is read as
 * the browser would see it. readReference tries the numeric form first, then a name closed by ";",
 * then a name without it, and what fits none is the "&" itself. Names are looked up in two
 * constant tables, and nothing is kept between calls. The caller moves on by the returned length,
 * so that must be exactly the bytes read.
 */
#include "template/char_refs.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "platform/text.h"

namespace quorvo::detail {

namespace {

struct NamedReference {
    std::string_view name;
    char32_t first;
    char32_t second;  // 0 for one character
};

// The search is linear and matches case. A name in kLegacyReferences needs a row here too: without
// one, its form without ";" would come back as a plain "&".
constexpr std::array<NamedReference, 59> kNamedReferences = {{
    {"Tab", '\t', 0},
    {"NewLine", '\n', 0},
    {"excl", '!', 0},
    {"quot", '"', 0},
    {"QUOT", '"', 0},
    {"num", '#', 0},
    {"dollar", '$', 0},
    {"percnt", '%', 0},
    {"amp", '&', 0},
    {"AMP", '&', 0},
    {"apos", '\'', 0},
    {"lpar", '(', 0},
    {"rpar", ')', 0},
    {"ast", '*', 0},
    {"midast", '*', 0},
    {"plus", '+', 0},
    {"comma", ',', 0},
    {"period", '.', 0},
    {"sol", '/', 0},
    {"colon", ':', 0},
    {"semi", ';', 0},
    {"lt", '<', 0},
    {"LT", '<', 0},
    {"equals", '=', 0},
    {"gt", '>', 0},
    {"GT", '>', 0},
    {"quest", '?', 0},
    {"commat", '@', 0},
    {"lsqb", '[', 0},
    {"lbrack", '[', 0},
    {"bsol", '\\', 0},
    {"rsqb", ']', 0},
    {"rbrack", ']', 0},
    {"Hat", '^', 0},
    {"lowbar", '_', 0},
    {"UnderBar", '_', 0},
    {"grave", '`', 0},
    {"DiacriticalGrave", '`', 0},
    {"lcub", '{', 0},
    {"lbrace", '{', 0},
    {"verbar", '|', 0},
    {"vert", '|', 0},
    {"VerticalLine", '|', 0},
    {"rcub", '}', 0},
    {"rbrace", '}', 0},
    {"nbsp", 0xA0, 0},
    {"NonBreakingSpace", 0xA0, 0},
    {"ensp", 0x2002, 0},
    {"emsp", 0x2003, 0},
    {"emsp13", 0x2004, 0},
    {"emsp14", 0x2005, 0},
    {"numsp", 0x2007, 0},
    {"puncsp", 0x2008, 0},
    {"thinsp", 0x2009, 0},
    {"ThinSpace", 0x2009, 0},
    {"hairsp", 0x200A, 0},
    {"VeryThinSpace", 0x200A, 0},
    {"MediumSpace", 0x205F, 0},
    {"ThickSpace", 0x205F, 0x200A},
}};

// Legacy references that the browser also decodes without ";". Any other legacy one (such as
// &copy) decodes to a Latin-1 letter or sign, which reads like a name character here as well.
constexpr std::array<std::string_view, 9> kLegacyReferences = {
    "amp", "AMP", "lt", "LT", "gt", "GT", "quot", "QUOT", "nbsp",
};

}  // namespace

// text[i] must be the "&"; this is not tested. For "&#39;" at 0, digits is 2 and k stops at the
// ";" at 4, then moves to 5, giving character 39 and length 5.
std::variant<Decoded, ReferenceFault> readReference(std::string_view text, std::size_t i) {
    const Decoded literal{{'&', 0}, 1, 1};
    const ReferenceFault split{
        "a character reference in an event handler cannot be split by an "
        "action"};
    std::size_t j = i + 1;
    if (j == text.size()) return split;
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };

    if (at(j) == '#') {
        std::size_t k = j + 1;
        bool hex = k < text.size() && (at(k) == 'x' || at(k) == 'X');
        if (hex) ++k;
        std::size_t digits = k;
        std::uint32_t value = 0;
        while (k < text.size()) {
            unsigned char b = at(k);
            int d = isAsciiDigit(b)               ? b - '0'
                    : hex && b >= 'a' && b <= 'f' ? b - 'a' + 10
                    : hex && b >= 'A' && b <= 'F' ? b - 'A' + 10
                                                  : -1;
            if (d < 0) break;
            // The cap is one past the last code point. It keeps long digit runs from wrapping, as
            // 0x110000 * 16 + 15 fits in 32 bits, and a capped value still ends as 0xFFFD below.
            value = std::min<std::uint32_t>(value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d),
                                            0x110000);
            ++k;
        }
        // A number that reaches the end of the text faults even if it looks complete, since what
        // follows could add digits.
        if (k == text.size()) return split;
        if (k == digits) return literal;  // "&#" without digits is text
        // The ";" is optional here: "&#39x" gives 39 with length 4 and leaves the x unread.
        if (at(k) == ';') ++k;
        char32_t cp = value;
        if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) ||
            (cp >= 0x80 && cp <= 0x9F)) {
            cp = 0xFFFD;  // replaced, or a Windows-1252 sign: none of them matters to the reading
        }
        return Decoded{{cp, 0}, 1, k - i};
    }

    if (!isAsciiAlnum(at(j))) return literal;
    std::size_t k = j;
    while (k < text.size() && isAsciiAlnum(at(k))) ++k;
    if (k == text.size()) return split;
    std::string_view name = text.substr(j, k - j);
    if (at(k) == ';') {
        for (const auto& ref : kNamedReferences) {
            if (ref.name == name)
                return Decoded{{ref.first, ref.second}, ref.second ? 2 : 1, k + 1 - i};
        }
        return ReferenceFault{"unsupported character reference \"&" + std::string(name) +
                              ";\" in an event handler: write it as a numeric reference"};
    }
    // The whole run of letters and digits must equal a legacy name, so "&ltx" stays text, while
    // "&lt" before a blank gives "<" with length 3.
    bool legacy = std::find(kLegacyReferences.begin(), kLegacyReferences.end(), name) !=
                  kLegacyReferences.end();
    if (legacy && at(k) != '=') {
        for (const auto& ref : kNamedReferences) {
            if (ref.name == name) return Decoded{{ref.first, 0}, 1, k - i};
        }
    }
    return literal;
}

}  // namespace quorvo::detail
