#include "platform/server.h"

#include <malloc.h>
#include <netdb.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/intrusive/list.hpp>
#include <boost/version.hpp>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "platform/body_buffers.h"
#include "platform/cpus.h"
#include "platform/text.h"

namespace quorvo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
constexpr auto kTuple = asio::as_tuple(use_awaitable);

std::string boostVersion() {
    std::string version = BOOST_LIB_VERSION;  // "1_81", or "1_81_1" for a patch release
    std::replace(version.begin(), version.end(), '_', '.');
    return version;
}

void raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

void releaseLargeBlocksWhenFreed() { mallopt(M_MMAP_THRESHOLD, 1024 * 1024); }

namespace {

// A body larger than the connection's buffer is read in pieces of this size: the parser reads
// only as much as the buffer holds, which after a small head is a few hundred bytes.
constexpr size_t kBodyReadSize = 64 * 1024;
// The most a connection's read buffer holds: a whole head, or one line of a chunked body, must
// fit in it whole, and neither may pass the head allowance. The margin lets the parser see a
// head of exactly the allowance, and report a longer one as too large, before the buffer is full.
constexpr size_t kReadBufferMost = kMaxRequestHeader + kBodyReadSize;

// The text of a system error in the listener's lower-case style.
std::string lowerFirst(std::string text) {
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
        text[0] = static_cast<char>(text[0] + 32);
    return text;
}

// A decimal port or a service name; the empty text is port 0. Failures name the whole `address`.
Result<unsigned short> listenPort(std::string_view address, std::string_view port) {
    auto fail = [&](std::string_view why) {
        return Failure{"listen tcp " + std::string(address) + ": " + std::string(why)};
    };
    if (port.empty()) return static_cast<unsigned short>(0);
    if (port.find_first_not_of("0123456789") == std::string_view::npos) {
        unsigned long value = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || end != port.data() + port.size() || value > 65535)
            return fail("invalid port");
        return static_cast<unsigned short>(value);
    }
    servent entry{};
    servent* found = nullptr;
    char scratch[1024];
    std::string name(port);
    if (name.find('\0') == std::string::npos &&
        getservbyname_r(name.c_str(), "tcp", &entry, scratch, sizeof scratch, &found) == 0 &&
        found) {
        return static_cast<unsigned short>(ntohs(static_cast<uint16_t>(found->s_port)));
    }
    return fail("unknown port");
}

// Where a listener binds: one address, or every address of the host when none is given.
struct ListenEndpoint {
    std::optional<asio::ip::address> host;
    unsigned short port = 0;
};

// ":port", "IPv4:port" or "[IPv6]:port", the port as listenPort reads it.
Result<ListenEndpoint> listenEndpoint(std::string_view address) {
    auto fail = [&](std::string_view why) {
        return Failure{"listen tcp " + std::string(address) + ": " + std::string(why)};
    };
    std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    std::string_view host = address.substr(0, colon);
    ListenEndpoint endpoint;
    if (!host.empty()) {
        const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
        if (bracketed) host = host.substr(1, host.size() - 2);
        boost::system::error_code ec;
        auto parsed = asio::ip::make_address(std::string(host), ec);
        if (ec || parsed.is_v6() != bracketed) return fail("invalid IP address");
        endpoint.host = parsed;
    }
    auto port = listenPort(address, address.substr(colon + 1));
    if (!port) return port.error();
    endpoint.port = *port;
    return endpoint;
}

// Today's date in the form HTTP wants, remade at most once a second per thread.
const std::string& httpDate() {
    thread_local std::time_t last = 0;
    thread_local std::string text;
    std::time_t now = std::time(nullptr);
    if (now != last) {
        std::tm utc{};
        gmtime_r(&now, &utc);
        char buffer[64];
        size_t n = std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &utc);
        text.assign(buffer, n);
        last = now;
    }
    return text;
}

// A header value as it may go on the wire: CR, LF and NUL never do, so any
// such byte that reached here is written percent-escaped.
std::string wireValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\r' || c == '\n' || c == '\0') {
            static constexpr char kHex[] = "0123456789ABCDEF";
            auto b = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        } else {
            out += c;
        }
    }
    return out;
}

