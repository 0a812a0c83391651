#include "manage.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/test_app.h"

namespace quorvo {
namespace {

using test::getRequest;
using test::jsonRequest;
using test::signedInCookie;
using test::TestApp;

// A dashboard template that shows the data the handler hands over, field by field.
constexpr const char* kDataTemplate =
    "{{range .links}}[{{.ID}}|{{.OriginalURL}}|{{.ShortURL}}|{{.UserID}}]{{end}} user={{.userId}}";

class HandlerManage : public ::testing::Test {
protected:
    HandlerManage() : app_(kDataTemplate) {
        seed("r1", "https://one.example", "one", "42");
        seed("r2", "https://two.example", "two", "7");
        seed("r3", "https://three.example", "three", "42");
        seed("r4", "https://anon.example", "anon", "");
    }
    void seed(const char* id, const char* url, const char* name, const char* user) {
        ASSERT_TRUE(app_->DB->insertLink(id, url, name, user));
    }
    std::string rows() {
        return app_.sql(std::string("SELECT id, short_url, user_id FROM links ORDER BY ") +
                        app_.creationOrder());
    }

    TestApp app_;
};

TEST_F(HandlerManage, DashboardListsTheUsersLinksInCreationOrder) {
    Answer answer = app_->dashboard(getRequest("/dashboard", signedInCookie(42)));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(answer.body,
              "[r1|https://one.example|one|][r3|https://three.example|three|] user=42");
    EXPECT_TRUE(answer.failures.empty());

    Answer none = app_->dashboard(getRequest("/dashboard", signedInCookie(99)));
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, " user=99");
}

TEST_F(HandlerManage, DashboardWithoutSignInRedirectsHome) {
    for (const char* cookie : {"", "user_id=42", "user_id=42.0000"}) {
        SCOPED_TRACE(cookie);
        Answer answer = app_->dashboard(getRequest("/dashboard", cookie));
        EXPECT_EQ(answer.status, 302);
        EXPECT_EQ(answer.header("Location"), "/");
    }
}

TEST_F(HandlerManage, DashboardStoreFailureAnswers500) {
    ASSERT_EQ(app_.sql("DROP TABLE links"), "");
    Answer answer = app_->dashboard(getRequest("/dashboard", signedInCookie(42)));
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, app_.onPostgres()
                               ? R"({"error":"relation \"links\" does not exist","success":false})"
                               : R"({"error":"no such table: links","success":false})");
}

TEST(HandlerManagePage, PageFailureInsideTheListingKeepsWhatWasWrittenAndAnswers200) {
    TestApp app("<ul>{{range .links}}[{{.ID}}{{.Nope}}]{{end}}</ul>");
    ASSERT_TRUE(app->DB->insertLink("r1", "https://one.example", "one", "42"));
    ASSERT_TRUE(app->DB->insertLink("r2", "https://two.example", "two", "42"));
    Answer answer = app->dashboard(getRequest("/dashboard", signedInCookie(42)));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "<ul>[r1");
    EXPECT_EQ(answer.failures,
              (std::vector<std::string>{"template: dashboard.html:1: no field \"Nope\" in the "
                                        "current element"}));
}

TEST_F(HandlerManage, DeleteAnswersByItsTable) {
    struct Case {
        const char* what;
        const char* body;
        std::string cookie;
        int status;
        const char* answer;
    };
    const std::string all = "r1|one|42\nr2|two|7\nr3|three|42\nr4|anon|\n";
    const Case cases[] = {
        {"another user's link stays", R"({"id":"r2"})", signedInCookie(42), 200,
         R"({"id":"r2","success":true})"},
        {"an unknown id", R"({"id":"nope"})", signedInCookie(42), 200,
         R"({"id":"nope","success":true})"},
        {"empty object", "{}", signedInCookie(42), 200, R"({"id":"","success":true})"},
        {"null", "null", signedInCookie(42), 200, R"({"id":"","success":true})"},
        {"empty body", "", signedInCookie(42), 400, R"({"error":"Invalid request payload"})"},
        {"not json", "id=r1", signedInCookie(42), 400, R"({"error":"Invalid request payload"})"},
        {"number id", R"({"id":1})", signedInCookie(42), 400,
         R"({"error":"Invalid request payload"})"},
        {"signed-out cannot reach a user's link", R"({"id":"r1"})", "", 200,
         R"({"id":"r1","success":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Answer answer = app_->deleteLink(jsonRequest("DELETE", c.body, c.cookie));
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.answer);
        EXPECT_EQ(rows(), all);
    }

    Answer own = app_->deleteLink(
        jsonRequest("DELETE", R"({"ID":"r1","other":[1]} {"id":"r3"})", signedInCookie(42)));
    EXPECT_EQ(own.body, R"({"id":"r1","success":true})");
    Answer anon = app_->deleteLink(jsonRequest("DELETE", R"({"id":"r4"})"));
    EXPECT_EQ(anon.status, 200);
    EXPECT_EQ(rows(), "r2|two|7\nr3|three|42\n");
}

