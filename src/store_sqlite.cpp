#include "store_sqlite.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "lookup_memory.h"
#include "platform/log.h"
#include "platform/sqlite.h"
#include "platform/sqlite_group_commit.h"
#include "service_metrics.h"
#include "store_sqlite_statements.h"

namespace quorvo {
namespace {

using sqlite_statements::kCreateTable;
using sqlite_statements::kDeleteLink;
using sqlite_statements::kFindOriginalURL;
using sqlite_statements::kInsertLink;
using sqlite_statements::kListLinks;
using sqlite_statements::kRenameLink;

// A read that takes a shared lock on the database file, as every lookup does.
constexpr std::string_view kReadSchema = "SELECT count(*) FROM sqlite_master";

// Which file a path names: its device and inode numbers.
struct FileIdentity {
    dev_t device;
    ino_t inode;
    bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at `path` now; nothing when there is none.
std::optional<FileIdentity> fileIdentityAt(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return FileIdentity{info.st_dev, info.st_ino};
}

// ---------------------------------------------------------------------------------------------
// The store

class SqliteDatabase final : public Database, private SqliteGroupCommit::Observer {
public:
    explicit SqliteDatabase(std::string_view dataSource) : pool_(dataSource) {}

    Result<void> ping() override {
        auto lease = pool_.acquire();
        if (!lease) return lease.error();
        noteFile(**lease);
        return {};
    }

    Result<void> ready() override {
        const auto start = std::chrono::steady_clock::now();
        if (auto same = sameFile(); !same) return same;  // before a connection may create a file
        auto lease = pool_.acquire();
        if (!lease) return lease.error();
        noteFile(**lease);
        (*lease)->setBusyTimeout(static_cast<int>(kReadyLimit.count()));
        if (auto read = (*lease)->query(kReadSchema); !read) return read.error();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        if (took > kReadyLimit) {
            return Failure{"the store answered after " + std::to_string(took.count()) + " ms"};
        }
        return {};
    }

    Result<void> createTable() override { return write(kCreateTable, {}, Adds::Names); }

    Result<void> insertLink(std::string_view id, std::string_view originalURL,
                            std::string_view shortURL, std::string_view userID) override {
        return write(kInsertLink, {id, originalURL, shortURL, userID}, Adds::Names);
    }

    std::optional<std::optional<std::string>> rememberedOriginalURL(
        std::string_view shortURL) override {
        auto known = remembered(shortURL);
        countLookup(known.has_value());
        return known;
    }

