/*
 * Checks SQLite access from the data source string up to concurrent leases, using real database
 * files in temporary directories wherever a file matters. The layers build on one another:
 * parseDataSource makes settings, SqliteConnection::open applies them, a connection can open a
 * SqliteChangeCounter, and SqlitePool leases connections to readers and writers that a
 * StatementGate keeps apart. Failures come back as Result values and their exact text is compared,
 * so rewording a message breaks tests here. The OrDie helpers turn such failures into exceptions
 * where a test cannot go on. The gate tests order their threads by polling the gate's state, so
 * the next step starts once the previous one is visible.
 */
#include "platform/sqlite.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace quorvo {
namespace {

using namespace std::literals;
using Rows = std::vector<SqliteConnection::Row>;

// Throws the failure text of either step, parsing or opening. GoogleTest reports an exception as a
// failure of the running test, so callers can use the connection without checking it.
SqliteConnection openOrDie(const std::string& dataSource) {
    auto settings = parseDataSource(dataSource);
    if (!settings) throw std::runtime_error(settings.error().text);
    auto connection = SqliteConnection::open(*settings);
    if (!connection) throw std::runtime_error(connection.error().text);
    return std::move(*connection);
}

// The single text a statement gives, or the failure text.
std::string scalar(SqliteConnection& connection, std::string_view sql) {
    auto rows = connection.query(sql);
    if (!rows) return "failure: " + rows.error().text;
    // A result of the wrong shape becomes a fixed text, so the caller's EXPECT_EQ fails and shows
    // it instead of front() being called on an empty vector.
    if (rows->size() != 1 || rows->front().size() != 1) return "not one value";
    return rows->front().front();
}

// ---------------------------------------------------------------------------------------------
// Data sources

TEST(ParseDataSource, ReadsFileNameAndOptions) {
    struct Case {
        const char* dataSource;
        const char* fileName;
        int busyTimeoutMs;
        const char* journalMode;
    };
    // Plain names are cut at the first question mark and the rest is read as options; a question
    // mark in first place belongs to the name. Names starting with "file:" stay whole, since
    // SQLite reads URIs itself, and foreign options such as mode=ro pass through; the underscore
    // options are still picked out, but only before a '#'. Values are percent-decoded (%32%30 is
    // "20"), leading zeros are dropped (007 gives 7), mode names are upper-cased, empty pairs are
    // skipped, and the last of two equal options wins.
    const Case kCases[] = {
        {"links.db", "links.db", 5000, ""},
        {"/var/lib/q/links.db", "/var/lib/q/links.db", 5000, ""},
        {"links.db?", "links.db", 5000, ""},
        {"links.db?_busy_timeout=200", "links.db", 200, ""},
        {"links.db?_busy_timeout=0", "links.db", 0, ""},
        {"links.db?_busy_timeout=%32%30", "links.db", 20, ""},
        {"links.db?_journal_mode=wal", "links.db", 5000, "WAL"},
        {"links.db?_journal_mode=Truncate&_busy_timeout=007", "links.db", 7, "TRUNCATE"},
        {"links.db?&_journal_mode=off&", "links.db", 5000, "OFF"},
        {"links.db?_journal_mode=wal&_journal_mode=delete", "links.db", 5000, "DELETE"},
        {"?_busy_timeout=1", "?_busy_timeout=1", 5000, ""},
        {"a?_journal_mode=memory", "a", 5000, "MEMORY"},
        {"file:links.db", "file:links.db", 5000, ""},
        {"file:links.db?mode=ro&_busy_timeout=200&_foo=1",
         "file:links.db?mode=ro&_busy_timeout=200&_foo=1", 200, ""},
        {"file:links.db?_journal_mode=persist#x", "file:links.db?_journal_mode=persist#x", 5000,
         "PERSIST"},
        {"file:links.db#?_busy_timeout=1", "file:links.db#?_busy_timeout=1", 5000, ""},
    };
    for (const auto& c : kCases) {
        // Names the data source in any failure below, as the cases share the same lines of code.
        SCOPED_TRACE(c.dataSource);
        auto settings = parseDataSource(c.dataSource);
        // ASSERT rather than EXPECT: the lines after it dereference settings, which holds no value
        // on failure.
        ASSERT_TRUE(settings) << settings.error().text;
        EXPECT_EQ(settings->fileName, c.fileName);
        EXPECT_EQ(settings->busyTimeoutMs, c.busyTimeoutMs);
        EXPECT_EQ(settings->journalMode, c.journalMode);
    }
}

TEST(ParseDataSource, RejectsUnknownNamesAndBadValues) {
    struct Case {
        const char* dataSource;
        const char* failure;
    };
    // A timeout is made of digits only, so a sign, a space or a point is refused, and so is
    // 99999999999, which does not fit a 32-bit int. An invalid value is quoted after decoding
    // (%205 shows as " 5"), while a broken percent escape quotes the raw pair. An option without
    // '=' counts as having an empty value. For "file:" names unknown options are let through, but
    // the values of known ones are checked just as strictly.
    const Case kCases[] = {
        {"x.db?_foo=1", "unknown connection option \"_foo\""},
        {"x.db?mode=ro", "unknown connection option \"mode\""},
        {"x.db?_busy_timeout=200&cache=shared", "unknown connection option \"cache\""},
        {"x.db?_busy_timeout=x", "invalid value \"x\" for connection option _busy_timeout"},
        {"x.db?_busy_timeout=-1", "invalid value \"-1\" for connection option _busy_timeout"},
        {"x.db?_busy_timeout=+1", "invalid value \"+1\" for connection option _busy_timeout"},
        {"x.db?_busy_timeout=1.5", "invalid value \"1.5\" for connection option _busy_timeout"},
        {"x.db?_busy_timeout=%205", "invalid value \" 5\" for connection option _busy_timeout"},
        {"x.db?_busy_timeout=", "invalid value \"\" for connection option _busy_timeout"},
        {"x.db?_busy_timeout", "invalid value \"\" for connection option _busy_timeout"},
        {"x.db?_busy_timeout=99999999999",
         "invalid value \"99999999999\" for connection option _busy_timeout"},
        {"x.db?_journal_mode=wall", "invalid value \"wall\" for connection option _journal_mode"},
        {"x.db?_busy_timeout=%zz",
         "invalid percent escape in connection option \"_busy_timeout=%zz\""},
        {"x.db?_busy_timeout=1%",
         "invalid percent escape in connection option \"_busy_timeout=1%\""},
        {"file:x.db?_busy_timeout=x", "invalid value \"x\" for connection option _busy_timeout"},
        {"file:x.db?mode=ro&_journal_mode=",
         "invalid value \"\" for connection option _journal_mode"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.dataSource);
        auto settings = parseDataSource(c.dataSource);
        ASSERT_FALSE(settings);
        EXPECT_EQ(settings.error().text, c.failure);
    }
}

// ---------------------------------------------------------------------------------------------
// Connections

TEST(SqliteConnection, AppliesThePerConnectionSettings) {
    test::TempDir dir;
    auto connection = openOrDie(dir.file("a.db"));
    // The settings are read back from the connection itself. SQLite's own busy timeout is 0, so
    // 5000 shows that open applied the default from the parsed settings.
    EXPECT_EQ(scalar(connection, "PRAGMA busy_timeout"), "5000");
    EXPECT_EQ(scalar(connection, "PRAGMA locking_mode"), "normal");
    // SQLite reports this level as a number: 1 is NORMAL, 2 is FULL.
    EXPECT_EQ(scalar(connection, "PRAGMA synchronous"), "1");
    EXPECT_EQ(scalar(connection, "PRAGMA journal_mode"), "delete");
    EXPECT_EQ(scalar(connection, "PRAGMA foreign_keys"), "0");
}

TEST(SqliteConnection, AppliesTheOptions) {
    test::TempDir dir;
    // WAL mode is recorded in the database file, whereas the busy timeout and the synchronous
    // level belong to one connection and have to be set on each open.
    auto connection = openOrDie(dir.file("a.db") + "?_busy_timeout=200&_journal_mode=wal");
    EXPECT_EQ(scalar(connection, "PRAGMA busy_timeout"), "200");
    EXPECT_EQ(scalar(connection, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(scalar(connection, "PRAGMA synchronous"), "1");

    // One URI carries options for two readers: _busy_timeout is taken by parseDataSource,
    // cache=private is left for SQLite.
    auto uri = openOrDie("file:" + dir.file("b.db") + "?_busy_timeout=300&cache=private");
    EXPECT_EQ(scalar(uri, "PRAGMA busy_timeout"), "300");
    EXPECT_EQ(scalar(uri, "PRAGMA journal_mode"), "delete");
    // The file is called just b.db, so SQLite took the string as a URI and not as a literal file
    // name with a question mark in it.
    EXPECT_TRUE(std::filesystem::exists(dir.file("b.db")));
}

TEST(SqliteConnection, OpenCreatesAMissingFile) {
    test::TempDir dir;
    ASSERT_FALSE(std::filesystem::exists(dir.file("new.db")));
    auto connection = openOrDie(dir.file("new.db"));
    EXPECT_TRUE(std::filesystem::exists(dir.file("new.db")));
}

TEST(SqliteConnection, OpenInAMissingDirectoryGivesTheSystemsReason) {
    test::TempDir dir;
    // The parse result is dereferenced unchecked because a plain path without options has nothing
    // that could be refused.
    auto connection = SqliteConnection::open(*parseDataSource(dir.file("missing/a.db")));
    ASSERT_FALSE(connection);
    // SQLite's text ends before the colon; what follows is the operating system's error text,
    // which tells a missing directory from, say, a missing permission.
    EXPECT_EQ(connection.error().text, "unable to open database file: No such file or directory");
    // Open creates a missing file but not the directories above it.
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
}

TEST(SqliteConnection, OpenOfAFileThatIsNotADatabaseFails) {
    test::TempDir dir;
    // Long enough to hold a database header, but without SQLite's signature at the start. SQLite
    // opens files lazily, so the failure shows up in open only because open also makes SQLite read
    // the file.
    const std::string junk(4096, 'x');
    dir.write("junk.db", junk);
    auto connection = SqliteConnection::open(*parseDataSource(dir.file("junk.db")));
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().text, "file is not a database");
    // A file that is refused must keep its bytes: a mistyped path must not cost anyone their data.
    EXPECT_EQ(dir.read("junk.db"), junk);
}

TEST(SqliteConnection, BindsEveryParameterAsTextOfItsLength) {
    test::TempDir dir;
    auto connection = openOrDie(dir.file("a.db"));
    struct Case {
        const char* name;
        // A string_view carries its length, so the NUL cases reach the bind whole. As a plain C
        // string "a\0b" would end after one byte and give hex 61 instead of 610062.
        std::string_view param;
        const char* hex;
    };
    // The default string_view has a null data pointer, which SQLite's text binding would take as
    // NULL, so that case needs its own care to come out as empty text. "42" must stay the two
    // characters 34 32 and not turn into a number, and the word NULL must stay a word.
    const Case kCases[] = {
        {"default string_view", std::string_view{}, ""},
        {"empty literal", "", ""},
        {"NUL inside", "a\0b"sv, "610062"},
        {"NUL only", "\0"sv, "00"},
        {"number-like", "42", "3432"},
        {"the word NULL", "NULL", "4E554C4C"},
        {"UTF-8", "\xc3\xa9", "C3A9"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // One parameter is used three times through ?1: its type, its bytes in hex, and the value
        // as it comes back through the row.
        auto rows = connection.query("SELECT typeof(?1), hex(?1), ?1", {c.param});
        ASSERT_TRUE(rows) << rows.error().text;
        EXPECT_EQ(*rows, (Rows{{"text", c.hex, std::string(c.param)}}));
    }
}

TEST(SqliteConnection, ColumnHoldingNullFails) {
    test::TempDir dir;
    auto connection = openOrDie(dir.file("a.db"));
    // A row is made of strings, which have no way to show NULL, so the query fails rather than
    // passing it off as empty text. The failure names the column by its alias.
    auto rows = connection.query("SELECT 'x' AS id, NULL AS original_url");
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().text, "column original_url holds NULL");
    // The failure struck in the middle of a row; the connection must still run the next statement.
    EXPECT_EQ(scalar(connection, "SELECT 'still usable'"), "still usable");
}

TEST(SqliteConnection, QueryStopsAfterMaxRowsAndRunsAgainFromTheStart) {
    test::TempDir dir;
    auto connection = openOrDie(dir.file("a.db"));
    constexpr std::string_view kThree = "SELECT column1 FROM (VALUES (1), (2), (3))";
    // Two rounds, so that the limited query is also run after a complete one. A statement left
    // standing at its second row would make the following run begin with 2 instead of 1.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // The third argument is the row limit: one row of three is fetched, and stopping early
        // counts as success.
        auto first = connection.query(kThree, {}, 1);
        ASSERT_TRUE(first) << first.error().text;
        EXPECT_EQ(*first, (Rows{{"1"}}));
        auto all = connection.query(kThree);
        ASSERT_TRUE(all) << all.error().text;
        EXPECT_EQ(*all, (Rows{{"1"}, {"2"}, {"3"}}));
    }
}

TEST(SqliteConnection, EachRowHandsOverTheRowsQueryGivesAndStopsAtTheVisitorsFailure) {
    test::TempDir dir;
    auto connection = openOrDie(dir.file("a.db"));
    constexpr std::string_view kRows =
        "SELECT column1, column2 FROM (VALUES ('a', ''), ('b', ?1), ('c', 'z'))";
    Rows seen;
    auto all = connection.eachRow(kRows, {"y"}, [&](SqliteConnection::RowView row) {
        // Copies the cells into strings of its own, so that seen does not depend on the view after
        // the visitor returns.
        seen.emplace_back(row.begin(), row.end());
        return Result<void>{};
    });
    ASSERT_TRUE(all) << all.error().text;
    // The same statement through query must give the same rows, the empty cell of the first row
    // included.
    EXPECT_EQ(seen, *connection.query(kRows, {"y"}));

    seen.clear();
    auto stopped = connection.eachRow(kRows, {"y"}, [&](SqliteConnection::RowView row) {
        seen.emplace_back(row.begin(), row.end());
        // Row a succeeds and row b, the second, fails, so c must never reach the visitor. The
        // visitor's own failure text comes back unchanged from eachRow.
        return seen.size() == 2 ? Result<void>{Failure{"enough"}} : Result<void>{};
    });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text, "enough");
    EXPECT_EQ(seen, (Rows{{"a", ""}, {"b", "y"}}));

