#include "store_sqlite.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/sqlite.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quorvo {

namespace {

using namespace std::literals;
using Rows = std::vector<SqliteConnection::Row>;

constexpr std::string_view kSchema =
    "CREATE TABLE links (\n"
    "\t\tid TEXT PRIMARY KEY NOT NULL UNIQUE,\n"
    "\t\toriginal_url TEXT NOT NULL,\n"
    "\t\tshort_url TEXT NOT NULL UNIQUE,\n"
    "\t\tuser_id TEXT\n"
    "\t)";

// A handle on the file, pinged, with the table made.
std::shared_ptr<Database> openStore(const std::string& dataSource) {
    auto db = openDatabase(dataSource);
    if (!db) throw std::runtime_error(db.error().text);
    if (auto pinged = (*db)->ping(); !pinged) throw std::runtime_error(pinged.error().text);
    if (auto created = (*db)->createTable(); !created) {
        throw std::runtime_error(created.error().text);
    }
    return *db;
}

// A connection of its own to the file, beside the store's pool.
SqliteConnection rawConnection(const std::string& path) {
    auto connection = SqliteConnection::open(*parseDataSource(path));
    if (!connection) throw std::runtime_error(connection.error().text);
    return std::move(*connection);
}

Rows rawQuery(const std::string& path, std::string_view sql) {
    auto connection = rawConnection(path);
    auto rows = connection.query(sql);
    if (!rows) throw std::runtime_error(rows.error().text);
    return *rows;
}

Rows allRows(const std::string& path) {
    return rawQuery(path, "SELECT id, original_url, short_url, user_id FROM links ORDER BY rowid");
}

// ---------------------------------------------------------------------------------------------
// Opening and the schema

TEST(SqliteStore, PingCreatesTheFileAndCreateTableTheEmptyTableWithItsSchemaText) {
    test::TempDir dir;
    const std::string path = dir.file("links.db");
    auto db = openDatabase(path);
    ASSERT_TRUE(db) << db.error().text;
    EXPECT_FALSE(std::filesystem::exists(path));

    ASSERT_TRUE((*db)->ping());
    EXPECT_TRUE(std::filesystem::exists(path));

    auto created = (*db)->createTable();
    ASSERT_TRUE(created) << created.error().text;
    auto again = (*db)->createTable();  // changes nothing, the schema's text included
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(rawQuery(path, "SELECT count(*) FROM links"), (Rows{{"0"}}));
    EXPECT_EQ(rawQuery(path, "SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL"),
              (Rows{{"table", "links", std::string(kSchema)}}));
    EXPECT_EQ(rawQuery(path, "SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name"),
              (Rows{{"sqlite_autoindex_links_1"}, {"sqlite_autoindex_links_2"}}));
    EXPECT_EQ(rawQuery(path, "PRAGMA journal_mode"), (Rows{{"delete"}}));
}

TEST(SqliteStore, ExistingLinksTableWithOtherColumnsIsLeftAlone) {
    test::TempDir dir;
    const std::string path = dir.file("links.db");
    {
        auto raw = rawConnection(path);
        ASSERT_TRUE(raw.exec("CREATE TABLE links (name TEXT)"));
        ASSERT_TRUE(raw.exec("INSERT INTO links (name) VALUES ('kept')"));
    }
    auto db = openStore(path);  // the CREATE succeeds and does nothing
    EXPECT_EQ(rawQuery(path, "SELECT sql FROM sqlite_master WHERE name = 'links'"),
              (Rows{{"CREATE TABLE links (name TEXT)"}}));

    auto inserted = db->insertLink("id-1", "u", "abc", "7");
    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error().text, "table links has no column named id");
    auto found = db->findOriginalURL("abc");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().text, "no such column: original_url");
    auto listed = db->listLinks("7");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().text, "no such column: id");
    auto deleted = db->deleteLinkRow("id-1", "7");
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().text, "no such column: id");
    auto renamed = db->renameLinkRow("x", "id-1", "7");
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().text, "no such column: short_url");
    EXPECT_EQ(rawQuery(path, "SELECT name FROM links"), (Rows{{"kept"}}));
}

TEST(SqliteStore, ReadingANullColumnFails) {
    test::TempDir dir;
    const std::string path = dir.file("links.db");
    {
        auto raw = rawConnection(path);
        ASSERT_TRUE(
            raw.exec("CREATE TABLE links (id TEXT, original_url TEXT, short_url TEXT, "
                     "user_id TEXT)"));
        ASSERT_TRUE(raw.exec("INSERT INTO links VALUES ('id-1', NULL, 'abc', '7')"));
        ASSERT_TRUE(raw.exec("INSERT INTO links VALUES (NULL, 'u', 'def', '8')"));
    }
    auto db = openStore(path);
    auto found = db->findOriginalURL("abc");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().text, "column original_url holds NULL");
    auto listed = db->listLinks("8");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().text, "column id holds NULL");
}

// ---------------------------------------------------------------------------------------------
// Storing and finding

