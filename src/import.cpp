/*
 * Turns the rows of a CSV text into stored links. readHeader finds the columns, each row is
 * checked for its shape and against the policy, and the rows that pass wait in a Batch, which
 * hands them to the database in transactions. Refusals come both from the row checks and from the
 * store's answers; they meet in one map keyed by line, which goes into the report as importLinks
 * returns. runImport wraps this as a command: arguments, file, store, policy, import, then
 * messages and exit status.
 */
#include "import.h"

#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>

#include "csv.h"
#include "platform/crypto.h"
#include "platform/dotenv.h"
#include "platform/log.h"
#include "shorten.h"

namespace quorvo {

namespace {

constexpr const char* kUsage = "usage: quorvo import FILE.csv [--user ID]\n";

// The columns an import reads, by their place in the header.
struct Columns {
    // The fewest fields a row may have; a row with more is accepted and its extra fields are not
    // read.
    std::size_t count = 0;
    std::size_t shortName = 0;
    std::size_t url = 0;
    std::optional<std::size_t> userID;
};

// Names must match exactly, and the first of two equal names wins. The header id,short_name,url
// gives count 3, shortName 1, url 2 and no userID.
Result<Columns> readHeader(const std::vector<std::string>& names) {
    Columns columns;
    columns.count = names.size();
    // Optional, because index 0 is a real column and could not stand for a missing one.
    std::optional<std::size_t> shortName, url;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == "short_name" && !shortName) shortName = i;
        if (names[i] == "url" && !url) url = i;
        if (names[i] == "user_id" && !columns.userID) columns.userID = i;
    }
    if (!shortName) return Failure{"the header has no column short_name"};
    if (!url) return Failure{"the header has no column url"};
    columns.shortName = *shortName;
    columns.url = *url;
    return columns;
}

// Why each refused row was refused, by its line.
using Refusals = std::map<std::size_t, std::string>;

// The rows waiting for their transaction, with the lines they came from.
class Batch {
public:
    Batch(Database& db, Refusals& refusals, ImportSummary& summary)
        : db_(db), refusals_(refusals), summary_(summary) {}

    void add(Link link, std::size_t line) {
        // A link and its line share an index in the two vectors, so they are filled and cleared
        // together.
        links_.push_back(std::move(link));
        lines_.push_back(line);
    }
    [[nodiscard]] bool full() const { return links_.size() >= kImportBatchRows; }

    // Stores the rows waiting, in as many transactions as the time bound asks.
    Result<void> store() {
        // Counts the rows answered so far, and so is also the index of the next answer's line.
        // With 5 rows waiting and 3 answers from the first call, the second call gets the last 2.
        // Each call must answer for at least one row, or the loop would not end.
        std::size_t done = 0;
        while (done < links_.size()) {
            auto rest = std::span<const Link>(links_).subspan(done);
            auto added = db_.insertLinks(rest, kImportBatchTime);
            if (!added) return added.error();
            for (bool ok : *added) {
                if (ok) {
                    ++summary_.added;
                } else {
                    ++summary_.refused;
                    refusals_[lines_[done]] = kShortUrlExists;
                }
                ++done;
            }
        }
        links_.clear();
        lines_.clear();
        return {};
    }

private:
    Database& db_;
    Refusals& refusals_;
    ImportSummary& summary_;
    std::vector<Link> links_;
    std::vector<std::size_t> lines_;
};

// Why the policy refuses a row, or nothing.
const char* refusal(const LinkPolicy& policy, std::string_view name, std::string_view url) {
    // The first reason found is the one reported: a row with both an invalid URL and a reserved
    // name is refused for its URL.
    if (!policy.acceptsURL(url)) return kInvalidURL;
    if (policy.blocksTarget(url)) return kURLNotAllowed;
    if (policy.reserves(name)) return kShortUrlReserved;
    return nullptr;
}

}  // namespace