    // This visitor accepts whatever it is given, so the failure can come only from the NULL check
    // of eachRow itself.
    auto nulls = connection.eachRow("SELECT 'x', NULL AS url", {},
                                    [](SqliteConnection::RowView) { return Result<void>{}; });
    ASSERT_FALSE(nulls);
    EXPECT_EQ(nulls.error().text, "column url holds NULL");
    EXPECT_EQ(scalar(connection, "SELECT 'still usable'"), "still usable");
}

TEST(SqliteConnection, FailedStatementGivesSqlitesTextAndLeavesItReusable) {
    test::TempDir dir;
    auto connection = openOrDie(dir.file("a.db"));
    ASSERT_TRUE(connection.exec("CREATE TABLE t (x TEXT NOT NULL UNIQUE)"));
    constexpr std::string_view kInsert = "INSERT INTO t (x) VALUES (?)";
    ASSERT_TRUE(connection.exec(kInsert, {"a"}));

    // Runs the very same SQL text again with a value that is already there, so the failure happens
    // while the statement runs, not while it is prepared.
    auto again = connection.exec(kInsert, {"a"});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, "UNIQUE constraint failed: t.x");

    // The same text once more, now with a new value: nothing of the failed run, neither its error
    // nor its parameter, may carry over.
    ASSERT_TRUE(connection.exec(kInsert, {"b"}));
    auto rows = connection.query("SELECT x FROM t");
    ASSERT_TRUE(rows) << rows.error().text;
    EXPECT_EQ(*rows, (Rows{{"a"}, {"b"}}));

    // This one fails earlier, when SQLite parses it, and still gives SQLite's message.
    auto syntax = connection.exec("SELEC 1");
    ASSERT_FALSE(syntax);
    EXPECT_EQ(syntax.error().text, "near \"SELEC\": syntax error");
}

