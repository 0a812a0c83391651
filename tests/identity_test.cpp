/*
 * Pins the cookie layer down to its bytes: choosing the signing key, computing an id's code,
 * writing Set-Cookie lines and reading Cookie headers back. A signed value is the id, a full stop
 * and the hex HMAC-SHA256 of the id text; the tests build such values, wrap them in a Request and
 * compare what currentUser gives, where an empty string means nobody is signed in. Fixed codes tie
 * the algorithm to a known result, while signedValue uses cookieMAC itself so that a case can turn
 * on the form of the id alone. The key tests set COOKIE_SECRET for a scope because initCookieKey
 * takes it from the environment; the other tests pass the key in.
 */
#include "identity.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.h"

namespace quorvo {
namespace {

constexpr const char* kKey = "test-key";
// HMAC-SHA256 under "test-key", computed independently (openssl dgst -sha256 -hmac).
constexpr const char* kMAC42 = "29a6eb6f6fbb448754e3d58fd69b4abf9dc0e7e82ede86a72cb5162a5aeaa648";
// Code of 9223372036854775807, the largest signed 64-bit id, under the same key.
constexpr const char* kMACMax = "86e6aee477d8c14efca221f37b7faa89a0a7183ebbef034db63ad245b25efa68";
// HMAC-SHA256 of "42" under "other-key".
constexpr const char* kMAC42OtherKey =
    "7c9326539e7ecedab8dc794efb3a37316889cfd7a3fde5caa8bb68b70f642ad2";

// The value that must be accepted for id 42 under kKey. Many reading cases alter it in one place,
// so a refusal can be laid to that one change.
const std::string kValid42 = std::string("42.") + kMAC42;

// The value "<id>.<cookieMAC(id)>" for any id text, signed under `key`.
std::string signedValue(const std::string& id, const char* key = kKey) {
    // The id is not checked here, so "042" or "-1" still gets a correct code, and a refusal must
    // then come from the form of the id.
    return id + "." + cookieMAC(key, id);
}

// "%" and the byte's two upper-case hex digits.
std::string percentEscaped(char c) {
    constexpr char kHex[] = "0123456789ABCDEF";
    // The cast keeps a byte of 0x80 or more from becoming a negative index where char is signed.
    // For '2', which is 0x32, the high half picks '3' and the low half '2', giving %32.
    const auto byte = static_cast<unsigned char>(c);
    return {'%', kHex[byte >> 4], kHex[byte & 0x0F]};
}

// Each string becomes a Cookie header of its own, in the given order, so a case can tell several
// pieces in one header from pieces spread over several headers. An empty list leaves only the Host
// header.
Request withCookies(const std::vector<std::string>& cookieHeaders) {
    Request req;
    req.headers.emplace_back("Host", "localhost");
    for (const auto& line : cookieHeaders) req.headers.emplace_back("Cookie", line);
    return req;
}

// Keeps the order of the headers. Callers compare the whole list, so a second Set-Cookie line
// fails a test just as a wrong one does.
std::vector<std::string> setCookieLines(const Answer& answer) {
    std::vector<std::string> lines;
    for (const auto& [name, value] : answer.headers) {
        if (equalsIgnoreCase(name, "Set-Cookie")) lines.push_back(value);
    }
    return lines;
}

using test::ScopedEnv;

// ---------------------------------------------------------------------------
// The key

TEST(InitCookieKey, UsesCookieSecretExactlyAsGiven) {
    // The blanks at both ends, the equals sign and %41 would each come out changed if the secret
    // were trimmed, split or unescaped on the way.
    ScopedEnv secret("COOKIE_SECRET", "  s3cret = x%41 ");
    auto key = initCookieKey();
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, "  s3cret = x%41 ");
}

TEST(InitCookieKey, DrawsThirtyTwoRandomBytesWithoutCookieSecret) {
    // An unset variable and an empty one must both lead to a random key. The cast gives the two
    // list elements one type, without which the loop would not compile.
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(value ? "empty" : "unset");
        ScopedEnv secret("COOKIE_SECRET", value);
        auto first = initCookieKey();
        auto second = initCookieKey();
        ASSERT_TRUE(first);
        ASSERT_TRUE(second);
        EXPECT_EQ(first->size(), 32u);
        EXPECT_EQ(second->size(), 32u);
        // Two independent draws of 32 bytes agree with a chance of 1 in 2^256, so equal keys would
        // mean that the draw is not random.
        EXPECT_NE(*first, *second);
    }
}

