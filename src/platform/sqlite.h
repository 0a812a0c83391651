#pragma once
// SQLite connections, their statements and a pool of them, owned by Quorvo's own types.
// Only sqlite.cpp sees the SQLite C API; callers hand in SQL texts and text parameters and get
// rows of texts back.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_file;

namespace quorvo {

namespace detail {
class StatementGate;
struct LockWait;  // what SqliteConnection::waitForLocksUntil set
}  // namespace detail

// How to open a connection: what a data source says once its connection options are read.
struct SqliteSettings {
    // What SQLite opens: the file name, or the whole URI when the data source begins "file:".
    std::string fileName;
    // Milliseconds a statement waits for another connection's lock before "database is locked".
    int busyTimeoutMs = 5000;
    // DELETE, TRUNCATE, PERSIST, MEMORY, WAL or OFF, set after the other settings; empty keeps
    // SQLite's default (a rollback journal).
    std::string journalMode;
};

// Reads a data source. Text beginning "file:" is an SQLite URI and goes to SQLite whole; its
// query may also carry the options below, and SQLite applies every other parameter itself.
// Otherwise, if the text holds "?" after its first character, the text from that "?" on is
// connection options in URL query form ("name=value" pairs joined by "&", names and values
// percent-decoded) and the file name is what comes before it. The options:
//   _busy_timeout  milliseconds, a non-negative decimal integer; replaces 5000
//   _journal_mode  DELETE, TRUNCATE, PERSIST, MEMORY, WAL or OFF, in any letter case
// Fails on an unknown option name outside a URI (`unknown connection option "_foo"`), on a bad
// value (`invalid value "x" for connection option _busy_timeout`) and on a bad percent escape.
[[nodiscard]] Result<SqliteSettings> parseDataSource(std::string_view dataSource);

// A read-only handle on a database file for reading its change counter: the 4-byte number at
// offset 24 of the file's header, which SQLite increments with every committed write in the
// rollback-journal modes, whichever connection or process makes it. A read is one pread of the
// header: it takes no lock, runs no statement and never waits. The file is opened through the
// VFS of the connection that made the handle (SqliteConnection::openChangeCounter), so that
// closing it never drops the file locks that other connections of the process hold, as closing a
// descriptor of our own would. Safe for concurrent use; may outlive that connection.
class SqliteChangeCounter {
public:
    // The counter now. std::nullopt when the file cannot be read, is shorter than a header (a
    // database nothing was written to yet), or is in WAL mode, where commits do not move it.
    [[nodiscard]] std::optional<std::uint32_t> read() const;

    SqliteChangeCounter(SqliteChangeCounter&&) noexcept;
    SqliteChangeCounter& operator=(SqliteChangeCounter&&) noexcept;
    ~SqliteChangeCounter();

private:
    friend class SqliteConnection;
    struct File;
    explicit SqliteChangeCounter(std::unique_ptr<File> file);
    std::unique_ptr<File> file_;
};

// One open SQLite connection with its prepared statements, each prepared the first time its SQL
// text is run and kept until the connection closes. Used by one thread at a time.
class SqliteConnection {
public:
    using Row = std::vector<std::string>;
    // A row as eachRow hands it over: the texts of its columns, valid only during the call.
    using RowView = std::span<const std::string_view>;
    using RowVisitor = std::function<Result<void>(RowView)>;

    // Opens read-write, creating a missing file, with URI file names allowed and the connection
    // serialised, then runs PRAGMA busy_timeout (settings.busyTimeoutMs), PRAGMA locking_mode =
    // NORMAL, PRAGMA synchronous = NORMAL and, when settings.journalMode is set, PRAGMA
    // journal_mode. Fails with SQLite's text; "file is not a database" for a file that is not one,
    // and "unable to open database file: " and the system's reason when the file cannot be opened.
    [[nodiscard]] static Result<SqliteConnection> open(const SqliteSettings& settings);

    // Runs one statement to its end, every parameter bound as text (the empty text as '', never
    // NULL, a NUL byte as part of the text), and ignores any rows. Fails with SQLite's message
    // unchanged, e.g. "UNIQUE constraint failed: links.short_url" or "database is locked", or when
    // the number of parameters does not match the statement's.
    [[nodiscard]] Result<void> exec(std::string_view sql,
                                    std::initializer_list<std::string_view> params = {});

    // Runs one statement like exec, calling `beforeCommit` when the statement's transaction is
    // about to commit: the connection then holds SQLite's write lock on the file, so that no other
    // connection or process commits anything until this commit is done. Not called when the
    // statement fails before its commit; `beforeCommit` must not throw.
    [[nodiscard]] Result<void> execWrite(std::string_view sql,
                                         std::initializer_list<std::string_view> params,
                                         const std::function<void()>& beforeCommit);