// Called once, while the connection holds the write lock: another connection cannot write then,
// and the change counter has not moved yet. A statement that fails before committing never calls.
TEST(SqliteConnection, ExecWriteCallsBeforeCommitHoldingTheWriteLock) {
    test::TempDir dir;
    const std::string path = dir.file("a.db");
    auto writer = openOrDie(path);
    ASSERT_TRUE(writer.exec("CREATE TABLE t (x TEXT UNIQUE)"));
    // The zero timeout matters: this connection writes from inside the writer's callback, on the
    // same thread, so the lock cannot go while it waits. With the default it would sit out the
    // full 5000 ms before failing.
    auto other = openOrDie(path + "?_busy_timeout=0");
    const SqliteChangeCounter counter = writer.openChangeCounter().value();
    const auto start = counter.read().value();

    std::vector<std::string> seen;
    // Leaves two entries per call: what became of the other connection's insert, and how far the
    // counter has moved since start. One call therefore gives exactly "database is locked" and
    // "0".
    const std::function<void()> beforeCommit = [&] {
        auto blocked = other.exec("INSERT INTO t (x) VALUES ('other')");
        seen.push_back(blocked ? "other wrote" : blocked.error().text);
        seen.push_back(std::to_string(counter.read().value() - start));
    };
    ASSERT_TRUE(writer.execWrite("INSERT INTO t (x) VALUES (?)", {"a"}, beforeCommit));
    EXPECT_EQ(seen, (std::vector<std::string>{"database is locked", "0"}));
    // The commit is complete once execWrite returns, and only now has the counter moved. An empty
    // reading compares unequal to any number, so this also checks that there was one.
    EXPECT_EQ(counter.read(), start + 1);

    seen.clear();
    // The value is taken already, so the insert breaks the UNIQUE rule before there is anything to
    // commit, and the callback must not run.
    auto taken = writer.execWrite("INSERT INTO t (x) VALUES (?)", {"a"}, beforeCommit);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().text, "UNIQUE constraint failed: t.x");
    EXPECT_EQ(seen, std::vector<std::string>{});
    ASSERT_TRUE(writer.exec("INSERT INTO t (x) VALUES ('b')"));  // no callback left behind
    EXPECT_EQ(seen, std::vector<std::string>{});
    // The insert tried from inside the callback left no row behind.
    EXPECT_EQ(scalar(writer, "SELECT group_concat(x) FROM t"), "a,b");
}

