#include "platform/server.h"

#include <netdb.h>
#include <sched.h>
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
#include <boost/version.hpp>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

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

unsigned usableCpuCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<unsigned>(count) : 1;
}

void raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

namespace {

constexpr size_t kIdleBufferKeep = 16 * 1024;
// A body larger than the connection's buffer is read in pieces of this size: the parser reads
// only as much as the buffer holds, which after a small head is a few hundred bytes.
constexpr size_t kBodyReadSize = 64 * 1024;

// The text of a system error in the listener's lower-case style.
std::string lowerFirst(std::string text) {
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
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
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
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

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Checks the framing of a request whose head has been read. Requests that a
// public server must refuse: HTTP/1.1 without Host, more than one Host, more
// than one Content-Length, a transfer coding whose last coding is not chunked,
// and a request that carries both Transfer-Encoding and Content-Length.
bool framingIsSound(const Request& req) {
    int hosts = 0;
    int lengths = 0;
    std::string codings;
    for (const auto& [name, value] : req.headers) {
        if (equalsIgnoreCase(name, "Host")) {
            ++hosts;
        } else if (equalsIgnoreCase(name, "Content-Length")) {
            // A repeated length, even an equal one, is how bodies get smuggled
            // past a proxy that reads the other copy: refuse it.
            ++lengths;
            if (value.find(',') != std::string::npos) ++lengths;
        } else if (equalsIgnoreCase(name, "Transfer-Encoding")) {
            if (!codings.empty()) codings += ',';
            codings += value;
        }
    }
    if (hosts > 1 || (hosts == 0 && req.version >= 11)) return false;
    if (lengths > 1) return false;
    if (codings.empty()) return true;
    if (lengths > 0) return false;
    std::string_view all = codings;
    size_t comma = all.rfind(',');
    std::string_view last = trimBlanks(comma == std::string_view::npos ? all : all.substr(comma + 1));
    return equalsIgnoreCase(last, "chunked");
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

private:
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
        if (sink) sink->feed(std::string_view(body.data(), body.size()));
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view,
                              boost::system::error_code&) override {}
    size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                              boost::system::error_code& ec) override {
        return on_body_impl(body, ec);
    }
    void on_finish_impl(boost::system::error_code&) override {}
};

