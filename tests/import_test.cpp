/*
 * Feeds CSV text to importLinks and compares three results: the counts of added and refused rows,
 * the report with its line for each refused row, and what the store holds afterwards. A header
 * that cannot be used fails the whole call, whereas a bad row is reported and the import goes on.
 * The rows' owner comes from the user_id column unless the caller passes one. runImport does the
 * same for a file named on the command line and turns the outcome into an exit status.
 */
#include "import.h"

#include <gtest/gtest.h>

#include <fstream>

#include "insights.h"
#include "support/scoped_env.h"
#include "support/test_app.h"

namespace quorvo {
namespace {

using test::getRequest;
using test::signedInCookie;
using test::TestApp;

using namespace std::string_literals;

// The links of a user as the store lists them, ids left out.
std::vector<Link> withoutIds(std::vector<Link> links) {
    // The parameter is a copy, so the caller's list keeps its IDs. They are blanked because an
    // import draws new ones, which would make equal links compare as different.
    for (Link& l : links) l.ID.clear();
    return links;
}

TEST(HandlerImportLinks, ExportThenImportIntoAFreshStoreKeepsEveryByte) {
    TestApp from;
    // Each pair is a name and a URL that CSV quoting could damage. The s suffix on the last one
    // keeps the zero byte and the b after it; a plain literal would end at the zero.
    const std::vector<std::pair<std::string, std::string>> links = {
        {"plain", "https://example.com/"},
        {"comma,name", "https://example.com/?a=1,2"},
        {"\"quoted\"", "https://example.com/say \"hi\""},
        {"crlf\r\nname", "https://example.com/a\r\nb\nc\rd"},
        {"bytes\xff\xfe", "https://example.com/\xc3\x28\x80"},
        {"", ""},
        {"nul", "https://example.com/a\0b"s},
    };
    // These ids have 4 characters, so the length of 36 checked at the end tells a new id from one
    // carried over.
    for (std::size_t i = 0; i < links.size(); ++i) {
        ASSERT_TRUE(
            from->DB->insertLink("id-" + std::to_string(i), links[i].second, links[i].first, "7"));
    }
    Answer csv = from->exportLinks(getRequest("/dashboard/export.csv", signedInCookie(7)));
    ASSERT_EQ(csv.status, 200);

    TestApp to;
    std::string report;
    // No owner is passed, so the exported user_id column decides, and the links turn up under user
    // 7 again.
    auto summary = importLinks(*to->DB, to->Policy, csv.body, nullptr, report);
    ASSERT_TRUE(summary) << summary.error().text;
    EXPECT_EQ(report, "");
    EXPECT_EQ(summary->added, links.size());
    EXPECT_EQ(summary->refused, 0u);

    auto before = from->DB->listLinks("7");
    auto after = to->DB->listLinks("7");
    ASSERT_TRUE(before && after);
    EXPECT_EQ(withoutIds(*after), withoutIds(*before));
    // New ids for every row.
    for (const Link& l : *after) EXPECT_EQ(l.ID.size(), 36u);
}

TEST(HandlerImportLinks, ReportsEachRefusedRowByLineAndNeverReplacesALink) {
    TestApp app;
    // Belongs to user 1 while the rows below name user 5: a name is taken no matter whose it is.
    ASSERT_TRUE(app->DB->insertLink("id-x", "https://example.com/kept", "taken", "1"));
    // Turns on both the URL check and the reserved names, which are off in a default policy. The
    // ftp and dashboard rows are refused because of it.
    app->Policy.schemes = {"http", "https"};
    // Columns are found by their header names, so their order is free and extra ones are ignored.
    // Lines are counted in the text, with the header as the first. The blank line counts as a line
    // but is neither added nor refused, and the quoted CR LF makes one row cover two lines.
    const std::string csv =
        "url,extra,short_name,user_id\n"           // 1
        "https://example.com/ok,x,ok,5\n"          // 2
        "https://example.com/new,x,taken,5\n"      // 3
        "ftp://example.com/,x,ftp,5\n"             // 4
        "https://example.com/,x,dashboard,5\n"     // 5
        "https://example.com/,x\n"                 // 6
        "https://example.com/\"bad,x,bad,5\n"      // 7
        "https://example.com/two,x,ok,5\n"         // 8
        "\n"                                       // 9
        "https://example.com/ml,\"x\r\ny\",ml,\n"  // 10-11
        "https://example.com/last,x,last,5\r\n";   // 12
    std::string report;
    auto summary = importLinks(*app->DB, app->Policy, csv, nullptr, report);
    ASSERT_TRUE(summary) << summary.error().text;
    EXPECT_EQ(report,
              "line 3: Short URL already exists\n"
              "line 4: Invalid URL\n"
              "line 5: Short URL is reserved\n"
              "line 6: malformed row: 2 fields where the header has 4\n"
              "line 7: malformed row: a quote inside an unquoted field\n"
              "line 8: Short URL already exists\n");
    // The rows ok, ml and last.
    EXPECT_EQ(summary->added, 3u);
    EXPECT_EQ(summary->refused, 6u);
    EXPECT_EQ(*app->DB->findOriginalURL("taken"), "https://example.com/kept");
    EXPECT_EQ(*app->DB->findOriginalURL("ok"), "https://example.com/ok");
    EXPECT_EQ(*app->DB->findOriginalURL("ml"), "https://example.com/ml");
    EXPECT_EQ(*app->DB->findOriginalURL("last"), "https://example.com/last");
    auto owned = app->DB->listLinks("5");
    ASSERT_TRUE(owned);
    // Two and not three, because the ml row has an empty user_id and so does not belong to user 5.
    EXPECT_EQ(owned->size(), 2u);
}

// The option wins over the column: one row names user 5 and the other nobody, yet both end up with
// user 42.
TEST(HandlerImportLinks, TheUserOptionOwnsEveryRow) {
    TestApp app;
    const std::string user = "42";
    std::string report;
    auto summary =
        importLinks(*app->DB, app->Policy,
                    "short_name,url,user_id\na,https://a/,5\nb,https://b/,\n", &user, report);
    ASSERT_TRUE(summary);
    auto owned = app->DB->listLinks("42");
    ASSERT_TRUE(owned);
    EXPECT_EQ(owned->size(), 2u);
}

TEST(HandlerImportLinks, ManyRowsGoInSeveralTransactions) {
    TestApp app;
    std::string csv = "short_name,url\n";
    constexpr int kRows = 1234;
    for (int i = 0; i < kRows; ++i) csv += "n" + std::to_string(i) + ",https://example.com/\n";
    // Repeats a name added many rows before. The header is the first line and n0 the second, so
    // n1233 is on 1235 and this row on 1236, which is kRows + 2.
    csv += "n7,https://example.com/again\n";
    std::string report;
    auto summary = importLinks(*app->DB, app->Policy, csv, nullptr, report);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->added, static_cast<std::size_t>(kRows));
    EXPECT_EQ(report, "line " + std::to_string(kRows + 2) + ": Short URL already exists\n");
    // Counts in the store itself, so rows that were counted as added but not kept would show.
    EXPECT_EQ(app.sql("SELECT count(*) FROM links"), std::to_string(kRows) + "\n");
}

TEST(HandlerImportLinks, AHeaderWithoutTheColumnsFails) {
    TestApp app;
    struct Case {
        const char* csv;
        const char* why;
    };
    // In the last case the open quote takes in the line break and everything after it, so the
    // header never ends and no column can be looked up.
    const Case kCases[] = {
        {"", "the file is empty"},
        {"name,url\nx,y\n", "the header has no column short_name"},
        {"short_name,link\n", "the header has no column url"},
        {"\"short_name,url\n", "the header does not read: a quoted field is never closed"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.csv);
        std::string report;
        auto summary = importLinks(*app->DB, app->Policy, c.csv, nullptr, report);
        ASSERT_FALSE(summary);
        EXPECT_EQ(summary.error().text, c.why);
    }
}

TEST(RunImport, GivesTheExitStatusOfEachOutcome) {
    TestApp app;
    const std::string csv = app.dir().file("links.csv");
    // The second row repeats the first name, so even the first run refuses a row. The unnamed
    // stream closes at the end of this statement, which puts the text on disk before runImport
    // opens the file.
    std::ofstream(csv) << "short_name,url\na,https://example.com/\na,https://example.com/\n";
    test::ScopedEnv db("DB_PATH", app.dbPath().c_str());
    const std::string missing = app.dir().file("missing.csv");
    struct Case {
        std::vector<std::string_view> args;
        int status;
    };
    // 0 means the file was imported, even if every row was refused, as in the run for user 9 where
    // the name is already taken. 1 means the file could not be read, and 2 means wrong arguments:
    // none, an unknown option or a second path.
    const Case kCases[] = {
        {{csv}, 0}, {{csv, "--user", "9"}, 0}, {{missing}, 1},
        {{}, 2},    {{csv, "--bogus"}, 2},     {{csv, csv}, 2},
    };
    for (const Case& c : kCases) {
        // back() of an empty vector is undefined, so the case without arguments needs its own
        // label.
        SCOPED_TRACE(c.args.empty() ? "" : c.args.back());
        EXPECT_EQ(runImport(c.args), c.status);
    }
    EXPECT_EQ(*app->DB->findOriginalURL("a"), "https://example.com/");
    EXPECT_EQ(app.sql("SELECT count(*) FROM links"), "1\n");
}

}  // namespace
}  // namespace quorvo