TEST(SqliteConnection, WrongNumberOfParametersFails) {
    test::TempDir dir;
    auto connection = openOrDie(dir.file("a.db"));
    // SQLite reads an unbound parameter as NULL, so without a check of the count this would run
    // and quietly use NULL for the second one.
    auto none = connection.exec("SELECT ?, ?", {"a"});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text, "wrong number of parameters: the statement has 2, given 1");
}

// ---------------------------------------------------------------------------------------------
// Change counters

SqliteChangeCounter counterOrDie(SqliteConnection& connection) {
    // Like openOrDie, for tests that need a working counter. A counter that opens may still read
    // as nothing, so callers check read() separately.
    auto counter = connection.openChangeCounter();
    if (!counter) throw std::runtime_error(counter.error().text);
    return std::move(*counter);
}

// Tests that need a second process skip themselves when this tool cannot be executed.
constexpr const char* kSqliteShell = "/usr/bin/sqlite3";

// Runs SQL in the sqlite3 command-line tool, another process; its exit status.
int shell(const std::string& path, const std::string& sql) {
    test::Process shell({kSqliteShell, {path, sql}, {}, ""});
    // A wait that yields no exit status becomes -1, which differs from the 0 of a successful run.
    return shell.wait(std::chrono::seconds(30)).value_or(-1);
}

TEST(SqliteChangeCounter, MovesByOneWithEveryCommitOfAnyConnection) {
    test::TempDir dir;
    const std::string path = dir.file("a.db");
    auto mine = openOrDie(path);
    ASSERT_TRUE(mine.exec("CREATE TABLE t (x TEXT UNIQUE)"));
    const SqliteChangeCounter counter = counterOrDie(mine);
    // The tests compare against this first reading and never against a fixed number, since
    // creating the table has moved the counter already.
    const auto start = counter.read();
    ASSERT_TRUE(start);

    auto other = openOrDie(path);
    ASSERT_TRUE(other.exec("INSERT INTO t (x) VALUES ('a')"));
    EXPECT_EQ(counter.read(), *start + 1);
    ASSERT_TRUE(mine.exec("UPDATE t SET x = 'b'"));
    EXPECT_EQ(counter.read(), *start + 2);
    // Two inserts in one explicit transaction make one commit: the counter stays at start + 2
    // through both and goes to start + 3 at COMMIT.
    ASSERT_TRUE(other.exec("BEGIN"));
    ASSERT_TRUE(other.exec("INSERT INTO t (x) VALUES ('c')"));
    ASSERT_TRUE(other.exec("INSERT INTO t (x) VALUES ('d')"));
    EXPECT_EQ(counter.read(), *start + 2);  // nothing committed yet
    ASSERT_TRUE(other.exec("COMMIT"));
    EXPECT_EQ(counter.read(), *start + 3);
    EXPECT_FALSE(other.exec("INSERT INTO t (x) VALUES ('c')"));  // refused: nothing committed
    EXPECT_EQ(counter.read(), *start + 3);
    // Reading commits nothing, so it must leave the counter where it is.
    ASSERT_TRUE(mine.query("SELECT x FROM t"));
    EXPECT_EQ(counter.read(), *start + 3);
}

// Once the file holds a whole page the counter is read from a shared mapping of it: it still
// follows every commit of another process, and a switch to WAL mode by another process, and a
// database of one small page is read the same way without the mapping.
TEST(SqliteChangeCounter, FollowsAnotherProcessWhetherTheFileHoldsAPageOrLess) {
    if (access(kSqliteShell, X_OK) != 0) GTEST_SKIP() << "no sqlite3 command-line tool";
    // With 4096-byte pages the schema and the table fill at least one memory page of the usual
    // size. With 512-byte pages they take two database pages, 1024 bytes, which is less than one.
    for (const char* pageSize : {"4096", "512"}) {
        SCOPED_TRACE(pageSize);
        test::TempDir dir;
        const std::string path = dir.file("a.db");
        auto mine = openOrDie(path);
        // Has to come before CREATE TABLE: SQLite fixes the page size when it first writes the
        // database.
        ASSERT_TRUE(mine.exec(std::string("PRAGMA page_size = ") + pageSize));
        ASSERT_TRUE(mine.exec("CREATE TABLE t (x TEXT)"));
        const SqliteChangeCounter counter = counterOrDie(mine);
        const auto start = counter.read();
        ASSERT_TRUE(start);
        // Each call is a process of its own that commits once, so the reading after call n must be
        // start + n.
        for (std::uint32_t n = 1; n <= 3; ++n) {
            ASSERT_EQ(shell(path, "INSERT INTO t (x) VALUES ('a')"), 0);
            EXPECT_EQ(counter.read(), *start + n);
        }
        // In WAL mode commits go to a separate log and need not move the counter in the database
        // file, so a reading would be misleading and none is given. Run no statement on mine
        // before the switch back: a connection that has read a WAL database keeps a shared lock,
        // and leaving WAL mode needs the exclusive one.
        ASSERT_EQ(shell(path, "PRAGMA journal_mode = WAL"), 0);
        EXPECT_EQ(counter.read(), std::nullopt);
        ASSERT_EQ(shell(path, "PRAGMA journal_mode = DELETE"), 0);
        EXPECT_NE(counter.read(), std::nullopt);
    }
}