bool isSafeValue(std::string_view value) {
    // A plain loop: find_first_of would search the three bytes once for every byte of the value.
    for (char c : value) {
        if (c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
}

std::string peerAddressOf(const tcp::socket& socket) {
    boost::system::error_code ec;
    auto endpoint = socket.remote_endpoint(ec);
    if (ec) return {};
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    return address.to_string();
}

// Checks the framing of a request whose head has been read. Requests that a
// public server must refuse: HTTP/1.1 without Host, more than one Host, more
// than one Content-Length, and Transfer-Encoding in any form but one field
// holding the one coding chunked in an HTTP/1.1 request without Content-Length.
// A list of codings is refused even when it ends in chunked: a proxy in front
// may frame it otherwise, and no other coding is understood here.
bool framingIsSound(const Request& req) {
    int hosts = 0;
    int lengths = 0;
    int codings = 0;
    bool chunked = false;
    for (const auto& [name, value] : req.headers) {
        if (equalsIgnoreCase(name, "Host")) {
            ++hosts;
        } else if (equalsIgnoreCase(name, "Content-Length")) {
            // A repeated length, even an equal one, is how bodies get smuggled
            // past a proxy that reads the other copy: refuse it.
            ++lengths;
            if (value.find(',') != std::string::npos) ++lengths;
        } else if (equalsIgnoreCase(name, "Transfer-Encoding")) {
            ++codings;
            chunked = equalsIgnoreCase(trimBlanks(value), "chunked");
        }
    }
    if (hosts > 1 || (hosts == 0 && req.version >= 11)) return false;
    if (lengths > 1) return false;
    if (codings == 0) return true;
    return codings == 1 && chunked && lengths == 0 && req.version >= 11;
}

// A body sink that keeps nothing (a request whose head was refused).
class DiscardSink final : public BodySink {
public:
    void feed(std::string_view) override {}
    void finish(Request&) override {}
};

// Parses one request straight into a Request, and hands its body to a sink
// as it arrives: nothing is copied into Beast's own containers, whose fields
// cannot hold a value past 64 KiB.
class RequestParser final : public http::basic_parser<true> {
public:
    RequestParser() {
        header_limit(static_cast<std::uint32_t>(kMaxRequestHeader));
        body_limit(boost::none);
    }

    Request request;
    BodySink* sink = nullptr;

    // The bytes of chunk-size lines (with their extensions) and of the trailer among the
    // `consumed` bytes the parser has taken since the head: what is neither body nor the line
    // end that closes each chunk's data. It may fall short by that line end while a chunk's
    // data is being read, never more.
    [[nodiscard]] std::uint64_t chunkLineBytes(std::uint64_t consumed) const {
        std::uint64_t other = bodyBytes_ + 2 * chunks_;
        return consumed > other ? consumed - other : 0;
    }

private:
    std::uint64_t bodyBytes_ = 0;
    std::uint64_t chunks_ = 0;  // chunks with data, each closed by a line end after it

    void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                         int version, boost::system::error_code&) override {
        request.method.assign(method.data(), method.size());
        request.target.assign(target.data(), target.size());
        request.version = static_cast<unsigned>(version);
    }
    void on_response_impl(int, beast::string_view, int, boost::system::error_code&) override {}
    void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                       boost::system::error_code&) override {
        request.headers.emplace_back(std::string(name.data(), name.size()),
                                     std::string(value.data(), value.size()));
    }
    void on_header_impl(boost::system::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&,
                           boost::system::error_code&) override {}
    size_t on_body_impl(beast::string_view body, boost::system::error_code&) override {
        bodyBytes_ += body.size();
        if (sink) sink->feed(std::string_view(body.data(), body.size()));
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t size, beast::string_view,
                              boost::system::error_code&) override {
        if (size != 0) ++chunks_;
    }
    size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                              boost::system::error_code& ec) override {
        return on_body_impl(body, ec);
    }
    void on_finish_impl(boost::system::error_code&) override {}
};

// After an answer that left part of a request body unread: stops sending, then reads and drops
// what the peer still sends, for a short while, so that the close does not reset the connection
// before the peer has read the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 8 * 1024 * 1024;

awaitable<void> lingerBriefly(beast::tcp_stream& stream) {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(kLingerTime);
    std::array<char, 16 * 1024> scratch;
    for (size_t dropped = 0; dropped < kLingerBytes;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), kTuple);
        if (ec) break;
        dropped += n;
    }
}

// Read failures that mean the peer went away or stalled: no answer is owed.
bool peerIsGone(const boost::system::error_code& ec) {
    return ec == http::error::end_of_stream || ec == beast::error::timeout ||
           ec == asio::error::eof || ec == http::error::partial_message ||
           ec.category() == asio::error::get_system_category();
}

// The progress deadline of a body being read or an answer being written (ServerDeadlines):
// a window of `progress` in which `progressBytes` must move. The stream's deadline is a point
// in time that holds for every operation until it is set again, so the window is set when the
// transfer starts and again only once enough has moved: a transfer moving less, however
// steadily, reaches the end of a window and is cut.
class ProgressWindow {
public:
    ProgressWindow(beast::tcp_stream& stream, const ServerDeadlines& deadlines)
        : stream_(stream),
          period_(deadlines.progress),
          least_(std::max<size_t>(1, deadlines.progressBytes)) {}

    // A new window from now.
    void start() {
        stream_.expires_after(period_);
        moved_ = 0;
    }
    // Counts `n` more bytes moved; a new window starts once the window's share has.
    void moved(size_t n) {
        moved_ += n;
        if (moved_ >= least_) start();
    }

private:
    beast::tcp_stream& stream_;
    std::chrono::milliseconds period_;
    size_t least_;
    size_t moved_ = 0;
};

struct Loop;

// A connection that waits for a request head, in its loop's list of such connections for as
// long as it waits, the longest waiting at the front. Entering and leaving are a few pointer
// writes and a counter on the loop's own thread: nothing is locked and no system call is made.
class WaitingConnection : public boost::intrusive::list_base_hook<
                              boost::intrusive::link_mode<boost::intrusive::safe_link>> {
public:
    WaitingConnection(Loop& loop, beast::tcp_stream& stream) : loop_(loop), stream_(stream) {}
    ~WaitingConnection() { leave(); }
    WaitingConnection(const WaitingConnection&) = delete;
    WaitingConnection& operator=(const WaitingConnection&) = delete;

    void enter();
    void leave();
    // Whether it still waits, or was closed to make room (when it has not left itself).
    [[nodiscard]] bool waiting() const { return is_linked(); }
    beast::tcp_stream& stream() { return stream_; }

private:
    Loop& loop_;
    beast::tcp_stream& stream_;
};
using WaitingList = boost::intrusive::list<WaitingConnection>;

