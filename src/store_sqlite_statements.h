#pragma once

// The SQL texts of the SQLite link store, in one place for the store and for the benchmark's
// reference program (bench/store_reference.cpp), which runs the same statements straight on
// SQLite to measure the ceiling the store allows.
//
// SQLite keeps kCreateTable's text, from the table name on, as the table's schema in every
// database file the service creates: its bytes never change.

#include <string_view>

namespace quorvo::sqlite_statements {

inline constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS links (\n"
    "\t\tid TEXT PRIMARY KEY NOT NULL UNIQUE,\n"
    "\t\toriginal_url TEXT NOT NULL,\n"
    "\t\tshort_url TEXT NOT NULL UNIQUE,\n"
    "\t\tuser_id TEXT\n"
    "\t)";
inline constexpr std::string_view kInsertLink =
    "INSERT INTO links (id, original_url, short_url, user_id) VALUES (?, ?, ?, ?)";
inline constexpr std::string_view kFindOriginalURL =
    "SELECT original_url FROM links WHERE short_url = ?";
inline constexpr std::string_view kListLinks =
    "SELECT id, original_url, short_url FROM links WHERE user_id = ?";
inline constexpr std::string_view kDeleteLink = "DELETE FROM links WHERE id = ? AND user_id = ?";
inline constexpr std::string_view kRenameLink =
    "UPDATE links SET short_url = ? WHERE id = ? AND user_id = ?";

}  // namespace quorvo::sqlite_statements
