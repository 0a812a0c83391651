#pragma once
// The HTTP/1.1 server: one acceptor, one event loop per thread with the
// accepted connections handed out in turn, one coroutine per connection, and
// a bounded pool of threads for work that may block (a store statement that
// waits on a lock, a call to another service), so that such work never stalls
// the other connections of a loop.
//
// The server reads and checks each request, hands it to the front through
// ServerHooks, and writes the answer it gets back. It knows no routes.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_message.h"
#include "platform/loop_tasks.h"
#include "platform/memory_budget.h"
#include "platform/on_loop.h"
#include "platform/result.h"

namespace quorvo {

// Deadlines of a connection. On expiry the connection is closed.
struct ServerDeadlines {
    // To receive a request's header block, counted from the accept for a new
    // connection and from the first byte of the next request on a kept-alive one.
    std::chrono::milliseconds header{std::chrono::seconds(20)};
    // Between requests on a kept-alive connection.
    std::chrono::milliseconds idle{std::chrono::seconds(75)};
    // While reading a body or writing an answer: every window of `progress` must
    // move at least `progressBytes` of it, or its whole rest. A window starts when
    // the body or answer does, and again each time that much has moved, so that a
    // trickle, however steady, cannot keep a connection and what it holds.
    std::chrono::milliseconds progress{std::chrono::seconds(60)};
    size_t progressBytes = 1024;
};

// The most bytes of header fields a request may carry. The lines of a chunked
// body (chunk sizes with their extensions, and the trailer) count against the
// same allowance: head and lines together stay within it.
inline constexpr size_t kMaxRequestHeader = 1024 * 1024;

// What the front makes of a request: the answer now, a job that computes it
// and may block, run on the blocking pool, or a coroutine that computes it on
// the connection's own loop without blocking it.
struct Dispatch {
    Answer answer;
    std::function<Answer()> job;  // when set, its result is the answer
    // When set (and job is not), the answer is its result, on the connection's own loop.
    std::function<OnLoop<Answer>()> awaiting;
    bool report = true;  // whether `finished` hears of this request
};

// Receives the body of a request as it arrives and decides what to keep.
class BodySink {
public:
    virtual ~BodySink() = default;
    virtual void feed(std::string_view chunk) = 0;
    // After the last chunk: fills req.body, req.bodyTruncated and req.form.
    virtual void finish(Request& req) = 0;
    // Whether the sink refuses the rest of the body (holding it would pass the memory budget):
    // the server then reads no more of it and goes on to the request's answer, which closes the
    // connection.
    [[nodiscard]] virtual bool refused() const { return false; }
};

struct ServerHooks {
    // Called once the request's head has been read and checked, when the head says
    // that a body follows: the sink that takes it. A request without a body has
    // no sink, and its fields stay as the head left them.
    std::function<std::unique_ptr<BodySink>(const Request&)> bodySink;
    // Called once the whole request has been read, on the connection's thread.
    std::function<Dispatch(Request&)> dispatch;
    // Called after the answer has been written, or writing it failed:
    // `elapsed` runs from the dispatch to the end of the write, and `failures`
    // holds what went wrong while writing (a lost connection).
    std::function<void(const Request&, const Answer&, std::chrono::nanoseconds elapsed,
                       const std::vector<std::string>& failures)>
        finished;
    // When set, each answer counts against it for the request's peer while it is written (never
    // refused).
    std::shared_ptr<MemoryBudget> budget;
    // When set, called for every answer the front gave, reported or not, once it is written:
    // the request, the answer's status, and the time from the dispatch to the end of the write.
    std::function<void(const Request&, int status, std::chrono::nanoseconds elapsed)> measured;
};

// What a server holds at one moment, read without stopping it.
struct ServerStats {
    size_t openConnections = 0;
    size_t blockingThreads = 0;  // threads of the blocking pool
    size_t blockingQueued = 0;   // jobs waiting for one of them
};

struct ServerOptions {
    unsigned threads = 0;          // event loops; 0: one per CPU the process may run on
    unsigned blockingThreads = 0;  // blocking pool; 0: a default from the loop count
    ServerDeadlines deadlines;
    // Descriptors kept free for new clients. When an accepted connection's
    // descriptor comes within the reserve of the open-file limit, or an accept
    // fails for want of descriptors, the server closes connections that wait for
    // a request head (a head not yet whole, or a kept-alive connection between
    // requests), those waiting longest first. The limit is the soft
    // RLIMIT_NOFILE when the server starts listening, unless set here; the
    // reserve defaults to a sixteenth of the limit, between 16 and 256.
    size_t descriptorLimit = 0;
    size_t descriptorReserve = 0;
};

class Server {
public:
    // Opens a listener on `address`: ":" followed by a port (":" alone picks a
    // free port) listens on every address of the host: IPv6 with IPv4 mapped
    // in, or IPv4 alone where the host has no IPv6; "127.0.0.1:8080" or
    // "[::1]:8080" on that one address only. Fails with the listener's text,
    // e.g. "listen tcp :8080: bind: address already in use" or
    // "listen tcp 10.9.9.9:8080: bind: cannot assign requested address".
    [[nodiscard]] static Result<std::unique_ptr<Server>> listen(std::string_view address,
                                                                ServerHooks hooks,
                                                                ServerOptions options = {});
    // Whether listen() reads `address`, judged by its form alone (nothing is opened or bound):
    // fails with the text listen() fails with, e.g. "listen tcp 127.0.0.1: missing port in
    // address" or "listen tcp :http8: unknown port".
    [[nodiscard]] static Result<void> checkAddress(std::string_view address);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The port the listener is bound to.
    [[nodiscard]] int port() const;

    // Serves until stop() is called; returns a failure only when the listener
    // fails for good.
    [[nodiscard]] Result<void> serve();

    // Ends serve() from any thread (used by tests; the service itself is ended
    // by the operating system).
    void stop();

    // Begins a graceful stop, from any thread: the listener closes, so that new connections are
    // refused; connections waiting for a request (kept alive between requests, or whose head has
    // not come whole) are closed at once; a request being read or answered is answered with
    // "Connection: close", and its connection closed after it. serve() goes on until stop().
    void drain();

    [[nodiscard]] ServerStats stats() const;

    struct Impl;

private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The version of Boost the server is built with, e.g. "1.81".
[[nodiscard]] std::string boostVersion();

// Raises the soft limit of open files to the hard limit.
void raiseOpenFileLimit();

// Has the allocator map every block of 1 MiB or more on its own, so that its memory goes back to
// the system as soon as it is freed: the large buffers of a connection (a body being kept, an
// answer) then leave nothing behind when it ends. By default the allocator raises that size each
// time it frees such a block, and the freed buffers of many connections then stay in the process.
void releaseLargeBlocksWhenFreed();

}  // namespace quorvo
