#include "platform/server.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <future>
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
    return test::rawExchange(port, "GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
                             limit);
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
        waiting.push_back(std::async(std::launch::async, [&] { return get(server.port(), "/lookup"); }));
    for (int i = 0; i < 1000 && entered < kWaiting; ++i) std::this_thread::sleep_for(milliseconds(10));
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
        answers.push_back(std::async(std::launch::async, [&, i] {
            return get(server.port(), "/n" + std::to_string(i));
        }));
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

}  // namespace
}  // namespace quorvo
