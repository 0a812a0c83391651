// The ceiling the link store allows: the service's own statements run straight against SQLite,
// with the service's connection settings and no HTTP in front, so that the load benchmark can
// compare each store-bound figure of the service with what SQLite itself does on this machine.
//
//   quorvo_store_reference seed   DB LINKS OWNER OWNED   make DB with LINKS links, OWNED of them
//                                                        belonging to OWNER (one transaction)
//   quorvo_store_reference insert DB SECONDS             one writer, one INSERT per commit
//   quorvo_store_reference group  DB SECONDS ROWS        one writer, ROWS INSERTs per commit,
//                                                        each group BEGIN IMMEDIATE ... COMMIT
//   quorvo_store_reference lookup DB SECONDS THREADS NAMES
//                                                        THREADS readers, one connection each,
//                                                        looking up random seeded names
//   quorvo_store_reference list   DB SECONDS OWNER       one reader listing OWNER's links
//
// Each measuring mode prints one line "QRVREF {json}" with the operations done, the rate, the
// median and 99th percentile of one operation's time in microseconds, the failures, and the
// process's CPU seconds and peak resident size. In the group mode an operation is a row inserted,
// and the percentiles are those of a group's commit: the time from its BEGIN IMMEDIATE to the
// return of its COMMIT, the least a row of such a group waits.

#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "store_sqlite_statements.h"

namespace {

using quorvo::sqlite_statements::kCreateTable;
using quorvo::sqlite_statements::kFindOriginalURL;
using quorvo::sqlite_statements::kInsertLink;
using quorvo::sqlite_statements::kListLinks;

// The connection settings the store's SQLite layer applies (platform/sqlite.cpp) with the default
// busy timeout.
constexpr const char* kSettings[] = {"PRAGMA busy_timeout = 5000", "PRAGMA locking_mode = NORMAL",
                                     "PRAGMA synchronous = NORMAL"};

using Clock = std::chrono::steady_clock;

// Ends the whole process with status 1, also when a reader thread calls it. The SQLite message is
// read from db while the connection is still open; without a connection only the given text is
// printed.
[[noreturn]] void die(const std::string& what, sqlite3* db = nullptr) {
    std::fprintf(stderr, "store reference: %s%s%s\n", what.c_str(), db ? ": " : "",
                 db ? sqlite3_errmsg(db) : "");
    std::exit(1);
}

sqlite3* openConnection(const std::string& path) {
    sqlite3* db = nullptr;
    int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
    // SQLite usually hands back a handle even when opening fails, so die can still read the reason
    // from it.
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) die("open", db);
    for (const char* sql : kSettings) {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sql, db);
    }
    return db;
}

// The length is passed because a string_view need not end in a NUL. The persistent flag tells
// SQLite that the statement will be kept for long, as the loops here run one statement again and
// again. The caller finalizes it before closing the connection.
sqlite3_stmt* prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &statement, nullptr) != SQLITE_OK)
        die(std::string(sql), db);
    return statement;
}