TEST(SqliteStore, EmptyTextsAreStoredWithTheTextType) {
    test::TempDir dir;
    const std::string path = dir.file("links.db");
    auto db = openStore(path);
    auto inserted = db->insertLink("id-1", std::string_view{}, std::string_view{}, ""sv);
    ASSERT_TRUE(inserted) << inserted.error().text;

    EXPECT_EQ(rawQuery(path,
                       "SELECT typeof(original_url), typeof(short_url), typeof(user_id), "
                       "length(original_url) + length(short_url) + length(user_id) FROM links"),
              (Rows{{"text", "text", "text", "0"}}));
}

TEST(SqliteStore, NulByteIsStoredInsideTheText) {
    test::TempDir dir;
    const std::string path = dir.file("links.db");
    auto db = openStore(path);
    ASSERT_TRUE(db->insertLink("id-1", "https://example.com/\0x"s, "a\0b"s, "7"));

    EXPECT_EQ(
        rawQuery(path, "SELECT hex(short_url), length(CAST(original_url AS BLOB)) FROM links"),
        (Rows{{"610062", "22"}}));
}

// ---------------------------------------------------------------------------------------------
// The lookup memory

// What rememberedOriginalURL gives: not known, known absent, or known with its URL.
using Known = std::optional<std::optional<std::string>>;
const Known kUnknown = std::nullopt;
const Known kAbsent = std::optional<std::string>();
Known found(const char* url) { return std::optional<std::string>(url); }

TEST(SqliteStore, LookupMemoryGivesOnlyWhatALookupFound) {
    test::TempDir dir;
    auto db = openStore(dir.file("links.db"));
    ASSERT_TRUE(db->insertLink("id-1", "https://example.com/a", "abc", ""));
    EXPECT_EQ(db->rememberedOriginalURL("abc"), kUnknown);  // never looked up

    ASSERT_EQ(db->findOriginalURL("abc").value(), "https://example.com/a");
    EXPECT_EQ(db->rememberedOriginalURL("abc"), found("https://example.com/a"));
    EXPECT_EQ(db->findOriginalURL("abc").value(), "https://example.com/a");

    EXPECT_EQ(db->rememberedOriginalURL("nope"), kUnknown);
    ASSERT_EQ(db->findOriginalURL("nope").value(), std::nullopt);
    EXPECT_EQ(db->rememberedOriginalURL("nope"), kAbsent);
    EXPECT_EQ(db->findOriginalURL("nope").value(), std::nullopt);
    EXPECT_EQ(db->rememberedOriginalURL("ABC"), kUnknown);
}

// Whatever another connection commits, even to other rows, the next lookup runs its statement,
// for names found and names found absent alike.
TEST(SqliteStore, ChangeCommittedByAnotherConnectionIsSeenAtOnce) {
    struct Case {
        const char* change;
        std::optional<std::string> after;        // what the lookup of abc gives then
        std::optional<std::string> absentAfter;  // and the lookup of ghi, absent before
    };
    const Case kCases[] = {
        {"UPDATE links SET short_url = 'moved' WHERE id = 'id-1'", std::nullopt, std::nullopt},
        {"UPDATE links SET short_url = 'ghi' WHERE id = 'id-1'", std::nullopt,
         "https://example.com/a"},
        {"DELETE FROM links WHERE id = 'id-1'", std::nullopt, std::nullopt},
        {"UPDATE links SET original_url = 'https://example.com/new' WHERE id = 'id-1'",
         "https://example.com/new", std::nullopt},
        {"INSERT INTO links VALUES ('id-3', 'https://example.com/c', 'ghi', '')",
         "https://example.com/a", "https://example.com/c"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.change);
        test::TempDir dir;
        const std::string path = dir.file("links.db");
        auto db = openStore(path);
        ASSERT_TRUE(db->insertLink("id-1", "https://example.com/a", "abc", "7"));
        ASSERT_TRUE(db->insertLink("id-2", "https://example.com/b", "def", "7"));
        ASSERT_EQ(db->findOriginalURL("abc").value(), "https://example.com/a");
        ASSERT_EQ(db->findOriginalURL("def").value(), "https://example.com/b");
        ASSERT_EQ(db->findOriginalURL("ghi").value(), std::nullopt);
        ASSERT_EQ(db->rememberedOriginalURL("ghi"), kAbsent);

        auto other = rawConnection(path);
        ASSERT_TRUE(other.exec(c.change));
        EXPECT_EQ(db->rememberedOriginalURL("abc"), kUnknown);
        EXPECT_EQ(db->rememberedOriginalURL("def"), kUnknown);
        EXPECT_EQ(db->rememberedOriginalURL("ghi"), kUnknown);
        EXPECT_EQ(db->findOriginalURL("abc").value(), c.after);
        EXPECT_EQ(db->findOriginalURL("ghi").value(), c.absentAfter);
    }
}

