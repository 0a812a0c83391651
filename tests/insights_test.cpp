/*
 * Checks the statistics page, the CSV export and the JSON answer with one link's clicks. Clicks
 * are counted in a ClickCounter and written to the store by a flush, so the tests that read them
 * create the table, count, flush and only then ask for an answer. Requests are signed in as user
 * 7, and a link of user 8 is stored beside that user's links to show that it stays out. The router
 * tests cover something else: whether the two pages exist at all, which depends on the settings in
 * place when SetupRoutes runs.
 */
#include "insights.h"

#include <gtest/gtest.h>

#include "support/test_app.h"

namespace quorvo {
namespace {

using test::getRequest;
using test::signedInCookie;
using test::TestApp;

// Awkward bytes a link may hold: commas, quotes, CR LF, markup, invalid UTF-8.
const std::string kAwkwardURL = "https://example.com/?a=1,2&b=\"x\"\r\nc\xff\xfe<i>";
// Has to come through three encodings: HTML escaping on the page, percent escapes in the QR link
// and quoting in the CSV.
const std::string kAwkwardName = "my \"link\",\r\n<b>";

// Goes through the router instead of calling a handler, since only there can a missing route be
// seen. The result holds a job if a route matched, and otherwise the finished answer.
Dispatch dispatchGet(App& app, const char* target, std::string cookie = "") {
    Request req;
    req.method = "GET";
    req.target = target;
    req.headers.emplace_back("Host", "quorvo.test");
    if (!cookie.empty()) req.headers.emplace_back("Cookie", std::move(cookie));
    return app.Router.dispatch(req);
}

TEST(InsightRoutes, AnswerNotFoundWhileTheirSettingIsOff) {
    TestApp app;
    app->SetupRoutes();
    for (const char* target : {"/dashboard/stats", "/dashboard/export.csv"}) {
        SCOPED_TRACE(target);
        // The visitor is signed in, so the 404 cannot be a matter of identity.
        Dispatch d = dispatchGet(app.app(), target, signedInCookie(7));
        EXPECT_FALSE(d.job);
        EXPECT_EQ(d.answer.status, 404);
        EXPECT_EQ(d.answer.body, "404 page not found");
    }
}

TEST(InsightRoutes, ExistWhenTheirSettingIsOn) {
    TestApp app;
    // Both settings are in place before SetupRoutes adds the routes.
    app->Clicks = std::make_shared<ClickCounter>();
    app->ExportLinks = true;
    app->SetupRoutes();
    for (const char* target : {"/dashboard/stats", "/dashboard/export.csv"}) {
        SCOPED_TRACE(target);
        // The job is looked for but not run, which is why no clicks table is needed.
        EXPECT_TRUE(dispatchGet(app.app(), target, signedInCookie(7)).job);
    }
}

TEST(HandlerStatsPage, SignedOutVisitorsGoHome) {
    TestApp app;
    app->Clicks = std::make_shared<ClickCounter>();
    // With the table present, the redirect cannot be the result of a failed query.
    ASSERT_TRUE(app->DB->createClicksTable());
    Answer answer = app->clickStats(getRequest("/dashboard/stats"));
    EXPECT_EQ(answer.status, 302);
    EXPECT_EQ(answer.header("Location"), "/");
}

TEST(HandlerStatsPage, ShowsTotalsAChartAndItsTextAndTheQrLink) {
    TestApp app;
    app->Clicks = std::make_shared<ClickCounter>();
    ASSERT_TRUE(app->DB->createClicksTable());
    ASSERT_TRUE(app->DB->insertLink("id-1", kAwkwardURL, kAwkwardName, "7"));
    ASSERT_TRUE(app->DB->insertLink("id-2", "https://example.com/quiet", "quiet", "7"));
    ASSERT_TRUE(app->DB->insertLink("id-3", "https://example.com/other", "other", "8"));
    // Three clicks by people and one by a robot, marked by true, make a total of 4 with 1 by
    // robots: the total includes the robots.
    for (int i = 0; i < 3; ++i) app->Clicks->count(kAwkwardName, false);
    app->Clicks->count(kAwkwardName, true);
    app->Clicks->count("other", false);
    // The page reads its numbers from the store, so the counts have to be written there first.
    ASSERT_TRUE(app->flushClicks());

    Answer answer = app->clickStats(getRequest("/dashboard/stats", signedInCookie(7)));
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Content-Type"), "text/html; charset=utf-8");
    const std::string& page = answer.body;
    // The chart goes by UTC days, so a local date could miss its label.
    const std::string today = utcDay(std::chrono::system_clock::now());
    // The name appears in two forms. In the label its quotes become &#34; and its brackets &lt;
    // and &gt;, with CR LF left alone; in the QR path the space becomes %20 and CR LF %0D%0A. The
    // last entry shows that a link without clicks gets a chart too.
    for (const std::string& part : {
             std::string("<td class=\"px-4 py-2 text-right clicks\">4</td>"),
             std::string("<td class=\"px-4 py-2 text-right text-gray-500 bot-clicks\">1</td>"),
             std::string("aria-label=\"Clicks of /my &#34;link&#34;,\r\n&lt;b&gt; in the last 30 "
                         "days: 4 clicks (1 by robots)\""),
             "<title>" + today + ": 4 clicks (1 by robots)</title>",
             "<tr><td>" + today + "</td><td>4</td><td>1</td></tr>",
             std::string("href=\"/qr/my%20%22link%22%2C%0D%0A%3Cb%3E\""),
             std::string("aria-label=\"Clicks of /quiet in the last 30 days: 0 clicks (0 by "
                         "robots)\""),
         }) {
        SCOPED_TRACE(part);
        EXPECT_NE(page.find(part), std::string::npos);
    }
    EXPECT_EQ(page.find("other"), std::string::npos) << "another user's link";
    // The name holds this tag, so finding it raw would mean that it was written without escaping.
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    // The tallest day reaches the top; 30 days per link, two links.
    EXPECT_NE(page.find("y=\"0\" width=\"8\" height=\"48\""), std::string::npos);
    // A robots bar is drawn for each day even at zero, so the quiet link adds its 30 as well.
    std::size_t bars = 0;
    for (auto at = page.find("class=\"bar-robots\""); at != std::string::npos;
         at = page.find("class=\"bar-robots\"", at + 1)) {
        ++bars;
    }
    EXPECT_EQ(bars, 60u);
}

TEST(HandlerExportLinks, SignedOutVisitorsGoHome) {
    TestApp app;
    Answer answer = app->exportLinks(getRequest("/dashboard/export.csv"));
    EXPECT_EQ(answer.status, 302);
    EXPECT_EQ(answer.header("Location"), "/");
}

TEST(HandlerExportLinks, GivesTheUsersLinksInCreationOrderAsCsv) {
    TestApp app;
    // id-2 goes in before id-1 and must come out first, so sorting by id would fail.
    ASSERT_TRUE(app->DB->insertLink("id-2", kAwkwardURL, kAwkwardName, "7"));
    ASSERT_TRUE(app->DB->insertLink("id-1", "https://example.com/plain", "plain", "7"));
    ASSERT_TRUE(app->DB->insertLink("id-3", "https://example.com/other", "other", "8"));
    Answer answer = app->exportLinks(getRequest("/dashboard/export.csv", signedInCookie(7)));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(answer.header("Content-Disposition"), "attachment; filename=\"links.csv\"");
    // A field with a comma, a quote or a line break is quoted and its own quotes are doubled,
    // while the bytes \xff\xfe pass through unchanged. Each row, the last included, ends in CR LF.
    EXPECT_EQ(
        answer.body,
        "id,short_name,url,user_id\r\n"
        "id-2,\"my \"\"link\"\",\r\n<b>\",\"https://example.com/?a=1,2&b=\"\"x\"\"\r\nc\xff\xfe"
        "<i>\",7\r\n"
        "id-1,plain,https://example.com/plain,7\r\n");
}

TEST(HandlerExportLinks, AddsEachLinksClicksWhenCounted) {
    TestApp app;
    app->Clicks = std::make_shared<ClickCounter>();
    ASSERT_TRUE(app->DB->createClicksTable());
    ASSERT_TRUE(app->DB->insertLink("id-1", "https://example.com/a", "a", "7"));
    ASSERT_TRUE(app->DB->insertLink("id-2", "https://example.com/b", "b", "7"));
    // One click by a person and one by a robot on two different days add up to 2 in the clicks
    // column. Link b has none and gets 0, not an empty field.
    app->Clicks->countOn("a", false, 20000);
    app->Clicks->countOn("a", true, 20001);
    ASSERT_TRUE(app->flushClicks());
    Answer answer = app->exportLinks(getRequest("/dashboard/export.csv", signedInCookie(7)));
    EXPECT_EQ(answer.body,
              "id,short_name,url,user_id,clicks\r\n"
              "id-1,a,https://example.com/a,7,2\r\n"
              "id-2,b,https://example.com/b,7,0\r\n");
}

TEST(HandlerLinkClicksAnswer, GivesTheOwnersCountsByDay) {
    TestApp app;
    ASSERT_TRUE(app->DB->createClicksTable());
    ASSERT_TRUE(app->DB->insertLink("id-1", "https://example.com/a", "a", "7"));
    ASSERT_TRUE(app->DB->insertLink("id-2", "https://example.com/b", "b", "7"));
    // A counter of its own is enough, because linkClicksAnswer is given only the store and reads
    // what was flushed into it.
    ClickCounter counter;
    // Days are numbered from 1970-01-01, which makes 20000 the day 2024-10-04. The later day is
    // counted first, so the rising order in the answer does not come from the order of counting.
    counter.countOn("a", false, 20001);
    counter.countOn("a", true, 20000);
    counter.countOn("a", false, 20000);
    ASSERT_TRUE(counter.flush(*app->DB));

    struct Case {
        const char* owner;
        const char* id;
        int status;
        const char* body;
    };
    // Day 20000 has one click of each kind and so reads 2 with 1 by robots. A link of another
    // user, a missing owner and an unknown id all get the same 404, so the answer does not reveal
    // that an id exists.
    const Case kCases[] = {
        {"7", "id-1", 200,
         R"({"bot_clicks":1,"clicks":3,"days":[{"bot_clicks":1,"clicks":2,"day":"2024-10-04"},)"
         R"({"bot_clicks":0,"clicks":1,"day":"2024-10-05"}],"id":"id-1"})"},
        {"7", "id-2", 200, R"({"bot_clicks":0,"clicks":0,"days":[],"id":"id-2"})"},
        {"8", "id-1", 404, R"({"error":"Link not found"})"},
        {"", "id-1", 404, R"({"error":"Link not found"})"},
        {"7", "id-9", 404, R"({"error":"Link not found"})"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.owner) + " " + c.id);
        Answer answer = linkClicksAnswer(*app->DB, c.owner, c.id);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(answer.body, c.body);
    }
}

}  // namespace
}  // namespace quorvo
