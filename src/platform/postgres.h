#pragma once
// PostgreSQL connections through libpq, their prepared statements and a bounded pool of them,
// owned by Quorvo's own types. Only postgres.cpp sees libpq; callers hand in SQL texts and byte
// strings and get rows of byte strings back.
//
// Every failure text that comes from here is one line (trailing whitespace removed, each line
// break with the tabs after it made one space) and never holds the password of the connection
// URL: whatever of it libpq or the server might echo is replaced by "xxxxx".

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/on_loop.h"
#include "platform/result.h"

namespace quorvo {

namespace detail {

// The text with its trailing whitespace removed and each line break inside it (a CR or LF with
// the CRs, LFs and tabs that follow it) replaced by one space.
[[nodiscard]] std::string oneLine(std::string_view text);

// Every text that would reveal the password of a connection URL if it appeared in a message: the
// password as libpq reads it (after the first ":" of the user part, which ends at the first "@"
// unless a "/" comes first) and as a person may have meant it (up to the last "@" of the URL),
// with the pieces libpq would cut the latter into at "@" and "/" when the two readings differ,
// and the value of every "password" parameter of the query; each as written and percent-decoded
// (a "%" without two hexadecimal digits after it kept as it is). No empty texts.
[[nodiscard]] std::vector<std::string> urlSecrets(std::string_view url);

// The text with every stretch covered by an occurrence of one of the secrets replaced by "xxxxx".
[[nodiscard]] std::string maskSecrets(std::string_view text,
                                      const std::vector<std::string>& secrets);

}  // namespace detail

// A statement that a connection prepares the first time it runs it: its name (unique among the
// statements of the process), its SQL with the placeholders $1 to $paramCount, and paramCount
// (at most 8).
// The texts are read whenever the statement is prepared, so they must live as long as the
// connections (string literals do).
struct PostgresStatement {
    const char* name;
    const char* sql;
    int paramCount;
};

// The moment by which a database call must be done, and the limit it was made from (for the
// failure text). The default one never comes.
struct PostgresDeadline {
    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::time_point::max();
    std::chrono::milliseconds limit{0};

    // The deadline `limit` from now.
    [[nodiscard]] static PostgresDeadline after(std::chrono::milliseconds limit);
    // "database did not answer within 5000 ms", with this deadline's limit.
    [[nodiscard]] std::string failureText() const;
};

// How a connection runs its statements.
struct PostgresOptions {
    // Statements are prepared once per connection by name, then run by name. With a pooler in
    // transaction mode in front of the server, consecutive calls may reach different server
    // connections, so a name prepared on one is unknown (or already taken) on another: then every
    // statement goes as one unnamed parse-bind-execute instead, which any connection takes.
    bool unnamedStatements = false;
};

// What the server said about a connection's last failed statement, beyond its message.
struct PostgresError {
    std::string sqlState;    // the SQLSTATE, "23505" for a unique violation; empty when libpq
                             // itself gave the failure (a lost connection, for instance)
    std::string constraint;  // the name of the constraint that failed, when the server gave it
    std::string detail;      // the server's detail, e.g. "Key (short_url)=(\x61) already exists."
};

// One open connection to a PostgreSQL server with its prepared statements. Used by one thread at
// a time. Notices and warnings of the server are dropped, never printed (except one that the
// server sends while the connection is being made, which libpq prints); a FATAL message that
// arrives while the connection is idle (the server shutting down, or an administrator ending the
// session) marks it broken.
class PostgresConnection {
public:
    using Row = std::vector<std::string>;

    // Seconds libpq waits for each server to answer while connecting, unless the URL sets its
    // own connect_timeout.
    static constexpr const char* kConnectTimeoutSeconds = "10";

    // Connects to the server a "postgres://" or "postgresql://" URL names (libpq's URI form,
    // every libpq parameter allowed in its query). Fails with libpq's text, e.g.
    // `connection to server on socket "/tmp/x/.s.PGSQL.5432" failed: FATAL:  password
    // authentication failed for user "quorvo"`, or `invalid percent-encoded token: "xxxxx"` for
    // a malformed URL; with "database URL holds a NUL byte" when it does, as libpq would read
    // only the text before it; with the deadline's text when the server has not let the
    // connection in by then (the connect_timeout also holds).
    [[nodiscard]] static Result<PostgresConnection> open(std::string_view url,
                                                         PostgresOptions options = {},
                                                         PostgresDeadline deadline = {});

