#include "platform/postgres.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <thread>
#include <utility>

#include "platform/text.h"

namespace quorvo {
namespace {

// The type of every parameter and result column of a prepared statement.
constexpr Oid kByteaOid = 17;
constexpr int kBinaryFormat = 1;
// The most parameters a statement takes (the store's take at most four).
constexpr std::size_t kMaxParams = 8;
constexpr std::string_view kMask = "xxxxx";
// How many times the liveness check reads what waits on an idle socket before it gives up on a
// connection that keeps receiving.
constexpr int kAliveReads = 4;

struct ClearResult {
    void operator()(PGresult* result) const { PQclear(result); }
};
using ResultHandle = std::unique_ptr<PGresult, ClearResult>;

struct FinishConnection {
    void operator()(PGconn* conn) const { PQfinish(conn); }
};
using ConnectionHandle = std::unique_ptr<PGconn, FinishConnection>;

// Percent-decodes a text; a "%" without two hexadecimal digits after it stays as it is.
std::string lenientDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hexDigitValue(text[i + 1]);
            int low = hexDigitValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// The password of a user part ("user:password"), when it has one.
std::optional<std::string_view> passwordOf(std::string_view userPart) {
    std::size_t colon = userPart.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return userPart.substr(colon + 1);
}

bool isFatal(const PGresult* result) {
    const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
    return severity && (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0);
}

std::string field(const PGresult* result, int code) {
    const char* value = result ? PQresultErrorField(result, code) : nullptr;
    return value ? value : "";
}

// The server's message at the head of libpq's text, when there is one. When a connection is lost
// in the middle of a statement, libpq drops the server's last error (typically the FATAL that
// said why) and keeps only its own text, which begins with that message as "FATAL:  <message>",
// followed by its position and libpq's own lines.
std::optional<std::string> serverMessageAtHead(std::string_view text) {
    for (std::string_view severity : {"FATAL:  ", "PANIC:  ", "ERROR:  "}) {
        if (!text.starts_with(severity)) continue;
        text.remove_prefix(severity.size());
        return std::string(text.substr(0, text.find('\n')));
    }
    return std::nullopt;
}

// The first maxRows rows of a result, each column as the bytes the server sent (its text form,
// or its binary form for a binary result); a column holding NULL fails.
Result<std::vector<std::vector<std::string>>> readRows(const PGresult* result,
                                                       std::size_t maxRows) {
    const std::size_t rowCount = std::min(static_cast<std::size_t>(PQntuples(result)), maxRows);
    const int columnCount = PQnfields(result);
    std::vector<std::vector<std::string>> rows;
    rows.reserve(rowCount);
    for (int row = 0; row < static_cast<int>(rowCount); ++row) {
        auto& values = rows.emplace_back();
        values.reserve(static_cast<std::size_t>(columnCount));
        for (int column = 0; column < columnCount; ++column) {
            if (PQgetisnull(result, row, column)) {
                return Failure{std::string("column ") + PQfname(result, column) + " holds NULL"};
            }
            values.emplace_back(PQgetvalue(result, row, column),
                                static_cast<std::size_t>(PQgetlength(result, row, column)));
        }
    }
    return rows;
}

// ---------------------------------------------------------------------------------------------
// Waiting for the server

enum class Wait { Ready, TimedOut, Failed };

// Waits until the connection's socket is ready for `events` or the deadline comes.
Wait waitFor(PGconn* conn, short events, const PostgresDeadline& deadline) {
    using std::chrono::steady_clock;
    for (;;) {
        int timeout = -1;
        if (deadline.at != steady_clock::time_point::max()) {
            const auto left = deadline.at - steady_clock::now();
            if (left <= steady_clock::duration::zero()) return Wait::TimedOut;
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            timeout = static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
        }
        pollfd socket{PQsocket(conn), events, 0};
        if (socket.fd < 0) return Wait::Failed;
        const int ready = ::poll(&socket, 1, timeout);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (socket.revents & POLLNVAL)) return Wait::Failed;
        if (ready > 0) return Wait::Ready;
    }
}

// Sends cancel requests from a thread of its own. A cancel request is a new connection to the
// server that waits for the server to close it: against a server that has stopped answering it
// would hold its sender as long as the stall lasts, so no request thread sends one. At most a few
// wait to be sent; beyond that they are dropped, since the connections they were for are closed
// anyway and the server ends their statements when it sees that.
class Canceller {
public:
    static Canceller& instance() {
        static Canceller* const canceller = new Canceller;  // never destroyed: its thread runs on
        return *canceller;
    }

