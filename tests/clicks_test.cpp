/*
 * Follows clicks from a redirect to the stored row. Redirects, or direct calls of count and
 * countOn, add to the ClickCounter in memory; flushClicks moves those counts to the link_clicks
 * table, and the tests read them back through listClicks or plain SQL. Nothing reaches the table
 * before a flush, so a test that looks at stored counts has to flush first. Renames, deletes, a
 * failing store and concurrent threads are placed between counting and flushing to show that no
 * click is lost or written twice. The recognition of robots and the naming of days are tested
 * apart from this.
 */
#include "clicks.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/test_app.h"

namespace quorvo {
namespace {

using test::getRequest;
using test::jsonRequest;
using test::signedInCookie;
using test::TestApp;

// A TestApp with counting on (without the flushing thread: the tests flush themselves) and the
// links "a" (id-a) and "b" (id-b) of user 7.
struct CountingApp {
    TestApp app;
    CountingApp() {
        app->Clicks = std::make_shared<ClickCounter>();
        // The table has to exist before the first flush. Failures throw because the ASSERT macros
        // of GoogleTest return from the function, which a constructor does not allow.
        if (!app->DB->createClicksTable()) throw std::runtime_error("no link_clicks");
        for (const char* name : {"a", "b"}) {
            if (!app->DB->insertLink(std::string("id-") + name, "https://example.com/", name, "7"))
                throw std::runtime_error("no link");
        }
    }
    // The stored counts of user 7 as "id day clicks/bots" lines, the day left out.
    std::string stored() {
        auto counts = app->DB->listClicks("7");
        // A failed read becomes text as well, so the comparison in the test fails and shows the
        // cause.
        if (!counts) return "error: " + counts.error().text;
        std::string out;
        // The first number includes the bots: three robot clicks and no others read "3/3", not
        // "0/3". Clicks of one link on two days would give two lines.
        for (const ClickCount& c : *counts) {
            out +=
                c.Link + " " + std::to_string(c.Clicks) + "/" + std::to_string(c.BotClicks) + "\n";
        }
        return out;
    }
};

// The agent decides whether a redirect is counted as a bot's. The plain getRequest calls in these
// tests count as ordinary clicks.
Request withAgent(std::string path, std::string agent) {
    Request req = getRequest(std::move(path));
    req.headers.emplace_back("User-Agent", std::move(agent));
    return req;
}

TEST(IsBotAgent, FindsTheRobotWordsInAnyCase) {
    struct Case {
        const char* agent;
        bool bot;
    };
    // The words match anywhere in the agent, also inside a longer word: "Googlebot" is a robot
    // through "bot", while "robo" holds no complete word and "curl/8.0" none at all.
    const Case cases[] = {
        {"", false},
        {"Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0", false},
        {"curl/8.0", false},
        {"Googlebot/2.1 (+http://www.google.com/bot.html)", true},
        {"Slackbot-LinkExpanding 1.0", true},
        {"facebookexternalhit/1.1 CRAWLER", true},
        {"Baiduspider", true},
        {"WhatsApp/2.23 Preview", true},
        {"Mozilla/5.0 (compatible; Discordbot/2.0)", true},
        {"robo", false},
        // A word's first letter again just before it, a word cut off at the end, the words in
        // upper case.
        {"bbot", true},
        {"ccrawler", true},
        {"sspIDER", true},
        {"PPREVIEW", true},
        {"Mozilla/5.0 bo", false},
        {"spide", false},
        {"previe", false},
        {"b", false},
        {"crawle", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.agent);
        EXPECT_EQ(isBotAgent(c.agent), c.bot);
    }
}

TEST(UtcDay, WritesTheCalendarDay) {
    using namespace std::chrono;
    EXPECT_EQ(utcDay(system_clock::time_point{}), "1970-01-01");
    // One minute before midnight on a leap day: the time is cut down to the day it lies in, not
    // rounded to the nearest one.
    EXPECT_EQ(utcDay(sys_days{2024y / February / 29} + hours{23} + minutes{59}), "2024-02-29");
    EXPECT_EQ(utcDay(sys_days{2026y / December / 31}), "2026-12-31");
}

TEST(HandlerClickCounting, NRedirectsGiveNAfterAFlushOnBothPaths) {
    CountingApp c;
    // The slow and the quick redirects all go to "a", 5 + 7 = 12, and the 3 robot ones to "b",
    // which gives the lines "12/0" and "3/3" below.
    constexpr int kSlow = 5, kQuick = 7, kBots = 3;
    // These lookups also let a store with a lookup memory remember "a", which the quick loop
    // relies on.
    for (int i = 0; i < kSlow; ++i) {
        ASSERT_EQ(c.app->redirectToOriginal(getRequest("/a")).status, 302);
    }
    int quick = 0;
    for (int i = 0; i < kQuick; ++i) {
        // An empty answer means the name is not remembered. The request then takes the full path,
        // so each round counts exactly one click whichever path answers.
        if (auto answer = c.app->redirectRemembered(getRequest("/a"))) {
            ASSERT_EQ(answer->status, 302);
            ++quick;
        } else {
            ASSERT_EQ(c.app->redirectToOriginal(getRequest("/a")).status, 302);
        }
    }
    if (!c.app.onPostgres()) {
        EXPECT_EQ(quick, kQuick);  // the SQLite store remembers "a"
    }
    for (int i = 0; i < kBots; ++i) {
        ASSERT_EQ(c.app->redirectToOriginal(withAgent("/b", "Twitterbot/1.0")).status, 302);
    }
    // Misses and refusals are not counted.
    EXPECT_EQ(c.app->redirectToOriginal(getRequest("/missing")).status, 404);

    // The redirects have been counted in memory only, so the table is still empty.
    EXPECT_EQ(c.stored(), "");
    ASSERT_TRUE(c.app->flushClicks());
    EXPECT_EQ(c.stored(), "id-a 12/0\nid-b 3/3\n");
    // A second flush adds what came since, and nothing twice.
    ASSERT_EQ(c.app->redirectToOriginal(getRequest("/a")).status, 302);
    // The first flush writes the new click, 12 + 1 = 13. The second has nothing to write, must
    // still succeed and must leave 13 as it is.
    ASSERT_TRUE(c.app->flushClicks());
    ASSERT_TRUE(c.app->flushClicks());
    EXPECT_EQ(c.stored(), "id-a 13/0\nid-b 3/3\n");
}

TEST(HandlerClickCounting, AFlushKeepsTheLookupMemory) {
    CountingApp c;
    if (c.app.onPostgres()) GTEST_SKIP() << "the PostgreSQL store keeps no lookup memory";
    ASSERT_EQ(c.app->redirectToOriginal(getRequest("/a")).status, 302);
    // Makes sure the name is remembered before the flush; otherwise the check after it would prove
    // nothing about the flush.
    ASSERT_TRUE(c.app->redirectRemembered(getRequest("/a")));
    ASSERT_TRUE(c.app->flushClicks());
    EXPECT_TRUE(c.app->redirectRemembered(getRequest("/a")));
    // A rename still empties it, and the renamed name is found where it now points.
    ASSERT_TRUE(c.app->DB->renameLinkRow("a2", "id-a", "7"));
    EXPECT_FALSE(c.app->redirectRemembered(getRequest("/a")));
    EXPECT_EQ(c.app->redirectToOriginal(getRequest("/a")).status, 404);
}

TEST(HandlerClickCounting, AFlushOfManyLinksStoresEveryCount) {
    CountingApp c;
    constexpr int kLinks = 12000;  // more than one PostgreSQL statement takes
    std::vector<Link> links;
    for (int i = 0; i < kLinks; ++i) {
        const std::string n = std::to_string(i);
        links.push_back(Link{"many-" + n, "https://example.com/", "m" + n, "9"});
    }
    // One call may insert only a part of the links within its time limit. The size of its answer
    // says how many went in, and the next call goes on from there.
    for (std::size_t done = 0; done < links.size();) {
        auto added = c.app->DB->insertLinks(std::span<const Link>(links).subspan(done),
                                            std::chrono::milliseconds(500));
        ASSERT_TRUE(added) << added.error().text;
        done += added->size();
    }
    // Each link is clicked once, and those with an index divisible by 3 by a bot: 12000 / 3 =
    // 4000.
    for (int i = 0; i < kLinks; ++i) c.app->Clicks->count("m" + std::to_string(i), i % 3 == 0);
    ASSERT_TRUE(c.app->flushClicks());
    EXPECT_EQ(c.app.sql("SELECT count(*), sum(clicks), sum(bot_clicks) FROM link_clicks"),
              "12000|12000|4000\n");
}

TEST(HandlerClickCounting, CountsAreKeptByDay) {
    CountingApp c;
    // The last argument is the day counted from 1970-01-01, so 20000 is 2024-10-04 and 20001 the
    // day after. A fixed day keeps the expected rows independent of the date of the run.
    c.app->Clicks->countOn("a", false, 20000);
    c.app->Clicks->countOn("a", true, 20000);
    c.app->Clicks->countOn("a", false, 20001);
    ASSERT_TRUE(c.app->flushClicks());
    auto counts = c.app->DB->listClicks("7");
    ASSERT_TRUE(counts);
    EXPECT_EQ(*counts, (std::vector<ClickCount>{{"id-a", "2024-10-04", 2, 1},
                                                {"id-a", "2024-10-05", 1, 0}}));
}

TEST(HandlerClickCounting, ADayThatAFlushLetGoIsCountedAgain) {
    CountingApp c;
    c.app->Clicks->countOn("a", false, 20000);
    ASSERT_TRUE(c.app->flushClicks());
    // Nothing clicked since: this flush lets go of the thread's table of that day.
    ASSERT_TRUE(c.app->flushClicks());
    c.app->Clicks->countOn("a", false, 20000);
    // A click on another day between two on the same day makes the counter switch days and back.
    // The two later clicks on "a" join the one already stored, 1 + 2 = 3.
    c.app->Clicks->countOn("b", true, 20001);
    c.app->Clicks->countOn("a", false, 20000);
    ASSERT_TRUE(c.app->flushClicks());
    auto counts = c.app->DB->listClicks("7");
    ASSERT_TRUE(counts);
    EXPECT_EQ(*counts, (std::vector<ClickCount>{{"id-a", "2024-10-04", 3, 0},
                                                {"id-b", "2024-10-05", 1, 1}}));
}

TEST(HandlerClickCounting, NamesAFlushLetGoOfAmongOthersAreCountedAgainOnce) {
    CountingApp c;
    constexpr int kLinks = 300;
    std::vector<Link> links;
    for (int i = 0; i < kLinks; ++i) {
        const std::string n = std::to_string(i);
        links.push_back(Link{"many-" + n, "https://example.com/", "m" + n, "9"});
    }
    auto added = c.app->DB->insertLinks(links, std::chrono::seconds(5));
    ASSERT_TRUE(added);
    // Unlike the test with 12000 links there is no loop here, so the one call has to have taken
    // them all.
    ASSERT_EQ(added->size(), links.size());
    auto countAll = [&](int every) {
        for (int i = 0; i < kLinks; i += every)
            c.app->Clicks->countOn("m" + std::to_string(i), false, 20000);
    };
    countAll(1);
    ASSERT_TRUE(c.app->flushClicks());
    // Every third clicked again: the flush after lets go of the others, which sat between them.
    countAll(3);
    ASSERT_TRUE(c.app->flushClicks());
    // Now the names still held and the names let go are mixed. The 100 links of every third index
    // have been clicked in all three rounds, the other 200 in two.
    countAll(1);
    ASSERT_TRUE(c.app->flushClicks());
    EXPECT_EQ(c.app.sql("SELECT clicks, count(*) FROM link_clicks GROUP BY clicks ORDER BY clicks"),
              "2|200\n3|100\n");
    // A name entered twice after being let go could leave a count behind in memory, which the
    // table alone would not show.
    EXPECT_EQ(c.app->Clicks->pending(), 0u);
}

TEST(HandlerClickCounting, RenamesKeepCountsAndDeletesRemoveThem) {
    CountingApp c;
    c.app->Clicks->count("a", false);
    c.app->Clicks->count("b", false);
    ASSERT_TRUE(c.app->flushClicks());
    // The first count is already stored when the name changes. It stays with id-a, and the click
    // on "a2" is added to the same link, giving 2.
    ASSERT_EQ(
        c.app->updateLink(jsonRequest("PUT", R"({"id":"id-a","new_name":"a2"})", signedInCookie(7)))
            .status,
        200);
    c.app->Clicks->count("a2", false);
    // A delete by someone else removes neither the link nor its counts.
    ASSERT_EQ(
        c.app->deleteLink(jsonRequest("DELETE", R"({"id":"id-b"})", signedInCookie(8))).status,
        200);
    ASSERT_TRUE(c.app->flushClicks());
    EXPECT_EQ(c.stored(), "id-a 2/0\nid-b 1/0\n");

    ASSERT_EQ(
        c.app->deleteLink(jsonRequest("DELETE", R"({"id":"id-b"})", signedInCookie(7))).status,
        200);
    // No flush comes in between: deleting the link takes its stored counts away at once.
    EXPECT_EQ(c.stored(), "id-a 2/0\n");
    // Asks the table itself, so that a row left behind would show even if listClicks passed over
    // it.
    EXPECT_EQ(c.app.sql("SELECT count(*) FROM link_clicks WHERE link_id = 'id-b'" +
                        std::string(c.app.onPostgres() ? "::bytea" : "")),
              "0\n");
}

TEST(HandlerClickCounting, AFlushNeverWritesCountsForADeletedLink) {
    CountingApp c;
    // Both names are counted while their links exist, and "b" is deleted before the flush has to
    // find its link. The flush must still succeed and store "a".
    c.app->Clicks->count("b", false);
    c.app->Clicks->count("a", false);
    ASSERT_EQ(
        c.app->deleteLink(jsonRequest("DELETE", R"({"id":"id-b"})", signedInCookie(7))).status,
        200);
    ASSERT_TRUE(c.app->flushClicks());
    EXPECT_EQ(c.app.sql("SELECT count(*) FROM link_clicks"), "1\n");
    EXPECT_EQ(c.stored(), "id-a 1/0\n");
    EXPECT_EQ(c.app->Clicks->pending(), 0u);  // the counts of the deleted link are dropped
}

TEST(HandlerClickCounting, AFailedFlushKeepsTheCountsForTheNext) {
    CountingApp c;
    c.app->Clicks->count("a", false);
    // With its table renamed away the flush cannot write. The empty answer shows that the
    // statement itself went through.
    ASSERT_EQ(c.app.sql("ALTER TABLE link_clicks RENAME TO link_clicks_away"), "");
    EXPECT_FALSE(c.app->flushClicks());
    EXPECT_EQ(c.app->Clicks->pending(), 1u);
    ASSERT_EQ(c.app.sql("ALTER TABLE link_clicks_away RENAME TO link_clicks"), "");
    ASSERT_TRUE(c.app->flushClicks());
    // Exactly one: the failed flush neither lost the click nor wrote it before failing.
    EXPECT_EQ(c.stored(), "id-a 1/0\n");
}

TEST(HandlerClickCounting, WithCountingOffNothingIsCountedNorStored) {
    TestApp app;
    ASSERT_TRUE(app->DB->insertLink("id-a", "https://example.com/", "a", "7"));
    ASSERT_EQ(app->redirectToOriginal(getRequest("/a")).status, 302);
    // A flush without a counter has nothing to do and must report success, not failure.
    ASSERT_TRUE(app->flushClicks());
    // Looks in the catalog of the database, because a query on link_clicks itself would fail where
    // the table does not exist.
    EXPECT_EQ(
        app.sql(app.onPostgres() ? "SELECT count(*) FROM pg_tables WHERE tablename = 'link_clicks' "
                                   "AND schemaname = current_schema()"
                                 : "SELECT count(*) FROM sqlite_master WHERE name = 'link_clicks'"),
        "0\n");
}

TEST(HandlerClickCountingConcurrency, ThreadsCountingAtOnceAddUp) {
    CountingApp c;
    // Two threads count each name, 2 * 2000 = 4000, and every fourth click is a bot's, 4000 / 4 =
    // 1000.
    constexpr int kThreads = 4, kEach = 2000;
    std::vector<std::thread> threads;
    // Atomic because the flushing thread reads it while the main thread sets it.
    std::atomic<bool> stop{false};
    // A flush running all along takes the tables while the threads count.
    std::thread flusher([&] {
        while (!stop) (void)c.app->flushClicks();
    });
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop changes it while the thread may already be
        // running. The rest is captured by reference and outlives the threads, which are joined
        // below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) c.app->Clicks->count(t % 2 ? "a" : "b", i % 4 == 0);
        });
    }
    // The counting threads end first and the flusher after them, so the last flush runs alone and
    // picks up whatever came in after the flusher's final round.
    for (auto& thread : threads) thread.join();
    stop = true;
    flusher.join();
    ASSERT_TRUE(c.app->flushClicks());
    EXPECT_EQ(c.stored(), "id-a 4000/1000\nid-b 4000/1000\n");
}

}  // namespace
}  // namespace quorvo