// One event loop, and the connections of that loop that wait for a request head. The list is
// only touched on the loop's thread; its length is also kept where the acceptor can read it.
// The list goes after the context, whose end ends the connections.
struct Loop {
    WaitingList waiting;
    std::atomic<size_t> waitingCount{0};  // written on the loop's thread alone
    std::atomic<size_t> openCount{0};     // the loop's connections; written on its thread alone
    bool draining = false;                // a graceful stop began; on the loop's thread
    asio::io_context context{1};

    void counted(long change) {
        waitingCount.store(waitingCount.load(std::memory_order_relaxed) + change,
                           std::memory_order_relaxed);
    }
};

// Counts a connection among its loop's open ones for as long as its coroutine runs.
class OpenConnection {
public:
    explicit OpenConnection(Loop& loop) : loop_(loop) { change(+1); }
    ~OpenConnection() { change(-1); }
    OpenConnection(const OpenConnection&) = delete;
    OpenConnection& operator=(const OpenConnection&) = delete;

private:
    void change(long by) {
        loop_.openCount.store(loop_.openCount.load(std::memory_order_relaxed) + by,
                              std::memory_order_relaxed);
    }
    Loop& loop_;
};

void WaitingConnection::enter() {
    loop_.waiting.push_back(*this);
    loop_.counted(+1);
}

void WaitingConnection::leave() {
    if (!is_linked()) return;
    loop_.waiting.erase(WaitingList::s_iterator_to(*this));
    loop_.counted(-1);
}

// Closes up to `count` of the loop's waiting connections, the longest waiting first. Each one's
// coroutine then sees its read aborted and ends. On the loop's thread.
void closeWaiting(Loop& loop, size_t count) {
    for (size_t closed = 0; closed < count && !loop.waiting.empty(); ++closed) {
        WaitingConnection& oldest = loop.waiting.front();
        oldest.leave();
        oldest.stream().close();
    }
}

// The soft limit of open files, or `fallback` when it cannot be read or is unlimited.
size_t openFileLimit(size_t fallback) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return fallback;
    return static_cast<size_t>(limit.rlim_cur);
}

}  // namespace

// ---------------------------------------------------------------------------
// The blocking pool

namespace {

// Threads for work that may block. It starts with a number of threads and makes another whenever
// a job comes while every thread is taken, up to a bound: a job that would be quick (a lookup)
// then never queues behind jobs that wait (writes waiting for their turn at the store, each
// holding its thread), however many connections have such jobs at once. Threads, once made,
// stay until the pool goes. Jobs still queued when it stops are dropped unrun.
class BlockingPool {
public:
    // The largest number of threads, whatever the initial number.
    static constexpr std::size_t kMostThreads = 512;

    struct Job {
        virtual ~Job() = default;
        virtual void run() = 0;
    };

    explicit BlockingPool(std::size_t initial) : most_(std::max(initial, kMostThreads)) {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < initial; ++i) spawn();
    }
    ~BlockingPool() {
        stop();
        for (auto& thread : threads_) thread.join();
    }
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    template <class F>
    void post(F&& work) {
        struct Of final : Job {
            explicit Of(F&& f) : f(std::forward<F>(f)) {}
            void run() override { f(); }
            std::decay_t<F> f;
        };
        std::unique_ptr<Job> job = std::make_unique<Of>(std::forward<F>(work));
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        jobs_.push_back(std::move(job));
        if (jobs_.size() > idle_ && threads_.size() < most_) spawn();
        changed_.notify_one();
    }

    // The threads made so far, and the jobs waiting for one.
    [[nodiscard]] std::pair<std::size_t, std::size_t> sizes() {
        std::lock_guard lock(mutex_);
        return {threads_.size(), jobs_.size()};
    }

    // Lets no further job start; running jobs finish.
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        changed_.notify_all();
    }

private:
    void spawn() {
        threads_.emplace_back([this] { work(); });
    }

    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            changed_.wait(lock, [this] { return stopped_ || !jobs_.empty(); });
            --idle_;
            if (stopped_) return;
            std::unique_ptr<Job> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job->run();
            job.reset();
            lock.lock();
        }
    }

    const std::size_t most_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<Job>> jobs_;
    std::size_t idle_ = 0;
    bool stopped_ = false;
    std::vector<std::thread> threads_;
};
}  // namespace

// ---------------------------------------------------------------------------
// The server

struct Server::Impl {
    Impl(ServerHooks h, ServerOptions o)
        : hooks(std::move(h)), options(o), pool(o.blockingThreads) {
        for (unsigned i = 0; i < options.threads; ++i) loops.push_back(std::make_unique<Loop>());
        acceptor.emplace(loops[0]->context);
        size_t limit = options.descriptorLimit ? options.descriptorLimit : openFileLimit(1 << 20);
        size_t reserve = options.descriptorReserve ? options.descriptorReserve
                                                   : std::clamp<size_t>(limit / 16, 16, 256);
        reserve = std::min(reserve, limit / 2);
        descriptorReserve = reserve;
        shedFrom = limit - reserve;
    }

