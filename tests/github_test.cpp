/*
 * Checks the GitHub sign-in from its settings to the cookies it leaves in the browser. Most tests
 * build a Request by hand, pass it to a handler of App and compare the whole Answer, while a fake
 * GitHub records what the handler sent. The GithubSignIn fixture sets that fake up so that a
 * callback succeeds for user 42; a test then changes one reply, one setting or the query and looks
 * at the outcome. The last tests put the same handlers behind a real Server and talk to it over
 * sockets, to cover cookies on the wire and sign-ins that wait. What App learns about
 * authenticating to the token endpoint lasts for the life of its settings, so the number of
 * requests a callback sends depends on the callbacks before it.
 */
#include "github.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "platform/server.h"
#include "support/fake_github.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorvo {
namespace {

using std::chrono::milliseconds;

constexpr const char* kKey = "test-key";
// HMAC-SHA256 of "42" under "test-key", computed independently (openssl dgst -sha256 -hmac).
constexpr const char* kMAC42 = "29a6eb6f6fbb448754e3d58fd69b4abf9dc0e7e82ede86a72cb5162a5aeaa648";
// Has the form newOAuthState produces, 32 lower-case hex digits. It contains letters, which the
// upper-case case of the state test relies on.
constexpr const char* kState = "0123456789abcdef0123456789abcdef";

constexpr const char* kTokenPath = "/login/oauth/access_token";
constexpr const char* kUserPath = "/user";
constexpr const char* kRedirectURL = "http://localhost:8080/callback";
// base64 of "client-1:secret-1"
constexpr const char* kBasicAuth = "Basic Y2xpZW50LTE6c2VjcmV0LTE=";

// Max-Age=0 makes a browser drop the cookie. Each callback answer checked by expectFailure or
// expectSignedIn42 must carry this line, so a state is used up whether or not the sign-in works.
const std::string kClearState = "oauth_state=; Path=/; Max-Age=0; HttpOnly";
const std::string kSignedIn42 =
    std::string("user_id=42.") + kMAC42 + "; Path=/; Max-Age=3600; HttpOnly";
const std::string kClearUser = "user_id=; Path=/; Max-Age=0; HttpOnly";
const std::string kFoundRoot = "<a href=\"/\">Found</a>.\n\n";

// A GET as the front hands it to a handler: path and query split off the target.
Request getRequest(const std::string& target, const std::vector<std::string>& cookies = {}) {
    // Without a question mark find gives npos, so the path is the whole target and hasQuery keeps
    // its default. "/callback?code=c" gives the path "/callback" and the raw query "code=c".
    Request req;
    req.method = "GET";
    req.target = target;
    const size_t question = target.find('?');
    req.path = target.substr(0, question);
    if (question != std::string::npos) {
        req.hasQuery = true;
        req.rawQuery = target.substr(question + 1);
    }
    req.headers.emplace_back("Host", "localhost:8080");
    // Each element becomes a Cookie header of its own. To send several cookies in one header, join
    // them with "; " inside one element.
    for (const auto& line : cookies) req.headers.emplace_back("Cookie", line);
    return req;
}

// Keeps the order and the duplicates of the answer, so comparing the result with a list also
// proves that no further cookie was set.
std::vector<std::string> setCookieLines(const Answer& answer) {
    std::vector<std::string> lines;
    for (const auto& [name, value] : answer.headers) {
        if (equalsIgnoreCase(name, "Set-Cookie")) lines.push_back(value);
    }
    return lines;
}

// Just enough of a browser's cookie store: Set-Cookie lines in, a Cookie header out.
class Browser {
public:
    // Applies the lines in order, so a later line for a name wins. Feed it each answer whose
    // cookies the next request should reflect; an answer not passed in leaves the store as it was.
    void take(const Answer& answer) {
        for (const auto& line : setCookieLines(answer)) {
            const size_t eq = line.find('=');
            const size_t semicolon = line.find(';');
            const std::string name = line.substr(0, eq);
            // The text "Max-Age=600" does not contain "Max-Age=0", so a pending state cookie is
            // stored and not erased.
            if (line.find("Max-Age=0") != std::string::npos) {
                cookies_.erase(name);
            } else {
                // In "oauth_state=abc; Path=/" the equals sign is at 11 and the semicolon at 15,
                // so 15 - 11 - 1 = 3 characters are taken: "abc".
                cookies_[name] = line.substr(eq + 1, semicolon - eq - 1);
            }
        }
    }
    // Joins the cookies into one header in name order, as the map sorts them. An empty store sends
    // no Cookie header at all, which differs from sending an empty one.
    Request get(const std::string& target) const {
        std::string header;
        for (const auto& [name, value] : cookies_) {
            if (!header.empty()) header += "; ";
            header += name + "=" + value;
        }
        return header.empty() ? getRequest(target) : getRequest(target, {header});
    }
    // Gives an empty string both for a cookie that is absent and for one stored with an empty
    // value.
    std::string cookie(const std::string& name) const {
        auto it = cookies_.find(name);
        return it == cookies_.end() ? "" : it->second;
    }

private:
    std::map<std::string, std::string> cookies_;
};

using test::ScopedEnv;

// The message goes in unescaped, so it must not contain quotes or backslashes.
std::string jsonError(const std::string& message) { return "{\"error\":\"" + message + "\"}"; }

// ---------------------------------------------------------------------------
// Settings and state

TEST(InitGithubOAuth, ReadsTheThreeVariablesWithGithubsFixedEndpoints) {
    ScopedEnv id("GITHUB_CLIENT_ID", "id-1");
    ScopedEnv secret("GITHUB_CLIENT_SECRET", "secret-1");
    ScopedEnv redirect("GITHUB_REDIRECT_URL", "https://q.example/callback");
    OAuthConfig config = initGithubOAuth();
    EXPECT_EQ(config.ClientID, "id-1");
    EXPECT_EQ(config.ClientSecret, "secret-1");
    EXPECT_EQ(config.RedirectURL, "https://q.example/callback");
    EXPECT_EQ(config.Scopes, std::vector<std::string>{"user:email"});
    EXPECT_EQ(config.AuthURL, "https://github.com/login/oauth/authorize");
    EXPECT_EQ(config.TokenURL, "https://github.com/login/oauth/access_token");
    EXPECT_EQ(config.UserURL, "https://api.github.com/user");
    EXPECT_EQ(config.Style, AuthStyle::AutoDetect);
    // An ASSERT, because the next line dereferences Memory. A new configuration has learned
    // nothing yet, so the lookup of its token URL finds no style.
    ASSERT_NE(config.Memory, nullptr);
    EXPECT_EQ(config.Memory->lookup(config.TokenURL), std::nullopt);
    EXPECT_EQ(config.CAFile, "");
    EXPECT_EQ(config.ConnectTimeout, std::chrono::seconds(10));
    EXPECT_EQ(config.TotalTimeout, std::chrono::seconds(30));
}

// Covers both forms of a missing setting, nullptr for unset and "" for set but empty. The
// endpoints do not depend on the variables, so the authorization URL stays complete.
TEST(InitGithubOAuth, UnsetAndEmptyVariablesReadAsEmpty) {
    ScopedEnv id("GITHUB_CLIENT_ID", nullptr);
    ScopedEnv secret("GITHUB_CLIENT_SECRET", "");
    ScopedEnv redirect("GITHUB_REDIRECT_URL", nullptr);
    OAuthConfig config = initGithubOAuth();
    EXPECT_EQ(config.ClientID, "");
    EXPECT_EQ(config.ClientSecret, "");
    EXPECT_EQ(config.RedirectURL, "");
    EXPECT_EQ(config.AuthURL, "https://github.com/login/oauth/authorize");
}

TEST(NewOAuthState, IsThirtyTwoLowerCaseHexDigitsAndFreshEachTime) {
    auto first = newOAuthState();
    auto second = newOAuthState();
    // Both results are checked before they are dereferenced. Two draws of 32 hex digits, 128 bits,
    // are equal by chance so rarely that the comparison at the end is dependable.
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_TRUE(std::regex_match(*first, std::regex("[0-9a-f]{32}"))) << *first;
    EXPECT_TRUE(std::regex_match(*second, std::regex("[0-9a-f]{32}"))) << *second;
    EXPECT_NE(*first, *second);
}

// ---------------------------------------------------------------------------
// The handlers, against a fake GitHub

class GithubSignIn : public ::testing::Test {
protected:
    // config() asks github_ for its URLs and its CA file, so it is called in the body, after the
    // members are constructed. The two replies set here make a plain callback() sign in user 42.
    GithubSignIn() : github_(dir_) {
        app_.CookieKey = kKey;
        app_.GithubOAuthConfig = config();
        github_.on(
            kTokenPath,
            test::jsonReply(
                200, R"({"access_token":"tok-1","token_type":"bearer","scope":"user:email"})"));
        github_.on(kUserPath,
                   test::jsonReply(200, R"({"login":"octocat","id":42,"name":"The Octocat"})"));
    }

