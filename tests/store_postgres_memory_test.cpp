#include "store_postgres_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/on_loop.h"
#include "platform/postgres.h"
#include "support/pg_schema.h"
#include "support/pg_schema_fixture.h"
#include "support/scoped_env.h"

namespace quorvo {
namespace {

using namespace std::literals;
using Rows = std::vector<PostgresConnection::Row>;
using Known = std::optional<std::optional<std::string>>;

const Known kUnknown = std::nullopt;
const Known kAbsent = std::optional<std::string>();
Known known(const std::string& url) { return std::optional<std::string>(url); }

using test::randomHex;
std::string serverUrl() { return test::testPostgresUrl(); }

// The test server's URL for the database behind the test pgbouncer (port 6432), straight to the
// server.
std::string pooledDatabaseUrl() {
    std::string url = serverUrl();
    const std::size_t at = url.find("@/quorvo?");
    if (at == std::string::npos) throw std::runtime_error("unexpected test URL " + url);
    return url.replace(at, 9, "@/quorvo_pooled?");
}

// The channels that the test pgbouncer's server connections listen on: each server connection
// is held in a transaction of its own, one after the other, until the pool has none left (the
// next transaction waits for one in vain), then all are let go.
std::vector<std::string> channelsListenedBehindThePooler() {
    std::vector<PostgresConnection> held;
    std::vector<std::string> channels;
    for (;;) {
        auto opened = PostgresConnection::open(serverUrl() + "&port=6432");
        if (!opened) throw std::runtime_error(opened.error().text);
        auto listened =
            opened->query("BEGIN; SELECT pg_listening_channels()", PostgresDeadline::after(2s));
        if (!listened && opened->timedOut()) break;
        if (!listened) throw std::runtime_error(listened.error().text);
        for (const auto& row : *listened) channels.push_back(row.front());
        held.push_back(std::move(*opened));
    }
    if (held.empty()) throw std::runtime_error("no server connection behind the pooler");
    for (auto& connection : held) (void)connection.exec("ROLLBACK");
    return channels;
}

std::size_t occurrences(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string_view::npos;
         at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// Until `done` gives true, for at most ten seconds; whether it did.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Looks the name up until the store answers it from its memory (once its listener has proved
// itself); whether it did within ten seconds.
bool remembers(Database& db, const std::string& name) {
    return eventually([&] {
        auto found = db.findOriginalURL(name);
        return found && db.rememberedOriginalURL(name).has_value();
    });
}

// A store on `url`, pinged, with the table made, opened with QUORVO_PG_LOOKUP_MEMORY set to
// `setting` and QUORVO_PG_LISTEN_URL to `listenUrl` (null: unset).
std::shared_ptr<Database> openStoreAt(const std::string& url, const char* setting = "1",
                                      const char* listenUrl = nullptr) {
    test::ScopedEnv memory("QUORVO_PG_LOOKUP_MEMORY", setting);
    test::ScopedEnv listen("QUORVO_PG_LISTEN_URL", listenUrl);
    auto db = openDatabase(url);
    if (!db) throw std::runtime_error(db.error().text);
    if (auto pinged = (*db)->ping(); !pinged) throw std::runtime_error(pinged.error().text);
    if (auto made = (*db)->createTable(); !made) throw std::runtime_error(made.error().text);
    return *db;
}

// A store with the lookup memory on opens it on a schema of its own (test::PgSchemaFixture); the
// stores' sessions carry the schema's name as their application_name, so that the test can find
// them.
class PostgresLookupMemoryTest : public test::PgSchemaFixture {
protected:
    PostgresLookupMemoryTest() : PgSchemaFixture("quorvo_memory_") {}

    // A store on the test's schema, with the memory on unless `setting` says otherwise.
    std::shared_ptr<Database> openStore(const char* setting = "1") {
        return openStoreAt(url_, setting);
    }

    // Waits until the test's sessions have begun to make the trigger `times` more times (each
    // attempt a statement of its own in pg_stat_activity); whether they did within ten seconds.
    bool triesToMakeTheTrigger(int times) {
        const std::string kAttempts =
            "SELECT pid::text || ' ' || query_start::text FROM pg_stat_activity WHERE "
            "application_name = '" +
            schema_ + "' AND query LIKE 'SELECT pg_advisory_xact_lock%'";
        std::set<Rows::value_type> seen;
        for (const auto& row : sql(kAttempts)) seen.insert(row);
        const std::size_t before = seen.size();
        return eventually([&] {
            for (const auto& row : sql(kAttempts)) seen.insert(row);
            return seen.size() >= before + times;
        });
    }
};

// ---------------------------------------------------------------------------------------------
// Two instances

// Each change through one store: at once its own memory gives no old answer; the other's
// memory gives no old answer once the notification has come, and from then on only the new one.
TEST_F(PostgresLookupMemoryTest, ChangesThroughOneInstanceReachTheOthersMemory) {
    auto one = openStore();
    auto other = openStore();
    const std::string kOld = "https://example.com/old";
    const std::string kNew = "https://example.com/new";
    struct Seen {
        std::string name;
        Known before;
        Known after;
    };
    struct Case {
        const char* what;
        std::function<Result<void>(Database&)> change;
        std::vector<Seen> names;
    };
    const std::vector<Case> kCases = {
        {"insert",
         [&](Database& db) { return db.insertLink("id-ins", kNew, "ins", "u"); },
         {{"ins", kAbsent, known(kNew)}}},
        {"rename",
         [&](Database& db) { return db.renameLinkRow("ren-new", "id-ren", "u"); },
         {{"ren", known(kOld), kAbsent}, {"ren-new", kAbsent, known(kOld)}}},
        {"delete",
         [&](Database& db) { return db.deleteLinkRow("id-del", "u"); },
         {{"del", known(kOld), kAbsent}}},
        {"new target",
         [&](Database& db) { return db.retargetLinkRow(kNew, "id-ret", "u"); },
         {{"ret", known(kOld), known(kNew)}}},
    };
    for (const char* name : {"ren", "del", "ret"}) {
        ASSERT_TRUE(one->insertLink("id-"s + name, kOld, name, "u"));
    }
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        for (const Seen& seen : c.names) {
            ASSERT_TRUE(remembers(*one, seen.name));
            ASSERT_TRUE(remembers(*other, seen.name));
            ASSERT_EQ(other->rememberedOriginalURL(seen.name), seen.before);
        }
        auto changed = c.change(*one);
        ASSERT_TRUE(changed) << changed.error().text;
        for (const Seen& seen : c.names) {
            SCOPED_TRACE(seen.name);
            EXPECT_NE(one->rememberedOriginalURL(seen.name), seen.before);
            EXPECT_TRUE(
                eventually([&] { return other->rememberedOriginalURL(seen.name) == kUnknown; }));
            EXPECT_EQ(*other->findOriginalURL(seen.name), *seen.after);
            for (int i = 0; i < 100; ++i) {
                Known answer = other->rememberedOriginalURL(seen.name);
                if (answer != seen.after) {
                    ASSERT_EQ(answer, kUnknown);
                }
            }
        }
    }
}

// The calls that run on an event loop keep the memory as the blocking ones do: a lookup fills
// it, and an insert forgets the name's remembered absence before it is answered.
TEST_F(PostgresLookupMemoryTest, LoopCallsFillTheMemoryAndInsertsForgetARememberedAbsence) {
    auto db = openStore();
    ASSERT_TRUE(db->awaitsOnLoop());
    ASSERT_TRUE(db->insertLink("id-warm", "https://example.com/warm", "warm", "u"));
    ASSERT_TRUE(remembers(*db, "warm"));  // the listener has proved itself

    boost::asio::io_context loop{1};
    auto onLoop = [&loop](OnLoop<void> task) {
        boost::asio::co_spawn(loop, std::move(task), boost::asio::detached);
        loop.restart();
        loop.run_for(30s);
        return loop.stopped();
    };
    std::optional<Result<std::optional<std::string>>> found;
    auto lookUp = [&db, &found]() -> OnLoop<void> {
        found.emplace(co_await db->findOriginalURLOnLoop("fresh"));
    };
    ASSERT_TRUE(eventually(
        [&] { return onLoop(lookUp()) && db->rememberedOriginalURL("fresh") == kAbsent; }));

    std::optional<Result<void>> inserted;
    auto insert = [&db, &inserted]() -> OnLoop<void> {
        inserted.emplace(
            co_await db->insertLinkOnLoop("id-fresh", "https://example.com/fresh", "fresh", "u"));
    };
    ASSERT_TRUE(onLoop(insert()));
    ASSERT_TRUE(*inserted) << inserted->error().text;
    EXPECT_NE(db->rememberedOriginalURL("fresh"), kAbsent);
    ASSERT_TRUE(onLoop(lookUp()));
    ASSERT_TRUE(*found) << found->error().text;
    EXPECT_EQ(**found, "https://example.com/fresh");
}

// Lookups on one store race with new targets set through the other: once the last has been told,
// the racing store never keeps an answer its SELECT read before it.
TEST_F(PostgresLookupMemoryTest, ConcurrencyLookupsRacingChangesKeepNoOldAnswer) {
    auto writer = openStore();
    auto reader = openStore();
    ASSERT_TRUE(writer->insertLink("id-x", "https://example.com/0", "x", "u"));
    ASSERT_TRUE(remembers(*reader, "x"));

    constexpr int kChanges = 200;
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!done.load()) (void)reader->findOriginalURL("x");
        });
    }
    for (int i = 1; i <= kChanges; ++i) {
        ASSERT_TRUE(
            writer->retargetLinkRow("https://example.com/" + std::to_string(i), "id-x", "u"));
    }
    const std::string last = "https://example.com/" + std::to_string(kChanges);
    EXPECT_TRUE(eventually([&] { return *reader->findOriginalURL("x") == std::optional(last); }));
    done = true;
    for (auto& thread : readers) thread.join();
    for (int i = 0; i < 100; ++i) {
        Known answer = reader->rememberedOriginalURL("x");
        if (answer != known(last)) {
            ASSERT_EQ(answer, kUnknown);
        }
        ASSERT_EQ(*reader->findOriginalURL("x"), std::optional(last));
    }
}