    ServerHooks hooks;
    ServerOptions options;
    std::vector<std::unique_ptr<Loop>> loops;  // outlive the pool's handlers
    BlockingPool pool;
    // An accepted descriptor numbered from here on means the process is within the reserve of
    // its open-file limit: the kernel gives the lowest free number, so every number below is
    // in use then.
    size_t shedFrom = 0;
    size_t descriptorReserve = 0;
    std::atomic<size_t> closing{0};  // closings of waiting connections asked for, not yet done
    size_t shedStart = 0;            // the loop asked first, on the acceptor's thread
    std::optional<tcp::acceptor> acceptor;
    int port = 0;
    std::mutex failureLock;
    std::optional<Failure> failure;
    std::atomic<bool> stopped{false};
    std::atomic<bool> draining{false};  // the listener was closed by drain()

    awaitable<void> acceptLoop();
    size_t shedWaiting(size_t count);
    awaitable<void> serveConnection(tcp::socket socket, Loop& loop);
    struct Connection;
    enum class Next { Serve, Close, Abandon };
    awaitable<Next> serveRequest(Connection& connection);
    awaitable<Answer> runOnPool(std::function<Answer()> job);
    void fail(Failure f) {
        {
            std::lock_guard guard(failureLock);
            if (!failure) failure = std::move(f);
        }
        stopAll();
    }
    void stopAll() {
        stopped = true;
        for (auto& loop : loops) loop->context.stop();
        pool.stop();
    }
};

namespace {

bool isOutOfDescriptors(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec.value() == ENFILE;
}

bool isTransientAccept(const boost::system::error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
           ec.value() == EPROTO || ec.value() == EPERM || ec.value() == EHOSTUNREACH ||
           ec.value() == ENETUNREACH || ec.value() == ENONET || ec.value() == ETIMEDOUT ||
           ec == asio::error::interrupted || ec == asio::error::try_again;
}

// Runs `job` on the pool and resumes the calling coroutine on its own loop
// with the result. The job is expected not to throw; if it does, the answer
// is an empty 500.
template <class Token>
auto postToPool(BlockingPool& pool, std::function<Answer()> job, Token&& token) {
    return asio::async_initiate<Token, void(Answer)>(
        [&pool](auto handler, std::function<Answer()> work) {
            auto home = asio::prefer(asio::get_associated_executor(handler),
                                     asio::execution::outstanding_work.tracked);
            pool.post([handler = std::move(handler), work = std::move(work),
                       home = std::move(home)]() mutable {
                Answer answer;
                try {
                    answer = work();
                } catch (...) {
                    answer = Answer{};
                    answer.status = 500;
                }
                asio::post(home,
                           [handler = std::move(handler), answer = std::move(answer)]() mutable {
                               std::move(handler)(std::move(answer));
                           });
            });
        },
        token, std::move(job));
}

http::response<http::string_body> refusal(int status, std::string_view text, unsigned version) {
    http::response<http::string_body> res{static_cast<http::status>(status), version};
    res.set(http::field::date, httpDate());
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = text;
    res.prepare_payload();
    res.keep_alive(false);
    return res;
}

}  // namespace

// The head of an answer whose body is whole, as it goes on the wire: the status line, the
// answer's own headers in their order (never a value holding CR, LF or NUL), then the ones the
// server owns: Date, Connection when the version's default does not hold, and Content-Length.
std::string wholeHead(const Answer& answer, unsigned version, bool keepAlive, size_t length) {
    using namespace std::string_view_literals;
    auto ownedByServer = [](std::string_view name) {
        return equalsIgnoreCase(name, "Content-Length"sv) ||
               equalsIgnoreCase(name, "Connection"sv) || equalsIgnoreCase(name, "Date"sv) ||
               equalsIgnoreCase(name, "Transfer-Encoding"sv);
    };
    const int status = answer.status;
    const std::string code = status >= 100 && status <= 999
                                 ? std::string{static_cast<char>('0' + status / 100),
                                               static_cast<char>('0' + status / 10 % 10),
                                               static_cast<char>('0' + status % 10)}
                                 : std::to_string(status);
    const auto reason = http::obsolete_reason(static_cast<http::status>(status));
    const std::string& date = httpDate();
    std::string_view connection;
    if (version >= 11 && !keepAlive) connection = "Connection: close\r\n"sv;
    if (version < 11 && keepAlive) connection = "Connection: keep-alive\r\n"sv;
    char digits[24];
    const auto [digitsEnd, ec] = std::to_chars(digits, digits + sizeof digits, length);
    const std::string_view lengthText(digits, static_cast<size_t>(digitsEnd - digits));

    // The exact size first, then every piece copied once into place.
    size_t size = 9 + code.size() + 1 + reason.size() + 2;
    for (const auto& [name, value] : answer.headers) {
        if (ownedByServer(name)) continue;
        size += name.size() + 2 + (isSafeValue(value) ? value.size() : wireValue(value).size()) + 2;
    }
    size += 6 + date.size() + 2 + connection.size() + 16 + lengthText.size() + 4;
    std::string head(size, '\0');
    char* at = head.data();
    auto put = [&at](std::string_view piece) {
        if (piece.empty()) return;  // an empty view may hold no pointer at all
        std::memcpy(at, piece.data(), piece.size());
        at += piece.size();
    };
    put(version >= 11 ? "HTTP/1.1 "sv : "HTTP/1.0 "sv);
    put(code);
    put(" "sv);
    put(std::string_view(reason.data(), reason.size()));
    put("\r\n"sv);
    for (const auto& [name, value] : answer.headers) {
        if (ownedByServer(name)) continue;
        put(name);
        put(": "sv);
        if (isSafeValue(value))
            put(value);
        else
            put(wireValue(value));
        put("\r\n"sv);
    }
    put("Date: "sv);
    put(date);
    put("\r\n"sv);
    put(connection);
    put("Content-Length: "sv);
    put(lengthText);
    put("\r\n\r\n"sv);
    return head;
}

