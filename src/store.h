#pragma once
// The link store: every short link is one row of the table `links`, in an SQLite database file
// (store_sqlite.h) or in a PostgreSQL database (store_postgres.h). What this header says holds
// for every store; each store's header says what it adds.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/on_loop.h"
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

// One API key, as the store keeps it: never the key itself, only its hash. Times are UTC, written
// "YYYY-MM-DD HH:MM:SS"; RevokedAt is empty while the key is valid.
struct ApiKey {
    std::string ID;
    std::string UserID;
    std::string KeyHash;
    std::string Label;
    std::string CreatedAt;
    std::string RevokedAt;

    bool operator==(const ApiKey&) const = default;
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

    // On the caller's event loop ---------------------------------------------------------------
    // A store whose statements wait for a server can run some of them from a coroutine on the
    // caller's event loop (platform/on_loop.h), which goes on serving its other connections
    // meanwhile; the answers and failures are those of the blocking calls. Called on a store that
    // does not (awaitsOnLoop false), they run the blocking call there and then.

    // Whether the calls below wait without blocking the caller's loop.
    [[nodiscard]] virtual bool awaitsOnLoop() const { return false; }
    // findOriginalURL, on the caller's event loop. shortURL must stay valid until it is done.
    [[nodiscard]] virtual OnLoop<Result<std::optional<std::string>>> findOriginalURLOnLoop(
        std::string_view shortURL);
    // insertLink, on the caller's event loop. The texts must stay valid until it is done.
    [[nodiscard]] virtual OnLoop<Result<void>> insertLinkOnLoop(std::string_view id,
                                                                std::string_view originalURL,
                                                                std::string_view shortURL,
                                                                std::string_view userID);

    // Every row of the user, in creation order, with ID, OriginalURL, ShortURL filled and UserID
    // empty.
    [[nodiscard]] virtual Result<std::vector<Link>> listLinks(std::string_view userID) = 0;
    // The rows listLinks gives, handed to `visit` one at a time, each valid only during its call,
    // so that a caller that only passes them on never holds them all. A failure `visit` gives
    // ends the listing and is given back unchanged; otherwise fails as listLinks does, possibly
    // after some rows were handed over. This form lists through listLinks; a store may read the
    // rows as it hands them over.
    [[nodiscard]] virtual Result<void> eachLink(
        std::string_view userID, const std::function<Result<void>(const Link&)>& visit);
    // The commit mark: a number that moves with every commit to the store, by this process or
    // any other, read now; std::nullopt when the store cannot promise that (nothing may then be
    // remembered on the strength of it). Two equal readings with a read between them mean that
    // the read saw the store as it stood at both. A store that keeps no mark always gives
    // std::nullopt.
    [[nodiscard]] virtual std::optional<std::uint64_t> commitMark() { return std::nullopt; }
    // Deletes the row with this id if the user owns it; succeeds also when no row matches.
    [[nodiscard]] virtual Result<void> deleteLinkRow(std::string_view id,
                                                     std::string_view userID) = 0;
    // Gives the row with this id a new short name if the user owns it; succeeds also when no row
    // matches, and fails with kShortUrlTaken when another row has the name.
    [[nodiscard]] virtual Result<void> renameLinkRow(std::string_view newName, std::string_view id,
                                                     std::string_view userID) = 0;

    // The API with keys (QUORVO_API=1) ---------------------------------------------------------
    // The table `api_keys` exists only once createApiTables has run; the operations on it fail
    // with the store's text ("no such table: api_keys") before that.

    // The row with this id if the user owns it, with ID, OriginalURL, ShortURL filled and UserID
    // empty; std::nullopt when the user has no such row (another user's row included).
    [[nodiscard]] virtual Result<std::optional<Link>> findLink(std::string_view id,
                                                               std::string_view userID) = 0;
    // At most `limit` rows of the user in creation order (as listLinks gives them), beginning
    // after the user's row `afterID`, or with the first when afterID is empty. An afterID that is
    // not a row of the user gives no rows. Fields filled as by listLinks.
    [[nodiscard]] virtual Result<std::vector<Link>> listLinksAfter(std::string_view userID,
                                                                   std::string_view afterID,
                                                                   std::size_t limit) = 0;
    // Gives the row with this id a new target URL if the user owns it; succeeds also when no row
    // matches. Lookups by short name never give the old URL after it: the SQLite store's lookup
    // memory forgets what it holds, as on a rename.
    [[nodiscard]] virtual Result<void> retargetLinkRow(std::string_view newURL, std::string_view id,
                                                       std::string_view userID) = 0;

    // Creates the table `api_keys` (and its index by user) unless it exists.
    [[nodiscard]] virtual Result<void> createApiTables() = 0;
    // Stores a key: its id, owner, hash (the text the caller made of the key) and label, created
    // now and not revoked.
    [[nodiscard]] virtual Result<void> insertApiKey(std::string_view id, std::string_view userID,
                                                    std::string_view keyHash,
                                                    std::string_view label) = 0;
    // The key stored under this hash (an indexed lookup), with every field filled;
    // std::nullopt when none is.
    [[nodiscard]] virtual Result<std::optional<ApiKey>> findApiKey(std::string_view keyHash) = 0;
    // Every key of the user in creation order, revoked ones included, with ID, Label, CreatedAt
    // and RevokedAt filled (UserID and KeyHash empty).
    [[nodiscard]] virtual Result<std::vector<ApiKey>> listApiKeys(std::string_view userID) = 0;
    // Marks the user's key with this id revoked, now, unless it is already; succeeds also when no
    // row matches.
    [[nodiscard]] virtual Result<void> revokeApiKey(std::string_view id,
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
    [[nodiscard]] virtual Result<std::vector<bool>> insertLinks(
        std::span<const Link> links, std::chrono::milliseconds budget) = 0;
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
