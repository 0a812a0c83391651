/*
 * Follows API keys from the setting that turns them on, through their text and stored hash, to the
 * page where a signed-in user makes, lists and revokes them. The page tests send requests through
 * a test app and then look into its database, so they check both what is answered and what is
 * kept. Expected texts differ in places by database, since the tests can run on PostgreSQL or on
 * another one. The last tests compare the whole dashboard page with a stored copy, with the API
 * off and on.
 */
#include "api_keys.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "manage.h"
#include "platform/crypto.h"
#include "support/api_app.h"
#include "support/scoped_env.h"

namespace quorvo {
namespace {

using test::apiRequest;
using test::ApiTestApp;
using test::members;
using test::ScopedEnv;
using test::signedInCookie;

// Moves on by one character after each match, so overlapping matches count: "aa" is found twice in
// "aaa".
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(ApiKeySetting, IsOnForOneAndOffWhenUnsetOrZero) {
    struct Case {
        const char* value;  // nullptr: unset
        // The setting expected, or nullopt when the value must be refused.
        std::optional<bool> on;
    };
    const Case kCases[] = {
        {nullptr, false}, {"", false},    {"0", false},          {"false", false},
        {"1", true},      {"true", true}, {"yes", std::nullopt}, {"2", std::nullopt},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        ScopedEnv env("QUORVO_API", c.value);
        auto on = apiSettingFromEnvironment();
        if (c.on) {
            ASSERT_TRUE(on) << on.error().text;
            EXPECT_EQ(*on, *c.on);
        } else {
            ASSERT_FALSE(on);
            // The value is not null here: the unset case expects a result and takes the other
            // branch. Adding a null pointer to a string would be undefined.
            EXPECT_EQ(on.error().text,
                      std::string("invalid QUORVO_API \"") + c.value + "\": want 1 or 0");
        }
    }
}

TEST(ApiKeyText, IsQvAnd64HexDigitsOfFreshRandomBytesStoredAsItsSha256) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto key = newApiKey();
        ASSERT_TRUE(key);
        EXPECT_TRUE(std::regex_match(*key, std::regex("qv_[0-9a-f]{64}"))) << *key;
        seen.insert(*key);
    }
    // A set drops duplicates, so 100 entries mean that no key came twice.
    EXPECT_EQ(seen.size(), 100u);
    // The hash covers the whole key, "qv_" included, not only the digits.
    EXPECT_EQ(apiKeyHash("qv_abc"), lowerHex(sha256("qv_abc")));
    // A literal digest checks the result independently of sha256 and lowerHex, which the line
    // above also uses for its expected value.
    EXPECT_EQ(apiKeyHash(""), "e3b021cf675f0899c37facfd21ee4521f41936ef885fcc8988be15649731e707");
}

TEST(ApiKeyText, BearerTokenIsWhatFollowsTheScheme) {
    struct Case {
        const char* header;  // nullptr: no Authorization header
        const char* token;
    };
    // The scheme matches in upper or lower case and may be followed by several spaces, but needs
    // at least one. A missing header, another scheme and an empty token all give the same empty
    // text, so callers cannot tell them apart.
    const Case kCases[] = {
        {nullptr, ""},
        {"Bearer qv_1", "qv_1"},
        {"bearer qv_1", "qv_1"},
        {"BEARER   qv_1", "qv_1"},
        {"Bearer ", ""},
        {"Bearer", ""},
        {"Bearerqv_1", ""},
        {"Basic qv_1", ""},
        {"qv_1", ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.header ? c.header : "(none)");
        Request req;
        if (c.header) req.headers.emplace_back("authorization", c.header);
        EXPECT_EQ(bearerToken(req), c.token);
    }
}

// GoogleTest builds a new fixture for each test, so each has its own app and starts without keys,
// as the checks for no rows rely on.
class HandlerApiKeyPage : public ::testing::Test {
protected:
    // A request of the key page's script, signed in as `user` (0: not signed in).
    Answer action(std::string method, std::string body, int64_t user = 42,
                  const char* contentType = "application/json") {
        // No API key is passed: on this page the cookie alone says who is asking.
        Request req = apiRequest(std::move(method), "/dashboard/keys");
        req.body = std::move(body);
        if (contentType) req.headers.emplace_back("Content-Type", contentType);
        if (user) req.headers.emplace_back("Cookie", signedInCookie(user));
        return app_.call(std::move(req));
    }
    Answer page(int64_t user) {
        return app_.call(test::getRequest("/dashboard/keys", user ? signedInCookie(user) : ""));
    }
    // All stored keys in the order they were made, one per line with "|" between columns.
    // PostgreSQL has no rowid, so there the time orders them and the id settles equal times.
    std::string keyRows() {
        return app_.sql(
            std::string(
                "SELECT user_id, label, key_hash, revoked_at IS NULL FROM api_keys ORDER BY ") +
            (app_.onPostgres() ? "created_at, id" : "rowid"));
    }