TEST(SqliteStore, OwnInsertsKeepWhatWasFoundOwnRenamesAndDeletesForgetIt) {
    test::TempDir dir;
    auto db = openStore(dir.file("links.db"));
    ASSERT_TRUE(db->insertLink("id-1", "https://example.com/a", "abc", "7"));
    ASSERT_TRUE(db->insertLink("id-2", "https://example.com/b", "def", "7"));
    ASSERT_TRUE(db->findOriginalURL("abc"));
    ASSERT_TRUE(db->findOriginalURL("def"));
    ASSERT_EQ(db->findOriginalURL("ghi").value(), std::nullopt);
    ASSERT_EQ(db->findOriginalURL("jkl").value(), std::nullopt);

    ASSERT_TRUE(db->insertLink("id-3", "https://example.com/c", "ghi", ""));
    EXPECT_EQ(db->rememberedOriginalURL("abc"), found("https://example.com/a"));
    EXPECT_EQ(db->rememberedOriginalURL("ghi"), kUnknown);  // the absent names are forgotten
    EXPECT_EQ(db->rememberedOriginalURL("jkl"), kUnknown);
    EXPECT_EQ(db->findOriginalURL("ghi").value(), "https://example.com/c");
    EXPECT_FALSE(db->insertLink("id-4", "https://example.com/d", "abc", ""));  // name taken
    EXPECT_EQ(db->rememberedOriginalURL("abc"), found("https://example.com/a"));

    ASSERT_EQ(db->findOriginalURL("moved").value(), std::nullopt);
    ASSERT_TRUE(db->renameLinkRow("moved", "id-1", "7"));
    EXPECT_EQ(db->rememberedOriginalURL("abc"), kUnknown);
    EXPECT_EQ(db->rememberedOriginalURL("def"), kUnknown);
    EXPECT_EQ(db->rememberedOriginalURL("moved"), kUnknown);
    EXPECT_EQ(db->findOriginalURL("abc").value(), std::nullopt);
    EXPECT_EQ(db->findOriginalURL("moved").value(), "https://example.com/a");

    ASSERT_TRUE(db->findOriginalURL("def"));
    ASSERT_TRUE(db->deleteLinkRow("id-2", "7"));
    EXPECT_EQ(db->rememberedOriginalURL("def"), kUnknown);
    EXPECT_EQ(db->findOriginalURL("def").value(), std::nullopt);
}

// Another process switching the file to WAL mode ends the memory: from then on commits leave the
// change counter alone, so every lookup runs its statement.
TEST(SqliteStore, SwitchToWalModeByAnotherConnectionEndsTheLookupMemory) {
    test::TempDir dir;
    const std::string path = dir.file("links.db");
    auto db = openStore(path);
    ASSERT_TRUE(db->insertLink("id-1", "https://example.com/a", "abc", "7"));
    ASSERT_EQ(db->findOriginalURL("abc").value(), "https://example.com/a");
    ASSERT_EQ(db->findOriginalURL("ghi").value(), std::nullopt);

    auto other = rawConnection(path);
    ASSERT_TRUE(other.exec("PRAGMA journal_mode = WAL"));
    EXPECT_EQ(db->rememberedOriginalURL("abc"), kUnknown);
    EXPECT_EQ(db->rememberedOriginalURL("ghi"), kUnknown);
    ASSERT_TRUE(other.exec("UPDATE links SET short_url = 'ghi' WHERE id = 'id-1'"));
    EXPECT_EQ(db->findOriginalURL("abc").value(), std::nullopt);
    EXPECT_EQ(db->findOriginalURL("ghi").value(), "https://example.com/a");
    EXPECT_EQ(db->rememberedOriginalURL("ghi"), kUnknown);
}

// In WAL mode commits leave the file's change counter alone, and a database in memory has no
// file: every lookup runs its statement, and sees every change.
TEST(SqliteStore, WithoutAChangeCounterEveryLookupRunsItsStatement) {
    test::TempDir dir;
    const std::string wal = dir.file("wal.db");
    for (const std::string& source :
         {wal + "?_journal_mode=WAL", std::string("file:cache-test?mode=memory&cache=shared")}) {
        SCOPED_TRACE(source);
        auto db = openStore(source);
        ASSERT_TRUE(db->insertLink("id-1", "https://example.com/a", "abc", "7"));
        ASSERT_EQ(db->findOriginalURL("abc").value(), "https://example.com/a");
        ASSERT_EQ(db->findOriginalURL("ghi").value(), std::nullopt);
        EXPECT_EQ(db->rememberedOriginalURL("abc"), kUnknown);
        EXPECT_EQ(db->rememberedOriginalURL("ghi"), kUnknown);
        if (source == wal) {
            auto other = rawConnection(wal);
            ASSERT_TRUE(other.exec("UPDATE links SET short_url = 'moved'"));
            EXPECT_EQ(db->findOriginalURL("abc").value(), std::nullopt);
        }
    }
}

