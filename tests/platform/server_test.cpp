#include "platform/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "store.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quorvo {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A server on an ephemeral loopback port with the given hooks, served from a
// thread of its own until the test ends.
class RunningServer {
public:
    RunningServer(ServerHooks hooks, ServerOptions options) {
        auto server = Server::listen(":0", std::move(hooks), options);
        if (!server) throw std::runtime_error(server.error().text);
        server_ = std::move(*server);
        thread_ = std::thread([this] { (void)server_->serve(); });
    }
    ~RunningServer() {
        server_->stop();
        thread_.join();
    }
    int port() const { return server_->port(); }

private:
    std::unique_ptr<Server> server_;
    std::thread thread_;
};

Answer answerWith(int status, std::string body) {
    Answer answer;
    answer.status = status;
    answer.body = std::move(body);
    return answer;
}

std::string get(int port, const std::string& path, milliseconds limit = seconds(30)) {
    return test::rawExchange(
        port, "GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", limit);
}

// Keeps the whole body as the request's body.
class KeepingSink final : public BodySink {
public:
    void feed(std::string_view chunk) override { body_.append(chunk); }
    void finish(Request& req) override { req.body = std::move(body_); }

private:
    std::string body_;
};

// Hooks whose every answer is 200 with the body the request brought.
ServerHooks echoingBodies() {
    ServerHooks hooks;
    hooks.bodySink = [](const Request&) { return std::make_unique<KeepingSink>(); };
    hooks.dispatch = [](Request& req) {
        Dispatch dispatched;
        dispatched.answer = answerWith(200, req.body);
        return dispatched;
    };
    return hooks;
}

// The status lines of the answers in `raw`, in order (no body here holds "HTTP/1.").
std::vector<std::string> statusLines(const std::string& raw) {
    std::vector<std::string> lines;
    for (size_t at = raw.find("HTTP/1."); at != std::string::npos; at = raw.find("HTTP/1.", at + 1))
        lines.push_back(raw.substr(at, raw.find("\r\n", at) - at));
    return lines;
}

// A client connection of the test, closed when it goes.
class Client {
public:
    // Connects to the loopback port; with `receiveBuffer`, its receive buffer is set that small
    // first, so that a server's answer waits on the reader.
    explicit Client(int port, int receiveBuffer = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0)
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends all of `bytes`, giving up after `limit` without progress; false when not all went.
    bool send(std::string_view bytes, milliseconds limit = seconds(5)) {
        timeval timeout{static_cast<time_t>(limit.count() / 1000),
                        static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        while (connected_ && !bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return connected_;
    }
    // Reads up to `most` bytes of what has arrived, waiting up to `limit` for the first; false
    // once the server has closed the connection (its end, or a reset).
    bool read(std::string& into, size_t most, milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return true;
        std::string buffer(most, '\0');
        ssize_t n = recv(fd_, buffer.data(), most, 0);
        if (n <= 0) return false;
        into.append(buffer, 0, static_cast<size_t>(n));
        return true;
    }
    // Whether the server closes the connection within `limit`, reading what comes meanwhile.
    bool closedWithin(milliseconds limit, std::string* received = nullptr) {
        std::string sink;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!read(received ? *received : sink, 65536, milliseconds(20))) return true;
        }
        return false;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// How many descriptors the process has open. New ones take the lowest free numbers, so this many
// more take every number up to about this twice, wherever the open ones lie.
size_t openDescriptors() {
    size_t open = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* entry = readdir(dir)) open += entry->d_name[0] != '.';
    closedir(dir);
    return open - 1;  // the listing's own
}

TEST(ServerConcurrency, StoreWorkWaitingOnALockDoesNotStallOtherConnections) {
    test::TempDir dir;
    auto db = openDatabase(dir.file("links.db"));
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->ping());
    ASSERT_TRUE((*db)->createTable());

