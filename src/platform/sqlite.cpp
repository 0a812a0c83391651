#include "platform/sqlite.h"

#include <sqlite3.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/metrics.h"
#include "platform/text.h"

namespace quorvo {
namespace {

// ---------------------------------------------------------------------------------------------
// Data sources

constexpr std::string_view kUriPrefix = "file:";
constexpr std::array<std::string_view, 6> kJournalModes = {"DELETE", "TRUNCATE", "PERSIST",
                                                           "MEMORY", "WAL",      "OFF"};

// Percent-decodes one name or value; false on a "%" not followed by two hexadecimal digits.
bool percentDecode(std::string_view text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return false;
        int high = hexDigitValue(text[i + 1]);
        int low = hexDigitValue(text[i + 2]);
        if (high < 0 || low < 0) return false;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

Failure invalidValue(std::string_view value, std::string_view name) {
    return Failure{"invalid value \"" + std::string(value) + "\" for connection option " +
                   std::string(name)};
}

// Applies one option to the settings. An unknown name fails only when unknownFails; in a URI the
// other parameters are SQLite's.
Result<void> applyOption(std::string_view pair, bool unknownFails, SqliteSettings& settings) {
    std::size_t equals = pair.find('=');
    std::string name;
    std::string value;
    if (!percentDecode(pair.substr(0, equals), name) ||
        (equals != std::string_view::npos && !percentDecode(pair.substr(equals + 1), value))) {
        return Failure{"invalid percent escape in connection option \"" + std::string(pair) + "\""};
    }

    if (name == "_busy_timeout") {
        int ms = 0;
        const char* end = value.data() + value.size();
        auto [stop, error] = std::from_chars(value.data(), end, ms);
        bool digitsOnly = !value.empty() && std::all_of(value.begin(), value.end(),
                                                        [](char c) { return isAsciiDigit(c); });
        if (!digitsOnly || error != std::errc{} || stop != end) return invalidValue(value, name);
        settings.busyTimeoutMs = ms;
        return {};
    }
    if (name == "_journal_mode") {
        std::string mode = asciiUpper(value);
        if (std::find(kJournalModes.begin(), kJournalModes.end(), mode) == kJournalModes.end()) {
            return invalidValue(value, name);
        }
        settings.journalMode = std::move(mode);
        return {};
    }
    if (unknownFails) return Failure{"unknown connection option \"" + name + "\""};
    return {};
}

Result<void> applyOptions(std::string_view query, bool unknownFails, SqliteSettings& settings) {
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        if (!pair.empty()) {
            if (auto applied = applyOption(pair, unknownFails, settings); !applied) return applied;
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Failure texts

// strerror_r comes in two forms, the XSI one returning int and the GNU one returning the text.
[[maybe_unused]] const char* strerrorText(int result, const char* buffer) {
    return result == 0 ? buffer : "unknown error";
}
[[maybe_unused]] const char* strerrorText(const char* text, const char*) { return text; }

std::string systemErrorText(int errnum) {
    char buffer[256] = {};
    return strerrorText(strerror_r(errnum, buffer, sizeof buffer), buffer);
}

// SQLite's message for the connection's last failure, followed by ": " and the operating system's
// reason when the file could not be opened or read or written and the system gave one.
std::string errorText(sqlite3* db) {
    if (!db) return "out of memory";
    std::string text = sqlite3_errmsg(db);
    int code = sqlite3_extended_errcode(db);
    int primary = code & 0xff;
    bool systemCause =
        primary == SQLITE_CANTOPEN || (primary == SQLITE_IOERR && code != SQLITE_IOERR_NOMEM);
    if (int errnum = sqlite3_system_errno(db); systemCause && errnum != 0) {
        text += ": ";
        text += systemErrorText(errnum);
    }
    return text;
}

// Resets a statement and clears its bindings on every way out of a run, so that the next run
// starts fresh and no binding outlives the texts it points at.
class ResetOnExit {
public:
    explicit ResetOnExit(sqlite3_stmt* statement) : statement_(statement) {}
    ResetOnExit(const ResetOnExit&) = delete;
    ResetOnExit& operator=(const ResetOnExit&) = delete;
    ~ResetOnExit() {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }

private:
    sqlite3_stmt* statement_;
};

}  // namespace

Result<SqliteSettings> parseDataSource(std::string_view dataSource) {
    SqliteSettings settings;
    if (dataSource.starts_with(kUriPrefix)) {
        settings.fileName = std::string(dataSource);
        std::string_view beforeFragment = dataSource.substr(0, dataSource.find('#'));
        std::size_t question = beforeFragment.find('?');
        if (question == std::string_view::npos) return settings;
        if (auto applied = applyOptions(beforeFragment.substr(question + 1), false, settings);
            !applied) {
            return applied.error();
        }
        return settings;
    }

    std::size_t question = dataSource.empty() ? std::string_view::npos : dataSource.find('?', 1);
    settings.fileName = std::string(dataSource.substr(0, question));
    if (question == std::string_view::npos) return settings;
    if (auto applied = applyOptions(dataSource.substr(question + 1), true, settings); !applied) {
        return applied.error();
    }
    return settings;
}

// ---------------------------------------------------------------------------------------------
// Connections

void SqliteConnection::CloseDatabase::operator()(sqlite3* db) const { sqlite3_close_v2(db); }
void SqliteConnection::FinalizeStatement::operator()(sqlite3_stmt* statement) const {
    sqlite3_finalize(statement);
}

SqliteConnection::SqliteConnection(DatabaseHandle db) : db_(std::move(db)) {}
SqliteConnection::SqliteConnection(SqliteConnection&&) noexcept = default;
SqliteConnection& SqliteConnection::operator=(SqliteConnection&&) noexcept = default;
SqliteConnection::~SqliteConnection() = default;

Result<SqliteConnection> SqliteConnection::open(const SqliteSettings& settings) {
    sqlite3* raw = nullptr;
    int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
    int rc = sqlite3_open_v2(settings.fileName.c_str(), &raw, flags, nullptr);
    DatabaseHandle db(raw);  // closed on every way out below, also when the open failed
    if (rc != SQLITE_OK) return Failure{errorText(db.get())};

    std::string setup[] = {
        "PRAGMA busy_timeout = " + std::to_string(settings.busyTimeoutMs),
        "PRAGMA locking_mode = NORMAL",
        "PRAGMA synchronous = NORMAL",  // reads the header: fails on a file that is no database
        settings.journalMode.empty() ? "" : "PRAGMA journal_mode = " + settings.journalMode,
    };
    for (const std::string& sql : setup) {
        if (sql.empty()) continue;
        if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            return Failure{errorText(db.get())};
        }
    }
    return SqliteConnection(std::move(db));
}

void SqliteConnection::setBusyTimeout(int milliseconds) {
    sqlite3_busy_timeout(db_.get(), milliseconds);  // also ends a waitForLocksUntil
}

bool SqliteConnection::inTransaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }

// ---------------------------------------------------------------------------------------------
// Waiting for locks until a deadline

namespace detail {
struct LockWait {
    sqlite3* db = nullptr;
    StatementGate* gate = nullptr;
    std::chrono::steady_clock::time_point deadline;
};
}  // namespace detail

namespace {

// SQLite's busy handler for a wait with a deadline. It sleeps as SQLite's own handler does
// (short sleeps first, then 100 ms at a time) and makes a last try at the deadline. A wait of a
// connection that holds no lock (no transaction is open: it waits to begin one) lets the gate's
// readers in while it sleeps, and takes the gate back before the next try; a wait that holds a
// lock (it waits to commit, holding PENDING, which keeps new readers out anyway) keeps the gate.
int waitForLock(void* argument, int count) {
    using Clock = std::chrono::steady_clock;
    constexpr int kDelaysMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    constexpr int kDelays = static_cast<int>(std::size(kDelaysMs));
    const auto& wait = *static_cast<const detail::LockWait*>(argument);
    try {
        const auto now = Clock::now();
        if (now >= wait.deadline) return 0;
        const auto delay = std::min<Clock::duration>(
            std::chrono::milliseconds(kDelaysMs[std::min(count, kDelays - 1)]),
            wait.deadline - now);
        const bool holdsNoLock = sqlite3_txn_state(wait.db, nullptr) == SQLITE_TXN_NONE;
        if (!wait.gate || !holdsNoLock) {
            std::this_thread::sleep_for(delay);
            return 1;
        }
        wait.gate->writerSleeps();
        std::this_thread::sleep_for(delay);
        return wait.gate->writerWakes(wait.deadline) ? 1 : 0;
    } catch (...) {
        return 0;  // nothing may unwind through SQLite: give up the wait
    }
}

}  // namespace

void SqliteConnection::waitForLocksUntil(std::chrono::steady_clock::time_point deadline,
                                         detail::StatementGate* gate) {
    if (!lockWait_) lockWait_ = std::make_unique<detail::LockWait>();
    *lockWait_ = detail::LockWait{db_.get(), gate, deadline};
    sqlite3_busy_handler(db_.get(), waitForLock, lockWait_.get());
}

// ---------------------------------------------------------------------------------------------
// Change counters

// The file as the VFS opened it, with the name it was given, which the VFS may read until the
// file is closed; and, once the file holds a whole page, the VFS's read-only shared mapping of that
// page, through which the counter is read without a system call. A shared mapping shows every
// write to the file, by any process, as soon as it is made. It is taken only when the file holds
// a valid header and at least kMappedBytes, so that the mapped page lies inside the file: SQLite
// never shortens an open database below its first page, so reading the page cannot fault.
struct SqliteChangeCounter::File {
    static constexpr sqlite3_int64 kMappedBytes = 4096;

