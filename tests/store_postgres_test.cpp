/*
 * Exercises the PostgreSQL store of links against a real server: table creation, the exact bytes
 * stored, error texts, lost connections, deadlines, calls awaited on an event loop, a transaction
 * pooler, and the reading of URLs. Fixture tests go through openStore(), which opens, pings and
 * creates the table in the test's schema, and check the result behind the store's back with sql()
 * and admin_. Tests of lost or slow calls share one pattern: admin_ locks the table inside a
 * transaction, a call blocks on it from another thread or loop, a separate watcher connection
 * finds the blocked session, and the order of terminate, join and ROLLBACK decides what is proved.
 * Coroutine results land in optionals owned by the test, so these must outlive the loop and are
 * read after it has stopped. Tests outside the fixture skip themselves when they need a server and
 * none is configured.
 */
#include "store_postgres.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/postgres.h"
#include "support/pg_schema.h"
#include "support/pg_schema_fixture.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorvo {
namespace {

using namespace std::literals;
using Rows = std::vector<PostgresConnection::Row>;
using Links = std::vector<Link>;

using test::randomHex;
// An empty result means that no server is configured, and the tests outside the fixture skip on
// it. Callers append further options with "&", so a URL that is set must already have a query
// part.
std::string serverUrl() { return test::testPostgresUrl(); }

// Gives the form in which PostgreSQL prints a bytea value as text: a backslash, an x and two
// lower-case digits for each byte, so "abc" becomes \x616263 and an empty string just \x. The loop
// variable is unsigned because a byte such as 0xff in a signed char would be negative and index
// outside the digit string.
std::string hex(std::string_view bytes) {
    std::string text = "\\x";
    for (unsigned char c : bytes) {
        text += "0123456789abcdef"[c >> 4];
        text += "0123456789abcdef"[c & 15];
    }
    return text;
}

// Each test in a schema of its own (test::PgSchemaFixture), with the store's sessions named after
// the schema so that the test can find them.
class PostgresStore : public test::PgSchemaFixture {
protected:
    PostgresStore() : PgSchemaFixture("quorvo_store_") {}

    // A store on the test's schema, pinged, with the table made; `options` are appended to the
    // URL's query.
    std::shared_ptr<Database> openStore(const std::string& options = "") {
        // The options are appended as they are, so they must start with "&", as in
        // "&_statement_timeout=300". Failures are thrown because gtest's fatal assertions can be
        // used only in functions that return void.
        auto db = openDatabase(url_ + options);
        if (!db) throw std::runtime_error(db.error().text);
        // Opening alone does not prove much: a URL with a bad option still opens and reports its
        // error at the first ping.
        if (auto pinged = (*db)->ping(); !pinged) throw std::runtime_error(pinged.error().text);
        if (auto made = (*db)->createTable(); !made) throw std::runtime_error(made.error().text);
        return *db;
    }

    // Every row of the table, its byte columns in hexadecimal, in creation order.
    Rows allRows() {
        // The coalesce keeps a missing user apart from an empty one: the first reads NULL, the
        // second \x. Ordering by id after created_at gives rows of the same instant a fixed place.
        return sql(
            "SELECT id, original_url, short_url, coalesce(user_id::text, 'NULL') FROM links "
            "ORDER BY created_at, id");
    }

    // Ends every session of the store's pool and waits until each has gone.
    void endStoreSessions() {
        // The second argument of pg_terminate_backend makes the server wait up to 10000 ms for
        // each process to be gone, so the pool's connections are dead before the next store call
        // and not merely about to die. The filter relies on admin_ not using the schema's name as
        // its application name, or it would end itself.
        auto ended = admin_->query(
            "SELECT count(*) FROM (SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity "
            "WHERE application_name = '" +
            schema_ + "') AS ended");
        ASSERT_TRUE(ended) << ended.error().text;
    }