    Result<std::optional<std::string>> findOriginalURL(std::string_view shortURL) override {
        if (auto known = remembered(shortURL)) return std::move(*known);
        auto lease = pool_.acquire();
        if (!lease) return lease.error();
        openCounter(**lease);
        // Read inside the readers' turn, after any write of this process ahead of this lookup, so
        // that the counter stays the same across the SELECT unless another process commits.
        const auto before = readCounter();
        auto rows = (*lease)->query(kFindOriginalURL, {shortURL}, 1);
        if (!rows) {
            countStoreFailure(rows.error().text);
            return rows.error();
        }
        const auto after = before ? readCounter() : std::nullopt;
        if (rows->empty()) {
            if (after) memory_.fillAbsent(shortURL, *before, *after);
            return std::optional<std::string>();
        }
        std::string& url = rows->front().front();
        if (after) memory_.fill(shortURL, url, *before, *after);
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

    // The rows as the statement reads them, into one Link whose texts keep their memory from row
    // to row.
    Result<void> eachLink(std::string_view userID,
                          const std::function<Result<void>(const Link&)>& visit) override {
        auto lease = pool_.acquire();
        if (!lease) return lease.error();
        openCounter(**lease);
        Link link;
        return (*lease)->eachRow(kListLinks, {userID},
                                 [&](SqliteConnection::RowView row) -> Result<void> {
                                     link.ID.assign(row[0]);
                                     link.OriginalURL.assign(row[1]);
                                     link.ShortURL.assign(row[2]);
                                     return visit(link);
                                 });
    }

    // The file's change counter: every commit in a rollback-journal mode moves it. Nothing in
    // WAL mode, for a database without a file, and before a first lookup, listing or write opened
    // the counter's reader.
    std::optional<std::uint64_t> commitMark() override { return readCounter(); }

    Result<void> deleteLinkRow(std::string_view id, std::string_view userID) override {
        return write(kDeleteLink, {id, userID}, Adds::Other);
    }

    Result<void> renameLinkRow(std::string_view newName, std::string_view id,
                               std::string_view userID) override {
        return write(kRenameLink, {newName, id, userID}, Adds::Other);
    }

private:
    // What a writing statement can do to the names: only add new ones, or anything.
    enum class Adds { Names, Other };

    // Runs one writing statement in the next commit group (SqliteGroupCommit), which holds the
    // pool's writer turn; the group settles the lookup memory below.
    Result<void> write(std::string_view sql, std::initializer_list<std::string_view> params,
                       Adds adds) {
        auto done = groups_.run(sql, params, adds == Adds::Names);
        if (!done) countStoreFailure(done.error().text);
        return done;
    }

    // The lookup memory's answer for a name (its URL, or that it is absent), uncounted.
    std::optional<std::optional<std::string>> remembered(std::string_view shortURL) {
        return memory_.find(shortURL, [this] { return readCounter(); });
    }

    // A group settles the lookup memory with the change counter read on either side of its
    // transaction and, when it only inserts, just before it commits; all inside the writer turn.
    void groupBegins(SqliteConnection& connection) override {
        openCounter(connection);
        memory_.beginWrite();
        groupBefore_ = readCounter();
    }
    void groupCommits(bool onlyAdds) noexcept override {
        if (onlyAdds) memory_.insertCommitting(readCounter());
    }
    void groupEnds(bool committed, bool onlyAdds) noexcept override {
        memory_.endWrite(groupBefore_, readCounter(), committed, onlyAdds);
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

    // Remembers, once, the path of the database file and which file it is, as the first
    // connection lent opened it.
    void noteFile(SqliteConnection& connection) {
        std::call_once(fileOnce_, [&] {
            filePath_ = connection.filePath();
            if (!filePath_.empty()) fileIdentity_ = fileIdentityAt(filePath_);
            fileNoted_.store(true, std::memory_order_release);
        });
    }

    // Whether the path still names the file the store opened first; the first time it does not,
    // the standard logger says so.
    Result<void> sameFile() {
        if (!fileNoted_.load(std::memory_order_acquire) || !fileIdentity_) return {};
        if (fileIdentityAt(filePath_) == fileIdentity_) return {};
        if (!movedLogged_.exchange(true)) {
            logLine("Database file " + filePath_ +
                    " was removed or replaced: the service still has the old file open and is not "
                    "ready");
        }
        return Failure{std::string(kDatabaseFileMoved)};
    }

    std::once_flag fileOnce_;
    std::string filePath_;
    std::optional<FileIdentity> fileIdentity_;
    std::atomic<bool> fileNoted_{false};
    std::atomic<bool> movedLogged_{false};

    // Declared before the pool, so that the reader closes after every pooled connection.
    std::unique_ptr<SqliteChangeCounter> counter_;
    std::atomic<const SqliteChangeCounter*> counterView_{nullptr};
    std::once_flag counterOnce_;
    LookupMemory memory_;
    SqlitePool pool_;
    SqliteGroupCommit groups_{pool_, *this};
    std::optional<std::uint32_t> groupBefore_;  // read by the group under way, in its turn

    // ---------------------------------------------------------------------------------------------
    // The API with keys

    static constexpr std::string_view kFindLink =
        "SELECT id, original_url, short_url FROM links WHERE id = ? AND user_id = ?";
    // Rows come in rowid order, the order of listLinks; the cursor row's rowid is looked up by
    // its id, and a cursor that is not the user's compares with NULL, which no row passes.
    static constexpr std::string_view kListLinksAfter =
        "SELECT id, original_url, short_url FROM links WHERE user_id = ?1 AND rowid > "
        "CASE WHEN ?2 = '' THEN 0 ELSE (SELECT rowid FROM links WHERE id = ?2 AND user_id = ?1) "
        "END "
        "ORDER BY rowid LIMIT ?3";
    static constexpr std::string_view kRetargetLink =
        "UPDATE links SET original_url = ? WHERE id = ? AND user_id = ?";
    static constexpr std::string_view kCreateApiKeys =
        "CREATE TABLE IF NOT EXISTS api_keys (\n"
        "\tid TEXT PRIMARY KEY NOT NULL,\n"
        "\tuser_id TEXT NOT NULL,\n"
        "\tkey_hash TEXT NOT NULL UNIQUE,\n"
        "\tlabel TEXT NOT NULL,\n"
        "\tcreated_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
        "\trevoked_at TEXT\n"
        ")";
    static constexpr std::string_view kCreateApiKeysIndex =
        "CREATE INDEX IF NOT EXISTS api_keys_user_id ON api_keys (user_id)";
    static constexpr std::string_view kInsertApiKey =
        "INSERT INTO api_keys (id, user_id, key_hash, label) VALUES (?, ?, ?, ?)";
    static constexpr std::string_view kFindApiKey =
        "SELECT id, user_id, key_hash, label, created_at, coalesce(revoked_at, '') FROM api_keys "
        "WHERE key_hash = ?";
    static constexpr std::string_view kListApiKeys =
        "SELECT id, label, created_at, coalesce(revoked_at, '') FROM api_keys WHERE user_id = ? "
        "ORDER BY rowid";
    static constexpr std::string_view kRevokeApiKey =
        "UPDATE api_keys SET revoked_at = datetime('now') "
        "WHERE id = ? AND user_id = ? AND revoked_at IS NULL";

    static Link linkOf(SqliteConnection::Row& row) {
        return Link{std::move(row[0]), std::move(row[1]), std::move(row[2]), {}};
    }

public:
    Result<std::optional<Link>> findLink(std::string_view id, std::string_view userID) override {
        auto lease = pool_.acquire();
        if (!lease) return lease.error();
        auto rows = (*lease)->query(kFindLink, {id, userID}, 1);
        if (!rows) return rows.error();
        if (rows->empty()) return std::optional<Link>();
        return std::optional<Link>(linkOf(rows->front()));
    }

    Result<std::vector<Link>> listLinksAfter(std::string_view userID, std::string_view afterID,
                                             std::size_t limit) override {
        auto lease = pool_.acquire();
        if (!lease) return lease.error();
        const std::string count = std::to_string(limit);
        auto rows = (*lease)->query(kListLinksAfter, {userID, afterID, count}, limit);
        if (!rows) return rows.error();
        std::vector<Link> links;
        links.reserve(rows->size());
        for (auto& row : *rows) links.push_back(linkOf(row));
        return links;
    }

    // A new target replaces a name's URL: the lookup memory is emptied, as on a rename.
    Result<void> retargetLinkRow(std::string_view newURL, std::string_view id,
                                 std::string_view userID) override {
        return write(kRetargetLink, {newURL, id, userID}, Adds::Other);
    }

    // The key table's writes change no link, so the lookup memory stays current through them
    // (Adds::Names: nothing any entry holds is replaced).
    Result<void> createApiTables() override {
        if (auto made = write(kCreateApiKeys, {}, Adds::Names); !made) return made;
        return write(kCreateApiKeysIndex, {}, Adds::Names);
    }

    Result<void> insertApiKey(std::string_view id, std::string_view userID,
                              std::string_view keyHash, std::string_view label) override {
        return write(kInsertApiKey, {id, userID, keyHash, label}, Adds::Names);
    }

    Result<std::optional<ApiKey>> findApiKey(std::string_view keyHash) override {
        auto lease = pool_.acquire();
        if (!lease) return lease.error();
        auto rows = (*lease)->query(kFindApiKey, {keyHash}, 1);
        if (!rows) return rows.error();
        if (rows->empty()) return std::optional<ApiKey>();
        auto& r = rows->front();
        return std::optional<ApiKey>(ApiKey{std::move(r[0]), std::move(r[1]), std::move(r[2]),
                                            std::move(r[3]), std::move(r[4]), std::move(r[5])});
    }

    Result<std::vector<ApiKey>> listApiKeys(std::string_view userID) override {
        auto lease = pool_.acquire();
        if (!lease) return lease.error();
        auto rows = (*lease)->query(kListApiKeys, {userID});
        if (!rows) return rows.error();
        std::vector<ApiKey> keys;
        keys.reserve(rows->size());
        for (auto& r : *rows) {
            keys.push_back(
                ApiKey{std::move(r[0]), {}, {}, std::move(r[1]), std::move(r[2]), std::move(r[3])});
        }
        return keys;
    }

    Result<void> revokeApiKey(std::string_view id, std::string_view userID) override {
        return write(kRevokeApiKey, {id, userID}, Adds::Names);
    }

    // ---------------------------------------------------------------------------------------------
    // Click counts and batch inserts: each runs as one transaction on a writer's lease of its
    // own, beside the commit groups.

private:
    // The click counts, kept apart from `links`; a name counted is resolved to its link's id
    // when the counts are stored.
    static constexpr std::string_view kCreateClicksTable =
        "CREATE TABLE IF NOT EXISTS link_clicks (\n"
        "\tlink_id TEXT NOT NULL,\n"
        "\tday TEXT NOT NULL,\n"
        "\tclicks INTEGER NOT NULL,\n"
        "\tbot_clicks INTEGER NOT NULL,\n"
        "\tPRIMARY KEY (link_id, day)\n"
        ")";
    static constexpr std::string_view kAddClicks =
        "INSERT INTO link_clicks (link_id, day, clicks, bot_clicks) "
        "SELECT id, ?, CAST(? AS INTEGER), CAST(? AS INTEGER) FROM links WHERE short_url = ? "
        "ON CONFLICT (link_id, day) DO UPDATE SET clicks = link_clicks.clicks + excluded.clicks, "
        "bot_clicks = link_clicks.bot_clicks + excluded.bot_clicks";
    static constexpr std::string_view kListClicks =
        "SELECT c.link_id, c.day, c.clicks, c.bot_clicks FROM link_clicks c "
        "JOIN links l ON l.id = c.link_id WHERE l.user_id = ? ORDER BY c.link_id, c.day";
    static constexpr std::string_view kDeleteClicks =
        "DELETE FROM link_clicks WHERE link_id = ? AND NOT EXISTS (SELECT 1 FROM links WHERE id = "
        "?)";
    static constexpr std::string_view kInsertNewLink =
        "INSERT INTO links (id, original_url, short_url, user_id) VALUES (?, ?, ?, ?) "
        "ON CONFLICT DO NOTHING RETURNING id";

    // Runs `body` between BEGIN IMMEDIATE and COMMIT on a writer's lease, in the writers' turn;
    // a failure rolls the transaction back and is the outcome. `adds` says what its statements
    // do to the names: Adds::Names settles the lookup memory as a group of inserts does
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
        if (!done) countStoreFailure(done.error().text);
        return done;
    }

public:
    Result<void> createClicksTable() override { return write(kCreateClicksTable, {}, Adds::Other); }

    Result<void> addClicks(std::span<const ClickCount> counts) override {
        // Counts change no link and no lookup reads them: the lookup memory keeps what it found.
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
};

}  // namespace

Result<std::shared_ptr<Database>> openSqliteDatabase(std::string_view dataSource) {
    return std::shared_ptr<Database>(std::make_shared<SqliteDatabase>(dataSource));
}

}  // namespace quorvo