    void send(PGcancel* cancel) {
        if (!cancel) return;
        {
            std::lock_guard lock(mutex_);
            if (pending_.size() < kMostPending) {
                pending_.push_back(cancel);
                cancel = nullptr;
            }
        }
        if (cancel) PQfreeCancel(cancel);
        ready_.notify_one();
    }

private:
    static constexpr std::size_t kMostPending = 64;

    Canceller() {
        std::thread([this] { work(); }).detach();
    }

    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ready_.wait(lock, [this] { return !pending_.empty(); });
            PGcancel* cancel = pending_.front();
            pending_.pop_front();
            lock.unlock();
            std::array<char, 256> ignored{};
            (void)PQcancel(cancel, ignored.data(), static_cast<int>(ignored.size()));
            PQfreeCancel(cancel);
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<PGcancel*> pending_;
};

bool succeeded(const PGresult* result) {
    const ExecStatusType status = PQresultStatus(result);
    return result &&
           (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY);
}

}  // namespace

PostgresDeadline PostgresDeadline::after(std::chrono::milliseconds limit) {
    return PostgresDeadline{std::chrono::steady_clock::now() + limit, limit};
}

std::string PostgresDeadline::failureText() const {
    return "database did not answer within " + std::to_string(limit.count()) + " ms";
}

// ---------------------------------------------------------------------------------------------
// Failure texts

namespace detail {

std::string oneLine(std::string_view text) {
    std::size_t end = text.find_last_not_of(" \t\r\n\f\v");
    text = end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r') {
            out += text[i];
            continue;
        }
        while (i + 1 < text.size() &&
               (text[i + 1] == '\n' || text[i + 1] == '\r' || text[i + 1] == '\t')) {
            ++i;
        }
        out += ' ';
    }
    return out;
}

std::vector<std::string> urlSecrets(std::string_view url) {
    std::vector<std::string> secrets;
    auto keep = [&secrets](std::string text) {
        if (text.empty() || std::find(secrets.begin(), secrets.end(), text) != secrets.end())
            return;
        secrets.push_back(std::move(text));
    };
    auto add = [&keep](std::string_view raw) {
        keep(std::string(raw));
        keep(lenientDecode(raw));
    };

    std::size_t scheme = url.find("://");
    std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);

    // libpq's reading: the user part ends at the first "@", unless a "/" comes before it.
    std::optional<std::string_view> libpqPassword;
    if (std::size_t stop = rest.find_first_of("@/");
        stop != std::string_view::npos && rest[stop] == '@') {
        libpqPassword = passwordOf(rest.substr(0, stop));
        if (libpqPassword) add(*libpqPassword);
    }

    // A password holding "@" or "/" makes libpq read a piece of it as a host name or a port and
    // echo that: the user part up to the last "@", and its pieces.
    if (std::size_t last = rest.rfind('@'); last != std::string_view::npos) {
        std::optional<std::string_view> meant = passwordOf(rest.substr(0, last));
        if (meant && meant != libpqPassword) {
            add(*meant);
            std::string_view pieces = *meant;
            while (!pieces.empty()) {
                std::size_t cut = pieces.find_first_of("@/");
                add(pieces.substr(0, cut));
                if (cut == std::string_view::npos) break;
                pieces.remove_prefix(cut + 1);
            }
        }
    }

    if (std::size_t question = rest.find('?'); question != std::string_view::npos) {
        std::string_view query = rest.substr(question + 1);
        while (!query.empty()) {
            std::size_t amp = query.find('&');
            std::string_view pair = query.substr(0, amp);
            std::size_t equals = pair.find('=');
            if (equals != std::string_view::npos &&
                lenientDecode(pair.substr(0, equals)) == "password") {
                add(pair.substr(equals + 1));
            }
            if (amp == std::string_view::npos) break;
            query.remove_prefix(amp + 1);
        }
    }
    return secrets;
}