TEST_F(HandlerManage, RenameAnswersByItsTable) {
    struct Case {
        const char* what;
        const char* body;
        int status;
        const char* answer;
        const char* rowsAfter;
    };
    const Case cases[] = {
        {"to its own name", R"({"id":"r1","new_name":"one"})", 200, R"({"success":true})",
         "r1|one|42\nr2|two|7\nr3|three|42\nr4|anon|\n"},
        {"to another user's name", R"({"id":"r1","new_name":"two"})", 400,
         R"({"error":"Short URL already exists"})", "r1|one|42\nr2|two|7\nr3|three|42\nr4|anon|\n"},
        {"another user's link, even to a taken name", R"({"id":"r2","new_name":"three"})", 200,
         R"({"success":true})", "r1|one|42\nr2|two|7\nr3|three|42\nr4|anon|\n"},
        {"bad payload", R"({"id":"r1","new_name":false})", 400,
         R"({"error":"Invalid request payload"})", "r1|one|42\nr2|two|7\nr3|three|42\nr4|anon|\n"},
        {"case-insensitive members", R"({"Id":"r1","New_Name":"uno / 1%"})", 200,
         R"({"success":true})", "r1|uno / 1%|42\nr2|two|7\nr3|three|42\nr4|anon|\n"},
        {"to the empty text", R"({"id":"r3","new_name":""})", 200, R"({"success":true})",
         "r1|uno / 1%|42\nr2|two|7\nr3||42\nr4|anon|\n"},
        {"a second link to the empty text", R"({"id":"r1","new_name":""})", 400,
         R"({"error":"Short URL already exists"})", "r1|uno / 1%|42\nr2|two|7\nr3||42\nr4|anon|\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Answer answer = app_->updateLink(jsonRequest("PUT", c.body, signedInCookie(42)));
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.answer);
        EXPECT_EQ(rows(), c.rowsAfter);
    }
}

TEST_F(HandlerManage, RenameStoreFailureAnswers500) {
    ASSERT_EQ(app_.sql("DROP TABLE links"), "");
    Answer answer =
        app_->updateLink(jsonRequest("PUT", R"({"id":"r1","new_name":"x"})", signedInCookie(42)));
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, app_.onPostgres()
                               ? R"({"error":"relation \"links\" does not exist","success":false})"
                               : R"({"error":"no such table: links","success":false})");
}

TEST(HandlerManageConcurrency, RenameRacingAShorteningForOneNameLetsExactlyOneWin) {
    for (int round = 0; round < 20; ++round) {
        TestApp app(kDataTemplate);
        ASSERT_TRUE(app->DB->insertLink("r1", "https://one.example", "one", "42"));
        std::string name = "wanted" + std::to_string(round);
        Answer renamed, shortened;
        std::thread a([&] {
            renamed = app->updateLink(jsonRequest(
                "PUT", R"({"id":"r1","new_name":")" + name + "\"}", signedInCookie(42)));
        });
        std::thread b(
            [&] { shortened = app->shortenURL(test::formPost("url=x&custom_name=" + name)); });
        a.join();
        b.join();
        EXPECT_EQ(renamed.status + shortened.status, 600) << renamed.body << shortened.body;
        EXPECT_EQ(app.sql("SELECT count(*) FROM links WHERE short_url = '" + name + "'"), "1\n");
    }
}

}  // namespace
}  // namespace quorvo
