/*
 * Drives the dashboard, delete and rename handlers directly with built requests and compares the
 * answers with the rows left in the store. The first half covers answers by case: ownership, bad
 * payloads, store failures and a template that breaks midway. The second half covers the
 * remembered listing, which the dashboard may reuse only while the store's commit mark is the one
 * the rows were rendered at. Those tests plant recognisable rows under the current mark, so a page
 * shows whether it came from the memory or from the store. Threaded tests check that a name gets
 * one owner and that a finished rename is seen by later pages.
 */
#include "manage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "clicks.h"
#include "support/process.h"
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

// Gives each test a new app holding four links: r1 and r3 belong to user 42, r2 to user 7, and r4
// has no owner. The expected row texts in the tests below depend on this set and its order.
class HandlerManage : public ::testing::Test {
protected:
    HandlerManage() : app_(kDataTemplate) {
        seed("r1", "https://one.example", "one", "42");
        seed("r2", "https://two.example", "two", "7");
        seed("r3", "https://three.example", "three", "42");
        seed("r4", "https://anon.example", "anon", "");
    }
    // A separate void function because ASSERT_TRUE returns from the function it stands in, which a
    // constructor does not allow. A failed insert therefore ends only this call, not the fixture's
    // construction.
    void seed(const char* id, const char* url, const char* name, const char* user) {
        ASSERT_TRUE(app_->DB->insertLink(id, url, name, user));
    }
    // Gives one line per link with the columns joined by "|", such as "r1|one|42". The ordering
    // text comes from the app, because the expected texts rely on creation order whichever store
    // is in use.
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
    // The last field of each row is blank although the store holds 42 there: the listing does not
    // carry the owner, and the page takes the user from userId instead.
    EXPECT_EQ(answer.body,
              "[r1|https://one.example|one|][r3|https://three.example|three|] user=42");
    EXPECT_TRUE(answer.failures.empty());

    // A user without links still gets a page, with the range yielding nothing, rather than an
    // error or a redirect.
    Answer none = app_->dashboard(getRequest("/dashboard", signedInCookie(99)));
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, " user=99");
}

TEST_F(HandlerManage, DashboardWithoutSignInRedirectsHome) {
    // An id in the cookie is not enough to be signed in: the bare id and the id with a made-up
    // suffix are redirected just like a request without a sign-in.
    for (const char* cookie : {"", "user_id=42", "user_id=42.0000"}) {
        SCOPED_TRACE(cookie);
        Answer answer = app_->dashboard(getRequest("/dashboard", cookie));
        EXPECT_EQ(answer.status, 302);
        EXPECT_EQ(answer.header("Location"), "/");
    }
}

TEST_F(HandlerManage, DashboardStoreFailureAnswers500) {
    // With the table gone the listing query itself fails, so the 500 below comes from the store
    // and not from the sign-in check.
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
    // The first row writes "[r1" and then stops at .Nope, so neither the rest of that row nor r2
    // appears. The error is reported only through failures, not in the status or the body.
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
    // The cases share one app, and none of them may remove a row, so this text is expected after
    // each. A delete that matches nothing still answers 200 with success, so only the rows tell
    // whether something was deleted.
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

    // Member names match in any case, unknown members are ignored, and reading stops after the
    // first JSON value. So r1 is deleted while r3, named in the second value, stays.
    Answer own = app_->deleteLink(
        jsonRequest("DELETE", R"({"ID":"r1","other":[1]} {"id":"r3"})", signedInCookie(42)));
    EXPECT_EQ(own.body, R"({"id":"r1","success":true})");
    // A request without a cookie can delete r4 because that link has no owner, whereas the same
    // kind of request left r1 alone in the table above.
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
    // The cases run in order on one store, so each rowsAfter includes the earlier renames: "uno /
    // 1%" from the fifth case is still there in the last. Renaming another user's link answers 200
    // and changes nothing, even when the new name is taken. The empty text counts as a name like
    // others, so a second link cannot have it.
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

// Each round uses a new app and lets a rename and a shortening ask for the same free name at once.
// Whichever comes second must be refused.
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
        // One 200 and one 400 make 600. Two winners would give 400 and two refusals 800. The
        // answers are read only after both joins, since each thread writes its own.
        EXPECT_EQ(renamed.status + shortened.status, 600) << renamed.body << shortened.body;
        EXPECT_EQ(app.sql("SELECT count(*) FROM links WHERE short_url = '" + name + "'"), "1\n");
    }
}

