#pragma once
// The link store: every short link is one row of the table `links`, in an SQLite database file
// (store_sqlite.h) or in a PostgreSQL database (store_postgres.h). What this header says holds
// for every store; each store's header says what it adds.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace quorvo {

// One stored link, as the dashboard lists it: a row of `links`.
struct Link {
    std::string ID;
    std::string OriginalURL;
    std::string ShortURL;
    std::string UserID;

    bool operator==(const Link&) const = default;
};

// The failure text of an insert or rename whose short name another row already has.
inline constexpr std::string_view kShortUrlTaken = "UNIQUE constraint failed: links.short_url";

// How long a readiness read (Database::ready) may take.
inline constexpr std::chrono::milliseconds kReadyLimit{1000};

// The link store handle: safe for concurrent use from any thread. Each operation runs on its own
// and gives the store's own failure text, with nothing added, except kShortUrlTaken, which every
// store gives in the same words; an operation that succeeds has been stored for every later
// operation of this process and of any other process on the same store.
class Database {
public:
    virtual ~Database() = default;
    // Reaches the store (opening or connecting as the store needs) and applies the data source's
    // settings; fails with the store's text when it cannot, or on a bad connection option.
    [[nodiscard]] virtual Result<void> ping() = 0;
    // Whether the store can serve now: one read, which must succeed within kReadyLimit; past the
    // limit it fails (each store says with which text).
    [[nodiscard]] virtual Result<void> ready() = 0;
    // Creates the table `links` unless a table of that name exists; an existing one is left as
    // it is.
    [[nodiscard]] virtual Result<void> createTable() = 0;
    // Stores one row. Fails with kShortUrlTaken when the short name is stored already, and with
    // the store's own uniqueness text when the id is.
    [[nodiscard]] virtual Result<void> insertLink(std::string_view id, std::string_view originalURL,
                                                  std::string_view shortURL,
                                                  std::string_view userID) = 0;
    // The stored URL of a short name, compared byte for byte; std::nullopt when no row has it.
    [[nodiscard]] virtual Result<std::optional<std::string>> findOriginalURL(
        std::string_view shortURL) = 0;
    // The remembered answer: what findOriginalURL would give for a short name, when the store
    // can give it at once from what it remembers of earlier lookups, without running a statement
    // or waiting for any lock: never a URL that a committed change (of this process or another)
    // has removed or replaced, nor "no row" for a name that one has added. std::nullopt when it
    // cannot tell at once; findOriginalURL then gives the answer. A store that remembers nothing
    // always gives std::nullopt.
    [[nodiscard]] virtual std::optional<std::optional<std::string>> rememberedOriginalURL(
        std::string_view shortURL) {
        (void)shortURL;
        return std::nullopt;
    }
    // rememberedOriginalURL (old name, kept until the branches that use it are merged).
    [[nodiscard]] std::optional<std::optional<std::string>> cachedOriginalURL(
        std::string_view shortURL) {
        return rememberedOriginalURL(shortURL);
    }
    // Every row of the user, in creation order, with ID, OriginalURL, ShortURL filled and UserID
    // empty.
    [[nodiscard]] virtual Result<std::vector<Link>> listLinks(std::string_view userID) = 0;
    // Deletes the row with this id if the user owns it; succeeds also when no row matches.
    [[nodiscard]] virtual Result<void> deleteLinkRow(std::string_view id,
                                                     std::string_view userID) = 0;
    // Gives the row with this id a new short name if the user owns it; succeeds also when no row
    // matches, and fails with kShortUrlTaken when another row has the name.
    [[nodiscard]] virtual Result<void> renameLinkRow(std::string_view newName, std::string_view id,
                                                     std::string_view userID) = 0;
};

// Makes the handle for a data source (the text of DB_PATH) without reaching the store: a data
// source beginning "postgres://" or "postgresql://" makes a PostgreSQL store
// (openPostgresDatabase), anything else an SQLite store on that file (openSqliteDatabase).
[[nodiscard]] Result<std::shared_ptr<Database>> openDatabase(std::string_view dataSource);

// Reads DB_PATH from the environment; empty/unset fails "DB_PATH not set in environment"; otherwise
// openDatabase (failure wrapped "failed to open database") then ping (wrapped "failed to ping
// database").
[[nodiscard]] Result<std::shared_ptr<Database>> initDB();

}  // namespace quorvo