Result<ImportSummary> importLinks(Database& db, const LinkPolicy& policy, std::string_view csv,
                                  const std::string* user, std::string& report) {
    CsvReader reader(csv);
    auto header = reader.next();
    if (!header) return Failure{"the file is empty"};
    if (!*header) return header->error().wrap("the header does not read");
    auto columns = readHeader((*header)->fields);
    if (!columns) return columns.error();

    ImportSummary summary;
    Refusals refusals;
    Batch batch(db, refusals, summary);
    auto refuse = [&](std::size_t line, std::string why) {
        ++summary.refused;
        refusals[line] = std::move(why);
    };
    // The refusals in line order, also when the store fails part-way.
    struct Writer {
        Refusals& refusals;
        std::string& report;
        // Runs on every return below, so the report is filled only once importLinks has returned.
        // writer is declared after refusals and is therefore destroyed before it, while the map
        // still exists.
        ~Writer() {
            for (const auto& [line, why] : refusals) {
                report += "line " + std::to_string(line) + ": " + why + "\n";
            }
        }
    } writer{refusals, report};
    while (auto record = reader.next()) {
        if (!*record) {
            // The reader went on at the next line: the refused row began on the line before.
            refuse(reader.lineStarted(), "malformed row: " + record->error().text);
            continue;
        }
        const CsvRecord& row = **record;
        // The header has at least two columns by now, so a single empty field cannot be a usable
        // row; it is skipped without counting as refused.
        if (row.fields.size() == 1 && row.fields[0].empty()) continue;  // a blank line
        // Keeps the column indexes used below within row.fields.
        if (row.fields.size() < columns->count) {
            refuse(row.line, "malformed row: " + std::to_string(row.fields.size()) +
                                 " fields where the header has " + std::to_string(columns->count));
            continue;
        }
        const std::string& name = row.fields[columns->shortName];
        const std::string& url = row.fields[columns->url];
        if (const char* why = refusal(policy, name, url)) {
            refuse(row.line, why);
            continue;
        }
        // A failure here ends the import, and the rows still waiting in batch are not stored.
        auto id = newUUIDv4();
        if (!id) return id.error();
        // The caller's user wins over the row's user_id, even when it is empty.
        std::string owner = user ? *user : columns->userID ? row.fields[*columns->userID] : "";
        batch.add(Link{std::move(*id), url, name, std::move(owner)}, row.line);
        if (batch.full()) {
            if (auto stored = batch.store(); !stored) return stored.error();
        }
    }
    // Stores what is left after the last full batch: of 1200 accepted rows, 1000 went in two
    // batches above and 200 go here. With no rows waiting it does nothing.
    if (auto stored = batch.store(); !stored) return stored.error();
    return summary;
}

int runImport(std::span<const std::string_view> args) {
    std::optional<std::string> file;
    std::optional<std::string> user;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Whatever follows --user is taken as the ID, and a later --user replaces an earlier one.
        // A trailing --user has no ID and ends in the usage error, as does a second file name.
        if (args[i] == "--user" && i + 1 < args.size()) {
            user = std::string(args[++i]);
        } else if (!file && !args[i].starts_with("--")) {
            file = std::string(args[i]);
        } else {
            writeAll(2, kUsage);
            return 2;
        }
    }
    if (!file) {
        writeAll(2, kUsage);
        return 2;
    }

    std::ifstream in(*file, std::ios::binary);
    std::string csv((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        writeAll(2, "Failed to read " + *file + "\n");
        return 1;
    }
    if (!in.is_open()) {
        writeAll(2, "Failed to read " + *file + "\n");
        return 1;
    }

    (void)applyDotEnv(".env");
    // Opened after the file, so a file that does not open leaves the store untouched.
    auto db = initDB();
    if (!db) {
        writeAll(2, "Failed to import: " + db.error().text + "\n");
        return 1;
    }
    if (auto created = (*db)->createTable(); !created) {
        writeAll(2, "Failed to import: " + created.error().text + "\n");
        return 1;
    }
    auto policy = LinkPolicy::fromEnvironment();
    if (!policy) {
        writeAll(2, "Failed to import: " + policy.error().text + "\n");
        return 1;
    }

    std::string report;
    auto summary = importLinks(**db, *policy, csv, user ? &*user : nullptr, report);
    // Written before the result is checked, so that refusals found ahead of a failure are still
    // shown.
    writeAll(2, report);
    if (!summary) {
        writeAll(2, "Failed to import: " + summary.error().text + "\n");
        return 1;
    }
    writeAll(2, "Imported " + std::to_string(summary->added) + " links, refused " +
                    std::to_string(summary->refused) + "\n");
    return 0;
}

}  // namespace quorvo
