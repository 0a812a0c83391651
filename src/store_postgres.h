#pragma once
// The link store on PostgreSQL (and servers that speak its protocol and SQL, such as CockroachDB
// and YugabyteDB): the table `links` in the database and schema a connection URL names.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "store.h"

namespace quorvo {

// Whether a data source names a PostgreSQL server: it begins "postgres://" or "postgresql://".
[[nodiscard]] bool isPostgresUrl(std::string_view dataSource);

// How long one operation of the store may take, unless the data source says otherwise.
inline constexpr std::chrono::milliseconds kDefaultStatementTimeout{5000};

// What is in front of the server, as the data source's _pooler option says.
enum class PostgresPooler {
    None,         // the server itself, or a pooler in session mode: statements prepared once
    Transaction,  // a pooler in transaction mode (pgbouncer's pool_mode = transaction)
};

// A PostgreSQL data source read: the URL as libpq gets it, without the service's own options.
struct PostgresDataSource {
    std::string url;
    std::chrono::milliseconds statementTimeout = kDefaultStatementTimeout;  // _statement_timeout
    PostgresPooler pooler = PostgresPooler::None;                           // _pooler
};

// Reads the service's own options out of a connection URL's query: `_statement_timeout`
// (milliseconds, a positive whole number) and `_pooler` (`transaction` or `none`). Every other
// pair stays for libpq, in its order. Fails with `invalid value "x" for connection option
// _statement_timeout` (or _pooler).
[[nodiscard]] Result<PostgresDataSource> readPostgresDataSource(std::string_view url);

// Makes the link store handle for a PostgreSQL connection URL (libpq's URI form; its
// connect_timeout is 10 seconds unless the URL sets one) without connecting; the URL's own options
// (readPostgresDataSource) are applied, and when they do not read, every operation, the ping
// first, fails with that. The handle keeps a pool of at most PostgresPool::kMaxConnections
// connections; an operation that finds them all busy waits for one up to 5000 ms, then fails with
// "no free database connection within 5000 ms".
//
// The lookup and the insert also run on the caller's event loop (awaitsOnLoop is true:
// findOriginalURLOnLoop, insertLinkOnLoop), with the same statements, deadline, retry and failure
// texts, on connections of that loop's own (PostgresPool::acquireOnLoop); the lookups waiting on
// a loop at the same time go to the server in one pipeline (PostgresPool::readOnLoop), the
// inserts one by one.
//
// Each operation has a deadline, the statement timeout from its start (5000 ms unless
// _statement_timeout says otherwise), that covers its wait for a connection, connecting and its
// statement: past it the statement is cancelled, its connection discarded, and the operation
// fails with "database did not answer within 5000 ms" (the timeout's milliseconds). A write cut off
// so may still have been stored. With `_pooler=transaction` statements are not prepared by name
// (a pooler in transaction mode hands consecutive statements to different server connections).
//
// The table holds each column as bytea, so that every text, NUL bytes and invalid UTF-8 included,
// is stored and compared byte for byte, plus created_at (the server's clock at the insert), which
// gives the creation order of listLinks (ties in id order); createTable also makes the index
// links_user_id_created_at, and fails when an existing table `links` lacks the columns that index
// names. Each operation runs one statement in autocommit mode, prepared once per connection
// (the pipelined lookups on a loop: one implicit transaction for each pipeline).
//
// Failure texts: an insert or rename that another row's short name refuses gives kShortUrlTaken;
// a stored id gives the server's `duplicate key value violates unique constraint "links_pkey"`;
// everything else the server's message without its "ERROR:" prefix, or libpq's text (one line)
// when the connection fails. The password of the URL never appears in any of them. A lookup or
// listing whose connection turns out lost runs once more on a newly opened connection; a write
// is never run twice, since it may have been done. Unless QUORVO_PG_LOOKUP_MEMORY=1 there is no
// lookup memory: rememberedOriginalURL always gives std::nullopt, as other processes may change the
// table at any time; with it, store_postgres_memory.h says how the memory stays current. There is
// no commit mark (commitMark gives std::nullopt): dashboards are rendered every time. Readiness
// is a SELECT 1 on a pooled connection (a stopped server fails at once) within kReadyLimit, waiting
// for a connection and connecting included, after which it fails with the deadline's text.
[[nodiscard]] Result<std::shared_ptr<Database>> openPostgresDatabase(std::string_view url);

}  // namespace quorvo
