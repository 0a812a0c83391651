/*
 * Runs one set of tests against two implementations of the link store, SQLite and PostgreSQL, so
 * that both keep the same contract. The fixture prepares an empty store for each test and keeps a
 * handle on it in db_; a test changes the store through that handle, then checks it through the
 * handle's own lookups or through SQL sent on a separate connection. Texts and orders that differ
 * between the stores come from the test parameter, so the test bodies stay shared. The InitDB
 * tests at the end stand apart from the fixture and set DB_PATH for themselves.
 */
#include "store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/pg_schema.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorvo {
namespace {

using namespace std::literals;
using Links = std::vector<Link>;

// ---------------------------------------------------------------------------------------------
// The stores under test

// What the contract needs to know of a store: the few texts and orders that each store words in
// its own way.
struct StoreUnderTest {
    const char* name;
    bool postgres;
    const char* duplicateIdText;  // the failure of an insert whose id is stored already
    bool remembers;               // whether lookups are remembered (rememberedOriginalURL)
    const char* creationOrder;    // an ORDER BY list that gives the rows in creation order
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of StoreUnderTest. Without it a failing test would show its parameter as raw bytes.
void PrintTo(const StoreUnderTest& store, std::ostream* out) { *out << store.name; }

// rowid is SQLite's built-in row number, so creation order needs no column of the table here.
constexpr StoreUnderTest kSqlite{"SQLite", false, "UNIQUE constraint failed: links.id", true,
                                 "rowid"};
// The id only breaks ties between equal created_at values. Tests that compare allRows insert id-1
// before id-2, so even a tie comes out in creation order.
constexpr StoreUnderTest kPostgres{"PostgreSQL", true,
                                   "duplicate key value violates unique constraint \"links_pkey\"",
                                   false, "created_at, id"};

// Every test starts with the table made and empty: on SQLite a file of its own, on PostgreSQL a
// schema of its own (skipped when QUORVO_TEST_POSTGRES names no server).
class StoreContract : public ::testing::TestWithParam<StoreUnderTest> {
protected:
    // The data source has to be set before open() reads it. On PostgreSQL that means the schema
    // must be made first, since it supplies the data source.
    void SetUp() override {
        if (GetParam().postgres) {
            const std::string server = test::testPostgresUrl();
            // GTEST_SKIP returns from SetUp, which leaves db_ null; GoogleTest then does not run
            // the test body, so no test meets the null handle.
            if (server.empty()) GTEST_SKIP() << "QUORVO_TEST_POSTGRES is not set";
            schema_ = std::make_unique<test::PgSchema>(server);
            dataSource_ = schema_->dataSource();
        } else {
            dataSource_ = dir_.file("links.db");
        }
        db_ = open();
    }

    // Another handle on the test's store, pinged, with the table made.
    std::shared_ptr<Database> open() const {
        // Failures are thrown because the ASSERT macros work only in functions that return void.
        // GoogleTest turns the exception into a failure of the running test, with this text.
        auto db = openDatabase(dataSource_);
        if (!db) throw std::runtime_error(db.error().text);
        if (auto pinged = (*db)->ping(); !pinged) throw std::runtime_error(pinged.error().text);
        if (auto made = (*db)->createTable(); !made) throw std::runtime_error(made.error().text);
        return *db;
    }

    // The rows of a query on a connection of the test's own, as "a|b" lines (NULL as "NULL");
    // the texts must be ASCII.
    std::string sql(const std::string& statement) const {
        // schema_ is set on PostgreSQL only, so a null pointer here means that dataSource_ is the
        // path of a SQLite file.
        if (schema_) return schema_->sql(statement);
        sqlite3* raw = nullptr;
        sqlite3_open(dataSource_.c_str(), &raw);
        // Owns the connection from here on, so it is closed on every way out of the function.
        std::unique_ptr<sqlite3, int (*)(sqlite3*)> connection(raw, sqlite3_close);
        std::string rows;
        char* error = nullptr;
        // SQLite calls the lambda once for each row. It is a C callback and cannot capture, so the
        // string to fill travels through the void pointer.
        sqlite3_exec(
            raw, statement.c_str(),
            [](void* out, int n, char** values, char**) {
                auto& text = *static_cast<std::string*>(out);
                // The bar goes before every column but the first, so an empty last column still
                // shows: id-2, def and an empty user give "id-2|def|".
                for (int i = 0; i < n; ++i) {
                    if (i) text += '|';
                    text += values[i] ? values[i] : "NULL";
                }
                // Returning anything but 0 would make sqlite3_exec stop and report an abort.
                text += '\n';
                return 0;
            },
            &rows, &error);
        // The error joins the returned text, so a broken statement fails the caller's comparison
        // and shows its reason there. SQLite allocated the message, so sqlite3_free must release
        // it.
        if (error) {
            rows += "error: "s + error;
            sqlite3_free(error);
        }
        return rows;
    }

