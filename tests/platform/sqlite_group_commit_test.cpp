#include "platform/sqlite_group_commit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace quorvo {
namespace {

using Rows = std::vector<SqliteConnection::Row>;

constexpr std::string_view kInsert = "INSERT INTO t (x) VALUES (?)";

SqliteConnection openOrDie(const std::string& dataSource) {
    auto connection = SqliteConnection::open(*parseDataSource(dataSource));
    if (!connection) throw std::runtime_error(connection.error().text);
    return std::move(*connection);
}

Rows rows(const std::string& path) {
    auto connection = openOrDie(path);
    auto found = connection.query("SELECT x FROM t ORDER BY x");
    if (!found) throw std::runtime_error(found.error().text);
    return *found;
}

// Writes down what it hears of each group; runs `atBegin` on the group's connection first.
class Recorder final : public SqliteGroupCommit::Observer {
public:
    std::string atBegin;
    std::vector<std::string> heard;

    void groupBegins(SqliteConnection& connection) override {
        if (!atBegin.empty()) (void)connection.exec(atBegin);
        note("begins");
    }
    void groupCommits(bool onlyAdds) noexcept override {
        note(onlyAdds ? "commits adds" : "commits changes");
    }
    void groupEnds(bool committed, bool) noexcept override {
        note(committed ? "committed" : "not committed");
    }

private:
    void note(std::string what) {
        std::lock_guard lock(mutex_);
        heard.push_back(std::move(what));
    }
    std::mutex mutex_;
};

// A file with the table t, its pool and group commit, and another connection that holds the
// write lock while a test lines up the statements of one group behind it.
struct GroupFixture {
    explicit GroupFixture(const std::string& options = "") : path(dir.file("a.db")) {
        auto setup = openOrDie(path);
        if (!setup.exec("CREATE TABLE t (x TEXT UNIQUE)")) throw std::runtime_error("create");
        pool.emplace(path + options);
        groups.emplace(*pool, recorder);
    }

    // Runs each write on a thread of its own while another connection holds the lock, waits
    // until all are lined up, lets go of the lock, and gives each outcome ("ok" or its text).
    std::vector<std::string> runAsOneGroup(const std::vector<std::string>& values,
                                           std::string_view sql = kInsert) {
        auto locker = openOrDie(path);
        if (!locker.exec("BEGIN IMMEDIATE")) throw std::runtime_error("lock");
        std::vector<std::string> outcomes(values.size());
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < values.size(); ++i) {
            // One at a time, so that the line keeps their order.
            threads.emplace_back([&, i] {
                auto ran = groups->run(sql, {values[i]}, true);
                outcomes[i] = ran ? "ok" : ran.error().text;
            });
            while (groups->state().waiting != i + 1) std::this_thread::yield();
        }
        if (!locker.exec("ROLLBACK")) throw std::runtime_error("unlock");
        for (auto& thread : threads) thread.join();
        return outcomes;
    }

    test::TempDir dir;
    std::string path;
    Recorder recorder;
    std::optional<SqlitePool> pool;
    std::optional<SqliteGroupCommit> groups;
};

TEST(SqliteGroupCommitConcurrency, WritesWaitingTogetherCommitOnceEachWithItsOwnResult) {
    GroupFixture f;
    auto counter = openOrDie(f.path).openChangeCounter().value();
    ASSERT_TRUE(f.groups->run(kInsert, {"taken"}, true));
    f.recorder.heard.clear();
    const auto before = counter.read().value();

    // A taken name in the middle fails alone; the others are stored, by one commit.
    auto outcomes = f.runAsOneGroup({"a", "b", "taken", "c", "d"});
    EXPECT_EQ(outcomes,
              (std::vector<std::string>{"ok", "ok", "UNIQUE constraint failed: t.x", "ok", "ok"}));
    EXPECT_EQ(rows(f.path), (Rows{{"a"}, {"b"}, {"c"}, {"d"}, {"taken"}}));
    EXPECT_EQ(counter.read().value(), before + 1);
    EXPECT_EQ(f.recorder.heard, (std::vector<std::string>{"begins", "commits adds", "committed"}));
}