// The listing memory ----------------------------------------------------------------------

// A dashboard on the compiled-in page, with rows whose texts the page escapes.
class HandlerDashboardMemory : public ::testing::Test {
protected:
    // User 7 gets the links whose number leaves 3 when divided by 4 (3, 7, up to 39), which is 10,
    // and user 42 gets the other 30. The URLs hold markup characters, quotes and a byte that is
    // not valid UTF-8, so a difference in escaping between the remembered and fresh pages would
    // show.
    void SetUp() override {
        for (int i = 0; i < 40; ++i) {
            const std::string n = std::to_string(i);
            ASSERT_TRUE(app_->DB->insertLink("id" + n, "https://ex.com/?a=1&b=<" + n + ">'\"é\xff",
                                             "name" + n, i % 4 == 3 ? "7" : "42"));
        }
        if (app_.onPostgres()) {
            (void)page(42);
            EXPECT_EQ(app_->Listings->bytes(), 0u);  // no commit mark: nothing remembered
            // Skipping in SetUp also keeps the test body from running, so the tests of this
            // fixture can rely on a commit mark being there.
            GTEST_SKIP() << "the PostgreSQL store keeps no commit mark";
        }
    }
    Answer page(int user) {
        return app_->dashboard(getRequest("/dashboard", signedInCookie(user)));
    }
    // The page as it is rendered from the whole listing, without any memory.
    std::string fresh(int user) {
        auto links = app_->DB->listLinks(std::to_string(user));
        // The returned text matches no page, so a failed listing shows up as a failed comparison
        // that carries the store's error.
        if (!links) return "listing failed: " + links.error().text;
        return htmlAnswer(app_->Router.templates(), 200, "dashboard.html",
                          dashboardData(*links, std::to_string(user), app_->ApiEnabled))
            .body;
    }
    // Whether the memory holds the user's rows at the store's commit mark now.
    bool remembered(int user) {
        // Looks only at the mark that holds now. Rows kept at an earlier mark count as not
        // remembered, and so does a store that gives no mark.
        auto mark = app_->DB->commitMark();
        return mark && app_->Listings->find(std::to_string(user), *mark) != nullptr;
    }

    TestApp app_;
};

TEST_F(HandlerDashboardMemory, RememberedPageIsByteForByteTheFreshlyRenderedOne) {
    const std::string want = fresh(42);
    Answer first = page(42);
    EXPECT_EQ(first.body, want);
    ASSERT_TRUE(remembered(42));
    Answer second = page(42);  // from the memory
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.headers, first.headers);
    EXPECT_TRUE(second.failures.empty());
    EXPECT_EQ(second.body, want);

    // Another user beside it gets their own rows, remembered or not.
    EXPECT_EQ(page(7).body, fresh(7));
    // The first view of a user renders and keeps the rows, the second can take them from the
    // memory, and both must equal the fresh page. User 99 has no links, which checks that an empty
    // listing goes the same way.
    EXPECT_EQ(page(7).body, fresh(7));
    EXPECT_EQ(page(99).body, fresh(99));
    EXPECT_EQ(page(99).body, fresh(99));
    EXPECT_EQ(page(42).body, want);
}