// ---------------------------------------------------------------------------------------------
// The listener

// The listening session ended by the server: the memory empties, answers from the database
// while it is off (a change made then is never answered old), and comes back once it listens
// again.
TEST_F(PostgresLookupMemoryTest, ListenerEndedByTheServerEmptiesTheMemoryUntilItListensAgain) {
    auto db = openStore();
    ASSERT_TRUE(db->insertLink("id-k", "https://example.com/old", "k", "u"));
    ASSERT_TRUE(remembers(*db, "k"));

    auto ended =
        sql("SELECT count(pg_terminate_backend(pid, 10000)) FROM pg_stat_activity WHERE "
            "application_name = '" +
            schema_ + "' AND query LIKE 'LISTEN %'");
    ASSERT_EQ(ended, (Rows{{"1"}}));
    EXPECT_TRUE(eventually([&] { return db->rememberedOriginalURL("k") == kUnknown; }));
    // Changed behind the store's back while nobody listens: no notification reaches it.
    ASSERT_TRUE(admin_->exec("ALTER TABLE links DISABLE TRIGGER quorvo_links_notify"));
    ASSERT_TRUE(admin_->exec(
        "UPDATE links SET original_url = convert_to('https://example.com/new', 'UTF8')"));
    ASSERT_TRUE(admin_->exec("ALTER TABLE links ENABLE TRIGGER quorvo_links_notify"));

    EXPECT_EQ(*db->findOriginalURL("k"), std::optional("https://example.com/new"s));
    ASSERT_TRUE(remembers(*db, "k"));
    EXPECT_EQ(db->rememberedOriginalURL("k"), known("https://example.com/new"));
}

