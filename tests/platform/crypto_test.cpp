/*
 * Checks the crypto helpers: random bytes, HMAC-SHA-256, text comparison, hex output and version 4
 * UUIDs. Functions with a fixed answer are compared with tables of expected results, while the
 * random ones are checked for size, form and difference between draws. The HMAC vectors are
 * compared through lowerHex, so a fault there would make those cases fail too.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quorvo {
namespace {

using namespace std::string_literals;

bool isLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

TEST(SecureRandomBytes, GivesTheNumberOfBytesAsked) {
    // Zero is a valid request and must give an empty result, not a failure.
    for (size_t count : {0, 1, 16, 32, 1000}) {
        SCOPED_TRACE(count);
        auto bytes = secureRandomBytes(count);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(bytes->size(), count);
    }
}

TEST(SecureRandomBytes, TwoDrawsDiffer) {
    auto a = secureRandomBytes(32);
    auto b = secureRandomBytes(32);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    // Two honest draws of 32 bytes coincide with a chance of 1 in 2^256, so equality means the
    // source is not random.
    EXPECT_NE(*a, *b);
}

TEST(HmacSha256, MatchesKnownVectors) {
    struct Case {
        const char* name;
        std::string key;
        std::string message;
        const char* want;  // lower-case hex of the 32 bytes
    };
    const Case kCases[] = {
        // RFC 4231, test case 1
        {"rfc4231 case 1", std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        // RFC 4231, test case 2: a key shorter than the output
        {"rfc4231 case 2", "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        // RFC 4231, test case 6: a key longer than the block, hashed first
        {"rfc4231 case 6", std::string(131, '\xaa'),
         "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"empty key and message", "", "",
         "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string mac = hmacSha256(c.key, c.message);
        // The result is the raw 32 bytes; the 64 hex digits in the table appear only after
        // lowerHex.
        EXPECT_EQ(mac.size(), 32u);
        EXPECT_EQ(lowerHex(mac), c.want);
    }
}

TEST(HmacSha256, KeyAndMessageBytesAllCount) {
    // Embedded NUL bytes are part of the key and the message, not terminators.
    EXPECT_NE(hmacSha256("k\0x"s, "m"), hmacSha256("k", "m"));
    // The s suffix keeps the whole literal, three bytes here; a plain literal converted to
    // std::string would stop at the NUL and leave "m".
    EXPECT_NE(hmacSha256("k", "m\0x"s), hmacSha256("k", "m"));
    EXPECT_NE(hmacSha256("k1", "m"), hmacSha256("k2", "m"));
}

TEST(ConstantTimeEquals, ComparesWholeTexts) {
    struct Case {
        std::string a;
        std::string b;
        bool want;
    };
    // The unequal rows differ in the first byte, in the last byte, only in length, or only after a
    // NUL, so a comparison that stops early at any of these places is caught.
    const Case kCases[] = {
        {"", "", true},
        {"abc", "abc", true},
        {"abc", "abd", false},
        {"xbc", "abc", false},
        {"abc", "ab", false},
        {"ab", "abc", false},
        {"", "a", false},
        {"a\0b"s, "a\0b"s, true},
        {"a\0b"s, "a\0c"s, false},
        {std::string(64, 'f'), std::string(64, 'f'), true},
        {std::string(64, 'f'), std::string(63, 'f') + "e", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.a + " vs " + c.b);
        EXPECT_EQ(constantTimeEquals(c.a, c.b), c.want);
    }
}

TEST(LowerHex, WritesTwoLowerCaseDigitsPerByte) {
    struct Case {
        std::string bytes;
        const char* want;
    };
    // Bytes from 0x80 up matter where char is signed: 0xff is then -1 and must still give the two
    // digits "ff".
    const Case kCases[] = {
        {"", ""},
        {"\0"s, "00"},
        {"\x01\x0a\x10\x7f\x80\xab\xff", "010a107f80abff"},
        {"AZ", "415a"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(lowerHex(c.bytes), c.want);
    }
}

TEST(NewUUIDv4, HasTheCanonicalVersion4Form) {
    // Most digits are random, so a single draw could show a valid version or variant digit by
    // luck; a hundred draws make that very unlikely.
    for (int i = 0; i < 100; ++i) {
        auto uuid = newUUIDv4();
        ASSERT_TRUE(uuid);
        const std::string& text = *uuid;
        SCOPED_TRACE(text);
        ASSERT_EQ(text.size(), 36u);
        for (size_t at = 0; at < text.size(); ++at) {
            // The dashes split the 32 digits into groups of 8, 4, 4, 4 and 12, which gives 36
            // characters.
            if (at == 8 || at == 13 || at == 18 || at == 23) {
                EXPECT_EQ(text[at], '-') << at;
            } else {
                EXPECT_TRUE(isLowerHexDigit(text[at])) << at;
            }
        }
        EXPECT_EQ(text[14], '4');                                                    // version
        // The variant fixes the top two bits of this digit to 10, leaving 1000 to 1011 in binary,
        // that is 8, 9, a or b.
        EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos);  // variant
    }
}

TEST(NewUUIDv4, TwoDrawsDiffer) {
    auto a = newUUIDv4();
    auto b = newUUIDv4();
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_NE(*a, *b);
    // The first eight digits, used on their own as a random name, differ too.
    EXPECT_NE(a->substr(0, 8), b->substr(0, 8));
}

}  // namespace
}  // namespace quorvo