TEST(SqliteChangeCounter, GivesNothingBeforeTheFirstWriteAndInWalMode) {
    test::TempDir dir;
    auto fresh = openOrDie(dir.file("fresh.db"));
    // The database has been opened but not written, so the file has no header yet and no counter
    // in it. Opening a counter still succeeds.
    const SqliteChangeCounter empty = counterOrDie(fresh);
    EXPECT_EQ(empty.read(), std::nullopt);
    ASSERT_TRUE(fresh.exec("CREATE TABLE t (x TEXT)"));
    // The counter opened before the first write picks up the header once it exists; it need not be
    // opened again.
    EXPECT_NE(empty.read(), std::nullopt);

    auto wal = openOrDie(dir.file("wal.db") + "?_journal_mode=wal");
    ASSERT_TRUE(wal.exec("CREATE TABLE t (x TEXT)"));
    // Here a table has been committed, so the missing reading is due to WAL mode and not to an
    // empty file.
    const SqliteChangeCounter walCounter = counterOrDie(wal);
    EXPECT_EQ(walCounter.read(), std::nullopt);
}

TEST(SqliteChangeCounter, DatabaseWithoutAFileHasNone) {
    // An in-memory database shared by name. Opening a counter fails outright here, unlike for a
    // fresh or WAL file, where the counter opens and its readings are empty because they may come
    // later.
    auto memory = openOrDie("file:counter-test?mode=memory&cache=shared");
    auto counter = memory.openChangeCounter();
    ASSERT_FALSE(counter);
    EXPECT_EQ(counter.error().text, "the database has no file of its own");
}

TEST(SqliteChangeCounter, OutlivesItsConnectionAndFollowsAUri) {
    test::TempDir dir;
    const std::string path = dir.file("a.db");
    // Declared outside the block below and filled inside it, so that the connection is closed
    // while the counter lives on.
    std::optional<SqliteChangeCounter> counter;
    {
        // Opened by URI, so the counter has to find the real file behind the name and not take the
        // URI text for a path.
        auto uri = openOrDie("file:" + path + "?cache=private");
        ASSERT_TRUE(uri.exec("CREATE TABLE t (x TEXT)"));
        counter.emplace(counterOrDie(uri));
    }
    const auto before = counter->read();
    ASSERT_TRUE(before);
    auto other = openOrDie(path);
    ASSERT_TRUE(other.exec("INSERT INTO t (x) VALUES ('a')"));
    // A commit by a later connection, opened by plain path, is seen through the old counter: both
    // names lead to the same file.
    EXPECT_EQ(counter->read(), *before + 1);
}

// POSIX drops every lock a process holds on a file when it closes any descriptor of that file;
// the counter's file goes through SQLite, which keeps it open while another connection holds a
// lock, so another process still finds the file locked.
TEST(SqliteChangeCounter, ClosingItKeepsTheLocksOfOtherConnections) {
    if (access(kSqliteShell, X_OK) != 0) GTEST_SKIP() << "no sqlite3 command-line tool";
    test::TempDir dir;
    const std::string path = dir.file("a.db");
    auto holder = openOrDie(path);
    ASSERT_TRUE(holder.exec("CREATE TABLE t (x TEXT)"));
    // IMMEDIATE takes the write lock at BEGIN, without waiting for the first write.
    ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(holder.exec("INSERT INTO t (x) VALUES ('a')"));
    {
        // At the end of this block the counter closes first and then its connection, both while
        // the holder's transaction is still open. That is the moment at which the lock could be
        // lost.
        auto reader = openOrDie(path);
        const SqliteChangeCounter counter = counterOrDie(reader);
        EXPECT_TRUE(counter.read());
    }
    EXPECT_NE(shell(path, "INSERT INTO t (x) VALUES ('b');"), 0);  // still locked
    ASSERT_TRUE(holder.exec("COMMIT"));
    // The same insert now succeeds, so the earlier refusal was due to the lock and not to the
    // statement or the tool.
    EXPECT_EQ(shell(path, "INSERT INTO t (x) VALUES ('b');"), 0);
    EXPECT_EQ(scalar(holder, "SELECT group_concat(x) FROM t"), "a,b");
}

// ---------------------------------------------------------------------------------------------
// The pool

TEST(SqlitePool, MakingThePoolOpensNothing) {
    test::TempDir dir;
    SqlitePool plain(dir.file("a.db"));
    // A bad option makes no noise here, as a constructor has no Result to return; the failure
    // comes with the first acquire.
    SqlitePool badOption(dir.file("b.db") + "?_foo=1");
    EXPECT_FALSE(std::filesystem::exists(dir.file("a.db")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("b.db")));

    auto lease = plain.acquire();
    ASSERT_TRUE(lease) << lease.error().text;
    EXPECT_TRUE(std::filesystem::exists(dir.file("a.db")));

    auto failed = badOption.acquire();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "unknown connection option \"_foo\"");
    // The options are checked before the file is touched, so a refused data source leaves no empty
    // database behind.
    EXPECT_FALSE(std::filesystem::exists(dir.file("b.db")));
}

// A temporary table lives on one connection only, so it tells connections apart.
TEST(SqlitePool, GivenBackConnectionIsReusedAndHeldOnesAreNotShared) {
    test::TempDir dir;
    SqlitePool pool(dir.file("a.db"));
    {
        // The lease gives its connection back when the block ends; again and second below stay
        // alive together to the end of the test.
        auto first = pool.acquire();
        ASSERT_TRUE(first) << first.error().text;
        ASSERT_TRUE((*first)->exec("CREATE TEMP TABLE mark (x)"));
    }
    auto again = pool.acquire();  // the one idle connection: the marked one
    ASSERT_TRUE(again) << again.error().text;
    // Counting the temporary tables shows the mark: 1 on the connection that made it, 0 on a new
    // one.
    EXPECT_EQ(scalar(**again, "SELECT count(*) FROM temp.sqlite_master"), "1");

    auto second = pool.acquire();  // while the first is held, one of its own
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_EQ(scalar(**second, "SELECT count(*) FROM temp.sqlite_master"), "0");
}