    // Every row of the table, in creation order.
    std::string allRows() const {
        return sql("SELECT id, original_url, short_url, user_id FROM links ORDER BY "s +
                   GetParam().creationOrder);
    }

    // What findOriginalURL gives, which must succeed.
    std::optional<std::string> find(std::string_view name) const {
        // Two outcomes are kept apart: a failed lookup throws, while a name that is not stored
        // comes back as nullopt.
        auto found = db_->findOriginalURL(name);
        if (!found) throw std::runtime_error(found.error().text);
        return *found;
    }

    // What listLinks gives, which must succeed.
    Links list(std::string_view user) const {
        auto listed = db_->listLinks(user);
        if (!listed) throw std::runtime_error(listed.error().text);
        return *listed;
    }

    // Declared first and so destroyed last: the directory outlives the handle on the file inside
    // it.
    test::TempDir dir_;
    std::unique_ptr<test::PgSchema> schema_;
    // What open() connects to: a file path on SQLite, the schema's own data source on PostgreSQL.
    std::string dataSource_;
    std::shared_ptr<Database> db_;  // declared last: closed before the schema is dropped
};

INSTANTIATE_TEST_SUITE_P(Sqlite, StoreContract, ::testing::Values(kSqlite));
INSTANTIATE_TEST_SUITE_P(Postgres, StoreContract, ::testing::Values(kPostgres));

// ---------------------------------------------------------------------------------------------
// The table

TEST_P(StoreContract, ReopeningKeepsTheRowsAndCreatingAgainChangesNothing) {
    ASSERT_TRUE(db_->insertLink("id-1", "https://example.com/a", "abc", "7"));
    ASSERT_TRUE(db_->insertLink("id-2", "https://example.com/b", "def", ""));
    auto again = db_->createTable();
    ASSERT_TRUE(again) << again.error().text;
    // Drops the old handle before the new one is made. Assigning open() directly would have both
    // alive for a moment, and the rows would not be read after a real reopening.
    db_.reset();
    db_ = open();
    EXPECT_EQ(allRows(), "id-1|https://example.com/a|abc|7\nid-2|https://example.com/b|def|\n");
    EXPECT_EQ(find("abc"), "https://example.com/a");
}

// ---------------------------------------------------------------------------------------------
// Storing and finding

TEST_P(StoreContract, TakenShortNameFailsWithTheUniquenessTextAndChangesNothing) {
    ASSERT_TRUE(db_->insertLink("id-1", "https://example.com/first", "abc", "7"));

    // The id, URL and user are all new, so only the short name can clash. The user differs too,
    // which shows that names are unique across users.
    auto taken = db_->insertLink("id-2", "https://example.com/second", "abc", "8");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().text, kShortUrlTaken);
    EXPECT_EQ(allRows(), "id-1|https://example.com/first|abc|7\n");
}

TEST_P(StoreContract, DuplicateIdFailsWithTheStoresUniquenessTextAndChangesNothing) {
    ASSERT_TRUE(db_->insertLink("id-1", "https://example.com/first", "abc", "7"));

    // The short name is new, so only the id can clash.
    auto duplicate = db_->insertLink("id-1", "https://example.com/second", "def", "7");
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().text, GetParam().duplicateIdText);
    EXPECT_EQ(allRows(), "id-1|https://example.com/first|abc|7\n");
}

TEST_P(StoreContract, ShortNamesThatDifferInCaseAreDifferentNames) {
    ASSERT_TRUE(db_->insertLink("id-1", "https://example.com/lower", "abc", ""));
    ASSERT_TRUE(db_->insertLink("id-2", "https://example.com/upper", "ABC", ""));

    struct Case {
        const char* name;
        std::optional<std::string> want;
    };
    // Beyond case, these catch a store that ignores trailing spaces ("abc "), matches prefixes
    // ("ab") or takes an empty name for a match.
    const Case kCases[] = {
        {"abc", "https://example.com/lower"},
        {"ABC", "https://example.com/upper"},
        {"Abc", std::nullopt},
        {"abc ", std::nullopt},
        {"ab", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find(c.name), c.want);
    }
}