// The proof goes out only while the trigger is there and enabled: disabled, the memory turns off
// at the next proof, and on again once it is enabled.
TEST_F(PostgresLookupMemoryTest, DisabledTriggerTurnsTheMemoryOffAtTheNextProof) {
    auto db = openStore();
    ASSERT_TRUE(db->insertLink("id-t", "https://example.com/t", "t", "u"));
    ASSERT_TRUE(remembers(*db, "t"));
    ASSERT_TRUE(admin_->exec("ALTER TABLE links DISABLE TRIGGER quorvo_links_notify"));
    EXPECT_TRUE(eventually([&] { return db->rememberedOriginalURL("t") == kUnknown; }));
    ASSERT_TRUE(admin_->exec("ALTER TABLE links ENABLE TRIGGER quorvo_links_notify"));
    EXPECT_TRUE(remembers(*db, "t"));
}

// ---------------------------------------------------------------------------------------------
// The setting and the trigger

TEST_F(PostgresLookupMemoryTest, TriggerIsMadeOnlyWithTheSettingOn) {
    const std::string kTriggers =
        "SELECT tgname FROM pg_trigger WHERE tgrelid = 'links'::regclass AND NOT tgisinternal "
        "ORDER BY tgname";
    const std::string kFunctions =
        "SELECT count(*) FROM pg_proc WHERE proname = 'quorvo_links_notify' AND pronamespace = "
        "current_schema()::regnamespace";
    for (const char* setting : {static_cast<const char*>(nullptr), "0", "yes"}) {
        SCOPED_TRACE(setting ? setting : "unset");
        auto db = openStore(setting);
        ASSERT_TRUE(
            db->insertLink("id-" + randomHex(8), "https://example.com/u", randomHex(8), ""));
        EXPECT_EQ(sql(kTriggers), Rows{});
        EXPECT_EQ(sql(kFunctions), (Rows{{"0"}}));
        EXPECT_EQ(db->rememberedOriginalURL("u"), kUnknown);
    }
    // Several instances starting together each replace them, one after the other.
    std::vector<std::thread> starting;
    std::atomic<int> failures{0};
    for (int i = 0; i < 4; ++i) {
        starting.emplace_back([&] {
            try {
                (void)openStore();
            } catch (const std::exception&) {
                ++failures;
            }
        });
    }
    for (auto& thread : starting) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(sql(kTriggers), (Rows{{"quorvo_links_notify"}, {"quorvo_links_notify_truncate"}}));
    EXPECT_EQ(sql(kFunctions), (Rows{{"1"}}));
    EXPECT_EQ(sql("SELECT column_name FROM information_schema.columns WHERE table_schema = "
                  "current_schema() AND table_name = 'links' ORDER BY ordinal_position"),
              (Rows{{"id"}, {"original_url"}, {"short_url"}, {"user_id"}, {"created_at"}}));
}

