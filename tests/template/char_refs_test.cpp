#include "template/char_refs.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvo::detail {
namespace {

TEST(ReadReference, GivesTheCharactersTheBrowserDecodesAndTheBytesTaken) {
    struct Case {
        std::string_view text;
        std::size_t at;
        std::vector<char32_t> want;
        std::size_t length;
    };
    const std::vector<Case> cases = {
        {"&amp;x", 0, {'&'}, 5},
        {"a&lt;b", 1, {'<'}, 4},
        {"&QUOT;'", 0, {'"'}, 6},
        {"&ThickSpace;.", 0, {0x205F, 0x200A}, 12},
        {"&#39;)", 0, {'\''}, 5},
        {"&#x27;)", 0, {'\''}, 6},
        {"&#X2f)", 0, {'/'}, 5},           // no ";": the digits end the reference
        {"&#0;.", 0, {0xFFFD}, 4},         // NUL is replaced
        {"&#xD800;.", 0, {0xFFFD}, 8},     // so is a surrogate,
        {"&#x80;.", 0, {0xFFFD}, 6},       // a C1 control (a Windows-1252 sign, non-ASCII too),
        {"&#x110000;.", 0, {0xFFFD}, 10},  // a value beyond Unicode
        {"&#99999999999999999999;.", 0, {0xFFFD}, 23},  // and one that would overflow
        {"&amp x", 0, {'&'}, 4},                        // a legacy reference needs no ";"
        {"&nbsp)", 0, {0xA0}, 5},
        {"&amp=x", 0, {'&'}, 1},   // but is not decoded before "="
        {"&copy x", 0, {'&'}, 1},  // other legacy ones read as a name here anyway
        {"&#;", 0, {'&'}, 1},      // "&#" without digits is text
        {"&#x;", 0, {'&'}, 1},
        {"& x", 0, {'&'}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        auto read = readReference(c.text, c.at);
        ASSERT_TRUE(std::holds_alternative<Decoded>(read));
        const auto& d = std::get<Decoded>(read);
        EXPECT_EQ(std::vector<char32_t>(d.cps, d.cps + d.count), c.want);
        EXPECT_EQ(d.length, c.length);
    }
}

TEST(ReadReference, FaultsWhereTheTextEndsInsideAReferenceOrTheNameIsNotInTheTable) {
    constexpr std::string_view kSplit =
        "a character reference in an event handler cannot be split by an action";
    struct Case {
        std::string_view text;
        std::string_view want;
    };
    const std::vector<Case> cases = {
        {"&", kSplit},
        {"&#", kSplit},
        {"&#39", kSplit},
        {"&#x", kSplit},
        {"&am", kSplit},
        {"&hellip;",
         "unsupported character reference \"&hellip;\" in an event handler: write it as a "
         "numeric reference"},
        {"&ampx;",
         "unsupported character reference \"&ampx;\" in an event handler: write it as a "
         "numeric reference"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        auto read = readReference(c.text, 0);
        ASSERT_TRUE(std::holds_alternative<ReferenceFault>(read));
        EXPECT_EQ(std::get<ReferenceFault>(read).message, c.want);
    }
}

}  // namespace
}  // namespace quorvo::detail