// A default std::string_view has no data: each store must still bind the empty text, not NULL.
TEST_P(StoreContract, EmptyTextsAreStoredAsEmptyTextNotNull) {
    auto inserted = db_->insertLink("id-1", std::string_view{}, std::string_view{}, ""sv);
    ASSERT_TRUE(inserted) << inserted.error().text;

    EXPECT_EQ(sql("SELECT count(*) FROM links WHERE original_url IS NULL OR short_url IS NULL OR "
                  "user_id IS NULL"),
              "0\n");
    // The sum is 0 only if all three texts are empty; a single NULL would make the whole sum NULL
    // and print "NULL".
    EXPECT_EQ(sql("SELECT length(original_url) + length(short_url) + length(user_id) FROM links"),
              "0\n");
    // The result holds an empty string, which is not the same as nullopt: the link exists and its
    // URL is empty.
    EXPECT_EQ(find(std::string_view{}), "");
    EXPECT_EQ(list(""), (Links{{"id-1", "", "", ""}}));
}

// NUL bytes and bytes that are not UTF-8, in every column, through every operation.
TEST_P(StoreContract, EveryTextKeepsItsBytesExactly) {
    // The s suffix keeps the full length, 4 bytes here; as a plain C string the text would end at
    // the NUL. These rows are read back through the store only, since sql() needs ASCII.
    const std::string id = "id\0\xff"s;
    const std::string url = "https://example.com/\0\xff\xc3("s;
    const std::string name = "n\0\xff"s;
    const std::string user = "u\0\xff"s;
    ASSERT_TRUE(db_->insertLink(id, url, name, user));

    EXPECT_EQ(find(name), url);
    EXPECT_EQ(find("n"), std::nullopt);  // nothing cut at the NUL
    EXPECT_EQ(find("n\0"s), std::nullopt);
    EXPECT_EQ(list(user), (Links{{id, url, name, ""}}));
    EXPECT_EQ(list("u"), Links{});

    const std::string renamed = "r\0\xfe"s;
    ASSERT_TRUE(db_->renameLinkRow(renamed, id, "u"));  // not the owner: nothing happens
    EXPECT_EQ(find(name), url);
    ASSERT_TRUE(db_->renameLinkRow(renamed, id, user));
    EXPECT_EQ(find(renamed), url);
    EXPECT_EQ(find(name), std::nullopt);
    ASSERT_TRUE(db_->deleteLinkRow("id", user));  // the id cut at the NUL: nothing happens
    EXPECT_EQ(list(user).size(), 1u);
    ASSERT_TRUE(db_->deleteLinkRow(id, user));
    EXPECT_EQ(list(user), Links{});
}

TEST_P(StoreContract, ListsTheUsersRowsInCreationOrderWithUserIdEmpty) {
    // Ids and names run against creation order, so that sorting by either would show.
    struct Row {
        const char* id;
        const char* url;
        const char* name;
        const char* user;
    };
    // User 7's rows are mixed with those of others. User "70" would show up in the list of "7" if
    // users were matched by prefix, and the row without a user must appear in no one's list.
    const Row kRows[] = {
        {"id-c", "https://example.com/1", "zz", "7"}, {"id-x", "https://example.com/2", "mm", "8"},
        {"id-b", "https://example.com/3", "yy", "7"}, {"id-y", "https://example.com/4", "nn", ""},
        {"id-a", "https://example.com/5", "xx", "7"}, {"id-z", "https://example.com/6", "oo", "70"},
    };
    for (const auto& r : kRows) ASSERT_TRUE(db_->insertLink(r.id, r.url, r.name, r.user));

    EXPECT_EQ(list("7"), (Links{{"id-c", "https://example.com/1", "zz", ""},
                                {"id-b", "https://example.com/3", "yy", ""},
                                {"id-a", "https://example.com/5", "xx", ""}}));
    EXPECT_EQ(list("8"), (Links{{"id-x", "https://example.com/2", "mm", ""}}));
    EXPECT_EQ(list("9"), Links{});
}