// Two calls of initCookieKey stand for the process before and after a restart. A cookie signed
// under the first key must be read under the second only when both come from the same secret.
TEST(InitCookieKey, CookiesSurviveARestartOnlyWithTheSameSecret) {
    {
        ScopedEnv secret("COOKIE_SECRET", nullptr);
        auto before = initCookieKey();
        auto after = initCookieKey();
        ASSERT_TRUE(before);
        ASSERT_TRUE(after);
        const std::string value = "42." + cookieMAC(*before, "42");
        // Read under its own key first, so the empty answer on the next line can be put down to
        // the changed key and not to a badly built value.
        EXPECT_EQ(currentUser(withCookies({"user_id=" + value}), *before), "42");
        EXPECT_EQ(currentUser(withCookies({"user_id=" + value}), *after), "");
    }
    {
        ScopedEnv secret("COOKIE_SECRET", "shared secret");
        auto before = initCookieKey();
        ASSERT_TRUE(before);
        const std::string value = "42." + cookieMAC(*before, "42");
        auto after = initCookieKey();
        ASSERT_TRUE(after);
        EXPECT_EQ(currentUser(withCookies({"user_id=" + value}), *after), "42");
    }
}

// ---------------------------------------------------------------------------
// The code

TEST(CookieMAC, IsLowerCaseHexOfHmacSha256) {
    struct Case {
        const char* key;
        const char* id;
        const char* want;
    };
    // Two of the cases share the id 42 and differ only in the key, which shows that the key enters
    // the code.
    constexpr Case kCases[] = {
        // RFC 4231, test case 2
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {kKey, "42", kMAC42},
        {kKey, "9223372036854775807", kMACMax},
        {"other-key", "42", kMAC42OtherKey},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(cookieMAC(c.key, c.id), c.want);
    }
}

// ---------------------------------------------------------------------------
// Writing

TEST(WriteCookie, WritesTheExactSetCookieLines) {
    struct Case {
        const char* name;
        const char* value;
        int maxAge;
        const char* want;
    };
    // An empty value with Max-Age=0 makes a browser drop the cookie. In the last case a space
    // becomes '+', so a real plus sign has to become %2B; the two bytes of \xc3\xa9 are escaped
    // one by one; and CR LF turn into %0D%0A, which keeps a value from ending its header line.
    constexpr Case kCases[] = {
        {"oauth_state", "0123456789abcdef0123456789abcdef", 600,
         "oauth_state=0123456789abcdef0123456789abcdef; Path=/; Max-Age=600; HttpOnly"},
        {"oauth_state", "", 0, "oauth_state=; Path=/; Max-Age=0; HttpOnly"},
        {"user_id", "", 0, "user_id=; Path=/; Max-Age=0; HttpOnly"},
        // The value is escaped as a query component.
        {"c", "AZaz09-_.~", 1, "c=AZaz09-_.~; Path=/; Max-Age=1; HttpOnly"},
        {"c", "a b/\xc3\xa9;\"=\\%+\r\n", 1,
         "c=a+b%2F%C3%A9%3B%22%3D%5C%25%2B%0D%0A; Path=/; Max-Age=1; HttpOnly"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.want);
        Answer answer;
        writeCookie(answer, c.name, c.value, c.maxAge);
        // The count comes first and stops the test, since headers[0] of an empty list is
        // undefined.
        ASSERT_EQ(answer.headers.size(), 1u);
        EXPECT_EQ(answer.headers[0].first, "Set-Cookie");
        EXPECT_EQ(answer.headers[0].second, c.want);
    }
}

