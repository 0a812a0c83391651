/*
 * Tests the handling of URL text in layers: percent-coding, query pairs, lexical path cleaning,
 * and last the targets of redirects. The later tables lean on the earlier rules: parseQuery drops
 * a pair whose escapes do not decode, and resolveRedirectTarget gives paths with their dots and
 * repeated slashes resolved. Most tests walk a table and trace each row through shown, which
 * prints control bytes as escapes so that a failing row can be read.
 */
#include "platform/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace quorvo {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// A printable form of bytes for SCOPED_TRACE.
std::string shown(std::string_view text) { return ::testing::PrintToString(std::string(text)); }

// ---------------------------------------------------------------------------
// Percent-coding

TEST(QueryEscape, KeepsUnreservedWritesSpaceAsPlusAndEscapesTheRestUpperCase) {
    struct Case {
        std::string_view text;
        std::string_view want;
    };
    // A literal plus must become %2B because a bare plus stands for a space. The sv suffix on the
    // control bytes carries the length 3; a view made from the plain literal would end at the
    // leading zero byte and test an empty text.
    const Case kCases[] = {
        {"", ""},
        {"AZaz09-_.~", "AZaz09-_.~"},
        {"a b", "a+b"},
        {"a+b", "a%2Bb"},
        {"1.a1b2", "1.a1b2"},
        {"%", "%25"},
        {"&=?/#;:@", "%26%3D%3F%2F%23%3B%3A%40"},
        {"\x00\x0a\x7f"sv, "%00%0A%7F"},
        {"é", "%C3%A9"},
        {"\xff", "%FF"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(shown(c.text));
        EXPECT_EQ(queryEscape(c.text), c.want);
    }
}

TEST(QueryUnescape, DecodesPlusAndEscapesAndRefusesBadEscapes) {
    struct Case {
        std::string_view text;
        std::optional<std::string> want;
    };
    // One bad escape refuses the whole text, so "ok%" gives nullopt and not "ok". In "%%41" the
    // first percent sign is followed by "%4", which is not two hex digits, so the valid "%41"
    // after it does not help.
    const Case kCases[] = {
        {"", ""},
        {"plain", "plain"},
        {"a+b", "a b"},
        {"a%20b", "a b"},
        {"%2B", "+"},
        {"%c3%A9", "é"},
        {"%00", "\0"s},
        {"%2E", "."},
        {"%", std::nullopt},
        {"%2", std::nullopt},
        {"%zz", std::nullopt},
        {"%g0", std::nullopt},
        {"ok%", std::nullopt},
        {"%%41", std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(shown(c.text));
        EXPECT_EQ(queryUnescape(c.text), c.want);
    }
}

// Covers all 256 byte values in one text, including zero, the plus, the percent sign and bytes
// that form no valid UTF-8.
TEST(QueryUnescape, UndoesQueryEscapeForEveryByte) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    EXPECT_EQ(queryUnescape(queryEscape(all)), all);
}

TEST(PathUnescape, DecodesEscapesButKeepsPlus) {
    struct Case {
        std::string_view text;
        std::optional<std::string> want;
    };
    // Decoding is a single pass: in "/a%2520b" the "%25" becomes a percent sign and the "20" after
    // it stays text, giving "/a%20b". Decoding twice would turn that into a space.
    const Case kCases[] = {
        {"/abc12345", "/abc12345"}, {"/my%20link", "/my link"}, {"/a%2520b", "/a%20b"},
        {"/a%2Fb", "/a/b"},         {"/a+b", "/a+b"},           {"/%20%20", "/  "},
        {"/%E2%9C%A8", "/✨"},       {"/%", std::nullopt},       {"/%4", std::nullopt},
        {"/%zz", std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(shown(c.text));
        EXPECT_EQ(pathUnescape(c.text), c.want);
    }
}

// ---------------------------------------------------------------------------
// Query strings

TEST(ParseQuery, GivesPairsInOrderAndSkipsMalformedOnes) {
    struct Case {
        std::string_view query;
        FormFields want;
    };
    // The text is split at "&" and each piece at its first "=", so "a=b=c" gives the value "b=c".
    // A semicolon spoils its whole piece: "a=1;b=2&c=3" leaves only c. Empty pieces vanish, but
    // "=v" is kept with an empty name.
    const Case kCases[] = {
        {"", {}},
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
        {"a=%zz&b=2", {{"b", "2"}}},
        {"%zz=1&b=2", {{"b", "2"}}},
        {"a=1;b=2&c=3", {{"c", "3"}}},
        {"&&a=1&&", {{"a", "1"}}},
        {"flag", {{"flag", ""}}},
        {"flag&x=", {{"flag", ""}, {"x", ""}}},
        {"=v", {{"", "v"}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"q=hello+world&r=%26%3D", {{"q", "hello world"}, {"r", "&="}}},
        {"code=abc123&state=0123abcd", {{"code", "abc123"}, {"state", "0123abcd"}}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(shown(c.query));
        EXPECT_EQ(parseQuery(c.query), c.want);
    }
}

TEST(FirstValue, GivesTheFirstOccurrenceOrTheEmptyText) {
    // An empty result does not tell a field with an empty value, like b, from an absent one. Names
    // are compared with case, so "A" finds nothing.
    const FormFields fields = {{"a", "1"}, {"b", ""}, {"a", "2"}};
    EXPECT_EQ(firstValue(fields, "a"), "1");
    EXPECT_EQ(firstValue(fields, "b"), "");
    EXPECT_EQ(firstValue(fields, "A"), "");
    EXPECT_EQ(firstValue(fields, "missing"), "");
    EXPECT_EQ(firstValue(parseQuery("a=1&a=2"), "a"), "1");
    // The malformed first pair never reaches the fields, so the second occurrence is the first
    // value.
    EXPECT_EQ(firstValue(parseQuery("a=%zz&a=2"), "a"), "2");
}

// ---------------------------------------------------------------------------
// Paths

TEST(CleanPath, ResolvesDotsAndSlashesLexically) {
    struct Case {
        std::string_view path;
        std::string_view want;
    };
    // A ".." removes the name before it, and at the root it is dropped. In a relative path with no
    // name left to remove it stays: in "a/b/../../.." two of them cancel b and a, and the third
    // remains as "..". A path that cancels out entirely becomes ".". Names that merely begin with
    // dots, such as "..." and "..b", are ordinary.
    constexpr Case kCases[] = {
        {"", "."},
        {".", "."},
        {"..", ".."},
        {"/", "/"},
        {"//", "/"},
        {"/.", "/"},
        {"/..", "/"},
        {"/../..", "/"},
        {"/../a", "/a"},
        {"abc", "abc"},
        {"abc/", "abc"},
        {"/abc/", "/abc"},
        {"a//b", "a/b"},
        {"///a///b///", "/a/b"},
        {"a/./b", "a/b"},
        {"a/b/.", "a/b"},
        {"./a", "a"},
        {"a/..", "."},
        {"a/../..", ".."},
        {"../a", "../a"},
        {"../../a/../b", "../../b"},
        {"a/b/../../..", ".."},
        {"/a/b/../c", "/a/c"},
        {"/a/b/../../../c", "/c"},
        {"/x/./y/../z/", "/x/z"},
        {"/a/...", "/a/..."},
        {"/a/..b/.c", "/a/..b/.c"},
        {"/a b/é", "/a b/é"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(shown(c.path));
        EXPECT_EQ(cleanPath(c.path), c.want);
    }
}

TEST(CleanPath, IsIdempotent) {
    // The second path becomes "../../y", whose leading dots a second pass must leave alone.
    for (std::string_view path : {"/a/../b/./c//", "../x/../../y", "a/b/c/../../..", "//a"}) {
        SCOPED_TRACE(shown(path));
        std::string once = cleanPath(path);
        EXPECT_EQ(cleanPath(once), once);
    }
}

// ---------------------------------------------------------------------------
// Redirect targets

TEST(ParseUrlReference, TellsSchemeAndHostOrRefuses) {
    struct Case {
        std::string_view text;
        bool parses;
        bool hasScheme;
        bool hasHost;
    };
    // A colon ends a scheme only when no slash or question mark comes before it, so "a/b:c" has
    // none, while "1a:b" is refused because a scheme starts with a letter. A port alone counts as
    // a host in "//:80/x", but an empty user does not in "//@/x". A bad escape is refused in the
    // path and the fragment, yet accepted in the query: "x?%zz" parses.
    const Case kCases[] = {
        {"https://example.com/x", true, true, true},
        {"HTTP://EXAMPLE.COM", true, true, true},
        {"//example.com/x", true, false, true},
        {"//user:pw@example.com:8080/x", true, false, true},
        {"//[::1]:80/x", true, false, true},
        {"//bücher.de/", true, false, true},
        {"//:80/x", true, false, true},
        {"//@/x", true, false, false},
        {"//", true, false, false},
        {"///evil.com", true, false, false},
        {"http:///x", true, true, false},
        {"mailto:a@b.c", true, true, false},
        {"javascript:alert(1)", true, true, false},
        {"a+b-c.d:x", true, true, false},
        {"example.com/page", true, false, false},
        {"", true, false, false},
        {"a b", true, false, false},
        {"/a:b", true, false, false},
        {"a/b:c", true, false, false},
        {"?q=a:b", true, false, false},
        {"x?%zz", true, false, false},
        {"x#%41", true, false, false},
        {"1a:b", false, false, false},
        {"-a:b", false, false, false},
        {":x", false, false, false},
        {"%zz", false, false, false},
        {"/a%2", false, false, false},
        {"x#%zz", false, false, false},
        {"http://a b.com", false, false, false},
        {"http://a%zz.com", false, false, false},
        {"http://host:8o/", false, false, false},
        {"http://[::1/", false, false, false},
        {"http://[::1]x/", false, false, false},
        {"http://us er@host/", false, false, false},
        {"//a b@/x", false, false, false},
        {"/a\nb", false, false, false},
        {"/a\rb", false, false, false},
        {"/a\x7f", false, false, false},
        {"/x#\t", false, false, false},
        {"\0"sv, false, false, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(shown(c.text));
        auto parts = parseUrlReference(c.text);
        ASSERT_EQ(parts.has_value(), c.parses);
        // In rows that must not parse, the two flags are only fillers and are not compared.
        if (!parts) continue;
        EXPECT_EQ(parts->hasScheme, c.hasScheme);
        EXPECT_EQ(parts->hasHost, c.hasHost);
    }
}

TEST(ResolveRedirectTarget, MakesTargetsWithoutSchemeAndHostAbsolute) {
    struct Case {
        std::string_view target;
        std::string_view requestPath;
        std::string_view want;
    };
    // A relative target is joined to the request path up to its last slash and then cleaned: ".."
    // against "/a/b/c" is "/a/b/.." and gives "/a", while "../" keeps its final slash and gives
    // "/a/". The query is set aside first, so the dots in "x?a=/../b" survive. "///evil.com" has
    // no host, so it is cleaned as a path to "/evil.com". A target that does not parse comes back
    // unchanged, line breaks included.
    const Case kCases[] = {
        // Left as they are: a scheme, a host, or no parse.
        {"https://example.com/x", "/abc12345", "https://example.com/x"},
        {"https://example.com/a/../b", "/abc12345", "https://example.com/a/../b"},
        {"//example.com/x", "/abc12345", "//example.com/x"},
        {"javascript:alert(1)", "/abc12345", "javascript:alert(1)"},
        {"%zz", "/abc12345", "%zz"},
        {"http://a b.com", "/abc12345", "http://a b.com"},
        {"1a:b", "/abc12345", "1a:b"},
        {"/a\r\nSet-Cookie: x=1", "/abc12345", "/a\r\nSet-Cookie: x=1"},
        // Resolved against the request path.
        {"example.com/page", "/abc12345", "/example.com/page"},
        {"", "/abc12345", "/"},
        {"", "", "/"},
        {"", "/a/b", "/a/"},
        {"a b", "/abc12345", "/a b"},
        {"../../x", "/a/b", "/x"},
        {"x", "/a/b", "/a/x"},
        {"x/", "/a/b", "/a/x/"},
        {"./", "/a/b", "/a/"},
        {"..", "/a/b/c", "/a"},
        {"../", "/a/b/c", "/a/"},
        {"/x/./y/../z/", "/abc", "/x/z/"},
        {"/", "/abc", "/"},
        {"/dashboard", "/callback", "/dashboard"},
        {"?q=1", "/abc", "/?q=1"},
        {"x?a=/../b", "/abc", "/x?a=/../b"},
        {"/a//b/?x=1?y", "/abc", "/a/b/?x=1?y"},
        {"///evil.com", "/abc12345", "/evil.com"},
        {"//@/x", "/abc12345", "/@/x"},
        {"é", "/abc", "/é"},
        {"#top", "/abc", "/#top"},
        {"x", "", "/x"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(shown(c.target) + " against " + shown(c.requestPath));
        EXPECT_EQ(resolveRedirectTarget(c.target, c.requestPath), c.want);
    }
}

TEST(LocationValue, EscapesNonAsciiLowerCaseAndControlBytes) {
    struct Case {
        std::string_view target;
        std::string_view want;
    };
    // The percent sign is left alone, so "%41" is not escaped a second time. Spaces stay too, and
    // the hex digits are lower case, unlike those of queryEscape.
    const Case kCases[] = {
        {"https://example.com/a?b=c#d", "https://example.com/a?b=c#d"},
        {"/a b", "/a b"},
        {"\x00"sv, "%00"},
        {"\x0a", "%0a"},
        {"\x0d", "%0d"},
        {"\x1f", "%1f"},
        {"\x7f", "%7f"},
        {"\x80", "%80"},
        {"\xff", "%ff"},
        {"/é", "/%c3%a9"},
        {"/a\r\nSet-Cookie: x=1", "/a%0d%0aSet-Cookie: x=1"},
        {"%41", "%41"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(shown(c.target));
        EXPECT_EQ(locationValue(c.target), c.want);
    }
}

TEST(LocationValue, NeverHoldsAControlByte) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    for (char c : locationValue(all)) {
        // The unsigned type keeps the range check independent of whether char is signed, and a
        // failure prints the byte as a number.
        auto byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(byte >= 0x20 && byte < 0x7F) << static_cast<int>(byte);
    }
}

TEST(HtmlEscapeBasic, EscapesTheFiveCharacters) {
    // Both quotes become numeric references. The ampersands that the escaping itself adds must not
    // be escaped again: "<" gives "&lt;", not "&amp;lt;".
    EXPECT_EQ(htmlEscapeBasic(R"(/a?b=1&c=<x>"y"'z')"),
              "/a?b=1&amp;c=&lt;x&gt;&#34;y&#34;&#39;z&#39;");
    EXPECT_EQ(htmlEscapeBasic(""), "");
    EXPECT_EQ(htmlEscapeBasic("/é\n"), "/é\n");
}

}  // namespace
}  // namespace quorvo