    // Runs one statement like exec and gives its first maxRows rows, each the texts of its columns
    // (numbers in their text form). A column holding NULL fails ("column original_url holds NULL").
    [[nodiscard]] Result<std::vector<Row>> query(
        std::string_view sql, std::initializer_list<std::string_view> params = {},
        std::size_t maxRows = std::numeric_limits<std::size_t>::max());

    // Runs one statement like query, handing each row to `visit` as it is read instead of keeping
    // the rows. A failure `visit` gives ends the statement there and is given back unchanged.
    [[nodiscard]] Result<void> eachRow(std::string_view sql,
                                       std::initializer_list<std::string_view> params,
                                       const RowVisitor& visit);

    // How long the following statements wait for another connection's lock; 0 means not at all.
    void setBusyTimeout(int milliseconds);

    // Makes the following statements wait for another connection's lock until `deadline` (with a
    // last try then) instead of for the busy timeout, sleeping and trying again as SQLite's own
    // wait does. While such a wait holds no lock of the file (it waits to begin a write, or to
    // read), `gate`, when given, lets readers in beside it (StatementGate::writerSleeps); before
    // each new try the wait takes its turn back, and gives up when the readers let in are not out
    // by the deadline. setBusyTimeout ends this.
    void waitForLocksUntil(std::chrono::steady_clock::time_point deadline,
                           detail::StatementGate* gate);

    // Whether a transaction begun with BEGIN is open: false after COMMIT or ROLLBACK, and after a
    // failure that rolled the whole transaction back (a full disk, an I/O error).
    [[nodiscard]] bool inTransaction() const;

    // The path of the main database file as SQLite resolved it (absolute); the empty text for a
    // database without a file of its own.
    [[nodiscard]] std::string filePath() const;

    // A change counter reader on this connection's main database file. Fails for a database that
    // has no file of its own (in memory, or temporary) and when the file cannot be opened.
    [[nodiscard]] Result<SqliteChangeCounter> openChangeCounter();

    SqliteConnection(SqliteConnection&&) noexcept;
    SqliteConnection& operator=(SqliteConnection&&) noexcept;
    ~SqliteConnection();

private:
    struct CloseDatabase {
        void operator()(sqlite3* db) const;
    };
    struct FinalizeStatement {
        void operator()(sqlite3_stmt* statement) const;
    };
    using DatabaseHandle = std::unique_ptr<sqlite3, CloseDatabase>;
    using StatementHandle = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

    explicit SqliteConnection(DatabaseHandle db);
    [[nodiscard]] Result<void> run(std::string_view sql,
                                   std::initializer_list<std::string_view> params,
                                   std::size_t maxRows, const RowVisitor* visit);

    // Declared first so that it closes last, after every statement is finalised.
    DatabaseHandle db_;
    std::map<std::string, StatementHandle, std::less<>> statements_;
    // What waitForLocksUntil set, at an address that stays put when the connection moves.
    std::unique_ptr<detail::LockWait> lockWait_;
};

// The version of the SQLite library the process runs with, e.g. "3.40.1".
[[nodiscard]] std::string_view sqliteLibraryVersion();

namespace detail {

// Orders the statements of one pool inside the process, so that they never meet each other's
// SQLite file locks, where SQLite's busy handler would sleep and poll: readers go in together, a
// writer goes in alone. Writers go in the order they came, each waiting at most until its
// deadline; readers that come while a writer is in or waits go in together once that writer is
// done or has given up, before the next writer. So neither side starves the other. A reader waits
// without a deadline of its own: only for the writer ahead of it, whose own wait is bounded.
//
// A writer inside that sleeps in SQLite's wait for another process's lock, holding no lock of
// the file, keeps its turn but lets readers in beside it: SQLite lets them read then. Before its
// next try it takes the gate back and waits for them to be out, so that its own commit never
// meets the readers it let in.
class StatementGate {
public:
    using Clock = std::chrono::steady_clock;

    void enterReader();
    void leaveReader();
    [[nodiscard]] bool enterWriter(Clock::time_point deadline);
    void leaveWriter();

    // The writer inside sleeps holding no lock of the file: the waiting readers go in, and so do
    // readers that come, until writerWakes.
    void writerSleeps();
    // The writer inside is about to try again: readers that come wait again, and this waits until
    // the readers inside are out. False when the deadline came first; the writer keeps its turn
    // either way.
    [[nodiscard]] bool writerWakes(Clock::time_point deadline);