// The commit mark stays through reads and moves with every commit, of this process or of another
// connection; once the file is in WAL mode, or for a database without a file, there is none.
TEST(SqliteStore, CommitMarkMovesWithEveryCommitAndIsNothingWithoutAChangeCounter) {
    test::TempDir dir;
    const std::string path = dir.file("links.db");
    auto db = openStore(path);
    ASSERT_TRUE(db->insertLink("id-1", "https://example.com/a", "abc", "7"));
    ASSERT_TRUE(db->eachLink("7", [](const Link&) -> Result<void> { return {}; }));
    const auto first = db->commitMark();
    ASSERT_TRUE(first);
    ASSERT_TRUE(db->findOriginalURL("abc"));
    ASSERT_TRUE(db->listLinks("7"));
    EXPECT_EQ(db->commitMark(), first);

    ASSERT_TRUE(db->insertLink("id-2", "https://example.com/b", "def", "7"));
    const auto second = db->commitMark();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    auto other = rawConnection(path);
    ASSERT_TRUE(
        other.exec("UPDATE links SET original_url = 'https://elsewhere' WHERE id = 'id-1'"));
    EXPECT_NE(db->commitMark(), second);
    ASSERT_TRUE(other.exec("PRAGMA journal_mode = WAL"));
    EXPECT_EQ(db->commitMark(), std::nullopt);

    for (const std::string& source : {dir.file("wal.db") + "?_journal_mode=WAL",
                                      std::string("file:mark-test?mode=memory&cache=shared")}) {
        SCOPED_TRACE(source);
        auto unmarked = openStore(source);
        ASSERT_TRUE(unmarked->insertLink("id-1", "https://example.com/a", "abc", "7"));
        ASSERT_TRUE(unmarked->eachLink("7", [](const Link&) -> Result<void> { return {}; }));
        EXPECT_EQ(unmarked->commitMark(), std::nullopt);
    }
}

// ---------------------------------------------------------------------------------------------
// Failures of opening

TEST(SqliteStore, PingInAMissingDirectoryFailsWithTheSystemsReason) {
    test::TempDir dir;
    auto db = openDatabase(dir.file("missing/links.db"));
    ASSERT_TRUE(db) << db.error().text;
    auto pinged = (*db)->ping();
    ASSERT_FALSE(pinged);
    EXPECT_EQ(pinged.error().text, "unable to open database file: No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
}

TEST(SqliteStore, PingOfAFileThatIsNotADatabaseFails) {
    test::TempDir dir;
    const std::string text = "id,original_url,short_url,user_id\n" + std::string(600, 'x');
    dir.write("links.db", text);
    auto db = openDatabase(dir.file("links.db"));
    ASSERT_TRUE(db) << db.error().text;
    auto pinged = (*db)->ping();
    ASSERT_FALSE(pinged);
    EXPECT_EQ(pinged.error().text, "file is not a database");
    EXPECT_EQ(dir.read("links.db"), text);
}

TEST(SqliteStore, BadConnectionOptionsFailAtThePingAndCreateNoFile) {
    test::TempDir dir;
    struct Case {
        const char* options;
        const char* failure;
    };
    const Case kCases[] = {
        {"?_foo=1", "unknown connection option \"_foo\""},
        {"?_busy_timeout=x", "invalid value \"x\" for connection option _busy_timeout"},
        {"?_busy_timeout=-5", "invalid value \"-5\" for connection option _busy_timeout"},
        {"?_journal_mode=fast", "invalid value \"fast\" for connection option _journal_mode"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.options);
        auto db = openDatabase(dir.file("links.db") + c.options);
        ASSERT_TRUE(db) << db.error().text;
        auto pinged = (*db)->ping();
        ASSERT_FALSE(pinged);
        EXPECT_EQ(pinged.error().text, c.failure);
        EXPECT_EQ(std::filesystem::directory_iterator(dir.path()),
                  std::filesystem::directory_iterator());
    }
}

TEST(SqliteStore, JournalModeOptionTakesEffect) {
    test::TempDir dir;
    const std::string path = dir.file("links.db");
    auto db = openStore(path + "?_journal_mode=wal");
    EXPECT_FALSE(std::filesystem::exists(dir.file("links.db?_journal_mode=wal")));
    ASSERT_TRUE(db->insertLink("id-1", "https://example.com/a", "abc", "7"));

    EXPECT_EQ(rawQuery(path, "PRAGMA journal_mode"), (Rows{{"wal"}}));
    EXPECT_TRUE(std::filesystem::exists(path + "-wal"));
    EXPECT_EQ(allRows(path), (Rows{{"id-1", "https://example.com/a", "abc", "7"}}));
}

TEST(SqliteStore, ReadOnlyUriRefusesWritesAndStillReads) {
    test::TempDir dir;
    const std::string path = dir.file("links.db");
    {
        auto db = openStore(path);
        ASSERT_TRUE(db->insertLink("id-1", "https://example.com/a", "abc", "7"));
    }
    auto db = openDatabase("file:" + path + "?mode=ro&_busy_timeout=200");
    ASSERT_TRUE(db) << db.error().text;
    ASSERT_TRUE((*db)->ping());

    auto inserted = (*db)->insertLink("id-2", "https://example.com/b", "def", "7");
    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error().text, "attempt to write a readonly database");
    auto found = (*db)->findOriginalURL("abc");
    ASSERT_TRUE(found) << found.error().text;
    EXPECT_EQ(*found, std::optional<std::string>("https://example.com/a"));
}