    // The process id of the store's session that waits for a lock, other than `except`, once
    // there is one (0 if none turns up in ten seconds).
    int lockedSession(PostgresConnection& watcher, int except = 0) {
        // A thousand rounds with a pause of 10 ms make the ten seconds. The watcher must not be
        // the connection that holds the lock: inside a transaction block PostgreSQL keeps showing
        // the activity snapshot it took first, so polling there would not see a new waiter.
        for (int i = 0; i < 1000; ++i) {
            auto rows = watcher.query(
                "SELECT coalesce(max(pid), 0) FROM pg_stat_activity WHERE application_name = '" +
                schema_ + "' AND wait_event_type = 'Lock' AND pid <> " + std::to_string(except));
            // The coalesce guarantees one row even when nobody waits, so "0" is the sign to go on
            // polling. A failed query is treated the same way.
            if (rows && rows->front().front() != "0") return std::stoi(rows->front().front());
            std::this_thread::sleep_for(10ms);
        }
        return 0;
    }
};

// ---------------------------------------------------------------------------------------------
// The schema

TEST_F(PostgresStore, CreateTableMakesTheTableAndAgainChangesNothing) {
    auto db = openStore();
    // Names and URLs are bytea rather than text, and user_id alone may be null. The default
    // clock_timestamp() reads the clock at each insert, whereas now() would give all rows of one
    // transaction the same time and lose their order.
    EXPECT_EQ(sql("SELECT column_name, data_type, is_nullable, coalesce(column_default, '') "
                  "FROM information_schema.columns WHERE table_schema = current_schema() AND "
                  "table_name = 'links' ORDER BY ordinal_position"),
              (Rows{{"id", "bytea", "NO", ""},
                    {"original_url", "bytea", "NO", ""},
                    {"short_url", "bytea", "NO", ""},
                    {"user_id", "bytea", "YES", ""},
                    {"created_at", "timestamp with time zone", "NO", "clock_timestamp()"}}));
    // Asking for kinds p and u keeps other constraints out of the comparison, such as the not-null
    // ones that some servers also list in pg_constraint.
    EXPECT_EQ(sql("SELECT conname, contype, pg_get_constraintdef(oid) FROM pg_constraint WHERE "
                  "conrelid = 'links'::regclass AND contype IN ('p', 'u') ORDER BY conname"),
              (Rows{{"links_pkey", "p", "PRIMARY KEY (id)"},
                    {"links_short_url_key", "u", "UNIQUE (short_url)"}}));
    // indexdef names the table with its schema, which belongs to this test, so the schema and its
    // dot are cut out before comparing with fixed text.
    EXPECT_EQ(sql("SELECT indexname, replace(indexdef, current_schema() || '.', '') FROM "
                  "pg_indexes WHERE schemaname = current_schema() ORDER BY indexname"),
              (Rows{{"links_pkey", "CREATE UNIQUE INDEX links_pkey ON links USING btree (id)"},
                    {"links_short_url_key",
                     "CREATE UNIQUE INDEX links_short_url_key ON links USING btree (short_url)"},
                    {"links_user_id_created_at",
                     "CREATE INDEX links_user_id_created_at ON links USING btree (user_id, "
                     "created_at)"}}));

    // This row is the witness that creating the table again neither drops nor empties it.
    ASSERT_TRUE(db->insertLink("id-1", "https://example.com/a", "abc", "7"));
    testing::internal::CaptureStderr();  // the server's "already exists, skipping" notices
    auto again = db->createTable();
    // The repeat is tried both ways: a second call on the same store, and the call that a newly
    // opened store makes. Both must be inside the capture, since either could print notices.
    auto reopened = openStore();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(again) << again.error().text;
    // The values are the plain bytes in hexadecimal: "id-1" is 69 64 2d 31 and the user "7" is 37.
    EXPECT_EQ(allRows(), (Rows{{"\\x69642d31", "\\x68747470733a2f2f6578616d706c652e636f6d2f61",
                                "\\x616263", "\\x37"}}));
    EXPECT_EQ(sql("SELECT count(*) FROM pg_indexes WHERE schemaname = current_schema()"),
              (Rows{{"3"}}));
}

// CREATE with IF NOT EXISTS does not by itself prevent a clash in PostgreSQL: two sessions can
// both see no table and then collide in the catalog. Here eight stores race, and each one must
// report success.
TEST_F(PostgresStore, StoresStartingTogetherAllCreateTheTable) {
    constexpr int kStores = 8;
    std::vector<std::shared_ptr<Database>> stores;
    // All stores are opened before the first thread starts, so that the threads differ in nothing
    // but createTable(). openStore() would not do here because it already makes the table.
    for (int i = 0; i < kStores; ++i) stores.push_back(*openDatabase(url_));
    // The vector has its full size from the start and each thread writes its own slot, so no lock
    // is needed. A slot left empty means success, and a mismatch shows which store failed.
    std::vector<std::string> failures(kStores);
    std::vector<std::thread> threads;
    for (int i = 0; i < kStores; ++i) {
        threads.emplace_back([&, i] {
            if (auto made = stores[i]->createTable(); !made) failures[i] = made.error().text;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<std::string>(kStores));
    EXPECT_EQ(sql("SELECT count(*) FROM pg_indexes WHERE schemaname = current_schema()"),
              (Rows{{"3"}}));
}

TEST_F(PostgresStore, ExistingTableWithoutTheIndexedColumnsFailsCreateTableAndIsLeftAlone) {
    // A table named links is already there, so its creation is skipped and the missing column
    // comes to light afterwards. The expected message names user_id, the first column of the index
    // links_user_id_created_at.
    ASSERT_TRUE(admin_->exec("CREATE TABLE links (name TEXT)"));
    auto db = *openDatabase(url_);
    auto made = db->createTable();
    ASSERT_FALSE(made);
    // The text is the server's primary message alone, without the severity word in front.
    EXPECT_EQ(made.error().text, "column \"user_id\" does not exist");
    EXPECT_EQ(sql("SELECT column_name FROM information_schema.columns WHERE table_schema = "
                  "current_schema() AND table_name = 'links'"),
              (Rows{{"name"}}));
}

// ---------------------------------------------------------------------------------------------
// The statements

TEST_F(PostgresStore, EveryColumnIsStoredAsItsBytes) {
    auto db = openStore();
    // The s suffix builds the strings from their full length: "id\0\xff"s has four bytes, where a
    // plain C string would end after "id". A text column would refuse the zero byte, and also the
    // end of the URL, since 0xc3 opens a two-byte UTF-8 character that "(" cannot complete.
    const std::string id = "id\0\xff"s;
    const std::string url = "https://example.com/\0\xff\xc3("s;
    const std::string name = "n\0\xff"s;
    const std::string user = "u\0\xff"s;
    ASSERT_TRUE(db->insertLink(id, url, name, user));
    // Empty values must stay empty values. The row below shows \x for the user, and the null count
    // of 0 confirms that it was not turned into NULL.
    ASSERT_TRUE(db->insertLink("id-empty", "", "empty", ""));
    EXPECT_EQ(allRows(), (Rows{{hex(id), hex(url), hex(name), hex(user)},
                               {hex("id-empty"), "\\x", hex("empty"), "\\x"}}));
    EXPECT_EQ(sql("SELECT count(*) FROM links WHERE user_id IS NULL"), (Rows{{"0"}}));
}

// Rows made in the same instant come in id order.
TEST_F(PostgresStore, RowsMadeInTheSameInstantAreListedInIdOrder) {
    auto db = openStore();
    // Row b goes in before row a and both get the same explicit time, so neither insertion order
    // nor created_at can produce the expected a, b. That leaves the id as the deciding key.
    ASSERT_TRUE(
        admin_->exec("INSERT INTO links (id, original_url, short_url, user_id, created_at) VALUES "
                     "('b', 'u', 'tb', '9', '2000-01-01'), ('a', 'u', 'ta', '9', '2000-01-01')"));
    EXPECT_EQ(*db->listLinks("9"), (Links{{"a", "u", "ta", ""}, {"b", "u", "tb", ""}}));
}

TEST_F(PostgresStore, FailuresCarryTheServerMessage) {
    auto db = openStore();
    // Every operation first succeeds once, so the failures further down come from the dropped
    // table and from a pool that has already run each statement. The delete stands last because
    // the lookup, the listing and the rename need the row.
    ASSERT_TRUE(db->insertLink("id-1", "https://example.com/a", "abc", "7"));
    ASSERT_TRUE(db->findOriginalURL("abc"));
    ASSERT_TRUE(db->listLinks("7"));
    ASSERT_TRUE(db->renameLinkRow("def", "id-1", "7"));
    ASSERT_TRUE(db->deleteLinkRow("id-1", "7"));
    ASSERT_TRUE(admin_->exec("DROP TABLE links"));

    // The same text is expected from all five operations, reads and writes alike: the server's
    // message is passed on without a prefix saying which call failed.
    constexpr std::string_view kGone = "relation \"links\" does not exist";
    auto inserted = db->insertLink("id-2", "u", "x", "7");
    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error().text, kGone);
    auto found = db->findOriginalURL("abc");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().text, kGone);
    auto listed = db->listLinks("7");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().text, kGone);
    auto deleted = db->deleteLinkRow("id-1", "7");
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().text, kGone);
    auto renamed = db->renameLinkRow("y", "id-1", "7");
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().text, kGone);

    // Made again, the table serves the same pooled connections.
    ASSERT_TRUE(db->createTable());
    ASSERT_TRUE(db->insertLink("id-3", "https://example.com/c", "ghi", "7"));
    EXPECT_EQ(*db->findOriginalURL("ghi"), "https://example.com/c");
}

// ---------------------------------------------------------------------------------------------
// Concurrency and lost connections

