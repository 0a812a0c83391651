// The built service with QUORVO_CLICKS=1: redirects are counted in memory and reach the table
// link_clicks within a few seconds, and instances sharing one PostgreSQL schema add their counts.

#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "e2e/service.h"
#include "store.h"
#include "support/pg_schema.h"

namespace quorvo::test {
namespace {

// The default agent counts as an ordinary click; tests pass another one to be counted as a bot.
std::string get(int port, const std::string& target, const std::string& agent = "curl/8") {
    return rawExchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " +
                                 agent + "\r\nConnection: close\r\n\r\n");
}

std::string shorten(int port, const std::string& name) {
    const std::string body = "url=https%3A%2F%2Fexample.com%2F&custom_name=" + name;
    return rawExchange(port,
                       "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body);
}

// The stored counts of the links without an owner, as "clicks|bots" lines.
std::string storedCounts(const std::string& dataSource) {
    // Each call opens the database itself, so it sees only what the service has written there, not
    // counts still in its memory. A failure is returned as text: it never equals the expected
    // counts, so polling goes on and the last error appears in the test's output.
    auto db = openDatabase(dataSource);
    if (!db) return db.error().text;
    auto counts = (*db)->listClicks("");
    if (!counts) return counts.error().text;
    std::string out;
    for (const ClickCount& c : *counts) {
        out += std::to_string(c.Clicks) + "|" + std::to_string(c.BotClicks) + "\n";
    }
    return out;
}

// Polls `read` until it gives `want` or ten seconds have passed (the flush comes every two);
// gives what it read last.
template <typename Read>
std::string eventually(const std::string& want, Read read) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string got = read();
    // The first read comes before any look at the clock, so a result that is already right returns
    // without a sleep. On running out of time the last value is returned, and the caller's
    // comparison reports it.
    while (got != want && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        got = read();
    }
    return got;
}

TEST(ClickCountsService, RedirectsReachTheTableWithinSeconds) {
    TempDir dir;
    const int port = freePort();
    Service service(dir, {{"DB_PATH", dir.file("links.db")},
                          {"PORT", std::to_string(port)},
                          {"QUORVO_CLICKS", "1"}});
    ASSERT_TRUE(service.waitUntilServing(port)) << service.process().err();
    ASSERT_NE(shorten(port, "hits").find("200 OK"), std::string::npos);
    // Twenty ordinary clicks and five from a preview agent must give "25|5": the first number
    // includes the bots, the second counts them alone.
    for (int i = 0; i < 20; ++i) ASSERT_NE(get(port, "/hits").find("302 Found"), std::string::npos);
    for (int i = 0; i < 5; ++i) {
        ASSERT_NE(get(port, "/hits", "LinkPreview/1.0").find("302 Found"), std::string::npos);
    }
    // A name without a link is answered 404 and must leave no line of its own in the counts.
    EXPECT_NE(get(port, "/none").find("404"), std::string::npos);
    const std::string db = dir.file("links.db");
    EXPECT_EQ(eventually("25|5\n", [&] { return storedCounts(db); }), "25|5\n");
}

// A graceful stop stores the counts taken since the last flush before the process exits.
TEST(ClickCountsService, AGracefulStopStoresTheCountsNotYetFlushed) {
    TempDir dir;
    const int port = freePort();
    Service service(dir, {{"DB_PATH", dir.file("links.db")},
                          {"PORT", std::to_string(port)},
                          {"QUORVO_CLICKS", "1"},
                          {"QUORVO_DRAIN_SECONDS", "5"}});
    ASSERT_TRUE(service.waitUntilServing(port)) << service.process().err();
    ASSERT_NE(shorten(port, "kept").find("200 OK"), std::string::npos);
    for (int i = 0; i < 3; ++i) ASSERT_NE(get(port, "/kept").find("302 Found"), std::string::npos);
    // Three ordinary clicks and this one by a bot make the "4|1" expected after the stop.
    ASSERT_NE(get(port, "/kept", "Googlebot/2.1").find("302 Found"), std::string::npos);

    // Sent right after the last redirect, without waiting for a periodic flush, so counts may
    // still be only in memory.
    kill(service.process().pid(), SIGTERM);
    auto status = service.process().wait(std::chrono::seconds(20));
    ASSERT_TRUE(status) << "the service did not stop";
    EXPECT_EQ(*status, 0) << service.process().err();
    // Read once, without polling: the process has exited, so nothing could arrive later.
    EXPECT_EQ(storedCounts(dir.file("links.db")), "4|1\n");
}

TEST(PostgresTwoInstancesClicks, EachInstanceAddsItsCounts) {
    std::string url = testPostgresUrl();
    if (url.empty()) GTEST_SKIP() << "QUORVO_TEST_POSTGRES is not set";
    PgSchema schema(url);
    // Members are destroyed in reverse order, so the service goes before the directory it was
    // given.
    struct Instance {
        TempDir dir;
        int port = 0;
        std::unique_ptr<Service> service;
    };
    // Declared after the schema, and so destroyed before it: both services are gone by the time
    // the schema object is.
    std::array<Instance, 2> instances;
    for (auto& instance : instances) {
        instance.port = freePort();
        instance.service = std::make_unique<Service>(
            instance.dir,
            std::map<std::string, std::string>{{"DB_PATH", schema.dataSource()},
                                               {"PORT", std::to_string(instance.port)},
                                               {"QUORVO_CLICKS", "1"}});
    }
    // Waiting begins only when both have been started, so their start-ups on the one schema can
    // overlap.
    for (auto& instance : instances) {
        ASSERT_TRUE(instance.service->waitUntilServing(instance.port))
            << instance.service->process().err();
    }
    // The link is stored through the first instance alone; the second can redirect it only by way
    // of the shared schema.
    ASSERT_NE(shorten(instances[0].port, "shared").find("200 OK"), std::string::npos);
    // Both instances count at the same moments, so that their flushes meet on the same row.
    std::array<std::thread, 2> clients;
    for (int which = 0; which < 2; ++which) {
        // The index is captured by value because the loop changes it while the thread runs; the
        // instances are captured by reference and outlive the joins below.
        clients[which] = std::thread([&, which] {
            for (int i = 0; i < 300; ++i) (void)get(instances[which].port, "/shared");
        });
    }
    for (auto& client : clients) client.join();
    // Two clients of 300 requests make 600. If one flush overwrote the other's count instead of
    // adding to it, the total would stay lower and the polling would run out. The replies are not
    // checked above, so a request that failed would also show here as a missing click.
    EXPECT_EQ(eventually("600|0\n", [&] { return storedCounts(schema.dataSource()); }), "600|0\n");
}

}  // namespace
}  // namespace quorvo::test