TEST_F(HandlerDashboardMemory, RememberedRowsGoWhereTheListingIsAndTheRestIsRenderedPerRequest) {
    (void)page(42);
    ASSERT_TRUE(remembered(42));
    const std::string noRows = htmlAnswer(app_->Router.templates(), 200, "dashboard.html",
                                          dashboardData({}, "42", app_->ApiEnabled))
                                   .body;
    // Replaces the remembered rows at the current mark. The page must then show none of the user's
    // 30 stored links, which proves that it uses the memory instead of listing again.
    app_->Listings->keep("42", *app_->DB->commitMark(), "");
    EXPECT_EQ(page(42).body, noRows);

    const std::string planted = "<tr>REMEMBERED</tr>";
    app_->Listings->keep("42", *app_->DB->commitMark(), planted);
    std::string got = page(42).body;
    const auto at = got.find(planted);
    ASSERT_NE(at, std::string::npos);
    // Cutting the planted rows out once must leave exactly the page without rows. So they went in
    // unescaped, in a single place, and nothing else on the page depends on them.
    EXPECT_EQ(got.erase(at, planted.size()), noRows);
}

// Every committed change, by the service or by anyone else on the file, makes the remembered
// rows stale: the next page is rendered from the store (a planted listing would show otherwise).
TEST_F(HandlerDashboardMemory, EveryCommitMakesTheRememberedRowsStale) {
    const std::string shell = "/usr/bin/sqlite3";
    struct Case {
        const char* change;
        std::function<void(TestApp&)> make;
    };
    const Case kCases[] = {
        {"an insert by the service",
         [](TestApp& app) { ASSERT_TRUE(app->DB->insertLink("new", "https://n.ex", "n", "42")); }},
        {"a rename on the dashboard",
         [](TestApp& app) {
             EXPECT_EQ(app->updateLink(jsonRequest("PUT", R"({"id":"id0","new_name":"renamed"})",
                                                   signedInCookie(42)))
                           .status,
                       200);
         }},
        {"a delete on the dashboard",
         [](TestApp& app) {
             EXPECT_EQ(app->deleteLink(jsonRequest("DELETE", R"({"id":"id1"})", signedInCookie(42)))
                           .status,
                       200);
         }},
        {"another connection's insert",
         [](TestApp& app) {
             EXPECT_EQ(app.sql("INSERT INTO links (id, original_url, short_url, user_id) VALUES "
                               "('other', 'https://o.ex', 'o', '42')"),
                       "");
         }},
        {"another process's update",
         [&](TestApp& app) {
             // GTEST_SKIP returns from this lambda only, so the loop below has to check for the
             // skip itself.
             if (access(shell.c_str(), X_OK) != 0) GTEST_SKIP() << "no sqlite3 command-line tool";
             test::Process tool({shell,
                                 {app.dbPath(),
                                  "UPDATE links SET original_url = 'https://elsewhere' "
                                  "WHERE id = 'id2'"},
                                 {},
                                 ""});
             // The tool must have ended before the next page is asked for, or its update might not
             // be committed yet.
             EXPECT_EQ(tool.wait(std::chrono::seconds(20)), 0) << tool.err();
         }},
        {"a click flush",
         [](TestApp& app) {
             // The counter and its table have to be there before the flush, which is the commit
             // this case is about.
             app->Clicks = std::make_shared<ClickCounter>();
             ASSERT_TRUE(app->DB->createClicksTable());
             app->Clicks->count("name0", false);
             ASSERT_TRUE(app->flushClicks());
         }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.change);
        // A new app for each change keeps the commits and renamed or deleted links of one case out
        // of the next.
        TestApp app;
        ASSERT_TRUE(app->DB->insertLink("id0", "https://zero.ex", "name0", "42"));
        ASSERT_TRUE(app->DB->insertLink("id1", "https://one.ex", "name1", "42"));
        ASSERT_TRUE(app->DB->insertLink("id2", "https://two.ex", "name2", "42"));
        (void)app->dashboard(getRequest("/dashboard", signedInCookie(42)));
        const auto mark = app->DB->commitMark();
        ASSERT_TRUE(mark);
        // Kept at the mark read just above, after the last insert, so a dashboard asked for now
        // would show the planted row. Only the change made next can turn it stale.
        app->Listings->keep("42", *mark, "<tr>PLANTED</tr>");

        c.make(app);
        if (::testing::Test::IsSkipped()) return;
        EXPECT_NE(app->DB->commitMark(), mark);
        // The expected page is built from the store after the change, so the cases need no
        // expected text of their own.
        auto links = app->DB->listLinks("42");
        ASSERT_TRUE(links);
        const std::string want = htmlAnswer(app->Router.templates(), 200, "dashboard.html",
                                            dashboardData(*links, "42", app->ApiEnabled))
                                     .body;
        EXPECT_EQ(app->dashboard(getRequest("/dashboard", signedInCookie(42))).body, want);
        // The first view has to render from the store, and this one may use the rows it kept. Both
        // must show the change.
        EXPECT_EQ(app->dashboard(getRequest("/dashboard", signedInCookie(42))).body, want);
    }
}