std::string maskSecrets(std::string_view text, const std::vector<std::string>& secrets) {
    std::vector<bool> covered(text.size(), false);
    bool any = false;
    for (const std::string& secret : secrets) {
        if (secret.empty()) continue;
        for (std::size_t at = text.find(secret); at != std::string_view::npos;
             at = text.find(secret, at + 1)) {
            std::fill(covered.begin() + static_cast<std::ptrdiff_t>(at),
                      covered.begin() + static_cast<std::ptrdiff_t>(at + secret.size()), true);
            any = true;
        }
    }
    if (!any) return std::string(text);
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!covered[i]) {
            out += text[i];
        } else if (i == 0 || !covered[i - 1]) {
            out += kMask;
        }
    }
    return out;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Connections

struct PostgresConnection::State {
    ConnectionHandle conn;
    PostgresOptions options;
    std::vector<std::string> secrets;
    bool fatalSeen = false;
    std::string fatalText;  // what the server said with it, when it came while idle
    bool timedOut = false;
    std::vector<std::string> prepared;  // names of the statements prepared on this connection
    PostgresError lastError;

    // Turns a failed outcome (possibly none at all) into the failure text and lastError.
    Failure fail(const PGresult* result) {
        lastError =
            PostgresError{field(result, PG_DIAG_SQLSTATE), field(result, PG_DIAG_CONSTRAINT_NAME),
                          field(result, PG_DIAG_MESSAGE_DETAIL)};
        if (result && isFatal(result)) fatalSeen = true;
        std::string text = field(result, PG_DIAG_MESSAGE_PRIMARY);
        if (text.empty()) {
            const char* libpqText = PQerrorMessage(conn.get());
            text = serverMessageAtHead(libpqText).value_or(libpqText);
        }
        if (text.find_first_not_of(" \t\r\n") == std::string::npos)
            text = "unknown database failure";
        return Failure{detail::maskSecrets(detail::oneLine(text), secrets)};
    }

    // The deadline came: the statement is cancelled and the connection given up.
    Failure giveUp(const PostgresDeadline& deadline) {
        timedOut = true;
        lastError = {};
        Canceller::instance().send(PQgetCancel(conn.get()));
        return Failure{deadline.failureText()};
    }

    // After a query was sent: sends what libpq still holds of it, then waits within the deadline
    // for every result and gives the one that tells the outcome: the first failed one, else the
    // last. A null result when the connection failed (its text is libpq's); giveUp's failure when
    // the deadline came first.
    Result<ResultHandle> await(const PostgresDeadline& deadline) {
        PGconn* c = conn.get();
        for (int flushed; (flushed = PQflush(c)) != 0;) {
            if (flushed < 0) return ResultHandle();
            const Wait wait = waitFor(c, POLLIN | POLLOUT, deadline);
            if (wait == Wait::TimedOut) return giveUp(deadline);
            if (wait == Wait::Failed || !PQconsumeInput(c)) return ResultHandle();
        }
        ResultHandle outcome;
        bool failed = false;
        for (;;) {
            while (PQisBusy(c) && PQstatus(c) == CONNECTION_OK) {
                const Wait wait = waitFor(c, POLLIN, deadline);
                if (wait == Wait::TimedOut) return giveUp(deadline);
                if (wait == Wait::Failed) return ResultHandle();
                if (!PQconsumeInput(c)) break;  // lost: PQgetResult gives the failure at once
            }
            ResultHandle next(PQgetResult(c));
            if (!next) break;
            const bool nextFailed = !succeeded(next.get());
            if (!failed) {
                outcome = std::move(next);
                failed = nextFailed;
            }
        }
        return outcome;
    }

    bool isPrepared(const char* name) const {
        return std::find(prepared.begin(), prepared.end(), name) != prepared.end();
    }

    // Notices, warnings and the errors that arrive while the connection is idle come here. The
    // only one that matters is a FATAL: the server is about to close the connection.
    static void receive(void* self, const PGresult* result) {
        if (!isFatal(result)) return;
        static_cast<State*>(self)->fatalSeen = true;
        static_cast<State*>(self)->fatalText = field(result, PG_DIAG_MESSAGE_PRIMARY);
    }
};

