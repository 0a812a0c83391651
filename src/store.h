#pragma once
// The link store: every short link is one row of the table `links`, in one SQLite database file
// or in a PostgreSQL database (store_postgres.h).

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

// The failure text of a readiness read on an SQLite file that was removed or replaced.
inline constexpr std::string_view kDatabaseFileMoved = "the database file was removed or replaced";

// The link store handle: a pool of connections, safe for concurrent use. What follows is the SQLite
// store; store_postgres.h says where the PostgreSQL store differs. Each operation runs one
// statement on a connection of its own and yields SQLite's error message as the failure text,
// with nothing added (plus ": " and the OS reason when the file cannot be opened or read or
// written). Reads run in autocommit mode. Writes (createTable, insertLink, deleteLinkRow,
// renameLinkRow) that wait together go to SQLite as one transaction with one commit, each with its
// own outcome (a taken name fails only its own write); a failure that ends the transaction, or a
// failed commit, fails every write of the group with its text, and no write succeeds before its
// commit has. Inside the process the groups reach SQLite one at a time and in arrival order, and
// reads (findOriginalURL, listLinks) go together between them, and beside a group that waits for
// another process's lock, so that they never poll SQLite's locks against each other; a write that
// cannot go ahead within the busy timeout (5000 ms, or the data source's _busy_timeout) from its
// arrival, counting its wait for its group, fails with "database is locked".
//
// Lookups by short name remember what they found, a URL or no row, in the lookup memory (a
// bounded number of names of each kind) and answer from it while the database file's change
// counter, read before every answer, shows that nothing was committed since, by this process or
// any other; the process's own inserts keep the URLs found and forget the names found absent, its
// renames and deletes empty the memory. In WAL mode, where commits do not move that
// counter, and for a database without a file, every lookup runs its statement.
class Database {
public:
    virtual ~Database() = default;
    // Opens the first connection (creating the file if missing) and applies its settings. Fails
    // with "unable to open database file: No such file or directory" in a missing directory, "file
    // is not a database" for a file that is not one, and on a bad connection option.
    [[nodiscard]] virtual Result<void> ping() = 0;
    // Whether the store can serve now: one read, which must succeed within kReadyLimit. On
    // SQLite, a read of the schema on a pooled connection with a busy timeout of its own of 1 s
    // (after any write of this process ahead of it), which fails with "database is locked"
    // while another connection holds the file locked; it fails also, with kDatabaseFileMoved,
    // once the file at the database's path is no longer the file the store opened first (the
    // file replaced, or it or its directory removed: device and inode numbers compared), and the
    // standard logger then says so once, naming the path. A read that succeeds after the limit
    // fails with "the store answered after N ms".
    [[nodiscard]] virtual Result<void> ready() = 0;
    // Creates the table `links` unless a table of that name exists, whatever its columns.
    [[nodiscard]] virtual Result<void> createTable() = 0;
    // Stores one row. Fails with kShortUrlTaken when the short name is stored already, and with
    // "UNIQUE constraint failed: links.id" when the id is.
    [[nodiscard]] virtual Result<void> insertLink(std::string_view id, std::string_view originalURL,
                                                  std::string_view shortURL,
                                                  std::string_view userID) = 0;
    // The stored URL of a short name, compared byte for byte; std::nullopt when no row has it.
    [[nodiscard]] virtual Result<std::optional<std::string>> findOriginalURL(
        std::string_view shortURL) = 0;
    // What findOriginalURL would give for a short name, when the store can give it at once from
    // the lookup memory, without running a statement or waiting for any lock: never a URL that a
    // committed change (of this process or another) has removed or replaced, nor "no row" for a
    // name that one has added. std::nullopt when it cannot tell at once; findOriginalURL then
    // gives the answer.
    [[nodiscard]] virtual std::optional<std::optional<std::string>> cachedOriginalURL(
        std::string_view shortURL) {
        (void)shortURL;
        return std::nullopt;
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

// Makes the handle for a data source (the text of DB_PATH: a file name, optionally followed by
// "?_busy_timeout=…&_journal_mode=…", or an SQLite "file:" URI) without touching the file; the
// data source's options are checked at the ping. A data source beginning "postgres://" or
// "postgresql://" makes a PostgreSQL store instead (openPostgresDatabase), which connects only at
// the ping.
[[nodiscard]] Result<std::shared_ptr<Database>> openDatabase(std::string_view dataSource);

// Reads DB_PATH from the environment; empty/unset fails "DB_PATH not set in environment"; otherwise
// openDatabase (failure wrapped "failed to open database") then ping (wrapped "failed to ping
// database").
[[nodiscard]] Result<std::shared_ptr<Database>> initDB();

}  // namespace quorvo