// SQLITE_STATIC makes SQLite keep the pointer and copy nothing, so the text must stay alive and
// unchanged until the statement has been reset and its bindings cleared. This is why callers bind
// named strings and not temporaries. Indexes start at 1.
void bind(sqlite3_stmt* statement, int index, const std::string& text) {
    sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

// Takes four bits a digit, lowest first. The refill comes before digit 15, so the first draw
// serves 15 digits and later ones up to 16: a name of 8 digits takes one draw, a UUID of 32 takes
// three.
std::string hex(std::mt19937_64& random, int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(static_cast<std::size_t>(digits));
    std::uint64_t bits = random();
    for (int i = 0; i < digits; ++i) {
        if (i % 16 == 15) bits = random();
        out += kHex[bits & 15];
        bits >>= 4;
    }
    return out;
}

// A version 4 UUID in its text form, from a fast generator: the ceiling leaves out the secure
// random source the service draws from.
std::string uuid(std::mt19937_64& random) {
    std::string h = hex(random, 32);
    // Digit 12 opens the third group and holds the version. Digit 16 opens the fourth and must be
    // 8, 9, a or b: the character's code modulo 4 picks one, so '7' (55) gives index 3 and becomes
    // 'b'.
    h[12] = '4';
    h[16] = "89ab"[h[16] % 4];
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
           "-" + h.substr(20, 12);
}

// Operation times in microseconds, in buckets 1 % wide (the bucket of t is floor(100 ln(1 + t))),
// so that a percentile is exact to about 1 % in a few kilobytes.
class Times {
public:
    void add(Clock::duration d) {
        double us = std::chrono::duration<double, std::micro>(d).count();
        // Negative times are raised to 0, which keeps the logarithm and the index from going below
        // zero. A time of 9 us gives 100 ln(10) = 230.26 and falls in bucket 230.
        auto i = static_cast<std::size_t>(100.0 * std::log1p(std::max(us, 0.0)));
        // A time beyond the range is counted in the last bucket, so the total stays equal to the
        // sum of the buckets, which percentile relies on.
        ++buckets_[std::min(i, buckets_.size() - 1)];
        ++count_;
    }
    // Adding bucket by bucket gives the same result as if one object had taken all the times,
    // which averaging percentiles would not. There is no locking: the other object's thread must
    // have finished.
    void merge(const Times& other) {
        for (std::size_t i = 0; i < buckets_.size(); ++i) buckets_[i] += other.buckets_[i];
        count_ += other.count_;
    }
    [[nodiscard]] double percentile(double p) const {
        // With nothing measured the answer is 0, so a report can still be printed.
        if (count_ == 0) return 0;
        // The rank counts from 0 and the loop stops at the first bucket whose running total
        // exceeds it. With four times and p = 50 the rank is 2, so the third smallest is taken.
        auto want = static_cast<std::uint64_t>(p / 100.0 * static_cast<double>(count_));
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < buckets_.size(); ++i) {
            seen += buckets_[i];
            // The exact time is no longer known, so the middle of the bucket on the logarithmic
            // scale stands for it: bucket 230 gives exp(2.305) - 1, about 9.02 us.
            if (seen > want) return std::expm1((static_cast<double>(i) + 0.5) / 100.0);
        }
        // Reached when no running total exceeds the rank, as with p = 100, where the rank equals
        // the count. The answer is then the upper edge of the last bucket.
        return std::expm1(static_cast<double>(buckets_.size()) / 100.0);
    }
    [[nodiscard]] std::uint64_t count() const { return count_; }

private:
    std::vector<std::uint64_t> buckets_ = std::vector<std::uint64_t>(2400);  // up to 26 s
    std::uint64_t count_ = 0;
};

// User and system time of all the process's threads since it started, so only the difference of
// two calls measures a stretch of work.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Reads the kernel's high-water mark, which covers the process's whole life, set-up included.
// strtol skips the blanks after the label and stops before the unit. Where the file or the line
// does not exist the answer is 0.
long peakRssKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

// The operations and the rate come from the number of recorded times. Callers record failed
// operations too, so the errors are part of ops and not an addition to it. CPU time is read here,
// after the connections are closed, so it includes the closing.
void report(const char* mode, const Times& times, std::uint64_t failures, double seconds,
            double cpuBefore) {
    std::printf(
        "QRVREF {\"mode\": \"%s\", \"ops\": %llu, \"seconds\": %.3f, \"rate\": %.1f, "
        "\"p50_us\": %.0f, \"p99_us\": %.0f, \"errors\": %llu, \"cpu_s\": %.3f, "
        "\"peak_rss_kib\": %ld}\n",
        mode, static_cast<unsigned long long>(times.count()), seconds,
        static_cast<double>(times.count()) / seconds, times.percentile(50), times.percentile(99),
        static_cast<unsigned long long>(failures), cpuSeconds() - cpuBefore, peakRssKiB());
}