// Browsers take one cookie from each Set-Cookie line, so the writers have to append. The full list
// is compared in order: replacing the earlier theme line, or writing in front of it, would fail.
TEST(WriteCookie, KeepsEveryOtherHeaderAndSetCookie) {
    Answer answer;
    answer.addHeader("Content-Type", "text/plain");
    answer.addHeader("Set-Cookie", "theme=dark; Path=/");
    writeCookie(answer, "oauth_state", "", 0);
    setUserCookie(answer, kKey, 42);
    const Headers want = {
        {"Content-Type", "text/plain"},
        {"Set-Cookie", "theme=dark; Path=/"},
        {"Set-Cookie", "oauth_state=; Path=/; Max-Age=0; HttpOnly"},
        {"Set-Cookie", "user_id=" + kValid42 + "; Path=/; Max-Age=3600; HttpOnly"},
    };
    EXPECT_EQ(answer.headers, want);
}

TEST(SetUserCookie, WritesTheSignInForm) {
    struct Case {
        int64_t id;
        std::string want;
    };
    // The largest id shows that all 19 digits are written and that the code is taken over that
    // same text.
    const Case kCases[] = {
        {42, "user_id=" + kValid42 + "; Path=/; Max-Age=3600; HttpOnly"},
        {std::numeric_limits<int64_t>::max(), std::string("user_id=9223372036854775807.") +
                                                  kMACMax + "; Path=/; Max-Age=3600; HttpOnly"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.id);
        Answer answer;
        setUserCookie(answer, kKey, c.id);
        EXPECT_EQ(setCookieLines(answer), std::vector<std::string>{c.want});
    }
}

// Such ids would be refused on reading, so the cookie is cleared instead of being written with a
// valid code. The smallest value is included because it has no positive counterpart in 64 bits, so
// code that negated it would overflow.
TEST(SetUserCookie, WritesTheClearingFormForAnIdThatIsNotPositive) {
    for (int64_t id : {int64_t{0}, int64_t{-1}, std::numeric_limits<int64_t>::min()}) {
        SCOPED_TRACE(id);
        Answer answer;
        setUserCookie(answer, kKey, id);
        EXPECT_EQ(setCookieLines(answer),
                  std::vector<std::string>{"user_id=; Path=/; Max-Age=0; HttpOnly"});
    }
}

// Needs no key, as nothing is signed. The line must equal the one setUserCookie writes for an id
// of zero or less.
TEST(ClearUserCookie, WritesTheClearingForm) {
    Answer answer;
    clearUserCookie(answer);
    ASSERT_EQ(answer.headers.size(), 1u);
    EXPECT_EQ(answer.headers[0].first, "Set-Cookie");
    EXPECT_EQ(answer.headers[0].second, "user_id=; Path=/; Max-Age=0; HttpOnly");
}

TEST(SetUserCookie, ReadsBackAsTheSameId) {
    for (int64_t id :
         {int64_t{1}, int64_t{42}, int64_t{123456789}, std::numeric_limits<int64_t>::max()}) {
        SCOPED_TRACE(id);
        Answer answer;
        setUserCookie(answer, kKey, id);
        // at() throws if no header was written, which fails the test where an index would read
        // past the end.
        const std::string line = answer.headers.at(0).second;
        // Cuts off the attributes and leaves name=value, which is what a browser sends back. The
        // first ';' is the right place because digits, a full stop and hex digits hold none.
        const std::string pair = line.substr(0, line.find(';'));
        EXPECT_EQ(currentUser(withCookies({pair}), kKey), std::to_string(id));
    }
}

// ---------------------------------------------------------------------------
// Reading

