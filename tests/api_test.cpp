/*
 * Sends whole requests to the links API and compares status, headers and JSON text exactly, then
 * reads the link table with SQL to see what was stored. The main fixture signs its calls with the
 * key of user 42 while a link of user 7 lies beside, so a leak between owners shows up in both
 * answers and rows. A second fixture turns the URL policy on for the same routes. The other tests
 * build their own application, since they need click counting, requests without a key, the memory
 * refusal or the API switched off. Expected rows name every link, so a test relies on a table that
 * holds just what it and its fixture inserted.
 */
#include "api.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <set>
#include <thread>
#include <tuple>

#include "api_keys.h"
#include "clicks.h"
#include "link_policy.h"
#include "support/api_app.h"

namespace quorvo {
namespace {

using namespace std::chrono_literals;
using test::apiRequest;
using test::ApiTestApp;
using test::members;

constexpr const char* kNoKey = R"({"error":"Invalid API key"})";
// Also expected for a link that exists but belongs to another user, so the answer does not tell a
// caller which ids are taken.
constexpr const char* kNotFound = R"({"error":"Link not found"})";

// The JSON of a link as the API writes it.
std::string linkBody(const std::string& id, const std::string& name, const std::string& url,
                     const std::string& escapedName = "") {
    // The parts are pasted in unescaped, so a caller passes text already in its JSON form. The
    // name can differ inside the short URL: "my page" there needs escapedName "my%20page". The
    // order of the members counts, because bodies are compared as text.
    return R"({"id":")" + id + R"(","name":")" + name + R"(","short_url":"http://quorvo.test/)" +
           (escapedName.empty() ? name : escapedName) + R"(","url":")" + url + "\"}";
}

// Too large is cut to 100, while anything that is not plain digits, or is zero, is refused. The
// 23-digit case does not fit in 64 bits and must still give 100, so an overflow while reading may
// not turn into a refusal or a small number.
TEST(ApiPageSize, LimitIsAWholeNumberFromOneAndAtMostAHundred) {
    struct Case {
        const char* text;
        // Holds nullopt where the text must be refused.
        std::optional<std::size_t> size;
    };
    const Case kCases[] = {
        {"", 50},
        {"1", 1},
        {"50", 50},
        {"100", 100},
        {"101", 100},
        {"99999999999999999999999", 100},
        {"0", std::nullopt},
        {"-1", std::nullopt},
        {"+5", std::nullopt},
        {"5x", std::nullopt},
        {" 5", std::nullopt},
        {"1.5", std::nullopt},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(readPageSize(c.text), c.size);
    }
}

// Users 42 and 7, each with a key; 7 owns the link "theirs".
class HandlerApiLinks : public ::testing::Test {
protected:
    // Uses EXPECT because the fatal ASSERT macros return from the function, which a constructor
    // does not allow. The link of user 7 goes straight into the store, so it is the first row in
    // creation order.
    HandlerApiLinks() {
        key42_ = app_.makeKey(42);
        key7_ = app_.makeKey(7);
        EXPECT_TRUE(app_->DB->insertLink("their-id", "https://seven.example/", "theirs", "7"));
    }

    // Signs with the key of user 42. Tests that need another key, or none, build the request
    // themselves and use app_.call.
    Answer call(std::string method, std::string target, std::string body = "") {
        return app_.call(apiRequest(std::move(method), std::move(target), std::move(body), key42_));
    }
    // Makes a link of user 42 through the API; gives its id.
    std::string make(const std::string& url, const std::string& name) {
        // The url and name are not escaped here, so they must not hold quotes or backslashes.
        Answer made =
            call("POST", "/api/v1/links", R"({"url":")" + url + R"(","name":")" + name + "\"}");
        // ASSERT cannot be used in a function that returns a value; the body is printed to show
        // why a creation failed.
        EXPECT_EQ(made.status, 201) << made.body;
        return members(made)["id"];
    }
    // Gives one line per link, columns parted by "|", oldest first. Expected texts therefore start
    // with "theirs", which the constructor inserted.
    std::string rows() {
        return app_.sql(
            std::string("SELECT short_url, original_url, user_id FROM links ORDER BY ") +
            app_.creationOrder());
    }

