#include "store_postgres.h"

#include <chrono>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/postgres.h"

namespace quorvo {
namespace {

using Row = PostgresConnection::Row;

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS links (\n"
    "    id BYTEA PRIMARY KEY NOT NULL,\n"
    "    original_url BYTEA NOT NULL,\n"
    "    short_url BYTEA NOT NULL,\n"
    "    user_id BYTEA,\n"
    "    created_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp(),\n"
    "    CONSTRAINT links_short_url_key UNIQUE (short_url)\n"
    ")";
constexpr std::string_view kCreateIndex =
    "CREATE INDEX IF NOT EXISTS links_user_id_created_at ON links (user_id, created_at)";

constexpr PostgresStatement kInsertLink{
    "quorvo_insert_link",
    "INSERT INTO links (id, original_url, short_url, user_id) VALUES ($1, $2, $3, $4)", 4};
constexpr PostgresStatement kFindOriginalURL{
    "quorvo_find_original_url", "SELECT original_url FROM links WHERE short_url = $1", 1};
constexpr PostgresStatement kListLinks{
    "quorvo_list_links",
    "SELECT id, original_url, short_url FROM links WHERE user_id = $1 ORDER BY created_at, id", 1};
constexpr PostgresStatement kDeleteLink{"quorvo_delete_link",
                                        "DELETE FROM links WHERE id = $1 AND user_id = $2", 2};
constexpr PostgresStatement kRenameLink{
    "quorvo_rename_link", "UPDATE links SET short_url = $1 WHERE id = $2 AND user_id = $3", 3};

constexpr std::string_view kUniqueViolation = "23505";
constexpr std::string_view kDuplicateTable = "42P07";
constexpr std::string_view kDuplicateObject = "42710";
constexpr std::string_view kShortUrlConstraint = "links_short_url_key";
constexpr std::string_view kShortUrlKeyDetail = "Key (short_url)=";

// Whether a failed write was refused because another row has the short name. A server that does
// not name the constraint still names the column in its detail.
bool shortUrlTaken(const PostgresError& error) {
    if (error.sqlState != kUniqueViolation) return false;
    if (!error.constraint.empty()) return error.constraint == kShortUrlConstraint;
    return error.detail.starts_with(kShortUrlKeyDetail);
}

// Whether a CREATE ... IF NOT EXISTS failed because another session created the same object at
// the same moment (the check and the creation are not atomic on the server): run again, it finds
// the object and does nothing.
bool lostCreationRace(const PostgresError& error) {
    return error.sqlState == kUniqueViolation || error.sqlState == kDuplicateTable ||
           error.sqlState == kDuplicateObject;
}

class PostgresDatabase final : public Database {
public:
    explicit PostgresDatabase(std::string_view url) : pool_(std::string(url)) {}

    Result<void> ping() override {
        auto lease = pool_.acquire();
        if (!lease) return lease.error();
        return {};
    }

    Result<void> ready() override {
        const auto start = std::chrono::steady_clock::now();
        auto lease = pool_.acquire();
        if (!lease) return lease.error();
        if (auto read = (*lease)->query("SELECT 1"); !read) return read.error();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        if (took > kReadyLimit) {
            return Failure{"the store answered after " + std::to_string(took.count()) + " ms"};
        }
        return {};
    }

    Result<void> createTable() override {
        auto lease = pool_.acquire();
        if (!lease) return lease.error();
        for (std::string_view sql : {kCreateTable, kCreateIndex}) {
            auto created = (*lease)->exec(sql);
            if (!created && !(*lease)->broken() && lostCreationRace((*lease)->lastError())) {
                created = (*lease)->exec(sql);
            }
            if (!created) return created;
        }
        return {};
    }

    Result<void> insertLink(std::string_view id, std::string_view originalURL,
                            std::string_view shortURL, std::string_view userID) override {
        return write(kInsertLink, {id, originalURL, shortURL, userID});
    }

    Result<std::optional<std::string>> findOriginalURL(std::string_view shortURL) override {
        auto rows = read(kFindOriginalURL, {shortURL}, 1);
        if (!rows) return rows.error();
        if (rows->empty()) return std::optional<std::string>();
        return std::optional<std::string>(std::move(rows->front().front()));
    }

    Result<std::vector<Link>> listLinks(std::string_view userID) override {
        auto rows = read(kListLinks, {userID});
        if (!rows) return rows.error();
        std::vector<Link> links;
        links.reserve(rows->size());
        for (Row& row : *rows) {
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
    // Runs a statement that only reads; when its connection turns out lost (the server
    // restarted, or ended the session), once more on a newly opened connection. The lost one is
    // closed, at the end of its round, before the second round asks for a connection.
    Result<std::vector<Row>> read(const PostgresStatement& statement,
                                  std::initializer_list<std::string_view> params,
                                  std::size_t maxRows = std::numeric_limits<std::size_t>::max()) {
        for (int round = 0;; ++round) {
            auto lease = round == 0 ? pool_.acquire() : pool_.acquireFresh();
            if (!lease) return lease.error();
            auto rows = (*lease)->run(statement, params, maxRows);
            if (rows || round > 0 || !(*lease)->broken()) return rows;
        }
    }

    // Runs a statement that writes, once: when the connection is lost on the way, nobody can tell
    // whether the server did the write.
    Result<void> write(const PostgresStatement& statement,
                       std::initializer_list<std::string_view> params) {
        auto lease = pool_.acquire();
        if (!lease) return lease.error();
        auto done = (*lease)->run(statement, params);
        if (done) return {};
        if (shortUrlTaken((*lease)->lastError())) return Failure{std::string(kShortUrlTaken)};
        return done.error();
    }

    PostgresPool pool_;
};

}  // namespace

bool isPostgresUrl(std::string_view dataSource) {
    return dataSource.starts_with("postgres://") || dataSource.starts_with("postgresql://");
}

Result<std::shared_ptr<Database>> openPostgresDatabase(std::string_view url) {
    return std::shared_ptr<Database>(std::make_shared<PostgresDatabase>(url));
}

}  // namespace quorvo
