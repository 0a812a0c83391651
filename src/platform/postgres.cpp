#include "platform/postgres.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <span>
#include <thread>
#include <utility>

#include "platform/cpus.h"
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

// ---------------------------------------------------------------------------------------------
// Waiting on an event loop

namespace asio = boost::asio;
constexpr auto kOnLoop = asio::as_tuple(asio::use_awaitable);

// A connection's socket as its event loop sees it, with the timer that keeps a statement's
// deadline. The descriptor is libpq's: released, never closed, when this goes. On the loop's
// thread alone.
//
// The loop's reactor reports a socket's readiness as edges: a wait begun after the edge would
// miss it. Every wait here is begun on the loop's thread right after libpq has read all there was
// (PQconsumeInput), before the loop next asks the kernel for events, so each later arrival still
// makes an edge that the wait sees.
struct LoopSocket : std::enable_shared_from_this<LoopSocket> {
    asio::posix::stream_descriptor descriptor;
    asio::steady_timer timer;
    bool expired = false;    // the deadline kept now has come
    std::uint64_t kept = 0;  // counts the deadlines kept, so that a late timer is told apart

    explicit LoopSocket(const asio::any_io_executor& loop) : descriptor(loop), timer(loop) {}
    ~LoopSocket() { (void)descriptor.release(); }

    // Watches libpq's socket `fd` from now on; false when the loop refuses it.
    bool watch(int fd) {
        if (descriptor.is_open()) (void)descriptor.release();
        if (fd < 0) return false;
        boost::system::error_code ec;
        descriptor.assign(fd, ec);
        return !ec;
    }

    // Keeps the deadline: when it comes, the wait on the socket (now or the next one) ends, and
    // `expired` says why.
    void keep(const PostgresDeadline& deadline) {
        expired = false;
        ++kept;
        if (deadline.at == std::chrono::steady_clock::time_point::max()) return;
        timer.expires_at(deadline.at);
        timer.async_wait([self = weak_from_this(), kept = kept](boost::system::error_code ec) {
            auto socket = self.lock();
            if (ec || !socket || socket->kept != kept) return;
            socket->expired = true;
            boost::system::error_code ignored;
            socket->descriptor.cancel(ignored);
        });
    }

    void stopKeeping() {
        ++kept;
        timer.cancel();
    }
};

bool succeeded(const PGresult* result) {
    const ExecStatusType status = PQresultStatus(result);
    return result &&
           (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY);
}

// What a statement gave, from the results libpq hands over one by one: the last, unless one
// failed, then the first that failed.
struct Outcome {
    ResultHandle result;
    bool failed = false;

