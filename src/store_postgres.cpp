/*
 * Keeps links, click counts and API keys in PostgreSQL behind the Database interface. An operation
 * typically turns the statement timeout into one deadline, leases a pooled connection, runs fixed
 * SQL and moves the returned columns into result structs. Reads may run a second time on a new
 * connection, writes run once. An optional lookup memory answers short name lookups before the
 * pool is asked, and the methods that write links tell it afterwards which names to forget. The
 * functions at the end split the service's own options from the connection URL and build the
 * database object. Tables must be created before the operations that use them.
 */
#include "store_postgres.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/postgres.h"
#include "service_metrics.h"
#include "store_postgres_memory.h"

namespace quorvo {
namespace {

using Row = PostgresConnection::Row;

// The BYTEA columns take any bytes, with no check of the text encoding. The default is
// clock_timestamp() because it moves on within a transaction: links added by one insertLinks batch
// get their own times and list in the order they were added, where now() would give them all the
// same one.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS links (\n"
    "    id BYTEA PRIMARY KEY NOT NULL,\n"
    "    original_url BYTEA NOT NULL,\n"
    "    short_url BYTEA NOT NULL,\n"
    "    user_id BYTEA,\n"
    "    created_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp(),\n"
    "    CONSTRAINT links_short_url_key UNIQUE (short_url)\n"
    ")";
// Matches the filter and the leading sort column of the per-user listings, so one user's links can
// be read in order without going through the whole table.
constexpr std::string_view kCreateIndex =
    "CREATE INDEX IF NOT EXISTS links_user_id_created_at ON links (user_id, created_at)";

// The last number is the count of distinct parameters, $1 to $4 here. A parameter used twice in
// the SQL counts once, as in kDeleteClicks.
constexpr PostgresStatement kInsertLink{
    "quorvo_insert_link",
    "INSERT INTO links (id, original_url, short_url, user_id) VALUES ($1, $2, $3, $4)", 4};
constexpr PostgresStatement kFindOriginalURL{
    "quorvo_find_original_url", "SELECT original_url FROM links WHERE short_url = $1", 1};
// The id breaks ties between equal creation times, so the order is total. kListLinksAfter pages by
// the same pair and would skip or repeat rows if the two orders differed.
constexpr PostgresStatement kListLinks{
    "quorvo_list_links",
    "SELECT id, original_url, short_url FROM links WHERE user_id = $1 ORDER BY created_at, id", 1};
// The user id is part of the condition, so another user's link id matches no row. Matching no row
// is no error in SQL, and the caller gets success.
constexpr PostgresStatement kDeleteLink{"quorvo_delete_link",
                                        "DELETE FROM links WHERE id = $1 AND user_id = $2", 2};
constexpr PostgresStatement kRenameLink{
    "quorvo_rename_link", "UPDATE links SET short_url = $1 WHERE id = $2 AND user_id = $3", 3};

// The primary key (link_id, day) is the conflict target that addClicksStatement names; changing it
// breaks that statement. No foreign key ties link_id to links, so counts stay behind when a link
// row goes, until deleteClicks takes them.
constexpr std::string_view kCreateClicksTable =
    "CREATE TABLE IF NOT EXISTS link_clicks (\n"
    "    link_id BYTEA NOT NULL,\n"
    "    day BYTEA NOT NULL,\n"
    "    clicks BIGINT NOT NULL,\n"
    "    bot_clicks BIGINT NOT NULL,\n"
    "    PRIMARY KEY (link_id, day)\n"
    ")";
// The two counts are sent as decimal text in bytea, which listClicks parses back into numbers. The
// join leaves out counts whose link no longer exists.
constexpr PostgresStatement kListClicks{
    "quorvo_list_clicks",
    "SELECT c.link_id, c.day, convert_to(c.clicks::text, 'UTF8'), "
    "convert_to(c.bot_clicks::text, 'UTF8') FROM link_clicks c JOIN links l ON l.id = c.link_id "
    "WHERE l.user_id = $1 ORDER BY c.link_id, c.day",
    1};
// The NOT EXISTS condition removes counts only once the link row is gone. After a deletion that
// matched nothing, such as one with another user's id, the counts of the living link stay.
constexpr PostgresStatement kDeleteClicks{
    "quorvo_delete_clicks",
    "DELETE FROM link_clicks WHERE link_id = $1 AND NOT EXISTS (SELECT 1 FROM links WHERE id = $1)",
    1};
// ON CONFLICT without a target covers both a taken id and a taken short name. Such a row is
// skipped without an error, which would abort the whole transaction, and RETURNING then gives no
// row; insertLinks tells added from skipped by that.
constexpr PostgresStatement kInsertNewLink{
    "quorvo_insert_new_link",
    "INSERT INTO links (id, original_url, short_url, user_id) VALUES ($1, $2, $3, $4) "
    "ON CONFLICT DO NOTHING RETURNING id",
    4};

// Two sessions creating the same table at once can also collide in the unique indexes of the
// system catalogs, which is why this state counts both as a taken name and as a lost creation
// race.
constexpr std::string_view kUniqueViolation = "23505";
constexpr std::string_view kDuplicateTable = "42P07";
constexpr std::string_view kDuplicateObject = "42710";
constexpr std::string_view kShortUrlConstraint = "links_short_url_key";
// The server's detail text reads like: Key (short_url)=(abc) already exists. Only the start is
// compared, since the rest holds the value.
constexpr std::string_view kShortUrlKeyDetail = "Key (short_url)=";

// Whether a failed write was refused because another row has the short name. A server that does
// not name the constraint still names the column in its detail.
bool shortUrlTaken(const PostgresError& error) {
    if (error.sqlState != kUniqueViolation) return false;
    // A clash on another constraint, such as the primary key of links or the key hash of api_keys,
    // is no taken short name and keeps its own error.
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

// Operations that return a Result test invalid_ before they touch pool_, because the constructor
// that sets it builds the pool without a usable data source. A new operation has to begin with the
// same test.
class PostgresDatabase final : public Database {
public:
    // Members are initialised in the order they are declared, not the order written here. memory_
    // is declared before pool_, so it reads the source while its url is still whole; declaring
    // pool_ first would hand it a source whose url has been moved away.
    explicit PostgresDatabase(PostgresDataSource source)
        : timeout_(source.statementTimeout),
          memory_(PostgresLookupMemory::fromEnvironment(source)),
          pool_(std::move(source.url), PostgresPool::kMaxWait,
                PostgresOptions{source.pooler == PostgresPooler::Transaction}) {}

    // A data source whose options do not read: every operation fails with that.
    explicit PostgresDatabase(Failure invalid) : invalid_(std::move(invalid)), pool_("") {}

    // Takes a connection and gives it back without running a statement, so it tells only that the
    // pool can supply one. ready goes further and asks the server for an answer.
    Result<void> ping() override {
        if (invalid_) return *invalid_;
        auto lease = pool_.acquire(deadline());
        if (!lease) return lease.error();
        return {};
    }

    // A read within kReadyLimit, waiting for a connection and connecting included: past it
    // the read is cancelled and readiness fails with "database did not answer within 1000 ms".
    Result<void> ready() override {
        if (invalid_) return *invalid_;
        // Uses its own limit in place of timeout_, so a long statement timeout does not hold up
        // the readiness answer.
        const PostgresDeadline until = PostgresDeadline::after(kReadyLimit);
        auto lease = pool_.acquire(until);
        if (!lease) return lease.error();
        // A pooled connection may have been lost while idle, so a lease alone does not prove that
        // the server answers.
        if (auto read = (*lease)->query("SELECT 1", until); !read) return read.error();
        return {};
    }

    Result<void> createTable() override {
        if (invalid_) return *invalid_;
        // One deadline spans both statements and their possible repeats, so the whole call takes
        // no longer than a single operation may.
        const PostgresDeadline until = deadline();
        auto lease = pool_.acquire(until);
        if (!lease) return lease.error();
        // The table has to come first, as the index is built on it.
        for (std::string_view sql : {kCreateTable, kCreateIndex}) {
            auto created = (*lease)->exec(sql, until);
            // The statement is repeated once, and only on a connection that still works. Any other
            // error, or a second failure, ends the call.
            if (!created && !(*lease)->broken() && lostCreationRace((*lease)->lastError())) {
                created = (*lease)->exec(sql, until);
            }
            if (!created) return created;
        }
        // Reached only when the table and the index are in place, and on the same connection and
        // deadline.
        if (memory_) memory_->start(**lease, until);
        return {};
    }

    Result<void> insertLink(std::string_view id, std::string_view originalURL,
                            std::string_view shortURL, std::string_view userID) override {
        if (invalid_) return *invalid_;
        auto done = write(kInsertLink, {id, originalURL, shortURL, userID});
        // Comes after the write: forgetting earlier would let a lookup in between remember again
        // that the name has no link. It runs after a failure too, since a write whose answer was
        // lost may still have been done.
        if (memory_) memory_->forget(std::vector<std::string>{std::string(shortURL)});
        return done;
    }

    // With the lookup memory on (store_postgres_memory.h), what it knows, counted.
    std::optional<std::optional<std::string>> rememberedOriginalURL(
        std::string_view shortURL) override {
        // The outer optional tells whether the memory knows the name, the inner one whether a link
        // has it. An empty outer value means the database must be asked; an empty inner one is a
        // remembered "no such link".
        if (!memory_) return std::nullopt;
        auto known = memory_->remembered(shortURL);
        // Counted here and not in findOriginalURL, which asks the memory as well. A caller that
        // tries this first and then falls back to the other is counted once.
        countLookup(known.has_value());
        return known;
    }

    Result<std::optional<std::string>> findOriginalURL(std::string_view shortURL) override {
        if (invalid_) return *invalid_;
        std::optional<std::uint32_t> ticket;
        if (memory_) {
            if (auto known = memory_->remembered(shortURL)) return std::move(*known);
            // Must be taken before the statement runs. It goes to fill together with the answer,
            // and one taken after the read would say nothing about changes made while the read was
            // under way.
            ticket = memory_->ticket();
        }
        // One row is enough, because short_url is unique.
        auto rows = read(kFindOriginalURL, {shortURL}, 1);
        if (!rows) return rows.error();
        std::optional<std::string> found;
        if (!rows->empty()) found = std::move(rows->front().front());
        // A lookup that found nothing is handed over too, as an empty optional. A failed read has
        // already returned, so a failure is not remembered as a missing link.
        if (ticket) memory_->fill(shortURL, found, *ticket);
        return found;
    }

    // On the caller's event loop: the same statements, answers and failures as the blocking
    // calls, through the loop's own connections.
    bool awaitsOnLoop() const override { return true; }

    // The string view is used again after the coroutine resumes, so the caller must keep the bytes
    // of shortURL alive until the result is there.
    OnLoop<Result<std::optional<std::string>>> findOriginalURLOnLoop(
        std::string_view shortURL) override {
        if (invalid_) co_return *invalid_;
        std::optional<std::uint32_t> ticket;
        if (memory_) {
            if (auto known = memory_->remembered(shortURL)) co_return std::move(*known);
            ticket = memory_->ticket();
        }
        // A local array lives in the coroutine's frame, so the span that readOnLoop receives stays
        // valid while this call is suspended.
        const std::string_view params[] = {shortURL};
        auto rows = co_await readOnLoop(kFindOriginalURL, params, 1);
        if (!rows) co_return rows.error();
        std::optional<std::string> found;
        if (!rows->empty()) found = std::move(rows->front().front());
        if (ticket) memory_->fill(shortURL, found, *ticket);
        co_return found;
    }

    OnLoop<Result<void>> insertLinkOnLoop(std::string_view id, std::string_view originalURL,
                                          std::string_view shortURL,
                                          std::string_view userID) override {
        if (invalid_) co_return *invalid_;
        const std::string_view params[] = {id, originalURL, shortURL, userID};
        auto done = co_await writeOnLoop(kInsertLink, params);
        // Runs once the write has been awaited, whether it succeeded or not, for the same reasons
        // as in insertLink.
        if (memory_) memory_->forget(std::vector<std::string>{std::string(shortURL)});
        co_return done;
    }

    Result<std::vector<Link>> listLinks(std::string_view userID) override {
        if (invalid_) return *invalid_;
        auto rows = read(kListLinks, {userID});
        if (!rows) return rows.error();
        std::vector<Link> links;
        links.reserve(rows->size());
        for (Row& row : *rows) {
            // The fields are filled by position and so depend on the column order of kListLinks.
            // The user id is not selected, and the last field stays empty.
            links.push_back(Link{std::move(row[0]), std::move(row[1]), std::move(row[2]), {}});
        }
        return links;
    }

    Result<void> deleteLinkRow(std::string_view id, std::string_view userID) override {
        if (invalid_) return *invalid_;
        // The caller gives only the link's id, while the memory is keyed by short name. With the
        // memory on, a variant of the statement is used whose rows go to forgetWritten; without it
        // the plain one will do.
        if (!memory_) return write(kDeleteLink, {id, userID});
        std::vector<Row> changed;
        auto done = write(kDeleteLinkNamed, {id, userID}, &changed);
        // The outcome is passed along with the rows because after a failure changed is empty,
        // although the server may have done the deletion.
        memory_->forgetWritten(done, changed);
        return done;
    }

    Result<void> renameLinkRow(std::string_view newName, std::string_view id,
                               std::string_view userID) override {
        if (invalid_) return *invalid_;
        // The new name comes first because it is $1 in the statement. When another link has that
        // name, write answers with kShortUrlTaken.
        if (!memory_) return write(kRenameLink, {newName, id, userID});
        std::vector<Row> changed;
        auto done = write(kRenameLinkNamed, {newName, id, userID}, &changed);
        memory_->forgetWritten(done, changed);
        return done;
    }

    // Click counts and batch inserts ------------------------------------------------------

    Result<void> createClicksTable() override {
        if (invalid_) return *invalid_;
        const PostgresDeadline until = deadline();
        auto lease = pool_.acquire(until);
        if (!lease) return lease.error();
        auto created = (*lease)->exec(kCreateClicksTable, until);
        // The same single repeat as in createTable, for two instances that start at the same
        // moment.
        if (!created && !(*lease)->broken() && lostCreationRace((*lease)->lastError())) {
            created = (*lease)->exec(kCreateClicksTable, until);
        }
        return created;
    }

    // One transaction of statements of at most kClicksPerStatement counts, each with a deadline
    // of its own. Each statement takes its rows in name order, and the counts come in name order,
    // so that instances adding at the same moment lock the rows they share in the same order and
    // never deadlock.
    static constexpr std::size_t kClicksPerStatement = 5000;

    Result<void> addClicks(std::span<const ClickCount> counts) override {
        if (invalid_) return *invalid_;
        // With nothing to add, no connection is taken and no empty transaction is opened.
        if (counts.empty()) return {};
        auto lease = pool_.acquire(deadline());
        if (!lease) return lease.error();
        PostgresConnection& connection = **lease;
        auto done = connection.exec("BEGIN", deadline());
        // Works through the counts in slices: 12000 counts make statements of 5000, 5000 and 2000.
        // The first failure ends the loop, and no later slice is sent.
        for (std::size_t at = 0; done && at < counts.size(); at += kClicksPerStatement) {
            done = connection.exec(addClicksStatement(counts.subspan(
                                       at, std::min(kClicksPerStatement, counts.size() - at))),
                                   deadline());
        }
        if (done) done = connection.exec("COMMIT", deadline());
        // Without this the connection would go back to the pool with its transaction still open. A
        // broken connection cannot carry the statement. The result is dropped so that the caller
        // sees the first failure and not that of the rollback.
        if (!done && !connection.broken()) (void)connection.exec("ROLLBACK", deadline());
        return done;
    }

    Result<std::vector<ClickCount>> listClicks(std::string_view userID) override {
        if (invalid_) return *invalid_;
        auto rows = read(kListClicks, {userID});
        if (!rows) return rows.error();
        std::vector<ClickCount> counts;
        counts.reserve(rows->size());
        for (Row& row : *rows) {
            // The text comes from a bigint column, so it always parses and fits a long long. The
            // first field gets the link's id here, whereas addClicks matches ClickCount::Link with
            // short names.
            counts.push_back(ClickCount{std::move(row[0]), std::move(row[1]), std::stoll(row[2]),
                                        std::stoll(row[3])});
        }
        return counts;
    }

    Result<void> deleteClicks(std::string_view id) override {
        if (invalid_) return *invalid_;
        return write(kDeleteClicks, {id});
    }

    // Returns one flag for each link handled, in order: true when added, false when its id or
    // short name was taken, also by an earlier link of the same batch. The result may be shorter
    // than the input: with ten links and the budget spent after four, four flags come back and the
    // caller goes on from the fifth.
    Result<std::vector<bool>> insertLinks(std::span<const Link> links,
                                          std::chrono::milliseconds budget) override {
        if (invalid_) return *invalid_;
        const PostgresDeadline until = deadline();
        // Measured from before the wait for a connection, so that wait uses up budget too. The
        // budget only stops the loop from taking further links and leaves the batch to commit;
        // passing the deadline makes the call fail.
        const auto stop = std::chrono::steady_clock::now() + budget;
        auto lease = pool_.acquire(until);
        if (!lease) return lease.error();
        PostgresConnection& connection = **lease;
        std::vector<bool> added;
        auto done = connection.exec("BEGIN", until);
        for (const Link& link : links) {
            if (!done) break;
            // The first link is tried even when the budget is already spent, so a caller that
            // repeats the call with the remaining links gets ahead each time.
            if (!added.empty() && std::chrono::steady_clock::now() >= stop) break;
            auto rows = connection.run(kInsertNewLink,
                                       {link.ID, link.OriginalURL, link.ShortURL, link.UserID},
                                       std::numeric_limits<std::size_t>::max(), until);
            if (!rows)
                done = rows.error();
            else
                added.push_back(!rows->empty());
        }
        if (done) done = connection.exec("COMMIT", until);
        // Placed after the COMMIT, because until then other sessions do not see the new rows and a
        // lookup could remember a name as missing again. All names are forgotten, after a failure
        // too, since a COMMIT whose answer was lost may have taken effect.
        if (memory_) {
            std::vector<std::string> names;
            for (const Link& link : links) names.push_back(link.ShortURL);
            memory_->forget(names);
        }
        // The flags gathered so far are thrown away on failure, as they describe rows of a
        // transaction that was not confirmed.
        if (!done) {
            if (!connection.broken()) (void)connection.exec("ROLLBACK", until);
            return done.error();
        }
        return added;
    }

private:
    // Builds one INSERT with the values written into its text. The join turns each short name into
    // its link's id and drops counts for names that no link has. A pair of name and day may occur
    // only once per statement: PostgreSQL refuses to update the same row twice in one ON CONFLICT
    // command.
    static std::string addClicksStatement(std::span<const ClickCount> counts) {
        std::string sql =
            "INSERT INTO link_clicks (link_id, day, clicks, bot_clicks) "
            "SELECT l.id, v.day, v.clicks, v.bots FROM (VALUES ";
        for (std::size_t i = 0; i < counts.size(); ++i) {
            const ClickCount& count = counts[i];
            if (i > 0) sql += ", ";
            // The casts give both count columns the type bigint however small the numbers are.
            sql += "(" + byteaLiteral(count.Link) + ", " + byteaLiteral(count.Day) + ", " +
                   std::to_string(count.Clicks) + "::bigint, " + std::to_string(count.BotClicks) +
                   "::bigint)";
        }
        // Here excluded is the row that was to be inserted. With 7 clicks stored for a day and 3
        // new ones, the row ends at 10; plain assignment would lose what other instances had
        // added.
        sql +=
            ") AS v (name, day, clicks, bots) JOIN links l ON l.short_url = v.name "
            "ORDER BY v.name, v.day "
            "ON CONFLICT (link_id, day) DO UPDATE SET clicks = link_clicks.clicks + "
            "excluded.clicks, "
            "bot_clicks = link_clicks.bot_clicks + excluded.bot_clicks";
        return sql;
    }

    // A bytea literal of any bytes, read the same whatever standard_conforming_strings says.
    static std::string byteaLiteral(std::string_view bytes) {
        // Each byte becomes two hex digits, high half first: the bytes "a/" are 0x61 and 0x2f and
        // give decode('612f', 'hex'). Only hex digits stand between the quotes, so a quote or
        // backslash in the data cannot end the literal.
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string literal = "decode('";
        // The unsigned type matters: as a negative char, a byte above 127 would give a negative
        // index after the shift.
        for (unsigned char c : bytes) {
            literal += kDigits[c >> 4];
            literal += kDigits[c & 15];
        }
        return literal + "', 'hex')";
    }

    // The deadline of one operation: its wait for a connection, connecting, and its statement.
    [[nodiscard]] PostgresDeadline deadline() const { return PostgresDeadline::after(timeout_); }

    // Runs a statement that only reads; when its connection turns out lost (the server
    // restarted, or ended the session), once more on a newly opened connection, within the same
    // deadline. The lost one is closed, at the end of its round, before the second round asks
    // for a connection. A statement cut off by the deadline is not run again.
    Result<std::vector<Row>> read(const PostgresStatement& statement,
                                  std::initializer_list<std::string_view> params,
                                  std::size_t maxRows = std::numeric_limits<std::size_t>::max()) {
        const PostgresDeadline until = deadline();
        for (int round = 0;; ++round) {
            // The second round asks for a new connection because other idle ones may have been
            // lost in the same server restart.
            auto lease = round == 0 ? pool_.acquire(until) : pool_.acquireFresh(until);
            if (!lease) return lease.error();
            auto rows = (*lease)->run(statement, params, maxRows, until);
            // Ends with rows, with an ordinary SQL error on a working connection, with a timeout,
            // or with whatever the second round brought. Only a connection lost in the first round
            // leads to another.
            if (rows || round > 0 || !(*lease)->broken() || (*lease)->timedOut()) return rows;
        }
    }

    // Runs a statement that writes, once: when the connection is lost on the way, or the deadline
    // cuts it off, nobody can tell whether the server did the write. The rows it gives go to
    // `rows` when asked for.
    Result<void> write(const PostgresStatement& statement,
                       std::initializer_list<std::string_view> params,
                       std::vector<Row>* rows = nullptr) {
        const PostgresDeadline until = deadline();
        auto lease = pool_.acquire(until);
        if (!lease) return lease.error();
        auto done =
            (*lease)->run(statement, params, std::numeric_limits<std::size_t>::max(), until);
        if (done) {
            // On failure the caller's vector is left as it was.
            if (rows) *rows = std::move(*done);
            return {};
        }
        // The error details belong to the connection, so they are read while the lease is still
        // held; after its return another operation could replace them.
        if (shortUrlTaken((*lease)->lastError())) return Failure{std::string(kShortUrlTaken)};
        return done.error();
    }

    // read and write, on the caller's event loop.
    OnLoop<Result<std::vector<Row>>> readOnLoop(
        const PostgresStatement& statement, std::span<const std::string_view> params,
        std::size_t maxRows = std::numeric_limits<std::size_t>::max()) {
        // With the same rule as read, and in a pipeline with the loop's other reads that wait
        // at the same time (PostgresPool::readOnLoop).
        co_return co_await pool_.readOnLoop(statement, params, maxRows, deadline());
    }

    OnLoop<Result<void>> writeOnLoop(const PostgresStatement& statement,
                                     std::span<const std::string_view> params) {
        // Taken before the first suspension, so time spent waiting for one of the loop's
        // connections counts against the operation.
        const PostgresDeadline until = deadline();
        auto lease = co_await pool_.acquireOnLoop(until);
        if (!lease) co_return lease.error();
        auto done = co_await (*lease)->runOnLoop(statement, params,
                                                 std::numeric_limits<std::size_t>::max(), until);
        if (done) co_return Result<void>();
        if (shortUrlTaken((*lease)->lastError())) co_return Failure{std::string(kShortUrlTaken)};
        co_return done.error();
    }

    // Set only by the constructor that takes a Failure, and not changed afterwards.
    std::optional<Failure> invalid_;
    std::chrono::milliseconds timeout_{kDefaultStatementTimeout};
    std::unique_ptr<PostgresLookupMemory> memory_;  // null unless QUORVO_PG_LOOKUP_MEMORY=1
    // Declared after memory_, so it is also destroyed before it.
    PostgresPool pool_;

    // ---------------------------------------------------------------------------------------------
    // The API with keys

    // Every column as bytea, as in `links`; the times as UTC text, "YYYY-MM-DD HH:MM:SS".
    static constexpr std::string_view kCreateApiKeys =
        "CREATE TABLE IF NOT EXISTS api_keys (\n"
        "    id BYTEA PRIMARY KEY NOT NULL,\n"
        "    user_id BYTEA NOT NULL,\n"
        "    key_hash BYTEA NOT NULL,\n"
        "    label BYTEA NOT NULL,\n"
        "    created_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp(),\n"
        "    revoked_at TIMESTAMPTZ,\n"
        "    CONSTRAINT api_keys_key_hash_key UNIQUE (key_hash)\n"
        ")";
    static constexpr std::string_view kCreateApiKeysIndex =
        "CREATE INDEX IF NOT EXISTS api_keys_user_id_created_at ON api_keys (user_id, created_at)";

    // A link of another user gives no row, so the caller cannot tell it from one that does not
    // exist.
    static constexpr PostgresStatement kFindLink{
        "quorvo_find_link",
        "SELECT id, original_url, short_url FROM links WHERE id = $1 AND user_id = $2", 2};
    // The order of listLinks; a cursor that is not the user's row compares with NULL, which no
    // row passes.
    static constexpr PostgresStatement kListLinksAfter{
        "quorvo_list_links_after",
        "SELECT id, original_url, short_url FROM links WHERE user_id = $1 AND "
        "($2 = ''::bytea OR (created_at, id) > "
        "(SELECT created_at, id FROM links WHERE id = $2 AND user_id = $1)) "
        "ORDER BY created_at, id LIMIT convert_from($3, 'UTF8')::bigint",
        3};
    static constexpr PostgresStatement kRetargetLink{
        "quorvo_retarget_link", "UPDATE links SET original_url = $1 WHERE id = $2 AND user_id = $3",
        3};
    static constexpr PostgresStatement kInsertApiKey{
        "quorvo_insert_api_key",
        "INSERT INTO api_keys (id, user_id, key_hash, label) VALUES ($1, $2, $3, $4)", 4};
    // A key that was not revoked has NULL in revoked_at, which coalesce turns into an empty value.
    // Revoked keys are found as well, so the caller has to look at that field before accepting a
    // key.
    static constexpr PostgresStatement kFindApiKey{
        "quorvo_find_api_key",
        "SELECT id, user_id, key_hash, label, "
        "convert_to(to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'), 'UTF8'), "
        "coalesce(convert_to(to_char(revoked_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'), "
        "'UTF8'), ''::bytea) FROM api_keys WHERE key_hash = $1",
        1};
    static constexpr PostgresStatement kListApiKeys{
        "quorvo_list_api_keys",
        "SELECT id, label, "
        "convert_to(to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'), 'UTF8'), "
        "coalesce(convert_to(to_char(revoked_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'), "
        "'UTF8'), ''::bytea) FROM api_keys WHERE user_id = $1 ORDER BY created_at, id",
        1};
    // The last condition keeps the first revocation time: revoking again matches no row, changes
    // nothing and still succeeds.
    static constexpr PostgresStatement kRevokeApiKey{
        "quorvo_revoke_api_key",
        "UPDATE api_keys SET revoked_at = clock_timestamp() "
        "WHERE id = $1 AND user_id = $2 AND revoked_at IS NULL",
        2};

    // Expects the columns id, original_url, short_url in that order. It moves the strings out, so
    // the row must not be read afterwards.
    static Link linkOf(Row& row) {
        return Link{std::move(row[0]), std::move(row[1]), std::move(row[2]), {}};
    }

public:
    Result<std::optional<Link>> findLink(std::string_view id, std::string_view userID) override {
        if (invalid_) return *invalid_;
        auto rows = read(kFindLink, {id, userID}, 1);
        if (!rows) return rows.error();
        // No match is a success with an empty optional, which keeps it apart from a failed read.
        if (rows->empty()) return std::optional<Link>();
        return std::optional<Link>(linkOf(rows->front()));
    }

    Result<std::vector<Link>> listLinksAfter(std::string_view userID, std::string_view afterID,
                                             std::size_t limit) override {
        if (invalid_) return *invalid_;
        // The statement's parameters are bytes, so the limit goes as decimal text that the SQL
        // converts to bigint. The temporary string lives until read returns; a view of it kept in
        // a variable beforehand would dangle. An empty afterID starts at the first link: with
        // links A, B, C and limit 2, it gives A and B, and B as cursor then gives C.
        auto rows = read(kListLinksAfter, {userID, afterID, std::to_string(limit)});
        if (!rows) return rows.error();
        std::vector<Link> links;
        links.reserve(rows->size());
        for (Row& row : *rows) links.push_back(linkOf(row));
        return links;
    }

    Result<void> retargetLinkRow(std::string_view newURL, std::string_view id,
                                 std::string_view userID) override {
        if (invalid_) return *invalid_;
        if (!memory_) return write(kRetargetLink, {newURL, id, userID});
        std::vector<Row> changed;
        // The short name stays the same but a remembered answer for it still holds the old URL, so
        // the changed rows go to the memory here as well.
        auto done = write(kRetargetLinkNamed, {newURL, id, userID}, &changed);
        memory_->forgetWritten(done, changed);
        return done;
    }

    Result<void> createApiTables() override {
        if (invalid_) return *invalid_;
        const PostgresDeadline until = deadline();
        auto lease = pool_.acquire(until);
        if (!lease) return lease.error();
        // Table first, then its index, both under the one deadline, with the same repeat after a
        // lost race as in createTable.
        for (std::string_view sql : {kCreateApiKeys, kCreateApiKeysIndex}) {
            auto created = (*lease)->exec(sql, until);
            if (!created && !(*lease)->broken() && lostCreationRace((*lease)->lastError())) {
                created = (*lease)->exec(sql, until);
            }
            if (!created) return created;
        }
        return {};
    }

    Result<void> insertApiKey(std::string_view id, std::string_view userID,
                              std::string_view keyHash, std::string_view label) override {
        if (invalid_) return *invalid_;
        // A duplicate id or key hash comes back as the server's own error, since write translates
        // only a clash on the short name.
        return write(kInsertApiKey, {id, userID, keyHash, label});
    }

    Result<std::optional<ApiKey>> findApiKey(std::string_view keyHash) override {
        if (invalid_) return *invalid_;
        auto rows = read(kFindApiKey, {keyHash}, 1);
        if (!rows) return rows.error();
        if (rows->empty()) return std::optional<ApiKey>();
        Row& r = rows->front();
        // Filled by position, in the column order of kFindApiKey.
        return std::optional<ApiKey>(ApiKey{std::move(r[0]), std::move(r[1]), std::move(r[2]),
                                            std::move(r[3]), std::move(r[4]), std::move(r[5])});
    }

    Result<std::vector<ApiKey>> listApiKeys(std::string_view userID) override {
        if (invalid_) return *invalid_;
        auto rows = read(kListApiKeys, {userID});
        if (!rows) return rows.error();
        std::vector<ApiKey> keys;
        keys.reserve(rows->size());
        for (Row& r : *rows) {
            // The second and third fields, which findApiKey fills with the user id and the key
            // hash, stay empty: the listing does not select them.
            keys.push_back(
                ApiKey{std::move(r[0]), {}, {}, std::move(r[1]), std::move(r[2]), std::move(r[3])});
        }
        return keys;
    }

    Result<void> revokeApiKey(std::string_view id, std::string_view userID) override {
        if (invalid_) return *invalid_;
        return write(kRevokeApiKey, {id, userID});
    }
};

Failure invalidValue(std::string_view value, std::string_view name) {
    return Failure{"invalid value \"" + std::string(value) + "\" for connection option " +
                   std::string(name)};
}

// Reads one of the service's own options into the data source; false for a name that is not one.
Result<bool> readOption(std::string_view name, std::string_view value, PostgresDataSource& source) {
    if (name == "_statement_timeout") {
        long long ms = 0;
        const char* end = value.data() + value.size();
        auto [stop, error] = std::from_chars(value.data(), end, ms);
        // from_chars would accept a leading minus sign, so the digits are checked separately.
        const bool digitsOnly =
            !value.empty() &&
            std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
        // Refuses an empty value, "5s", "-5", 0 and numbers too large to parse. The largest
        // timeout taken is 2147483647 ms; one more is refused.
        if (!digitsOnly || error != std::errc{} || stop != end || ms <= 0 || ms > INT32_MAX) {
            return invalidValue(value, name);
        }
        source.statementTimeout = std::chrono::milliseconds(ms);
        return true;
    }
    if (name == "_pooler") {
        if (value == "transaction") {
            source.pooler = PostgresPooler::Transaction;
        } else if (value == "none") {
            source.pooler = PostgresPooler::None;
        } else {
            return invalidValue(value, name);
        }
        return true;
    }
    // Tells the caller to leave the pair in the URL for libpq.
    return false;
}

}  // namespace

// The comparison is case-sensitive and looks at the scheme only; the rest of the URL is not
// checked.
bool isPostgresUrl(std::string_view dataSource) {
    return dataSource.starts_with("postgres://") || dataSource.starts_with("postgresql://");
}

// The query _pooler=transaction&sslmode=require&_statement_timeout=500 sets the pooler and a
// timeout of 500 ms, and leaves sslmode=require in the URL. When one of the service's options is
// repeated, the last value counts.
Result<PostgresDataSource> readPostgresDataSource(std::string_view url) {
    PostgresDataSource source;
    const std::size_t question = url.find('?');
    if (question == std::string_view::npos) {
        source.url = std::string(url);
        return source;
    }
    // The query's pairs, without the service's own, which libpq would refuse.
    source.url = std::string(url.substr(0, question));
    std::string kept;
    std::string_view query = url.substr(question + 1);
    while (true) {
        // Without a further '&' this is npos, and substr then takes all that is left as the last
        // pair.
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const std::size_t equals = pair.find('=');
        // A pair without '=' is all name and gets an empty value, so a bare _pooler is refused as
        // invalid.
        const std::string_view name = pair.substr(0, equals);
        const std::string_view value =
            equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
        auto ours = readOption(name, value, source);
        if (!ours) return ours.error();
        // Empty pairs, as between the two signs in a=1&&b=2, are dropped; other pairs keep their
        // order and exact text.
        if (!*ours && !pair.empty()) {
            if (!kept.empty()) kept += '&';
            kept.append(pair);
        }
        // Has to come before the prefix is removed: npos + 1 wraps to 0, so nothing would be
        // removed and the loop would not end.
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    // The '?' is added back only when a pair remains.
    if (!kept.empty()) source.url.append("?").append(kept);
    return source;
}

Result<std::shared_ptr<Database>> openPostgresDatabase(std::string_view url) {
    auto source = readPostgresDataSource(url);
    // Unreadable options do not make opening fail. The caller gets a database that carries the
    // failure and reports it from its operations.
    if (!source)
        return std::shared_ptr<Database>(std::make_shared<PostgresDatabase>(source.error()));
    return std::shared_ptr<Database>(std::make_shared<PostgresDatabase>(std::move(*source)));
}

}  // namespace quorvo
