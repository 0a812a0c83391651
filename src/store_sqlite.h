#pragma once
// The link store on SQLite: the table `links` in one database file.

#include <memory>
#include <string_view>

#include "platform/result.h"
#include "store.h"

namespace quorvo {

// The failure text of a readiness read on an SQLite file that was removed or replaced.
inline constexpr std::string_view kDatabaseFileMoved = "the database file was removed or replaced";

// Makes the link store handle for an SQLite data source (a file name, optionally followed by
// "?_busy_timeout=…&_journal_mode=…", or an SQLite "file:" URI) without touching the file; the
// data source's options are checked at the ping, which opens the first connection (creating the
// file if missing) and applies its settings. The ping fails with "unable to open database file:
// No such file or directory" in a missing directory, "file is not a database" for a file that is
// not one, and on a bad connection option.
//
// The handle keeps a pool of connections. Each operation runs one statement on a connection of
// its own and yields SQLite's error message as the failure text, with nothing added (plus ": "
// and the OS reason when the file cannot be opened or read or written); a stored id fails with
// "UNIQUE constraint failed: links.id". The table is made with SQLite's own text types, and
// listLinks gives rows in rowid order; eachLink hands them over as its statement reads them, the
// statement (and its connection's read) open until the last is handed over. Reads run in
// autocommit mode. Writes (createTable, insertLink, deleteLinkRow, renameLinkRow) that wait
// together go to SQLite as one transaction with one commit, each with its own outcome (a taken
// name fails only its own write); a failure that ends
// the transaction, or a failed commit, fails every write of the group with its text,
// and no write succeeds before its commit has. Inside the process the groups reach SQLite one at
// a time and in arrival order, and reads (findOriginalURL, listLinks, eachLink) go together between
// them, and beside a group that waits for another process's lock, so that they never poll SQLite's
// locks against each other; a write that cannot go ahead within the busy timeout (5000 ms, or the
// data source's _busy_timeout) from its arrival, counting its wait for its group, fails with
// "database is locked".
//
// Lookups by short name remember what they found, a URL or no row, in the lookup memory (a
// bounded number of names of each kind) and answer from it while the database file's change
// counter, read before every answer, shows that nothing was committed since, by this process or
// any other; the process's own inserts keep the URLs found and forget the names found absent, its
// renames and deletes empty the memory. In WAL mode, where commits do not move that
// counter, and for a database without a file, every lookup runs its statement. The commit mark
// (Database::commitMark) is that counter, and is nothing in the same cases.
//
// Readiness is a read of the schema on a pooled connection with a busy timeout of its own of 1 s
// (after any write of this process ahead of it), which fails with "database is locked" while
// another connection holds the file locked; it fails also, with kDatabaseFileMoved, once the file
// at the database's path is no longer the file the store opened first (the file replaced, or it
// or its directory removed: device and inode numbers compared), and the standard logger then says
// so once, naming the path. A read that succeeds after kReadyLimit fails with "the store answered
// after N ms".
[[nodiscard]] Result<std::shared_ptr<Database>> openSqliteDatabase(std::string_view dataSource);

}  // namespace quorvo
