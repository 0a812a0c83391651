#pragma once
// `quorvo import FILE.csv [--user ID]`: adds the links of a CSV file to the configured store while
// the service may be serving from it.

#include <span>
#include <string>
#include <string_view>

#include "link_policy.h"
#include "store.h"

namespace quorvo {

// What an import did: rows added and rows refused (each refusal is reported as it happens).
struct ImportSummary {
    std::size_t added = 0;
    std::size_t refused = 0;
};

// Most rows and longest time of one transaction, so that the service's own writes never wait
// past their busy timeout behind an import.
inline constexpr std::size_t kImportBatchRows = 500;
inline constexpr std::chrono::milliseconds kImportBatchTime{100};

// Adds the rows of a CSV text to the store. The header must name short_name and url (other
// columns are passed over; a given id is not kept: every row gets a new one); the owner is
// `user` when given, else the row's user_id column if there is one, else nobody. A row is
// refused, with a line "line N: " and the reason written to `report`, when it does not read or
// has fewer fields than the header ("malformed row: ..."), when `policy` refuses its URL
// ("Invalid URL", "URL not allowed") or its name ("Short URL is reserved"), and when its name is
// taken ("Short URL already exists"); a stored link is never replaced. Rows go to the store in
// transactions of at most kImportBatchRows rows and about kImportBatchTime. Fails when the header
// lacks a column, or with the store's text (the rows of earlier transactions then stay).
[[nodiscard]] Result<ImportSummary> importLinks(Database& db, const LinkPolicy& policy,
                                                std::string_view csv, const std::string* user,
                                                std::string& report);

// The command: args are what follows "import" ("FILE.csv", optionally "--user", "ID"). Reads
// .env and the environment as the service's start-up does, opens the store (and creates the
// table `links` when missing), imports, writes the refusals and a summary line ("Imported N
// links, refused M") to standard error. Gives the exit status: 0 once the file was read, even
// with rows refused; 1 when the file cannot be read, the store fails, or the header does not
// name the columns; 2 for arguments it does not take, with a usage line.
[[nodiscard]] int runImport(std::span<const std::string_view> args);

}  // namespace quorvo