// A role that may not make the trigger's function (another role's function has its name): the
// memory stays off and the store works. The listener tries again: one log line for each distinct
// failure, however many times it comes, and the memory turns on once the trigger could be made.
TEST_F(PostgresLookupMemoryTest, TriggerThatCannotBeMadeIsTriedAgainUntilTheMemoryTurnsOn) {
    const std::string role = "quorvo_plain_" + randomHex(8);
    (void)openStore(nullptr);
    ASSERT_TRUE(admin_->exec("CREATE ROLE " + role + " LOGIN PASSWORD 'plain'"));
    ASSERT_TRUE(admin_->exec("GRANT USAGE, CREATE ON SCHEMA " + schema_ + " TO " + role +
                             "; ALTER TABLE links OWNER TO " + role +
                             "; CREATE FUNCTION quorvo_links_notify() RETURNS trigger LANGUAGE "
                             "plpgsql AS 'BEGIN RETURN NULL; END'"));
    std::string url = url_;
    url.replace(url.find("quorvo:quorvo-test-password@"), 28, role + ":plain@");
    const std::string kNotOwner =
        "Lookup memory off: cannot make the trigger quorvo_links_notify on links: must be owner "
        "of function quorvo_links_notify";
    const std::string kNoCreate =
        "Lookup memory off: cannot make the trigger quorvo_links_notify on links: permission "
        "denied for schema " +
        schema_;
    {
        std::shared_ptr<Database> db;
        testing::internal::CaptureStderr();
        try {
            db = openStoreAt(url, "1");
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        if (db) {
            ASSERT_TRUE(db->insertLink("id-p", "https://example.com/p", "p", "u"));
            EXPECT_EQ(*db->findOriginalURL("p"), std::optional("https://example.com/p"s));
            EXPECT_EQ(db->rememberedOriginalURL("p"), kUnknown);
            EXPECT_TRUE(triesToMakeTheTrigger(2));
            // Another failure: the function is the role's now, the schema lets it make nothing.
            EXPECT_TRUE(admin_->exec("ALTER FUNCTION quorvo_links_notify() OWNER TO " + role +
                                     "; REVOKE CREATE ON SCHEMA " + schema_ + " FROM " + role));
            EXPECT_TRUE(triesToMakeTheTrigger(2));
            EXPECT_EQ(db->rememberedOriginalURL("p"), kUnknown);
            EXPECT_TRUE(admin_->exec("GRANT CREATE ON SCHEMA " + schema_ + " TO " + role));
            EXPECT_TRUE(remembers(*db, "p"));
        }
        db.reset();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(occurrences(log, kNotOwner), 1u) << log;
        EXPECT_EQ(occurrences(log, kNoCreate), 1u) << log;
        EXPECT_EQ(occurrences(log, "Lookup memory on: notifications arrive on channel "), 1u)
            << log;
        EXPECT_EQ(occurrences(log, "Lookup memory"), 3u) << log;
    }
    ASSERT_TRUE(admin_->exec("DROP OWNED BY " + role + " CASCADE; DROP ROLE " + role));
}

// A lookup whose statement ran before the listener lost its connection stores nothing once the
// memory answers again, whether its answer comes while the memory is off or after it is back:
// a change made meanwhile was told nobody.
TEST_F(PostgresLookupMemoryTest, LookupInFlightAcrossAReconnectStoresNothing) {
    auto plain = openStore(nullptr);
    ASSERT_TRUE(plain->insertLink("id-f", "https://example.com/0", "f", "u"));
    auto source = readPostgresDataSource(url_);
    ASSERT_TRUE(source) << source.error().text;
    PostgresLookupMemory memory(*source, source->url);
    auto connection = PostgresConnection::open(source->url);
    ASSERT_TRUE(connection) << connection.error().text;
    memory.start(*connection, PostgresDeadline::after(5s));
    auto answering = [&] { return memory.ticket().has_value(); };

    struct Case {
        const char* what;
        bool answerWhileOff;
    };
    const Case kCases[] = {{"answer while the memory is off", true},
                           {"answer once it is back", false}};
    int version = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(eventually(answering));
        const std::string old = "https://example.com/" + std::to_string(version);
        const std::uint32_t ticket = *memory.ticket();  // the lookup's statement reads `old`

        // The session ended, and kept from listening again (the proof needs the trigger) while
        // the row changes behind the memory's back.
        ASSERT_TRUE(admin_->exec("ALTER TABLE links DISABLE TRIGGER quorvo_links_notify"));
        auto ended =
            sql("SELECT count(pg_terminate_backend(pid, 10000)) FROM pg_stat_activity WHERE "
                "application_name = '" +
                schema_ + "' AND query LIKE 'LISTEN %'");
        ASSERT_EQ(ended, (Rows{{"1"}}));
        ASSERT_TRUE(eventually([&] { return !answering(); }));
        ASSERT_TRUE(
            admin_->exec("UPDATE links SET original_url = convert_to('https://example.com/" +
                         std::to_string(++version) + "', 'UTF8')"));
        ASSERT_TRUE(admin_->exec("ALTER TABLE links ENABLE TRIGGER quorvo_links_notify"));
        if (c.answerWhileOff) memory.fill("f", old, ticket);
        ASSERT_TRUE(eventually(answering));
        if (!c.answerWhileOff) memory.fill("f", old, ticket);
        EXPECT_EQ(memory.remembered("f"), kUnknown);

        // A lookup that begins now is kept.
        const std::string now = "https://example.com/" + std::to_string(version);
        memory.fill("f", now, *memory.ticket());
        EXPECT_EQ(memory.remembered("f"), known(now));
    }
}