    // Who is in and who waits, at one moment (for tests).
    struct State {
        int activeReaders;
        int waitingReaders;
        std::uint64_t waitingWriters;
        bool writerActive;
        bool writerSleeping;
    };
    [[nodiscard]] State state();

private:
    std::uint64_t waitingWriters() const;
    void admitWaitingReaders();
    void wakeNextWriter();
    void passAbandonedTickets();

    std::mutex mutex_;
    // Each waiting writer sleeps on a condition of its own and is woken only when it may go in,
    // so that a long line of writers is not woken whole at every turn.
    std::map<std::uint64_t, std::condition_variable*> sleepingWriters_;  // by ticket
    std::condition_variable readersLetIn_;
    std::condition_variable readersOut_;  // the writer inside waits here for the readers it let in
    int activeReaders_ = 0;
    int waitingReaders_ = 0;
    std::uint64_t readerBatch_ = 0;  // advances each time the waiting readers are let in
    bool writerActive_ = false;
    bool writerSleeping_ = false;               // the writer inside lets readers in beside it
    std::uint64_t nextTicket_ = 0;              // writers draw tickets in arrival order
    std::uint64_t servingTicket_ = 0;           // the ticket of the next writer to go in
    std::set<std::uint64_t> abandonedTickets_;  // writers behind the next one that gave up
};

}  // namespace detail

// A pool of connections to one data source, safe for concurrent use. A connection is opened when
// one is needed and none is idle; any number may be open at once; up to kMaxIdle idle ones are
// kept for reuse. A connection is lent to one caller at a time and comes back when its lease goes.
// Making the pool reads the data source but opens nothing, so no file is created before the first
// acquire.
//
// Every lease also passes the pool's statement gate (detail::StatementGate): a reader's lease
// alongside other readers, a writer's lease alone, so that a steady stream of writes neither makes
// writers poll against each other nor starves the readers. The wait at the gate counts against
// the busy timeout: a writer not let in within it fails with "database is locked" and nothing
// runs; once in, SQLite waits for another process's lock only for what remains of the busy timeout
// (possibly nothing), until the lease goes, and readers go in beside it while that wait holds no
// lock of the file (SqliteConnection::waitForLocksUntil). A reader waits at the gate at most for
// the writer ahead of it.
class SqlitePool {
public:
    static constexpr std::size_t kMaxIdle = 16;

    explicit SqlitePool(std::string_view dataSource);
    SqlitePool(const SqlitePool&) = delete;
    SqlitePool& operator=(const SqlitePool&) = delete;

    // A connection lent by the pool, given back (with its own busy timeout again) and out of the
    // gate when the lease goes, whatever way the holder leaves.
    class Lease {
    public:
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&&) = delete;
        ~Lease();

        SqliteConnection& operator*() { return connection_; }
        SqliteConnection* operator->() { return &connection_; }

        // For a writer's lease: SQLite's waits for other connections' locks end at `deadline`
        // from now on, instead of the one the lease was made with.
        void setDeadline(std::chrono::steady_clock::time_point deadline);

    private:
        friend class SqlitePool;
        Lease(SqlitePool& pool, SqliteConnection connection, bool writer);

        SqlitePool* pool_;  // null once moved from
        SqliteConnection connection_;
        bool writer_;
    };

    // A connection for statements that only read: an idle one, or a new one opened as
    // SqliteConnection::open does. Fails with the data source's option failure or the
    // connection's open failure; a connection that failed to open or to take its settings is
    // dropped, never pooled.
    [[nodiscard]] Result<Lease> acquire();

    // Like acquire, for a statement that writes: its lease passes the gate alone, and fails with
    // "database is locked" when the gate does not let it in within the busy timeout.
    [[nodiscard]] Result<Lease> acquireWriter();

    // Like acquireWriter, with the caller's deadline in place of the busy timeout from now.
    [[nodiscard]] Result<Lease> acquireWriter(std::chrono::steady_clock::time_point deadline);

    // The busy timeout of the data source in milliseconds (5000 unless it says otherwise); the
    // default when the data source cannot be read.
    [[nodiscard]] int busyTimeoutMs() const;

private:
    Result<Lease> lend(bool writer, std::chrono::steady_clock::time_point deadline);
    void giveBack(SqliteConnection connection, bool writer);
    void leaveGate(bool writer);

    Result<SqliteSettings> settings_;
    detail::StatementGate gate_;

    std::mutex idleMutex_;
    std::vector<SqliteConnection> idle_;
};

class Histogram;

// Where every pool reports the seconds each lease waited at its gate, whether let in or refused
// "database is locked" (nullptr, the default: nothing is measured). Set before statements run.
void reportSqliteGateWaits(Histogram* waits);

}  // namespace quorvo