// An answer whose body is whole, on its way out: its head and body as one buffer sequence, which
// one gathered system call usually sends whole. A HEAD gets the head alone, with the body's length.
class WholeAnswer {
public:
    WholeAnswer(const Request& req, const Answer& answer, bool keepAlive)
        : head_(wholeHead(answer, req.version, keepAlive, answer.body.size())),
          buffers_{
              asio::buffer(head_),
              asio::buffer(answer.body.data(), req.method != "HEAD" ? answer.body.size() : 0)} {
        skipEmpty();
    }
    WholeAnswer(const WholeAnswer&) = delete;
    WholeAnswer& operator=(const WholeAnswer&) = delete;

    [[nodiscard]] bool done() const { return part_ == buffers_.size(); }
    [[nodiscard]] std::span<const asio::const_buffer> rest() const {
        return {buffers_.data() + part_, buffers_.size() - part_};
    }
    // Counts `n` more bytes as sent.
    void sent(size_t n) {
        for (; part_ < buffers_.size() && n >= buffers_[part_].size(); ++part_)
            n -= buffers_[part_].size();
        if (part_ < buffers_.size()) buffers_[part_] += n;
        skipEmpty();
    }

    // Sends what the socket takes now, without waiting (the socket is in non-blocking mode):
    // a full socket buffer is no failure, any other is.
    boost::system::error_code sendNow(tcp::socket& socket) {
        boost::system::error_code ec;
        const size_t n = socket.write_some(rest(), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
        if (!ec) sent(n);
        return ec;
    }

private:
    void skipEmpty() {
        while (part_ < buffers_.size() && buffers_[part_].size() == 0) ++part_;
    }

    std::string head_;
    std::array<asio::const_buffer, 2> buffers_;
    size_t part_ = 0;
};

// Writes the rest of an answer that the socket did not take at once, the progress window starting
// with it and kept at every further step.
awaitable<boost::system::error_code> writeRest(beast::tcp_stream& stream, WholeAnswer& out,
                                               ProgressWindow& progress) {
    progress.start();
    while (!out.done()) {
        auto [ec, n] = co_await stream.async_write_some(out.rest(), kTuple);
        if (ec) co_return ec;
        out.sent(n);
        if (!out.done()) progress.moved(n);
    }
    co_return boost::system::error_code{};
}

awaitable<Answer> Server::Impl::runOnPool(std::function<Answer()> job) {
    co_return co_await postToPool(pool, std::move(job), use_awaitable);
}

// Has up to `count` connections that wait for a request head closed, each loop closing its own
// on its own thread, longest waiting first; how many were waiting. Each loop is asked for its
// share of the count, as it stands now: one with fewer waiting leaves the rest to the next, and
// the first loop asked moves on each time, so that small counts fall on every loop in turn.
// Closings asked for earlier and not yet done count towards `count`, so that accepts that come
// before the loops have closed anything do not ask again. On the acceptor's thread.
size_t Server::Impl::shedWaiting(size_t count) {
    const size_t pending = closing.load(std::memory_order_relaxed);
    if (pending >= count) return pending;
    count -= pending;
    size_t asked = 0;
    size_t waiting = 0;
    shedStart = (shedStart + 1) % loops.size();
    for (size_t i = 0; i < loops.size() && asked < count; ++i) {
        Loop& loop = *loops[(shedStart + i) % loops.size()];
        const size_t has = loop.waitingCount.load(std::memory_order_relaxed);
        waiting += has;
        const size_t left = loops.size() - i;
        const size_t share = std::min(has, (count - asked + left - 1) / left);
        if (share == 0) continue;
        asked += share;
        closing.fetch_add(share, std::memory_order_relaxed);
        asio::post(loop.context, [this, &loop, share] {
            closeWaiting(loop, share);
            closing.fetch_sub(share, std::memory_order_relaxed);
        });
    }
    return waiting;
}

awaitable<void> Server::Impl::acceptLoop() {
    size_t next = 0;
    asio::steady_timer backoff(loops[0]->context);
    for (;;) {
        Loop& target = *loops[next];
        next = (next + 1) % loops.size();
        auto [ec, socket] = co_await acceptor->async_accept(target.context, kTuple);
        if (stopped || draining) co_return;
        if (ec) {
            if (isOutOfDescriptors(ec)) {
                // Out of descriptors: make room by closing waiting connections, then try again
                // once the loops have closed them; when none wait, wait for connections to
                // close instead of spinning.
                const bool shed = shedWaiting(descriptorReserve / 2 + 1) > 0;
                backoff.expires_after(std::chrono::milliseconds(shed ? 2 : 50));
                co_await backoff.async_wait(kTuple);
                continue;
            }
            if (isTransientAccept(ec)) continue;
            fail(Failure{"accept tcp: " + lowerFirst(ec.message())});
            co_return;
        }
        // Within the reserve: win back what this descriptor took of it, and half the reserve
        // more, so that the next accepts find room without closing again. The new connection
        // is not waiting yet, so it is never among those closed for it.
        const auto descriptor = static_cast<size_t>(socket.native_handle());
        if (descriptor >= shedFrom) shedWaiting(descriptor - shedFrom + 1 + descriptorReserve / 2);
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        asio::co_spawn(target.context, serveConnection(std::move(socket), target), asio::detached);
    }
}

// The idle deadline of a kept-alive connection, kept without setting a timer for each request.
// Each wait for a request moves the deadline to `idle` from now, so it only ever moves later: the
// one timer, set for the deadline as it stood when the timer was set, is never late, and when it
// fires before the deadline as it stands then, it is set again for that. A busy connection so sets
// its timer about once per `idle`, not once per request. When a wait reaches its deadline, the
// socket's read is cancelled, and the wait ends with operation_aborted. On the loop's thread.
class IdleDeadline {
public:
    IdleDeadline(tcp::socket& socket, std::chrono::milliseconds idle)
        : state_(std::make_shared<State>(socket, idle)) {}
    ~IdleDeadline() {
        state_->socket = nullptr;  // the timer's handler, if it still comes, finds no connection
        state_->timer.cancel();
    }
    IdleDeadline(const IdleDeadline&) = delete;
    IdleDeadline& operator=(const IdleDeadline&) = delete;

