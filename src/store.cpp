#include "store.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "platform/sqlite.h"
#include "platform/sqlite_group_commit.h"
#include "store_postgres.h"

namespace quorvo {
namespace {

// SQLite keeps this text, from the table name on, as the table's schema.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS links (\n"
    "\t\tid TEXT PRIMARY KEY NOT NULL UNIQUE,\n"
    "\t\toriginal_url TEXT NOT NULL,\n"
    "\t\tshort_url TEXT NOT NULL UNIQUE,\n"
    "\t\tuser_id TEXT\n"
    "\t)";
constexpr std::string_view kInsertLink =
    "INSERT INTO links (id, original_url, short_url, user_id) VALUES (?, ?, ?, ?)";
constexpr std::string_view kFindOriginalURL = "SELECT original_url FROM links WHERE short_url = ?";
constexpr std::string_view kListLinks =
    "SELECT id, original_url, short_url FROM links WHERE user_id = ?";
constexpr std::string_view kDeleteLink = "DELETE FROM links WHERE id = ? AND user_id = ?";
constexpr std::string_view kRenameLink =
    "UPDATE links SET short_url = ? WHERE id = ? AND user_id = ?";

// The click counts, kept apart from `links`; a name counted is resolved to its link's id when the
// counts are stored.
constexpr std::string_view kCreateClicksTable =
    "CREATE TABLE IF NOT EXISTS link_clicks (\n"
    "\tlink_id TEXT NOT NULL,\n"
    "\tday TEXT NOT NULL,\n"
    "\tclicks INTEGER NOT NULL,\n"
    "\tbot_clicks INTEGER NOT NULL,\n"
    "\tPRIMARY KEY (link_id, day)\n"
    ")";
constexpr std::string_view kAddClicks =
    "INSERT INTO link_clicks (link_id, day, clicks, bot_clicks) "
    "SELECT id, ?, CAST(? AS INTEGER), CAST(? AS INTEGER) FROM links WHERE short_url = ? "
    "ON CONFLICT (link_id, day) DO UPDATE SET clicks = link_clicks.clicks + excluded.clicks, "
    "bot_clicks = link_clicks.bot_clicks + excluded.bot_clicks";
constexpr std::string_view kListClicks =
    "SELECT c.link_id, c.day, c.clicks, c.bot_clicks FROM link_clicks c "
    "JOIN links l ON l.id = c.link_id WHERE l.user_id = ? ORDER BY c.link_id, c.day";
constexpr std::string_view kDeleteClicks =
    "DELETE FROM link_clicks WHERE link_id = ? AND NOT EXISTS (SELECT 1 FROM links WHERE id = ?)";
constexpr std::string_view kInsertNewLink =
    "INSERT INTO links (id, original_url, short_url, user_id) VALUES (?, ?, ?, ?) "
    "ON CONFLICT DO NOTHING RETURNING id";

// ---------------------------------------------------------------------------------------------
// The lookup cache

// What recent lookups found, short name to URL, kept only while the database file's change
// counter says that nothing was committed since. Misses are never kept.
//
// Why a hit is current: every entry was filled from a SELECT that ran between two reads of the
// counter that both gave the generation the cache holds, and an entry is given only when a fresh
// read gives that generation again. Every commit in a rollback-journal mode moves the counter, so
// no commit came between the SELECT and the answer. The one exception is the process's own
// insert, which only adds a name that no entry holds: just before it commits, holding SQLite's
// write lock (so that nobody else can commit), the writer reads the counter; if that is still
// the cache's generation, the counter one further is its own commit, the entries stay current
// through it and after it, and the cache takes that generation once the insert has committed.
// Every other change the process makes (a rename, a delete) empties the cache when it is done,
// unless the counter shows that nothing was committed at all.
class LookupCache {
public:
    static constexpr std::size_t kMaxEntries = 65536;
    static constexpr std::size_t kMaxBytes = 16 * 1024 * 1024;
    static constexpr std::size_t kMaxUrlBytes = 4096;  // longer URLs are looked up every time