    // Gives new settings on each call, with Style, Memory and Exchanges left as OAuthConfig sets
    // them. Assigning the result to app_ therefore also forgets a style learned earlier.
    OAuthConfig config() const {
        OAuthConfig config;
        config.ClientID = "client-1";
        config.ClientSecret = "secret-1";
        config.RedirectURL = kRedirectURL;
        config.Scopes = {"user:email"};
        config.AuthURL = github_.url("/login/oauth/authorize");
        config.TokenURL = github_.url(kTokenPath);
        config.UserURL = github_.url(kUserPath);
        config.CAFile = github_.caFile();
        config.ConnectTimeout = milliseconds(5000);
        config.TotalTimeout = milliseconds(10000);
        return config;
    }

    // GET /callback with the query and the state cookie of kState.
    Answer callback(const std::string& query = std::string("code=the-code&state=") + kState) {
        // A query passed in replaces the default completely, so it has to contain the state
        // itself. The cookie always holds kState, which leaves the query to decide whether the two
        // match.
        return app_.githubCallback(
            getRequest("/callback?" + query, {std::string("oauth_state=") + kState}));
    }

    // The exact list of cookies matters: a failed callback clears the state and sets no user_id,
    // so it neither signs anyone in nor signs out a user who already was.
    void expectFailure(const Answer& answer, int status, const std::string& message) {
        EXPECT_EQ(answer.status, status);
        EXPECT_EQ(answer.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(answer.body, jsonError(message));
        EXPECT_EQ(setCookieLines(answer), std::vector<std::string>{kClearState});
    }

    // The comparison includes the order, the cleared state first and then the identity cookie,
    // whose MAC must be the one made with kKey.
    void expectSignedIn42(const Answer& answer) {
        EXPECT_EQ(answer.status, 302);
        EXPECT_EQ(answer.header("Location"), "/");
        EXPECT_EQ(answer.body, kFoundRoot);
        EXPECT_EQ(setCookieLines(answer), (std::vector<std::string>{kClearState, kSignedIn42}));
    }

    std::vector<test::FakeRequest> tokenRequests() const { return github_.requestsTo(kTokenPath); }
    std::vector<test::FakeRequest> userRequests() const { return github_.requestsTo(kUserPath); }

    // The order of the members counts: github_ is built from dir_, so dir_ must come first, and it
    // is then destroyed after github_.
    test::TempDir dir_;
    test::FakeGithub github_;
    App app_;
};

// GET /login ------------------------------------------------------------------

TEST_F(GithubSignIn, LoginRedirectsToTheAuthorizationPageWithAPendingStateCookie) {
    Answer answer = app_.loginGithub(getRequest("/login"));
    EXPECT_EQ(answer.status, 302);

    auto cookies = setCookieLines(answer);
    ASSERT_EQ(cookies.size(), 1u);
    std::smatch match;
    // The state is random, so it is taken from the cookie and put into the expected URL below.
    // That ties the two together: a different state in the URL would fail.
    ASSERT_TRUE(std::regex_match(
        cookies[0], match, std::regex("oauth_state=([0-9a-f]{32}); Path=/; Max-Age=600; HttpOnly")))
        << cookies[0];
    const std::string state = match[1];

    const std::string location = github_.url("/login/oauth/authorize") +
                                 "?client_id=client-1"
                                 "&redirect_uri=http%3A%2F%2Flocalhost%3A8080%2Fcallback"
                                 "&response_type=code&scope=user%3Aemail&state=" +
                                 state;
    EXPECT_EQ(answer.header("Location"), location);
    EXPECT_EQ(answer.header("Content-Type"), "text/html; charset=utf-8");
    // The body is HTML, where an ampersand in the link is written as &amp;. In the replacement
    // text of regex_replace the dollar sign is special and a bare ampersand is not, so it stands
    // for itself.
    const std::string href = std::regex_replace(location, std::regex("&"), "&amp;");
    EXPECT_EQ(answer.body, "<a href=\"" + href + "\">Found</a>.\n\n");
    // Login just redirects the browser; the service itself sends nothing to GitHub before the
    // callback.
    EXPECT_TRUE(github_.requests().empty());
}

// The two empty settings are treated differently: client_id stays in the URL with an empty value,
// while redirect_uri is left out.
TEST_F(GithubSignIn, LoginWithoutRedirectURLOrClientIDStillSendsClientID) {
    app_.GithubOAuthConfig.ClientID.clear();
    app_.GithubOAuthConfig.RedirectURL.clear();
    Answer answer = app_.loginGithub(getRequest("/login"));
    EXPECT_TRUE(std::regex_match(
        std::string(answer.header("Location")),
        std::regex(".*/login/oauth/authorize\\?client_id=&response_type=code&scope=user%3Aemail"
                   "&state=[0-9a-f]{32}")))
        << answer.header("Location");
}

// Checks the real endpoints from initGithubOAuth. The URL is compared but not followed.
TEST_F(GithubSignIn, LoginWithTheServicesSettingsGoesToGithub) {
    ScopedEnv id("GITHUB_CLIENT_ID", "Iv1.abc");
    ScopedEnv redirect("GITHUB_REDIRECT_URL", nullptr);
    app_.GithubOAuthConfig = initGithubOAuth();
    Answer answer = app_.loginGithub(getRequest("/login"));
    EXPECT_TRUE(std::regex_match(
        std::string(answer.header("Location")),
        std::regex("https://github\\.com/login/oauth/authorize\\?client_id=Iv1\\.abc"
                   "&response_type=code&scope=user%3Aemail&state=[0-9a-f]{32}")))
        << answer.header("Location");
}

TEST_F(GithubSignIn, EachLoginDrawsANewState) {
    Browser browser;
    browser.take(app_.loginGithub(browser.get("/login")));
    const std::string first = browser.cookie("oauth_state");
    // This request already carries the first state as a cookie, so the test also shows that a
    // pending state is not taken up again.
    browser.take(app_.loginGithub(browser.get("/login")));
    EXPECT_NE(browser.cookie("oauth_state"), first);
}

// GET /callback: the state --------------------------------------------------

TEST_F(GithubSignIn, CallbackRefusesAMissingOrWrongStateAndSendsNothing) {
    struct Case {
        const char* label;
        std::string query;
        std::vector<std::string> cookies;
    };
    const std::string state = kState;
    // "both empty" is the case a bare comparison would let through, since two empty strings are
    // equal. "the first state counts" has a matching state in second place, which must not help.
    // The others vary length, letter case, one digit and the name of the cookie.
    const Case cases[] = {
        {"no state cookie", "code=c&state=" + state, {}},
        {"empty state cookie", "code=c&state=" + state, {"oauth_state="}},
        {"no state in the query", "code=c", {"oauth_state=" + state}},
        {"empty state in the query", "code=c&state=", {"oauth_state=" + state}},
        {"both empty", "code=c&state=", {"oauth_state="}},
        {"no query at all", "", {"oauth_state=" + state}},
        {"one digit differs",
         "code=c&state=0123456789abcdef0123456789abcdee",
         {"oauth_state=" + state}},
        {"a prefix of the state", "code=c&state=0123456789abcdef", {"oauth_state=" + state}},
        {"the state and more", "code=c&state=" + state + "0", {"oauth_state=" + state}},
        {"upper-case digits",
         "code=c&state=0123456789ABCDEF0123456789ABCDEF",
         {"oauth_state=" + state}},
        {"the first state counts", "state=x&state=" + state, {"oauth_state=" + state}},
        {"another cookie's value", "code=c&state=" + state, {"other=" + state}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The empty query becomes a target without a question mark, so that case also runs with
        // hasQuery left unset.
        const std::string target = c.query.empty() ? "/callback" : "/callback?" + c.query;
        Answer answer = app_.githubCallback(getRequest(target, c.cookies));
        expectFailure(answer, 400, "Sign-in state does not match");
    }
    // Checked once after the loop: the state is compared before anything is sent, so no case may
    // have reached the token endpoint.
    EXPECT_TRUE(github_.requests().empty());
}

TEST_F(GithubSignIn, TheSameCallbackURLWorksOnlyOnce) {
    Browser browser;
    browser.take(app_.loginGithub(browser.get("/login")));
    const std::string url = "/callback?code=c&state=" + browser.cookie("oauth_state");

    Answer first = app_.githubCallback(browser.get(url));
    // The browser has to take this answer, because its cleared state cookie is what makes the
    // second use of the URL fail. The second request still carries user_id but no oauth_state.
    browser.take(first);
    expectSignedIn42(first);

    Answer second = app_.githubCallback(browser.get(url));
    expectFailure(second, 400, "Sign-in state does not match");
    // Still one token request, so the code was not sent a second time.
    EXPECT_EQ(tokenRequests().size(), 1u);
    EXPECT_EQ(browser.cookie("user_id"), std::string("42.") + kMAC42) << "still signed in";
}

TEST_F(GithubSignIn, AfterTwoLoginsOnlyTheSecondCallbackProceeds) {
    Browser browser;
    browser.take(app_.loginGithub(browser.get("/login")));
    const std::string firstState = browser.cookie("oauth_state");
    browser.take(app_.loginGithub(browser.get("/login")));
    const std::string secondState = browser.cookie("oauth_state");

    // The second login replaced the cookie, so the first state no longer matches. This answer is
    // deliberately not passed to browser.take: it clears oauth_state, and the second callback
    // would then have no state to match.
    Answer first = app_.githubCallback(browser.get("/callback?code=c&state=" + firstState));
    expectFailure(first, 400, "Sign-in state does not match");
    EXPECT_TRUE(github_.requests().empty());

    Answer second = app_.githubCallback(browser.get("/callback?code=c&state=" + secondState));
    expectSignedIn42(second);
}

// GET /callback: success ----------------------------------------------------

TEST_F(GithubSignIn, ASuccessfulCallbackSignsTheUserInAndSendsExactlyThis) {
    Answer answer = callback();
    expectSignedIn42(answer);
    EXPECT_EQ(answer.header("Content-Type"), "text/html; charset=utf-8");

    // The log keeps the order of arrival, so this fixes both the number of requests and that the
    // token is fetched before the user.
    auto all = github_.requests();
    ASSERT_EQ(all.size(), 2u);
    const auto& token = all[0];
    EXPECT_EQ(token.method, "POST");
    EXPECT_EQ(token.target, kTokenPath);
    EXPECT_EQ(token.header("Authorization"), kBasicAuth);
    EXPECT_EQ(token.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(token.body,
              "code=the-code&grant_type=authorization_code"
              "&redirect_uri=http%3A%2F%2Flocalhost%3A8080%2Fcallback");
    EXPECT_EQ(token.header("Content-Length"), std::to_string(token.body.size()));
    // The names are sorted because their order does not matter here. The list is exact, so a
    // header added to the token request, such as Accept, fails the test until it is listed too.
    auto tokenHeaders = token.headerNames();
    std::sort(tokenHeaders.begin(), tokenHeaders.end());
    EXPECT_EQ(tokenHeaders, (std::vector<std::string>{"authorization", "content-length",
                                                      "content-type", "host"}));

    const auto& user = all[1];
    EXPECT_EQ(user.method, "GET");
    EXPECT_EQ(user.target, kUserPath);
    EXPECT_EQ(user.header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(user.header("User-Agent"), "Quorvo");
    EXPECT_EQ(user.body, "");
    auto userHeaders = user.headerNames();
    std::sort(userHeaders.begin(), userHeaders.end());
    EXPECT_EQ(userHeaders, (std::vector<std::string>{"authorization", "host", "user-agent"}));
}

// The code is decoded from the query and encoded again for the body: "a%2Bb+c%3D" becomes "a+b c="
// and goes out as "a%2Bb+c%3D". Of two codes the first is sent, and a missing one is sent empty.
TEST_F(GithubSignIn, TheCodeIsSentAsItWasDecodedFromTheQuery) {
    struct Case {
        const char* query;
        const char* body;
    };
    constexpr Case kCases[] = {
        {"code=a%2Bb+c%3D&state=", "code=a%2Bb+c%3D&grant_type=authorization_code"},
        {"code=first&code=second&state=", "code=first&grant_type=authorization_code"},
        {"state=", "code=&grant_type=authorization_code"},
    };
    // Without a redirect URL the body ends after grant_type, which keeps the expected bodies
    // short. Each query above ends in "state=" because kState is appended to it.
    app_.GithubOAuthConfig.RedirectURL.clear();
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.query);
        expectSignedIn42(callback(c.query + std::string(kState)));
        ASSERT_FALSE(tokenRequests().empty());
        // Requests add up over the loop, so the last one is the one this case sent.
        EXPECT_EQ(tokenRequests().back().body, c.body);
    }
}

TEST_F(GithubSignIn, JsonAndFormTokenAnswersSignInAlike) {
    // The Content-Type decides how the body is read: text/plain is read as a form like the
    // urlencoded type, and an answer without a type as JSON.
    const test::FakeReply kReplies[] = {
        test::jsonReply(200,
                        R"({"access_token":"tok-1","token_type":"bearer","scope":"user:email"})"),
        test::formReply(200, "access_token=tok-1&scope=user%3Aemail&token_type=bearer"),
        [] {
            test::FakeReply reply = test::formReply(200, "access_token=tok-1&token_type=bearer");
            reply.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
            return reply;
        }(),
        [] {
            test::FakeReply reply =
                test::jsonReply(200, R"({"access_token":"tok-1","token_type":"bearer"})");
            reply.headers.clear();  // no Content-Type: read as JSON
            return reply;
        }(),
    };
    for (const auto& reply : kReplies) {
        SCOPED_TRACE(reply.body);
        github_.on(kTokenPath, reply);
        expectSignedIn42(callback());
        ASSERT_FALSE(userRequests().empty());
        EXPECT_EQ(userRequests().back().header("Authorization"), "Bearer tok-1");
    }
}

// The known types bearer, mac and basic are matched in any letter case and sent in one fixed
// spelling, so "mac" becomes "MAC". Other types, such as "DPoP" and "token", go out as they came,
// and an empty or absent type counts as bearer.
TEST_F(GithubSignIn, TheTokenTypeDecidesTheAuthorizationWord) {
    struct Case {
        const char* tokenType;  // nullptr: no token_type member
        const char* want;
    };
    constexpr Case kCases[] = {
        {"bearer", "Bearer tok-1"}, {"BEARER", "Bearer tok-1"}, {"", "Bearer tok-1"},
        {nullptr, "Bearer tok-1"},  {"mac", "MAC tok-1"},       {"MAC", "MAC tok-1"},
        {"basic", "Basic tok-1"},   {"Basic", "Basic tok-1"},   {"token", "token tok-1"},
        {"DPoP", "DPoP tok-1"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.tokenType ? c.tokenType : "(absent)");
        // nullptr leaves the member out and "" writes it with an empty value, so the two cases
        // send different JSON.
        const std::string type =
            c.tokenType ? std::string(",\"token_type\":\"") + c.tokenType + "\"" : "";
        github_.on(kTokenPath, test::jsonReply(200, "{\"access_token\":\"tok-1\"" + type + "}"));
        expectSignedIn42(callback());
        ASSERT_FALSE(userRequests().empty());
        EXPECT_EQ(userRequests().back().header("Authorization"), c.want);
    }
}

TEST_F(GithubSignIn, AcceptsEveryPositiveSigned64BitId) {
    struct Case {
        const char* body;
        const char* id;
    };
    // 9223372036854775807 is the largest signed 64-bit number. Of two id members the later one
    // counts, so "x" followed by 7 gives 7, and an id inside a nested object is ignored.
    constexpr Case kCases[] = {
        {R"({"id":1})", "1"},
        {R"( {"id":9223372036854775807} )", "9223372036854775807"},
        {R"({"id":"x","id":7})", "7"},
        {"\n{\"login\":\"a\",\"id\":42,\"plan\":{\"id\":-1}}\n", "42"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.body);
        github_.on(kUserPath, test::jsonReply(200, c.body));
        Answer answer = callback();
        EXPECT_EQ(answer.status, 302);
        auto cookies = setCookieLines(answer);
        ASSERT_EQ(cookies.size(), 2u);
        EXPECT_EQ(cookies[0], kClearState);
        // Cuts the cookie after the first dot, which leaves the id without its MAC. Keeping the
        // dot makes the comparison exact: "user_id=1." does not match an id of 12.
        EXPECT_EQ(cookies[1].substr(0, cookies[1].find('.') + 1),
                  std::string("user_id=") + c.id + ".");
    }
}

// GET /callback: the token exchange ------------------------------------------

TEST_F(GithubSignIn, AFailedExchangeIsRetriedTheFormWayThenAnswers500) {
    struct Case {
        const char* label;
        test::FakeReply reply;
    };
    // In the first case the body holds a usable token, so the status alone must cause the failure.
    // In the third the status is 200 and the error member in the body causes it.
    const Case cases[] = {
        {"status 401", test::jsonReply(401, R"({"access_token":"tok-1"})")},
        {"status 500", test::jsonReply(500, "")},
        {"error with status 200",
         test::jsonReply(200, R"({"error":"bad_verification_code",)"
                              R"("error_description":"The code passed is incorrect or expired.",)"
                              R"("error_uri":"https://docs"})")},
        {"error in a form answer",
         test::formReply(200, "error=incorrect_client_credentials&error_description=x")},
        {"empty access_token",
         test::jsonReply(200, R"({"access_token":"","token_type":"bearer"})")},
        {"no access_token", test::formReply(200, "token_type=bearer")},
        {"not JSON", test::jsonReply(200, "<html>oops</html>")},
        {"a form that does not decode", test::formReply(200, "access_token=tok-1&x=%zz")},
        {"a JSON array", test::jsonReply(200, R"([{"access_token":"tok-1"}])")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A server of its own for each case, so that github.requests() holds the requests of this
        // case and no others.
        test::TempDir dir;
        test::FakeGithub github(dir);
        github.on(kTokenPath, c.reply);
        // New settings drop anything learned before, so each case tries both ways. The token URL
        // and the CA file must move to the local server together; UserURL stays with github_,
        // which lets the check after the loop cover all cases.
        app_.GithubOAuthConfig = config();
        app_.GithubOAuthConfig.TokenURL = github.url(kTokenPath);
        app_.GithubOAuthConfig.CAFile = github.caFile();

        expectFailure(callback(), 500, "Failed to exchange token");

        auto sent = github.requests();
        ASSERT_EQ(sent.size(), 2u) << "the header way, then the form way";
        EXPECT_EQ(sent[0].header("Authorization"), kBasicAuth);
        EXPECT_EQ(sent[0].body,
                  "code=the-code&grant_type=authorization_code"
                  "&redirect_uri=http%3A%2F%2Flocalhost%3A8080%2Fcallback");
        EXPECT_FALSE(sent[1].hasHeader("Authorization"));
        EXPECT_EQ(sent[1].body,
                  "client_id=client-1&client_secret=secret-1&code=the-code"
                  "&grant_type=authorization_code"
                  "&redirect_uri=http%3A%2F%2Flocalhost%3A8080%2Fcallback");
        // A style is remembered only after it has worked. Had a failure been stored, the next
        // callback would be tied to a way that was never seen to succeed.
        EXPECT_EQ(app_.GithubOAuthConfig.Memory->lookup(app_.GithubOAuthConfig.TokenURL),
                  std::nullopt);
    }
    EXPECT_TRUE(userRequests().empty());
}

TEST_F(GithubSignIn, AnExchangeRefusedForAMissingCodeAnswers500) {
    github_.on(kTokenPath, test::jsonReply(200, R"({"error":"bad_verification_code"})"));
    // GitHub's error parameter is not read: the callback goes on with an empty code and fails at
    // the exchange, after trying both ways.
    expectFailure(callback(std::string("error=access_denied&state=") + kState), 500,
                  "Failed to exchange token");
    auto sent = tokenRequests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body,
              "code=&grant_type=authorization_code&redirect_uri=http%3A%2F%2Flocalhost%3A8080%"
              "2Fcallback");
}

TEST_F(GithubSignIn, TheHeaderWayIsRememberedAfterItWorked) {
    expectSignedIn42(callback());
    EXPECT_EQ(tokenRequests().size(), 1u);
    EXPECT_EQ(app_.GithubOAuthConfig.Memory->lookup(app_.GithubOAuthConfig.TokenURL),
              AuthStyle::Header);

    // Now even a failing exchange is sent once, the remembered way.
    github_.on(kTokenPath, test::jsonReply(401, R"({"error":"x"})"));
    expectFailure(callback(), 500, "Failed to exchange token");
    auto sent = tokenRequests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].header("Authorization"), kBasicAuth);
}

// The fake refuses requests with an Authorization header and accepts those without. The first
// callback needs two requests, and the second goes straight to the form way, which makes three.
TEST_F(GithubSignIn, TheFormWayIsRememberedWhenOnlyItWorked) {
    github_.on(kTokenPath, [](const test::FakeRequest& req) {
        if (req.hasHeader("Authorization")) {
            return test::jsonReply(200, R"({"error":"incorrect_client_credentials"})");
        }
        return test::jsonReply(200, R"({"access_token":"tok-1","token_type":"bearer"})");
    });

    expectSignedIn42(callback());
    EXPECT_EQ(tokenRequests().size(), 2u);
    EXPECT_EQ(app_.GithubOAuthConfig.Memory->lookup(app_.GithubOAuthConfig.TokenURL),
              AuthStyle::Form);

    expectSignedIn42(callback());
    auto sent = tokenRequests();
    ASSERT_EQ(sent.size(), 3u) << "the later callback sends one request";
    // The missing header and the credentials at the start of the body together identify the form
    // way.
    EXPECT_FALSE(sent[2].hasHeader("Authorization"));
    EXPECT_EQ(sent[2].body.substr(0, sent[2].body.find("&code=")),
              "client_id=client-1&client_secret=secret-1");
}

TEST_F(GithubSignIn, CopiesOfTheSettingsShareWhatWasLearned) {
    expectSignedIn42(callback());
    App other;
    other.CookieKey = kKey;
    // Copying the settings copies the pointer to Memory, not what it points to, so both Apps look
    // up the same learned style.
    other.GithubOAuthConfig = app_.GithubOAuthConfig;
    Answer answer = other.githubCallback(getRequest(std::string("/callback?code=c&state=") + kState,
                                                    {std::string("oauth_state=") + kState}));
    expectSignedIn42(answer);
    EXPECT_EQ(tokenRequests().size(), 2u);
}

TEST_F(GithubSignIn, AGithubThatNeverAnswersEndsInFailedToExchangeToken) {
    // The listener takes connections and never answers, so the exchange can end only through a
    // time limit. ConnectTimeout is lowered to 200 ms so that this happens quickly.
    test::SilentListener silent;
    app_.GithubOAuthConfig.TokenURL = silent.url(kTokenPath);
    app_.GithubOAuthConfig.ConnectTimeout = milliseconds(200);
    expectFailure(callback(), 500, "Failed to exchange token");
    EXPECT_TRUE(github_.requests().empty());
}

TEST_F(GithubSignIn, ATokenAnswerThatNeverComesEndsInFailedToExchangeToken) {
    test::FakeReply hang;
    hang.hang = true;
    github_.on(kTokenPath, hang);
    // Here the request arrives and the answer is missing, so TotalTimeout is the limit that
    // applies. The two token requests show that it covers one attempt: after the header way has
    // timed out, the form way is still tried.
    app_.GithubOAuthConfig.TotalTimeout = milliseconds(300);
    expectFailure(callback(), 500, "Failed to exchange token");
    EXPECT_EQ(tokenRequests().size(), 2u);
    EXPECT_TRUE(userRequests().empty());
}

// GET /callback: the bound on exchanges in flight ------------------------------

// A token endpoint that holds its answers to the code "hold" until released, and answers every
// other code at once.
class HeldTokenAnswers {
public:
    // The handler keeps its own copy of the shared future, so several held requests can wait on
    // the same release and none depends on this object for the future.
    explicit HeldTokenAnswers(test::FakeGithub& github) {
        std::shared_future<void> released = release_.get_future().share();
        github.on(kTokenPath, [released](const test::FakeRequest& req) {
            // Relies on the code being the first field of the body, as it is in the header way. A
            // form-way body starts with client_id and would be answered at once.
            if (req.body.starts_with("code=hold&")) released.wait();
            return test::jsonReply(200, R"({"access_token":"tok-1","token_type":"bearer"})");
        });
    }
    // Also releases when a test leaves early, so that handlers of the fake are not left waiting.
    ~HeldTokenAnswers() { release(); }

    void release() {
        // A promise can be set once and throws on the second call. The flag allows an explicit
        // release to be followed by the destructor's.
        if (!released_) release_.set_value();
        released_ = true;
    }

private:
    std::promise<void> release_;
    bool released_ = false;
};

// The same fixture, for the tests that run under ThreadSanitizer.
class GithubSignInConcurrency : public GithubSignIn {};

// The limits are, in order, the total, the share of one client and the wait for a slot. The test
// fills the share of one client, then the total, and finally checks that the slots come back.
TEST_F(GithubSignInConcurrency, CallbacksBeyondTheBoundFailWithoutReachingGithub) {
    // Three exchanges at once in all, two per client; a short wait for a slot.
    app_.GithubOAuthConfig.Exchanges =
        std::make_shared<KeyedSlots>(KeyedSlots::Limits{3, 2, milliseconds(100)});
    HeldTokenAnswers held(github_);
    // peerAddress is set by hand because no server is involved; it is the key by which the slots
    // tell clients apart.
    auto callbackFrom = [this](const std::string& peer, const std::string& code) {
        Request req = getRequest("/callback?code=" + code + "&state=" + kState,
                                 {std::string("oauth_state=") + kState});
        req.peerAddress = peer;
        return app_.githubCallback(req);
    };
    // Counts the held requests alone, so the quick exchanges with the code "free" do not disturb
    // the numbers.
    auto heldRequests = [this] {
        auto sent = tokenRequests();
        return std::count_if(sent.begin(), sent.end(), [](const test::FakeRequest& req) {
            return req.body.starts_with("code=hold&");
        });
    };

    // Two exchanges of one client wait on GitHub.
    std::vector<std::future<Answer>> waiting;
    for (int i = 0; i < 2; ++i) {
        waiting.push_back(std::async(std::launch::async, callbackFrom, "192.0.2.1", "hold"));
    }
    // Waits up to about ten seconds, 2000 rounds of 5 ms, for both requests to arrive. The ASSERT
    // after the loop tells arrival from giving up.
    for (int spin = 0; heldRequests() < 2 && spin < 2000; ++spin) {
        std::this_thread::sleep_for(milliseconds(5));
    }
    ASSERT_EQ(heldRequests(), 2);

    // A third of that client waits for a slot, then fails as a refused exchange would.
    expectFailure(callbackFrom("192.0.2.1", "hold"), 500, "Failed to exchange token");
    // The failure alone would not tell a refused slot from a refusal by GitHub; the unchanged
    // count does.
    EXPECT_EQ(heldRequests(), 2) << "the third callback reached GitHub";

    // Another client goes through, and takes the last slot in all while it waits.
    expectSignedIn42(callbackFrom("198.51.100.7", "free"));
    // This client now holds one of its two slots and the first holds two, which uses up the total
    // of three. The third client below has none of its own, so it can only fail on the total.
    waiting.push_back(std::async(std::launch::async, callbackFrom, "198.51.100.7", "hold"));
    for (int spin = 0; heldRequests() < 3 && spin < 2000; ++spin) {
        std::this_thread::sleep_for(milliseconds(5));
    }
    ASSERT_EQ(heldRequests(), 3);
    expectFailure(callbackFrom("203.0.113.9", "hold"), 500, "Failed to exchange token");
    EXPECT_EQ(heldRequests(), 3) << "a callback beyond the bound in all reached GitHub";

    // Released, the waiting exchanges finish, and every slot is given back.
    held.release();
    // get() waits for each callback to return, so the slots are counted after the last of them has
    // finished.
    for (auto& answer : waiting) expectSignedIn42(answer.get());
    EXPECT_EQ(app_.GithubOAuthConfig.Exchanges->held(), 0u);
    // A client without exchanges must leave no entry behind, or the table would grow with each new
    // address.
    EXPECT_EQ(app_.GithubOAuthConfig.Exchanges->keys(), 0u);
    expectSignedIn42(callbackFrom("203.0.113.9", "free"));
}

TEST_F(GithubSignIn, TheBoundOnExchangesIsThirtyTwoInAllAndTwoPerClientWithinFiveSeconds) {
    const OAuthConfig config = initGithubOAuth();
    const KeyedSlots::Limits& limits = config.Exchanges->limits();
    EXPECT_EQ(limits.total, 32u);
    EXPECT_EQ(limits.perKey, 2u);
    EXPECT_EQ(limits.wait, std::chrono::seconds(5));
    OAuthConfig copy = app_.GithubOAuthConfig;
    // Compares the pointers, not the limits: copies with separate slots would each allow the full
    // number of exchanges.
    EXPECT_EQ(copy.Exchanges, app_.GithubOAuthConfig.Exchanges) << "copies share the slots";
}

// GET /callback: the user request -------------------------------------------

TEST_F(GithubSignIn, AUserAnswerOutside2xxIsFailedToGetUserInfo) {
    // The body holds a valid id, so the status alone must cause the failure. 302 is in the list
    // because a redirect is not followed but counts as a refusal.
    for (int status : {401, 403, 404, 500, 302}) {
        SCOPED_TRACE(status);
        github_.on(kUserPath, test::jsonReply(status, R"({"message":"Bad credentials","id":42})"));
        expectFailure(callback(), 500, "Failed to get user info");
    }
}

TEST_F(GithubSignIn, AUserAnswerWithoutAPositiveIntegerIdIsFailedToParseUserInfo) {
    // The id must be written as a plain positive integer: 42.0 and 1e3 are refused although their
    // values are whole. 9223372036854775808 is one more than a signed 64-bit number can hold. The
    // later of two id members counts, here the string, and "ID" is a different name. The last two
    // are text after the object and an object that is not closed.
    constexpr const char* kBodies[] = {
        R"({"id":0})",
        R"({"id":-1})",
        R"({"id":-0})",
        R"({"id":"42"})",
        R"({"id":12.5})",
        R"({"id":42.0})",
        R"({"id":1e3})",
        R"({"id":null})",
        R"({"id":true})",
        R"({"id":{"value":42}})",
        R"({"id":[42]})",
        R"({"id":9223372036854775808})",
        R"({"login":"octocat"})",
        R"({"id":42,"id":"42"})",
        R"({"ID":42})",
        "null",
        R"([{"id":42}])",
        "42",
        "",
        R"({"id":42} {"id":43})",
        R"({"id":42)",
    };
    for (const char* body : kBodies) {
        SCOPED_TRACE(body);
        github_.on(kUserPath, test::jsonReply(200, body));
        expectFailure(callback(), 500, "Failed to parse user info");
    }
}

TEST_F(GithubSignIn, AUserBodyThatBreaksOffIsFailedToReadResponseBody) {
    test::FakeReply cut;
    // Promises 50 bytes and sends 8, so the connection ends inside the body. The message differs
    // from the parse failure because the read fails before there is anything to parse.
    cut.raw =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 50\r\n\r\n{\"id\":42";
    github_.on(kUserPath, cut);
    expectFailure(callback(), 500, "Failed to read response body");
}

TEST_F(GithubSignIn, ARefusalWhoseBodyBreaksOffIsStillFailedToGetUserInfo) {
    test::FakeReply cut;
    // The body is cut short here too, but the 401 decides the message, so the status takes
    // precedence over the failed read.
    cut.raw = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 50\r\n\r\n{";
    github_.on(kUserPath, cut);
    expectFailure(callback(), 500, "Failed to get user info");
}

TEST_F(GithubSignIn, AUserRequestWithoutAnswerIsFailedToGetUserInfo) {
    test::SilentListener silent;
    // Only the user request goes to the silent listener. The token still comes from github_, so
    // the failure belongs to the second step.
    app_.GithubOAuthConfig.UserURL = silent.url(kUserPath);
    app_.GithubOAuthConfig.ConnectTimeout = milliseconds(200);
    expectFailure(callback(), 500, "Failed to get user info");
}

TEST_F(GithubSignIn, ATokenThatWouldInjectAHeaderIsNeverSent) {
    // %0D%0A decodes to a line break, so placed in the Authorization header this token would begin
    // a header of its own. The exchange itself succeeds, and the failure comes before the user
    // request is sent.
    github_.on(kTokenPath,
               test::formReply(200, "access_token=tok-1%0D%0AX-Injected%3A+1&token_type=bearer"));
    expectFailure(callback(), 500, "Failed to get user info");
    EXPECT_TRUE(userRequests().empty());
}

// GET /callback: renewal of a token about to expire ---------------------------

TEST_F(GithubSignIn, ATokenWithTenSecondsOrLessIsRenewedBeforeTheUserRequest) {
    // 10 is the last lifetime that is renewed; the next test starts at 11.
    for (int seconds : {1, 10}) {
        SCOPED_TRACE(seconds);
        github_.on(kTokenPath, [seconds](const test::FakeRequest& req) {
            // Both kinds of request go to the same endpoint, so the grant type in the body tells
            // the renewal from the first exchange.
            if (req.body.find("grant_type=refresh_token") != std::string::npos) {
                return test::jsonReply(
                    200, R"({"access_token":"tok-2","token_type":"bearer","expires_in":28800})");
            }
            return test::jsonReply(200, R"({"access_token":"tok-1","token_type":"bearer",)"
                                        R"("refresh_token":"refresh-1","expires_in":)" +
                                            std::to_string(seconds) + "}");
        });
        // The requests of the earlier round are still in the log, so this round is measured from
        // here: one exchange and one renewal make two more.
        const size_t before = tokenRequests().size();
        expectSignedIn42(callback());

        auto sent = tokenRequests();
        ASSERT_EQ(sent.size(), before + 2);
        const auto& renewal = sent.back();
        EXPECT_EQ(renewal.method, "POST");
        EXPECT_EQ(renewal.header("Authorization"), kBasicAuth);
        // A renewal sends neither the code nor the redirect URL, and it uses the header way that
        // the exchange has just shown to work.
        EXPECT_EQ(renewal.body, "grant_type=refresh_token&refresh_token=refresh-1");
        EXPECT_EQ(userRequests().back().header("Authorization"), "Bearer tok-2");
    }
}

TEST_F(GithubSignIn, ATokenWithMoreThanTenSecondsOrNoLifetimeIsUsedAsItCame) {
    // 11 is just above the limit for renewal, and 0 means that no lifetime was given, not that the
    // token has run out. Each answer includes a refresh token, so a needless renewal would show up
    // as a second request.
    for (const char* expiresIn : {"11", "0", "28800"}) {
        SCOPED_TRACE(expiresIn);
        github_.on(
            kTokenPath,
            test::jsonReply(
                200, std::string(R"({"access_token":"tok-1","refresh_token":"r","expires_in":)") +
                         expiresIn + "}"));
        const size_t before = tokenRequests().size();
        expectSignedIn42(callback());
        EXPECT_EQ(tokenRequests().size(), before + 1);
        EXPECT_EQ(userRequests().back().header("Authorization"), "Bearer tok-1");
    }
}

TEST_F(GithubSignIn, AnExpiredTokenThatCannotBeRenewedIsFailedToGetUserInfo) {
    struct Case {
        const char* label;
        const char* renewal;  // the answer to the renewal; nullptr: no refresh token given
    };
    constexpr Case kCases[] = {
        {"no refresh token", nullptr},
        {"renewal refused", R"({"error":"bad_refresh_token"})"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        // A lifetime of 5 seconds is below the limit of ten, so both cases need a renewal; they
        // differ in whether a refresh token is there to ask with.
        const std::string first =
            c.renewal ? R"({"access_token":"tok-1","refresh_token":"r","expires_in":5})"
                      : R"({"access_token":"tok-1","expires_in":5})";
        // A std::string must not be built from nullptr, so the case without a renewal gets an
        // empty one.
        const std::string renewal = c.renewal ? c.renewal : "";
        // The strings are captured by value because the handler stays in github_ after this
        // round's variables are gone.
        github_.on(kTokenPath, [first, renewal](const test::FakeRequest& req) {
            if (req.body.find("grant_type=refresh_token") != std::string::npos) {
                return test::jsonReply(200, renewal);
            }
            return test::jsonReply(200, first);
        });
        expectFailure(callback(), 500, "Failed to get user info");
    }
    // The old token is not used as a fallback, although it still had a few seconds to live.
    EXPECT_TRUE(userRequests().empty());
}

// GET /logout ---------------------------------------------------------------

TEST_F(GithubSignIn, LogoutClearsTheIdentityCookieAndNothingElse) {
    // The last set also carries a pending state. Logout must leave it alone, so signing out does
    // not break a sign-in under way in another tab.
    const std::vector<std::vector<std::string>> cookieSets = {
        {},
        {std::string("user_id=42.") + kMAC42},
        {std::string("user_id=42.") + kMAC42 + "; oauth_state=" + kState},
    };
    for (const auto& cookies : cookieSets) {
        SCOPED_TRACE(cookies.empty() ? "signed out" : cookies[0]);
        Answer answer = app_.logout(getRequest("/logout", cookies));
        EXPECT_EQ(answer.status, 302);
        EXPECT_EQ(answer.header("Location"), "/");
        EXPECT_EQ(answer.body, kFoundRoot);
        EXPECT_EQ(setCookieLines(answer), std::vector<std::string>{kClearUser});
    }
    EXPECT_TRUE(github_.requests().empty());
}

// ---------------------------------------------------------------------------
// Through the real front

// The answer's header lines named `name`, in order, from a raw HTTP answer.
std::vector<std::string> rawHeaders(const std::string& raw, const std::string& name) {
    std::vector<std::string> values;
    const std::string head = raw.substr(0, raw.find("\r\n\r\n"));
    // Starting at the first line break skips the status line, which is not a header.
    size_t at = head.find("\r\n");
    while (at != std::string::npos) {
        const size_t next = head.find("\r\n", at + 2);
        // at is the line break before the line, so the text starts two characters later. On the
        // last line next is npos, the length becomes very large, and substr stops at the end of
        // the head.
        const std::string line = head.substr(at + 2, next - at - 2);
        const size_t colon = line.find(':');
        if (colon != std::string::npos && equalsIgnoreCase(line.substr(0, colon), name)) {
            values.push_back(line.substr(line.find_first_not_of(' ', colon + 1)));
        }
        at = next;
    }
    return values;
}

TEST_F(GithubSignIn, ACompleteSignInThroughTheFront) {
    Router router;
    router.handle("GET", "/login", [this](const Request& req) { return app_.loginGithub(req); });
    // The callback waits for GitHub, so it is registered as blocking; login and logout make no
    // outside call and are not.
    router.handle(
        "GET", "/callback", [this](const Request& req) { return app_.githubCallback(req); },
        Blocking::Yes);
    router.handle("GET", "/logout", [this](const Request& req) { return app_.logout(req); });
    // Port 0 lets the system pick a free port, which is why the requests ask the server for its
    // port.
    auto server = Server::listen(":0", router.hooks());
    ASSERT_TRUE(server) << server.error().text;
    // serve() occupies its thread until stop() is called, so it needs one besides the thread that
    // sends the requests.
    std::thread serving([&server] { (void)(*server)->serve(); });
    // cookie is either empty or a complete header line with its line end, because it is placed
    // directly in front of Connection.
    auto get = [&server](const std::string& target, const std::string& cookie) {
        return test::rawExchange((*server)->port(), "GET " + target +
                                                        " HTTP/1.1\r\nHost: localhost\r\n" +
                                                        cookie + "Connection: close\r\n\r\n");
    };

    // GET /login: the state goes out in the cookie and in the authorization URL.
    const std::string login = get("/login", "");
    EXPECT_EQ(login.substr(0, login.find("\r\n")), "HTTP/1.1 302 Found");
    auto loginCookies = rawHeaders(login, "Set-Cookie");
    ASSERT_EQ(loginCookies.size(), 1u) << login;
    std::smatch match;
    ASSERT_TRUE(
        std::regex_match(loginCookies[0], match,
                         std::regex("oauth_state=([0-9a-f]{32}); Path=/; Max-Age=600; HttpOnly")));
    const std::string state = match[1];
    auto locations = rawHeaders(login, "Location");
    ASSERT_EQ(locations.size(), 1u);
    // The state in the redirect must be the one in the cookie. GitHub hands it back in the
    // callback URL, where it is compared with the cookie.
    EXPECT_TRUE(locations[0].ends_with("&state=" + state)) << locations[0];

    // GitHub sends the browser back with a code and the state.
    const std::string back =
        get("/callback?code=the-code&state=" + state, "Cookie: oauth_state=" + state + "\r\n");
    EXPECT_EQ(back.substr(0, back.find("\r\n")), "HTTP/1.1 302 Found");
    EXPECT_EQ(rawHeaders(back, "Location"), std::vector<std::string>{"/"});
    // Both cookies arrive as separate lines in the handler's order, so the front neither merges
    // nor reorders them.
    EXPECT_EQ(rawHeaders(back, "Set-Cookie"), (std::vector<std::string>{kClearState, kSignedIn42}));
    EXPECT_EQ(tokenRequests().size(), 1u);
    EXPECT_EQ(userRequests().size(), 1u);

    // And out again.
    const std::string out = get("/logout", std::string("Cookie: user_id=42.") + kMAC42 + "\r\n");
    EXPECT_EQ(out.substr(0, out.find("\r\n")), "HTTP/1.1 302 Found");
    EXPECT_EQ(rawHeaders(out, "Set-Cookie"), std::vector<std::string>{kClearUser});

    (*server)->stop();
    serving.join();
}

// Sign-ins whose GitHub never answers hold only their own requests, even more of them than the
// blocking pool starts with: the front answers other requests, quick and blocking, while they
// wait, and each ends in "Failed to exchange token" once the client's connect limit passes.
TEST_F(GithubSignIn, SignInsWaitingOnAHungGithubLeaveOtherRequestsServed) {
    constexpr std::size_t kSignIns = 40;
    test::SilentListener silent;
    app_.GithubOAuthConfig.TokenURL = silent.url(kTokenPath);
    // Must be long enough for all 40 connections to arrive and the four other requests to be
    // answered before the first attempt gives up, yet two attempts of 3 seconds have to fit into
    // the 20 seconds the test client waits.
    app_.GithubOAuthConfig.ConnectTimeout = milliseconds(3000);
    // Every one of them from this one client reaches GitHub.
    app_.GithubOAuthConfig.Exchanges = std::make_shared<KeyedSlots>(
        KeyedSlots::Limits{kSignIns, kSignIns, std::chrono::seconds(5)});
    Router router;
    router.handle(
        "GET", "/callback", [this](const Request& req) { return app_.githubCallback(req); },
        Blocking::Yes);
    router.handle("GET", "/quick", [](const Request&) { return textAnswer(200, "quick"); });
    router.handle(
        "GET", "/pooled", [](const Request&) { return textAnswer(200, "pooled"); }, Blocking::Yes);
    auto server = Server::listen(":0", router.hooks());
    ASSERT_TRUE(server) << server.error().text;
    std::thread serving([&server] { (void)(*server)->serve(); });
    const int port = (*server)->port();
    auto get = [port](const std::string& target, const std::string& extra = "") {
        return test::rawExchange(port,
                                 "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra +
                                     "Connection: close\r\n\r\n",
                                 std::chrono::seconds(20));
    };

    std::vector<std::future<std::string>> signIns;
    for (std::size_t i = 0; i < kSignIns; ++i) {
        // get can be captured by reference because it is declared before signIns and so outlives
        // the tasks.
        signIns.push_back(std::async(std::launch::async, [&get] {
            return get(std::string("/callback?code=c&state=") + kState,
                       std::string("Cookie: oauth_state=") + kState + "\r\n");
        }));
    }
    // Every sign-in is now waiting on GitHub.
    for (int spin = 0; silent.accepted() < kSignIns && spin < 2000; ++spin) {
        std::this_thread::sleep_for(milliseconds(5));
    }
    // An exact count, which also shows that no sign-in has begun its second attempt: the form way
    // would open a further connection and push the number above 40.
    ASSERT_EQ(silent.accepted(), kSignIns);

    // "/quick" runs outside the blocking pool and "/pooled" inside it. The second is the harder
    // case, since 40 blocking handlers are already occupied.
    for (const char* target : {"/quick", "/pooled", "/quick", "/pooled"}) {
        const std::string answer = get(target);
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK") << target;
    }
    for (auto& signIn : signIns) {
        // A wait of zero just polls. The tasks were started with launch::async, so one that is not
        // ready is really still running, and the four answers above came while it waited.
        EXPECT_NE(signIn.wait_for(milliseconds(0)), std::future_status::ready)
            << "a sign-in ended before the others were served";
    }
    for (auto& signIn : signIns) {
        const std::string answer = signIn.get();
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 500 Internal Server Error");
        // The blank line in front of the JSON makes this a comparison of the whole body, not just
        // of its end.
        EXPECT_TRUE(answer.ends_with("\r\n\r\n" + jsonError("Failed to exchange token"))) << answer;
    }

    (*server)->stop();
    serving.join();
}

// Through the front, the client is the TCP peer: of a burst of callbacks from one address, two
// exchanges reach a GitHub that never answers (each probing both ways), and the rest fail once
// their wait for a slot ends.
TEST_F(GithubSignInConcurrency, ABurstFromOneAddressReachesGithubTwiceAtOnce) {
    test::SilentListener silent;
    app_.GithubOAuthConfig.TokenURL = silent.url(kTokenPath);
    // Far longer than the 100 ms wait for a slot, so the six callbacks without one give up while
    // the first two still hold theirs. With a shorter limit a slot could come free and let a third
    // exchange through.
    app_.GithubOAuthConfig.ConnectTimeout = milliseconds(2000);
    app_.GithubOAuthConfig.Exchanges =
        std::make_shared<KeyedSlots>(KeyedSlots::Limits{32, 2, milliseconds(100)});
    Router router;
    router.handle(
        "GET", "/callback", [this](const Request& req) { return app_.githubCallback(req); },
        Blocking::Yes);
    auto server = Server::listen(":0", router.hooks());
    ASSERT_TRUE(server) << server.error().text;
    std::thread serving([&server] { (void)(*server)->serve(); });
    const int port = (*server)->port();

    constexpr int kCallbacks = 8;
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < kCallbacks; ++i) {
        // rawExchange opens a connection per call, so the callbacks differ in their ports but
        // share the address that the slots go by.
        answers.push_back(std::async(std::launch::async, [port] {
            return test::rawExchange(port,
                                     std::string("GET /callback?code=c&state=") + kState +
                                         " HTTP/1.1\r\nHost: localhost\r\nCookie: oauth_state=" +
                                         kState + "\r\nConnection: close\r\n\r\n",
                                     std::chrono::seconds(20));
        }));
    }
    for (auto& answer : answers) {
        const std::string raw = answer.get();
        // Callbacks with and without a slot give the same answer, so the answers do not show which
        // were held back. The number of connections below does.
        EXPECT_EQ(raw.substr(0, raw.find("\r\n")), "HTTP/1.1 500 Internal Server Error");
        EXPECT_EQ(rawHeaders(raw, "Set-Cookie"), std::vector<std::string>{kClearState});
        EXPECT_TRUE(raw.ends_with("\r\n\r\n" + jsonError("Failed to exchange token"))) << raw;
    }
    // Read after the last answer has come in, when no attempt is left to open another connection:
    // 2 exchanges times 2 ways make 4, where 8 unbounded callbacks would make 16.
    EXPECT_EQ(silent.accepted(), 4u) << "two exchanges, each the header way and the form way";

    (*server)->stop();
    serving.join();
}

}  // namespace
}  // namespace quorvo