// The one rule for names that seeding and lookups share; if they differed, the lookups would find
// nothing. Numbers are padded to five digits and longer ones kept whole: 42 gives s00042 and
// 100000 gives s100000.
std::string seededName(long i) {
    char name[24];
    std::snprintf(name, sizeof name, "s%05ld", i);
    return name;
}

// Fills the table from a fixed random seed, so the same arguments give the same rows. Any failure
// ends the process before the commit, and SQLite then keeps none of the inserted rows.
void seed(const std::string& path, long links, const std::string& owner, long owned) {
    sqlite3* db = openConnection(path);
    if (sqlite3_exec(db, std::string(kCreateTable).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        die("create", db);
    // Without an open transaction each insert would commit by itself, which is far slower for a
    // large table.
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) die("begin", db);
    sqlite3_stmt* insert = prepare(db, kInsertLink);
    std::mt19937_64 random(42);
    // The owner's links are spread evenly through the table, as a scan meets them.
    long every = owned > 0 ? links / owned : 0;
    for (long i = 0; i < links; ++i) {
        std::string id = uuid(random);
        std::string url = "https://example.com/articles/" + std::to_string(i) + "?ref=bench";
        std::string name = seededName(i);
        // With 10 links and 3 owned, every is 3: links 0, 3 and 6 get the owner, while link 9 is
        // left out because 9 / 3 is not below 3. When every is 0 the first test stops the
        // expression before it divides by zero.
        std::string user = every > 0 && i % every == 0 && i / every < owned ? owner : "";
        bind(insert, 1, id);
        bind(insert, 2, url);
        bind(insert, 3, name);
        bind(insert, 4, user);
        if (sqlite3_step(insert) != SQLITE_DONE) die("seed insert", db);
        // A statement must be reset before it can be bound again. Clearing the bindings then drops
        // the pointers to this round's strings, which are destroyed at the end of the loop body.
        sqlite3_reset(insert);
        sqlite3_clear_bindings(insert);
    }
    sqlite3_finalize(insert);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) die("commit", db);
    sqlite3_close_v2(db);
}

// No transaction is opened, so each step of the insert also commits and its time includes the
// commit. Failures are counted and the run goes on.
void insertLoad(const std::string& path, double seconds) {
    const double cpuBefore = cpuSeconds();
    sqlite3* db = openConnection(path);
    sqlite3_stmt* insert = prepare(db, kInsertLink);
    // Seeded anew on each run, since a fixed seed would repeat the ids and names of an earlier run
    // against the same database.
    std::mt19937_64 random(std::random_device{}());
    Times times;
    std::uint64_t failures = 0;
    const auto start = Clock::now();
    // Seconds are kept as a double, so fractions such as 0.5 work. The deadline is tested only
    // before an operation, so the last one may pass it, and the rate therefore uses the time that
    // really elapsed.
    const auto end = start + std::chrono::duration<double>(seconds);
    Clock::time_point now = start;
    while (now < end) {
        std::string id = uuid(random);
        std::string name = hex(random, 8);
        std::string url = "https://example.com/bench/" + name;
        const std::string user;
        bind(insert, 1, id);
        bind(insert, 2, url);
        bind(insert, 3, name);
        bind(insert, 4, user);
        if (sqlite3_step(insert) != SQLITE_DONE) ++failures;
        sqlite3_reset(insert);
        sqlite3_clear_bindings(insert);
        auto done = Clock::now();
        // An operation runs from the end of the one before to its own end, so building the row is
        // included and one clock reading serves both.
        times.add(done - now);
        now = done;
    }
    const double elapsed = std::chrono::duration<double>(now - start).count();
    sqlite3_finalize(insert);
    sqlite3_close_v2(db);
    report("insert", times, failures, elapsed, cpuBefore);
}

