#pragma once
// The link store: every short link is one row of the table `links`, in one SQLite database file
// or in a PostgreSQL database (store_postgres.h).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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

// Redirects of one link on one UTC day ("2026-12-21"): all of them, and those of them that a
// robot's User-Agent asked for. Link is the short name while the redirects are counted, and the
// link's id once they are stored.
struct ClickCount {
    std::string Link;
    std::string Day;
    std::int64_t Clicks = 0;
    std::int64_t BotClicks = 0;

    bool operator==(const ClickCount&) const = default;
};

// The failure text of an insert or rename whose short name another row already has.
inline constexpr std::string_view kShortUrlTaken = "UNIQUE constraint failed: links.short_url";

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
// Lookups by short name remember what they found (a bounded number of names, never a miss) and
// answer from that memory while the database file's change counter, read before every answer,
// shows that nothing was committed since, by this process or any other; the process's own inserts
// keep the memory, its renames and deletes empty it. In WAL mode, where commits do not move that
// counter, and for a database without a file, every lookup runs its statement.
class Database {
public:
    virtual ~Database() = default;
    // Opens the first connection (creating the file if missing) and applies its settings. Fails
    // with "unable to open database file: No such file or directory" in a missing directory, "file
    // is not a database" for a file that is not one, and on a bad connection option.
    [[nodiscard]] virtual Result<void> ping() = 0;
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
    // The stored URL of a short name when the store can give it at once, from what recent
    // lookups found, without running a statement or waiting for any lock: never a URL that a
    // committed change (of this process or another) has removed or replaced. std::nullopt when it
    // cannot tell at once; findOriginalURL then gives the answer.
    [[nodiscard]] virtual std::optional<std::string> cachedOriginalURL(std::string_view shortURL) {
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

    // Click counts and batch inserts --------------------------------------------------------
    // The table `link_clicks` holds, per link id and UTC day, the redirects counted (apart: those
    // of robots). It is made only when counting is on; nothing below touches it otherwise.

    // Creates the table `link_clicks` unless it exists.
    [[nodiscard]] virtual Result<void> createClicksTable() = 0;
    // Adds the counts to the stored ones in one transaction, each under the id of the link that
    // has the short name when the transaction runs; counts of a name that no link has are
    // dropped. Fails, adding nothing, with the store's text.
    [[nodiscard]] virtual Result<void> addClicks(std::span<const ClickCount> counts) = 0;
    // The stored counts of the user's links, by link id and day.
    [[nodiscard]] virtual Result<std::vector<ClickCount>> listClicks(std::string_view userID) = 0;
    // Deletes the counts of the link with this id unless a link with this id is still stored.
    [[nodiscard]] virtual Result<void> deleteClicks(std::string_view id) = 0;
    // Adds the links in order in one transaction, as many as fit in `budget` (at least one),
    // never replacing a stored row: for each row handled, true when it was added and false when
    // its short name (or id) was taken. Fails, adding nothing, with the store's text.
    [[nodiscard]] virtual Result<std::vector<bool>> insertLinks(std::span<const Link> links,
                                                                std::chrono::milliseconds budget) = 0;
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