TEST(SqlitePool, ConnectionThatFailedToSetUpIsNotPooled) {
    test::TempDir dir;
    // The same kind of junk file as in the connection tests, to make the setup fail after the file
    // itself could be opened.
    dir.write("a.db", std::string(4096, 'x'));
    SqlitePool pool(dir.file("a.db"));
    auto failed = pool.acquire();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "file is not a database");

    // A pooled broken connection would still read the old file's bytes.
    std::filesystem::remove(dir.file("a.db"));
    auto lease = pool.acquire();
    ASSERT_TRUE(lease) << lease.error().text;
    EXPECT_TRUE((*lease)->exec("CREATE TABLE t (x)"));
}

TEST(SqlitePool, WriterKeptOutByTheGatePastTheBusyTimeoutFailsLocked) {
    test::TempDir dir;
    // Keeps the test short: each refused writer below waits about 50 ms for the gate before it
    // gives up.
    SqlitePool pool(dir.file("a.db") + "?_busy_timeout=50");
    {
        auto holder = pool.acquireWriter();
        ASSERT_TRUE(holder) << holder.error().text;
        ASSERT_TRUE((*holder)->exec("CREATE TABLE t (x)"));

        // The holder stays in for as long as its lease lives.
        auto writer = pool.acquireWriter();
        ASSERT_FALSE(writer);
        EXPECT_EQ(writer.error().text, "database is locked");
    }
    {
        // A plain lease counts as a reader for as long as it lives, even when no statement is run
        // on it.
        auto reader = pool.acquire();
        ASSERT_TRUE(reader) << reader.error().text;
        auto other = pool.acquire();  // readers go in together
        ASSERT_TRUE(other) << other.error().text;
        auto writer = pool.acquireWriter();
        ASSERT_FALSE(writer);
        EXPECT_EQ(writer.error().text, "database is locked");
    }
    // All earlier leases have ended and two writers have given up. Getting in now shows that
    // neither left anything behind in the gate.
    auto writer = pool.acquireWriter();
    ASSERT_TRUE(writer) << writer.error().text;
    EXPECT_TRUE((*writer)->exec("INSERT INTO t (x) VALUES (?)", {"a"}));
}

TEST(SqlitePool, FailedOpenLeavesTheGate) {
    test::TempDir dir;
    SqlitePool pool(dir.file("missing/a.db") + "?_busy_timeout=50");
    // The second round is the real check. If the failed open had left its writer inside the gate,
    // this round would end with "database is locked" and not with the reason from the system.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto writer = pool.acquireWriter();
        ASSERT_FALSE(writer);
        EXPECT_EQ(writer.error().text, "unable to open database file: No such file or directory");
    }
}

TEST(SqlitePool, WriterWaitsForLocksOnlyForWhatIsLeftAndGivesBackItsOwnTimeout) {
    test::TempDir dir;
    SqlitePool pool(dir.file("a.db") + "?_busy_timeout=100000");
    {
        auto writer = pool.acquireWriter();  // waits by its deadline, not by a busy timeout
        ASSERT_TRUE(writer) << writer.error().text;
        EXPECT_EQ(scalar(**writer, "PRAGMA busy_timeout"), "0");
    }
    auto reader = pool.acquire();  // the one idle connection: the former writer's
    ASSERT_TRUE(reader) << reader.error().text;
    // The 0 held only while the connection was a writer's. Had it stayed, this reader would fail
    // at the first lock it met instead of waiting.
    EXPECT_EQ(scalar(**reader, "PRAGMA busy_timeout"), "100000");
}

// ---------------------------------------------------------------------------------------------
// The statement gate

using Gate = detail::StatementGate;
using Clock = Gate::Clock;

// A deadline for waits that are expected to fail: long enough to wait at all, short enough to keep
// the tests quick.
Clock::time_point soon() { return Clock::now() + std::chrono::milliseconds(20); }
// A deadline for waits that are expected to succeed. It is finite, since a time point is needed,
// but far beyond the length of a test.
Clock::time_point never() { return Clock::now() + std::chrono::hours(1); }

// Waits until the gate shows what the test arranged from other threads.
template <class Pred>
void awaitState(Gate& gate, Pred pred) {
    while (!pred(gate.state())) std::this_thread::yield();
}

TEST(StatementGate, ReadersShareAndAWriterGoesAlone) {
    Gate gate;
    gate.enterReader();
    gate.enterReader();
    // Refused with two readers in, and again below with one: a writer needs all of them gone.
    EXPECT_FALSE(gate.enterWriter(soon()));
    gate.leaveReader();
    EXPECT_FALSE(gate.enterWriter(soon()));
    gate.leaveReader();

    // A deadline of now leaves no time to wait, so this succeeds only if the gate is free at this
    // moment. Other gate tests end with the same check.
    ASSERT_TRUE(gate.enterWriter(Clock::now()));
    EXPECT_FALSE(gate.enterWriter(soon()));
    gate.leaveWriter();
    ASSERT_TRUE(gate.enterWriter(Clock::now()));
    gate.leaveWriter();
    // enterReader takes no deadline, so a writer still counted as inside would hang the test here.
    gate.enterReader();
    gate.leaveReader();
}

TEST(StatementGateConcurrency, ReaderWaitsForTheWriterInside) {
    Gate gate;
    ASSERT_TRUE(gate.enterWriter(Clock::now()));
    std::atomic<bool> readerIn{false};
    std::thread reader([&] {
        gate.enterReader();
        readerIn = true;
        gate.leaveReader();
    });
    // Waits until the reader is counted as waiting. Without this the check below could pass merely
    // because the thread had not started yet.
    awaitState(gate, [](const Gate::State& s) { return s.waitingReaders == 1; });
    EXPECT_FALSE(readerIn);
    gate.leaveWriter();
    reader.join();
    EXPECT_TRUE(readerIn);
}