    void take(ResultHandle next) {
        if (failed) return;
        failed = !succeeded(next.get());
        result = std::move(next);
    }
};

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
    bool abandoned = false;  // a wait of its event loop failed with a statement under way
    std::vector<std::string> prepared;  // names of the statements prepared on this connection
    PostgresError lastError;
    // The event loop's view of the socket, for a connection that belongs to a loop. Goes before
    // the connection's handle closes the socket.
    std::shared_ptr<LoopSocket> loop;

    ~State() { loop.reset(); }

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
        Outcome outcome;
        for (;;) {
            while (PQisBusy(c) && PQstatus(c) == CONNECTION_OK) {
                const Wait wait = waitFor(c, POLLIN, deadline);
                if (wait == Wait::TimedOut) return giveUp(deadline);
                if (wait == Wait::Failed) return ResultHandle();
                if (!PQconsumeInput(c)) break;  // lost: PQgetResult gives the failure at once
            }
            ResultHandle next(PQgetResult(c));
            if (!next) break;
            outcome.take(std::move(next));
        }
        return std::move(outcome.result);
    }

    // await on the connection's event loop, the loop running on meanwhile. The deadline must be
    // kept (LoopSocket::keep) for the whole statement.
    OnLoop<Result<ResultHandle>> awaitOnLoop(const PostgresDeadline& deadline) {
        // While a long statement is on its way: waits for room to write; whatever the server
        // sent meanwhile is read after each wait. Then its results, one by one.
        Wait wait = co_await flushOnLoop();
        Outcome outcome;
        while (wait == Wait::Ready) {
            wait = co_await resultOnLoop();
            if (wait != Wait::Ready) break;
            ResultHandle next(PQgetResult(conn.get()));
            if (!next) co_return std::move(outcome.result);
            outcome.take(std::move(next));
        }
        if (wait == Wait::TimedOut) co_return giveUp(deadline);
        co_return ResultHandle();
    }

    // On the event loop, while a pipeline is on its way: sends what libpq still holds (Ready
    // when all is sent), reading whatever the server sends meanwhile. TimedOut once the kept
    // deadline has come, Failed when the connection does.
    OnLoop<Wait> flushOnLoop() {
        PGconn* c = conn.get();
        LoopSocket& socket = *loop;
        for (int flushed; (flushed = PQflush(c)) != 0;) {
            if (flushed < 0) co_return Wait::Failed;
            if (socket.expired) co_return Wait::TimedOut;
            auto [ec] = co_await socket.descriptor.async_wait(
                asio::posix::descriptor_base::wait_write, kOnLoop);
            if (socket.expired) co_return Wait::TimedOut;
            if (ec) abandoned = true;
            if (ec || !PQconsumeInput(c)) co_return Wait::Failed;
        }
        co_return Wait::Ready;
    }

    // On the event loop: waits until PQgetResult has its next result at hand (Ready; also when
    // the connection is lost, as PQgetResult then gives the failure at once). TimedOut once the
    // kept deadline has come, Failed when the loop's wait does.
    OnLoop<Wait> resultOnLoop() {
        PGconn* c = conn.get();
        LoopSocket& socket = *loop;
        while (PQisBusy(c) && PQstatus(c) == CONNECTION_OK) {
            if (socket.expired) co_return Wait::TimedOut;
            auto [ec] = co_await socket.descriptor.async_wait(
                asio::posix::descriptor_base::wait_read, kOnLoop);
            if (socket.expired) co_return Wait::TimedOut;
            if (ec) {
                abandoned = true;
                co_return Wait::Failed;
            }
            if (!PQconsumeInput(c)) break;
        }
        co_return Wait::Ready;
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

Result<std::unique_ptr<PostgresConnection::State>> PostgresConnection::start(
    std::string_view url, PostgresOptions options) {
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
    return state;
}

Result<PostgresConnection> PostgresConnection::opened(std::unique_ptr<State> state) {
    PGconn* conn = state->conn.get();
    PQsetNoticeReceiver(conn, &State::receive, state.get());
    // Statements are sent without blocking, so that a stalled server holds a caller no longer
    // than its deadline even while a long parameter is on its way.
    if (PQsetnonblocking(conn, 1) != 0) return state->fail(nullptr);
    return PostgresConnection(std::move(state));
}

Result<PostgresConnection> PostgresConnection::open(std::string_view url, PostgresOptions options,
                                                    PostgresDeadline deadline) {
    auto started = start(url, options);
    if (!started) return started.error();
    std::unique_ptr<State> state = std::move(*started);
    PGconn* conn = state->conn.get();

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
    return opened(std::move(state));
}

OnLoop<Result<PostgresConnection>> PostgresConnection::openOnLoop(std::string url,
                                                                  PostgresOptions options,
                                                                  PostgresDeadline deadline) {
    auto started = start(url, options);
    if (!started) co_return started.error();
    std::unique_ptr<State> state = std::move(*started);
    PGconn* conn = state->conn.get();
    state->loop = std::make_shared<LoopSocket>(co_await asio::this_coro::executor);
    LoopSocket& socket = *state->loop;

    // As in open. libpq may close a socket and open the next (for the next host, or to try
    // again without SSL) within one step, and the new one may get the old one's number: the
    // socket is watched anew at each step.
    const auto [until, byConnectTimeout] = connectDeadline(conn, deadline);
    socket.keep(until);
    for (PostgresPollingStatusType step = PGRES_POLLING_WRITING; step != PGRES_POLLING_OK;) {
        if (step == PGRES_POLLING_FAILED) co_return state->fail(nullptr);
        if (!socket.watch(PQsocket(conn))) co_return state->fail(nullptr);
        if (!socket.expired) {
            (void)co_await socket.descriptor.async_wait(
                step == PGRES_POLLING_READING ? asio::posix::descriptor_base::wait_read
                                              : asio::posix::descriptor_base::wait_write,
                kOnLoop);
        }
        if (socket.expired) {
            socket.stopKeeping();
            co_return Failure{byConnectTimeout ? std::string("timeout expired")
                                               : until.failureText()};
        }
        step = PQconnectPoll(conn);
    }
    socket.stopKeeping();
    if (!socket.watch(PQsocket(conn))) co_return state->fail(nullptr);
    co_return opened(std::move(state));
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

namespace {

// A statement's parameters, described for libpq in place: no allocation per statement.
struct BoundParams {
    std::array<const char*, kMaxParams> values{};
    std::array<int, kMaxParams> lengths{};

    static constexpr std::array<int, kMaxParams> kFormats = [] {
        std::array<int, kMaxParams> all{};
        all.fill(kBinaryFormat);
        return all;
    }();
    static constexpr std::array<Oid, kMaxParams> kTypes = [] {
        std::array<Oid, kMaxParams> all{};
        all.fill(kByteaOid);
        return all;
    }();
};

// Describes the parameters of a statement; a failure when they do not fit it.
std::optional<Failure> bindParams(const PostgresStatement& statement,
                                  std::span<const std::string_view> params, BoundParams& bound) {
    if (params.size() > kMaxParams) {
        return Failure{"a statement takes at most " + std::to_string(kMaxParams) + " parameters"};
    }
    if (params.size() != static_cast<std::size_t>(statement.paramCount)) {
        return Failure{std::string("statement ") + statement.name + " takes " +
                       std::to_string(statement.paramCount) + " parameters, not " +
                       std::to_string(params.size())};
    }
    std::size_t i = 0;
    for (std::string_view param : params) {
        if (param.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
            return Failure{"parameter too long"};
        }
        bound.values[i] = param.data() ? param.data() : "";  // a null pointer would bind NULL
        bound.lengths[i] = static_cast<int>(param.size());
        ++i;
    }
    return std::nullopt;
}

// Whether a run's first round must go again: the server no longer knows the statement
// (DEALLOCATE, or a pooler in front of it), so it is prepared again, then run again.
bool forgotten(const PGresult* result) { return field(result, PG_DIAG_SQLSTATE) == "26000"; }

}  // namespace

// The steps of run, the same whichever way the caller waits for the server.
struct PostgresConnection::Steps {
    State& state;
    const PostgresStatement& statement;
    const BoundParams& bound;

    bool sendUnnamed() {
        return PQsendQueryParams(state.conn.get(), statement.sql, statement.paramCount,
                                 BoundParams::kTypes.data(), bound.values.data(),
                                 bound.lengths.data(), BoundParams::kFormats.data(),
                                 kBinaryFormat) != 0;
    }
    bool sendPrepare() {
        return PQsendPrepare(state.conn.get(), statement.name, statement.sql, statement.paramCount,
                             BoundParams::kTypes.data()) != 0;
    }
    bool sendPrepared() {
        return PQsendQueryPrepared(state.conn.get(), statement.name, statement.paramCount,
                                   bound.values.data(), bound.lengths.data(),
                                   BoundParams::kFormats.data(), kBinaryFormat) != 0;
    }
    // After the prepare came back: fails unless it succeeded.
    std::optional<Failure> prepared(const PGresult* result) {
        if (PQresultStatus(result) != PGRES_COMMAND_OK) return state.fail(result);
        state.prepared.emplace_back(statement.name);
        return std::nullopt;
    }
    // The rows of the run's outcome, or its failure.
    Result<std::vector<Row>> rows(const PGresult* result, std::size_t maxRows) {
        const ExecStatusType status = PQresultStatus(result);
        if (!result || (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)) {
            return state.fail(result);
        }
        for (int column = 0; column < PQnfields(result); ++column) {
            if (PQftype(result, column) != kByteaOid) {
                return Failure{std::string("column ") + PQfname(result, column) +
                               " is not of type bytea"};
            }
        }
        return readRows(result, maxRows);
    }
};

Result<std::vector<PostgresConnection::Row>> PostgresConnection::run(
    const PostgresStatement& statement, std::initializer_list<std::string_view> params,
    std::size_t maxRows, PostgresDeadline deadline) {
    state_->lastError = {};
    BoundParams bound;
    if (auto unfit = bindParams(statement, std::span(params.begin(), params.size()), bound)) {
        return *unfit;
    }
    Steps steps{*state_, statement, bound};

    ResultHandle result;
    if (state_->options.unnamedStatements) {
        if (!steps.sendUnnamed()) return state_->fail(nullptr);
        auto done = state_->await(deadline);
        if (!done) return done.error();
        result = std::move(*done);
    }
    for (int round = 0; !state_->options.unnamedStatements && round < 2; ++round) {
        if (!state_->isPrepared(statement.name)) {
            if (!steps.sendPrepare()) return state_->fail(nullptr);
            auto prepared = state_->await(deadline);
            if (!prepared) return prepared.error();
            if (auto failed = steps.prepared(prepared->get())) return *failed;
        }
        if (!steps.sendPrepared()) return state_->fail(nullptr);
        auto done = state_->await(deadline);
        if (!done) return done.error();
        result = std::move(*done);
        if (round == 0 && forgotten(result.get()) && !broken()) {
            state_->prepared.clear();
            continue;
        }
        break;
    }
    return steps.rows(result.get(), maxRows);
}

OnLoop<Result<std::vector<PostgresConnection::Row>>> PostgresConnection::runOnLoop(
    const PostgresStatement& statement, std::span<const std::string_view> params,
    std::size_t maxRows, PostgresDeadline deadline) {
    state_->lastError = {};
    BoundParams bound;
    if (auto unfit = bindParams(statement, params, bound)) co_return *unfit;
    Steps steps{*state_, statement, bound};
    LoopSocket& socket = *state_->loop;
    socket.keep(deadline);
    struct StopKeeping {
        LoopSocket& socket;
        ~StopKeeping() { socket.stopKeeping(); }
    } stopKeeping{socket};

    ResultHandle result;
    if (state_->options.unnamedStatements) {
        if (!steps.sendUnnamed()) co_return state_->fail(nullptr);
        auto done = co_await state_->awaitOnLoop(deadline);
        if (!done) co_return done.error();
        result = std::move(*done);
    }
    for (int round = 0; !state_->options.unnamedStatements && round < 2; ++round) {
        if (!state_->isPrepared(statement.name)) {
            if (!steps.sendPrepare()) co_return state_->fail(nullptr);
            auto prepared = co_await state_->awaitOnLoop(deadline);
            if (!prepared) co_return prepared.error();
            if (auto failed = steps.prepared(prepared->get())) co_return *failed;
        }
        if (!steps.sendPrepared()) co_return state_->fail(nullptr);
        auto done = co_await state_->awaitOnLoop(deadline);
        if (!done) co_return done.error();
        result = std::move(*done);
        if (round == 0 && forgotten(result.get()) && !broken()) {
            state_->prepared.clear();
            continue;
        }
        break;
    }
    co_return steps.rows(result.get(), maxRows);
}

OnLoop<std::vector<std::optional<Result<std::vector<PostgresConnection::Row>>>>>
PostgresConnection::runAllOnLoop(std::span<const Run> runs, PostgresDeadline deadline) {
    State& state = *state_;
    state.lastError = {};
    std::vector<std::optional<Result<std::vector<Row>>>> outcomes(runs.size());
    std::vector<BoundParams> bound(runs.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (auto unfit = bindParams(*runs[i].statement, runs[i].params, bound[i])) {
            outcomes[i] = std::move(*unfit);
        }
    }
    LoopSocket& socket = *state.loop;
    socket.keep(deadline);
    struct StopKeeping {
        LoopSocket& socket;
        ~StopKeeping() { socket.stopKeeping(); }
    } stopKeeping{socket};
    PGconn* c = state.conn.get();
    auto steps = [&](std::size_t i) { return Steps{state, *runs[i].statement, bound[i]}; };
    // Every run still without an outcome fails with this (the connection failed).
    auto failRest = [&outcomes](const Failure& failure) {
        for (auto& outcome : outcomes) {
            if (!outcome) outcome = failure;
        }
    };
    std::vector<bool> sentAgain(runs.size(), false);  // forgotten by the server, prepared again

    // Each round sends the runs without an outcome, in one pipeline. A round gives at least the
    // first of them its outcome, unless the server had forgotten its statement (sent again once),
    // so the rounds end.
    for (bool again = true; again;) {
        again = false;
        struct Sent {
            std::size_t run;
            bool prepare;  // the run's statement being prepared, rather than the run itself
        };
        std::vector<Sent> sent;
        std::vector<const char*> preparing;
        if (!PQenterPipelineMode(c)) {
            failRest(state.fail(nullptr));
            break;
        }
        bool queued = true;
        for (std::size_t i = 0; i < runs.size() && queued; ++i) {
            if (outcomes[i]) continue;
            Steps step = steps(i);
            const char* name = runs[i].statement->name;
            if (state.options.unnamedStatements) {
                queued = step.sendUnnamed();
            } else {
                if (!state.isPrepared(name) &&
                    std::find(preparing.begin(), preparing.end(), name) == preparing.end()) {
                    queued = step.sendPrepare();
                    preparing.push_back(name);
                    sent.push_back(Sent{i, true});
                }
                queued = queued && step.sendPrepared();
            }
            sent.push_back(Sent{i, false});
        }
        if (!queued || !PQpipelineSync(c)) {
            state.abandoned = true;  // a pipeline half sent: nothing more can go on it
            failRest(state.fail(nullptr));
            break;
        }
        Wait wait = co_await state.flushOnLoop();
        for (std::size_t at = 0; wait == Wait::Ready && at < sent.size(); ++at) {
            const Sent& entry = sent[at];
            Outcome outcome;
            for (;;) {
                if (PQisBusy(c)) wait = co_await state.resultOnLoop();
                if (wait != Wait::Ready) break;
                ResultHandle next(PQgetResult(c));
                if (!next) break;
                outcome.take(std::move(next));
            }
            if (wait != Wait::Ready) break;
            const PGresult* result = outcome.result.get();
            if (!result || broken()) {
                wait = Wait::Failed;
                failRest(state.fail(result));
                break;
            }
            std::size_t i = entry.run;
            if (PQresultStatus(result) == PGRES_PIPELINE_ABORTED) {
                again = again || !outcomes[i];  // skipped after another one failed
                continue;
            }
            if (entry.prepare) {
                if (auto failed = steps(i).prepared(result)) {
                    for (std::size_t j = i; j < runs.size(); ++j) {
                        if (!outcomes[j] && runs[j].statement == runs[i].statement) {
                            outcomes[j] = *failed;
                        }
                    }
                }
                continue;
            }
            if (outcomes[i]) continue;  // its statement failed to prepare
            if (forgotten(result) && !sentAgain[i] && !state.options.unnamedStatements) {
                state.prepared.clear();
                sentAgain[i] = true;
                again = true;
                continue;
            }
            outcomes[i] = steps(i).rows(result, runs[i].maxRows);
        }
        if (wait == Wait::TimedOut) {
            (void)state.giveUp(deadline);
            break;
        }
        if (wait == Wait::Failed) {
            failRest(state.fail(nullptr));
            break;
        }
        // The Sync's own result, after which the connection leaves pipeline mode.
        if (PQisBusy(c)) wait = co_await state.resultOnLoop();
        if (wait == Wait::TimedOut) {
            (void)state.giveUp(deadline);
            break;
        }
        ResultHandle sync(wait == Wait::Ready ? PQgetResult(c) : nullptr);
        if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC || !PQexitPipelineMode(c)) {
            state.abandoned = true;
            failRest(state.fail(sync.get()));
            break;
        }
    }
    co_return outcomes;
}

const PostgresError& PostgresConnection::lastError() const { return state_->lastError; }

bool PostgresConnection::broken() const {
    return state_->fatalSeen || state_->timedOut || state_->abandoned ||
           PQstatus(state_->conn.get()) != CONNECTION_OK;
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

struct PostgresPool::Shared {
    std::mutex mutex;
    std::condition_variable freed;         // a connection came back or a place became free
    std::vector<PostgresConnection> idle;  // the blocking callers' idle connections
    std::size_t open = 0;                  // every connection of the pool, the loops' included
    std::vector<std::weak_ptr<LoopConnections>> loops;  // under the mutex

    // Takes a place for a new connection of a loop: a free one, or that of an idle connection of
    // the blocking callers, closed for it. When there is none, asks the loops that have idle
    // connections to close one and gives false.
    bool takePlace();
    void releasePlace() {
        {
            std::lock_guard lock(mutex);
            --open;
        }
        freed.notify_one();
    }
    // Has each loop that holds an idle connection close one. Under the mutex.
    void askLoopsToShed();
};

// A read of readOnLoop: in its loop's queue until a connection takes it, then on its way until
// its outcome is there. It lives in the frame of the coroutine that asked for it, which waits on
// `wake` meanwhile and goes only once the read is neither queued nor on its way.
struct PostgresPool::PendingRead {
    PendingRead(PostgresConnection::Run r, PostgresDeadline d,
                std::chrono::steady_clock::time_point end, const asio::any_io_executor& loop)
        : run(r), deadline(d), waitEnd(end), wake(loop) {}

    PostgresConnection::Run run;
    PostgresDeadline deadline;
    std::chrono::steady_clock::time_point waitEnd;  // the most it waits in the queue
    asio::steady_timer wake;
    int round = 0;          // 1 once it is run again after its connection was lost
    bool onItsWay = false;  // taken by a connection
    std::optional<Result<std::vector<PostgresConnection::Row>>> outcome;
};

// The connections of one event loop, for one pool: used on the loop's thread alone, except
// idleCount, which other threads read to decide whom to ask for one.
struct PostgresPool::LoopConnections {
    // How long a coroutine that waits for a place (rather than for a connection of its loop to
    // come back) waits before it looks again.
    static constexpr std::chrono::milliseconds kPlaceRecheck{2};

    LoopConnections(std::shared_ptr<Shared> s, asio::any_io_executor e)
        : shared(std::move(s)), executor(std::move(e)) {}

    std::shared_ptr<Shared> shared;
    asio::any_io_executor executor;
    std::vector<PostgresConnection> idle;
    std::atomic<std::size_t> idleCount{0};
    std::size_t open = 0;                     // lent, idle or being opened
    std::deque<asio::steady_timer*> waiting;  // coroutines waiting for one, first come first
    bool ended = false;                       // the loop ends: what comes back is closed
    std::deque<PendingRead*> reads;           // readOnLoop's reads waiting for a connection
    std::size_t readers = 0;                  // coroutines taking reads to the server

    // A reader is done: the read waiting longest may take its place.
    void wakeReader() {
        if (!reads.empty()) reads.front()->wake.cancel();
    }

    void counted() { idleCount.store(idle.size(), std::memory_order_relaxed); }

    void giveBack(PostgresConnection connection) {
        if (ended || connection.broken()) {
            close(std::move(connection));
            return;
        }
        idle.push_back(std::move(connection));
        counted();
        wakeOne();
    }
    void close(PostgresConnection connection) {
        { PostgresConnection closing = std::move(connection); }
        --open;
        shared->releasePlace();
        wakeOne();
    }
    void wakeOne() {
        if (waiting.empty()) return;
        waiting.front()->cancel();
        waiting.pop_front();
    }
    // Closes one idle connection, the one idle longest, for another loop or a blocking caller.
    void shedOne() {
        if (idle.empty()) return;
        PostgresConnection oldest = std::move(idle.front());
        idle.erase(idle.begin());
        counted();
        close(std::move(oldest));
    }
    // The loop is ending: its idle connections are closed, and so is each lent one on its way
    // back.
    void end() {
        ended = true;
        while (!idle.empty()) shedOne();
    }
};

bool PostgresPool::Shared::takePlace() {
    std::unique_lock lock(mutex);
    if (open < kMaxConnections) {
        ++open;
        return true;
    }
    if (!idle.empty()) {
        PostgresConnection closing = std::move(idle.back());
        idle.pop_back();
        lock.unlock();
        return true;  // the place passes from the closed connection to the new one
    }
    askLoopsToShed();
    return false;
}

void PostgresPool::Shared::askLoopsToShed() {
    for (const auto& weak : loops) {
        auto loop = weak.lock();
        if (!loop || loop->idleCount.load(std::memory_order_relaxed) == 0) continue;
        asio::post(loop->executor, [loop] { loop->shedOne(); });
    }
}

namespace {

// The loops' connections of every pool, for one event loop: made when a coroutine of the loop
// first asks, and closed with the loop (the loop's end shuts its services down before the work it
// still holds, and so the leases in it, is destroyed).
class LoopConnectionsService final : public asio::execution_context::service {
public:
    using Connections = PostgresPool::LoopConnections;
    static inline asio::execution_context::id id;

    explicit LoopConnectionsService(asio::execution_context& context) : service(context) {}

    // This loop's connections of the pool that `shared` belongs to. On the loop's thread.
    std::shared_ptr<Connections> of(const std::shared_ptr<PostgresPool::Shared>& shared,
                                    const asio::any_io_executor& executor) {
        auto& found = pools_[shared.get()];
        if (!found) {
            found = std::make_shared<Connections>(shared, executor);
            std::lock_guard lock(shared->mutex);
            shared->loops.push_back(found);
        }
        return found;
    }

private:
    void shutdown() override {
        for (auto& [shared, connections] : pools_) connections->end();
        pools_.clear();
    }

    // By the pool's shared part, which each entry keeps alive, so its address is never reused
    // while the entry is here.
    std::map<const PostgresPool::Shared*, std::shared_ptr<Connections>> pools_;
};

// This loop's connections of the pool that `shared` belongs to. On the loop's thread.
std::shared_ptr<PostgresPool::LoopConnections> connectionsOf(
    const std::shared_ptr<PostgresPool::Shared>& shared, const asio::any_io_executor& executor) {
    return asio::use_service<LoopConnectionsService>(
               asio::query(executor, asio::execution::context))
        .of(shared, executor);
}

std::size_t loopShare(std::size_t perLoop) {
    if (perLoop > 0) return perLoop;
    return std::max<std::size_t>(1, PostgresPool::kMaxConnections / usableCpuCount());
}

}  // namespace

PostgresPool::PostgresPool(std::string url, std::chrono::milliseconds maxWait,
                           PostgresOptions options, std::size_t perLoop)
    : url_(std::move(url)),
      maxWait_(maxWait),
      options_(options),
      perLoop_(loopShare(perLoop)),
      shared_(std::make_shared<Shared>()) {}

PostgresPool::~PostgresPool() {
    std::lock_guard lock(shared_->mutex);
    shared_->idle.clear();
}

PostgresPool::Lease::Lease(PostgresPool& pool, PostgresConnection connection)
    : pool_(&pool), connection_(std::move(connection)) {}

PostgresPool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), connection_(std::move(other.connection_)) {}

PostgresPool::Lease::~Lease() {
    if (pool_) pool_->giveBack(std::move(connection_));
}

PostgresPool::LoopLease::LoopLease(std::shared_ptr<LoopConnections> loop,
                                   PostgresConnection connection)
    : loop_(std::move(loop)), connection_(std::move(connection)) {}

PostgresPool::LoopLease::LoopLease(LoopLease&& other) noexcept
    : loop_(std::move(other.loop_)), connection_(std::move(other.connection_)) {}

PostgresPool::LoopLease::~LoopLease() {
    if (loop_) loop_->giveBack(std::move(connection_));
}

Result<PostgresPool::Lease> PostgresPool::acquire(PostgresDeadline deadline) {
    return lend(false, deadline);
}
Result<PostgresPool::Lease> PostgresPool::acquireFresh(PostgresDeadline deadline) {
    return lend(true, deadline);
}
OnLoop<Result<PostgresPool::LoopLease>> PostgresPool::acquireOnLoop(PostgresDeadline deadline) {
    return lendOnLoop(false, deadline);
}
OnLoop<Result<PostgresPool::LoopLease>> PostgresPool::acquireFreshOnLoop(
    PostgresDeadline deadline) {
    return lendOnLoop(true, deadline);
}

Result<PostgresPool::Lease> PostgresPool::lend(bool fresh, PostgresDeadline callDeadline) {
    const auto waitEnd = std::chrono::steady_clock::now() + maxWait_;
    const bool callEndsFirst = callDeadline.at < waitEnd;
    const auto deadline = callEndsFirst ? callDeadline.at : waitEnd;
    Shared& shared = *shared_;
    std::unique_lock lock(shared.mutex);
    for (;;) {
        if (!shared.idle.empty() && (!fresh || shared.open >= kMaxConnections)) {
            // The most recently returned one, checked and, when dead or to make room for a
            // fresh one, closed outside the lock.
            PostgresConnection connection = std::move(shared.idle.back());
            shared.idle.pop_back();
            lock.unlock();
            if (!fresh && connection.alive()) return Lease(*this, std::move(connection));
            { PostgresConnection closing = std::move(connection); }
            lock.lock();
            --shared.open;
            continue;
        }
        if (shared.open < kMaxConnections) {
            ++shared.open;  // the place is taken while the connection opens
            lock.unlock();
            auto opened = PostgresConnection::open(url_, options_, callDeadline);
            if (opened) return Lease(*this, std::move(*opened));
            lock.lock();
            --shared.open;
            lock.unlock();
            shared.freed.notify_one();
            return opened.error();
        }
        shared.askLoopsToShed();
        if (shared.freed.wait_until(lock, deadline) == std::cv_status::timeout &&
            shared.idle.empty() && shared.open >= kMaxConnections) {
            if (callEndsFirst) return Failure{callDeadline.failureText()};
            return Failure{"no free database connection within " +
                           std::to_string(maxWait_.count()) + " ms"};
        }
    }
}

OnLoop<Result<PostgresPool::LoopLease>> PostgresPool::lendOnLoop(bool fresh,
                                                                 PostgresDeadline callDeadline) {
    using std::chrono::steady_clock;
    const auto waitEnd = steady_clock::now() + maxWait_;
    const bool callEndsFirst = callDeadline.at < waitEnd;
    const auto deadline = callEndsFirst ? callDeadline.at : waitEnd;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    std::shared_ptr<LoopConnections> loop = connectionsOf(shared_, executor);
    for (;;) {
        // 1. An idle connection of this loop, the most recently returned one; for a fresh one,
        // the idle ones make room when the loop has its share open.
        if (!loop->idle.empty() && (!fresh || loop->open >= perLoop_)) {
            PostgresConnection connection = std::move(loop->idle.back());
            loop->idle.pop_back();
            loop->counted();
            if (!fresh && connection.alive()) co_return LoopLease(loop, std::move(connection));
            loop->close(std::move(connection));
            continue;
        }
        // 2. A new one, when the loop has fewer than its share open and the bound allows.
        const bool underShare = loop->open < perLoop_;
        if (underShare && shared_->takePlace()) {
            ++loop->open;
            auto opened = co_await PostgresConnection::openOnLoop(url_, options_, callDeadline);
            if (opened) co_return LoopLease(loop, std::move(*opened));
            --loop->open;
            shared_->releasePlace();
            loop->wakeOne();
            co_return opened.error();
        }
        // 3. Wait: for a connection of this loop to come back, or, under the share, for a place
        // (looked for again shortly, as it may come from another thread).
        if (steady_clock::now() >= deadline) {
            if (callEndsFirst) co_return Failure{callDeadline.failureText()};
            co_return Failure{"no free database connection within " +
                              std::to_string(maxWait_.count()) + " ms"};
        }
        asio::steady_timer wake(executor);
        wake.expires_at(
            underShare ? std::min(deadline, steady_clock::now() + LoopConnections::kPlaceRecheck)
                       : deadline);
        struct Waiting {  // in the loop's list while the coroutine (its frame) waits
            LoopConnections& loop;
            asio::steady_timer& wake;
            ~Waiting() { std::erase(loop.waiting, &wake); }
        } waiting{*loop, wake};
        loop->waiting.push_back(&wake);
        (void)co_await wake.async_wait(kOnLoop);
        if (loop->ended) co_return Failure{"the event loop is ending"};
    }
}

OnLoop<Result<std::vector<PostgresConnection::Row>>> PostgresPool::readOnLoop(
    const PostgresStatement& statement, std::span<const std::string_view> params,
    std::size_t maxRows, PostgresDeadline deadline) {
    using std::chrono::steady_clock;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    std::shared_ptr<LoopConnections> loop = connectionsOf(shared_, executor);
    PendingRead read(PostgresConnection::Run{&statement, params, maxRows}, deadline,
                     std::min(deadline.at, steady_clock::now() + maxWait_), executor);
    loop->reads.push_back(&read);
    struct Leaving {  // out of the queue whichever way the coroutine ends
        LoopConnections& loop;
        PendingRead& read;
        ~Leaving() { std::erase(loop.reads, &read); }
    } leaving{*loop, read};
    for (;;) {
        if (read.outcome) co_return std::move(*read.outcome);
        if (read.onItsWay) {  // its connection gives it its outcome, by its deadline at the latest
            read.wake.expires_at(steady_clock::time_point::max());
            (void)co_await read.wake.async_wait(kOnLoop);
            continue;
        }
        if (loop->ended) co_return Failure{"the event loop is ending"};
        if (loop->readers < std::min(perLoop_, kPipelinesPerLoop)) {
            ++loop->readers;
            co_await readBatches(loop, read);
            --loop->readers;
            loop->wakeReader();
            continue;
        }
        if (steady_clock::now() >= read.waitEnd) {
            if (read.waitEnd == deadline.at) co_return Failure{deadline.failureText()};
            co_return Failure{"no free database connection within " +
                              std::to_string(maxWait_.count()) + " ms"};
        }
        read.wake.expires_at(read.waitEnd);
        (void)co_await read.wake.async_wait(kOnLoop);
    }
}

// Takes reads of the loop to the server, a pipeline at a time, until `own` has its outcome: each
// pipeline holds `own` and the reads of its round that have waited longest.
OnLoop<void> PostgresPool::readBatches(std::shared_ptr<LoopConnections> loop, PendingRead& own) {
    using std::chrono::steady_clock;
    while (!own.outcome) {
        std::erase(loop->reads, &own);  // nobody else takes it while its connection comes
        own.onItsWay = true;
        // Chosen before the co_await: g++ 12 destroys the operand of a co_await twice when it
        // comes out of a ?: expression.
        auto acquiring = lendOnLoop(own.round > 0, own.deadline);
        auto lease = co_await std::move(acquiring);
        if (!lease) {
            own.outcome = lease.error();
            break;
        }
        std::vector<PendingRead*> batch{&own};
        std::vector<PostgresConnection::Run> runs{own.run};
        PostgresDeadline until = own.deadline;
        for (auto it = loop->reads.begin();
             it != loop->reads.end() && batch.size() < kMostPipelined;) {
            PendingRead* other = *it;
            if (other->round != own.round) {
                ++it;
                continue;
            }
            it = loop->reads.erase(it);
            other->onItsWay = true;
            batch.push_back(other);
            runs.push_back(other->run);
            if (other->deadline.at < until.at) until = other->deadline;
        }

        auto outcomes = co_await (*lease)->runAllOnLoop(runs, until);
        const bool lost = (*lease)->broken() && !(*lease)->timedOut();
        std::vector<PendingRead*> again;  // back to the head of the queue, in their order
        for (std::size_t i = 0; i < batch.size(); ++i) {
            PendingRead& read = *batch[i];
            auto& outcome = outcomes[i];
            read.onItsWay = false;
            if (!outcome && steady_clock::now() < read.deadline.at) {
                again.push_back(&read);  // cut off by an earlier read's deadline, not its own
                continue;
            }
            if (!outcome) {
                outcome = Failure{read.deadline.failureText()};
            } else if (!*outcome && lost && read.round == 0) {
                read.round = 1;
                again.push_back(&read);
                continue;
            }
            read.outcome = std::move(*outcome);
            if (&read != &own) read.wake.cancel();
        }
        loop->reads.insert(loop->reads.begin(), again.begin(), again.end());
        for (PendingRead* read : again) {
            if (read != &own) read->wake.cancel();  // it waits in the queue again, with its limit
        }
    }
    own.onItsWay = false;
}

void PostgresPool::giveBack(PostgresConnection connection) {
    Shared& shared = *shared_;
    if (connection.broken()) {
        { PostgresConnection closing = std::move(connection); }
        std::lock_guard lock(shared.mutex);
        --shared.open;
    } else {
        std::lock_guard lock(shared.mutex);
        shared.idle.push_back(std::move(connection));
    }
    shared.freed.notify_one();
}

PostgresPool::State PostgresPool::state() {
    std::lock_guard lock(shared_->mutex);
    return State{shared_->open, shared_->idle.size()};
}

}  // namespace quorvo