    ApiTestApp app_;
    std::string key42_;
    std::string key7_;
};

TEST_F(HandlerApiLinks, CreateAnswers201WithTheLinkOfTheKeysOwner) {
    Answer named = call("POST", "/api/v1/links",
                        R"({"url":"https://example.com/a?b=1&c=<2>","name":"my page"})");
    EXPECT_EQ(named.status, 201);
    EXPECT_EQ(named.header("Content-Type"), "application/json; charset=utf-8");
    const std::string id = members(named)["id"];
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(
        named.body,
        linkBody(id, "my page", R"(https://example.com/a?b=1\u0026c=\u003c2\u003e)", "my%20page"));

    // The member name is matched in any letter case here, and a body without a name gets a made-up
    // one of eight lowercase hex digits.
    Answer random = call("POST", "/api/v1/links", R"({"URL":"https://example.com/r"})");
    EXPECT_EQ(random.status, 201);
    auto link = members(random);
    EXPECT_EQ(link["name"].size(), 8u);
    EXPECT_EQ(link["name"].find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(link["short_url"], "http://quorvo.test/" + link["name"]);

    EXPECT_EQ(rows(),
              "theirs|https://seven.example/|7\nmy page|https://example.com/a?b=1&c=<2>|42\n" +
                  link["name"] + "|https://example.com/r|42\n");
    // The dashboard of the key's owner lists them.
    Answer dashboard = app_->dashboard(test::getRequest("/dashboard", test::signedInCookie(42)));
    // The dashboard is asked with a session cookie, not the key, so this ties the key's owner to
    // the signed-in user 42.
    EXPECT_NE(dashboard.body.find("value=\"my page\""), std::string::npos);
}

TEST_F(HandlerApiLinks, CreateRefusesBadInputAndTakenNames) {
    struct Case {
        const char* body;
        int status;
        const char* answer;
    };
    // A body that is no object, or whose url is no string, fails as a payload; an object with an
    // absent or empty url gets as far as "Missing url". The last case is well formed and fails on
    // the name alone, hence 409.
    const Case kCases[] = {
        {"", 400, R"({"error":"Invalid request payload"})"},
        {"url=https://example.com/", 400, R"({"error":"Invalid request payload"})"},
        {R"({"url":5})", 400, R"({"error":"Invalid request payload"})"},
        {"[]", 400, R"({"error":"Invalid request payload"})"},
        {"{}", 400, R"({"error":"Missing url"})"},
        {R"({"url":"","name":"x"})", 400, R"({"error":"Missing url"})"},
        {R"({"url":"https://example.com/","name":"theirs"})", 409,
         R"({"error":"Short URL already exists"})"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.body);
        Answer answer = call("POST", "/api/v1/links", c.body);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.answer);
    }
    // One check after the loop covers all the cases: a single stray insert would add a row.
    EXPECT_EQ(rows(), "theirs|https://seven.example/|7\n");
}

// Missing, malformed and revoked keys get one answer, on every route but the document.
TEST_F(HandlerApiLinks, EveryRouteRefusesARequestWithoutAValidKey) {
    // A second key of the same user, so revoking it must leave key42_ working. Its id is looked up
    // by hash, and substr drops the newline that ends the SQL output.
    const std::string revoked = app_.makeKey(42, "old");
    const std::string revokedId =
        app_.sql("SELECT id FROM api_keys WHERE key_hash = '" + apiKeyHash(revoked) + "'")
            .substr(0, 36);
    // Revoking goes through the dashboard route with a cookie, and must succeed before the loop,
    // or the "revoked" entry would be a valid key.
    Request revoke = apiRequest("DELETE", "/dashboard/keys", R"({"id":")" + revokedId + "\"}");
    revoke.headers.emplace_back("Cookie", test::signedInCookie(42));
    ASSERT_EQ(app_.call(std::move(revoke)).status, 200);

    const std::string id = make("https://example.com/", "mine");
    // Changes the last character to one that surely differs: a final "0" becomes "1", anything
    // else becomes "0". The length and the prefix stay right, so the key still looks well formed.
    const std::string tampered =
        key42_.substr(0, key42_.size() - 1) + (key42_.back() == '0' ? "1" : "0");
    const std::vector<std::pair<const char*, std::string>> authorizations = {
        {"none", ""},
        {"empty bearer", "Bearer "},
        {"malformed", "Bearer qv_not-a-key"},
        {"the key's hash", "Bearer " + apiKeyHash(key42_)},
        {"one digit changed", "Bearer " + tampered},
        {"another scheme", "Basic " + key42_},
        {"the key alone", key42_},
        {"revoked", "Bearer " + revoked},
    };
    // The paths hold the id of a link that user 42 owns, so a key wrongly accepted would reach a
    // real link. Eight authorizations on six routes make 48 requests.
    const std::pair<const char*, std::string> routes[] = {
        {"POST", "/api/v1/links"},         {"GET", "/api/v1/links"},
        {"GET", "/api/v1/links/" + id},    {"PATCH", "/api/v1/links/" + id},
        {"DELETE", "/api/v1/links/" + id}, {"GET", "/api/v1/links/" + id + "/clicks"},
    };
    for (const auto& [what, authorization] : authorizations) {
        for (const auto& [method, target] : routes) {
            SCOPED_TRACE(std::string(what) + ": " + method + " " + target);
            // The body would do for a creation as well as a change, so a 401 cannot be put down to
            // bad input.
            Request req =
                apiRequest(method, target, R"({"url":"https://evil.example/","name":"x"})");
            // The "none" entry sends no header at all, unlike "empty bearer", which sends the
            // scheme with nothing after it.
            if (!authorization.empty()) req.headers.emplace_back("Authorization", authorization);
            Answer answer = app_.call(std::move(req));
            EXPECT_EQ(answer.status, 401);
            EXPECT_EQ(answer.body, kNoKey);
            EXPECT_EQ(answer.header("WWW-Authenticate"), "Bearer");
        }
    }
    // Shows that the refused PATCH and DELETE requests left "mine" alone and that no POST added a
    // link.
    EXPECT_EQ(rows(), "theirs|https://seven.example/|7\nmine|https://example.com/|42\n");

    // The scheme's name is read in any letter case.
    Request lower = apiRequest("GET", "/api/v1/links/" + id);
    // The two spaces are meant: more than one between scheme and key is accepted too.
    lower.headers.emplace_back("Authorization", "bearer  " + key42_);
    EXPECT_EQ(app_.call(std::move(lower)).status, 200);
}

TEST_F(HandlerApiLinks, AnotherUsersLinkIsNotFoundAndStaysAsItIs) {
    // The same body goes with each method. For PATCH it is a valid change, so the owner check is
    // what has to stop it.
    for (const char* method : {"GET", "PATCH", "DELETE"}) {
        SCOPED_TRACE(method);
        Answer answer = call(method, "/api/v1/links/their-id",
                             R"({"url":"https://evil.example/","name":"stolen"})");
        EXPECT_EQ(answer.status, 404);
        EXPECT_EQ(answer.body, kNotFound);
    }
    // An unknown id, a further path segment and an encoded slash get the API's own JSON answer.
    for (const char* target :
         {"/api/v1/links/nope", "/api/v1/links/their-id/x", "/api/v1/links/%2F"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(call("GET", target).body, kNotFound);
    }
    EXPECT_EQ(rows(), "theirs|https://seven.example/|7\n");
    // The owner's key reads the link unchanged, which shows that the 404s came from who asked and
    // not from the id.
    Answer own = app_.call(apiRequest("GET", "/api/v1/links/their-id", "", key7_));
    EXPECT_EQ(own.status, 200);
    EXPECT_EQ(own.body, linkBody("their-id", "theirs", "https://seven.example/"));
}

TEST_F(HandlerApiLinks, ListGivesTheOwnersLinksInCreationOrderPageByPage) {
    std::vector<std::string> ids;
    for (int i = 0; i < 7; ++i) {
        ids.push_back(make("https://example.com/" + std::to_string(i), "n" + std::to_string(i)));
        // Puts a link of user 7 between n3 and n4, inside the second page. A list that paged first
        // and filtered by owner afterwards would come out one short there.
        if (i == 3) {
            ASSERT_TRUE(app_->DB->insertLink("between", "https://seven.example/2", "t2", "7"));
        }
    }
    // Pages of three: the first two name the last id as "next", the last names none.
    std::vector<std::string> seen;
    // The id to go on from; while it is empty the request carries no "after", which asks for the
    // first page.
    std::string after;
    // Seven links by three: n0 to n2, n3 to n5, then n6 alone.
    for (std::size_t expected : {3u, 3u, 1u}) {
        SCOPED_TRACE(after);
        Answer page =
            call("GET", "/api/v1/links?limit=3" + (after.empty() ? "" : "&after=" + after));
        ASSERT_EQ(page.status, 200);
        // Held by value because the parsed document is a temporary that ends with this statement;
        // links then refers into this copy.
        auto parsed = boost::json::parse(page.body).as_object();
        const auto& links = parsed.at("links").as_array();
        ASSERT_EQ(links.size(), expected);
        for (const auto& link : links) seen.emplace_back(link.at("id").as_string());
        if (expected == 3) {
            EXPECT_EQ(parsed.at("next").as_string(), seen.back());
            after = seen.back();
        } else {
            EXPECT_TRUE(parsed.at("next").is_null());
        }
    }
    // Equal in content and order, so no link was skipped or given twice where two pages meet.
    EXPECT_EQ(seen, ids);

    Answer first = call("GET", "/api/v1/links?limit=1");
    EXPECT_EQ(first.body, R"({"links":[)" + linkBody(ids[0], "n0", "https://example.com/0") +
                              R"(],"next":")" + ids[0] + "\"}");
    // Going on from the last link is no error: it gives an empty page with a null "next".
    Answer last = call("GET", "/api/v1/links?after=" + ids[6]);
    EXPECT_EQ(last.body, R"({"links":[],"next":null})");

    struct Case {
        const char* query;
        const char* answer;
    };
    // An "after" must be the id of one of the caller's links. The id of another user's link is
    // refused with the same text as an unknown one.
    const Case kRefused[] = {
        {"?limit=0", R"({"error":"Invalid limit"})"},
        {"?limit=ten", R"({"error":"Invalid limit"})"},
        {"?limit=-3", R"({"error":"Invalid limit"})"},
        {"?after=nope", R"({"error":"Invalid after"})"},
        {"?after=their-id", R"({"error":"Invalid after"})"},
    };
    for (const Case& c : kRefused) {
        SCOPED_TRACE(c.query);
        Answer answer = call("GET", std::string("/api/v1/links") + c.query);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, c.answer);
    }
}

TEST_F(HandlerApiLinks, ListGivesFiftyUnlessAskedAndNeverMoreThanAHundred) {
    // With 105 links, five more than the cap, a page of 100 is full and still has a "next". They
    // are inserted directly, with ids whose numbers can be foretold.
    for (int i = 0; i < 105; ++i) {
        const std::string n = std::to_string(i);
        ASSERT_TRUE(app_->DB->insertLink("id-" + n, "https://example.com/" + n, "n" + n, "42"));
    }
    for (auto [query, size] : {std::pair{"", 50u}, std::pair{"?limit=100", 100u},
                               std::pair{"?limit=101", 100u}, std::pair{"?limit=5000", 100u}}) {
        SCOPED_TRACE(query);
        Answer page = call("GET", std::string("/api/v1/links") + query);
        ASSERT_EQ(page.status, 200);
        auto parsed = boost::json::parse(page.body).as_object();
        EXPECT_EQ(parsed.at("links").as_array().size(), size);
        // A page of 50 runs from id-0 to id-49, so "next" is id-49. This also pins the order to
        // creation: sorted as text, id-10 would come before id-2.
        EXPECT_EQ(parsed.at("next").as_string(), "id-" + std::to_string(size - 1));
    }
}

TEST_F(HandlerApiLinks, PatchRenamesRetargetsOrBoth) {
    const std::string id = make("https://example.com/old", "old");
    const std::string target = "/api/v1/links/" + id;
    struct Case {
        const char* what;
        const char* body;
        int status;
        std::string answer;
        const char* stored;  // short_url|original_url of the link afterwards
    };
    // The cases share one link and run in order, each starting from what the one before left. The
    // retarget, for example, expects the name "new" from the rename. Adding or moving a case
    // changes what the later ones must expect.
    const Case kCases[] = {
        {"rename", R"({"name":"new"})", 200, linkBody(id, "new", "https://example.com/old"),
         "new|https://example.com/old"},
        {"retarget", R"({"url":"https://example.com/two"})", 200,
         linkBody(id, "new", "https://example.com/two"), "new|https://example.com/two"},
        {"both", R"({"name":"both","url":"https://example.com/3"})", 200,
         linkBody(id, "both", "https://example.com/3"), "both|https://example.com/3"},
        {"a taken name changes nothing, the url neither",
         R"({"name":"theirs","url":"https://example.com/4"})", 409,
         R"({"error":"Short URL already exists"})", "both|https://example.com/3"},
        {"nothing to change", R"({"name":"","other":"x"})", 400,
         R"({"error":"Missing name or url"})", "both|https://example.com/3"},
        {"not JSON", "name=x", 400, R"({"error":"Invalid request payload"})",
         "both|https://example.com/3"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        Answer answer = call("PATCH", target, c.body);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.answer);
        // Read from the store after every case, so a refusal is checked for leaving no half-done
        // change: with the taken name, the url must still end in /3.
        EXPECT_EQ(app_.sql("SELECT short_url, original_url FROM links WHERE id = '" + id + "'"),
                  std::string(c.stored) + "\n");
    }
}

// The next redirect after a new target gives it, also when the old one was in the store's lookup
// memory.
TEST_F(HandlerApiLinks, NewTargetIsWhatTheNextRedirectGives) {
    const std::string id = make("https://example.com/before", "moving");
    Request visit = test::getRequest("/moving");
    // This first redirect loads the old target, so there is something stale to get rid of when the
    // link changes.
    ASSERT_EQ(app_->redirectToOriginal(visit).header("Location"), "https://example.com/before");
    // A remembered answer is required just when the store is not Postgres. It must be the old
    // target here, or the check after the change would prove nothing.
    if (!app_.onPostgres()) {
        auto remembered = app_->redirectRemembered(visit);
        ASSERT_TRUE(remembered);
        EXPECT_EQ(remembered->header("Location"), "https://example.com/before");
    }

    ASSERT_EQ(call("PATCH", "/api/v1/links/" + id, R"({"url":"https://example.com/after"})").status,
              200);
    // Asked before redirectToOriginal, which could refresh the memory and hide an old entry.
    // Having nothing remembered is fine at this point; having the old target is not.
    if (auto quick = app_->redirectRemembered(visit)) {
        EXPECT_EQ(quick->header("Location"), "https://example.com/after");
    }
    EXPECT_EQ(app_->redirectToOriginal(visit).header("Location"), "https://example.com/after");
    EXPECT_EQ(app_->DB->findOriginalURL("moving")->value_or(""), "https://example.com/after");
    if (!app_.onPostgres()) {
        // The redirect just above has loaded the link again, so outside Postgres it must now be
        // remembered with the new target.
        auto remembered = app_->redirectRemembered(visit);
        ASSERT_TRUE(remembered);
        EXPECT_EQ(remembered->header("Location"), "https://example.com/after");
    }
}

TEST_F(HandlerApiLinks, DeleteAnswersTheLinkAsItWasAndTheNameStopsRedirecting) {
    const std::string id = make("https://example.com/gone", "gone");
    // Visits the name before the deletion, so that a remembered redirect can exist for the
    // deletion to remove.
    ASSERT_EQ(app_->redirectToOriginal(test::getRequest("/gone")).status, 302);

    Answer deleted = call("DELETE", "/api/v1/links/" + id);
    EXPECT_EQ(deleted.status, 200);
    EXPECT_EQ(deleted.body, linkBody(id, "gone", "https://example.com/gone"));
    // The memory is asked before the full lookup, so an entry that outlived the link cannot go
    // unnoticed.
    EXPECT_EQ(app_->redirectRemembered(test::getRequest("/gone")), std::nullopt);
    EXPECT_EQ(app_->redirectToOriginal(test::getRequest("/gone")).status, 404);

    // A repeated deletion is not answered as a success: the id is now as unknown as any other.
    Answer again = call("DELETE", "/api/v1/links/" + id);
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.body, kNotFound);
}

TEST_F(HandlerApiLinks, StoreFailureAnswers500WithItsText) {
    // Removing the table makes the next query fail for real; the key is still found, since it
    // lives in another table.
    ASSERT_EQ(app_.sql("DROP TABLE links"), "");
    Answer answer = call("GET", "/api/v1/links");
    EXPECT_EQ(answer.status, 500);
    // The text is the store's own, so it differs by database. The quotes in the Postgres message
    // must arrive escaped, or the body would not be valid JSON.
    EXPECT_EQ(answer.body, app_.onPostgres() ? R"({"error":"relation \"links\" does not exist"})"
                                             : R"({"error":"no such table: links"})");
}

// The click counts of a link: the owner's alone, and none with counting off.
TEST(HandlerApiLinkClicks, GivesTheOwnersCountsOnlyWhileCountingIsOn) {
    ApiTestApp app;
    const std::string key = app.makeKey(42);
    ASSERT_TRUE(app->DB->insertLink("mine-id", "https://example.com/", "mine", "42"));
    ASSERT_TRUE(app->DB->insertLink("their-id", "https://seven.example/", "theirs", "7"));
    auto clicks = [&](const std::string& id) {
        return app.call(apiRequest("GET", "/api/v1/links/" + id + "/clicks", "", key));
    };

    // No counter is set yet, so even the owner gets "Link not found" for a link that exists.
    Answer off = clicks("mine-id");
    EXPECT_EQ(off.status, 404);
    EXPECT_EQ(off.body, kNotFound);

    // The counter and its table have to be there before the visits below, or those redirects would
    // not be counted.
    app->Clicks = std::make_shared<ClickCounter>();
    ASSERT_TRUE(app->DB->createClicksTable());
    // Three visits, one of them by a bot. The total includes it: clicks is 3 and bot_clicks is 1,
    // not 2 and 1.
    for (const char* agent : {"curl/8", "curl/8", "Slackbot-LinkExpanding 1.0"}) {
        Request redirect = apiRequest("GET", "/mine");
        redirect.headers.emplace_back("User-Agent", agent);
        ASSERT_EQ(app.call(std::move(redirect)).status, 302);
    }
    // Writes out the visits gathered so far; the counts are read after this.
    ASSERT_TRUE(app->flushClicks());

    Answer mine = clicks("mine-id");
    ASSERT_EQ(mine.status, 200) << mine.body;
    EXPECT_EQ(mine.header("Content-Type"), "application/json; charset=utf-8");
    const boost::json::value doc = boost::json::parse(mine.body);
    EXPECT_EQ(doc.at("id").as_string(), "mine-id");
    EXPECT_EQ(doc.at("clicks").as_int64(), 3);
    EXPECT_EQ(doc.at("bot_clicks").as_int64(), 1);
    ASSERT_EQ(doc.at("days").as_array().size(), 1U);
    EXPECT_EQ(doc.at("days").as_array()[0].at("clicks").as_int64(), 3);

    for (const char* id : {"their-id", "no-such-id"}) {
        SCOPED_TRACE(id);
        Answer answer = clicks(id);
        EXPECT_EQ(answer.status, 404);
        EXPECT_EQ(answer.body, kNotFound);
    }
    // The link itself is still read at its own path.
    EXPECT_EQ(app.call(apiRequest("GET", "/api/v1/links/mine-id", "", key)).status, 200);
}

// The document parses, and names exactly the routes that the API has.
TEST(HandlerApiDocument, DescribesEveryRouteThatExists) {
    ApiTestApp app;
    // Sent without a key: the document is the one API route that needs none.
    Answer served = app.call(apiRequest("GET", "/api/v1/openapi.json"));
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(served.body, openApiDocument());

    // Parsing with an error code instead of an exception lets a broken document fail with a
    // message. The ASSERT must come before doc is used.
    boost::system::error_code failed;
    boost::json::value doc = boost::json::parse(served.body, failed);
    ASSERT_FALSE(failed) << failed.message();
    EXPECT_EQ(std::string(doc.at("openapi").as_string()).substr(0, 2), "3.");

    std::set<std::pair<std::string, std::string>> described;
    for (const auto& [path, item] : doc.at("paths").as_object()) {
        for (const auto& [method, operation] : item.as_object()) {
            // Skips the one member that may stand beside the methods of a path. Any other would be
            // taken for a method and fail the comparison.
            if (method == "parameters") continue;
            std::string upper(method);
            // The cast matters because toupper is undefined for a negative char.
            for (char& c : upper)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            described.emplace(upper, std::string(path));
        }
    }
    const std::set<std::pair<std::string, std::string>> routes = {
        {"POST", "/api/v1/links"},
        {"GET", "/api/v1/links"},
        {"GET", "/api/v1/links/{id}"},
        {"PATCH", "/api/v1/links/{id}"},
        {"DELETE", "/api/v1/links/{id}"},
        {"GET", "/api/v1/openapi.json"},
        {"GET", "/api/v1/links/{id}/clicks"},
    };
    // Compared as whole sets, so it fails for a route listed above but not described as well as
    // for one described but not listed. A new route needs an entry in both places.
    EXPECT_EQ(described, routes);

    // Each is routed to the API (which answers JSON), never to the front's "not found".
    for (const auto& [method, path] : described) {
        SCOPED_TRACE(method + " " + path);
        std::string target = path;
        if (auto at = target.find("{id}"); at != std::string::npos)
            target.replace(at, 4, "some-id");
        // No key is sent, so many of these answer with a refusal. That is enough, as the content
        // type already tells the API from the front.
        Answer answer = app.call(apiRequest(method, target));
        EXPECT_EQ(answer.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_NE(answer.body, "404 page not found");
    }
}

// A request the front refuses before any handler runs (over the memory budget) is answered in the
// API's own form.
TEST(ApiRoutes, FrontsOwnRefusalsAreJsonToo) {
    ApiTestApp app;
    const std::pair<const char*, const char*> kRoutes[] = {
        {"POST", "/api/v1/links"},     {"GET", "/api/v1/links"},      {"GET", "/api/v1/links/x"},
        {"PATCH", "/api/v1/links/x"},  {"DELETE", "/api/v1/links/x"}, {"POST", "/dashboard/keys"},
        {"DELETE", "/dashboard/keys"},
    };
    for (const auto& [method, target] : kRoutes) {
        SCOPED_TRACE(std::string(method) + " " + target);
        Request req = apiRequest(method, target, "{}");
        // Set by hand, so no memory has to be used up. No key is sent either: getting 503 and not
        // 401 shows that this refusal comes before the key check.
        req.overBudget = true;
        Answer answer = app.call(std::move(req));
        EXPECT_EQ(answer.status, 503);
        EXPECT_EQ(answer.body, R"({"error":"Server busy"})");
    }
}

// The rules of a public instance, each on, apply to the API as to POST / and the dashboard.
class HandlerApiRules : public ::testing::Test {
protected:
    HandlerApiRules() {
        // The host list is read from a file, which must be written before load is called. The link
        // "mine" goes directly into the store, past the rules being set here.
        dir_.write("blocked.txt", "evil.example\n");
        app_->Policy.schemes = {"http", "https"};
        app_->Policy.maxUrlBytes = 64;
        app_->Policy.blockedHosts = *BlockedHosts::load(dir_.file("blocked.txt"));
        key_ = app_.makeKey(42);
        EXPECT_TRUE(app_->DB->insertLink("mine", "https://example.com/", "mine", "42"));
    }

    // The route of a creation, or of a change of the link "mine".
    static std::string targetOf(const std::string& method) {
        return method == "PATCH" ? "/api/v1/links/mine" : "/api/v1/links";
    }

    Answer call(std::string method, std::string target, std::string body, std::string peer) {
        Request req = apiRequest(std::move(method), std::move(target), std::move(body), key_);
        // The peer address is what tells clients apart for the rate limit, so each call names its
        // own.
        req.peerAddress = std::move(peer);
        return app_.call(std::move(req));
    }

    test::TempDir dir_;
    ApiTestApp app_;
    std::string key_;
};

TEST_F(HandlerApiRules, CreationsAndChangesAreRefusedAsOnTheOtherRoutes) {
    struct Case {
        const char* body;
        const char* answer;
    };
    const Case kCases[] = {
        {R"x({"url":"javascript:alert(1)"})x", R"({"error":"Invalid URL"})"},
        {R"({"url":"ftp://files.example/"})", R"({"error":"Invalid URL"})"},
        {R"({"url":"https://example.com/0123456789012345678901234567890123456789012345"})",
         R"({"error":"Invalid URL"})"},
        {R"({"url":"https://www.EVIL.example/login"})", R"({"error":"URL not allowed"})"},
        {R"({"url":"https://example.com/","name":"dashboard"})",
         R"({"error":"Short URL is reserved"})"},
        {R"({"url":"https://example.com/","name":"a/b"})", R"({"error":"Short URL is reserved"})"},
    };
    int peer = 0;
    for (const Case& c : kCases) {
        for (const char* method : {"POST", "PATCH"}) {
            SCOPED_TRACE(std::string(method) + " " + c.body);
            Answer answer =
                call(method, targetOf(method), c.body, "10.0.0." + std::to_string(++peer));
            EXPECT_EQ(answer.status, 400);
            EXPECT_EQ(answer.body, c.answer);
        }
    }
    EXPECT_EQ(app_.sql("SELECT id, short_url, original_url FROM links"),
              "mine|mine|https://example.com/\n");

    // The allowed schemes are listed in lowercase, so this shows that they are matched in any
    // letter case and that the rules still let a good link in.
    Answer good = call("POST", "/api/v1/links", R"({"url":"HTTPS://Example.com/ok","name":"ok"})",
                       "10.0.1.1");
    EXPECT_EQ(good.status, 201) << good.body;
}

TEST_F(HandlerApiRules, ClientPastTheRateLimitGets429UntilThePeriodHasPassed) {
    // Three counted requests per second and client. The POST and the two PATCH requests use them
    // up; if the two reads between them counted, the second read would already be the fourth
    // request and get 429.
    app_->Policy.rateLimiter = std::make_shared<RateLimiter>(RateLimit{3, 1s});
    // A creation, a rename and a new target count; reads and deletes do not.
    ASSERT_EQ(
        call("POST", "/api/v1/links", R"({"url":"https://example.com/1"})", "10.1.1.1").status,
        201);
    ASSERT_EQ(call("PATCH", "/api/v1/links/mine", R"({"name":"renamed"})", "10.1.1.1").status, 200);
    ASSERT_EQ(call("GET", "/api/v1/links", "", "10.1.1.1").status, 200);
    ASSERT_EQ(call("GET", "/api/v1/links/mine", "", "10.1.1.1").status, 200);
    ASSERT_EQ(call("PATCH", "/api/v1/links/mine", R"({"url":"https://example.com/2"})", "10.1.1.1")
                  .status,
              200);

    for (const char* method : {"POST", "PATCH"}) {
        SCOPED_TRACE(method);
        Answer refused =
            call(method, targetOf(method), R"({"url":"https://example.com/3"})", "10.1.1.1");
        EXPECT_EQ(refused.status, 429);
        EXPECT_EQ(refused.body, R"({"error":"Too many requests"})");
        // Whole seconds, matching the period of one second.
        EXPECT_EQ(refused.header("Retry-After"), "1");
    }
    EXPECT_EQ(
        call("POST", "/api/v1/links", R"({"url":"https://example.com/4"})", "10.1.1.2").status, 201)
        << "another client";
    // The three are "mine", the first creation and the one by the other client; the refused POST
    // stored nothing.
    EXPECT_EQ(app_.sql("SELECT count(*) FROM links"), "3\n");

    // A little longer than the one-second period, so the client's earlier requests no longer weigh
    // against it.
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(
        call("POST", "/api/v1/links", R"({"url":"https://example.com/5"})", "10.1.1.1").status,
        201);
}

// Without QUORVO_API, nothing of the API exists: no table, and every path answers as before.
TEST(HandlerApiOff, NoKeyTableAndNoRoutes) {
    test::TestApp app;
    ASSERT_FALSE(app->ApiEnabled);
    // Must report success while creating nothing, so that a caller need not ask first whether the
    // API is on.
    ASSERT_TRUE(app->createApiTables());
    // Each database has its own catalogue to ask. On Postgres the current schema is named, so a
    // table of that name in another schema is not counted.
    EXPECT_EQ(
        app.sql(app.onPostgres() ? "SELECT count(*) FROM pg_tables WHERE tablename = 'api_keys' "
                                   "AND schemaname = current_schema()"
                                 : "SELECT count(*) FROM sqlite_master WHERE name = 'api_keys'"),
        "0\n");
    app->SetupRoutes();
    const std::pair<const char*, const char*> kPaths[] = {
        {"GET", "/dashboard/keys"},      {"POST", "/dashboard/keys"},
        {"DELETE", "/dashboard/keys"},   {"GET", "/api/v1/links"},
        {"POST", "/api/v1/links"},       {"GET", "/api/v1/links/x"},
        {"PATCH", "/api/v1/links/x"},    {"DELETE", "/api/v1/links/x"},
        {"GET", "/api/v1/openapi.json"}, {"GET", "/api/v1/links/x/clicks"},
    };
    for (const auto& [method, path] : kPaths) {
        SCOPED_TRACE(std::string(method) + " " + path);
        Request req = apiRequest(method, path, "{}");
        // Signed in, so a 404 on the dashboard paths cannot come from a missing session.
        req.headers.emplace_back("Cookie", test::signedInCookie(42));
        Answer answer = test::dispatch(app.app(), std::move(req));
        EXPECT_EQ(answer.status, 404);
        // Plain text is the front's own "not found"; a JSON 404 would mean that an API handler had
        // answered.
        EXPECT_EQ(answer.header("Content-Type"), "text/plain");
        EXPECT_EQ(answer.body, "404 page not found");
    }
}

}  // namespace
}  // namespace quorvo
