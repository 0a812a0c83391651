/*
 * Checks the rules a public instance can put on links: allowed schemes and length, reserved names,
 * blocked hosts, a rate limit and required sign-in. The first tests call each rule directly and
 * pass the time to the rate limiter, so they need not wait for it. Next the rules are read from
 * the environment, where a bad setting must fail with a message. The last tests send requests to
 * the handlers with the rules on, and then with a default LinkPolicy, in which each rule is off.
 */
#include "link_policy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "manage.h"
#include "redirect.h"
#include "support/scoped_env.h"
#include "support/test_app.h"

namespace quorvo {
namespace {

using namespace std::chrono_literals;
using test::formPost;
using test::jsonRequest;
using test::ScopedEnv;
using test::signedInCookie;
using test::TestApp;

// ---------------------------------------------------------------------------------------------
// URLs

TEST(LinkPolicy, UrlHostIsTheLowerCaseHostOfAnAbsoluteUrl) {
    struct Case {
        const char* url;
        const char* host;  // nullptr: none
    };
    const Case kCases[] = {
        {"https://Example.COM/a?b#c", "example.com"},
        {"http://user:pw@www.example.com:8080/", "www.example.com"},
        {"http://a@b@evil.example/", "evil.example"},
        {"https://example.com./", "example.com"},
        {"http://[2001:DB8::1]:8080/x", "2001:db8::1"},
        {"HTTP://x", "x"},
        {"//evil.example/path", "evil.example"},
        {"ftp://files.example", "files.example"},
        {"https:///path", nullptr},
        {"https://:80/", nullptr},
        {"https:/example.com", nullptr},
        {"example.com/page", nullptr},
        {"javascript:alert(1)", nullptr},
        {"http://[::1/", nullptr},
        {"", nullptr},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.url);
        auto host = urlHost(c.url);
        if (c.host) {
            ASSERT_TRUE(host);
            EXPECT_EQ(*host, c.host);
        } else {
            // *host is evaluated only when the check fails, and that is exactly when there is a
            // host to print.
            EXPECT_FALSE(host) << *host;
        }
    }
}

TEST(LinkPolicy, SchemesRuleAcceptsOnlyWebUrlsWithAHost) {
    LinkPolicy policy;
    policy.schemes = {"http", "https"};
    policy.maxUrlBytes = 40;
    struct Case {
        std::string url;
        bool accepted;
    };
    const Case kCases[] = {
        {"https://example.com/a", true},
        {"HTTPS://EXAMPLE.COM/", true},
        {"Http://x", true},
        {"http://[2001:db8::1]/", true},
        {"http://127.0.0.1:8080/x", true},
        {"https://example.com/" + std::string(20, 'a'), true},  // 40 bytes
        {"https://example.com/" + std::string(21, 'a'), false},
        {"javascript:alert(1)", false},
        {"JavaScript://example.com/%0aalert(1)", false},
        {"ftp://x", false},
        {"data:text/html,<b>x</b>", false},
        {"https://", false},
        {"https:///x", false},
        {"https:example.com", false},
        {"example.com", false},
        {"//example.com/x", false},
        {"https://exa mple.com/", false},
        {"https://example.com/a b", false},
        {" https://example.com/", false},
        {"https://example.com/\n", false},
        {"https://example.com/\x7f", false},
        {"", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(policy.acceptsURL(c.url), c.accepted);
    }
    // A default policy has no schemes and checks nothing, not even that the text is there.
    LinkPolicy open;
    EXPECT_TRUE(open.acceptsURL("javascript:alert(1)"));
    EXPECT_TRUE(open.acceptsURL(""));
}

TEST(LinkPolicy, ReservedNamesAreThoseNoRequestCouldReach) {
    LinkPolicy policy;
    // Reserved names take effect only once schemes are set.
    policy.schemes = {"https"};
    // The words are paths the program answers itself, a slash would make a path of more than one
    // part, and an empty name is the home page. A link stored under any of these could not be
    // opened.
    for (const char* name : {"login", "callback", "logout", "dashboard", "a/b", "/", "x/", ""}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(policy.reserves(name));
    }
    // The comparison is exact: another case or a longer word is free to use.
    for (const char* name : {"Login", "static", "dashboardx", "abc12345", "a b", "-"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(policy.reserves(name));
    }
    EXPECT_FALSE(LinkPolicy{}.reserves("login"));
}

// ---------------------------------------------------------------------------------------------
// The rate limit

TEST(LinkPolicy, RateLimitsRead) {
    struct Case {
        const char* text;
        std::size_t count;
        std::chrono::milliseconds period;
    };
    // The period is an optional number and a unit, which may be short or long and in either case:
    // "1/2minutes" is 1 in 2 times 60 seconds.
    const Case kCases[] = {
        {"30/min", 30, 60s},      {"5/10s", 5, 10s},       {"1000/hour", 1000, 3600s},
        {"100/day", 100, 86400s}, {"1/2minutes", 1, 120s}, {"7/SEC", 7, 1s},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        auto limit = parseRateLimit(c.text);
        ASSERT_TRUE(limit) << limit.error().text;
        EXPECT_EQ(limit->count, c.count);
        EXPECT_EQ(limit->period, c.period);
    }
    // Zero is refused on both sides of the slash, and so are blanks around it. "200000/s" is well
    // formed but its count is too large.
    for (const char* bad : {"", "30", "/min", "0/min", "30/", "30/fortnight", "30/0s", "-1/min",
                            "x/min", "30 / min", "200000/s"}) {
        SCOPED_TRACE(bad);
        auto limit = parseRateLimit(bad);
        ASSERT_FALSE(limit);
        EXPECT_EQ(limit.error().text, "invalid rate limit \"" + std::string(bad) +
                                          "\": want N/PERIOD, for example 30/min");
    }
}

TEST(LinkPolicy, RateLimiterRefusesBeyondNInAnyWindow) {
    RateLimiter limiter(RateLimit{3, 10s});
    // Times are made up and passed in, so the test does not sleep. The 1000 s keep a window that
    // reaches back from t0 from going below the clock's zero.
    const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
    // An empty result means the event was let through and counted; otherwise the result is the
    // time to wait.
    EXPECT_FALSE(limiter.refuse("a", t0));
    EXPECT_FALSE(limiter.refuse("a", t0 + 1s));
    EXPECT_FALSE(limiter.refuse("a", t0 + 2s));
    // The fourth within 10 s of the first waits until the first leaves the window.
    EXPECT_EQ(limiter.refuse("a", t0 + 3s), 7s);
    // Half a second is left until t0 + 10 s. It is rounded up to 1 s, because a client told to
    // wait less would come back too early.
    EXPECT_EQ(limiter.refuse("a", t0 + 9500ms), 1s);
    EXPECT_FALSE(limiter.refuse("b", t0 + 3s)) << "clients are counted apart";
    // A refused event is not counted: at t0 + 10 s the first has left, the second not yet.
    EXPECT_FALSE(limiter.refuse("a", t0 + 10s));
    // The window now holds the events at 1, 2 and 10 seconds. The oldest leaves at 11, one second
    // from now.
    EXPECT_EQ(limiter.refuse("a", t0 + 10s), 1s);
    EXPECT_FALSE(limiter.refuse("a", t0 + 11s));
}

TEST(LinkPolicy, RateLimiterForgetsTheLeastRecentClientWhenFull) {
    // One event for each client in 60 s, with at most 3 clients remembered.
    RateLimiter limiter(RateLimit{1, 60s}, 3);
    const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
    EXPECT_FALSE(limiter.refuse("a", t0));
    EXPECT_FALSE(limiter.refuse("b", t0));
    EXPECT_FALSE(limiter.refuse("c", t0));
    // A refused call counts as use too. If it did not, a would still be the oldest and would be
    // dropped in place of b.
    EXPECT_TRUE(limiter.refuse("a", t0 + 1s));   // a is now the most recent
    EXPECT_FALSE(limiter.refuse("d", t0 + 1s));  // b goes
    EXPECT_EQ(limiter.clients(), 3u);
    EXPECT_FALSE(limiter.refuse("b", t0 + 2s)) << "forgotten, so counted afresh";
    // However many new clients arrive, each one pushes out another, so memory does not grow with
    // their number.
    for (int i = 0; i < 1000; ++i) (void)limiter.refuse("random-" + std::to_string(i), t0 + 3s);
    EXPECT_EQ(limiter.clients(), 3u);
}

TEST(LinkPolicy, ClientsAreCountedByIpv4AddressOrIpv6Network) {
    struct Case {
        const char* address;
        const char* key;
    };
    // One customer usually has a whole /64 network, so counting single IPv6 addresses would give
    // the same client a fresh allowance for each of them. The key is the first four groups without
    // leading zeros, with "::" written out: 2001:db8::1 gives 2001:db8:0:0. An IPv4 address in
    // IPv6 form counts as the plain IPv4 address.
    const Case kCases[] = {
        {"203.0.113.7", "203.0.113.7"},
        {"::ffff:203.0.113.7", "203.0.113.7"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:DB8:1:2::99", "2001:db8:1:2::/64"},
        {"2001:db8:0001:0002:ffff::", "2001:db8:1:2::/64"},
        {"2001:db8::1", "2001:db8:0:0::/64"},
        {"::1", "0:0:0:0::/64"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(RateLimiter::clientKey(c.address), c.key);
    }
}

// ---------------------------------------------------------------------------------------------
// Blocked hosts

TEST(LinkPolicy, BlockedHostsBlockTheirSubdomainsAndFollowTheFile) {
    test::TempDir dir;
    // Covers what the reader has to cope with: a comment, upper case, an empty line, blanks around
    // a name, a final dot and a CR before the line break.
    dir.write("blocked.txt", "# phishing\nEvil.example\n\n  bad.test.  \r\n");
    auto loaded = BlockedHosts::load(dir.file("blocked.txt"));
    ASSERT_TRUE(loaded) << loaded.error().text;
    BlockedHosts& blocked = **loaded;
    // An entry covers the host itself and names that end in a dot and the entry.
    for (const char* host : {"evil.example", "www.evil.example", "a.b.evil.example", "bad.test"}) {
        SCOPED_TRACE(host);
        EXPECT_TRUE(blocked.blocks(host));
    }
    // notevil.example ends in the same letters but has no dot before them, and example is the
    // parent of an entry, not its subdomain.
    for (const char* host : {"notevil.example", "example", "evil.example.com", "good.test"}) {
        SCOPED_TRACE(host);
        EXPECT_FALSE(blocked.blocks(host));
    }

    // A new file is read within a second or so of its change.
    dir.write("blocked.txt", "good.test\n");
    bool followed = false;
    // Polls for up to 3 seconds, 300 times 10 ms, and stops as soon as the change shows. The old
    // entry must be gone as well, so adding the new list to the old one would not pass.
    for (int i = 0; i < 300 && !followed; ++i) {
        std::this_thread::sleep_for(10ms);
        followed = blocked.blocks("good.test") && !blocked.blocks("evil.example");
    }
    EXPECT_TRUE(followed);

    // A file that goes away keeps the list read before.
    std::filesystem::remove(dir.file("blocked.txt"));
    // Long enough for the next look at the file to fall due, so the missing file has been noticed
    // when the list is asked again.
    std::this_thread::sleep_for(1100ms);
    EXPECT_TRUE(blocked.blocks("good.test"));

    // At the first load there is no earlier list to fall back on, so a missing file is an error.
    auto missing = BlockedHosts::load(dir.file("none.txt"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "cannot read blocked hosts file " + dir.file("none.txt"));
}

// ---------------------------------------------------------------------------------------------
// The settings

TEST(LinkPolicy, SettingsReadFromTheEnvironment) {
    test::TempDir dir;
    dir.write("blocked.txt", "evil.example\n");
    {
        // These settings last until the end of the block, so the block after it reads an
        // environment without them.
        ScopedEnv a("QUORVO_SIGNIN_REQUIRED", "1");
        ScopedEnv b("QUORVO_URL_SCHEMES", "HTTP, https");
        ScopedEnv c("QUORVO_BLOCKED_HOSTS", dir.file("blocked.txt").c_str());
        ScopedEnv d("QUORVO_RATE_LIMIT", "30/min");
        auto policy = LinkPolicy::fromEnvironment();
        ASSERT_TRUE(policy) << policy.error().text;
        EXPECT_TRUE(policy->signinRequired);
        // The names are trimmed and put in lower case. The outer parentheses keep the macro from
        // taking the comma in the list for one between its arguments.
        EXPECT_EQ(policy->schemes, (std::vector<std::string>{"http", "https"}));
        // Not set above: giving schemes brings this limit with it. Without any setting it is 0, as
        // the next block shows.
        EXPECT_EQ(policy->maxUrlBytes, 8192u);
        EXPECT_TRUE(policy->blocksTarget("https://www.evil.example/x"));
        ASSERT_TRUE(policy->rateLimiter);
    }
    {
        auto policy = LinkPolicy::fromEnvironment();
        ASSERT_TRUE(policy);
        EXPECT_FALSE(policy->signinRequired);
        EXPECT_TRUE(policy->schemes.empty());
        EXPECT_EQ(policy->maxUrlBytes, 0u);
        EXPECT_FALSE(policy->blockedHosts);
        EXPECT_FALSE(policy->rateLimiter);
    }
    struct Bad {
        const char* name;
        const char* value;
        const char* failure;
    };
    // A setting that does not read must stop the start and not be skipped, since a rule would
    // otherwise be off unnoticed. A length of 0 is refused as well; leaving the variable out is
    // the way to have no limit.
    const Bad kBad[] = {
        {"QUORVO_SIGNIN_REQUIRED", "yes", "invalid QUORVO_SIGNIN_REQUIRED \"yes\": want 1 or 0"},
        {"QUORVO_URL_SCHEMES", "http,,https",
         "invalid QUORVO_URL_SCHEMES \"http,,https\": want schemes such as http,https"},
        {"QUORVO_URL_SCHEMES", "1http",
         "invalid QUORVO_URL_SCHEMES \"1http\": want schemes such as http,https"},
        {"QUORVO_MAX_URL_BYTES", "0", "invalid QUORVO_MAX_URL_BYTES \"0\""},
        {"QUORVO_MAX_URL_BYTES", "8k", "invalid QUORVO_MAX_URL_BYTES \"8k\""},
        {"QUORVO_RATE_LIMIT", "fast",
         "invalid QUORVO_RATE_LIMIT: invalid rate limit \"fast\": want N/PERIOD, for example "
         "30/min"},
        {"QUORVO_BLOCKED_HOSTS", "/nonexistent/blocked.txt",
         "cannot read blocked hosts file /nonexistent/blocked.txt"},
    };
    for (const Bad& c : kBad) {
        SCOPED_TRACE(c.value);
        // Set anew in each round, so the message can only be about this one setting.
        ScopedEnv bad(c.name, c.value);
        auto policy = LinkPolicy::fromEnvironment();
        ASSERT_FALSE(policy);
        EXPECT_EQ(policy.error().text, c.failure);
    }
}

// ---------------------------------------------------------------------------------------------
// The handlers with the rules on

class PublicInstance : public ::testing::Test {
protected:
    // Runs before each test on a new fixture, so the rate limiter starts out empty every time.
    void SetUp() override {
        dir_.write("blocked.txt", "evil.example\n");
        app_.app().Policy.signinRequired = true;
        app_.app().Policy.schemes = {"http", "https"};
        app_.app().Policy.maxUrlBytes = 64;
        // load fails on a missing file, so the file has to be written first.
        app_.app().Policy.blockedHosts = *BlockedHosts::load(dir_.file("blocked.txt"));
        app_.app().Policy.rateLimiter = std::make_shared<RateLimiter>(RateLimit{5, 60s});
    }

    // Sets the address by which the rate limiter tells clients apart. Tests use different ones to
    // stay under the limit, or the same network to reach it.
    static Request from(Request req, std::string peer) {
        req.peerAddress = std::move(peer);
        return req;
    }

    // Declared before app_ and so destroyed after it: the directory is still there while the app
    // holds a list read from it.
    test::TempDir dir_;
    TestApp app_;
    const std::string cookie_ = signedInCookie(7);
};

TEST_F(PublicInstance, ShorteningAnswersEachRefusalAndStoresNothing) {
    struct Case {
        const char* body;
        bool signedIn;
        int status;
        const char* answer;
    };
    // The bodies are form-encoded, so the rules see the URLs after unescaping. The long URL has a
    // good scheme and host and fails on the 64 bytes alone.
    const Case kCases[] = {
        {"url=https%3A%2F%2Fexample.com%2F", false, 401, R"({"error":"Sign in to shorten links"})"},
        {"url=javascript%3Aalert(1)", true, 400, R"({"error":"Invalid URL"})"},
        {"url=ftp%3A%2F%2Fx", true, 400, R"({"error":"Invalid URL"})"},
        {"url=https%3A%2F%2Fexample.com%2F0123456789012345678901234567890123456789012345", true,
         400, R"({"error":"Invalid URL"})"},
        {"url=https%3A%2F%2Fwww.evil.example%2Flogin", true, 400, R"({"error":"URL not allowed"})"},
        {"url=https%3A%2F%2Fexample.com%2F&custom_name=dashboard", true, 400,
         R"({"error":"Short URL is reserved"})"},
        {"url=https%3A%2F%2Fexample.com%2F&custom_name=a%2Fb", true, 400,
         R"({"error":"Short URL is reserved"})"},
    };
    int peer = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.body);
        // The seven cases would pass the limit of 5 if they came from one address, so each gets
        // its own.
        Request req =
            from(formPost(c.body, c.signedIn ? cookie_ : ""), "10.0.0." + std::to_string(++peer));
        Answer answer = app_->shortenURL(req);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(answer.body, c.answer);
    }
    EXPECT_EQ(app_.sql("SELECT count(*) FROM links"), "0\n");

    // The control for the refusals above: the same fixture accepts a good link, and upper case in
    // scheme and host does no harm.
    Answer good = app_->shortenURL(
        from(formPost("url=HTTPS%3A%2F%2FExample.com%2Fok&custom_name=mine", cookie_), "10.0.1.1"));
    EXPECT_EQ(good.status, 200);
    EXPECT_EQ(good.body, R"({"shortURL":"mine"})");
}

TEST_F(PublicInstance, ClientPastTheRateLimitGets429WithRetryAfter) {
    // Uses up the whole allowance of 5, each with a different URL.
    for (int i = 0; i < 5; ++i) {
        Answer answer = app_->shortenURL(
            from(formPost("url=https%3A%2F%2Fexample.com%2F" + std::to_string(i), cookie_),
                 "2001:db8::1"));
        ASSERT_EQ(answer.status, 200) << answer.body;
    }
    // Another address of the same /64 is the same client; another network is not.
    Answer refused = app_->shortenURL(
        from(formPost("url=https%3A%2F%2Fexample.com%2F9", cookie_), "2001:db8::2"));
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body, R"({"error":"Too many requests"})");
    const std::string wait(refused.header("Retry-After"));
    // The first of the five requests was only just made, so nearly the full 60 s remain; it is 59
    // if a second or more has gone by.
    EXPECT_TRUE(wait == "60" || wait == "59") << wait;
    // Renaming draws on the same allowance as shortening. No link has the id x, and the answer is
    // still 429, so the limit comes before the lookup.
    Answer rename = app_->updateLink(
        from(jsonRequest("PUT", R"({"id":"x","new_name":"y"})", cookie_), "2001:db8:0:0:ffff::1"));
    EXPECT_EQ(rename.status, 429);
    // The fourth group is 1 and not 0, which makes it another /64 with an allowance of its own.
    Answer other = app_->shortenURL(
        from(formPost("url=https%3A%2F%2Fexample.com%2F9", cookie_), "2001:db8:0:1::1"));
    EXPECT_EQ(other.status, 200);
    // Five accepted at first and one from the other network; the refused requests stored nothing.
    EXPECT_EQ(app_.sql("SELECT count(*) FROM links"), "6\n");
}

TEST_F(PublicInstance, RenameToAReservedNameIsRefused) {
    ASSERT_EQ(app_->shortenURL(
                      from(formPost("url=https%3A%2F%2Fexample.com%2F&custom_name=mine", cookie_),
                           "10.0.0.1"))
                  .status,
              200);
    // An id has 36 characters; the cut drops the line break that sql puts after the row.
    const std::string id = app_.sql("SELECT id FROM links").substr(0, 36);
    // The three renames come from a second address and stay under the limit of 5, so the reserved
    // name is what refuses them.
    for (const char* name : {"login", "x/y", ""}) {
        SCOPED_TRACE(name);
        Answer answer = app_->updateLink(from(
            jsonRequest("PUT", "{\"id\":\"" + id + "\",\"new_name\":\"" + name + "\"}", cookie_),
            "10.0.0.2"));
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, R"({"error":"Short URL is reserved"})");
    }
    EXPECT_EQ(app_.sql("SELECT short_url FROM links"), "mine\n");
}

TEST_F(PublicInstance, StoredLinkToABlockedHostIsNotFollowed) {
    // With every rule off, the link can be stored without signing in and before its host is on any
    // list. This is the state in which a host gets blocked later.
    app_.app().Policy = LinkPolicy{};
    ASSERT_EQ(
        app_->shortenURL(formPost("url=https%3A%2F%2Flater.example%2Fx&custom_name=old")).status,
        200);
    dir_.write("late.txt", "later.example\n");
    app_.app().Policy.blockedHosts = *BlockedHosts::load(dir_.file("late.txt"));
    Request req = test::getRequest("/old");
    // The handler is called without the router, so the name has to be filled in by hand.
    req.shortURL = "old";
    for (int round = 0; round < 2; ++round) {  // the second round finds it in the lookup memory
        SCOPED_TRACE(round);
        Answer answer = app_->redirectToOriginal(req);
        EXPECT_EQ(answer.status, 404);
        EXPECT_EQ(answer.body, kShortUrlNotFound);
        // Whether the link is remembered is left open. If it is, the quick path must give the same
        // 404 and not the stored target.
        if (auto remembered = app_->redirectRemembered(req)) {
            EXPECT_EQ(remembered->status, 404);
            EXPECT_EQ(remembered->body, kShortUrlNotFound);
        }
    }
}

// Each request here would break a rule of the fixture above: no sign-in, a script URL, a route's
// name, a slash in the name, and far more than 5 requests.
TEST(PublicInstanceOff, WithoutSettingsEveryAnswerIsAsBefore) {
    TestApp app;
    Answer anonymous = app->shortenURL(formPost("url=javascript%3Aalert(1)&custom_name=login"));
    EXPECT_EQ(anonymous.status, 200);
    EXPECT_EQ(anonymous.body, R"({"shortURL":"login"})");
    Answer slash = app->shortenURL(formPost("url=ftp%3A%2F%2Fx&custom_name=a%2Fb"));
    EXPECT_EQ(slash.status, 200);
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(app->shortenURL(formPost("url=x" + std::to_string(i))).status, 200);
    }
    // The 2 named links and the 50 from the loop.
    EXPECT_EQ(app.sql("SELECT count(*) FROM links"), "52\n");
}

}  // namespace
}  // namespace quorvo