    // Runs SQL (one or more statements, without parameters) and ignores any rows. Fails with
    // the server's message without its "ERROR:" prefix, e.g. `relation "links" does not exist`
    // (also when the server ended the session with it: "terminating connection due to
    // administrator command"), or with libpq's text when the server gave none ("server closed the
    // connection unexpectedly ..."); lastError then tells more.
    //
    // Every call here waits for the server at most until its deadline: past it the statement is
    // cancelled (the cancel request goes from a thread of its own, so a server that does not
    // answer at all holds nobody), the connection is marked broken and timedOut, and the call
    // fails with the deadline's text, "database did not answer within 5000 ms". A write cut off
    // that way may still have been done.
    [[nodiscard]] Result<void> exec(std::string_view sql, PostgresDeadline deadline = {});

    // Runs SQL like exec and gives the rows of its last statement, each column in the server's
    // text form. A column holding NULL fails ("column x holds NULL").
    [[nodiscard]] Result<std::vector<Row>> query(std::string_view sql,
                                                 PostgresDeadline deadline = {});

    // Runs a prepared statement (preparing it first if this connection has not yet, or again
    // once if the server has forgotten it) with every parameter bound as bytea, byte for byte:
    // the empty text as an empty value, never NULL, NUL bytes as part of the value. Gives its
    // first maxRows rows, each the bytes of its columns, which must all be of type bytea
    // ("column x is not of type bytea" otherwise); a column holding NULL fails ("column x holds
    // NULL"). Fails like exec, and when the number of parameters is not the statement's. With
    // PostgresOptions::unnamedStatements nothing is prepared: each run parses the SQL anew.
    [[nodiscard]] Result<std::vector<Row>> run(
        const PostgresStatement& statement, std::initializer_list<std::string_view> params,
        std::size_t maxRows = std::numeric_limits<std::size_t>::max(),
        PostgresDeadline deadline = {});

    // Like open, from a coroutine on an event loop, which goes on running its other work while
    // the connection is made (its socket's readiness through the loop; libpq may still resolve a
    // host name before the first wait). The connection then belongs to that loop: runOnLoop
    // waits there, and it must be used and closed on the loop's thread alone.
    [[nodiscard]] static OnLoop<Result<PostgresConnection>> openOnLoop(
        std::string url, PostgresOptions options = {}, PostgresDeadline deadline = {});

    // Like run, from a coroutine on the event loop the connection belongs to (openOnLoop), which
    // goes on running its other work while the statement waits for the server. The deadline is
    // kept by a timer of the loop, with the same outcome as in run: past it the statement is
    // cancelled, the connection marked broken and timedOut, and the call fails with its text.
    // The parameters must stay valid until the call is done.
    [[nodiscard]] OnLoop<Result<std::vector<Row>>> runOnLoop(
        const PostgresStatement& statement, std::span<const std::string_view> params,
        std::size_t maxRows = std::numeric_limits<std::size_t>::max(),
        PostgresDeadline deadline = {});

    // One statement of runAllOnLoop: the statement, its parameters (which must stay valid until
    // the call is done) and the most rows it gives.
    struct Run {
        const PostgresStatement* statement = nullptr;
        std::span<const std::string_view> params;
        std::size_t maxRows = std::numeric_limits<std::size_t>::max();
    };

    // Like runOnLoop for several statements at once, in libpq's pipeline mode: they go to the
    // server in one write, ended by one Sync, and their answers come back together, so the server
    // wakes once for all of them (they run in one implicit transaction, which is why this is for
    // statements that only read). Each run gets the outcome runOnLoop would give it alone, in the
    // order given: its rows, or its failure with the same texts. A failed statement fails only
    // its own run: the ones after it, which the server skips up to the Sync, are sent again; one
    // the server has forgotten is prepared and sent again once. std::nullopt for each run still
    // unanswered when the deadline came (the connection is then cancelled, broken and timedOut,
    // as in runOnLoop); when the connection is lost, the unanswered runs fail with libpq's text.
    [[nodiscard]] OnLoop<std::vector<std::optional<Result<std::vector<Row>>>>> runAllOnLoop(
        std::span<const Run> runs, PostgresDeadline deadline = {});