TEST(SqliteStore, WriteMeetingAnotherConnectionsWriteLockFailsLocked) {
    test::TempDir dir;
    const std::string path = dir.file("links.db");
    auto db = openStore(path + "?_busy_timeout=200");
    ASSERT_TRUE(db->insertLink("id-1", "https://example.com/a", "abc", "7"));

    auto locker = rawConnection(path);
    ASSERT_TRUE(locker.exec("BEGIN IMMEDIATE"));
    auto inserted = db->insertLink("id-2", "https://example.com/b", "def", "7");
    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error().text, "database is locked");
    auto found = db->findOriginalURL("abc");  // reading is allowed beside a pending write
    ASSERT_TRUE(found) << found.error().text;
    EXPECT_EQ(*found, std::optional<std::string>("https://example.com/a"));

    ASSERT_TRUE(locker.exec("ROLLBACK"));
    auto retried = db->insertLink("id-2", "https://example.com/b", "def", "7");
    EXPECT_TRUE(retried) << retried.error().text;
}

// ---------------------------------------------------------------------------------------------
// Concurrency

// With the default busy timeout and nothing ordering the statements inside the process, writers
// that polled SQLite's file lock against each other lost inserts to "database is locked" already
// at four writers, and with writers taking turns alone, readers starved behind the stream of
// writes. Here every statement succeeds.
void manyWritersAndReaders(int writers, int readers, int inserts) {
    test::TempDir dir;
    const std::string path = dir.file("links.db");
    auto db = openStore(path);
    ASSERT_TRUE(db->insertLink("seed", "https://example.com/seed", "seed", "reader"));

    std::vector<std::vector<std::string>> failures(writers + readers);
    std::atomic<int> writing{writers};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            const std::string user = std::to_string(w);
            for (int i = 0; i < inserts; ++i) {
                const std::string key = user + "-" + std::to_string(i);
                auto inserted =
                    db->insertLink("id-" + key, "https://example.com/" + key, key, user);
                if (!inserted) failures[w].push_back(inserted.error().text);
            }
            --writing;
        });
    }
    for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&, r] {
            auto& mine = failures[writers + r];
            for (int round = 0; round == 0 || writing > 0; ++round) {
                auto found = db->findOriginalURL("seed");
                if (!found) {
                    mine.push_back(found.error().text);
                } else if (*found != std::optional<std::string>("https://example.com/seed")) {
                    mine.push_back("wrong lookup");
                }
                if (round % 4 != 0) continue;
                auto listed = db->listLinks("reader");  // a scan of the whole table
                if (!listed) {
                    mine.push_back(listed.error().text);
                } else if (listed->size() != 1) {
                    mine.push_back("wrong listing");
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();

    for (std::size_t t = 0; t < failures.size(); ++t) {
        EXPECT_EQ(failures[t], std::vector<std::string>{}) << "thread " << t;
    }
    EXPECT_EQ(rawQuery(path, "SELECT count(*) FROM links"),
              (Rows{{std::to_string(writers * inserts + 1)}}));
    auto listed = db->listLinks("3");
    ASSERT_TRUE(listed) << listed.error().text;
    ASSERT_EQ(listed->size(), static_cast<std::size_t>(inserts));
    const std::string last = "3-" + std::to_string(inserts - 1);
    EXPECT_EQ(listed->back(), (Link{"id-" + last, "https://example.com/" + last, last, ""}));
}

TEST(SqliteStoreConcurrency, ManyWritersAndReadersAllSucceed) {
    struct Case {
        int writers, readers, inserts;
    };
    for (const Case c : {Case{16, 16, 200}, Case{64, 64, 40}}) {
        SCOPED_TRACE(std::to_string(c.writers) + " writers and " + std::to_string(c.readers) +
                     " readers");
        manyWritersAndReaders(c.writers, c.readers, c.inserts);
    }
}

// Another connection holds a write lock until every writer here has given up. Whether a writer
// ran out of time waiting for its turn inside the process or, in, waiting for SQLite's lock, it
// fails the same way; readers, which SQLite lets read beside that lock, wait at most for the
// writer ahead of them and all succeed; and the next write after the lock goes succeeds.
TEST(SqliteStoreConcurrency, WritersWaitingPastTheBusyTimeoutFailLockedAndReadersGoOn) {
    test::TempDir dir;
    const std::string path = dir.file("links.db");
    auto db = openStore(path + "?_busy_timeout=200");
    ASSERT_TRUE(db->insertLink("id-seed", "https://example.com/seed", "seed", "7"));

    auto locker = rawConnection(path);
    ASSERT_TRUE(locker.exec("BEGIN IMMEDIATE"));
    constexpr int kWriters = 6;
    constexpr int kReaders = 6;
    std::vector<std::string> outcomes(kWriters + kReaders);
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            const std::string key = std::to_string(w);
            Result<void> outcome = Failure{"not run"};
            switch (w % 3) {
                case 0:
                    outcome = db->insertLink("id-" + key, "https://example.com/", key, "7");
                    break;
                case 1:
                    outcome = db->renameLinkRow("new", "id-seed", "7");
                    break;
                default:
                    outcome = db->deleteLinkRow("id-seed", "7");
                    break;
            }
            outcomes[w] = outcome ? "ok" : outcome.error().text;
        });
    }
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&, r] {
            auto found = db->findOriginalURL("seed");
            outcomes[kWriters + r] = !found ? found.error().text : found->value_or("not found");
        });
    }
    for (auto& thread : threads) thread.join();
    std::vector<std::string> want(kWriters, "database is locked");
    want.resize(kWriters + kReaders, "https://example.com/seed");
    EXPECT_EQ(outcomes, want);

    ASSERT_TRUE(locker.exec("ROLLBACK"));
    EXPECT_EQ(allRows(path), (Rows{{"id-seed", "https://example.com/seed", "seed", "7"}}));
    auto inserted = db->insertLink("id-after", "https://example.com/", "after", "7");
    EXPECT_TRUE(inserted) << inserted.error().text;
}