PostgresConnection::PostgresConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}
PostgresConnection::PostgresConnection(PostgresConnection&&) noexcept = default;
PostgresConnection& PostgresConnection::operator=(PostgresConnection&&) noexcept = default;
PostgresConnection::~PostgresConnection() = default;

namespace {

// When connecting must be given up: at the deadline, or once the connection's connect_timeout
// (which libpq leaves to the caller when it connects without blocking) has run, whichever
// comes first. The second of the pair says whether the connect_timeout is the one.
std::pair<PostgresDeadline, bool> connectDeadline(PGconn* conn, PostgresDeadline deadline) {
    std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> options(PQconninfo(conn),
                                                                           PQconninfoFree);
    for (const PQconninfoOption* option = options.get(); option && option->keyword; ++option) {
        if (std::strcmp(option->keyword, "connect_timeout") != 0 || !option->val) continue;
        char* end = nullptr;
        const long seconds = std::strtol(option->val, &end, 10);
        if (end == option->val || *end != '\0' || seconds <= 0) break;
        // libpq's own rule: a timeout under two seconds is two seconds.
        const auto limit = std::chrono::seconds(std::max(seconds, 2L));
        const auto at = std::chrono::steady_clock::now() + limit;
        if (at < deadline.at) return {PostgresDeadline{at, limit}, true};
        break;
    }
    return {deadline, false};
}

}  // namespace

Result<PostgresConnection> PostgresConnection::open(std::string_view url, PostgresOptions options,
                                                    PostgresDeadline deadline) {
    auto state = std::make_unique<State>();
    state->options = options;
    state->secrets = detail::urlSecrets(url);
    if (url.find('\0') != std::string_view::npos) return Failure{"database URL holds a NUL byte"};

    // Parameters before the expanded URL are overridden by the URL's own, so the URL's
    // connect_timeout wins over ours.
    const std::string text(url);
    const char* const keywords[] = {"connect_timeout", "dbname", nullptr};
    const char* const values[] = {kConnectTimeoutSeconds, text.c_str(), nullptr};
    state->conn.reset(PQconnectStartParams(keywords, values, 1));
    PGconn* conn = state->conn.get();
    if (!conn) return Failure{"out of memory"};
    if (PQstatus(conn) == CONNECTION_BAD) return state->fail(nullptr);

    // libpq walks through the hosts of the URL by itself; each step says what to wait for.
    const auto [until, byConnectTimeout] = connectDeadline(conn, deadline);
    for (PostgresPollingStatusType step = PGRES_POLLING_WRITING; step != PGRES_POLLING_OK;) {
        if (step == PGRES_POLLING_FAILED) return state->fail(nullptr);
        const Wait wait = waitFor(conn, step == PGRES_POLLING_READING ? POLLIN : POLLOUT, until);
        if (wait == Wait::TimedOut) {
            return Failure{byConnectTimeout ? std::string("timeout expired") : until.failureText()};
        }
        step = PQconnectPoll(conn);
    }
    PQsetNoticeReceiver(conn, &State::receive, state.get());
    // Statements are sent without blocking, so that a stalled server holds a caller no longer
    // than its deadline even while a long parameter is on its way.
    if (PQsetnonblocking(conn, 1) != 0) return state->fail(nullptr);
    return PostgresConnection(std::move(state));
}

Result<void> PostgresConnection::exec(std::string_view sql, PostgresDeadline deadline) {
    auto rows = query(sql, deadline);
    if (!rows) return rows.error();
    return {};
}

Result<std::vector<PostgresConnection::Row>> PostgresConnection::query(std::string_view sql,
                                                                       PostgresDeadline deadline) {
    state_->lastError = {};
    const std::string text(sql);
    if (!PQsendQuery(state_->conn.get(), text.c_str())) return state_->fail(nullptr);
    auto result = state_->await(deadline);
    if (!result) return result.error();
    if (!succeeded(result->get())) return state_->fail(result->get());
    return readRows(result->get(), std::numeric_limits<std::size_t>::max());
}