TEST_F(PostgresStore, ManyThreadsInsertingAndLookingUpAllSucceed) {
    // With 48 threads and a limit of 16 sessions, checked at the end, at least two thirds of the
    // callers have to wait for a connection at full load. None of them may get an error for it.
    auto db = openStore();
    constexpr int kThreads = 48;
    constexpr int kLinksEach = 20;
    std::mutex mutex;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Worker threads collect texts under the mutex, and the main thread compares the list
            // once after joining them, when no lock is needed any more.
            auto fail = [&](std::string text) {
                std::lock_guard lock(mutex);
                failures.push_back(std::move(text));
            };
            for (int i = 0; i < kLinksEach; ++i) {
                // Thread and round together make the name unique, as in "3-5" for the sixth link
                // of thread 3, so no insert can fail on the unique short URL.
                const std::string name = std::to_string(t) + "-" + std::to_string(i);
                const std::string url = "https://example.com/" + name;
                auto inserted = db->insertLink("id-" + name, url, name, std::to_string(t));
                if (!inserted) fail(inserted.error().text);
                auto found = db->findOriginalURL(name);
                if (!found) fail(found.error().text);
                // A link just inserted must be visible to its own thread at once, even if the
                // lookup uses another connection. A missing row counts as wrong here, because an
                // empty optional differs from any string.
                if (found && *found != url) fail("wrong URL for " + name);
                // Asks for the first link of the next thread, with thread 47 wrapping round to 0.
                // That link may not exist yet, so an absent row is fine and only an error counts.
                auto other = db->findOriginalURL(std::to_string((t + 1) % kThreads) + "-0");
                if (!other) fail(other.error().text);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_EQ(sql("SELECT count(*) FROM links"), (Rows{{std::to_string(kThreads * kLinksEach)}}));
    // The store is still open here, so its idle pooled connections are counted too and the number
    // shows how far the pool grew.
    auto sessions =
        sql("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + schema_ + "'");
    EXPECT_LE(std::stoi(sessions.front().front()), 16);
}

TEST_F(PostgresStore, NextLookupAfterTheServerEndedEverySessionSucceeds) {
    auto db = openStore();
    ASSERT_TRUE(db->insertLink("id-1", "https://example.com/a", "abc", "7"));
    std::vector<std::thread> threads;  // a few connections in the pool
    for (int t = 0; t < 8; ++t) {
        // The answers do not matter. Eight lookups at once make the pool open more than one
        // connection if they overlap, so that several dead ones can be waiting for the calls
        // below.
        threads.emplace_back([&] { (void)db->findOriginalURL("abc"); });
    }
    for (auto& thread : threads) thread.join();

    // Returns after the sessions have gone, so the next lookup meets dead connections rather than
    // ones that die while it runs; that other case has tests of its own.
    endStoreSessions();
    auto found = db->findOriginalURL("abc");
    ASSERT_TRUE(found) << found.error().text;
    EXPECT_EQ(*found, "https://example.com/a");
    auto listed = db->listLinks("7");
    ASSERT_TRUE(listed) << listed.error().text;
    EXPECT_EQ(listed->size(), 1u);
    // The insert must succeed too, although a write that was cut off while running is not
    // repeated: stale connections in the pool must not reach the caller of either kind of
    // operation.
    auto inserted = db->insertLink("id-2", "https://example.com/b", "def", "7");
    EXPECT_TRUE(inserted) << inserted.error().text;
}

TEST_F(PostgresStore, LookupWhoseConnectionIsLostOnTheWayRunsOnceMore) {
    auto db = openStore();
    ASSERT_TRUE(db->insertLink("id-1", "https://example.com/a", "abc", "7"));
    PostgresConnection watcher = *PostgresConnection::open(serverUrl());

    // The lookup waits behind the administrator's lock until its session is ended, then runs
    // again on a new session, which waits again until the lock goes.
    ASSERT_TRUE(admin_->exec("BEGIN"));
    // This mode is the one that also blocks a plain SELECT; any weaker lock would let the lookup
    // through. LOCK TABLE needs the open transaction, and the lock stays until that ends.
    ASSERT_TRUE(admin_->exec("LOCK TABLE links IN ACCESS EXCLUSIVE MODE"));
    // Three layers with three meanings: the outer optional is filled once the call has returned,
    // the Result tells success from failure, and the inner optional is empty when there is no such
    // link. The other thread writes it, so it is read after the join.
    std::optional<Result<std::optional<std::string>>> found;
    std::thread lookup([&] { found.emplace(db->findOriginalURL("abc")); });
    const int first = lockedSession(watcher);
    ASSERT_NE(first, 0);
    ASSERT_TRUE(watcher.exec("SELECT pg_terminate_backend(" + std::to_string(first) + ", 10000)"));
    // Leaving out the first process id makes sure that this is a new session. Finding one is the
    // proof of the second attempt, which the final answer alone would not give.
    const int second = lockedSession(watcher, first);
    EXPECT_NE(second, 0);
    // The lock has to go before the join, as the second attempt is waiting for it.
    ASSERT_TRUE(admin_->exec("ROLLBACK"));
    lookup.join();

    ASSERT_TRUE(*found) << found->error().text;
    EXPECT_EQ(**found, "https://example.com/a");
}

// A write whose connection breaks may or may not have been carried out, and the client cannot tell
// which, so running it again could apply it twice. The caller gets the error instead.
TEST_F(PostgresStore, WriteWhoseConnectionIsLostOnTheWayIsNotRunAgain) {
    auto db = openStore();
    PostgresConnection watcher = *PostgresConnection::open(serverUrl());

    ASSERT_TRUE(admin_->exec("BEGIN"));
    ASSERT_TRUE(admin_->exec("LOCK TABLE links IN ACCESS EXCLUSIVE MODE"));
    std::optional<Result<void>> inserted;
    std::thread insert([&] { inserted.emplace(db->insertLink("id-1", "u", "abc", "7")); });
    const int session = lockedSession(watcher);
    ASSERT_NE(session, 0);
    ASSERT_TRUE(
        watcher.exec("SELECT pg_terminate_backend(" + std::to_string(session) + ", 10000)"));
    // Joined while the lock is still held, unlike in the lookup test: the insert has to end
    // through the loss of its session. A repeated insert would queue behind the lock again and
    // could not end with the text expected below.
    insert.join();
    ASSERT_TRUE(admin_->exec("ROLLBACK"));

    ASSERT_FALSE(*inserted);
    // The server sends this message just before it closes the connection, and the store passes it
    // on.
    EXPECT_EQ(inserted->error().text, "terminating connection due to administrator command");
    EXPECT_EQ(sql("SELECT count(*) FROM links"), (Rows{{"0"}}));
    EXPECT_TRUE(db->insertLink("id-1", "u", "abc", "7"));  // the pool goes on with a new one
}

// ---------------------------------------------------------------------------------------------
// Deadlines

// Waits until no session of the store waits for a lock (false if one still does after ten
// seconds).
bool noSessionWaits(PostgresConnection& watcher, const std::string& schema) {
    // Cancelling takes the server a moment, so the count is polled rather than read once. A failed
    // query says nothing about the sessions and leads to another round.
    for (int i = 0; i < 1000; ++i) {
        auto rows =
            watcher.query("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" +
                          schema + "' AND wait_event_type = 'Lock'");
        if (rows && rows->front().front() == "0") return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST_F(PostgresStore, OperationsHeldPastTheStatementTimeoutFailAndAreCancelled) {
    // The value is in milliseconds. It is far shorter than the polling limits of the helpers, and
    // long enough for the ordinary statements before and after the lock.
    auto db = openStore("&_statement_timeout=300");
    ASSERT_TRUE(db->insertLink("id-1", "https://example.com/a", "abc", "7"));
    PostgresConnection watcher = *PostgresConnection::open(serverUrl());

    ASSERT_TRUE(admin_->exec("BEGIN"));
    ASSERT_TRUE(admin_->exec("LOCK TABLE links IN ACCESS EXCLUSIVE MODE"));
    // The calls can run on the test's own thread although it also controls the lock, because the
    // deadline brings each one back. Three calls at 300 ms each hold the test for a little under a
    // second.
    auto found = db->findOriginalURL("abc");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().text, "database did not answer within 300 ms");
    auto inserted = db->insertLink("id-2", "https://example.com/b", "def", "7");
    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error().text, "database did not answer within 300 ms");
    auto listed = db->listLinks("7");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().text, "database did not answer within 300 ms");
    // Their statements were cancelled on the server, so the insert never happens.
    EXPECT_TRUE(noSessionWaits(watcher, schema_));
    // The lock may go only after no session waits any more. An insert still queued on the server
    // would otherwise get the table now and complete, although its caller was told that it failed.
    ASSERT_TRUE(admin_->exec("ROLLBACK"));

    auto again = db->findOriginalURL("abc");
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(*again, "https://example.com/a");
    // One row, the insert made before the lock; the one that timed out left nothing behind.
    EXPECT_EQ(sql("SELECT count(*) FROM links"), (Rows{{"1"}}));
}

// ---------------------------------------------------------------------------------------------
// On the event loop

// What the coroutines of a test found, from any thread.
struct Outcomes {
    std::mutex mutex;
    std::vector<std::string> failures;
    // Counted apart from the failures, because a coroutine that never finishes reports no failure.
    // Comparing this with the number started brings such a case to light.
    int done = 0;

    void fail(std::string text) {
        std::lock_guard lock(mutex);
        failures.push_back(std::move(text));
    }
    void finished() {
        std::lock_guard lock(mutex);
        ++done;
    }
};

// Inserts the link `name`, looks it up and looks up `other`, all on the caller's loop.
OnLoop<void> insertAndLookUp(Database& db, std::string name, std::string other,
                             Outcomes& outcomes) {
    // The names are parameters by value because the coroutine does not start until a loop runs it,
    // when the caller's temporary strings are gone. The store and the outcomes are references and
    // must outlive the loop's run.
    const std::string url = "https://example.com/" + name;
    auto inserted = co_await db.insertLinkOnLoop("id-" + name, url, name, "7");
    if (!inserted) outcomes.fail(inserted.error().text);
    auto found = co_await db.findOriginalURLOnLoop(name);
    if (!found) outcomes.fail(found.error().text);
    if (found && *found != url) outcomes.fail("wrong URL for " + name);
    // The other link may not have been inserted yet, so an empty answer is accepted here and only
    // an error is recorded.
    auto elsewhere = co_await db.findOriginalURLOnLoop(other);
    if (!elsewhere) outcomes.fail(elsewhere.error().text);
    outcomes.finished();
}

// A lookup on the caller's loop, its outcome kept.
OnLoop<void> lookUp(Database& db, std::string name,
                    std::optional<Result<std::optional<std::string>>>& found) {
    // If the optional is still empty after the loop has stopped, the lookup never came back, which
    // is different from a lookup that failed.
    found.emplace(co_await db.findOriginalURLOnLoop(name));
}

// An insert on the caller's loop (its id "id-" and the name unless given), its outcome kept.
OnLoop<void> insert(Database& db, std::string name, std::optional<Result<void>>& inserted,
                    std::string id = "") {
    // A separate id lets a test collide on the short URL alone. With the default id, inserting the
    // same name twice would break the primary key as well.
    if (id.empty()) id = "id-" + name;
    inserted.emplace(co_await db.insertLinkOnLoop(id, "u", name, "7"));
}

// Runs the tasks on `loop` in this thread until they are done, or a minute has passed; whether
// they were done. The loop, and with it its connections, stays for the next run.
template <class... Tasks>
bool runOn(boost::asio::io_context& loop, Tasks... tasks) {
    (boost::asio::co_spawn(loop, std::move(tasks), boost::asio::detached), ...);
    // A loop that has run out of work stays stopped, and a further run would return at once
    // without touching the new tasks. Restarting clears that state and keeps everything else the
    // loop owns.
    loop.restart();
    loop.run_for(60s);
    // The loop counts as stopped when it ran out of work, and not when the minute ran out first,
    // so this tells completion from timeout.
    return loop.stopped();
}

// One event loop on a thread of its own, as the server runs them, until its work is done or
// `limit` has passed; stopped() then tells which.
class LoopThread {
public:
    LoopThread(std::chrono::seconds limit, std::vector<OnLoop<void>> tasks) {
        // The tasks are spawned before the thread starts. A loop with nothing to do would return
        // immediately, and tasks added later would never run.
        for (auto& task : tasks) {
            boost::asio::co_spawn(loop_, std::move(task), boost::asio::detached);
        }
        thread_ = std::thread([this, limit] {
            loop_.run_for(limit);
            // Written by the loop's thread and read by join() after that thread has ended, so a
            // plain bool is enough.
            finished_ = loop_.stopped();
        });
    }
    // Takes the coroutines as separate arguments and passes them on as a vector. When a vector is
    // given directly, the constructor above wins, since a non-template is preferred over an
    // equally good template.
    template <class... Tasks>
    explicit LoopThread(std::chrono::seconds limit, Tasks... tasks)
        : LoopThread(limit, all(std::move(tasks)...)) {}
    // Destroying a std::thread that has not been joined ends the program, so a test that leaves
    // early through a fatal assertion depends on this join. It also keeps the loop alive until its
    // thread has left it.
    ~LoopThread() { (void)join(); }

    // Whether all of the loop's work was done within the limit.
    bool join() {
        // Tests call join() themselves and the destructor calls it again; the second time there is
        // nothing to join and the stored answer is returned.
        if (thread_.joinable()) thread_.join();
        return finished_;
    }

private:
    template <class... Tasks>
    static std::vector<OnLoop<void>> all(Tasks... tasks) {
        // The vector is filled one element at a time because an initializer list would have to
        // copy its elements, and these coroutine objects can only be moved.
        std::vector<OnLoop<void>> work;
        (work.push_back(std::move(tasks)), ...);
        return work;
    }

    // The 1 is Asio's concurrency hint: a single thread will run this loop.
    boost::asio::io_context loop_{1};
    bool finished_ = false;
    std::thread thread_;
};

// Adds nothing to the fixture, but gives the test below a suite name of its own, by which it can
// be selected or left out in a run.
class PostgresStoreConcurrency : public PostgresStore {};

TEST_F(PostgresStoreConcurrency, ManyLookupsAndInsertsOnTwoLoopsAndBlockingCallersAllSucceed) {
    auto db = openStore();
    constexpr int kEachLoop = 150;
    constexpr int kBlocking = 4;
    Outcomes outcomes;
    // Each coroutine inserts its own link and also asks for its neighbour's, the last one wrapping
    // round: with 150 on a loop, a149 looks up a0. The prefixes a, b and c keep the two loops and
    // the blocking threads from colliding on names.
    auto spawnAll = [&](boost::asio::io_context& loop, const std::string& prefix) {
        for (int i = 0; i < kEachLoop; ++i) {
            boost::asio::co_spawn(
                loop,
                insertAndLookUp(*db, prefix + std::to_string(i),
                                prefix + std::to_string((i + 1) % kEachLoop), outcomes),
                boost::asio::detached);
        }
    };
    // Both loops and the blocking threads use the same store, so its limit on sessions has to hold
    // across all of them together. Every coroutine is spawned before either loop starts, so that
    // 150 are ready at once on each.
    boost::asio::io_context first{1};
    boost::asio::io_context second{1};
    spawnAll(first, "a");
    spawnAll(second, "b");
    std::vector<std::thread> threads;
    threads.emplace_back([&] { first.run(); });
    threads.emplace_back([&] { second.run(); });
    for (int t = 0; t < kBlocking; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                const std::string name = "c" + std::to_string(t) + "-" + std::to_string(i);
                if (auto inserted = db->insertLink("id-" + name, "u", name, "7"); !inserted)
                    outcomes.fail(inserted.error().text);
                // All writers use the user "7", so the list grows while it is being read. Its
                // length is therefore not checked here, just that the call succeeds.
                if (auto listed = db->listLinks("7"); !listed) outcomes.fail(listed.error().text);
            }
        });
    }
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(outcomes.failures, std::vector<std::string>{});
    EXPECT_EQ(outcomes.done, 2 * kEachLoop);
    // Two loops with 150 links each and four threads with 20 each make 380 rows.
    EXPECT_EQ(sql("SELECT count(*) FROM links"),
              (Rows{{std::to_string(2 * kEachLoop + kBlocking * 20)}}));
    auto sessions =
        sql("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + schema_ + "'");
    EXPECT_LE(std::stoi(sessions.front().front()), 16);
}

