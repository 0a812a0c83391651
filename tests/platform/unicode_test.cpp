/*
 * Checks isPrintable on code points picked in part from both sides of an edge, such as 0xA0 and
 * 0xA1.
 */
#include "platform/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvo {
namespace {

TEST(IsPrintable, KnowsTheGraphicCharactersAndTheBlank) {
    struct Case {
        char32_t cp;
        bool want;
    };
    // Among the blanks here only U+0020 is printable; 0xA0 and 0x2028 are refused, while the
    // replacement character 0xFFFD is admitted.
    constexpr Case kCases[] = {
        {U' ', true},     {U'a', true},    {U'~', true},    {0x1F, false},    {0x7F, false},
        {0x85, false},    {0xA0, false},   {0xA1, true},    {0xAD, false},    {U'é', true},
        {0x2028, false},  {0x200B, false}, {0xFFFD, true},  {0xFFFE, false},  {0x1F600, true},
        {0xE0001, false}, {0xE0100, true}, {0xE01EF, true}, {0xE01F0, false}, {0x10FFFF, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(static_cast<unsigned>(c.cp)));
        EXPECT_EQ(isPrintable(c.cp), c.want);
    }
}

}  // namespace
}  // namespace quorvo