Result<std::vector<PostgresConnection::Row>> PostgresConnection::run(
    const PostgresStatement& statement, std::initializer_list<std::string_view> params,
    std::size_t maxRows, PostgresDeadline deadline) {
    PGconn* conn = state_->conn.get();
    state_->lastError = {};
    if (params.size() > kMaxParams) {
        return Failure{"a statement takes at most " + std::to_string(kMaxParams) + " parameters"};
    }
    if (params.size() != static_cast<std::size_t>(statement.paramCount)) {
        return Failure{std::string("statement ") + statement.name + " takes " +
                       std::to_string(statement.paramCount) + " parameters, not " +
                       std::to_string(params.size())};
    }

    // The parameters, described in place: no allocation per statement.
    std::array<const char*, kMaxParams> values{};
    std::array<int, kMaxParams> lengths{};
    std::size_t i = 0;
    for (std::string_view param : params) {
        if (param.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
            return Failure{"parameter too long"};
        }
        values[i] = param.data() ? param.data() : "";  // a null pointer would bind NULL
        lengths[i] = static_cast<int>(param.size());
        ++i;
    }
    static constexpr std::array<int, kMaxParams> formats = [] {
        std::array<int, kMaxParams> all{};
        all.fill(kBinaryFormat);
        return all;
    }();
    static constexpr std::array<Oid, kMaxParams> types = [] {
        std::array<Oid, kMaxParams> all{};
        all.fill(kByteaOid);
        return all;
    }();

    ResultHandle result;
    if (state_->options.unnamedStatements) {
        if (!PQsendQueryParams(conn, statement.sql, statement.paramCount, types.data(),
                               values.data(), lengths.data(), formats.data(), kBinaryFormat)) {
            return state_->fail(nullptr);
        }
        auto done = state_->await(deadline);
        if (!done) return done.error();
        result = std::move(*done);
    }
    // A second round when the server no longer knows the statement (DEALLOCATE, or a pooler in
    // front of it): prepared again, then run again.
    for (int round = 0; !state_->options.unnamedStatements && round < 2; ++round) {
        if (!state_->isPrepared(statement.name)) {
            if (!PQsendPrepare(conn, statement.name, statement.sql, statement.paramCount,
                               types.data())) {
                return state_->fail(nullptr);
            }
            auto prepared = state_->await(deadline);
            if (!prepared) return prepared.error();
            if (PQresultStatus(prepared->get()) != PGRES_COMMAND_OK) {
                return state_->fail(prepared->get());
            }
            state_->prepared.emplace_back(statement.name);
        }
        if (!PQsendQueryPrepared(conn, statement.name, statement.paramCount, values.data(),
                                 lengths.data(), formats.data(), kBinaryFormat)) {
            return state_->fail(nullptr);
        }
        auto done = state_->await(deadline);
        if (!done) return done.error();
        result = std::move(*done);
        if (round == 0 && field(result.get(), PG_DIAG_SQLSTATE) == "26000" && !broken()) {
            state_->prepared.clear();
            continue;
        }
        break;
    }

    const ExecStatusType status = PQresultStatus(result.get());
    if (!result || (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)) {
        return state_->fail(result.get());
    }
    for (int column = 0; column < PQnfields(result.get()); ++column) {
        if (PQftype(result.get(), column) != kByteaOid) {
            return Failure{std::string("column ") + PQfname(result.get(), column) +
                           " is not of type bytea"};
        }
    }
    return readRows(result.get(), maxRows);
}

const PostgresError& PostgresConnection::lastError() const { return state_->lastError; }

bool PostgresConnection::broken() const {
    return state_->fatalSeen || state_->timedOut || PQstatus(state_->conn.get()) != CONNECTION_OK;
}

bool PostgresConnection::timedOut() const { return state_->timedOut; }

bool PostgresConnection::alive() {
    PGconn* conn = state_->conn.get();
    if (broken() || PQtransactionStatus(conn) != PQTRANS_IDLE) return false;
    for (int read = 0; read < kAliveReads; ++read) {
        pollfd socket{PQsocket(conn), POLLIN, 0};
        if (socket.fd < 0) return false;
        const int ready = ::poll(&socket, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (socket.revents & POLLNVAL)) return false;
        if (ready == 0) return true;
        // Something came while the connection was idle: read it and let libpq parse it, so that
        // a FATAL reaches the notice callback and a closed socket shows as a bad status.
        if (!PQconsumeInput(conn)) return false;
        (void)PQisBusy(conn);
        if (broken()) return false;
    }
    return false;
}