// Another connection holds RESERVED, which keeps writers out but lets readers read. While an
// insert of the store waits for it, lookups that memory cannot answer and listings run and
// answer; the insert succeeds once the lock goes. (Before reads went past such a write, they
// waited for it, and it could not finish before the lock went: the insert gave up, locked.)
TEST(SqliteStoreConcurrency, ReadsGoPastAWriteWaitingForAnotherConnectionsLock) {
    test::TempDir dir;
    const std::string path = dir.file("links.db");
    auto db = openStore(path + "?_busy_timeout=60000");
    ASSERT_TRUE(db->insertLink("id-1", "https://example.com/a", "abc", "7"));

    auto locker = rawConnection(path);
    ASSERT_TRUE(locker.exec("BEGIN IMMEDIATE"));
    std::atomic<bool> written{false};
    Result<void> inserted;
    std::thread writer([&] {
        inserted = db->insertLink("id-2", "https://example.com/b", "def", "7");
        written = true;
    });
    std::this_thread::sleep_for(100ms);  // lets the insert reach its wait (ordering, not timing)
    auto found = db->findOriginalURL("abc");
    ASSERT_TRUE(found) << found.error().text;
    EXPECT_EQ(*found, std::optional<std::string>("https://example.com/a"));
    auto listed = db->listLinks("7");
    ASSERT_TRUE(listed) << listed.error().text;
    EXPECT_EQ(*listed, (std::vector<Link>{{"id-1", "https://example.com/a", "abc", ""}}));
    EXPECT_FALSE(written);

    ASSERT_TRUE(locker.exec("ROLLBACK"));
    writer.join();
    EXPECT_TRUE(inserted) << inserted.error().text;
    EXPECT_EQ(db->findOriginalURL("def").value(),
              std::optional<std::string>("https://example.com/b"));
}

// A URL found while a write of this process is under way (here: waiting for another
// connection's lock) is remembered at once, also by a memory that held nothing yet, and through
// the write's commit only when that write is an insert and nobody else committed in between.
TEST(SqliteStoreConcurrency, UrlFoundWhileAnOwnWriteWaitsIsRememberedAsFarAsItIsCurrent) {
    struct Case {
        const char* what;
        const char* lockerCommits;  // what the lock's holder commits before it lets go, if any
        bool rename;                // the waiting write renames id-1 instead of inserting
        std::optional<std::optional<std::string>> after;  // remembered for abc after the write
        std::optional<std::string> foundAfter;            // what a lookup of abc gives then
    };
    const Case kCases[] = {
        {"own insert", nullptr, false, found("https://example.com/a"), "https://example.com/a"},
        {"own rename", nullptr, true, kUnknown, std::nullopt},
        {"another's commit first",
         "UPDATE links SET original_url = 'https://example.com/new' WHERE id = 'id-1'", false,
         kUnknown, "https://example.com/new"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const std::string path = dir.file("links.db");
        auto db = openStore(path + "?_busy_timeout=60000");
        ASSERT_TRUE(db->insertLink("id-1", "https://example.com/a", "abc", "7"));

        auto locker = rawConnection(path);
        ASSERT_TRUE(locker.exec("BEGIN IMMEDIATE"));
        Result<void> written;
        std::thread writer([&] {
            written = c.rename ? db->renameLinkRow("moved", "id-1", "7")
                               : db->insertLink("id-2", "https://example.com/b", "def", "7");
        });
        std::this_thread::sleep_for(100ms);  // lets the write reach its wait (ordering, not timing)
        ASSERT_EQ(db->findOriginalURL("abc").value(), "https://example.com/a");
        EXPECT_EQ(db->rememberedOriginalURL("abc"), found("https://example.com/a"));

        if (c.lockerCommits) {
            ASSERT_TRUE(locker.exec(c.lockerCommits));
        }
        ASSERT_TRUE(locker.exec(c.lockerCommits ? "COMMIT" : "ROLLBACK"));
        writer.join();
        ASSERT_TRUE(written) << written.error().text;
        EXPECT_EQ(db->rememberedOriginalURL("abc"), c.after);
        EXPECT_EQ(db->findOriginalURL("abc").value(), c.foundAfter);
    }
}

// Inserts that wait together for another connection's lock commit as one group: a taken name
// among them fails alone with the uniqueness text, the others are stored and found.
TEST(SqliteStoreConcurrency, TakenNameAmongWritesWaitingTogetherFailsAlone) {
    test::TempDir dir;
    const std::string path = dir.file("links.db");
    auto db = openStore(path);
    ASSERT_TRUE(db->insertLink("id-0", "https://example.com/0", "taken", "7"));

    auto locker = rawConnection(path);
    ASSERT_TRUE(locker.exec("BEGIN IMMEDIATE"));
    const std::vector<std::string> names = {"n1", "n2", "taken", "n3"};
    std::vector<std::string> outcomes(names.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < names.size(); ++i) {
        threads.emplace_back([&, i] {
            auto inserted = db->insertLink("id-" + names[i] + "-new",
                                           "https://example.com/" + names[i], names[i], "7");
            outcomes[i] = inserted ? "ok" : inserted.error().text;
        });
    }
    std::this_thread::sleep_for(100ms);  // lets them line up (either way the outcomes hold)
    ASSERT_TRUE(locker.exec("ROLLBACK"));
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "ok", std::string(kShortUrlTaken), "ok"}));
    EXPECT_EQ(rawQuery(path, "SELECT short_url FROM links ORDER BY short_url"),
              (Rows{{"n1"}, {"n2"}, {"n3"}, {"taken"}}));
    EXPECT_EQ(db->findOriginalURL("taken").value(),
              std::optional<std::string>("https://example.com/0"));
}