// A full disk (the writing connection's page limit) rolls the whole transaction back: every write
// of the group fails with SQLite's text, also those that had run, and nothing is stored.
TEST(SqliteGroupCommitConcurrency, FailureThatEndsTheTransactionFailsTheWholeGroup) {
    GroupFixture f;
    ASSERT_TRUE(f.groups->run(kInsert, {"seed"}, true));
    auto pages = openOrDie(f.path).query("PRAGMA page_count").value();
    f.recorder.atBegin = "PRAGMA max_page_count = " + std::to_string(std::stoi(pages[0][0]) + 2);
    f.recorder.heard.clear();

    const std::string big(3000, 'x');  // each value needs a page of its own
    auto outcomes = f.runAsOneGroup({"a" + big, "b" + big, "c" + big, "d" + big});
    EXPECT_EQ(outcomes, std::vector<std::string>(4, "database or disk is full"));
    EXPECT_EQ(rows(f.path), (Rows{{"seed"}}));
    EXPECT_EQ(f.recorder.heard, (std::vector<std::string>{"begins", "not committed"}));
}

// Another connection keeps reading (SHARED) past the busy timeout: the group's COMMIT cannot
// get its lock, and the group fails whole with "database is locked", storing nothing; its
// leader rolls it back.
TEST(SqliteGroupCommitConcurrency, CommitThatFailsFailsEveryWriteOfTheGroup) {
    GroupFixture f("?_busy_timeout=1500");
    auto reader = openOrDie(f.path);
    ASSERT_TRUE(reader.exec("BEGIN"));
    ASSERT_TRUE(reader.query("SELECT count(*) FROM t"));

    auto outcomes = f.runAsOneGroup({"a", "b", "c"});
    EXPECT_EQ(outcomes, std::vector<std::string>(3, "database is locked"));
    ASSERT_TRUE(reader.exec("COMMIT"));
    EXPECT_EQ(rows(f.path), Rows{});
    // SQLite calls the commit hook once it holds the lock for the commit: never here.
    EXPECT_EQ(f.recorder.heard, (std::vector<std::string>{"begins", "not committed"}));

    // The connection went back with no transaction open: the next group commits.
    EXPECT_TRUE(f.groups->run(kInsert, {"e"}, true));
    EXPECT_EQ(rows(f.path), (Rows{{"e"}}));
}

// Another connection holds the write lock past the busy timeout: the leader gives up within its
// own deadline, the others within theirs, all with SQLite's text; then writes go through again.
TEST(SqliteGroupCommitConcurrency, WritesWaitingPastTheBusyTimeoutFailLocked) {
    GroupFixture f("?_busy_timeout=200");
    auto locker = openOrDie(f.path);
    ASSERT_TRUE(locker.exec("BEGIN IMMEDIATE"));
    std::vector<std::string> outcomes(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        threads.emplace_back([&, i] {
            auto ran = f.groups->run(kInsert, {std::to_string(i)}, true);
            outcomes[i] = ran ? "ok" : ran.error().text;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(outcomes, std::vector<std::string>(4, "database is locked"));
    EXPECT_EQ(f.groups->state().waiting, 0u);
    EXPECT_FALSE(f.groups->state().leading);

    ASSERT_TRUE(locker.exec("ROLLBACK"));
    EXPECT_TRUE(f.groups->run(kInsert, {"after"}, true));
    EXPECT_EQ(rows(f.path), (Rows{{"after"}}));
}

TEST(SqliteGroupCommitConcurrency, ManyConcurrentWritesAreAllAcknowledgedAndStored) {
    GroupFixture f;
    constexpr int kThreads = 32;
    constexpr int kWrites = 40;
    std::vector<std::vector<std::string>> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kWrites; ++i) {
                const std::string value = std::to_string(t) + "-" + std::to_string(i);
                auto ran = f.groups->run(kInsert, {value}, true);
                if (!ran) failures[t].push_back(ran.error().text);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], std::vector<std::string>{}) << t;
    auto counted = openOrDie(f.path).query("SELECT count(*) FROM t").value();
    EXPECT_EQ(counted, (Rows{{std::to_string(kThreads * kWrites)}}));
}

}  // namespace
}  // namespace quorvo