TEST_F(PostgresStore, CallsOnTheLoopGiveTheBlockingCallsAnswersAndFailures) {
    auto db = openStore();
    ASSERT_TRUE(db->awaitsOnLoop());
    std::optional<Result<void>> first, taken;
    std::optional<Result<std::optional<std::string>>> found, missing;
    {
        // The first insert runs to its end in a loop of its own. In the next block the three calls
        // are in flight together, and their answers are predictable because "abc" is already
        // stored.
        LoopThread loop(60s, insert(*db, "abc", first));
        ASSERT_TRUE(loop.join());
    }
    {
        // The different id makes the short URL the one thing that clashes.
        LoopThread loop(60s, insert(*db, "abc", taken, "id-other"), lookUp(*db, "abc", found),
                        lookUp(*db, "nope", missing));
        ASSERT_TRUE(loop.join());
    }
    EXPECT_TRUE(*first) << first->error().text;
    ASSERT_FALSE(*taken);
    // A duplicate short URL is reported with the store's own constant, so that callers can
    // recognise it by comparison.
    EXPECT_EQ(taken->error().text, kShortUrlTaken);
    ASSERT_TRUE(*found) << found->error().text;
    EXPECT_EQ(**found, "u");
    ASSERT_TRUE(*missing) << missing->error().text;
    // A name that does not exist is a successful lookup with an empty answer, not a failure.
    EXPECT_EQ(**missing, std::nullopt);
}