    // Another connection holds the database exclusively, so every statement waits.
    sqlite3* locker = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("links.db").c_str(), &locker), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(locker, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    std::atomic<int> entered{0};
    ServerHooks hooks;
    hooks.dispatch = [&](Request& req) {
        Dispatch dispatched;
        if (req.target == "/lookup") {
            dispatched.job = [&] {
                ++entered;
                auto found = (*db)->findOriginalURL("abc");
                return found ? answerWith(200, "looked up") : answerWith(500, found.error().text);
            };
        } else {
            dispatched.answer = answerWith(404, "not found");
        }
        return dispatched;
    };
    ServerOptions options;
    options.threads = 2;
    options.blockingThreads = 8;
    RunningServer server(std::move(hooks), options);

    // More waiting requests than there are connection threads.
    constexpr int kWaiting = 6;
    std::vector<std::future<std::string>> waiting;
    for (int i = 0; i < kWaiting; ++i)
        waiting.push_back(
            std::async(std::launch::async, [&] { return get(server.port(), "/lookup"); }));
    for (int i = 0; i < 1000 && entered < kWaiting; ++i)
        std::this_thread::sleep_for(milliseconds(10));
    ASSERT_EQ(entered, kWaiting);

    // A request that needs no store is answered while they all still wait.
    std::string quick = get(server.port(), "/nothing");
    EXPECT_TRUE(quick.starts_with("HTTP/1.1 404 Not Found\r\n")) << quick;
    for (auto& w : waiting) EXPECT_EQ(w.wait_for(milliseconds(0)), std::future_status::timeout);

    // Once the lock goes, every waiting request completes.
    ASSERT_EQ(sqlite3_exec(locker, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(locker);
    for (auto& w : waiting) {
        std::string answer = w.get();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    }
}

TEST(ServerConcurrency, ManyConnectionsAreServedByFewThreads) {
    ServerHooks hooks;
    hooks.dispatch = [](Request& req) {
        Dispatch dispatched;
        dispatched.answer = answerWith(200, req.target);
        return dispatched;
    };
    ServerOptions options;
    options.threads = 2;
    RunningServer server(std::move(hooks), options);

    constexpr int kClients = 64;
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < kClients; ++i)
        answers.push_back(std::async(
            std::launch::async, [&, i] { return get(server.port(), "/n" + std::to_string(i)); }));
    for (int i = 0; i < kClients; ++i) {
        std::string answer = answers[i].get();
        EXPECT_TRUE(answer.ends_with("\r\n\r\n/n" + std::to_string(i))) << answer;
    }
}

// Jobs that wait hold their threads; the pool makes more threads, so that a later job, here one
// that answers at once, still runs while they all wait.
TEST(ServerConcurrency, JobsDoNotQueueBehindWaitingJobs) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Lets the waiting jobs go on every way out, so that a failure cannot leave them blocked.
    struct Release {
        std::promise<void>& promise;
        bool done = false;
        void now() {
            if (!std::exchange(done, true)) promise.set_value();
        }
        ~Release() { now(); }
    };
    std::atomic<int> waiting{0};
    ServerHooks hooks;
    hooks.dispatch = [&](Request& req) {
        Dispatch dispatched;
        if (req.target == "/wait") {
            dispatched.job = [&] {
                ++waiting;
                released.wait();
                return answerWith(200, "waited");
            };
        } else {
            dispatched.job = [] { return answerWith(200, "at once"); };
        }
        return dispatched;
    };
    ServerOptions options;
    options.threads = 1;
    options.blockingThreads = 2;
    RunningServer server(std::move(hooks), options);

    constexpr int kWaiting = 5;
    std::vector<std::future<std::string>> waiters;
    Release releaser{release};  // destroyed before the waiters, which it lets finish
    for (int i = 0; i < kWaiting; ++i)
        waiters.push_back(
            std::async(std::launch::async, [&] { return get(server.port(), "/wait"); }));
    for (int i = 0; i < 1000 && waiting < kWaiting; ++i)
        std::this_thread::sleep_for(milliseconds(10));
    ASSERT_EQ(waiting, kWaiting);

    std::string quick = get(server.port(), "/quick", seconds(5));
    EXPECT_TRUE(quick.ends_with("\r\n\r\nat once")) << quick;
    releaser.now();
    for (auto& w : waiters) EXPECT_TRUE(w.get().ends_with("\r\n\r\nwaited"));
}