    // A wait for the next request starts now.
    void start() {
        state_->deadline = std::chrono::steady_clock::now() + state_->idle;
        state_->waiting = true;
        if (!state_->armed) arm(state_);
    }
    // The wait ended.
    void stop() { state_->waiting = false; }

private:
    struct State {
        State(tcp::socket& s, std::chrono::milliseconds i)
            : timer(s.get_executor()), socket(&s), idle(i) {}
        asio::steady_timer timer;
        tcp::socket* socket;
        std::chrono::milliseconds idle;
        std::chrono::steady_clock::time_point deadline;
        bool waiting = false;
        bool armed = false;
    };

    static void arm(const std::shared_ptr<State>& state) {
        state->armed = true;
        state->timer.expires_at(state->deadline);
        state->timer.async_wait([state](const boost::system::error_code& ec) {
            state->armed = false;
            if (ec || !state->socket || !state->waiting) return;  // the next wait sets it again
            if (std::chrono::steady_clock::now() < state->deadline) {
                arm(state);
                return;
            }
            boost::system::error_code ignored;
            state->socket->cancel(ignored);
        });
    }

    std::shared_ptr<State> state_;
};

// Feeds what the buffer holds of a request head to `parser`, without reading: the whole head
// when it has arrived (taken from the buffer), or nothing yet. Gives the parser's failure, other
// than that it needs more, and the bytes taken.
std::pair<boost::system::error_code, size_t> parseArrivedHead(RequestParser& parser,
                                                              beast::flat_buffer& buffer) {
    if (buffer.size() == 0) return {};
    boost::system::error_code ec;
    const size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_more) ec = {};
    return {ec, used};
}

// What a kept-alive connection reads first while it waits for its next request: an idle
// connection keeps no buffer of its own, the one left from the last request is given back, and the
// wait reads into one this small, which the head's reading then grows as far as the head needs.
constexpr size_t kIdleReadSize = 512;

// What one connection's requests share, for serveRequest.
struct Server::Impl::Connection {
    beast::tcp_stream& stream;
    beast::flat_buffer& buffer;
    ProgressWindow& progress;
    WaitingConnection& waiting;
    Loop& loop;
    const ServerDeadlines& deadlines;
    const std::string& peer;
    const bool sendAtOnce;
    bool& bodyLeftUnread;  // the last answer went out before its request's body was read
};