// What the lookups of the test below may answer: every (name, URL) pair that a row ever held, and
// for each pair that a change has taken away, when that change had certainly committed.
class Ledger {
public:
    using Clock = std::chrono::steady_clock;
    using Pair = std::pair<std::string, std::string>;

    // Before the change that gives a row this name and URL.
    void issue(const std::string& name, const std::string& url) {
        std::lock_guard lock(mutex_);
        issued_.insert({name, url});
        names_.push_back(name);
    }
    // After the change that took the pair away has returned.
    void retire(const std::string& name, const std::string& url) {
        std::lock_guard lock(mutex_);
        retired_.emplace(Pair{name, url}, Clock::now());
    }
    // After the change that gives the name a row has returned.
    void arrived(const std::string& name) {
        std::lock_guard lock(mutex_);
        arrived_[name] = Clock::now();
    }
    // Before the change that takes the name's row away begins.
    void leaving(const std::string& name) {
        std::lock_guard lock(mutex_);
        leaving_[name] = Clock::now();
    }
    std::string anyName(std::mt19937& random) {
        std::lock_guard lock(mutex_);
        return names_[std::uniform_int_distribution<std::size_t>(0, names_.size() - 1)(random)];
    }
    // What is wrong with a lookup that started at `start` and gave `url` for `name`, if anything.
    std::string fault(const std::string& name, const std::string& url, Clock::time_point start) {
        std::lock_guard lock(mutex_);
        if (!issued_.count({name, url})) return name + " gave " + url + ", which it never held";
        auto it = retired_.find({name, url});
        if (it != retired_.end() && it->second < start) {
            return name + " gave " + url + " after the change that took it away had committed";
        }
        return {};
    }
    // What is wrong with a lookup that ran from `start` to `end` and found no row for `name`.
    std::string absentFault(const std::string& name, Clock::time_point start,
                            Clock::time_point end) {
        std::lock_guard lock(mutex_);
        auto came = arrived_.find(name);
        if (came == arrived_.end() || came->second >= start) return {};
        auto went = leaving_.find(name);
        if (went != leaving_.end() && went->second <= end) return {};
        return name + " was held all along, yet a lookup found no row";
    }

private:
    std::mutex mutex_;
    std::map<std::string, Clock::time_point> arrived_;
    std::map<std::string, Clock::time_point> leaving_;
    std::set<Pair> issued_;
    std::map<Pair, Clock::time_point> retired_;
    std::vector<std::string> names_;
};