    ApiTestApp app_;
};

TEST_F(HandlerApiKeyPage, VisitorsWhoAreNotSignedInAreSentHome) {
    // Neither a bare user id nor one with a made-up suffix counts as signed in. The page redirects
    // such visitors, while the script's requests below get a 401 in JSON that it can show.
    for (const char* cookie : {"", "user_id=42", "user_id=42.0000"}) {
        SCOPED_TRACE(cookie);
        Answer answer = app_.call(test::getRequest("/dashboard/keys", cookie));
        EXPECT_EQ(answer.status, 302);
        EXPECT_EQ(answer.header("Location"), "/");
    }
    for (const char* method : {"POST", "DELETE"}) {
        SCOPED_TRACE(method);
        // The body holds both a label and an id, so it suits either method and the refusal can
        // only come from the missing sign-in.
        Answer answer = action(method, R"({"label":"x","id":"x"})", 0);
        EXPECT_EQ(answer.status, 401);
        EXPECT_EQ(answer.body, R"({"error":"Sign in to manage API keys"})");
    }
    EXPECT_EQ(keyRows(), "");
}

TEST_F(HandlerApiKeyPage, NewKeyIsShownOnceAndOnlyItsHashIsStored) {
    Answer made = action("POST", R"({"label":"my bot"})");
    EXPECT_EQ(made.status, 201);
    // This answer carries the key in plain text, so no cache may keep it.
    EXPECT_EQ(made.header("Cache-Control"), "no-store");
    auto fields = members(made);
    const std::string key = fields["key"], id = fields["id"];
    // The id and the key are new on each run, so the expected body is built from the parsed
    // answer; comparing the whole text still fixes the order of the members and rules out others.
    EXPECT_EQ(made.body, R"({"id":")" + id + R"(","key":")" + key + R"(","label":"my bot"})");
    EXPECT_TRUE(std::regex_match(key, std::regex("qv_[0-9a-f]{64}")));

    // The last column tells that the key is not revoked; PostgreSQL prints a true value as "t",
    // the other database as "1".
    EXPECT_EQ(keyRows(), "42|my bot|" + apiKeyHash(key) + (app_.onPostgres() ? "|t\n" : "|1\n"));
    // Looks for 16 of the key's digits, without the prefix, which would also find a key stored
    // whole or in part inside the hash column.
    EXPECT_EQ(
        app_.sql("SELECT count(*) FROM api_keys WHERE key_hash LIKE '%" + key.substr(3, 16) + "%'"),
        "0\n");

    Answer listed = page(42);
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(listed.header("Content-Type"), "text/html; charset=utf-8");
    // The streamed text is evaluated only when the check fails, and then the list has a first
    // entry.
    EXPECT_TRUE(listed.failures.empty()) << listed.failures.front();
    // Searching without "qv_" also finds the digits should they stand apart from the prefix.
    EXPECT_EQ(listed.body.find(key.substr(3)), std::string::npos) << "the key is never shown again";
    EXPECT_EQ(count(listed.body, R"(<td class="px-4 py-2">my bot</td>)"), 1u);
    EXPECT_TRUE(std::regex_search(
        listed.body,
        std::regex(
            R"(<td class="px-4 py-2 whitespace-nowrap">\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC</td>)")));
    EXPECT_EQ(count(listed.body, "onclick=\"revokeKey('" + id + "')\""), 1u);
    EXPECT_EQ(count(listed.body, "<small>Account ID: 42</small>"), 1u);

    // Another user sees none of it.
    Answer other = page(7);
    // With the opening quote the search matches only calls that pass a literal id, so a definition
    // of the function in the page's script would not count.
    EXPECT_EQ(count(other.body, "revokeKey('"), 0u);
    EXPECT_EQ(other.body.find("my bot"), std::string::npos);
}