TEST_F(PostgresStore, LookupOnTheLoopWhoseConnectionIsLostOnTheWayRunsOnceMore) {
    auto db = openStore();
    ASSERT_TRUE(db->insertLink("id-1", "https://example.com/a", "abc", "7"));
    PostgresConnection watcher = *PostgresConnection::open(serverUrl());

    ASSERT_TRUE(admin_->exec("BEGIN"));
    ASSERT_TRUE(admin_->exec("LOCK TABLE links IN ACCESS EXCLUSIVE MODE"));
    std::optional<Result<std::optional<std::string>>> found;
    // Declared after found on purpose: locals are destroyed in reverse order, so the loop's thread
    // is joined before the optional that it writes to goes away.
    LoopThread loop(60s, lookUp(*db, "abc", found));
    const int first = lockedSession(watcher);
    ASSERT_NE(first, 0);
    ASSERT_TRUE(watcher.exec("SELECT pg_terminate_backend(" + std::to_string(first) + ", 10000)"));
    // As in the blocking case, a second waiting session with another process id shows that the
    // lookup was sent again.
    const int second = lockedSession(watcher, first);
    EXPECT_NE(second, 0);
    ASSERT_TRUE(admin_->exec("ROLLBACK"));
    // Comes after the ROLLBACK because the repeated lookup needs the lock to be gone before it can
    // answer.
    ASSERT_TRUE(loop.join());

    ASSERT_TRUE(*found) << found->error().text;
    EXPECT_EQ(**found, "https://example.com/a");
}

TEST_F(PostgresStore, InsertOnTheLoopWhoseConnectionIsLostOnTheWayIsNotRunAgain) {
    auto db = openStore();
    PostgresConnection watcher = *PostgresConnection::open(serverUrl());

    ASSERT_TRUE(admin_->exec("BEGIN"));
    ASSERT_TRUE(admin_->exec("LOCK TABLE links IN ACCESS EXCLUSIVE MODE"));
    std::optional<Result<void>> inserted;
    LoopThread loop(60s, insert(*db, "abc", inserted));
    const int session = lockedSession(watcher);
    ASSERT_NE(session, 0);
    ASSERT_TRUE(
        watcher.exec("SELECT pg_terminate_backend(" + std::to_string(session) + ", 10000)"));
    // The lock is still held at this point, so the insert can end here just by reporting its lost
    // session, not by a later attempt that went through.
    ASSERT_TRUE(loop.join());
    ASSERT_TRUE(admin_->exec("ROLLBACK"));

    ASSERT_FALSE(*inserted);
    EXPECT_EQ(inserted->error().text, "terminating connection due to administrator command");
    EXPECT_EQ(sql("SELECT count(*) FROM links"), (Rows{{"0"}}));
}

TEST_F(PostgresStore, CallsOnTheLoopHeldPastTheStatementTimeoutFailAndAreCancelled) {
    auto db = openStore("&_statement_timeout=300");
    ASSERT_TRUE(db->insertLink("id-1", "https://example.com/a", "abc", "7"));
    PostgresConnection watcher = *PostgresConnection::open(serverUrl());

    ASSERT_TRUE(admin_->exec("BEGIN"));
    ASSERT_TRUE(admin_->exec("LOCK TABLE links IN ACCESS EXCLUSIVE MODE"));
    std::optional<Result<std::optional<std::string>>> found;
    std::optional<Result<void>> inserted;
    {
        // Both calls are outstanding on one loop at the same time, so one that times out must not
        // take away or swallow the other's answer: each has to report the deadline itself.
        LoopThread loop(60s, lookUp(*db, "abc", found), insert(*db, "def", inserted));
        // Joined before the lock is released, so the deadline is what ends the calls. The 60
        // seconds are a guard: a call that missed its deadline for good would make this fail
        // rather than hang the test.
        ASSERT_TRUE(loop.join());
    }
    ASSERT_FALSE(*found);
    EXPECT_EQ(found->error().text, "database did not answer within 300 ms");
    ASSERT_FALSE(*inserted);
    EXPECT_EQ(inserted->error().text, "database did not answer within 300 ms");
    // Their statements were cancelled on the server, so the insert never happens.
    EXPECT_TRUE(noSessionWaits(watcher, schema_));
    ASSERT_TRUE(admin_->exec("ROLLBACK"));

    std::optional<Result<std::optional<std::string>>> again;
    {
        // Runs on a new loop but the same store, which shows that the store is still usable after
        // calls on an earlier loop have timed out.
        LoopThread loop(60s, lookUp(*db, "abc", again));
        ASSERT_TRUE(loop.join());
    }
    ASSERT_TRUE(*again) << again->error().text;
    EXPECT_EQ(**again, "https://example.com/a");
    EXPECT_EQ(sql("SELECT count(*) FROM links"), (Rows{{"1"}}));
}