    // The URL remembered for `name`, when the counter now reads `counter`. A counter that moved
    // empties the cache and starts the new generation, unless a write of this process is under
    // way, whose end settles the generation.
    std::optional<std::string> find(std::string_view name, std::uint32_t counter) {
        {
            std::shared_lock lock(mutex_);  // lookups go side by side
            if (generation_ == counter || ownCommit_ == counter) {
                auto it = entries_.find(name);
                if (it == entries_.end()) return std::nullopt;
                return it->second;
            }
        }
        std::lock_guard lock(mutex_);
        if (generation_ != counter && ownCommit_ != counter && !writing_) restart(counter);
        return std::nullopt;
    }

    // Remembers what a SELECT found, when the counter read `before` just before it and `after`
    // just after it.
    void fill(std::string_view name, const std::string& url, std::uint32_t before,
              std::uint32_t after) {
        if (before != after || url.size() > kMaxUrlBytes) return;
        std::lock_guard lock(mutex_);
        if (!generation_ && !writing_) generation_ = before;
        if (generation_ != before) return;
        const std::size_t size = name.size() + url.size();
        while (!entries_.empty() && (entries_.size() >= kMaxEntries || bytes_ + size > kMaxBytes)) {
            auto victim = entries_.begin();
            bytes_ -= victim->first.size() + victim->second.size();
            entries_.erase(victim);
        }
        if (entries_.emplace(std::string(name), url).second) bytes_ += size;
    }

    // A write of this process begins, inside the writer's turn.
    void beginWrite() {
        std::lock_guard lock(mutex_);
        writing_ = true;
        ownCommit_.reset();
    }

    // An insert of this process is about to commit, its connection holding the write lock;
    // `counter` is the counter read then.
    void insertCommitting(std::optional<std::uint32_t> counter) {
        std::lock_guard lock(mutex_);
        if (counter && generation_ == *counter) ownCommit_ = *counter + 1;
    }

    // The write ended. `before` and `after` are the counter read on either side of the statement
    // (nothing when unreadable); `insert` says that the statement could only add names.
    void endWrite(std::optional<std::uint32_t> before, std::optional<std::uint32_t> after,
                  bool committed, bool insert) {
        std::lock_guard lock(mutex_);
        writing_ = false;
        const std::optional<std::uint32_t> own = std::exchange(ownCommit_, std::nullopt);
        if (before && after && *before == *after) return;  // nobody committed anything
        if (insert && committed && own && after == own) {
            generation_ = own;
            return;
        }
        restart(std::nullopt);
    }

private:
    void restart(std::optional<std::uint32_t> generation) {
        entries_.clear();
        bytes_ = 0;
        generation_ = generation;
    }

    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };

    std::shared_mutex mutex_;
    std::optional<std::uint32_t> generation_;  // the counter at which every entry is current
    std::optional<std::uint32_t> ownCommit_;   // the counter once this process's insert commits
    bool writing_ = false;
    std::unordered_map<std::string, std::string, Hash, std::equal_to<>> entries_;
    std::size_t bytes_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The store

class SqliteDatabase final : public Database, private SqliteGroupCommit::Observer {
public:
    explicit SqliteDatabase(std::string_view dataSource) : pool_(dataSource) {}

    Result<void> ping() override {
        auto lease = pool_.acquire();
        if (!lease) return lease.error();
        return {};
    }

    Result<void> createTable() override { return write(kCreateTable, {}, Adds::Names); }

    Result<void> insertLink(std::string_view id, std::string_view originalURL,
                            std::string_view shortURL, std::string_view userID) override {
        return write(kInsertLink, {id, originalURL, shortURL, userID}, Adds::Names);
    }

    std::optional<std::string> cachedOriginalURL(std::string_view shortURL) override {
        auto counter = readCounter();
        if (!counter) return std::nullopt;
        return cache_.find(shortURL, *counter);
    }

