#pragma once
// The link store on PostgreSQL (and servers that speak its protocol and SQL, such as CockroachDB
// and YugabyteDB): the table `links` in the database and schema a connection URL names.

#include <memory>
#include <string_view>

#include "platform/result.h"
#include "store.h"

namespace quorvo {

// Whether a data source names a PostgreSQL server: it begins "postgres://" or "postgresql://".
[[nodiscard]] bool isPostgresUrl(std::string_view dataSource);

// Makes the link store handle for a PostgreSQL connection URL (libpq's URI form; its
// connect_timeout is 10 seconds unless the URL sets one) without connecting. The handle keeps a
// pool of at most PostgresPool::kMaxConnections connections; an operation that finds them all
// busy waits for one up to 5000 ms, then fails with "no free database connection within 5000 ms".
//
// The table holds each column as bytea, so that every text, NUL bytes and invalid UTF-8 included,
// is stored and compared byte for byte, plus created_at (the server's clock at the insert), which
// gives the creation order of listLinks (ties in id order); createTable also makes the index
// links_user_id_created_at, and fails when an existing table `links` lacks the columns that index
// names. Each operation runs one statement in autocommit mode, prepared once per connection.
//
// Failure texts: an insert or rename that another row's short name refuses gives kShortUrlTaken;
// a stored id gives the server's `duplicate key value violates unique constraint "links_pkey"`;
// everything else the server's message without its "ERROR:" prefix, or libpq's text (one line)
// when the connection fails. The password of the URL never appears in any of them. A lookup or
// listing whose connection turns out lost runs once more on a newly opened connection; a write
// is never run twice, since it may have been done. There is no lookup cache: cachedOriginalURL
// always gives std::nullopt, as other processes may change the table at any time. Readiness is a
// SELECT 1 on a pooled connection (a stopped server fails at once), with the same time limit; a
// connection that has to be opened for it may take up to connect_timeout, and then fails.
[[nodiscard]] Result<std::shared_ptr<Database>> openPostgresDatabase(std::string_view url);

}  // namespace quorvo