TEST_F(PostgresStore, LookupOnTheLoopWhoseServerProcessStallsFailsAtTheDeadlineAndMovesOn) {
    auto db = openStore("&_statement_timeout=300");
    ASSERT_TRUE(db->insertLink("id-1", "https://example.com/a", "abc", "7"));
    // One loop is kept for all three lookups because its connection stays with it from run to run.
    // A new loop each time would not come back to the connection whose server process is stopped
    // below.
    boost::asio::io_context loop{1};
    std::optional<Result<std::optional<std::string>>> warm;
    ASSERT_TRUE(runOn(loop, lookUp(*db, "abc", warm)));
    ASSERT_TRUE(*warm) << warm->error().text;
    // The loop's connection is the one whose last statement was the lookup.
    auto pids = sql("SELECT pid FROM pg_stat_activity WHERE application_name = '" + schema_ +
                    "' AND query LIKE 'SELECT original_url FROM links%'");
    ASSERT_EQ(pids.size(), 1u);
    // The process id comes from the server, so signalling it works just where the server runs on
    // the same machine and the test has the right to signal its processes.
    const pid_t stalled = std::stoi(pids.front().front());

    // A stopped process keeps its socket open but answers nothing, and it cannot act on a request
    // to cancel either. So the call can end in time only by a clock on the client's side, unlike
    // in the lock tests, where the server still responds.
    ASSERT_EQ(::kill(stalled, SIGSTOP), 0);
    std::optional<Result<std::optional<std::string>>> found;
    const bool finished = runOn(loop, lookUp(*db, "abc", found));
    // The process is woken before anything about the lookup is asserted. A fatal assertion in
    // between would leave the test and a server process frozen, which is why the outcome is kept
    // in a variable first.
    ASSERT_EQ(::kill(stalled, SIGCONT), 0);
    ASSERT_TRUE(finished);
    ASSERT_FALSE(*found);
    EXPECT_EQ(found->error().text, "database did not answer within 300 ms");

    // The stalled connection was given up: the next lookup runs on another.
    std::optional<Result<std::optional<std::string>>> again;
    ASSERT_TRUE(runOn(loop, lookUp(*db, "abc", again)));
    ASSERT_TRUE(*again) << again->error().text;
    EXPECT_EQ(**again, "https://example.com/a");
    auto now = sql("SELECT pid FROM pg_stat_activity WHERE application_name = '" + schema_ +
                   "' AND query LIKE 'SELECT original_url FROM links%'");
    // One session has the lookup as its last statement, as before, but with another process id.
    // The old connection must therefore be gone and not just idle.
    EXPECT_EQ(now.size(), 1u);
    EXPECT_NE(now.front().front(), std::to_string(stalled));
}

TEST(PostgresStoreOpening, OwnOptionsAreTakenOutOfTheUrl) {
    struct Case {
        const char* url;
        const char* libpqUrl;
        long long timeoutMs;
        PostgresPooler pooler;
    };
    // Without options of its own the store uses 5000 ms and no pooler. Its options are removed
    // wherever they stand in the query: "?_pooler=none&_statement_timeout=1&a=1&&b=2" becomes
    // "?a=1&b=2", the empty piece between the two ampersands going as well, and when nothing is
    // left the question mark goes too. An unknown name stays in the URL even with a leading
    // underscore.
    const Case kCases[] = {
        {"postgresql://u@h/db", "postgresql://u@h/db", 5000, PostgresPooler::None},
        {"postgresql://u@h/db?_statement_timeout=250", "postgresql://u@h/db", 250,
         PostgresPooler::None},
        {"postgres://u@/db?host=/tmp&_pooler=transaction&sslmode=disable",
         "postgres://u@/db?host=/tmp&sslmode=disable", 5000, PostgresPooler::Transaction},
        {"postgresql://u@h/db?_pooler=none&_statement_timeout=1&a=1&&b=2",
         "postgresql://u@h/db?a=1&b=2", 1, PostgresPooler::None},
        {"postgresql://u@h/db?_unknown=1", "postgresql://u@h/db?_unknown=1", 5000,
         PostgresPooler::None},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.url);
        auto source = readPostgresDataSource(c.url);
        ASSERT_TRUE(source) << source.error().text;
        EXPECT_EQ(source->url, c.libpqUrl);
        EXPECT_EQ(source->statementTimeout.count(), c.timeoutMs);
        EXPECT_EQ(source->pooler, c.pooler);
    }
}

TEST(PostgresStoreOpening, BadOwnOptionsFailThePing) {
    struct Case {
        const char* url;
        const char* failure;
    };
    // The timeouts cover zero, a negative number, a number with a unit, and one larger than 32
    // bits can hold. Each message quotes the value as written together with the option's name.
    const Case kCases[] = {
        {"postgresql://u@h/db?_statement_timeout=0",
         "invalid value \"0\" for connection option _statement_timeout"},
        {"postgresql://u@h/db?_statement_timeout=-5",
         "invalid value \"-5\" for connection option _statement_timeout"},
        {"postgresql://u@h/db?_statement_timeout=5s",
         "invalid value \"5s\" for connection option _statement_timeout"},
        {"postgresql://u@h/db?_statement_timeout=99999999999",
         "invalid value \"99999999999\" for connection option _statement_timeout"},
        {"postgresql://u@h/db?_pooler=session",
         "invalid value \"session\" for connection option _pooler"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.url);
        auto db = openDatabase(c.url);
        // Opening succeeds even though the option is bad; the error is held back until the ping.
        // Code that opens a store without pinging it will therefore not notice.
        ASSERT_TRUE(db);
        auto pinged = (*db)->ping();
        ASSERT_FALSE(pinged);
        EXPECT_EQ(pinged.error().text, c.failure);
    }
}

// ---------------------------------------------------------------------------------------------
// Through a pooler in transaction mode