// Keeps two tallies, one time for each group and one count for each row, and so prints its own
// line instead of calling report, which would take the groups for operations.
void groupLoad(const std::string& path, double seconds, long rows) {
    const double cpuBefore = cpuSeconds();
    sqlite3* db = openConnection(path);
    sqlite3_stmt* begin = prepare(db, "BEGIN IMMEDIATE");
    sqlite3_stmt* commit = prepare(db, "COMMIT");
    sqlite3_stmt* insert = prepare(db, kInsertLink);
    std::mt19937_64 random(std::random_device{}());
    Times groups;
    std::uint64_t inserted = 0;
    std::uint64_t failures = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    Clock::time_point now = start;
    while (now < end) {
        // IMMEDIATE takes the write lock here, waiting up to the busy timeout if another
        // connection holds it. A plain BEGIN would put this off until the first insert.
        if (sqlite3_step(begin) != SQLITE_DONE) die("begin", db);
        sqlite3_reset(begin);
        for (long i = 0; i < rows; ++i) {
            std::string id = uuid(random);
            std::string name = hex(random, 8);
            std::string url = "https://example.com/bench/" + name;
            const std::string user;
            bind(insert, 1, id);
            bind(insert, 2, url);
            bind(insert, 3, name);
            bind(insert, 4, user);
            if (sqlite3_step(insert) == SQLITE_DONE) {
                ++inserted;
            } else {
                // A failed row does not stop its group: the remaining rows are still tried and the
                // commit follows.
                ++failures;
            }
            sqlite3_reset(insert);
            sqlite3_clear_bindings(insert);
        }
        if (sqlite3_step(commit) != SQLITE_DONE) die("commit", db);
        sqlite3_reset(commit);
        auto done = Clock::now();
        groups.add(done - now);
        now = done;
    }
    const double elapsed = std::chrono::duration<double>(now - start).count();
    sqlite3_finalize(insert);
    sqlite3_finalize(commit);
    sqlite3_finalize(begin);
    sqlite3_close_v2(db);
    // Only rows that went in count: 50 groups of 100 rows in 2 s, none failing, make 2500 a
    // second.
    const double rate = static_cast<double>(inserted) / elapsed;
    std::printf(
        "QRVREF {\"mode\": \"group\", \"rows_per_group\": %ld, \"ops\": %llu, \"groups\": %llu, "
        "\"seconds\": %.3f, \"rate\": %.1f, \"p50_us\": %.0f, \"p99_us\": %.0f, "
        "\"errors\": %llu, \"cpu_s\": %.3f, \"peak_rss_kib\": %ld}\n",
        rows, static_cast<unsigned long long>(inserted),
        static_cast<unsigned long long>(groups.count()), elapsed, rate, groups.percentile(50),
        groups.percentile(99), static_cast<unsigned long long>(failures), cpuSeconds() - cpuBefore,
        peakRssKiB());
}

// Each reader opens its own connection and records into its own slot, so the readers share just
// the failure counter while they run. At least one thread and one name are required, and names
// must not exceed the number of links seeded, or the misses count as failures.
void lookupLoad(const std::string& path, double seconds, int threads, long names) {
    const double cpuBefore = cpuSeconds();
    // Sized before the threads start, because they hold references to its elements and a growing
    // vector would move them.
    std::vector<Times> times(static_cast<std::size_t>(threads));
    std::atomic<std::uint64_t> failures{0};
    std::vector<std::thread> workers;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    for (int t = 0; t < threads; ++t) {
        // The thread number is captured by value because the loop goes on changing it. Everything
        // else is captured by reference and outlives the threads, which are joined below.
        workers.emplace_back([&, t] {
            sqlite3* db = openConnection(path);
            sqlite3_stmt* find = prepare(db, kFindOriginalURL);
            // Each thread has a fixed seed of its own, 1 for thread 0 and 7920 for thread 1, so
            // the readers follow different sequences that are the same on each run.
            std::mt19937_64 random(static_cast<std::uint64_t>(t) * 7919 + 1);
            std::uniform_int_distribution<long> pick(0, names - 1);
            Times& mine = times[static_cast<std::size_t>(t)];
            for (Clock::time_point now = Clock::now(); now < end;) {
                std::string name = seededName(pick(random));
                bind(find, 1, name);
                int rc = sqlite3_step(find);
                if (rc == SQLITE_ROW) {
                    // The column's memory belongs to SQLite and is valid only until the statement
                    // moves on or is reset, so the text is copied out first.
                    std::string url(reinterpret_cast<const char*>(sqlite3_column_text(find, 0)),
                                    static_cast<std::size_t>(sqlite3_column_bytes(find, 0)));
                    if (url.empty()) ++failures;
                } else {
                    ++failures;
                }
                sqlite3_reset(find);
                sqlite3_clear_bindings(find);
                auto done = Clock::now();
                mine.add(done - now);
                now = done;
            }
            sqlite3_finalize(find);
            sqlite3_close_v2(db);
        });
    }
    for (auto& w : workers) w.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (std::size_t t = 1; t < times.size(); ++t) times[0].merge(times[t]);
    report("lookup", times[0], failures, elapsed, cpuBefore);
}