    sqlite3_filename name = nullptr;
    std::unique_ptr<unsigned char[]> storage;  // the VFS's file object, szOsFile bytes
    std::atomic<const unsigned char*> page{nullptr};
    std::mutex mapping;  // one thread at a time tries to map

    sqlite3_file* file() { return reinterpret_cast<sqlite3_file*>(storage.get()); }
    ~File() {
        if (storage && file()->pMethods) {
            if (const unsigned char* mapped = page.load()) {
                file()->pMethods->xUnfetch(file(), 0, const_cast<unsigned char*>(mapped));
            }
            file()->pMethods->xClose(file());
        }
        if (name) sqlite3_free_filename(name);
    }

    // Maps the first page when the file holds one and the VFS can map; otherwise reads go on
    // with pread.
    void tryToMap() {
        std::unique_lock lock(mapping, std::try_to_lock);
        if (!lock || page.load(std::memory_order_relaxed)) return;
        sqlite3_file* f = file();
        sqlite3_int64 size = 0;
        if (f->pMethods->iVersion < 3 || f->pMethods->xFileSize(f, &size) != SQLITE_OK ||
            size < kMappedBytes) {
            return;
        }
        sqlite3_int64 limit = kMappedBytes;
        if (f->pMethods->xFileControl(f, SQLITE_FCNTL_MMAP_SIZE, &limit) != SQLITE_OK) return;
        void* mapped = nullptr;
        if (f->pMethods->xFetch(f, 0, static_cast<int>(kMappedBytes), &mapped) != SQLITE_OK ||
            !mapped) {
            return;
        }
        page.store(static_cast<const unsigned char*>(mapped), std::memory_order_release);
    }
};

SqliteChangeCounter::SqliteChangeCounter(std::unique_ptr<File> file) : file_(std::move(file)) {}
SqliteChangeCounter::SqliteChangeCounter(SqliteChangeCounter&&) noexcept = default;
SqliteChangeCounter& SqliteChangeCounter::operator=(SqliteChangeCounter&&) noexcept = default;
SqliteChangeCounter::~SqliteChangeCounter() = default;

namespace {

// The write and read versions (bytes 18 and 19: 2 in WAL mode) and the change counter (bytes 24
// to 27, big-endian) from the header's bytes 18 to 27.
std::optional<std::uint32_t> counterFromHeader(const unsigned char* header) {
    if (header[0] != 1 || header[1] != 1) return std::nullopt;
    return std::uint32_t{header[6]} << 24 | std::uint32_t{header[7]} << 16 |
           std::uint32_t{header[8]} << 8 | std::uint32_t{header[9]};
}

}  // namespace

std::optional<std::uint32_t> SqliteChangeCounter::read() const {
    unsigned char header[10];
    if (const unsigned char* page = file_->page.load(std::memory_order_acquire)) {
        // Another process may be writing the page: read each byte once, as it is now.
        for (int i = 0; i < 10; ++i) header[i] = __atomic_load_n(page + 18 + i, __ATOMIC_RELAXED);
        std::atomic_thread_fence(std::memory_order_acquire);
        return counterFromHeader(header);
    }
    // The unix VFS's xRead is a pread and keeps no state of its own on success, so concurrent
    // reads need no lock.
    sqlite3_file* file = file_->file();
    if (file->pMethods->xRead(file, header, sizeof header, 18) != SQLITE_OK) return std::nullopt;
    auto counter = counterFromHeader(header);
    if (counter) file_->tryToMap();  // a database with a header: from now on, without reading
    return counter;
}

std::string SqliteConnection::filePath() const {
    const char* name = sqlite3_db_filename(db_.get(), "main");
    return name ? name : "";
}

std::string_view sqliteLibraryVersion() { return sqlite3_libversion(); }

Result<SqliteChangeCounter> SqliteConnection::openChangeCounter() {
    const char* name = sqlite3_db_filename(db_.get(), "main");
    if (!name || !*name) return Failure{"the database has no file of its own"};
    sqlite3_vfs* vfs = nullptr;
    if (sqlite3_file_control(db_.get(), "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK ||
        !vfs) {
        return Failure{"the database's VFS is not known"};
    }
    auto file = std::make_unique<SqliteChangeCounter::File>();
    file->name = sqlite3_create_filename(name, "", "", 0, nullptr);
    if (!file->name) return Failure{"out of memory"};
    // make_unique value-initialises: the VFS's file object starts zeroed.
    file->storage = std::make_unique<unsigned char[]>(static_cast<std::size_t>(vfs->szOsFile));
    int flags = 0;
    if (vfs->xOpen(vfs, file->name, file->file(), SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB,
                   &flags) != SQLITE_OK ||
        !file->file()->pMethods) {
        return Failure{"unable to open database file"};
    }
    return SqliteChangeCounter(std::move(file));
}

Result<void> SqliteConnection::exec(std::string_view sql,
                                    std::initializer_list<std::string_view> params) {
    return run(sql, params, 0, nullptr);
}

Result<void> SqliteConnection::execWrite(std::string_view sql,
                                         std::initializer_list<std::string_view> params,
                                         const std::function<void()>& beforeCommit) {
    auto hook = [](void* callback) -> int {
        try {
            (*static_cast<const std::function<void()>*>(callback))();
        } catch (...) {
            // nothing may unwind through SQLite; the commit goes on either way
        }
        return 0;  // go on with the commit
    };
    sqlite3_commit_hook(db_.get(), hook,
                        const_cast<void*>(static_cast<const void*>(&beforeCommit)));
    auto ran = run(sql, params, 0, nullptr);
    sqlite3_commit_hook(db_.get(), nullptr, nullptr);
    return ran;
}

Result<std::vector<SqliteConnection::Row>> SqliteConnection::query(
    std::string_view sql, std::initializer_list<std::string_view> params, std::size_t maxRows) {
    std::vector<Row> rows;
    const RowVisitor keep = [&rows](RowView row) -> Result<void> {
        rows.emplace_back(row.begin(), row.end());
        return {};
    };
    if (auto ran = run(sql, params, maxRows, &keep); !ran) return ran.error();
    return rows;
}

Result<void> SqliteConnection::eachRow(std::string_view sql,
                                       std::initializer_list<std::string_view> params,
                                       const RowVisitor& visit) {
    return run(sql, params, std::numeric_limits<std::size_t>::max(), &visit);
}

Result<void> SqliteConnection::run(std::string_view sql,
                                   std::initializer_list<std::string_view> params,
                                   std::size_t maxRows, const RowVisitor* visit) {
    // 1. The statement: prepared once per connection, then taken from the cache.
    auto cached = statements_.find(sql);
    if (cached == statements_.end()) {
        sqlite3_stmt* raw = nullptr;
        int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
        StatementHandle statement(raw);
        if (rc != SQLITE_OK) return Failure{errorText(db_.get())};
        if (!statement) return Failure{"empty statement"};
        cached = statements_.emplace(std::string(sql), std::move(statement)).first;
    }
    sqlite3_stmt* statement = cached->second.get();
    ResetOnExit reset(statement);

    // 2. The parameters, each as text with its length. SQLITE_STATIC: the texts outlive the run,
    // and the bindings are cleared when it ends.
    if (static_cast<std::size_t>(sqlite3_bind_parameter_count(statement)) != params.size()) {
        return Failure{"wrong number of parameters: the statement has " +
                       std::to_string(sqlite3_bind_parameter_count(statement)) + ", given " +
                       std::to_string(params.size())};
    }
    int index = 1;
    for (std::string_view param : params) {
        const char* text = param.data() ? param.data() : "";  // a null pointer would bind NULL
        if (sqlite3_bind_text64(statement, index++, text, param.size(), SQLITE_STATIC,
                                SQLITE_UTF8) != SQLITE_OK) {
            return Failure{errorText(db_.get())};
        }
    }

    // 3. The steps, handing up to maxRows rows to the visitor.
    // Each column is read with two calls: every call locks the connection, and the type is asked
    // only of a column whose text is missing (NULL, or memory that ran out).
    const int columns = sqlite3_column_count(statement);
    std::vector<std::string_view> row(static_cast<std::size_t>(columns));
    for (std::size_t read = 0;;) {
        int rc = sqlite3_step(statement);
        if (rc == SQLITE_DONE) return {};
        if (rc != SQLITE_ROW) return Failure{errorText(db_.get())};
        if (!visit) continue;
        if (read == maxRows) return {};

        for (int c = 0; c < columns; ++c) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
            if (!text && sqlite3_column_type(statement, c) == SQLITE_NULL) {
                return Failure{std::string("column ") + sqlite3_column_name(statement, c) +
                               " holds NULL"};
            }
            if (!text) return Failure{errorText(db_.get())};
            row[static_cast<std::size_t>(c)] = std::string_view(
                text, static_cast<std::size_t>(sqlite3_column_bytes(statement, c)));
        }
        if (auto visited = (*visit)(row); !visited) return visited;
        if (++read == maxRows) return {};
    }
}

// ---------------------------------------------------------------------------------------------
// The statement gate

namespace detail {

void StatementGate::enterReader() {
    std::unique_lock lock(mutex_);
    if (writerSleeping_ || (!writerActive_ && waitingWriters() == 0)) {
        ++activeReaders_;
        return;
    }
    ++waitingReaders_;
    const std::uint64_t batch = readerBatch_;
    readersLetIn_.wait(lock, [&] { return readerBatch_ != batch; });  // counted in by the admission
}

void StatementGate::leaveReader() {
    std::lock_guard lock(mutex_);
    if (--activeReaders_ != 0) return;
    if (writerActive_) readersOut_.notify_one();
    wakeNextWriter();
}

bool StatementGate::enterWriter(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = nextTicket_++;
    std::condition_variable mine;
    sleepingWriters_.emplace(ticket, &mine);
    const bool admitted = mine.wait_until(lock, deadline, [&] {
        return servingTicket_ == ticket && !writerActive_ && activeReaders_ == 0;
    });
    sleepingWriters_.erase(ticket);
    if (admitted) {
        writerActive_ = true;
        ++servingTicket_;
        passAbandonedTickets();
        return true;
    }

    // Giving up: leave the line, and let in the readers who waited behind this writer.
    if (servingTicket_ == ticket) {
        ++servingTicket_;
        passAbandonedTickets();
    } else {
        abandonedTickets_.insert(ticket);
    }
    if (!writerActive_) admitWaitingReaders();
    wakeNextWriter();
    return false;
}

void StatementGate::leaveWriter() {
    std::lock_guard lock(mutex_);
    writerActive_ = false;
    writerSleeping_ = false;
    admitWaitingReaders();
    wakeNextWriter();
}

void StatementGate::writerSleeps() {
    std::lock_guard lock(mutex_);
    writerSleeping_ = true;
    admitWaitingReaders();
}

bool StatementGate::writerWakes(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    writerSleeping_ = false;
    return readersOut_.wait_until(lock, deadline, [&] { return activeReaders_ == 0; });
}

StatementGate::State StatementGate::state() {
    std::lock_guard lock(mutex_);
    return State{activeReaders_, waitingReaders_, waitingWriters(), writerActive_, writerSleeping_};
}

std::uint64_t StatementGate::waitingWriters() const {
    return nextTicket_ - servingTicket_ - abandonedTickets_.size();
}

void StatementGate::admitWaitingReaders() {
    if (waitingReaders_ == 0) return;
    activeReaders_ += waitingReaders_;
    waitingReaders_ = 0;
    ++readerBatch_;
    readersLetIn_.notify_all();
}

void StatementGate::wakeNextWriter() {
    if (writerActive_ || activeReaders_ != 0) return;
    if (auto next = sleepingWriters_.find(servingTicket_); next != sleepingWriters_.end()) {
        next->second->notify_one();
    }
}

void StatementGate::passAbandonedTickets() {
    while (abandonedTickets_.erase(servingTicket_) != 0) ++servingTicket_;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// The pool

SqlitePool::SqlitePool(std::string_view dataSource) : settings_(parseDataSource(dataSource)) {}

SqlitePool::Lease::Lease(SqlitePool& pool, SqliteConnection connection, bool writer)
    : pool_(&pool), connection_(std::move(connection)), writer_(writer) {}

SqlitePool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      connection_(std::move(other.connection_)),
      writer_(other.writer_) {}

SqlitePool::Lease::~Lease() {
    if (pool_) pool_->giveBack(std::move(connection_), writer_);
}

void SqlitePool::Lease::setDeadline(std::chrono::steady_clock::time_point deadline) {
    if (pool_ && writer_) connection_.waitForLocksUntil(deadline, &pool_->gate_);
}

int SqlitePool::busyTimeoutMs() const {
    return settings_ ? settings_->busyTimeoutMs : SqliteSettings{}.busyTimeoutMs;
}

Result<SqlitePool::Lease> SqlitePool::acquire() {
    return lend(false,
                detail::StatementGate::Clock::now() + std::chrono::milliseconds(busyTimeoutMs()));
}

Result<SqlitePool::Lease> SqlitePool::acquireWriter() {
    return lend(true,
                detail::StatementGate::Clock::now() + std::chrono::milliseconds(busyTimeoutMs()));
}

Result<SqlitePool::Lease> SqlitePool::acquireWriter(
    std::chrono::steady_clock::time_point deadline) {
    return lend(true, deadline);
}

namespace {
std::atomic<Histogram*> gateWaits{nullptr};
}  // namespace

void reportSqliteGateWaits(Histogram* waits) { gateWaits.store(waits, std::memory_order_release); }

Result<SqlitePool::Lease> SqlitePool::lend(bool writer,
                                           std::chrono::steady_clock::time_point deadline) {
    if (!settings_) return settings_.error();

    // 1. The gate: a writer within the busy timeout, a reader once the writer ahead is done.
    using Clock = detail::StatementGate::Clock;
    Histogram* const waits = gateWaits.load(std::memory_order_acquire);
    const Clock::time_point asked = waits ? Clock::now() : Clock::time_point{};
    bool admitted = true;
    if (!writer) {
        gate_.enterReader();
    } else {
        admitted = gate_.enterWriter(deadline);
    }
    if (waits) waits->observe(std::chrono::duration<double>(Clock::now() - asked).count());
    if (!admitted) return Failure{"database is locked"};

    // 2. A connection: an idle one, or a new one.
    std::optional<SqliteConnection> connection;
    {
        std::lock_guard lock(idleMutex_);
        if (!idle_.empty()) {
            connection.emplace(std::move(idle_.back()));
            idle_.pop_back();
        }
    }
    if (!connection) {
        auto opened = SqliteConnection::open(*settings_);
        if (!opened) {
            leaveGate(writer);
            return opened.error();
        }
        connection.emplace(std::move(*opened));
    }

    // 3. What is left of the busy timeout, for SQLite's own waits; a writer's waits let readers
    // in beside it while they hold no lock.
    if (writer) {
        connection->waitForLocksUntil(deadline, &gate_);
    } else {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        connection->setBusyTimeout(static_cast<int>(std::max<decltype(left)>(left, 0)));
    }
    return Lease(*this, std::move(*connection), writer);
}

void SqlitePool::giveBack(SqliteConnection connection, bool writer) {
    connection.setBusyTimeout(settings_->busyTimeoutMs);
    {
        std::lock_guard lock(idleMutex_);
        if (idle_.size() < kMaxIdle) idle_.push_back(std::move(connection));
        // otherwise the connection closes when this function ends
    }
    leaveGate(writer);
}

void SqlitePool::leaveGate(bool writer) {
    if (writer) {
        gate_.leaveWriter();
    } else {
        gate_.leaveReader();
    }
}

}  // namespace quorvo