// Uses the fixture for its SetUp, which skips stores without a commit mark, while the app under
// test is a local one with a broken template.
TEST_F(HandlerDashboardMemory, APageThatFailsIsNotRemembered) {
    TestApp app("<ul>{{range .links}}[{{.ID}}{{.Nope}}]{{end}}</ul>");
    ASSERT_TRUE(app->DB->insertLink("r1", "https://one.example", "one", "42"));
    // The second view must fail just like the first. Had the partial rows been kept, it could have
    // come from the memory without reporting the failure.
    for (int i = 0; i < 2; ++i) {
        Answer answer = app->dashboard(getRequest("/dashboard", signedInCookie(42)));
        EXPECT_EQ(answer.body, "<ul>[r1");
        EXPECT_EQ(answer.failures.size(), 1u);
    }
    EXPECT_EQ(app->Listings->bytes(), 0u);
}

// Dashboards viewed from several threads while the same user's links are renamed: once a rename
// has answered, no dashboard begun afterwards shows the old name.
TEST(HandlerManageConcurrency, NoDashboardBegunAfterARenameShowsTheOldName) {
    TestApp app("{{range .links}}[{{.ShortURL}}]{{end}}");
    ASSERT_TRUE(app->DB->insertLink("r1", "https://one.example", "v0", "42"));
    std::atomic<int> renamed{0};  // the last version whose rename has answered
    std::atomic<bool> done{false};
    std::atomic<int> stale{0};
    std::vector<std::thread> viewers;
    for (int t = 0; t < 4; ++t) {
        viewers.emplace_back([&] {
            while (!done) {
                // Read before the request, so it is a lower limit for what the page may show. A
                // rename that finishes meanwhile only makes the page newer, which is allowed.
                const int atLeast = renamed.load();
                std::string body =
                    app->dashboard(getRequest("/dashboard", signedInCookie(42))).body;
                // Takes the number out of a body such as "[v17]": it skips "[v" and drops the
                // closing bracket, so 5 characters leave the 2 digits of 17.
                const int shown = std::stoi(body.substr(2, body.size() - 3));
                if (shown < atLeast) ++stale;
            }
        });
    }
    for (int v = 1; v <= 200; ++v) {
        Answer answer = app->updateLink(jsonRequest(
            "PUT", R"({"id":"r1","new_name":"v)" + std::to_string(v) + "\"}", signedInCookie(42)));
        ASSERT_EQ(answer.status, 200);
        // Set only after the answer has come. Setting it earlier would count pages as stale that
        // were begun while the rename was still under way.
        renamed = v;
    }
    // The viewers loop until they see this flag, so it has to be set before the joins.
    done = true;
    for (auto& viewer : viewers) viewer.join();
    EXPECT_EQ(stale.load(), 0);
}

}  // namespace
}  // namespace quorvo