TEST(PostgresPooler, WritersAndReadersThroughATransactionPoolerAllSucceed) {
    // The test fixture starts a pgbouncer in transaction mode beside the server, on port 6432.
    if (serverUrl().empty()) GTEST_SKIP() << "QUORVO_TEST_POSTGRES is not set";
    // In transaction mode each transaction of a client may be served by a different server
    // connection, so nothing kept in a session, such as a named prepared statement, can be relied
    // on from one to the next. The _pooler option tells the store so.
    auto opened = openDatabase(serverUrl() + "&port=6432&_pooler=transaction");
    ASSERT_TRUE(opened) << opened.error().text;
    std::shared_ptr<Database> db = *opened;
    ASSERT_TRUE(db->ping());
    ASSERT_TRUE(db->createTable());

    constexpr int kThreads = 16;
    constexpr int kRounds = 40;
    // The table here is not in a schema made for this test, so rows of earlier runs may still be
    // there. A random prefix keeps the unique names of this run apart from them.
    const std::string run = randomHex(12);
    std::mutex failuresLock;
    std::vector<std::string> failures;
    auto record = [&](const std::string& text) {
        std::lock_guard lock(failuresLock);
        failures.push_back(text);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const std::string name = run + "-" + std::to_string(t) + "-" + std::to_string(i);
                if (auto done = db->insertLink(name, "https://example.com/" + name, name, "");
                    !done) {
                    record(done.error().text);
                }
            }
        });
        // Each writer is paired with a reader that asks for the same names at the same time. The
        // reader may be ahead of the writer, so an absent link is accepted and only an error is
        // recorded.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const std::string name = run + "-" + std::to_string(t) + "-" + std::to_string(i);
                if (auto found = db->findOriginalURL(name); !found) record(found.error().text);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<std::string>{});
    // With the threads joined, absence is no longer excused: the last link of each writer, number
    // 39, must be there with its own URL.
    for (int t = 0; t < kThreads; ++t) {
        const std::string name = run + "-" + std::to_string(t) + "-" + std::to_string(kRounds - 1);
        auto found = db->findOriginalURL(name);
        ASSERT_TRUE(found) << found.error().text;
        EXPECT_EQ(*found, "https://example.com/" + name);
    }
}

TEST(PostgresPooler, LookupsOnTheLoopThroughATransactionPoolerEachGetTheirOwnAnswer) {
    // Many lookups at once on one loop go to the pooler in pipelines of unnamed statements, each
    // pipeline one transaction, so one server connection.
    if (serverUrl().empty()) GTEST_SKIP() << "QUORVO_TEST_POSTGRES is not set";
    auto opened = openDatabase(serverUrl() + "&port=6432&_pooler=transaction");
    ASSERT_TRUE(opened) << opened.error().text;
    std::shared_ptr<Database> db = *opened;
    ASSERT_TRUE(db->createTable());
    const std::string run = randomHex(12);
    constexpr int kLinks = 8;
    for (int i = 0; i < kLinks; ++i) {
        const std::string name = run + "-" + std::to_string(i);
        ASSERT_TRUE(db->insertLink("id-" + name, "https://example.com/" + name, name, ""));
    }
    constexpr int kLookups = 100;
    boost::asio::io_context loop{1};
    // The vector gets its full size before any coroutine is made, because each one keeps a
    // reference to its element and growing the vector would move them.
    std::vector<std::optional<Result<std::optional<std::string>>>> found(kLookups);
    // The index runs modulo 9 while eight links exist, so 0 to 7 are found and 8 is missing;
    // lookups 8, 17, 26 and so on ask for the missing one. Neighbouring lookups ask for different
    // names, so an answer handed to the wrong caller shows up as a wrong URL.
    for (int i = 0; i < kLookups; ++i) {
        boost::asio::co_spawn(loop,
                              lookUp(*db, run + "-" + std::to_string(i % (kLinks + 1)), found[i]),
                              boost::asio::detached);
    }
    loop.run_for(60s);
    ASSERT_TRUE(loop.stopped());
    for (int i = 0; i < kLookups; ++i) {
        SCOPED_TRACE(i);
        // The first condition says that the lookup came back at all, the second that it succeeded,
        // and the message keeps the two cases apart.
        ASSERT_TRUE(found[i] && *found[i]) << (found[i] ? found[i]->error().text : "not done");
        const int link = i % (kLinks + 1);
        if (link == kLinks) {
            EXPECT_EQ(**found[i], std::nullopt);
        } else {
            EXPECT_EQ(**found[i], "https://example.com/" + run + "-" + std::to_string(link));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Opening

TEST(PostgresStoreOpening, BothUrlPrefixesSelectPostgresAndEverythingElseSqlite) {
    // The prefix must stand at the very start, in lower case and with both slashes. Anything else
    // is taken as the name of an SQLite file, even if a PostgreSQL URL occurs further on.
    EXPECT_TRUE(isPostgresUrl("postgres://h/db"));
    EXPECT_TRUE(isPostgresUrl("postgresql://h/db"));
    EXPECT_FALSE(isPostgresUrl("Postgres://h/db"));
    EXPECT_FALSE(isPostgresUrl("postgresql:/h/db"));
    EXPECT_FALSE(isPostgresUrl("links.db"));
    EXPECT_FALSE(isPostgresUrl("file:postgres://x"));

    // libpq takes a host that starts with a slash as the directory of the server's socket. An
    // empty directory gives a predictable connection failure without a server.
    test::TempDir dir;
    for (const char* scheme : {"postgres", "postgresql"}) {
        SCOPED_TRACE(scheme);
        auto db =
            openDatabase(std::string(scheme) + "://quorvo:pw@/quorvo?host=" + dir.path().string());
        ASSERT_TRUE(db) << db.error().text;
        auto pinged = (*db)->ping();
        ASSERT_FALSE(pinged);
        // 5432 is libpq's default port and part of the socket's name. libpq spreads this message
        // over two lines, and the expected text has a space there, so the store's error stays on
        // one line.
        EXPECT_EQ(pinged.error().text,
                  "connection to server on socket \"" + dir.path().string() +
                      "/.s.PGSQL.5432\" failed: No such file or directory Is the server running "
                      "locally and accepting connections on that socket?");
    }
    auto sqlite = openDatabase("Postgres://nowhere/db");  // a file name in a missing directory
    ASSERT_TRUE(sqlite) << sqlite.error().text;
    auto pinged = (*sqlite)->ping();
    ASSERT_FALSE(pinged);
    EXPECT_EQ(pinged.error().text, "unable to open database file: No such file or directory");
}

TEST(PostgresStoreOpening, PingFailuresNeverShowThePassword) {
    test::TempDir dir;
    struct Case {
        std::string url;
        std::string want;
    };
    // In both URLs libpq's own message would quote part of the password. In the first, %zz is no
    // valid escape and the whole token is quoted. In the second, the unescaped slash ends the host
    // part early, so the user is read as the host and the start of the password as the port. The
    // store has to put xxxxx in its place.
    const Case kCases[] = {
        {"postgresql://quorvo:se%zzcret@/quorvo?host=" + dir.path().string(),
         "invalid percent-encoded token: \"xxxxx\""},
        {"postgresql://quorvo:secret/part@somewhere/db",
         "invalid integer value \"xxxxx\" for connection option \"port\""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.url);
        auto db = openDatabase(c.url);
        ASSERT_TRUE(db) << db.error().text;
        auto pinged = (*db)->ping();
        ASSERT_FALSE(pinged);
        EXPECT_EQ(pinged.error().text, c.want);
    }
}

TEST(PostgresStoreOpening, WrongPasswordFailsThePingWithTheServerText) {
    const std::string base = serverUrl();
    if (base.empty()) GTEST_SKIP() << "QUORVO_TEST_POSTGRES is not set";
    const std::size_t colon = base.find(':', base.find("://") + 3);
    const std::string url =
        base.substr(0, colon + 1) + "not-the-password" + base.substr(base.find('@'));
    const std::size_t host = base.find("host=") + 5;
    // If host= is the last option, no "&" follows and the length comes out larger than the string,
    // which substr cuts down to what is left.
    const std::string socket = base.substr(host, base.find('&', host) - host) + "/.s.PGSQL.5432";

    test::ScopedEnv dbPath("DB_PATH", url.c_str());
    // initDB() takes no URL and gets it from DB_PATH. Unlike openDatabase() it pings before
    // returning, so the failure appears here, with a prefix that names the step.
    auto db = initDB();
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().text, "failed to ping database: connection to server on socket \"" +
                                   socket +
                                   "\" failed: FATAL:  password authentication failed for user "
                                   "\"quorvo\"");
}

// Runs tests/postgres/server.sh with `args`; whether it succeeded.
bool serverScript(const std::vector<std::string>& args) {
    test::Process script(
        {QUORVO_PG_SERVER_SCRIPT, args, {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}}, ""});
    auto status = script.wait(std::chrono::seconds(60));
    // A non-fatal check, as the function returns a value: the script's error output is recorded
    // here, and callers stop on the false result with their own assertion.
    EXPECT_EQ(status, 0) << script.err();
    return status == 0;
}

// Readiness against a server of the test's own, which it stops and starts again: the shared test
// server must keep running for the other tests.
TEST(PostgresReadiness, StoppedServerIsNotReadyUntilItIsBack) {
    // The shared server is not used below. Its setting serves as the sign that PostgreSQL is
    // available to this run.
    if (serverUrl().empty()) GTEST_SKIP() << "QUORVO_TEST_POSTGRES is not set";
    test::TempDir dir;
    // The server runs as the user postgres when the tests run as root: it must reach its home.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    // The same path is given to the script and used as the host in the URL, so the server's socket
    // is found in the directory that belongs to this test.
    const std::string home = dir.file("pg");
    ASSERT_TRUE(serverScript({"start", home}));
    const std::string url = "postgresql://quorvo:quorvo-test-password@/quorvo?host=" + home;
    auto db = openDatabase(url);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->ping());
    auto ready = (*db)->ready();
    EXPECT_TRUE(ready) << ready.error().text;

    ASSERT_TRUE(serverScript({"stop", home}));
    // The same store object is asked before the stop, during it and after the restart, so it must
    // find out the server's state anew each time and replace the connections that broke.
    ready = (*db)->ready();
    ASSERT_FALSE(ready);
    // Just one word of the text is checked, so the test does not depend on the rest of the
    // wording.
    EXPECT_NE(ready.error().text.find("failed"), std::string::npos) << ready.error().text;

    ASSERT_TRUE(serverScript({"start", home}));
    ready = (*db)->ready();
    EXPECT_TRUE(ready) << ready.error().text;
    EXPECT_TRUE(serverScript({"stop", home}));
}