TEST_P(StoreContract, EachLinkHandsOverTheListedRowsAndStopsAtTheVisitorsFailure) {
    for (const char* id : {"id-c", "id-x", "id-b", "id-a"}) {
        const std::string name = std::string("n") + id;
        // id[3] is the letter after "id-", so id-x goes to user 8 and the other three to user 7.
        ASSERT_TRUE(
            db_->insertLink(id, "https://example.com/" + name, name, id[3] == 'x' ? "8" : "7"));
    }
    // User 9 has no rows: the visitor is never called, and the walk must still succeed.
    for (const char* user : {"7", "8", "9"}) {
        SCOPED_TRACE(user);
        Links seen;
        auto each = db_->eachLink(user, [&](const Link& link) {
            seen.push_back(link);
            return Result<void>{};
        });
        ASSERT_TRUE(each) << each.error().text;
        EXPECT_EQ(seen, list(user));
    }

    Links seen;
    // The visitor records the row before it fails, so one entry out of user 7's three proves that
    // the walk ended at the first failure.
    auto stopped = db_->eachLink("7", [&](const Link& link) {
        seen.push_back(link);
        return Result<void>{Failure{"page failed"}};
    });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text, "page failed");
    EXPECT_EQ(seen, (Links{{"id-c", "https://example.com/nid-c", "nid-c", ""}}));
}

TEST_P(StoreContract, ListingIsInCreationOrderAcrossInterleavedUsers) {
    Links want7, want8;
    // Odd numbers go to user 7 and even ones to user 8, so user 7 must get id-9, id-7, id-5, id-3,
    // id-1: the order of the inserts, not of the ids.
    for (int i = 9; i >= 0; --i) {  // ids in the opposite order to the inserts
        const std::string id = "id-" + std::to_string(i);
        const std::string user = i % 2 ? "7" : "8";
        const std::string name = "n" + std::to_string(i);
        ASSERT_TRUE(db_->insertLink(id, "https://example.com/" + name, name, user));
        (i % 2 ? want7 : want8).push_back(Link{id, "https://example.com/" + name, name, ""});
    }
    EXPECT_EQ(list("7"), want7);
    EXPECT_EQ(list("8"), want8);
}

// ---------------------------------------------------------------------------------------------
// Deleting and renaming

TEST_P(StoreContract, DeleteAndRenameOfRowsTheUserDoesNotOwnChangeNothingAndSucceed) {
    ASSERT_TRUE(db_->insertLink("id-1", "https://example.com/a", "abc", "7"));
    ASSERT_TRUE(db_->insertLink("id-2", "https://example.com/b", "def", ""));
    const std::string before =
        "id-1|https://example.com/a|abc|7\nid-2|https://example.com/b|def|\n";

    struct Case {
        const char* id;
        const char* user;
    };
    // In turn: another user's row, an owned row with an empty user, a row without a user claimed
    // by a named one, and an id that is not stored.
    const Case kCases[] = {{"id-1", "8"}, {"id-1", ""}, {"id-2", "7"}, {"id-9", "7"}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.id) + " by '" + c.user + "'");
        auto renamed = db_->renameLinkRow("new", c.id, c.user);
        EXPECT_TRUE(renamed) << renamed.error().text;
        auto deleted = db_->deleteLinkRow(c.id, c.user);
        EXPECT_TRUE(deleted) << deleted.error().text;
        EXPECT_EQ(allRows(), before);
    }
}

TEST_P(StoreContract, DeleteByTheOwnerRemovesOnlyThatRow) {
    ASSERT_TRUE(db_->insertLink("id-1", "https://example.com/a", "abc", "7"));
    ASSERT_TRUE(db_->insertLink("id-2", "https://example.com/b", "def", "7"));
    // This lookup matters: a store that remembers answers now holds one for "abc", so the nullopt
    // expected after the delete also proves that the delete dropped it.
    ASSERT_EQ(find("abc"), "https://example.com/a");

    ASSERT_TRUE(db_->deleteLinkRow("id-1", "7"));
    EXPECT_EQ(allRows(), "id-2|https://example.com/b|def|7\n");
    EXPECT_EQ(find("abc"), std::nullopt);
    EXPECT_EQ(list("7"), (Links{{"id-2", "https://example.com/b", "def", ""}}));
}

TEST_P(StoreContract, RenameChangesOnlyTheShortName) {
    ASSERT_TRUE(db_->insertLink("id-1", "https://example.com/a", "abc", "7"));
    ASSERT_TRUE(db_->insertLink("id-2", "https://example.com/b", "def", "7"));
    // Looked up before the rename so that a remembered answer for the old name exists and has to
    // be dropped.
    ASSERT_EQ(find("abc"), "https://example.com/a");

    ASSERT_TRUE(db_->renameLinkRow("xyz", "id-1", "7"));
    EXPECT_EQ(allRows(), "id-1|https://example.com/a|xyz|7\nid-2|https://example.com/b|def|7\n");
    EXPECT_EQ(find("xyz"), "https://example.com/a");
    EXPECT_EQ(find("abc"), std::nullopt);
}