    Result<std::optional<std::string>> findOriginalURL(std::string_view shortURL) override {
        if (auto hit = cachedOriginalURL(shortURL)) return hit;
        auto lease = pool_.acquire();
        if (!lease) return lease.error();
        openCounter(**lease);
        // Read inside the readers' turn, after any write of this process ahead of this lookup, so
        // that the counter stays the same across the SELECT unless another process commits.
        const auto before = readCounter();
        auto rows = (*lease)->query(kFindOriginalURL, {shortURL}, 1);
        if (!rows) return rows.error();
        if (rows->empty()) return std::optional<std::string>();
        std::string& url = rows->front().front();
        if (before) {
            if (auto after = readCounter()) cache_.fill(shortURL, url, *before, *after);
        }
        return std::optional<std::string>(std::move(url));
    }

    Result<std::vector<Link>> listLinks(std::string_view userID) override {
        auto lease = pool_.acquire();
        if (!lease) return lease.error();
        auto rows = (*lease)->query(kListLinks, {userID});
        if (!rows) return rows.error();
        std::vector<Link> links;
        links.reserve(rows->size());
        for (auto& row : *rows) {
            links.push_back(Link{std::move(row[0]), std::move(row[1]), std::move(row[2]), {}});
        }
        return links;
    }

    Result<void> deleteLinkRow(std::string_view id, std::string_view userID) override {
        return write(kDeleteLink, {id, userID}, Adds::Other);
    }

    Result<void> renameLinkRow(std::string_view newName, std::string_view id,
                               std::string_view userID) override {
        return write(kRenameLink, {newName, id, userID}, Adds::Other);
    }

    // Click counts and batch inserts ------------------------------------------------------
    // Each runs as one transaction on a writer's lease of its own, beside the commit groups.

    Result<void> createClicksTable() override { return write(kCreateClicksTable, {}, Adds::Other); }

    Result<void> addClicks(std::span<const ClickCount> counts) override {
        // Counts change no link and no lookup reads them: the cache stays as it is.
        return transaction(Adds::Names, [&](SqliteConnection& connection) -> Result<void> {
            for (const ClickCount& count : counts) {
                const std::string clicks = std::to_string(count.Clicks);
                const std::string bots = std::to_string(count.BotClicks);
                auto added = connection.exec(kAddClicks, {count.Day, clicks, bots, count.Link});
                if (!added) return added;
            }
            return {};
        });
    }

    Result<std::vector<ClickCount>> listClicks(std::string_view userID) override {
        auto lease = pool_.acquire();
        if (!lease) return lease.error();
        auto rows = (*lease)->query(kListClicks, {userID});
        if (!rows) return rows.error();
        std::vector<ClickCount> counts;
        counts.reserve(rows->size());
        for (auto& row : *rows) {
            counts.push_back(ClickCount{std::move(row[0]), std::move(row[1]), std::stoll(row[2]),
                                        std::stoll(row[3])});
        }
        return counts;
    }

    Result<void> deleteClicks(std::string_view id) override {
        return write(kDeleteClicks, {id, id}, Adds::Other);
    }

    Result<std::vector<bool>> insertLinks(std::span<const Link> links,
                                          std::chrono::milliseconds budget) override {
        std::vector<bool> added;
        const auto until = std::chrono::steady_clock::now() + budget;
        auto done = transaction(Adds::Other, [&](SqliteConnection& connection) -> Result<void> {
            for (const Link& link : links) {
                if (!added.empty() && std::chrono::steady_clock::now() >= until) break;
                auto rows = connection.query(
                    kInsertNewLink, {link.ID, link.OriginalURL, link.ShortURL, link.UserID});
                if (!rows) return rows.error();
                added.push_back(!rows->empty());
            }
            return {};
        });
        if (!done) return done.error();
        return added;
    }

private:
    // What a writing statement can do to the names: only add new ones, or anything.
    enum class Adds { Names, Other };