TEST(ReadCookie, GivesTheUnquotedUnescapedValue) {
    struct Case {
        const char* what;
        std::vector<std::string> cookies;
        const char* want;
    };
    // The first piece with the exact name and permitted bytes decides, even when its value is
    // empty or its escape is bad: "%4" gives an empty result although "later" follows. A piece
    // with a forbidden byte, such as a lone quote, is skipped and the search goes on. One pair of
    // quotes comes off first, so ""xyz"" still holds quotes inside and is skipped too.
    const Case kCases[] = {
        {"no cookie header", {}, ""},
        {"other cookies only", {"a=1; b=2"}, ""},
        {"plain", {"oauth_state=0123abcd"}, "0123abcd"},
        {"among others", {"a=1; oauth_state=xyz; b=2"}, "xyz"},
        {"plus and escapes", {"oauth_state=a+b%21%2e"}, "a b!."},
        {"quoted", {"oauth_state=\"xyz\""}, "xyz"},
        {"only one pair of quotes removed", {"oauth_state=\"\"xyz\"\""}, ""},
        {"empty quotes", {"oauth_state=\"\"; oauth_state=later"}, ""},
        {"a lone quote is passed over", {"oauth_state=\"; oauth_state=later"}, "later"},
        {"value keeps later equals signs", {"oauth_state=a=b"}, "a=b"},
        {"bad escape", {"oauth_state=%zz"}, ""},
        {"bad escape does not go on", {"oauth_state=%4; oauth_state=later"}, ""},
        {"name without equals sign", {"oauth_state; oauth_state=later"}, ""},
        {"name compared exactly", {"OAuth_State=x; oauth_state =y; oauth_statex=z"}, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(readCookie(withCookies(c.cookies), "oauth_state"), c.want);
    }

    // Header names are matched without regard to case, unlike the cookie names above.
    Request lowerCase;
    lowerCase.headers.emplace_back("cookie", "oauth_state=abc");
    EXPECT_EQ(readCookie(lowerCase, "oauth_state"), "abc");
}

// The cases fix how the steps follow each other. Pieces are split at ';' and trimmed, the first
// usable user_id piece is picked, then quotes come off and escapes are undone, and only then is
// the value taken apart into id and code; that is why %2E can serve as the full stop. Once a piece
// is picked, its failure is final: "7.abc" before the valid value leaves the visitor signed out.
TEST(CurrentUser, GivesTheIdOfAnAuthenticCookieOnly) {
    const std::string code = kMAC42;
    std::string upper = code;
    // toupper is undefined for negative arguments, hence the cast to unsigned char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string changed = kValid42;
    // Picks a digit that differs from the last one whatever that is. Here '8' becomes '0', still
    // lower-case hex of the right length, so only the comparison of the codes can refuse it.
    changed.back() = changed.back() == '0' ? '1' : '0';

    struct Case {
        const char* what;
        // One string for each Cookie header. The control byte case breaks its literal after \x01
        // because the 2 that follows would otherwise be read as part of the hex escape.
        std::vector<std::string> cookies;
        const char* want;
    };
    // A correct code is not enough: the id must also be in the one form a positive 64-bit number
    // is written in, so "042", "-1" and "0" are refused although properly signed. The upper edge
    // lies between 9223372036854775807, accepted, and 9223372036854775808, refused. Both have 19
    // digits, so counting digits cannot replace the range check.
    const Case kCases[] = {
        {"no cookie", {}, ""},
        {"no user_id cookie", {"oauth_state=abc"}, ""},
        {"empty value", {"user_id="}, ""},
        {"no equals sign", {"user_id"}, ""},
        {"bare id", {"user_id=42"}, ""},
        {"id and full stop only", {"user_id=42."}, ""},
        {"valid value", {"user_id=" + kValid42}, "42"},
        {"valid value among others", {"a=1; user_id=" + kValid42 + "; b=2"}, "42"},
        {"one hex digit changed", {"user_id=" + changed}, ""},
        {"upper-case hex", {"user_id=42." + upper}, ""},
        {"code one digit shorter", {"user_id=42." + code.substr(1)}, ""},
        {"code one digit longer", {"user_id=" + kValid42 + "0"}, ""},
        {"code not hex", {"user_id=42." + code.substr(1) + "g"}, ""},
        {"full stop as %2E", {"user_id=42%2E" + code}, "42"},
        {"full stop as %2e", {"user_id=42%2e" + code}, "42"},
        {"digits escaped", {"user_id=%34%32." + code}, "42"},
        {"code digits escaped", {"user_id=42." + percentEscaped(code[0]) + code.substr(1)}, "42"},
        {"leading zero", {"user_id=" + signedValue("042")}, ""},
        {"plus sign escaped", {"user_id=%2B" + signedValue("1")}, ""},
        {"plus sign (a space once unescaped)", {"user_id=+" + signedValue("1")}, ""},
        {"minus sign", {"user_id=" + signedValue("-1")}, ""},
        {"leading space, quoted", {"user_id=\"" + signedValue(" 1") + "\""}, ""},
        {"leading space, escaped", {"user_id=%20" + signedValue("1")}, ""},
        {"zero", {"user_id=" + signedValue("0")}, ""},
        {"empty id", {"user_id=" + signedValue("")}, ""},
        {"20 digits", {"user_id=" + signedValue("12345678901234567890")}, ""},
        {"20 digits with a leading zero", {"user_id=" + signedValue("09223372036854775807")}, ""},
        {"largest signed 64-bit id",
         {std::string("user_id=9223372036854775807.") + kMACMax},
         "9223372036854775807"},
        {"one above the largest", {"user_id=" + signedValue("9223372036854775808")}, ""},
        {"19 nines", {"user_id=" + signedValue("9999999999999999999")}, ""},
        {"18 digits", {"user_id=" + signedValue("922337203685477580")}, "922337203685477580"},
        {"two full stops", {"user_id=" + signedValue("4.2")}, ""},
        {"code of the part before the first stop", {"user_id=42." + code + "." + code}, ""},
        {"quoted value", {"user_id=\"" + kValid42 + "\""}, "42"},
        {"open quote only", {"user_id=\"" + kValid42}, ""},
        {"two user_id pieces, first wins", {"user_id=7.abc; user_id=" + kValid42}, ""},
        {"empty first piece wins", {"user_id=; user_id=" + kValid42}, ""},
        {"valid first piece wins", {"user_id=" + kValid42 + "; user_id=" + signedValue("7")}, "42"},
        {"bad escape in the first piece", {"user_id=%zz; user_id=" + kValid42}, ""},
        {"backslash passed over", {"user_id=4\\2; user_id=" + kValid42}, "42"},
        {"inner quote passed over", {"user_id=4\"2; user_id=" + kValid42}, "42"},
        {"control byte passed over",
         {"user_id=4\x01"
          "2; user_id=" +
          kValid42},
         "42"},
        {"DEL passed over", {"user_id=4\x7f; user_id=" + kValid42}, "42"},
        {"non-ASCII passed over", {"user_id=\xc3\xa9; user_id=" + kValid42}, "42"},
        {"inner tab passed over", {"user_id=4\t2; user_id=" + kValid42}, "42"},
        {"several Cookie headers", {"a=1", "b=2; user_id=" + kValid42}, "42"},
        {"first Cookie header wins", {"user_id=1.x", "user_id=" + kValid42}, ""},
        {"bad piece in the first header", {"user_id=\\", "user_id=" + kValid42}, "42"},
        {"tabs and spaces around pieces", {"a=1;\t user_id=" + kValid42 + " \t;b=2"}, "42"},
        {"space before the equals sign", {"user_id =" + kValid42}, ""},
        {"space after the equals sign, inside the piece", {"user_id= " + kValid42}, ""},
        {"name in another case", {"User_Id=" + kValid42}, ""},
        {"signed under a different key", {"user_id=" + signedValue("42", "other-key")}, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(currentUser(withCookies(c.cookies), kKey), c.want);
    }
}

}  // namespace
}  // namespace quorvo