// Read failures that mean the peer went away or stalled: no answer is owed.
bool peerIsGone(const boost::system::error_code& ec) {
    return ec == http::error::end_of_stream || ec == beast::error::timeout ||
           ec == asio::error::eof || ec == http::error::partial_message ||
           ec.category() == asio::error::get_system_category();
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
    Impl(ServerHooks h, ServerOptions o) : hooks(std::move(h)), options(o), pool(o.blockingThreads) {
        for (unsigned i = 0; i < options.threads; ++i)
            contexts.push_back(std::make_unique<asio::io_context>(1));
        acceptor.emplace(*contexts[0]);
    }

    ServerHooks hooks;
    ServerOptions options;
    std::vector<std::unique_ptr<asio::io_context>> contexts;  // outlive the pool's handlers
    BlockingPool pool;
    std::optional<tcp::acceptor> acceptor;
    int port = 0;
    std::mutex failureLock;
    std::optional<Failure> failure;
    std::atomic<bool> stopped{false};

    awaitable<void> acceptLoop();
    awaitable<void> serveConnection(tcp::socket socket);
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
        for (auto& c : contexts) c->stop();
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
                asio::post(home, [handler = std::move(handler),
                                  answer = std::move(answer)]() mutable {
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

// The head of an answer: its status and headers, and the ones the server
// owns (Date, Connection), never a value holding CR, LF or NUL.
template <class Body>
void fillHead(http::response<Body>& res, const Answer& answer, bool keepAlive) {
    for (const auto& [name, value] : answer.headers) {
        if (equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Connection") ||
            equalsIgnoreCase(name, "Date") || equalsIgnoreCase(name, "Transfer-Encoding"))
            continue;
        if (isSafeValue(value)) res.insert(name, value);
        else res.insert(name, wireValue(value));
    }
    res.set(http::field::date, httpDate());
    res.keep_alive(keepAlive);
}

// The head of an answer whose body is whole, as it goes on the wire: the status line, the
// answer's own headers in their order (never a value holding CR, LF or NUL), then the ones the
// server owns: Date, Connection when the version's default does not hold, and Content-Length.
std::string wholeHead(const Answer& answer, unsigned version, bool keepAlive, size_t length) {
    std::string head;
    size_t size = 96;
    for (const auto& [name, value] : answer.headers) size += name.size() + value.size() + 4;
    head.reserve(size);
    head.append(version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
    const int status = answer.status;
    if (status >= 100 && status <= 999) {
        head += static_cast<char>('0' + status / 100);
        head += static_cast<char>('0' + status / 10 % 10);
        head += static_cast<char>('0' + status % 10);
    } else {
        head.append(std::to_string(status));
    }
    head += ' ';
    auto reason = http::obsolete_reason(static_cast<http::status>(status));
    head.append(reason.data(), reason.size()).append("\r\n");
    for (const auto& [name, value] : answer.headers) {
        if (equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Connection") ||
            equalsIgnoreCase(name, "Date") || equalsIgnoreCase(name, "Transfer-Encoding"))
            continue;
        head.append(name).append(": ");
        if (isSafeValue(value))
            head.append(value);
        else
            head.append(wireValue(value));
        head.append("\r\n");
    }
    head.append("Date: ").append(httpDate()).append("\r\n");
    if (version >= 11 && !keepAlive) head.append("Connection: close\r\n");
    if (version < 11 && keepAlive) head.append("Connection: keep-alive\r\n");
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, length);
    head.append("Content-Length: ").append(digits, end).append("\r\n\r\n");
    return head;
}

// Writes an answer whose body is whole: its head and body in one buffer sequence, which the
// first write usually sends whole with one gathered system call. The progress deadline is reset
// at every step. A HEAD gets the head alone, with the body's length.
awaitable<boost::system::error_code> writeWhole(beast::tcp_stream& stream, const Request& req,
                                                Answer& answer, bool keepAlive,
                                                std::chrono::milliseconds progress) {
    const std::string head = wholeHead(answer, req.version, keepAlive, answer.body.size());
    const bool withBody = req.method != "HEAD";
    std::array<asio::const_buffer, 2> buffers{
        asio::buffer(head), asio::buffer(answer.body.data(), withBody ? answer.body.size() : 0)};
    size_t part = 0;
    while (part < buffers.size()) {
        if (buffers[part].size() == 0) {
            ++part;
            continue;
        }
        stream.expires_after(progress);
        auto [ec, n] = co_await stream.async_write_some(
            std::span<const asio::const_buffer>(buffers.data() + part, buffers.size() - part),
            kTuple);
        if (ec) co_return ec;
        for (; part < buffers.size() && n >= buffers[part].size(); ++part)
            n -= buffers[part].size();
        if (part < buffers.size()) buffers[part] += n;
    }
    co_return boost::system::error_code{};
}
// Writes an answer whose body comes piece by piece: chunked for HTTP/1.1,
// and for HTTP/1.0 as raw bytes ended by closing. Gives the write failure, if
// any, and whether the body came to its end.
awaitable<std::pair<boost::system::error_code, bool>> writeStreamed(beast::tcp_stream& stream,
                                                                    const Request& req,
                                                                    Answer& answer,
                                                                    bool& keepAlive,
                                                                    std::chrono::milliseconds progress) {
    const bool chunked = req.version >= 11;
    if (!chunked) keepAlive = false;
    http::response<http::empty_body> res{static_cast<http::status>(answer.status), req.version};
    fillHead(res, answer, keepAlive);
    if (chunked) res.chunked(true);
    http::response_serializer<http::empty_body> serializer(res);
    stream.expires_after(progress);
    auto [headError, headBytes] = co_await http::async_write_header(stream, serializer, kTuple);
    if (headError || req.method == "HEAD") co_return std::pair{headError, true};

    std::string piece = std::move(answer.body);
    Piece state = Piece::More;
    for (;;) {
        if (!piece.empty()) {
            stream.expires_after(progress);
            boost::system::error_code ec;
            if (chunked) {
                std::tie(ec, std::ignore) = co_await asio::async_write(
                    stream, http::make_chunk(asio::buffer(piece)), kTuple);
            } else {
                std::tie(ec, std::ignore) =
                    co_await asio::async_write(stream, asio::buffer(piece), kTuple);
            }
            if (ec) co_return std::pair{ec, false};
        }
        if (state != Piece::More) break;
        piece.clear();
        state = answer.stream(piece);
        if (state == Piece::Failed) piece.clear();
    }
    if (state == Piece::Failed) co_return std::pair{boost::system::error_code{}, false};
    if (chunked) {
        stream.expires_after(progress);
        auto [ec, n] = co_await asio::async_write(stream, http::make_chunk_last(), kTuple);
        co_return std::pair{ec, !ec};
    }
    co_return std::pair{boost::system::error_code{}, true};
}

awaitable<Answer> Server::Impl::runOnPool(std::function<Answer()> job) {
    co_return co_await postToPool(pool, std::move(job), use_awaitable);
}

awaitable<void> Server::Impl::acceptLoop() {
    size_t next = 0;
    asio::steady_timer backoff(*contexts[0]);
    for (;;) {
        asio::io_context& target = *contexts[next];
        next = (next + 1) % contexts.size();
        auto [ec, socket] = co_await acceptor->async_accept(target, kTuple);
        if (stopped) co_return;
        if (ec) {
            if (isOutOfDescriptors(ec)) {
                // Out of descriptors: wait for connections to close instead of spinning.
                backoff.expires_after(std::chrono::milliseconds(50));
                co_await backoff.async_wait(kTuple);
                continue;
            }
            if (isTransientAccept(ec)) continue;
            fail(Failure{"accept tcp: " + lowerFirst(ec.message())});
            co_return;
        }
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        asio::co_spawn(target, serveConnection(std::move(socket)), asio::detached);
    }
}

awaitable<void> Server::Impl::serveConnection(tcp::socket socket) {
    const ServerDeadlines deadlines = options.deadlines;
    beast::tcp_stream stream(std::move(socket));
    const std::string peer = peerAddressOf(stream.socket());
    beast::flat_buffer buffer;
    bool fresh = true;

    for (;;) {
        // 1. Wait for the first byte of the next request, then for its head.
        if (!fresh && buffer.size() == 0) {
            if (buffer.capacity() > kIdleBufferKeep) buffer.shrink_to_fit();
            stream.expires_after(deadlines.idle);
            auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kTuple);
            if (ec) break;
            buffer.commit(n);
        }
        fresh = false;
        stream.expires_after(deadlines.header);
        RequestParser parser;
        auto [headError, headBytes] = co_await http::async_read_header(stream, buffer, parser, kTuple);
        if (headError) {
            if (!peerIsGone(headError)) {
                bool tooLarge = headError == http::error::header_limit;
                auto res = tooLarge ? refusal(431, "431 Request Header Fields Too Large", 11)
                                    : refusal(400, "400 Bad Request", 11);
                stream.expires_after(deadlines.progress);
                co_await http::async_write(stream, res, kTuple);
            }
            break;
        }

        // 2. The request's head, as the front sees it.
        Request& req = parser.request;
        req.peerAddress = peer;
        if (!framingIsSound(req)) {
            auto res = refusal(400, "400 Bad Request", req.version);
            stream.expires_after(deadlines.progress);
            co_await http::async_write(stream, res, kTuple);
            break;
        }
        bool keepAlive = parser.keep_alive();

        // 3. The body, fed to the front's sink as it arrives.
        std::unique_ptr<BodySink> sink =
            hooks.bodySink ? hooks.bodySink(req) : std::make_unique<DiscardSink>();
        parser.sink = sink.get();
        if (!parser.is_done()) {
            if (req.version >= 11 && equalsIgnoreCase(req.header("Expect"), "100-continue")) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                stream.expires_after(deadlines.progress);
                auto [ec, n] = co_await asio::async_write(
                    stream, asio::buffer(kContinue.data(), kContinue.size()), kTuple);
                if (ec) break;
            }
            const auto left = parser.content_length_remaining();
            if (!left || *left > buffer.capacity() - buffer.size()) {
                buffer.reserve(kBodyReadSize);  // no-op when it holds that already
            }
            boost::system::error_code bodyError;
            while (!parser.is_done() && !bodyError) {
                stream.expires_after(deadlines.progress);
                auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, kTuple);
                bodyError = ec;
            }
            if (bodyError) {
                if (!peerIsGone(bodyError)) {
                    auto res = refusal(400, "400 Bad Request", req.version);
                    stream.expires_after(deadlines.progress);
                    co_await http::async_write(stream, res, kTuple);
                }
                break;
            }
        }
        parser.sink = nullptr;
        sink->finish(req);
        sink.reset();

        // 4. The answer: made here, or by a job on the blocking pool.
        auto started = std::chrono::steady_clock::now();
        Dispatch dispatched = hooks.dispatch(req);
        Answer answer;
        if (dispatched.job) {
            answer = co_await runOnPool(std::move(dispatched.job));
            if (stopped) co_return;
        } else {
            answer = std::move(dispatched.answer);
        }
        if (answer.header("Connection") == "close") keepAlive = false;

        // 5. Write it.
        std::vector<std::string> writeFailures;
        boost::system::error_code writeError;
        bool cut = false;
        if (answer.stream) {
            auto [ec, complete] = co_await writeStreamed(stream, req, answer, keepAlive, deadlines.progress);
            writeError = ec;
            cut = !complete;
        } else {
            writeError = co_await writeWhole(stream, req, answer, keepAlive, deadlines.progress);
        }
        if (writeError) writeFailures.push_back("write: " + lowerFirst(writeError.message()));
        auto elapsed = std::chrono::steady_clock::now() - started;
        answer.body = std::string();
        answer.stream = nullptr;
        if (dispatched.report && hooks.finished) hooks.finished(req, answer, elapsed, writeFailures);
        if (writeError || cut || !keepAlive) break;
    }

    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.socket().close(ignored);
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

int Server::port() const { return impl_->port; }

Result<void> Server::serve() {
    Impl& impl = *impl_;
    asio::co_spawn(*impl.contexts[0], impl.acceptLoop(), asio::detached);
    std::vector<std::thread> threads;
    for (size_t i = 1; i < impl.contexts.size(); ++i) {
        threads.emplace_back([&impl, i] {
            auto work = asio::make_work_guard(*impl.contexts[i]);
            impl.contexts[i]->run();
        });
    }
    {
        auto work = asio::make_work_guard(*impl.contexts[0]);
        impl.contexts[0]->run();
    }
    for (auto& t : threads) t.join();
    std::lock_guard guard(impl.failureLock);
    if (impl.failure) return *impl.failure;
    return {};
}

void Server::stop() {
    auto& impl = *impl_;
    asio::post(*impl.contexts[0], [&impl] {
        boost::system::error_code ignored;
        impl.acceptor->close(ignored);
    });
    impl.stopAll();
}

}  // namespace quorvo