// One operation is a complete listing, with three columns of each row copied into strings. The
// owner needs at least one link, as an empty listing counts as a failure.
void listLoad(const std::string& path, double seconds, const std::string& owner) {
    const double cpuBefore = cpuSeconds();
    sqlite3* db = openConnection(path);
    sqlite3_stmt* list = prepare(db, kListLinks);
    Times times;
    std::uint64_t failures = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    Clock::time_point now = start;
    while (now < end) {
        bind(list, 1, owner);
        std::vector<std::string> rows;
        int rc;
        while ((rc = sqlite3_step(list)) == SQLITE_ROW) {
            for (int c = 0; c < 3; ++c) {
                rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(list, c)),
                                  static_cast<std::size_t>(sqlite3_column_bytes(list, c)));
            }
        }
        // The loop ends on any code other than a row, so the last code tells a finished listing
        // from one broken off by an error.
        if (rc != SQLITE_DONE || rows.empty()) ++failures;
        sqlite3_reset(list);
        sqlite3_clear_bindings(list);
        auto done = Clock::now();
        times.add(done - now);
        now = done;
    }
    const double elapsed = std::chrono::duration<double>(now - start).count();
    sqlite3_finalize(list);
    sqlite3_close_v2(db);
    report("list", times, failures, elapsed, cpuBefore);
}

}  // namespace

// A mode is accepted only with its exact number of arguments; anything else prints the usage and
// exits with 2, while a database failure exits with 1. A group of zero rows is refused, since it
// would time empty transactions.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto usage = [] {
        std::fprintf(stderr,
                     "usage: quorvo_store_reference seed DB LINKS OWNER OWNED\n"
                     "       quorvo_store_reference insert DB SECONDS\n"
                     "       quorvo_store_reference group DB SECONDS ROWS\n"
                     "       quorvo_store_reference lookup DB SECONDS THREADS NAMES\n"
                     "       quorvo_store_reference list DB SECONDS OWNER\n");
        return 2;
    };
    if (args.size() < 2) return usage();
    const std::string& mode = args[0];
    const std::string& db = args[1];
    if (mode == "seed" && args.size() == 5) {
        seed(db, std::atol(args[2].c_str()), args[3], std::atol(args[4].c_str()));
    } else if (mode == "insert" && args.size() == 3) {
        insertLoad(db, std::atof(args[2].c_str()));
    } else if (mode == "group" && args.size() == 4 && std::atol(args[3].c_str()) > 0) {
        groupLoad(db, std::atof(args[2].c_str()), std::atol(args[3].c_str()));
    } else if (mode == "lookup" && args.size() == 5) {
        lookupLoad(db, std::atof(args[2].c_str()), std::atoi(args[3].c_str()),
                   std::atol(args[4].c_str()));
    } else if (mode == "list" && args.size() == 4) {
        listLoad(db, std::atof(args[2].c_str()), args[3]);
    } else {
        return usage();
    }
    return 0;
}