awaitable<void> Server::Impl::serveConnection(tcp::socket socket, Loop& loop) {
    const ServerDeadlines deadlines = options.deadlines;
    beast::tcp_stream stream(std::move(socket));
    boost::system::error_code nonBlocking;
    stream.socket().non_blocking(true, nonBlocking);
    const bool sendAtOnce = !nonBlocking;  // answers are first sent without waiting
    const std::string peer = peerAddressOf(stream.socket());
    beast::flat_buffer buffer(kReadBufferMost);
    ProgressWindow progress(stream, deadlines);
    IdleDeadline idle(stream.socket(), deadlines.idle);
    WaitingConnection waiting(loop, stream);  // in the loop's list while a head is awaited
    OpenConnection counted(loop);
    bool fresh = true;
    bool bodyLeftUnread = false;  // the last answer went out before its request's body was read

    for (;;) {
        // 1. Wait for the first byte of the next request, then for its head. Meanwhile the
        // connection may be closed to make room for new ones, or for a graceful stop.
        if (loop.draining) break;
        waiting.enter();
        if (!fresh && buffer.size() == 0) {
            buffer.shrink_to_fit();  // holds nothing: gives its storage back
            // The other ready connections of this turn first: the read that follows is then more
            // often one that finds the next request, not a call that finds nothing yet.
            co_await asio::post(stream.get_executor(), use_awaitable);
            idle.start();
            auto [ec, n] =
                co_await stream.socket().async_read_some(buffer.prepare(kIdleReadSize), kTuple);
            idle.stop();
            if (ec) break;
            buffer.commit(n);
        }
        fresh = false;
        // The request's own state lives in serveRequest's frame, made while a request is in
        // hand: an idle connection keeps only what is above.
        Connection connection{stream,    buffer, progress,   waiting,       loop,
                              deadlines, peer,   sendAtOnce, bodyLeftUnread};
        const Next next = co_await serveRequest(connection);
        if (next == Next::Abandon) co_return;
        if (next == Next::Close) break;
    }
    if (bodyLeftUnread) co_await lingerBriefly(stream);

    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.socket().close(ignored);
}

// One request of a connection, from its head (what of it has arrived is in the buffer) to its
// answer: whether to serve the next, close the connection, or leave it as it is (the server
// stopped).
awaitable<Server::Impl::Next> Server::Impl::serveRequest(Connection& connection) {
    beast::tcp_stream& stream = connection.stream;
    beast::flat_buffer& buffer = connection.buffer;
    ProgressWindow& progress = connection.progress;
    WaitingConnection& waiting = connection.waiting;
    Loop& loop = connection.loop;
    const ServerDeadlines& deadlines = connection.deadlines;
    const std::string& peer = connection.peer;
    const bool sendAtOnce = connection.sendAtOnce;
    bool& bodyLeftUnread = connection.bodyLeftUnread;

    RequestParser parser;
    // A head that has arrived whole (the usual one, read with the first bytes) is parsed at
    // once; the rest of one that has not is read within the header deadline.
    auto [headError, headBytes] = parseArrivedHead(parser, buffer);
    if (!headError && !parser.is_header_done()) {
        stream.expires_after(deadlines.header);
        auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
        headError = ec;
        headBytes += n;
    }
    if (!waiting.waiting()) co_return Next::Close;  // closed to make room, whatever the read gave
    waiting.leave();
    if (headError) {
        if (!peerIsGone(headError)) {
            bool tooLarge = headError == http::error::header_limit;
            auto res = tooLarge ? refusal(431, "431 Request Header Fields Too Large", 11)
                                : refusal(400, "400 Bad Request", 11);
            stream.expires_after(deadlines.progress);
            co_await http::async_write(stream, res, kTuple);
        }
        co_return Next::Close;
    }

    // 2. The request's head, as the front sees it.
    Request& req = parser.request;
    req.peerAddress = peer;
    if (!framingIsSound(req)) {
        auto res = refusal(400, "400 Bad Request", req.version);
        stream.expires_after(deadlines.progress);
        co_await http::async_write(stream, res, kTuple);
        co_return Next::Close;
    }
    bool keepAlive = parser.keep_alive();

    // 3. The body, fed to the front's sink as it arrives. A request without one (the head
    // said so) gets no sink.
    std::unique_ptr<BodySink> sink;
    if (!parser.is_done()) {
        sink = hooks.bodySink ? hooks.bodySink(req) : std::make_unique<DiscardSink>();
        parser.sink = sink.get();
    }
    if (sink && !sink->refused()) {
        progress.start();
        if (req.version >= 11 && equalsIgnoreCase(req.header("Expect"), "100-continue")) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [ec, n] = co_await asio::async_write(
                stream, asio::buffer(kContinue.data(), kContinue.size()), kTuple);
            if (ec) co_return Next::Close;
        }
        const auto left = parser.content_length_remaining();
        if (!left || *left > buffer.capacity() - buffer.size()) {
            buffer.reserve(kBodyReadSize);  // no-op when it holds that already
        }
        // The lines of a chunked body share the head's allowance; the buffer's own bound
        // keeps a line that never ends from growing past it meanwhile.
        const size_t lineAllowance = kMaxRequestHeader - std::min(headBytes, kMaxRequestHeader);
        std::uint64_t consumed = 0;
        boost::system::error_code bodyError;
        while (!parser.is_done() && !bodyError && !sink->refused()) {
            auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, kTuple);
            bodyError = ec;
            consumed += n;
            progress.moved(n);
            if (!ec && parser.chunkLineBytes(consumed) > lineAllowance)
                bodyError = http::error::header_limit;
        }
        if (bodyError) {
            if (!peerIsGone(bodyError)) {
                auto res = refusal(400, "400 Bad Request", req.version);
                stream.expires_after(deadlines.progress);
                co_await http::async_write(stream, res, kTuple);
            }
            co_return Next::Close;
        }
    }
    parser.sink = nullptr;
    if (sink) sink->finish(req);
    sink.reset();

    // 4. The answer: made here, by a job on the blocking pool, or by a coroutine on this loop.
    auto started = std::chrono::steady_clock::now();
    Dispatch dispatched = hooks.dispatch(req);
    Answer answer;
    if (dispatched.job) {
        answer = co_await runOnPool(std::move(dispatched.job));
        if (stopped) co_return Next::Abandon;
    } else if (dispatched.awaiting) {
        answer = co_await dispatched.awaiting();
        if (stopped) co_return Next::Abandon;
    } else {
        answer = std::move(dispatched.answer);
    }
    if (answer.header("Connection") == "close" || loop.draining) keepAlive = false;

    // 5. Write it: straight to the socket, and what the socket does not take at once by
    // waiting for it, counted against the memory budget for as long as it waits. An answer
    // that goes out whole at once (the usual small one) never waits, so it sets no deadline
    // and holds nothing of the budget.
    MemoryCharge answerCharge;
    std::vector<std::string> writeFailures;
    boost::system::error_code writeError;
    {
        WholeAnswer out(req, answer, keepAlive);
        if (sendAtOnce) writeError = out.sendNow(stream.socket());
        if (!writeError && !out.done()) {
            answerCharge = MemoryCharge(hooks.budget.get(), peer);
            answerCharge.force(answer.body.size());
            writeError = co_await writeRest(stream, out, progress);
        }
    }
    if (writeError) writeFailures.push_back("write: " + lowerFirst(writeError.message()));
    auto elapsed = std::chrono::steady_clock::now() - started;
    giveBackBody(std::move(answer.body));
    answerCharge.shrinkTo(0);
    if (dispatched.report && hooks.finished) hooks.finished(req, answer, elapsed, writeFailures);
    if (hooks.measured) hooks.measured(req, answer.status, elapsed);
    bodyLeftUnread = !parser.is_done();
    co_return writeError || !keepAlive ? Next::Close : Next::Serve;
}