std::optional<std::string> PostgresConnection::setting(std::string_view keyword) const {
    std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> options(
        PQconninfo(state_->conn.get()), PQconninfoFree);
    for (const PQconninfoOption* option = options.get(); option && option->keyword; ++option) {
        if (keyword == option->keyword) {
            if (!option->val) return std::nullopt;
            return std::string(option->val);
        }
    }
    return std::nullopt;
}

int PostgresConnection::backendPid() const { return PQbackendPID(state_->conn.get()); }

Result<std::vector<PostgresConnection::Notification>> PostgresConnection::awaitNotifications(
    PostgresDeadline deadline) {
    PGconn* conn = state_->conn.get();
    std::vector<Notification> received;
    for (;;) {
        if (!PQconsumeInput(conn)) return state_->fail(nullptr);
        while (PGnotify* notify = PQnotifies(conn)) {
            received.push_back(Notification{notify->relname, notify->extra});
            PQfreemem(notify);
        }
        if (!received.empty()) return received;
        if (broken() && !state_->fatalText.empty()) {  // the server said why it closes it
            return Failure{
                detail::maskSecrets(detail::oneLine(state_->fatalText), state_->secrets)};
        }
        if (broken()) return state_->fail(nullptr);
        const Wait wait = waitFor(conn, POLLIN, deadline);
        if (wait == Wait::TimedOut) return received;
        if (wait == Wait::Failed) return state_->fail(nullptr);
    }
}

// ---------------------------------------------------------------------------------------------
// The pool

PostgresPool::PostgresPool(std::string url, std::chrono::milliseconds maxWait,
                           PostgresOptions options)
    : url_(std::move(url)), maxWait_(maxWait), options_(options) {}

PostgresPool::~PostgresPool() = default;

PostgresPool::Lease::Lease(PostgresPool& pool, PostgresConnection connection)
    : pool_(&pool), connection_(std::move(connection)) {}

PostgresPool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), connection_(std::move(other.connection_)) {}

PostgresPool::Lease::~Lease() {
    if (pool_) pool_->giveBack(std::move(connection_));
}

Result<PostgresPool::Lease> PostgresPool::acquire(PostgresDeadline deadline) {
    return lend(false, deadline);
}
Result<PostgresPool::Lease> PostgresPool::acquireFresh(PostgresDeadline deadline) {
    return lend(true, deadline);
}

Result<PostgresPool::Lease> PostgresPool::lend(bool fresh, PostgresDeadline callDeadline) {
    const auto waitEnd = std::chrono::steady_clock::now() + maxWait_;
    const bool callEndsFirst = callDeadline.at < waitEnd;
    const auto deadline = callEndsFirst ? callDeadline.at : waitEnd;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!idle_.empty() && (!fresh || open_ >= kMaxConnections)) {
            // The most recently returned one, checked and, when dead or to make room for a
            // fresh one, closed outside the lock.
            PostgresConnection connection = std::move(idle_.back());
            idle_.pop_back();
            lock.unlock();
            if (!fresh && connection.alive()) return Lease(*this, std::move(connection));
            { PostgresConnection closing = std::move(connection); }
            lock.lock();
            --open_;
            continue;
        }
        if (open_ < kMaxConnections) {
            ++open_;  // the place is taken while the connection opens
            lock.unlock();
            auto opened = PostgresConnection::open(url_, options_, callDeadline);
            if (opened) return Lease(*this, std::move(*opened));
            lock.lock();
            --open_;
            lock.unlock();
            freed_.notify_one();
            return opened.error();
        }
        if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
            open_ >= kMaxConnections) {
            if (callEndsFirst) return Failure{callDeadline.failureText()};
            return Failure{"no free database connection within " +
                           std::to_string(maxWait_.count()) + " ms"};
        }
    }
}

void PostgresPool::giveBack(PostgresConnection connection) {
    if (connection.broken()) {
        { PostgresConnection closing = std::move(connection); }
        std::lock_guard lock(mutex_);
        --open_;
    } else {
        std::lock_guard lock(mutex_);
        idle_.push_back(std::move(connection));
    }
    freed_.notify_one();
}

PostgresPool::State PostgresPool::state() {
    std::lock_guard lock(mutex_);
    return State{open_, idle_.size()};
}

}  // namespace quorvo