// Lookups from several threads, from memory and through the statement, while renames, deletes
// and inserts come both from this process and from the sqlite3 command-line tool, another process
// on the same file. No name is used twice, so once the change that took a name's URL away has
// committed, no lookup that starts afterwards may give that URL for that name.
TEST(SqliteStoreConcurrency, NoLookupAnswersWhatACommittedChangeTookAway) {
    constexpr const char* kShell = "/usr/bin/sqlite3";
    if (access(kShell, X_OK) != 0) GTEST_SKIP() << "no sqlite3 command-line tool";
    test::TempDir dir;
    const std::string path = dir.file("links.db");
    auto db = openStore(path);
    Ledger ledger;

    // A row as the thread that owns it knows it.
    struct Row {
        std::string id, name, url;
    };
    constexpr int kRowsEach = 12;
    auto seed = [&](const std::string& side) {
        std::vector<Row> rows;
        for (int i = 0; i < kRowsEach; ++i) {
            Row row{side + "-id-" + std::to_string(i), side + "-" + std::to_string(i),
                    "https://example.com/" + side + "/" + std::to_string(i)};
            ledger.issue(row.name, row.url);
            if (!db->insertLink(row.id, row.url, row.name, "7")) throw std::runtime_error("seed");
            ledger.arrived(row.name);
            rows.push_back(row);
        }
        return rows;
    };
    std::vector<Row> inner = seed("in");
    std::vector<Row> outer = seed("out");

    std::atomic<int> changing{2};
    std::vector<std::string> faults;
    std::mutex faultsMutex;
    auto note = [&](std::string fault) {
        std::lock_guard lock(faultsMutex);
        faults.push_back(std::move(fault));
    };

    // This process: renames, deletes (each followed by a fresh insert) and inserts.
    std::thread innerChanges([&] {
        std::mt19937 random(1);
        for (int n = 0; n < 240; ++n) {
            Row& row = inner[random() % inner.size()];
            const std::string fresh = "in-" + std::to_string(n) + "-x";
            switch (random() % 3) {
                case 0: {
                    ledger.issue(fresh, row.url);
                    ledger.leaving(row.name);
                    if (!db->renameLinkRow(fresh, row.id, "7")) note("rename failed");
                    ledger.retire(row.name, row.url);
                    ledger.arrived(fresh);
                    row.name = fresh;
                    break;
                }
                case 1: {
                    ledger.leaving(row.name);
                    if (!db->deleteLinkRow(row.id, "7")) note("delete failed");
                    ledger.retire(row.name, row.url);
                    row = Row{"in-id-" + fresh, fresh, "https://example.com/in/" + fresh};
                    ledger.issue(row.name, row.url);
                    if (!db->insertLink(row.id, row.url, row.name, "7")) note("insert failed");
                    ledger.arrived(row.name);
                    break;
                }
                default: {
                    ledger.issue(fresh, "https://example.com/extra/" + fresh);
                    if (!db->insertLink("in-id-" + fresh, "https://example.com/extra/" + fresh,
                                        fresh, "")) {
                        note("insert failed");
                    }
                    ledger.arrived(fresh);
                }
            }
        }
        --changing;
    });

    // Another process: renames, deletes and new URLs for a name, each by its own run of the tool.
    std::thread outerChanges([&] {
        std::mt19937 random(2);
        for (int n = 0; n < 60; ++n) {
            Row& row = outer[random() % outer.size()];
            const std::string fresh = "out-" + std::to_string(n) + "-x";
            std::string sql = "PRAGMA busy_timeout = 10000; ";
            Row next = row;
            switch (random() % 3) {
                case 0:
                    next.name = fresh;
                    sql +=
                        "UPDATE links SET short_url = '" + fresh + "' WHERE id = '" + row.id + "';";
                    break;
                case 1:
                    next = Row{"out-id-" + fresh, fresh, "https://example.com/out/" + fresh};
                    sql += "DELETE FROM links WHERE id = '" + row.id +
                           "'; INSERT INTO links VALUES ('" + next.id + "', '" + next.url + "', '" +
                           next.name + "', '7');";
                    break;
                default:
                    next.url = "https://example.com/out/" + fresh;
                    sql += "UPDATE links SET original_url = '" + next.url + "' WHERE id = '" +
                           row.id + "';";
            }
            ledger.issue(next.name, next.url);
            if (next.name != row.name) ledger.leaving(row.name);
            test::Process shell({kShell, {path, sql}, {}, ""});
            if (shell.wait(std::chrono::seconds(60)) != 0) {
                note("sqlite3 failed: " + shell.err());
                break;
            }
            ledger.retire(row.name, row.url);
            if (next.name != row.name) ledger.arrived(next.name);
            row = next;
        }
        --changing;
    });

    std::vector<std::thread> readers;
    std::atomic<long> answered{0};
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&, r] {
            std::mt19937 random(100 + r);
            while (changing > 0) {
                const std::string name = ledger.anyName(random);
                const auto start = Ledger::Clock::now();
                std::optional<std::string> url;
                if (random() % 2 == 0) {
                    auto known = db->rememberedOriginalURL(name);
                    if (!known) continue;
                    url = *known;
                } else {
                    auto found = db->findOriginalURL(name);
                    if (!found) {
                        note("lookup failed: " + found.error().text);
                        continue;
                    }
                    url = *found;
                }
                if (!url) {
                    const auto end = Ledger::Clock::now();
                    if (std::string fault = ledger.absentFault(name, start, end); !fault.empty())
                        note(fault);
                    continue;
                }
                ++answered;
                if (std::string fault = ledger.fault(name, *url, start); !fault.empty())
                    note(fault);
            }
        });
    }
    innerChanges.join();
    outerChanges.join();
    for (auto& reader : readers) reader.join();

    EXPECT_EQ(faults, std::vector<std::string>{});
    EXPECT_GT(answered.load(), 0);
}

}  // namespace
}  // namespace quorvo
