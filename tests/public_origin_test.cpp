/*
 * Tests how the public origin, meaning scheme, host and optional port, is found. parsePublicUrl
 * reduces a configured URL to its origin or says in its error text why it cannot. publicOrigin
 * prefers the configured origin and otherwise builds one from the request's Host header, taking
 * https from X-Forwarded-Proto only when the peer is among the trusted proxies.
 */
#include "public_origin.h"

#include <gtest/gtest.h>

namespace quorvo {
namespace {

TEST(ParsePublicUrl, GivesTheOriginOfAnHttpOrHttpsUrl) {
    struct Case {
        const char* url;
        const char* origin;
    };
    // The scheme comes back in lower case and a single final slash is dropped, while the port and
    // the brackets of an IPv6 address are kept.
    constexpr Case kCases[] = {
        {"https://go.example.org", "https://go.example.org"},
        {"https://go.example.org/", "https://go.example.org"},
        {"HTTP://go.example.org:8080", "http://go.example.org:8080"},
        {"http://192.0.2.1", "http://192.0.2.1"},
        {"https://[2001:db8::1]:8443/", "https://[2001:db8::1]:8443"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.url);
        auto origin = parsePublicUrl(c.url);
        ASSERT_TRUE(origin) << origin.error().text;
        EXPECT_EQ(*origin, c.origin);
    }
}

TEST(ParsePublicUrl, RefusesAnythingButAnOrigin) {
    struct Case {
        const char* url;
        const char* failure;
    };
    constexpr Case kCases[] = {
        {"go.example.org", "\"go.example.org\" is not an http or https URL"},
        {"ftp://go.example.org", "\"ftp://go.example.org\" is not an http or https URL"},
        {"https://", "\"https://\" has no host"},
        {"https:///x", "\"https:///x\" has no host"},
        {"https://go.example.org/s", "\"https://go.example.org/s\" has a path"},
        {"https://go.example.org//", "\"https://go.example.org//\" has a path"},
        {"https://go.example.org?a=1", "\"https://go.example.org?a=1\" has a query"},
        {"https://go.example.org/#x", "\"https://go.example.org/#x\" has a fragment"},
        {"https://me@go.example.org", "\"https://me@go.example.org\" has a user"},
        {"https://go.example.org:0", "\"https://go.example.org:0\" has no valid host and port"},
        {"https://go.example.org:", "\"https://go.example.org:\" has no valid host and port"},
        {"https://go example.org", "\"https://go example.org\" has no valid host and port"},
        {"https://[::1", "\"https://[::1\" has no valid host and port"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.url);
        auto origin = parsePublicUrl(c.url);
        // Ends the test on an unexpected success, so the error is read only from a failed result.
        ASSERT_FALSE(origin);
        EXPECT_EQ(origin.error().text, c.failure);
    }
}

TEST(PublicOrigin, ComesFromTheSettingOrFromHostAndATrustedProxysScheme) {
    auto proxies = TrustedProxies::parse("10.0.0.0/8");
    ASSERT_TRUE(proxies);
    struct Case {
        const char* what;
        const char* configured;
        const char* peer;
        Headers headers;
        const char* origin;
    };
    // Only the first entry of X-Forwarded-Proto counts, trimmed and without regard to case: "
    // HTTPS , http" gives https. A Host that is absent, or that carries a path or a user, gives an
    // empty origin.
    const Case kCases[] = {
        {"the setting wins",
         "https://go.example.org",
         "203.0.113.1",
         {{"Host", "other.example"}},
         "https://go.example.org"},
        {"Host, plain HTTP",
         "",
         "203.0.113.1",
         {{"Host", "go.example.org:8080"}},
         "http://go.example.org:8080"},
        {"https from a trusted proxy",
         "",
         "10.0.0.1",
         {{"Host", "go.example.org"}, {"X-Forwarded-Proto", "https"}},
         "https://go.example.org"},
        {"first entry, any case",
         "",
         "10.0.0.1",
         {{"Host", "go.example.org"}, {"X-Forwarded-Proto", " HTTPS , http"}},
         "https://go.example.org"},
        {"https from an untrusted peer is ignored",
         "",
         "203.0.113.1",
         {{"Host", "go.example.org"}, {"X-Forwarded-Proto", "https"}},
         "http://go.example.org"},
        {"http from a trusted proxy",
         "",
         "10.0.0.1",
         {{"Host", "go.example.org"}, {"X-Forwarded-Proto", "http"}},
         "http://go.example.org"},
        {"IPv6 Host",
         "",
         "203.0.113.1",
         {{"Host", "[2001:db8::1]:8080"}},
         "http://[2001:db8::1]:8080"},
        {"no Host", "", "203.0.113.1", {}, ""},
        {"a Host that is no host", "", "203.0.113.1", {{"Host", "evil.example/path"}}, ""},
        {"a Host with a user", "", "203.0.113.1", {{"Host", "me@evil.example"}}, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Request req;
        req.peerAddress = c.peer;
        req.headers = c.headers;
        // The pointer refers to the list inside proxies, which outlives the loop and was checked
        // above to hold a value.
        EXPECT_EQ(publicOrigin(req, c.configured, &*proxies), c.origin);
    }
}

}  // namespace
}  // namespace quorvo
