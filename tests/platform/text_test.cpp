#include "platform/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quorvo {
namespace {

using namespace std::string_literals;

// Every byte value against each class, as the set of bytes it admits.
TEST(AsciiClasses, AdmitExactlyTheirAsciiCharacters) {
    struct Case {
        const char* name;
        bool (*is)(char32_t);
        std::string admitted;
    };
    const std::string digits = "0123456789";
    const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    const Case kCases[] = {
        {"isAsciiDigit", [](char32_t c) { return isAsciiDigit(c); }, digits},
        {"isAsciiAlpha", [](char32_t c) { return isAsciiAlpha(c); }, letters},
        {"isAsciiAlnum", [](char32_t c) { return isAsciiAlnum(c); }, digits + letters},
        {"isTokenChar", [](char32_t c) { return isTokenChar(c); },
         digits + letters + "!#$%&'*+-.^_`|~"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string got;
        for (int b = 0; b < 256; ++b) {
            if (c.is(static_cast<char32_t>(b))) got += static_cast<char>(b);
            // A byte read through a signed char lands far above the ASCII range.
            EXPECT_EQ(c.is(static_cast<char32_t>(static_cast<signed char>(b))),
                      b < 0x80 && c.is(b));
        }
        std::string want = c.admitted;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
        EXPECT_FALSE(c.is(0x100 + '0'));  // a code point whose low byte is a digit
        EXPECT_FALSE(c.is(0xFF10));       // FULLWIDTH DIGIT ZERO
    }
}

TEST(HexDigitValue, ReadsBothCasesAndRefusesTheRest) {
    struct Case {
        char32_t c;
        int want;
    };
    constexpr Case kCases[] = {
        {'0', 0},  {'9', 9},   {'a', 10},   {'f', 15},    {'A', 10}, {'F', 15},
        {'g', -1}, {'G', -1},  {'/', -1},   {':', -1},    {'@', -1}, {'`', -1},
        {' ', -1}, {0xC0, -1}, {0x130, -1}, {0xFF21, -1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(static_cast<unsigned>(c.c)));
        EXPECT_EQ(hexDigitValue(c.c), c.want);
    }
}

TEST(AsciiCase, ChangesOnlyAsciiLetters) {
    struct Case {
        std::string text;
        std::string lower;
        std::string upper;
    };
    const std::vector<Case> kCases = {
        {"", "", ""},
        {"Content-Type", "content-type", "CONTENT-TYPE"},
        {"wal", "wal", "WAL"},
        {"@[`{", "@[`{", "@[`{"},  // the neighbours of the letter ranges
        {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9", "\xC3\x89T\xC3\xA9"},  // "Été": é stays
        {"a\0B"s, "a\0b"s, "A\0B"s},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(asciiLower(c.text), c.lower);
        EXPECT_EQ(asciiUpper(c.text), c.upper);
    }
}

TEST(EqualsIgnoreCase, FoldsOnlyAsciiLetters) {
    struct Case {
        std::string a;
        std::string b;
        bool want;
    };
    const std::vector<Case> kCases = {
        {"", "", true},
        {"Host", "host", true},
        {"HOST", "hOsT", true},
        {"Host", "Hos", false},
        {"Host", "Hosts", false},
        {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are no letters
        {"[", "{", false},
        {"\xC3\x89", "\xC3\xA9", false},  // É and é: not ASCII
        {"Transfer-Encoding", "transfer-encoding", true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.a + " / " + c.b);
        EXPECT_EQ(equalsIgnoreCase(c.a, c.b), c.want);
        EXPECT_EQ(equalsIgnoreCase(c.b, c.a), c.want);
    }
}

TEST(TrimBlanks, DropsTheGivenBlanksAtBothEndsOnly) {
    struct Case {
        std::string text;
        std::string blanks;
        std::string want;
    };
    const std::vector<Case> kCases = {
        {"", " \t", ""},
        {" \t ", " \t", ""},
        {"a", " \t", "a"},
        {" \ta b\t ", " \t", "a b"},
        {"a\r", " \t", "a\r"},  // a carriage return is no blank by default
        {" a \r\n", " \t", "a \r\n"},
        {"\r a\t\r", " \t\r", "a"},
        {"\xC2\xA0"
         "a",
         " \t",
         "\xC2\xA0"
         "a"},  // NO-BREAK SPACE is not ASCII
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(trimBlanks(c.text, c.blanks), c.want);
    }
    EXPECT_EQ(trimBlanks(" x\t"), "x");
}

TEST(DecodeUtf8, ReadsWellFormedCharactersAndMaximalIllFormedSubparts) {
    struct Case {
        std::string bytes;
        char32_t cp;
        std::size_t length;
        bool valid;
    };
    const std::vector<Case> cases = {
        // well formed, 1 to 4 bytes, at the edges of each length
        {"a", 'a', 1, true},
        {"\0"s, 0, 1, true},
        {"\x7F", 0x7F, 1, true},
        {"\xC2\x80", 0x80, 2, true},
        {"\xC3\xA9", 0xE9, 2, true},
        {"\xDF\xBF", 0x7FF, 2, true},
        {"\xE0\xA0\x80", 0x800, 3, true},
        {"\xE2\x80\xA8", 0x2028, 3, true},
        {"\xED\x9F\xBF", 0xD7FF, 3, true},  // just below the surrogates
        {"\xEE\x80\x80", 0xE000, 3, true},  // just above them
        {"\xEF\xBF\xBF", 0xFFFF, 3, true},
        {"\xF0\x90\x80\x80", 0x10000, 4, true},
        {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
        {"\xC3\xA9z", 0xE9, 2, true},  // what follows is not read
        // lone continuation bytes
        {"\x80", 0xFFFD, 1, false},
        {"\xBF\x80", 0xFFFD, 1, false},
        // overlong forms
        {"\xC0\xAF", 0xFFFD, 1, false},
        {"\xC1\xBF", 0xFFFD, 1, false},
        {"\xE0\x80\x80", 0xFFFD, 1, false},
        {"\xE0\x9F\xBF", 0xFFFD, 1, false},
        {"\xF0\x80\x80\x80", 0xFFFD, 1, false},
        {"\xF0\x8F\xBF\xBF", 0xFFFD, 1, false},
        // surrogates
        {"\xED\xA0\x80", 0xFFFD, 1, false},
        {"\xED\xBF\xBF", 0xFFFD, 1, false},
        // above U+10FFFF, and bytes that lead nothing
        {"\xF4\x90\x80\x80", 0xFFFD, 1, false},
        {"\xF5\x80", 0xFFFD, 1, false},
        {"\xF8\x88\x80\x80\x80", 0xFFFD, 1, false},
        {"\xFE", 0xFFFD, 1, false},
        {"\xFF", 0xFFFD, 1, false},
        // cut short by the end of the text or by a byte that continues nothing
        {"\xC3", 0xFFFD, 1, false},
        {"\xC3(", 0xFFFD, 1, false},
        {"\xE2\x82", 0xFFFD, 2, false},
        {"\xE2\x82(", 0xFFFD, 2, false},
        {"\xE2\x82\xC3\xA9", 0xFFFD, 2, false},
        {"\xF0\x9F\x98", 0xFFFD, 3, false},
        {"\xF0\x9F", 0xFFFD, 2, false},
        {"\xF0\x9F\x98z", 0xFFFD, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        auto u = decodeUtf8(c.bytes, 0);
        EXPECT_EQ(u.cp, c.cp);
        EXPECT_EQ(u.length, c.length);
        EXPECT_EQ(u.valid, c.valid);
    }
}

TEST(DecodeUtf8, ReadsAtTheGivenOffset) {
    const std::string text = "a\xC3\xA9\xE2\x82";
    EXPECT_EQ(decodeUtf8(text, 1).cp, 0xE9u);
    EXPECT_EQ(decodeUtf8(text, 2).length, 1u);  // the continuation byte of é, read alone
    EXPECT_FALSE(decodeUtf8(text, 2).valid);
    EXPECT_EQ(decodeUtf8(text, 3).length, 2u);  // cut short by the end
    EXPECT_FALSE(decodeUtf8(text, 3).valid);
}

}  // namespace
}  // namespace quorvo