TEST_F(HandlerApiKeyPage, CreationRefusesAnythingButALabelInJson) {
    struct Case {
        const char* what;
        std::string body;
        const char* contentType;
        const char* answer;
    };
    // Correct JSON is still refused unless it is declared as JSON: a page of another site can send
    // a form or plain text without a preflight, but not application/json. Once the body parses and
    // a label, if given, is text, a missing, empty or too long one gets its own message.
    const Case kCases[] = {
        {"a form", "label=x", "application/x-www-form-urlencoded",
         R"({"error":"Invalid request payload"})"},
        {"JSON as text", R"({"label":"x"})", "text/plain",
         R"({"error":"Invalid request payload"})"},
        {"no content type", R"({"label":"x"})", nullptr, R"({"error":"Invalid request payload"})"},
        {"not JSON", "label", "application/json", R"({"error":"Invalid request payload"})"},
        {"a number", R"({"label":1})", "application/json",
         R"({"error":"Invalid request payload"})"},
        {"no label", "{}", "application/json", R"({"error":"Invalid label"})"},
        {"empty label", R"({"label":""})", "application/json", R"({"error":"Invalid label"})"},
        {"101 bytes", R"({"label":")" + std::string(101, 'x') + "\"}", "application/json",
         R"({"error":"Invalid label"})"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        Answer answer = action("POST", c.body, 42, c.contentType);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, c.answer);
    }
    // None of the refusals above may have left a row behind.
    EXPECT_EQ(keyRows(), "");
    // The other side of the limit: 100 bytes pass where 101 failed. A charset after the media type
    // does not matter.
    EXPECT_EQ(action("POST", R"({"label":")" + std::string(100, 'x') + "\"}", 42,
                     "application/json; charset=utf-8")
                  .status,
              201);
}

TEST_F(HandlerApiKeyPage, RevokingEndsTheKeyOfItsOwnerOnly) {
    const std::string key = app_.makeKey(42, "first");
    const std::string other = app_.makeKey(7, "theirs");
    // The query's output ends with a line break; an id is 36 characters long, so the cut leaves
    // the id alone.
    const std::string id = app_.sql("SELECT id FROM api_keys WHERE label = 'first'").substr(0, 36);
    const std::string otherId =
        app_.sql("SELECT id FROM api_keys WHERE label = 'theirs'").substr(0, 36);
    // Asks the app whose key this is. An unknown or revoked key gives an empty text, and a failed
    // lookup gives "error", so that a failure cannot pass for a revoked key.
    auto owner = [&](const std::string& k) {
        auto found = app_->apiKeyOwner(apiRequest("GET", "/api/v1/links", "", k));
        EXPECT_TRUE(found);
        return found ? *found : "error";
    };
    // Both keys must work beforehand, or the checks after the loop would prove nothing.
    ASSERT_EQ(owner(key), "42");
    ASSERT_EQ(owner(other), "7");

    struct Case {
        const char* what;
        std::string body;
        int status;
        std::string answer;
    };
    // The cases run in this order on the same two keys. Another user's key is answered just like
    // an unknown id, so the answer does not tell that it exists. Revoking a key a second time
    // succeeds with the same answer, so a repeated request does no harm.
    const Case kCases[] = {
        {"another user's key", R"({"id":")" + otherId + "\"}", 404, R"({"error":"Key not found"})"},
        {"an unknown id", R"({"id":"nope"})", 404, R"({"error":"Key not found"})"},
        {"not JSON", "id=" + id, 400, R"({"error":"Invalid request payload"})"},
        {"its own key", R"({"id":")" + id + "\"}", 200, R"({"id":")" + id + R"(","success":true})"},
        {"its own key again", R"({"id":")" + id + "\"}", 200,
         R"({"id":")" + id + R"(","success":true})"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        Answer answer = action("DELETE", c.body);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.answer);
    }
    EXPECT_EQ(owner(key), "");
    // The 404 for the other user's key was no mere message: that key still works.
    EXPECT_EQ(owner(other), "7");

    Answer listed = page(42);
    EXPECT_TRUE(std::regex_search(
        listed.body,
        std::regex(
            R"(<td class="px-4 py-2 text-gray-500 whitespace-nowrap">Revoked \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC</td>)")));
    EXPECT_EQ(count(listed.body, "revokeKey('"), 0u) << "no button for a revoked key";
}

// A label shows as text wherever it stands, and an id reaches the script exactly.
TEST_F(HandlerApiKeyPage, HostileLabelsAndIdsAreEscapedForTheirPlace) {
    // The id holds the characters that could end the script string or the attribute around it, and
    // the label is a tag that would run script if it reached the page as it is.
    ApiKey hostile{R"(a'b"c</script>&+)", "", "", "<img src=x onerror=alert(1)>",
                   "2026-01-02 03:04:05", ""};
    std::string rendered;
    // Renders the template directly from a key made by hand, so an id of this shape needs no row
    // in the database.
    ASSERT_TRUE(
        app_->Router.templates().render("keys.html", keysPageData({hostile}, "42"), rendered));
    EXPECT_EQ(count(rendered, R"(<td class="px-4 py-2">&lt;img src=x onerror=alert(1)&gt;</td>)"),
              1u);
    EXPECT_EQ(count(rendered,
                    R"x(onclick="revokeKey('a\u0027b\u0022c\u003c\/script\u003e\u0026\u002b')")x"),
              1u);
    EXPECT_EQ(
        count(rendered, "<td class=\"px-4 py-2 whitespace-nowrap\">2026-01-02 03:04:05 UTC</td>"),
        1u);
}