TEST(StatementGateConcurrency, ReadersThatCameDuringAWriteGoBeforeTheNextWriter) {
    Gate gate;
    gate.enterReader();  // first reader, in

    // The two flags let the main thread decide when the first writer and the second reader leave,
    // so the gate can be inspected at rest between the steps.
    std::atomic<bool> firstWriterMayLeave{false};
    std::thread firstWriter([&] {
        // Inside a thread, a failed ASSERT returns from the lambda only; the test function itself
        // goes on.
        ASSERT_TRUE(gate.enterWriter(never()));
        while (!firstWriterMayLeave) std::this_thread::yield();
        gate.leaveWriter();
    });
    awaitState(gate, [](const Gate::State& s) { return s.waitingWriters == 1; });

    // A reader coming now waits behind the writer, though only readers are in.
    std::atomic<bool> secondReaderMayLeave{false};
    std::thread secondReader([&] {
        gate.enterReader();
        while (!secondReaderMayLeave) std::this_thread::yield();
        gate.leaveReader();
    });
    awaitState(gate, [](const Gate::State& s) { return s.waitingReaders == 1; });
    // The one reader inside is still the first; the second is queued although readers could share.
    // Otherwise a steady stream of readers could keep a writer out for good.
    EXPECT_EQ(gate.state().activeReaders, 1);
    gate.leaveReader();  // the first reader leaves: the writer goes in
    awaitState(gate, [](const Gate::State& s) { return s.writerActive; });

    // This writer comes after the second reader. The order expected is first reader, first writer,
    // second reader, second writer, so readers and writers take turns and neither side starves.
    std::thread secondWriter([&] {
        ASSERT_TRUE(gate.enterWriter(never()));
        gate.leaveWriter();
    });
    awaitState(gate, [](const Gate::State& s) { return s.waitingWriters == 1; });
    firstWriterMayLeave = true;
    firstWriter.join();

    // The waiting reader went in, and the second writer still waits for it.
    auto state = gate.state();
    // Read straight after the join, with no waiting: leaveWriter itself must count the waiting
    // reader in, as the reader's own thread may not have woken yet.
    EXPECT_EQ(state.activeReaders, 1);
    EXPECT_EQ(state.waitingReaders, 0);
    EXPECT_EQ(state.waitingWriters, 1u);
    EXPECT_FALSE(state.writerActive);

    secondReaderMayLeave = true;
    secondReader.join();
    secondWriter.join();
    ASSERT_TRUE(gate.enterWriter(Clock::now()));
    gate.leaveWriter();
}

TEST(StatementGateConcurrency, WritersThatGiveUpAreSkipped) {
    Gate gate;
    ASSERT_TRUE(gate.enterWriter(Clock::now()));  // first writer, in

    std::thread secondWriter([&] {
        ASSERT_TRUE(gate.enterWriter(never()));
        gate.leaveWriter();
    });
    awaitState(gate, [](const Gate::State& s) { return s.waitingWriters == 1; });
    // Runs on the main thread while the first writer is still inside, so it can only time out.
    EXPECT_FALSE(gate.enterWriter(soon()));  // third writer, behind the second, gives up
    // The writer that gave up has taken itself off the count; the one left is the second.
    EXPECT_EQ(gate.state().waitingWriters, 1u);

    gate.leaveWriter();
    // The second writer goes in as soon as the first leaves, and its thread ends after leaving the
    // gate again.
    secondWriter.join();
    // The line moved past the ticket of the one that gave up.
    ASSERT_TRUE(gate.enterWriter(Clock::now()));
    gate.leaveWriter();
    gate.enterReader();
    gate.leaveReader();
}

TEST(StatementGateConcurrency, ReadersWaitingBehindAWriterThatGivesUpGoIn) {
    Gate gate;
    gate.enterReader();  // keeps the writer out

    // The 300 ms must outlast both state checks below: the writer has to be waiting still when the
    // reader queues up behind it. After that its timeout is the event under test.
    std::thread writer(
        [&] { EXPECT_FALSE(gate.enterWriter(Clock::now() + std::chrono::milliseconds(300))); });
    awaitState(gate, [](const Gate::State& s) { return s.waitingWriters == 1; });
    std::thread reader([&] {
        gate.enterReader();
        gate.leaveReader();
    });
    awaitState(gate, [](const Gate::State& s) { return s.waitingReaders == 1; });
    writer.join();
    // The main thread's reader is still in, so no leave has happened since. Only the writer's
    // giving up can have let this reader through; otherwise the join would hang.
    reader.join();
    gate.leaveReader();
    ASSERT_TRUE(gate.enterWriter(Clock::now()));
    gate.leaveWriter();
}

// A writer inside that sleeps holding no lock lets readers in, those who waited and those who
// come; waking, it keeps new readers out and waits for the ones inside.
TEST(StatementGateConcurrency, SleepingWriterLetsReadersInAndWakingWaitsForThem) {
    Gate gate;
    ASSERT_TRUE(gate.enterWriter(Clock::now()));
    std::thread waited([&] {
        gate.enterReader();
        gate.leaveReader();
    });
    awaitState(gate, [](const Gate::State& s) { return s.waitingReaders == 1; });

    gate.writerSleeps();
    // The join returns only because the sleeping writer let the waiting reader in; leaveWriter has
    // not been called.
    waited.join();
    gate.enterReader();  // comes while the writer sleeps: goes in at once
    EXPECT_EQ(gate.state().activeReaders, 1);
    // The wake times out because the main thread's reader is inside, yet the writer is awake from
    // here on and new readers are kept out. A failed wake does not end the writer's turn:
    // leaveWriter is still due.
    EXPECT_FALSE(gate.writerWakes(soon()));  // the reader is still in
    EXPECT_TRUE(gate.state().writerActive);

    std::atomic<bool> woke{false};
    // Calls writerWakes a second time, to wait out the reader that the first call gave up on.
    std::thread waking([&] {
        EXPECT_TRUE(gate.writerWakes(never()));
        woke = true;
    });
    // May well arrive before the waking thread has run. It waits even so, because the failed wake
    // above has already closed the gate.
    std::thread late([&] {  // comes once the writer is awake: waits for it to leave
        gate.enterReader();
        gate.leaveReader();
    });
    awaitState(gate, [](const Gate::State& s) { return s.waitingReaders == 1; });
    EXPECT_FALSE(woke);
    gate.leaveReader();
    waking.join();
    // The last reader inside has left and the late one is still outside, so the woken writer is
    // alone.
    EXPECT_EQ(gate.state().activeReaders, 0);
    gate.leaveWriter();
    late.join();
    ASSERT_TRUE(gate.enterWriter(Clock::now()));
    gate.leaveWriter();
}