    // What the server said about the last exec, query or run, if it failed (all empty when it
    // succeeded or failed before reaching the server).
    [[nodiscard]] const PostgresError& lastError() const;

    // True once the connection is lost: libpq found it closed or the server sent FATAL, or a
    // call ran past its deadline. It cannot run anything any more.
    [[nodiscard]] bool broken() const;

    // True once a call ran past its deadline (the connection is then broken too).
    [[nodiscard]] bool timedOut() const;

    // Whether an idle connection can still be used, found without a round trip to the server:
    // not broken, no transaction left open, and nothing waiting on its socket but what libpq can
    // read at once without its turning out closed or a FATAL message.
    [[nodiscard]] bool alive();

    // The value of a connection parameter as this connection uses it (e.g. "connect_timeout"),
    // std::nullopt when it has none.
    [[nodiscard]] std::optional<std::string> setting(std::string_view keyword) const;

    // The process id of the connection's server process, as pg_stat_activity shows it.
    [[nodiscard]] int backendPid() const;

    // A notification received on a channel this connection listens to (after a LISTEN run
    // through exec).
    struct Notification {
        std::string channel;
        std::string payload;
    };
    // Waits until notifications have come or the deadline comes, and gives every one received so
    // far, in the order the server sent them (none when the deadline came first). Fails like exec
    // when the connection is lost on the way (it is then broken).
    [[nodiscard]] Result<std::vector<Notification>> awaitNotifications(PostgresDeadline deadline);

    PostgresConnection(PostgresConnection&&) noexcept;
    PostgresConnection& operator=(PostgresConnection&&) noexcept;
    ~PostgresConnection();

private:
    struct State;
    struct Steps;
    explicit PostgresConnection(std::unique_ptr<State> state);
    [[nodiscard]] static Result<std::unique_ptr<State>> start(std::string_view url,
                                                              PostgresOptions options);
    [[nodiscard]] static Result<PostgresConnection> opened(std::unique_ptr<State> state);

    // On the heap, so that libpq's notice callback can keep pointing at it when the connection
    // object moves.
    std::unique_ptr<State> state_;
};

// A pool of connections to one server, safe for concurrent use. At most kMaxConnections are open
// at once (lent, idle or being opened); a connection is opened when one is needed, none is idle
// and fewer are open, and idle ones are kept for reuse. A caller that finds every connection lent
// waits until one comes back, at most maxWait (kMaxWait unless given) and never past the caller's
// deadline, and then fails with "no free database connection within 5000 ms" (the wait's
// milliseconds), or with the deadline's text when the deadline came first. Connections are opened
// with the pool's options and within the caller's deadline. Making the pool opens nothing.
//
// Coroutines on event loops borrow through acquireOnLoop: each loop keeps connections of its own
// (at most perLoop open at once), used on its thread alone, and they count against the same
// kMaxConnections as every other. When the bound is reached and a caller of either kind finds
// nothing idle of its own, a connection idle elsewhere (another loop's, or a blocking caller's) is
// closed to make room.
class PostgresPool {
public:
    static constexpr std::size_t kMaxConnections = 16;
    static constexpr std::chrono::milliseconds kMaxWait{5000};

    // perLoop 0: kMaxConnections shared out among the CPUs the process may run on (as many as
    // the server has event loops), at least one per loop.
    explicit PostgresPool(std::string url, std::chrono::milliseconds maxWait = kMaxWait,
                          PostgresOptions options = {}, std::size_t perLoop = 0);
    PostgresPool(const PostgresPool&) = delete;
    PostgresPool& operator=(const PostgresPool&) = delete;
    // Closes the idle connections; every lease must be gone.
    ~PostgresPool();

    // A connection lent by the pool. When the lease goes it comes back as idle, or is closed
    // if it is broken.
    class Lease {
    public:
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&&) = delete;
        ~Lease();

        PostgresConnection& operator*() { return connection_; }
        PostgresConnection* operator->() { return &connection_; }

    private:
        friend class PostgresPool;
        Lease(PostgresPool& pool, PostgresConnection connection);