    // Runs `body` between BEGIN IMMEDIATE and COMMIT on a writer's lease, in the writers' turn;
    // a failure rolls the transaction back and is the outcome. `adds` says what its statements
    // do to the names: Adds::Names keeps the lookup cache filled, as for a group of inserts
    // (BEGIN IMMEDIATE holds SQLite's write lock from the start, so that nobody else can commit
    // while the counter is read before the COMMIT); Adds::Other empties it.
    template <typename Body>
    Result<void> transaction(Adds adds, Body&& body) {
        const bool onlyAdds = adds == Adds::Names;
        auto lease = pool_.acquireWriter();
        if (!lease) return lease.error();
        SqliteConnection& connection = **lease;
        groupBegins(connection);
        auto done = connection.exec("BEGIN IMMEDIATE");
        if (done) done = body(connection);
        if (done) {
            groupCommits(onlyAdds);
            done = connection.exec("COMMIT");
        }
        if (!done && connection.inTransaction()) (void)connection.exec("ROLLBACK");
        groupEnds(done.has_value(), onlyAdds);
        return done;
    }

    // Runs one writing statement in the next commit group (SqliteGroupCommit), which holds the
    // pool's writer turn; the group settles the lookup cache below.
    Result<void> write(std::string_view sql, std::initializer_list<std::string_view> params,
                       Adds adds) {
        return groups_.run(sql, params, adds == Adds::Names);
    }

    // A group settles the lookup cache with the change counter read on either side of its
    // transaction and, when it only inserts, just before it commits; all inside the writer turn.
    void groupBegins(SqliteConnection& connection) override {
        openCounter(connection);
        cache_.beginWrite();
        groupBefore_ = readCounter();
    }
    void groupCommits(bool onlyAdds) noexcept override {
        if (onlyAdds) cache_.insertCommitting(readCounter());
    }
    void groupEnds(bool committed, bool onlyAdds) noexcept override {
        cache_.endWrite(groupBefore_, readCounter(), committed, onlyAdds);
    }

    std::optional<std::uint32_t> readCounter() const {
        const SqliteChangeCounter* counter = counterView_.load(std::memory_order_acquire);
        return counter ? counter->read() : std::nullopt;
    }

    // Opens the change counter reader once, on the first connection lent; a database without a
    // file of its own has none, and its lookups always run the SELECT.
    void openCounter(SqliteConnection& connection) {
        std::call_once(counterOnce_, [&] {
            auto opened = connection.openChangeCounter();
            if (!opened) return;
            counter_ = std::make_unique<SqliteChangeCounter>(std::move(*opened));
            counterView_.store(counter_.get(), std::memory_order_release);
        });
    }

    // Declared before the pool, so that the reader closes after every pooled connection.
    std::unique_ptr<SqliteChangeCounter> counter_;
    std::atomic<const SqliteChangeCounter*> counterView_{nullptr};
    std::once_flag counterOnce_;
    LookupCache cache_;
    SqlitePool pool_;
    SqliteGroupCommit groups_{pool_, *this};
    std::optional<std::uint32_t> groupBefore_;  // read by the group under way, in its turn
};

}  // namespace

Result<std::shared_ptr<Database>> openDatabase(std::string_view dataSource) {
    if (isPostgresUrl(dataSource)) return openPostgresDatabase(dataSource);
    return std::shared_ptr<Database>(std::make_shared<SqliteDatabase>(dataSource));
}

Result<std::shared_ptr<Database>> initDB() {
    const char* path = std::getenv("DB_PATH");
    if (!path || !*path) return Failure{"DB_PATH not set in environment"};
    auto db = openDatabase(path);
    if (!db) return db.error().wrap("failed to open database");
    if (auto pinged = (*db)->ping(); !pinged) return pinged.error().wrap("failed to ping database");
    return db;
}

}  // namespace quorvo