TEST_F(HandlerApiKeyPage, StoreFailureAnswers500) {
    // Without the table every statement on it fails, which stands in for a broken store.
    ASSERT_EQ(app_.sql("DROP TABLE api_keys"), "");
    // PostgreSQL quotes the table name in its message; the backslashes are part of the expected
    // text, since the answer is JSON and escapes those quotes.
    const std::string missing =
        app_.onPostgres() ? R"(relation \"api_keys\" does not exist)" : "no such table: api_keys";
    // The page's failure also has a "success" member, which the answers to the script and to the
    // API lack.
    EXPECT_EQ(page(42).body, R"({"error":")" + missing + R"(","success":false})");
    EXPECT_EQ(action("POST", R"({"label":"x"})").body, R"({"error":")" + missing + "\"}");
    // This key was never made, yet the answer is 500 and not 401: when the lookup itself fails,
    // nobody can say that the key is wrong.
    Answer api = app_.call(apiRequest("GET", "/api/v1/links", "", "qv_x"));
    EXPECT_EQ(api.status, 500);
    EXPECT_EQ(api.body, R"({"error":")" + missing + "\"}");
}

// ---------------------------------------------------------------------------------------------
// The dashboard's link to the key page

std::string fixture(const std::string& name) {
    // Opened as binary so that no line ending is changed, since the result is compared byte for
    // byte. A file that cannot be opened gives an empty text.
    std::ifstream in(std::string(QUORVO_TEST_FIXTURES) + "/" + name, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

class HandlerDashboardKeysLink : public ::testing::Test {
protected:
    HandlerDashboardKeysLink() {
        // The rows the page in the fixture was rendered with.
        EXPECT_TRUE(app_->DB->insertLink("r1", "https://one.example/a?x=1&y=2", "one", "42"));
        EXPECT_TRUE(app_->DB->insertLink("r2", "https://x.example/<b>two</b>", "q\"uo'te", "42"));
        // This link belongs to user 7, so user 42's dashboard has a row in the table that is not
        // its own.
        EXPECT_TRUE(app_->DB->insertLink("r3", "https://other.example/", "other", "7"));
    }
    test::TestApp app_;
};

TEST_F(HandlerDashboardKeysLink, WithTheApiOffThePageIsByteForByteAsBefore) {
    const std::string before = fixture("dashboard/before_api.html");
    // Stops here when the fixture could not be read, before a long and misleading difference is
    // printed.
    ASSERT_FALSE(before.empty());
    Answer page = app_->dashboard(test::getRequest("/dashboard", signedInCookie(42)));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, before);
    EXPECT_EQ(page.body.find("/dashboard/keys"), std::string::npos);
}

TEST_F(HandlerDashboardKeysLink, WithTheApiOnThePageLinksToTheKeyPageBesideTheWayHome) {
    // Set on the finished app: the page looks at the flag when it is asked for.
    app_->ApiEnabled = true;
    Answer page = app_->dashboard(test::getRequest("/dashboard", signedInCookie(42)));
    EXPECT_EQ(page.status, 200);
    const std::string home = "Return to home</a>";
    const std::string link =
        "\n            <a href=\"/dashboard/keys\" class=\"ml-4 px-6 py-2 bg-gradient-to-r "
        "from-yellow-400 "
        "to-orange-400 text-white rounded-full hover:from-yellow-500 hover:to-orange-500 "
        "focus:outline-none focus:ring-2 focus:ring-yellow-300 transition duration-300 ease-in-out "
        "transform hover:scale-105\"><i class=\"fa fa-key\"></i> API keys</a>";
    // The expected page is the stored one with only the link put in after the way home, so any
    // other change that the setting made to the page would fail the comparison.
    std::string expected = fixture("dashboard/before_api.html");
    const auto at = expected.find(home);
    // Must stop the test when the text is not found: npos plus the 18 characters of the text would
    // wrap round to 17, and the link would go in near the top of the page.
    ASSERT_NE(at, std::string::npos);
    expected.insert(at + home.size(), link);
    EXPECT_EQ(page.body, expected);
}

}  // namespace
}  // namespace quorvo