// Against a server of the test's own, stopped under calls on the loop that wait for it: each
// ends with a failure, and the loop is left with nothing to wait for.
TEST(PostgresStoreOnTheLoop, CallsWaitingWhenTheServerGoesAwayAllEnd) {
    if (serverUrl().empty()) GTEST_SKIP() << "QUORVO_TEST_POSTGRES is not set";
    test::TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    const std::string home = dir.file("pg");
    ASSERT_TRUE(serverScript({"start", home}));
    const std::string url = "postgresql://quorvo:quorvo-test-password@/quorvo?host=" + home;
    // The name marks the store's sessions, so that the watcher's count leaves out the
    // administrator and the watcher itself, which connect with the plain URL.
    auto opened = openDatabase(url + "&application_name=quorvo_going");
    ASSERT_TRUE(opened);
    std::shared_ptr<Database> db = *opened;
    ASSERT_TRUE(db->createTable());
    ASSERT_TRUE(db->insertLink("id-1", "https://example.com/a", "abc", "7"));
    PostgresConnection admin = *PostgresConnection::open(url);
    // This transaction is not rolled back: stopping the server ends its session and releases the
    // lock with it.
    ASSERT_TRUE(admin.exec("BEGIN"));
    ASSERT_TRUE(admin.exec("LOCK TABLE links IN ACCESS EXCLUSIVE MODE"));

    constexpr int kCalls = 40;
    // Both vectors are sized before the coroutines are made, since these hold references to the
    // elements until the loop has finished.
    std::vector<std::optional<Result<std::optional<std::string>>>> found(kCalls);
    std::vector<std::optional<Result<void>>> inserted(kCalls);
    std::vector<OnLoop<void>> calls;
    for (int i = 0; i < kCalls; ++i) {
        calls.push_back(lookUp(*db, "abc", found[i]));
        calls.push_back(insert(*db, "n" + std::to_string(i), inserted[i]));
    }
    // Handing over the coroutines as a vector starts all 80 of them on one loop, half reads and
    // half writes.
    LoopThread loop(60s, std::move(calls));
    PostgresConnection watcher = *PostgresConnection::open(url);
    bool waiting = false;
    for (int i = 0; i < 1000 && !waiting; ++i) {
        auto rows = watcher.query(
            "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'quorvo_going' AND "
            "wait_event_type = 'Lock'");
        // A single session waiting for the lock is enough to go on. The store may use fewer
        // sessions than there are calls, so waiting until 80 show up could be in vain.
        waiting = rows && rows->front().front() != "0";
        if (!waiting) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(waiting);
    ASSERT_TRUE(serverScript({"stop", home}));
    // True means that the loop ran out of work within the minute, so no call was left waiting for
    // an answer that a stopped server cannot give.
    ASSERT_TRUE(loop.join());
    for (int i = 0; i < kCalls; ++i) {
        SCOPED_TRACE(i);
        // Being filled shows that the call ended, and the check after it that it ended with an
        // error. Writes and reads are held to the same rule, as no server is there to repeat a
        // read on.
        ASSERT_TRUE(found[i].has_value());
        EXPECT_FALSE(*found[i]);
        ASSERT_TRUE(inserted[i].has_value());
        EXPECT_FALSE(*inserted[i]);
    }

    // Once the server is back, the loop's calls succeed again.
    ASSERT_TRUE(serverScript({"start", home}));
    std::optional<Result<std::optional<std::string>>> again;
    {
        // A new loop with the old store: the store has to connect afresh after the restart. The
        // row was committed before the stop and is still there because the server starts from the
        // same directory.
        LoopThread back(60s, lookUp(*db, "abc", again));
        ASSERT_TRUE(back.join());
    }
    ASSERT_TRUE(*again) << again->error().text;
    EXPECT_EQ(**again, "https://example.com/a");
    // The server is a process of its own and would go on running after the test, while its
    // directory is temporary.
    EXPECT_TRUE(serverScript({"stop", home}));
}

}  // namespace
}  // namespace quorvo