// Another connection holds RESERVED, which keeps writers out but not readers. The pool's writer
// waits for it in SQLite's busy wait; meanwhile the pool's readers go in and read, and once the
// lock goes the writer's statement succeeds. (Before readers went past such a writer, the read
// below waited for the writer's lease, which goes only after the lock does.)
TEST(SqlitePoolConcurrency, ReadersGoPastAWriterWaitingForAnotherConnectionsLock) {
    test::TempDir dir;
    const std::string path = dir.file("a.db");
    // The long timeout makes sure that the writer is still waiting when the three reads below are
    // done.
    SqlitePool pool(path + "?_busy_timeout=60000");
    {
        auto setup = pool.acquireWriter();
        ASSERT_TRUE(setup) << setup.error().text;
        ASSERT_TRUE((*setup)->exec("CREATE TABLE t (x TEXT)"));
        ASSERT_TRUE((*setup)->exec("INSERT INTO t (x) VALUES ('a')"));
    }
    // Opened outside the pool, so the gate knows nothing of it and only SQLite's file lock stands
    // in the writer's way.
    auto locker = openOrDie(path);
    ASSERT_TRUE(locker.exec("BEGIN IMMEDIATE"));

    // The lease is granted although the locker holds its lock: acquireWriter passes the gate, and
    // the wait for the lock comes with the insert.
    auto writer = pool.acquireWriter();
    ASSERT_TRUE(writer) << writer.error().text;
    std::atomic<bool> written{false};
    // Not atomic, so it may be read only after writing has been joined.
    Result<void> inserted;
    std::thread writing([&] {
        inserted = (*writer)->exec("INSERT INTO t (x) VALUES ('b')");
        written = true;
    });
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // In the first round the writer may not be asleep yet; acquire then waits until it is. The
        // insert has not been committed, so each round reads just "a".
        auto reader = pool.acquire();
        ASSERT_TRUE(reader) << reader.error().text;
        EXPECT_EQ(scalar(**reader, "SELECT group_concat(x) FROM t"), "a");
    }
    EXPECT_FALSE(written);
    // Lets the lock go without changing anything, so the writer's busy wait can end in success.
    ASSERT_TRUE(locker.exec("ROLLBACK"));
    writing.join();
    EXPECT_TRUE(inserted) << inserted.error().text;
}

// The writer's wait ends at its deadline with SQLite's text, though readers went in meanwhile.
TEST(SqlitePoolConcurrency, WriterWaitingForAnotherConnectionsLockStillFailsLockedInTime) {
    test::TempDir dir;
    const std::string path = dir.file("a.db");
    SqlitePool pool(path + "?_busy_timeout=200");
    {
        auto setup = pool.acquireWriter();
        ASSERT_TRUE(setup) << setup.error().text;
        ASSERT_TRUE((*setup)->exec("CREATE TABLE t (x TEXT)"));
    }
    auto locker = openOrDie(path);
    ASSERT_TRUE(locker.exec("BEGIN IMMEDIATE"));
    std::atomic<bool> reading{true};
    // Keeps readers coming and going while the writer waits, so that it has to wake among them
    // time after time. What the queries return does not matter here.
    std::thread readers([&] {
        while (reading) {
            auto reader = pool.acquire();
            if (reader) (void)(*reader)->query("SELECT count(*) FROM t");
        }
    });
    {
        // The lease has to end with this block. A writer that is awake keeps readers out, so with
        // the lease still held the readers thread could be stuck in acquire and the join below
        // would never return.
        auto writer = pool.acquireWriter();
        ASSERT_TRUE(writer) << writer.error().text;
        auto inserted = (*writer)->exec("INSERT INTO t (x) VALUES ('b')");
        ASSERT_FALSE(inserted);
        EXPECT_EQ(inserted.error().text, "database is locked");
    }
    reading = false;
    readers.join();
    ASSERT_TRUE(locker.exec("ROLLBACK"));
}

TEST(SqlitePoolConcurrency, ConcurrentLeasesNeverShareAConnection) {
    test::TempDir dir;
    SqlitePool pool(dir.file("a.db"));
    constexpr int kThreads = 16;
    constexpr int kRounds = 200;
    // One list per thread, each written by its own thread only and read after the joins, so no
    // lock is needed.
    std::vector<std::string> failures[kThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            const std::string me = std::to_string(t);
            for (int round = 0; round < kRounds; ++round) {
                auto lease = pool.acquire();
                if (!lease) {
                    failures[t].push_back(lease.error().text);
                    continue;
                }
                auto& c = **lease;
                // A reused connection still has the table and the mark of an earlier lease, hence
                // IF NOT EXISTS and the DELETE. Temporary tables are kept apart from a.db, so the
                // 16 threads do not compete for its write lock and plain leases are enough.
                if (!c.exec("CREATE TEMP TABLE IF NOT EXISTS holder (x TEXT)") ||
                    !c.exec("DELETE FROM temp.holder") ||
                    !c.exec("INSERT INTO temp.holder (x) VALUES (?)", {me})) {
                    failures[t].push_back("could not mark the connection");
                    continue;
                }
                auto holder = c.query("SELECT x FROM temp.holder");
                // Had two threads held the same connection, one could find the other's number
                // here, or two rows, or none.
                if (!holder || *holder != Rows{{me}}) failures[t].push_back("shared connection");
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], std::vector<std::string>{}) << t;
}

}  // namespace
}  // namespace quorvo
