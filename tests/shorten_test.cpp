/*
 * Drives shortenURL with hand-made requests and checks both the JSON answer and the row it leaves
 * in the links table. Each test starts from its own TestApp, so row counts and names never carry
 * over between tests. Rows are read back mostly as text from app.sql, with | between columns and a
 * newline after each row, and the expected strings spell out both.
 */
#include "shorten.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "support/test_app.h"

namespace quorvo {
namespace {

using test::formPost;
using test::TestApp;

const std::regex kRandomName("[0-9a-f]{8}");
// The shape of a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// The JSON answer's "shortURL" member (the names in these tests need no escapes).
std::string shortNameOf(const Answer& answer) {
    std::smatch m;
    static const std::regex kMember(R"re(^\{"shortURL":"([^"]*)"\}$)re");
    // The whole body has to match, so an error answer or an extra member gives "", which
    // kRandomName then rejects.
    return std::regex_match(answer.body, m, kMember) ? m[1].str() : "";
}

TEST(HandlerShortenURL, WithoutCustomNameStoresUnderARandomName) {
    TestApp app;
    // A missing custom_name and an empty one must behave alike.
    for (const char* body :
         {"url=https%3A%2F%2Fexample.com%2Fa", "url=https%3A%2F%2Fexample.com%2Fa&custom_name="}) {
        SCOPED_TRACE(body);
        Answer answer = app->shortenURL(formPost(body));
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.header("Content-Type"), "application/json; charset=utf-8");
        std::string name = shortNameOf(answer);
        // Besides checking the shape, this stops the test before anything but hex digits is pasted
        // unquoted into the SQL below.
        ASSERT_TRUE(std::regex_match(name, kRandomName)) << answer.body;
        const std::string where = " FROM links WHERE short_url = '" + name + "'";
        std::string row = app.sql("SELECT id, original_url, user_id" + where);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(row, m, std::regex("(.*)\\|https://example.com/a\\|\n")))
            << row;
        EXPECT_TRUE(std::regex_match(m[1].str(), kUuid)) << m[1];
        // A name cut from the row's own id would equal its first eight digits.
        EXPECT_NE(m[1].str().substr(0, 8), name)
            << "the name and the row id come from separate UUIDs";
        // SQLite keeps a type with each value: the empty owner is text, not a blob. PostgreSQL's
        // column has the one type bytea.
        if (!app.onPostgres()) {
            EXPECT_EQ(app.sql("SELECT typeof(user_id)" + where), "text\n");
        }
    }
}

TEST(HandlerShortenURL, StoresFieldsExactlyAsReceived) {
    struct Case {
        const char* body;
        const char* name;
        const char* url;
    };
    // Fields are form-decoded exactly once and not trimmed: a%2520b becomes a%20b and stays so,
    // and two spaces are a name, not an empty one. The first of two url fields wins, and a missing
    // url is stored as an empty string.
    const Case cases[] = {
        {"url=x&custom_name=%20%20", "  ", "x"},
        {"url=x&custom_name=my+link", "my link", "x"},
        {"url=x&custom_name=a%2520b", "a%20b", "x"},
        {"url=x&custom_name=a%2Fb", "a/b", "x"},
        {"url=x&custom_name=login", "login", "x"},
        {"url=%20not%20a%20url%20&custom_name=spaces", "spaces", " not a url "},
        {"url=first&url=second&custom_name=twice", "twice", "first"},
        {"custom_name=nourl", "nourl", ""},
    };
    TestApp app;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        Answer answer = app->shortenURL(formPost(c.body));
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(shortNameOf(answer), c.name);
        auto stored = app->DB->findOriginalURL(c.name);
        // Both levels of the result must hold a value before **stored can be read.
        ASSERT_TRUE(stored && *stored);
        EXPECT_EQ(**stored, c.url);
    }
}

// The second request differs in url and in owner, so overwriting either column would show in the
// one row left.
TEST(HandlerShortenURL, TakenNameAnswers400AndStoresNothing) {
    TestApp app;
    ASSERT_EQ(app->shortenURL(formPost("url=a&custom_name=taken")).status, 200);
    Answer again = app->shortenURL(formPost("url=b&custom_name=taken", test::signedInCookie(7)));
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.body, R"({"error":"Short URL already exists"})");
    EXPECT_EQ(app.sql("SELECT original_url, user_id FROM links"), "a|\n");
}

TEST(HandlerShortenURL, OwnerIsTheSignedInUserOrNobody) {
    TestApp app;
    ASSERT_EQ(app->shortenURL(formPost("url=a&custom_name=mine", test::signedInCookie(42))).status,
              200);
    ASSERT_EQ(app->shortenURL(formPost("url=b&custom_name=anon")).status, 200);
    // This cookie names user 42 but does not come from signedInCookie; the link is still stored,
    // with no owner.
    ASSERT_EQ(app->shortenURL(formPost("url=c&custom_name=forged", "user_id=42.00")).status, 200);
    EXPECT_EQ(app.sql(std::string("SELECT short_url, user_id FROM links ORDER BY ") +
                      app.creationOrder()),
              "mine|42\nanon|\nforged|\n");
}

TEST(HandlerShortenURL, FieldsOutsideTheBodyAreIgnored) {
    TestApp app;
    // Here the fields sit in the query of a request with an empty form body, and below in a JSON
    // body. Both must act as if no field was sent: a random name and an empty url, hence the count
    // of 2.
    Request query = formPost("");
    query.target = "/?url=q&custom_name=q";
    query.hasQuery = true;
    query.rawQuery = "url=q&custom_name=q";
    Request json = test::jsonRequest("POST", R"({"url":"j","custom_name":"j"})");
    for (Request* req : {&query, &json}) {
        Answer answer = app->shortenURL(*req);
        EXPECT_EQ(answer.status, 200);
        EXPECT_TRUE(std::regex_match(shortNameOf(answer), kRandomName)) << answer.body;
    }
    EXPECT_EQ(app.sql("SELECT count(*) FROM links WHERE original_url = ''"), "2\n");
}

TEST(HandlerShortenURL, OtherStoreFailuresAnswer500WithTheirText) {
    TestApp app;
    // With the table gone the insert fails for a reason other than a taken name, which must not be
    // reported as a 400.
    ASSERT_EQ(app.sql("DROP TABLE links"), "");
    Answer answer = app->shortenURL(formPost("url=a"));
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, app.onPostgres() ? R"({"error":"relation \"links\" does not exist"})"
                                            : R"({"error":"no such table: links"})");
}

TEST(HandlerShortenURLConcurrency, TwoRequestsForOneNameGiveOne200AndOne400) {
    for (int round = 0; round < 20; ++round) {
        // A fresh store each round keeps the final count at 1; repeating the race gives the two
        // requests more chances to overlap.
        TestApp app;
        Answer first, second;
        std::string name = "race" + std::to_string(round);
        std::thread a([&] { first = app->shortenURL(formPost("url=a&custom_name=" + name)); });
        std::thread b([&] { second = app->shortenURL(formPost("url=b&custom_name=" + name)); });
        // Both threads write through references to first and second, so the answers may be read
        // only after the joins.
        a.join();
        b.join();
        // Either request may win, and 200 + 400 is 600 in both orders.
        EXPECT_EQ(first.status + second.status, 600) << first.body << second.body;
        const Answer& loser = first.status == 400 ? first : second;
        EXPECT_EQ(loser.body, R"({"error":"Short URL already exists"})");
        EXPECT_EQ(app.sql("SELECT count(*) FROM links"), "1\n");
    }
}

}  // namespace
}  // namespace quorvo