// ---------------------------------------------------------------------------------------------
// Through a pooler in transaction mode

TEST(PostgresLookupMemoryPooler, TwoInstancesThroughThePoolerListenStraightToTheServer) {
    if (serverUrl().empty()) GTEST_SKIP() << "QUORVO_TEST_POSTGRES is not set";
    const std::string pooled = serverUrl() + "&port=6432&_pooler=transaction";
    const std::string direct = pooledDatabaseUrl();
    auto one = openStoreAt(pooled, "1", direct.c_str());
    auto other = openStoreAt(pooled, "1", direct.c_str());
    const std::string name = "pooled-" + randomHex(12);
    ASSERT_TRUE(one->insertLink("id-" + name, "https://example.com/p", name, "u"));
    ASSERT_TRUE(remembers(*other, name));
    ASSERT_TRUE(one->deleteLinkRow("id-" + name, "u"));
    EXPECT_TRUE(eventually([&] { return other->rememberedOriginalURL(name) == kUnknown; }));
    EXPECT_EQ(*other->findOriginalURL(name), std::nullopt);
}

// Listening through the pooler: a LISTEN would go through and leave one of the pooler's server
// connections listening for nobody, while notifications never arrive. The listener sees that
// its statements run in another server process, says once that it must go straight to the
// server, and listens nowhere; the memory stays off. Without a listen URL it is never on.
TEST(PostgresLookupMemoryPooler, ListeningThroughThePoolerLeavesTheMemoryOffAndNothingListening) {
    if (serverUrl().empty()) GTEST_SKIP() << "QUORVO_TEST_POSTGRES is not set";
    const std::string pooled = serverUrl() + "&port=6432&_pooler=transaction";
    struct Case {
        const char* what;
        const char* listenUrl;
        const char* log;
    };
    const std::string throughPooler = serverUrl() + "&port=6432";
    const Case kCases[] = {
        {"listen URL through the pooler", throughPooler.c_str(),
         "Lookup memory off until notifications arrive again: the listening connection must go "
         "straight to the database server: its statements run in another server process than "
         "the one it connected to, as through a pooler (QUORVO_PG_LISTEN_URL must reach the "
         "server itself)"},
        {"no listen URL", nullptr,
         "Lookup memory off: with _pooler=transaction it needs QUORVO_PG_LISTEN_URL, a URL that "
         "reaches the database server without the pooler"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStderr();
        auto db = openStoreAt(pooled, "1", c.listenUrl);
        const std::string name = "unproved-" + randomHex(12);
        ASSERT_TRUE(db->insertLink("id-" + name, "https://example.com/u", name, "u"));
        for (int i = 0; i < 30; ++i) {  // the listener tries again several times meanwhile
            EXPECT_EQ(*db->findOriginalURL(name), std::optional("https://example.com/u"s));
            EXPECT_EQ(db->rememberedOriginalURL(name), kUnknown);
            std::this_thread::sleep_for(100ms);
        }
        db.reset();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        EXPECT_EQ(occurrences(log, "Lookup memory"), 1u) << log;
        EXPECT_EQ(channelsListenedBehindThePooler(), std::vector<std::string>{});
    }
}

// ---------------------------------------------------------------------------------------------
// The payload

TEST(PostgresChangedNames, PayloadsReadAsTheTriggerWritesThem) {
    using Names = std::optional<std::vector<std::string>>;
    struct Case {
        std::string payload;
        Names want;
    };
    const Case kCases[] = {
        {"616263", Names{{"abc"}}},   {"6f6c64,6e6577", Names{{"old", "new"}}},
        {"00ff", Names{{"\0\xff"s}}}, {"", Names{{""}}},
        {"*", std::nullopt},          {"61b", std::nullopt},
        {"zz", std::nullopt},         {"61,,62", Names{{"a", "", "b"}}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(readChangedNames(c.payload), c.want);
    }
}

}  // namespace
}  // namespace quorvo