// The whole answer as it goes out: status line, the handler's headers in order (a value holding
// CR or LF escaped), then Date, Connection as the version and the keep-alive decision need, and
// Content-Length; HEAD gets the same head without the body.
TEST(Server, WholeAnswersGoOutExactly) {
    ServerHooks hooks;
    hooks.dispatch = [](Request& req) {
        Dispatch dispatched;
        Answer answer = answerWith(req.target == "/gone" ? 416 : 302, "<a>x</a>");
        answer.addHeader("Location", "/x\r\nSet-Cookie: a=1");
        answer.addHeader("Content-Type", "text/html; charset=utf-8");
        answer.addHeader("Content-Length", "999");  // the server's own figure goes out
        answer.addHeader("Set-Cookie", "b=2");
        dispatched.answer = std::move(answer);
        return dispatched;
    };
    RunningServer server(std::move(hooks), ServerOptions{});
    auto withoutDate = [](std::string raw) {
        size_t at = raw.find("\r\nDate: ");
        if (at != std::string::npos) raw.erase(at + 2, raw.find("\r\n", at + 2) - at);
        return raw;
    };
    const std::string head =
        "Location: /x%0D%0ASet-Cookie: a=1\r\n"
        "Content-Type: text/html; charset=utf-8\r\nSet-Cookie: b=2\r\n";
    struct Case {
        std::string request, answer;
    };
    const Case kCases[] = {
        {"GET /a HTTP/1.1\r\nHost: t\r\n\r\n",
         "HTTP/1.1 302 Found\r\n" + head + "Content-Length: 8\r\n\r\n<a>x</a>"},
        {"GET /a HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 302 Found\r\n" + head +
             "Connection: close\r\nContent-Length: 8\r\n\r\n<a>x</a>"},
        {"GET /a HTTP/1.0\r\n\r\n",
         "HTTP/1.0 302 Found\r\n" + head + "Content-Length: 8\r\n\r\n<a>x</a>"},
        {"GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         "HTTP/1.0 302 Found\r\n" + head +
             "Connection: keep-alive\r\nContent-Length: 8\r\n\r\n<a>x</a>"},
        {"HEAD /gone HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 416 Range Not Satisfiable\r\n" + head +
             "Connection: close\r\nContent-Length: 8\r\n\r\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.request);
        std::string raw = test::rawExchange(server.port(), c.request, milliseconds(500));
        EXPECT_NE(raw.find("\r\nDate: "), std::string::npos);
        EXPECT_EQ(withoutDate(raw), c.answer);
    }
}
// One Transfer-Encoding field holding the one coding chunked, in HTTP/1.1, frames the body; any
// other use of the field is refused with a 400 that ends the connection, so that the chunk bytes
// after it are never read as a request of their own.
TEST(Server, TransferEncodingIsTheOneCodingChunkedInHttp11OrRefused) {
    RunningServer server(echoingBodies(), ServerOptions{});
    const std::string body = "5\r\nhello\r\n0\r\n\r\n";
    const std::string next = "GET /next HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    const std::vector<std::string> framed = {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"};
    const std::vector<std::string> refused = {"HTTP/1.1 400 Bad Request"};
    struct Case {
        std::string version, framing;
        std::vector<std::string> answers;
    };
    const Case kCases[] = {
        {"1.1", "Transfer-Encoding: chunked\r\n", framed},
        {"1.1", "Transfer-Encoding: Chunked\r\n", framed},
        {"1.1", "Transfer-Encoding: \t chunked \t\r\n", framed},
        {"1.1", "Transfer-Encoding: chunked, chunked\r\n", refused},
        {"1.1", "Transfer-Encoding: gzip, chunked\r\n", refused},
        {"1.1", "Transfer-Encoding: chunked, gzip\r\n", refused},
        {"1.1", "Transfer-Encoding: chunked,\r\n", refused},
        {"1.1", "Transfer-Encoding: gzip\r\n", refused},
        {"1.1", "Transfer-Encoding: identity\r\n", refused},
        {"1.1", "Transfer-Encoding:\r\n", refused},
        {"1.1", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", refused},
        {"1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", refused},
        {"1.1", "Transfer-Encoding: chunked\r\nContent-Length: 15\r\n", refused},
        {"1.1", "Content-Length: 15\r\nTransfer-Encoding: chunked\r\n", refused},
        {"1.0", "Transfer-Encoding: chunked\r\n", {"HTTP/1.0 400 Bad Request"}},
        {"1.0",
         "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n",
         {"HTTP/1.0 400 Bad Request"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE("HTTP/" + c.version + " " + c.framing);
        std::string raw = test::rawExchange(
            server.port(),
            "POST /x HTTP/" + c.version + "\r\nHost: t\r\n" + c.framing + "\r\n" + body + next,
            seconds(5));
        EXPECT_EQ(statusLines(raw), c.answers) << raw;
        if (c.answers == framed) {
            EXPECT_NE(raw.find("\r\n\r\nhello"), std::string::npos) << raw;
        } else if (c.version == "1.1") {
            EXPECT_NE(raw.find("\r\nConnection: close\r\n"), std::string::npos) << raw;
        }
    }
}

// Chunk-size lines with their extensions, and the trailer, count against the head's allowance,
// head and lines together: past it the request is refused with 400. Each refused request here
// ends with the line that passes the allowance, so that the server has read all of it.
TEST(Server, ChunkLinesShareTheHeadAllowance) {
    RunningServer server(echoingBodies(), ServerOptions{});
    const std::string head = "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n";
    const std::string mib(kMaxRequestHeader, 'e');
    std::string manyLines;
    for (int i = 0; i < 17; ++i) manyLines += "1;" + std::string(64 * 1024, 'e') + "\r\nh\r\n";
    std::string smallLines;
    for (int i = 0; i < 1000; ++i) smallLines += "1;e=x\r\nh\r\n";
    const std::string bigHead = "X-Big: " + std::string(kMaxRequestHeader - 1024, 'b') + "\r\n";
    struct Case {
        const char* what;
        std::string request;
        std::string answer;
    };
    const Case kCases[] = {
        {"a chunk extension of the whole allowance", head + "\r\n5;" + mib + "\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"a trailer line of the whole allowance",
         head + "\r\n5\r\nhello\r\n0\r\nX: " + mib + "\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"lines that pass the allowance together", head + "\r\n" + manyLines,
         "HTTP/1.1 400 Bad Request"},
        {"a head near the allowance and one chunk line of 2 KiB",
         head + bigHead + "\r\n5;" + std::string(2048, 'e') + "\r\n", "HTTP/1.1 400 Bad Request"},
        {"a thousand small lines and a trailer", head + "\r\n" + smallLines + "0\r\nX: y\r\n\r\n",
         "HTTP/1.1 200 OK"},
        {"a head near the allowance and short lines",
         head + bigHead + "\r\n5\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 200 OK"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        std::string raw = test::rawExchange(server.port(), c.request, seconds(10));
        EXPECT_EQ(statusLines(raw), std::vector<std::string>{c.answer}) << raw.substr(0, 200);
    }
    // A line that never ends is refused once the read buffer is full, while it is still being
    // sent; nothing of it waits for the progress deadline.
    Client endless(server.port());
    endless.send(head + "\r\n5;");
    endless.send(std::string(4 * kMaxRequestHeader, 'e'));
    EXPECT_TRUE(endless.closedWithin(seconds(10)));
}

// A body or an answer that moves less than its share in a progress window ends its connection,
// however steadily it moves; one that keeps up is read and answered.
TEST(Server, TransfersMovingTooLittlePerProgressWindowEndTheirConnection) {
    std::mutex lock;
    std::vector<std::string> failures;
    ServerHooks hooks = echoingBodies();
    hooks.dispatch = [](Request& req) {
        Dispatch dispatched;
        if (req.target == "/big") {
            dispatched.answer = answerWith(200, std::string(64 * 1024 * 1024, 'x'));
        } else {
            dispatched.answer = answerWith(200, std::to_string(req.body.size()));
        }
        return dispatched;
    };
    hooks.finished = [&](const Request& req, const Answer&, auto,
                         const std::vector<std::string>& f) {
        std::lock_guard guard(lock);
        for (const auto& failure : f) failures.push_back(req.target + " " + failure);
    };
    ServerOptions options;
    options.deadlines.progress = milliseconds(500);
    RunningServer server(std::move(hooks), options);
    const std::string head = "POST /body HTTP/1.1\r\nHost: t\r\nContent-Length: 40960\r\n\r\n";

    // A byte every 20 ms: each read is progress of a kind, but far from 1 KiB a window.
    {
        Client trickle(server.port());
        ASSERT_TRUE(trickle.send(head));
        bool closed = false;
        for (int i = 0; i < 500 && !closed; ++i) {
            std::this_thread::sleep_for(milliseconds(20));
            closed = !trickle.send("a") || trickle.closedWithin(milliseconds(0));
        }
        EXPECT_TRUE(closed) << "a trickling body was read for 10 s";
    }
    // 4 KiB every 50 ms keeps up.
    {
        Client steady(server.port());
        ASSERT_TRUE(steady.send(head));
        for (int i = 0; i < 10; ++i) {
            std::this_thread::sleep_for(milliseconds(50));
            ASSERT_TRUE(steady.send(std::string(4096, 'a')));
        }
        std::string answer;
        steady.closedWithin(seconds(5), &answer);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
        EXPECT_TRUE(answer.ends_with("\r\n\r\n40960")) << answer;
    }
    // A reader that takes a few bytes at a time.
    {
        const std::string target = "/big";
        Client reader(server.port(), 4096);
        ASSERT_TRUE(reader.send("GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n"));
        std::string received;
        bool closed = false;
        for (int i = 0; i < 1000 && !closed; ++i) {
            std::this_thread::sleep_for(milliseconds(10));
            closed = !reader.read(received, 16, milliseconds(0));
            std::lock_guard guard(lock);
            closed = closed || !failures.empty();
        }
        std::lock_guard guard(lock);
        EXPECT_EQ(failures, std::vector<std::string>{
                                target + " write: the socket was closed due to a timeout"});
        failures.clear();
    }
}

// A kept-alive connection is closed once it has waited `idle` for its next request; one that keeps
// sending requests stays open past many idle periods, each wait starting its period anew.
TEST(Server, KeptAliveConnectionsEndAfterAnIdlePeriodWithoutARequest) {
    ServerHooks hooks;
    hooks.dispatch = [](Request&) {
        Dispatch dispatched;
        dispatched.answer = answerWith(200, "ok");
        return dispatched;
    };
    ServerOptions options;
    options.deadlines.idle = milliseconds(400);
    RunningServer server(std::move(hooks), options);
    const std::string request = "GET /a HTTP/1.1\r\nHost: t\r\n\r\n";
    auto exchange = [&](Client& client) {
        if (!client.send(request)) return false;
        std::string got;
        for (int i = 0; i < 100 && !got.ends_with("\r\n\r\nok"); ++i) {
            if (!client.read(got, 4096, milliseconds(50))) return false;
        }
        return got.ends_with("\r\n\r\nok");
    };

    Client idle(server.port());
    ASSERT_TRUE(exchange(idle));
    Client busy(server.port());
    for (int i = 0; i < 30; ++i) {  // 3 s: past seven idle periods, never idle for one
        SCOPED_TRACE(i);
        ASSERT_TRUE(exchange(busy));
        std::this_thread::sleep_for(milliseconds(100));
    }
    EXPECT_TRUE(idle.closedWithin(seconds(5)));
    EXPECT_TRUE(exchange(busy)) << "the busy connection was closed";
}

// An answer the socket does not take at once waits for its reader, held against the memory
// budget while it waits; once it is out, the budget holds nothing.
TEST(Server, AnAnswerWaitingForItsReaderIsHeldAgainstTheBudgetUntilItIsOut) {
    constexpr size_t kAnswer = 16 * 1024 * 1024;
    auto budget = std::make_shared<MemoryBudget>(kDefaultMemoryBudget);
    ServerHooks hooks;
    hooks.budget = budget;
    hooks.dispatch = [](Request& req) {
        Dispatch dispatched;
        dispatched.answer = answerWith(200, req.target == "/big" ? std::string(kAnswer, 'x') : "s");
        return dispatched;
    };
    RunningServer server(std::move(hooks), ServerOptions{});

    Client small(server.port());
    ASSERT_TRUE(small.send("GET /small HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    std::string smallAnswer;
    EXPECT_TRUE(small.closedWithin(seconds(5), &smallAnswer));
    EXPECT_TRUE(smallAnswer.ends_with("\r\n\r\ns")) << smallAnswer;
    EXPECT_EQ(budget->held(), 0u);

    Client reader(server.port(), 4096);
    ASSERT_TRUE(reader.send("GET /big HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    for (int i = 0; i < 500 && budget->held() == 0; ++i)
        std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(budget->held(), kAnswer) << "the waiting answer is held whole";
    std::string received;
    EXPECT_TRUE(reader.closedWithin(seconds(30), &received));
    EXPECT_TRUE(received.ends_with(std::string(1024, 'x')));
    EXPECT_GT(received.size(), kAnswer);
    for (int i = 0; i < 500 && budget->held() != 0; ++i)
        std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(budget->held(), 0u);
}

// The body sink is asked for only when the head says that a body follows.
TEST(Server, OnlyRequestsWithABodyGetABodySink) {
    std::atomic<int> sinks{0};
    ServerHooks hooks = echoingBodies();
    hooks.bodySink = [&sinks](const Request&) {
        ++sinks;
        return std::make_unique<KeepingSink>();
    };
    RunningServer server(std::move(hooks), ServerOptions{});
    struct Case {
        std::string request;
        int sinks;
        std::string body;
    };
    const Case kCases[] = {
        {"GET /a HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 0, ""},
        {"POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 0, ""},
        {"POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc", 1,
         "abc"},
        {"POST /a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
         "2\r\nxy\r\n0\r\n\r\n",
         1, "xy"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.request);
        sinks = 0;
        std::string raw = test::rawExchange(server.port(), c.request, seconds(5));
        EXPECT_TRUE(raw.ends_with("\r\n\r\n" + c.body)) << raw;
        EXPECT_EQ(sinks.load(), c.sinks);
    }
}

// Near the descriptor limit, accepting a connection closes connections that wait for a request
// head, the longest waiting first: here an idle kept-alive connection and the first of many
// half-sent heads. The newest heads, and the new client, are served on.
TEST(Server, NearTheDescriptorLimitTheLongestWaitingForAHeadAreClosed) {
    ServerHooks hooks = echoingBodies();
    ServerOptions options;
    options.threads = 1;  // one loop, so that the order of waiting is one order
    // Each connection takes two descriptors of this process, the test's end and the server's.
    options.descriptorLimit = openDescriptors() + 120;
    options.descriptorReserve = 20;
    RunningServer server(std::move(hooks), options);

    Client idle(server.port());
    ASSERT_TRUE(idle.send("GET /idle HTTP/1.1\r\nHost: t\r\n\r\n"));
    std::string answer;
    for (int i = 0; i < 100 && !answer.ends_with("\r\n\r\n"); ++i)
        ASSERT_TRUE(idle.read(answer, 4096, milliseconds(50)));
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;

    std::vector<std::unique_ptr<Client>> heads;
    for (int i = 0; i < 80; ++i) {
        heads.push_back(std::make_unique<Client>(server.port()));
        ASSERT_TRUE(heads.back()->send("GET /head HTTP/1.1\r\nHost: t\r\n"));
    }
    std::string fresh = get(server.port(), "/fresh", seconds(5));
    EXPECT_TRUE(fresh.starts_with("HTTP/1.1 200 OK\r\n")) << fresh;
    EXPECT_TRUE(idle.closedWithin(seconds(5)));
    EXPECT_TRUE(heads.front()->closedWithin(seconds(5)));

    // Those closed are the ones that waited longest. (This process holds the test's end of
    // every connection too, so it stays near the limit and each accept closes more.)
    std::this_thread::sleep_for(milliseconds(200));
    std::string order;
    for (const auto& head : heads) order += head->closedWithin(milliseconds(20)) ? 'x' : '.';
    EXPECT_EQ(order.find('x', order.find('.')), std::string::npos) << order;
    // A head that was left open is served as soon as it is whole.
    if (!heads.back()->closedWithin(milliseconds(20))) {
        ASSERT_TRUE(heads.back()->send("\r\n"));
        std::string last;
        heads.back()->closedWithin(milliseconds(500), &last);
        EXPECT_TRUE(last.starts_with("HTTP/1.1 200 OK\r\n")) << last;
    }
}

TEST(Server, ListenerFailuresSayWhy) {
    auto first = Server::listen(":0", {});
    ASSERT_TRUE(first);
    std::string taken = ":" + std::to_string((*first)->port());
    struct Case {
        std::string address;
        std::string text;
    };
    const Case cases[] = {
        {taken, "listen tcp " + taken + ": bind: address already in use"},
        {":abc", "listen tcp :abc: unknown port"},
        {":65536", "listen tcp :65536: invalid port"},
        {"8080", "listen tcp 8080: missing port in address"},
        {"localhost:80", "listen tcp localhost:80: invalid IP address"},
        {"::1:80", "listen tcp ::1:80: invalid IP address"},
        {"[127.0.0.1]:80", "listen tcp [127.0.0.1]:80: invalid IP address"},
        {"127.0.0.1:abc", "listen tcp 127.0.0.1:abc: unknown port"},
        {"192.0.2.1:0", "listen tcp 192.0.2.1:0: bind: cannot assign requested address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto server = Server::listen(c.address, {});
        ASSERT_FALSE(server);
        EXPECT_EQ(server.error().text, c.text);
    }
}

TEST(Server, ListensOnTheOneAddressGiven) {
    for (const char* address : {"127.0.0.1:0", "[::1]:0"}) {
        SCOPED_TRACE(address);
        auto server = Server::listen(address, {});
        if (!server && std::string_view(address).starts_with("[")) {
            GTEST_SKIP() << "no IPv6 loopback: " << server.error().text;
        }
        ASSERT_TRUE(server) << server.error().text;
        EXPECT_GT((*server)->port(), 0);
    }
}

// ---------------------------------------------------------------------------
// The measuring hook, and the graceful stop

// Whether a TCP connection to `address`:`port` (IPv4) is refused or fails within a second.
bool connectionRefused(const char* address, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &to.sin_addr);
    timeval limit{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const bool refused = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0;
    close(fd);
    return refused;
}

// A server served from a thread of its own until the test ends.
struct ServedServer {
    explicit ServedServer(std::unique_ptr<Server> s) : server(std::move(s)) {
        thread = std::thread([this] { (void)server->serve(); });
    }
    ~ServedServer() {
        server->stop();
        thread.join();
    }
    std::unique_ptr<Server> server;
    std::thread thread;
};

TEST(Server, MeasuredHearsOfEveryAnswerWithItsStatus) {
    std::mutex lock;
    std::vector<std::pair<std::string, int>> heard;
    ServerHooks hooks;
    hooks.dispatch = [](Request& req) {
        Dispatch dispatched;
        dispatched.answer = answerWith(req.target == "/a" ? 200 : 404, "");
        dispatched.report = req.target == "/a";  // measured either way
        return dispatched;
    };
    hooks.measured = [&](const Request& req, int status, std::chrono::nanoseconds) {
        std::lock_guard guard(lock);
        heard.emplace_back(req.target, status);
    };
    RunningServer server(std::move(hooks), {});
    (void)get(server.port(), "/a");
    (void)get(server.port(), "/b");
    std::lock_guard guard(lock);
    EXPECT_EQ(heard, (std::vector<std::pair<std::string, int>>{{"/a", 200}, {"/b", 404}}));
}

TEST(ServerConcurrency, DrainClosesWaitingConnectionsRefusesNewOnesAndFinishesRequestsInFlight) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> slowEntered{false};
    ServerHooks hooks;
    hooks.dispatch = [&](Request& req) {
        Dispatch dispatched;
        if (req.target == "/slow") {
            dispatched.job = [&, released] {
                slowEntered = true;
                released.wait();
                return answerWith(200, "slow");
            };
        } else {
            dispatched.answer = answerWith(200, "quick");
        }
        return dispatched;
    };
    ServerOptions options;
    options.threads = 2;
    auto listened = Server::listen("127.0.0.1:0", std::move(hooks), options);
    ASSERT_TRUE(listened);
    ServedServer served(std::move(*listened));
    Server& server = *served.server;
    const int port = server.port();

    // One connection kept alive after an answer, one with a request in flight.
    Client idle(port);
    ASSERT_TRUE(idle.send("GET /quick HTTP/1.1\r\nHost: t\r\n\r\n"));
    std::string idleGot;
    for (int i = 0; i < 100 && !idleGot.ends_with("quick"); ++i)
        ASSERT_TRUE(idle.read(idleGot, 4096, milliseconds(50)));
    Client busy(port);
    ASSERT_TRUE(busy.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
    for (int i = 0; i < 500 && !slowEntered; ++i) std::this_thread::sleep_for(milliseconds(10));
    ASSERT_TRUE(slowEntered);
    EXPECT_EQ(server.stats().openConnections, 2u);

    server.drain();

    // The idle connection is closed at once, and new connections are refused.
    EXPECT_TRUE(idle.closedWithin(seconds(5)));
    bool refused = false;
    for (int i = 0; i < 100 && !refused; ++i) {
        refused = connectionRefused("127.0.0.1", port);
        if (!refused) std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_TRUE(refused);

    // The request in flight is answered, with the connection closed after it.
    release.set_value();
    std::string answer;
    EXPECT_TRUE(busy.closedWithin(seconds(10), &answer));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nslow")) << answer;
    for (int i = 0; i < 500 && server.stats().openConnections != 0; ++i)
        std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(server.stats().openConnections, 0u);
}

}  // namespace
}  // namespace quorvo