        PostgresPool* pool_;  // null once moved from
        PostgresConnection connection_;
    };

    // An idle connection that is still alive (PostgresConnection::alive; dead ones are closed
    // on the way), or a new one. Fails with the connection's open failure or after the wait.
    [[nodiscard]] Result<Lease> acquire(PostgresDeadline deadline = {});

    // Like acquire, but always a newly opened connection, closing an idle one to make room if
    // need be: for a second try after a connection turned out to be lost.
    [[nodiscard]] Result<Lease> acquireFresh(PostgresDeadline deadline = {});

    struct LoopConnections;  // the connections of one event loop

    // A connection of an event loop, lent to a coroutine on that loop. When the lease goes (on
    // the loop's thread) it comes back as idle to that loop, or is closed if it is broken.
    class LoopLease {
    public:
        LoopLease(LoopLease&& other) noexcept;
        LoopLease& operator=(LoopLease&&) = delete;
        ~LoopLease();

        PostgresConnection& operator*() { return connection_; }
        PostgresConnection* operator->() { return &connection_; }

    private:
        friend class PostgresPool;
        LoopLease(std::shared_ptr<LoopConnections> loop, PostgresConnection connection);

        std::shared_ptr<LoopConnections> loop_;  // null once moved from
        PostgresConnection connection_;
    };

    // Like acquire, from a coroutine on an event loop, without blocking it: an idle connection of
    // that loop that is still alive, or one opened there (PostgresConnection::openOnLoop); when
    // the loop has perLoop open, or the bound is reached, the coroutine waits (the loop running
    // on) for one to come back, with the same limits and failure texts as acquire.
    [[nodiscard]] OnLoop<Result<LoopLease>> acquireOnLoop(PostgresDeadline deadline = {});

    // Like acquireFresh, on an event loop: always a newly opened connection of that loop.
    [[nodiscard]] OnLoop<Result<LoopLease>> acquireFreshOnLoop(PostgresDeadline deadline = {});

    // Runs a statement that only reads, from a coroutine on an event loop, on a connection of that
    // loop (acquireOnLoop), together with the loop's other reads that wait at the same time: at
    // most kPipelinesPerLoop pipelines (and never more than the loop's share of connections) are
    // on their way at once; meanwhile reads queue up, and the next pipeline takes those waiting
    // longest (up to kMostPipelined) to the server (PostgresConnection::runAllOnLoop). Few large
    // pipelines cost the server less than many small ones: it wakes, reads, and answers once for
    // each. Gives what runOnLoop would give for the statement alone.
    // When its connection turns out lost, the read runs once more on a newly opened connection;
    // one cut off by its deadline is not run again. The wait in the queue has the limits and
    // failure texts of acquireOnLoop's wait. The parameters must stay valid until the call is
    // done.
    static constexpr std::size_t kPipelinesPerLoop = 2;
    static constexpr std::size_t kMostPipelined = 32;
    [[nodiscard]] OnLoop<Result<std::vector<PostgresConnection::Row>>> readOnLoop(
        const PostgresStatement& statement, std::span<const std::string_view> params,
        std::size_t maxRows = std::numeric_limits<std::size_t>::max(),
        PostgresDeadline deadline = {});

    // How many connections are open (those of the event loops included), and how many of those
    // are idle for blocking callers, at one moment (for tests).
    struct State {
        std::size_t open;
        std::size_t idle;
    };
    [[nodiscard]] State state();

    struct Shared;  // the bound and the blocking callers' idle connections

    struct PendingRead;  // a read of readOnLoop, queued or on its way

private:
    Result<Lease> lend(bool fresh, PostgresDeadline deadline);
    OnLoop<Result<LoopLease>> lendOnLoop(bool fresh, PostgresDeadline deadline);
    OnLoop<void> readBatches(std::shared_ptr<LoopConnections> loop, PendingRead& own);
    void giveBack(PostgresConnection connection);

    const std::string url_;
    const std::chrono::milliseconds maxWait_;
    const PostgresOptions options_;
    const std::size_t perLoop_;
    // Shared with the loops' connections, which may outlive the pool until their loops end.
    const std::shared_ptr<Shared> shared_;
};

}  // namespace quorvo
