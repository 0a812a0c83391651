#include "store.h"

#include <cstdlib>

#include "platform/sqlite.h"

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

class SqliteDatabase final : public Database {
public:
    explicit SqliteDatabase(std::string_view dataSource) : pool_(dataSource) {}

    Result<void> ping() override {
        auto lease = pool_.acquire();
        if (!lease) return lease.error();
        return {};
    }

    Result<void> createTable() override { return write(kCreateTable, {}); }

    Result<void> insertLink(std::string_view id, std::string_view originalURL,
                            std::string_view shortURL, std::string_view userID) override {
        return write(kInsertLink, {id, originalURL, shortURL, userID});
    }

    Result<std::optional<std::string>> findOriginalURL(std::string_view shortURL) override {
        auto lease = pool_.acquire();
        if (!lease) return lease.error();
        auto rows = (*lease)->query(kFindOriginalURL, {shortURL}, 1);
        if (!rows) return rows.error();
        if (rows->empty()) return std::optional<std::string>();
        return std::optional<std::string>(std::move(rows->front().front()));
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
        return write(kDeleteLink, {id, userID});
    }

    Result<void> renameLinkRow(std::string_view newName, std::string_view id,
                               std::string_view userID) override {
        return write(kRenameLink, {newName, id, userID});
    }

private:
    // Runs one writing statement while holding the pool's writer turn.
    Result<void> write(std::string_view sql, std::initializer_list<std::string_view> params) {
        auto lease = pool_.acquireWriter();
        if (!lease) return lease.error();
        return (*lease)->exec(sql, params);
    }

    SqlitePool pool_;
};

}  // namespace

Result<std::shared_ptr<Database>> openDatabase(std::string_view dataSource) {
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