TEST_P(StoreContract, RenameToItsOwnNameSucceedsAndToAnothersNameFails) {
    ASSERT_TRUE(db_->insertLink("id-1", "https://example.com/a", "abc", "7"));
    ASSERT_TRUE(db_->insertLink("id-2", "https://example.com/b", "def", "8"));
    const std::string before = allRows();

    // The uniqueness rule must not count the row being renamed as a clash with itself.
    auto same = db_->renameLinkRow("abc", "id-1", "7");
    EXPECT_TRUE(same) << same.error().text;

    auto taken = db_->renameLinkRow("def", "id-1", "7");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().text, kShortUrlTaken);
    EXPECT_EQ(allRows(), before);
}

// ---------------------------------------------------------------------------------------------
// The remembered answer

// What rememberedOriginalURL gives: not known, known absent, or known with its URL.
using Known = std::optional<std::optional<std::string>>;

// A store that remembers gives what a lookup found, and never what a change of its own took
// away; one that remembers nothing always leaves the answer to findOriginalURL.
TEST_P(StoreContract, RememberedAnswerIsWhatALookupFoundOrNothing) {
    const bool remembers = GetParam().remembers;
    ASSERT_TRUE(db_->insertLink("id-1", "https://example.com/a", "abc", "7"));
    EXPECT_EQ(db_->rememberedOriginalURL("abc"), Known());  // never looked up

    ASSERT_EQ(find("abc"), "https://example.com/a");
    ASSERT_EQ(find("nope"), std::nullopt);
    EXPECT_EQ(db_->rememberedOriginalURL("abc"),
              remembers ? Known(std::optional<std::string>("https://example.com/a")) : Known());
    // The outer optional is filled and the inner one empty, meaning the name is known to be
    // absent. Plain Known() has the outer one empty, meaning nothing is known.
    EXPECT_EQ(db_->rememberedOriginalURL("nope"),
              remembers ? Known(std::optional<std::string>()) : Known());

    // This one change makes two remembered answers wrong: "abc" no longer exists, and "nope",
    // remembered as absent, now does. Both must be forgotten.
    ASSERT_TRUE(db_->renameLinkRow("nope", "id-1", "7"));
    EXPECT_EQ(db_->rememberedOriginalURL("abc"), Known());
    EXPECT_EQ(db_->rememberedOriginalURL("nope"), Known());
    EXPECT_EQ(find("nope"), "https://example.com/a");
}

// ---------------------------------------------------------------------------------------------
// initDB

TEST(InitDB, FailsWhenDbPathIsUnsetOrEmpty) {
    // The cast gives both list elements the type const char*; with a bare nullptr the compiler
    // could not deduce one type for the list.
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(value ? "empty" : "unset");
        test::ScopedEnv env("DB_PATH", value);
        auto db = initDB();
        ASSERT_FALSE(db);
        EXPECT_EQ(db.error().text, "DB_PATH not set in environment");
    }
}

TEST(InitDB, WrapsThePingFailure) {
    test::TempDir dir;
    // The directory "missing" is never created, and SQLite creates a database file but not the
    // directories above it.
    test::ScopedEnv env("DB_PATH", dir.file("missing/links.db").c_str());
    auto db = initDB();
    ASSERT_FALSE(db);
    // The prefix names the step that failed, and the rest is the store's own text, passed on
    // whole.
    EXPECT_EQ(db.error().text,
              "failed to ping database: unable to open database file: No such file or directory");
}

TEST(InitDB, OpensAndPingsTheDatabaseOfDbPath) {
    test::TempDir dir;
    test::ScopedEnv env("DB_PATH", dir.file("links.db").c_str());
    auto db = initDB();
    ASSERT_TRUE(db) << db.error().text;
    // Checked before the table is made, so the file must already exist when initDB returns.
    EXPECT_TRUE(std::filesystem::exists(dir.file("links.db")));
    ASSERT_TRUE((*db)->createTable());
    ASSERT_TRUE((*db)->insertLink("id-1", "https://example.com/a", "abc", ""));
    auto other = openDatabase(dir.file("links.db"));  // the row is in that file
    ASSERT_TRUE(other) << other.error().text;
    auto found = (*other)->findOriginalURL("abc");
    ASSERT_TRUE(found) << found.error().text;
    EXPECT_EQ(*found, "https://example.com/a");
}

}  // namespace
}  // namespace quorvo