// ---------------------------------------------------------------------------

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
    if (impl_) impl_->stopAll();
}

Result<std::unique_ptr<Server>> Server::listen(std::string_view address, ServerHooks hooks,
                                               ServerOptions options) {
    auto where = listenEndpoint(address);
    if (!where) return where.error();
    if (options.threads == 0) options.threads = usableCpuCount();
    if (options.blockingThreads == 0) options.blockingThreads = std::max(32u, 4 * options.threads);
    auto impl = std::make_unique<Impl>(std::move(hooks), options);

    auto fail = [&](std::string_view step, const boost::system::error_code& ec) {
        return Failure{"listen tcp " + std::string(address) + ": " + std::string(step) + ": " +
                       lowerFirst(ec.message())};
    };
    boost::system::error_code ec;
    tcp::acceptor& acceptor = *impl->acceptor;
    tcp::endpoint endpoint(where->host.value_or(asio::ip::address_v6::any()), where->port);
    acceptor.open(endpoint.protocol(), ec);
    if (ec && where->host) return fail("socket", ec);
    if (ec) {  // no IPv6 on this host
        endpoint = tcp::endpoint(asio::ip::address_v4::any(), where->port);
        ec = {};
        acceptor.open(endpoint.protocol(), ec);
        if (ec) return fail("socket", ec);
    } else if (!where->host) {
        acceptor.set_option(asio::ip::v6_only(false), ec);
        ec = {};
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    ec = {};
    acceptor.bind(endpoint, ec);
    if (ec) return fail("bind", ec);
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen", ec);
    impl->port = acceptor.local_endpoint(ec).port();
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Result<void> Server::checkAddress(std::string_view address) {
    auto where = listenEndpoint(address);
    if (!where) return where.error();
    return {};
}

int Server::port() const { return impl_->port; }

Result<void> Server::serve() {
    Impl& impl = *impl_;
    asio::co_spawn(impl.loops[0]->context, impl.acceptLoop(), asio::detached);
    std::vector<std::thread> threads;
    for (size_t i = 1; i < impl.loops.size(); ++i) {
        threads.emplace_back([&impl, i] { runLoop(impl.loops[i]->context); });
    }
    runLoop(impl.loops[0]->context);
    for (auto& t : threads) t.join();
    std::lock_guard guard(impl.failureLock);
    if (impl.failure) return *impl.failure;
    return {};
}

void Server::drain() {
    auto& impl = *impl_;
    impl.draining = true;
    asio::post(impl.loops[0]->context, [&impl] {
        boost::system::error_code ignored;
        impl.acceptor->close(ignored);
    });
    for (auto& loop : impl.loops) {
        asio::post(loop->context, [&loop = *loop] {
            loop.draining = true;
            closeWaiting(loop, loop.waiting.size());
        });
    }
}

ServerStats Server::stats() const {
    ServerStats stats;
    for (const auto& loop : impl_->loops)
        stats.openConnections += loop->openCount.load(std::memory_order_relaxed);
    std::tie(stats.blockingThreads, stats.blockingQueued) = impl_->pool.sizes();
    return stats;
}

void Server::stop() {
    auto& impl = *impl_;
    asio::post(impl.loops[0]->context, [&impl] {
        boost::system::error_code ignored;
        impl.acceptor->close(ignored);
    });
    impl.stopAll();
}

}  // namespace quorvo
