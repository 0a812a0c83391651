/*
 * Exercises an HTTP router and server, mostly from the outside: raw request bytes go over a
 * loopback socket and the answer is compared as text, often byte for byte. A fixture registers
 * echoing routes, runs the server on its own thread and records what the observer is told, under a
 * mutex because the test thread reads that record. A derived fixture adds a small memory budget,
 * which has to be in place before the server starts. The later router tests need no fixture: two
 * call dispatch directly without a socket, and one runs a server of its own for coroutine
 * handlers. Small helpers cut the status line, the body or the Date line out of a raw answer, so
 * that expectations stay exact.
 */
#include "http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/embedded.h"
#include "support/process.h"

namespace quorvo {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The front with test routes, served on an ephemeral loopback port. Every
// handler echoes what it read, so tests see the matching and the reading.
class Front : public ::testing::Test {
protected:
    // Virtual so that a derived fixture can prepare router_ before the server takes its hooks.
    void SetUp() override { start({}); }
    void TearDown() override { stop(); }

    // Registers the routes, then listens, then starts the serving thread. If listening fails, the
    // assertion returns from here with server_ still null, and stop() then has nothing to join. A
    // second call needs a stop() first, because assigning to a std::thread that is still joinable
    // ends the process.
    void start(ServerOptions options) {
        auto echo = [](std::string name) {
            return [name](const Request& req) {
                return textAnswer(200, name + " shortURL=" + req.shortURL);
            };
        };
        router_.handle("GET", "/", echo("home"));
        // The query is left out of the echo, so a test can send the same field names in query and
        // body and see which one was read. AnswerForm::Json also decides the shape of a refusal
        // made for this route: the budget tests expect a JSON 503 here and a plain text one where
        // no route matches.
        router_.handle(
            "POST", "/",
            [](const Request& req) {
                return textAnswer(200,
                                  "url=" + std::string(formField(req, "url")) +
                                      " custom_name=" + std::string(formField(req, "custom_name")));
            },
            Blocking::No, AnswerForm::Json);
        router_.handle("GET", "/login", echo("login"));
        router_.handle("GET", "/dashboard", echo("dashboard"));
        router_.handle(
            "DELETE", "/dashboard",
            [](const Request& req) {
                std::string id;
                // The table pairs a JSON key with the string it fills, so id must outlive the
                // call. A body of null succeeds and leaves id empty, which gives success with an
                // empty id rather than a 400.
                JsonTextField fields[] = {{"id", &id}};
                if (!readJsonBody(req, fields))
                    return jsonAnswer(400, {{"error", "Invalid request payload"}});
                return jsonAnswer(200, {{"success", true}, {"id", id}});
            },
            Blocking::No, AnswerForm::Json);
        router_.handle("PUT", "/dashboard", echo("put-dashboard"), Blocking::No, AnswerForm::Json);
        // Sets a status and nothing else, to show what the server sends for an answer without body
        // or content type.
        router_.handle("GET", "/created", [](const Request&) {
            Answer answer;
            answer.status = 201;
            return answer;
        });
        router_.handle("GET", "/go", [](const Request& req) {
            return redirectAnswer(req, 302, queryField(req, "to"));
        });
        // The fields are out of alphabetical order and one value holds markup characters, so
        // sorting and escaping both show in the output.
        router_.handle("GET", "/json", [](const Request&) {
            return jsonAnswer(
                200, {{"shortURL", "<a href='x'>&</a>"}, {"error", "e"}, {"success", false}});
        });
        // Blocking::Yes sends this route's handler to the blocking pool, while the fixed routes
        // run without it. Tests that mix the two therefore also cover the hand-over between
        // threads.
        router_.handleShortURL(echo("redirect"), Blocking::Yes);
        router_.mountStatic(StaticTree(embeddedFiles(), "static"));
        // Requests are served off the test thread, so the record is written under the same lock
        // that observed() takes.
        router_.setObserver([this](const Request& req, const Answer& answer, auto, const auto&) {
            std::lock_guard guard(lock_);
            observed_.push_back(req.method + " " + req.path + " " + std::to_string(answer.status));
        });
        // Port 0 lets the system pick a free port, which the tests read back through port().
        // Parallel runs then don't collide.
        auto server = Server::listen(":0", router_.hooks(), options);
        ASSERT_TRUE(server) << server.error().text;
        server_ = std::move(*server);
        // serve() occupies this thread until stop() is called on the server.
        thread_ = std::thread([this] { (void)server_->serve(); });
    }

    // The order matters: stop() makes serve() return, join() waits for that, and only then is the
    // server destroyed, so the thread can't use a dead object. The null check lets a test stop the
    // server itself and still pass through TearDown.
    void stop() {
        if (!server_) return;
        server_->stop();
        thread_.join();
        server_.reset();
    }

    // Sends raw bytes on a fresh connection and returns everything received
    // until the server closes it (or two seconds pass after the last byte).
    std::string send(const std::string& bytes) {
        return test::rawExchange(server_->port(), bytes, seconds(5));
    }
    // The extra text goes between two header lines, so it must be whole lines, each ending in CR
    // LF. Connection: close makes the server end the exchange, which is how send() knows that the
    // answer is complete.
    std::string get(const std::string& target, const std::string& extra = "") {
        return send("GET " + target + " HTTP/1.1\r\nHost: t\r\n" + extra +
                    "Connection: close\r\n\r\n");
    }
    // Returns a copy, so the caller can inspect it after the lock is released.
    std::vector<std::string> observed() {
        std::lock_guard guard(lock_);
        return observed_;
    }

    // Declared before server_ and so destroyed after it, since the server works through hooks
    // taken from this router.
    Router router_;
    std::unique_ptr<Server> server_;
    std::thread thread_;
    std::mutex lock_;
    std::vector<std::string> observed_;
};

// The answer without its Date line.
std::string withoutDate(std::string raw) {
    // The match starts at the CR LF before the Date line, and the search from at + 2 skips that
    // pair to find the one ending the line. For "A\r\nDate: x\r\nB", at is 1 and the next CR LF is
    // at 10, so nine characters go and "A\r\nB" stays, with one line break between the neighbours.
    size_t at = raw.find("\r\nDate: ");
    if (at == std::string::npos) return raw;
    raw.erase(at, raw.find("\r\n", at + 2) - at);
    return raw;
}

// Splits at the first blank line and decodes nothing, so a body that itself holds blank lines
// comes back whole. An answer without a blank line gives an empty string.
std::string bodyOf(const std::string& raw) {
    size_t at = raw.find("\r\n\r\n");
    return at == std::string::npos ? "" : raw.substr(at + 4);
}

// Without a CR LF the whole text is returned, so a connection closed without an answer gives an
// empty status that fails the comparison visibly.
std::string statusOf(const std::string& raw) { return raw.substr(0, raw.find("\r\n")); }

// Fixed paths match whole and with case, so /Dashboard, /dashboardx and /loginx fall through to
// the parameter route. That route takes exactly one segment.
TEST_F(Front, MatchesFixedPathsBeforeTheShortUrlRoute) {
    struct Case {
        std::string method, target, status, body;
    };
    // Percent signs are decoded once: /a%2520b gives a%20b and not "a b". A decoded slash still
    // counts as a separator, so /a%2Fb is refused like /a/b. HEAD has no route of its own here and
    // isn't answered by the GET one; its 404 comes without a body.
    const Case cases[] = {
        {"GET", "/", "HTTP/1.1 200 OK", "home shortURL="},
        {"GET", "/login", "HTTP/1.1 200 OK", "login shortURL="},
        {"GET", "/abc12345", "HTTP/1.1 200 OK", "redirect shortURL=abc12345"},
        {"GET", "/Dashboard", "HTTP/1.1 200 OK", "redirect shortURL=Dashboard"},
        {"GET", "/dashboardx", "HTTP/1.1 200 OK", "redirect shortURL=dashboardx"},
        {"GET", "/loginx", "HTTP/1.1 200 OK", "redirect shortURL=loginx"},
        {"GET", "/static", "HTTP/1.1 200 OK", "redirect shortURL=static"},
        {"GET", "/my%20link", "HTTP/1.1 200 OK", "redirect shortURL=my link"},
        {"GET", "/a%2520b", "HTTP/1.1 200 OK", "redirect shortURL=a%20b"},
        {"GET", "/a/b", "HTTP/1.1 404 Not Found", "404 page not found"},
        {"GET", "/a%2Fb", "HTTP/1.1 404 Not Found", "404 page not found"},
        {"GET", "/nope/deeper", "HTTP/1.1 404 Not Found", "404 page not found"},
        {"POST", "/dashboard", "HTTP/1.1 404 Not Found", "404 page not found"},
        {"PUT", "/", "HTTP/1.1 404 Not Found", "404 page not found"},
        {"PATCH", "/dashboard", "HTTP/1.1 404 Not Found", "404 page not found"},
        {"HEAD", "/", "HTTP/1.1 404 Not Found", ""},
        {"HEAD", "/abc12345", "HTTP/1.1 404 Not Found", ""},
        {"OPTIONS", "/", "HTTP/1.1 404 Not Found", "404 page not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        // The explicit zero length gives POST, PUT and PATCH a defined empty body, so the outcome
        // depends on routing alone.
        std::string answer =
            send(c.method + " " + c.target +
                 " HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(statusOf(answer), c.status);
        EXPECT_EQ(bodyOf(answer), c.body);
    }
}

TEST_F(Front, NotFoundIsExactAndObserved) {
    EXPECT_EQ(withoutDate(get("/nope/deeper")),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nConnection: close\r\n"
              "Content-Length: 18\r\n\r\n404 page not found");
    // An unmatched request is still reported to the observer, unlike the slash redirects and the
    // refused requests tested below.
    EXPECT_EQ(observed(), std::vector<std::string>{"GET /nope/deeper 404"});
}

TEST_F(Front, TrailingSlashRedirectsAreNotObserved) {
    struct Case {
        std::string request, answer;
    };
    // The status depends on the method: GET gets 301, DELETE and HEAD get 307, which tells a
    // client to repeat the same method. The query survives the move. A slash can also be added:
    // HEAD /static goes to /static/, whereas GET /static is taken by the parameter route before
    // any redirect is considered.
    const Case cases[] = {
        {"GET /dashboard/?x=1 HTTP/1.1\r\nHost: t\r\n",
         "HTTP/1.1 301 Moved Permanently\r\nLocation: /dashboard?x=1\r\n"
         "Content-Type: text/html; charset=utf-8\r\nConnection: close\r\nContent-Length: 49\r\n\r\n"
         "<a href=\"/dashboard?x=1\">Moved Permanently</a>.\n\n"},
        {"DELETE /dashboard/ HTTP/1.1\r\nHost: t\r\n",
         "HTTP/1.1 307 Temporary Redirect\r\nLocation: /dashboard\r\nConnection: close\r\n"
         "Content-Length: 0\r\n\r\n"},
        {"GET /abc12345/ HTTP/1.1\r\nHost: t\r\n",
         "HTTP/1.1 301 Moved Permanently\r\nLocation: /abc12345\r\n"
         "Content-Type: text/html; charset=utf-8\r\nConnection: close\r\nContent-Length: 44\r\n\r\n"
         "<a href=\"/abc12345\">Moved Permanently</a>.\n\n"},
        {"HEAD /static HTTP/1.1\r\nHost: t\r\n",
         "HTTP/1.1 307 Temporary Redirect\r\nLocation: /static/\r\n"
         "Content-Type: text/html; charset=utf-8\r\nConnection: close\r\nContent-Length: "
         "0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(withoutDate(send(c.request + "Connection: close\r\n\r\n")), c.answer);
    }
    EXPECT_TRUE(observed().empty());
}

TEST_F(Front, TrailingSlashRedirectTakesThePrefixButNeverAHost) {
    struct Case {
        std::string target, prefix, location;
    };
    // The prefix is cleaned as a path and loses characters outside a small set: "/a/../b//c/"
    // becomes /b/c, and "/x_y z" becomes /xyz. The redirect keeps the path's own escapes, so
    // /my%20link/ stays encoded.
    const Case cases[] = {
        {"/login/", "/api", "/api/login"},
        {"/login/", "/a/../b//c/", "/b/c/login"},
        {"/login/", "/x_y z", "/xyz/login"},
        {"/my%20link/", "", "/my%20link"},
        // A prefix of nothing but removed characters, or an absolute-form
        // target, must not turn the path into another host.
        {"/evil.com/", "\xc3\xa9", "/evil.com"},
        {"http://evil.example/login/", "", "/login"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " prefix " + c.prefix);
        // An empty prefix means that the header is left out, not sent with an empty value.
        std::string extra = c.prefix.empty() ? "" : "X-Forwarded-Prefix: " + c.prefix + "\r\n";
        std::string answer = get(c.target, extra);
        EXPECT_EQ(statusOf(answer), "HTTP/1.1 301 Moved Permanently");
        EXPECT_NE(answer.find("\r\nLocation: " + c.location + "\r\n"), std::string::npos) << answer;
    }
}

TEST_F(Front, RefusesRequestsAPublicServerMustNot) {
    // The cases cover a missing or doubled Host, transfer codings other than plain chunked,
    // chunked together with a length, a bad percent escape, a control byte in a header value, and
    // text that isn't HTTP. Accepting both a length and chunked would leave it unclear where the
    // body ends and the next request begins.
    const std::string cases[] = {
        "GET / HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: "
        "3\r\n\r\n0\r\n\r\n",
        "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nX: a\x01b\r\n\r\n",
        "this is not http\r\n\r\n",
    };
    for (const auto& request : cases) {
        SCOPED_TRACE(request);
        std::string answer = send(request);
        EXPECT_EQ(statusOf(answer), "HTTP/1.1 400 Bad Request");
        // None of these requests asks for a close, so the header shows that the server itself
        // gives up the connection after a malformed request.
        EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    }
    EXPECT_TRUE(observed().empty());
    // HTTP/1.0 needs no Host.
    EXPECT_EQ(statusOf(send("GET / HTTP/1.0\r\n\r\n")), "HTTP/1.0 200 OK");
}

TEST_F(Front, AbsoluteFormTargetsAreRoutedByTheirPath) {
    // The Host header differs from the host in the target, and neither takes part in the matching.
    // The query is cut off before the short URL is taken.
    std::string answer =
        send("GET http://other.example/abc?x=1 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(bodyOf(answer), "redirect shortURL=abc");
}

TEST_F(Front, RequestHeadersUpToOneMebibyte) {
    // 900 KiB stays under the limit of 1048576 bytes with room for the other headers. The second
    // value exceeds it by 10 bytes on its own, so the result doesn't hinge on how names and line
    // ends are counted.
    std::string big(900 * 1024, 'a');
    EXPECT_EQ(statusOf(get("/", "X-Big: " + big + "\r\n")), "HTTP/1.1 200 OK");
    std::string huge(1024 * 1024 + 10, 'a');
    EXPECT_EQ(statusOf(get("/", "X-Big: " + huge + "\r\n")),
              "HTTP/1.1 431 Request Header Fields Too Large");
}

TEST_F(Front, StatusSetButNotSentGoesOutWithAnEmptyBody) {
    EXPECT_EQ(withoutDate(get("/created")),
              "HTTP/1.1 201 Created\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(Front, JsonAnswerSortsAndEscapes) {
    EXPECT_EQ(
        withoutDate(get("/json")),
        "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nConnection: close\r\n"
        "Content-Length: 85\r\n\r\n"
        "{\"error\":\"e\",\"shortURL\":\"\\u003ca "
        "href='x'\\u003e\\u0026\\u003c/a\\u003e\",\"success\":false}");
}

TEST_F(Front, RedirectAnswerResolvesAndEscapesItsTarget) {
    struct Case {
        std::string to, location, href;
    };
    // The target is escaped differently in its two places. In the Location header, non-ASCII bytes
    // and CR LF are percent-encoded, so a decoded line break can't start a new header, while
    // quotes and angle brackets pass as they are. In the HTML body it is the other way round. A
    // target without a scheme is resolved against /go, so example.com/page becomes
    // /example.com/page, and an empty one becomes the root.
    const Case cases[] = {
        {"https%3A%2F%2Fexample.com%2Fx%3Fa%3D1", "https://example.com/x?a=1",
         "https://example.com/x?a=1"},
        {"example.com%2Fpage", "/example.com/page", "/example.com/page"},
        {"", "/", "/"},
        {"%C3%A9t%C3%A9", "/%c3%a9t%c3%a9", "/\xc3\xa9t\xc3\xa9"},
        {"https%3A%2F%2Fx%2F%0D%0ASet-Cookie%3A%20a%3Db", "https://x/%0d%0aSet-Cookie: a=b",
         "https://x/\r\nSet-Cookie: a=b"},
        {"%22%3E%3Cscript%3E", "/\"><script>", "/&#34;&gt;&lt;script&gt;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to);
        std::string answer = get("/go?to=" + c.to);
        EXPECT_EQ(statusOf(answer), "HTTP/1.1 302 Found");
        // Only the head is searched, because the body of the CR LF case does contain a raw line
        // break followed by Set-Cookie inside the link.
        std::string head = answer.substr(0, answer.find("\r\n\r\n"));
        EXPECT_NE(head.find("\r\nLocation: " + c.location + "\r\n"), std::string::npos) << answer;
        EXPECT_EQ(head.find("\r\nSet-Cookie"), std::string::npos) << "a header was injected";
        EXPECT_EQ(bodyOf(answer), "<a href=\"" + c.href + "\">Found</a>.\n\n");
    }
}

TEST_F(Front, FormFieldsComeFromTheBodyOnly) {
    // A file part sits between two url parts. The first url must win, the file must not disturb
    // the parts after it, and custom_name must still be found at the end.
    std::string multipart =
        "--XyZ\r\nContent-Disposition: form-data; name=\"url\"\r\n\r\nhttps://a.example/\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; "
        "filename=\"f.bin\"\r\n\r\nBINARY\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"url\"\r\n\r\nsecond\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"custom_name\"\r\n\r\nmine\r\n--XyZ--\r\n";
    struct Case {
        std::string what, request, body;
    };
    // Query values are ignored even where the body lacks the field, so custom_name stays empty in
    // the first case. A JSON body yields no form fields at all. The chunked case splits name and
    // value over two chunks, so the parser must carry its state from one to the next.
    const Case cases[] = {
        {"url-encoded",
         "POST /?url=q&custom_name=q HTTP/1.1\r\nHost: t\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 35\r\n\r\n"
         "url=https%3A%2F%2Fa.example%2F&url=2",
         "url=https://a.example/ custom_name="},
        {"multipart",
         "POST / HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
         "Content-Length: " +
             std::to_string(multipart.size()) + "\r\n\r\n" + multipart,
         "url=https://a.example/ custom_name=mine"},
        {"json",
         "POST / HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: "
         "11\r\n\r\n"
         "{\"url\":\"x\"}",
         "url= custom_name="},
        {"chunked",
         "POST / HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Transfer-Encoding: chunked\r\n\r\n4\r\nurl=\r\n3\r\nabc\r\n0\r\n\r\n",
         "url=abc custom_name="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string request = c.request;
        // The first blank line ends the head, even when a multipart body holds more of them.
        // Adding 2 steps past the CR LF of the last header, so the new line lands inside the head.
        request.insert(request.find("\r\n\r\n") + 2, "Connection: close\r\n");
        EXPECT_EQ(bodyOf(send(request)), c.body);
    }
}

// The front with a budget of 4 MiB, so 1 MiB per peer: every test client is 127.0.0.1.
class FrontWithSmallBudget : public Front {
protected:
    static constexpr size_t kMiB = 1024 * 1024;
    // Replaces the base version instead of calling it, because that would start the server before
    // the budget is set.
    void SetUp() override {
        router_.setMemoryBudget(std::make_shared<MemoryBudget>(4 * kMiB));
        start({});
    }
    // A head announcing `length` body bytes, then `body` (possibly less than announced).
    static std::string post(const std::string& target, const std::string& type, size_t length,
                            const std::string& body = "", const std::string& method = "POST") {
        // No Connection: close is added: a refusal brings its own, and tests that expect a normal
        // answer insert the header themselves.
        return method + " " + target + " HTTP/1.1\r\nHost: t\r\nContent-Type: " + type +
               "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + body;
    }
};

TEST_F(FrontWithSmallBudget, BodyPastThePeersShareIsRefused503BeforeItIsRead) {
    const std::string kJson =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json; charset=utf-8\r\n"
        "Retry-After: 5\r\nConnection: close\r\nContent-Length: 23\r\n\r\n"
        "{\"error\":\"Server busy\"}";
    const std::string kText =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Retry-After: 5\r\nConnection: close\r\nContent-Length: 11\r\n\r\nServer busy";
    const std::string kForm = "application/x-www-form-urlencoded";
    struct Case {
        std::string what, request, answer;
    };
    // Only heads are sent: the answer comes without a byte of the body.
    const Case cases[] = {
        {"POST /", post("/", kForm, 2 * kMiB), kJson},
        {"POST / as JSON", post("/", "application/json", kMiB + 1), kJson},
        {"PUT /dashboard", post("/dashboard", "application/json", 2 * kMiB, "", "PUT"), kJson},
        {"DELETE /dashboard", post("/dashboard", "application/json", 2 * kMiB, "", "DELETE"),
         kJson},
        {"no route", post("/no/route", kForm, 2 * kMiB), kText},
        {"a GET", post("/static/img/logo.svg", "text/plain", 2 * kMiB, "", "GET"), kText},
        {"with Expect", post("/", kForm, 2 * kMiB).insert(17, "Expect: 100-continue\r\n"), kJson},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(withoutDate(send(c.request)), c.answer);
    }
    // A refused body must leave no charge behind, or repeated refusals would use up the share.
    EXPECT_EQ(router_.memoryBudget()->held(), 0u);

    // A chunked body is charged as it comes and refused at the chunk that would pass the share.
    std::string chunked = "POST / HTTP/1.1\r\nHost: t\r\nContent-Type: " + kForm +
                          "\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The piece is 65536 bytes, hex 10000, which is the size line of each chunk. Sixteen pieces
    // make exactly 1 MiB, so twenty go past the share. No total is announced, so the refusal can't
    // come from the head.
    const std::string piece(64 * 1024, 'a');
    for (int i = 0; i < 20; ++i) chunked += "10000\r\n" + piece + "\r\n";
    chunked += "0\r\n\r\n";
    EXPECT_EQ(withoutDate(send(chunked)), kJson);

    // The rest of the service kept answering, and gave back all it held.
    EXPECT_EQ(statusOf(get("/static/img/logo.svg")), "HTTP/1.1 200 OK");
    std::string small = post("/", kForm, 9, "url=there");
    small.insert(small.find("\r\n\r\n") + 2, "Connection: close\r\n");
    EXPECT_EQ(bodyOf(send(small)), "url=there custom_name=");
    EXPECT_EQ(router_.memoryBudget()->held(), 0u);
    const auto seen = observed();
    // The four are the form, JSON and Expect cases of the table and the chunked body. Budget
    // refusals are thus observed, unlike malformed requests.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "POST / 503"), 4);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "POST /no/route 503"), 1);
}

TEST_F(FrontWithSmallBudget, BytesTheSinkDropsCostNothing) {
    // A 3 MiB file part is skipped as it streams: the text field after it is read.
    const std::string file(3 * kMiB, 'f');
    const std::string multipart =
        "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n\r\n" +
        file +
        "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"url\"\r\n\r\nkept\r\n--XyZ--\r\n";
    // The announced length is over three times the peer's share, yet the request passes, because
    // the charge follows what is kept and not what arrives.
    std::string request =
        post("/", "multipart/form-data; boundary=XyZ", multipart.size(), multipart);
    request.insert(request.find("\r\n\r\n") + 2, "Connection: close\r\n");
    EXPECT_EQ(bodyOf(send(request)), "url=kept custom_name=");

    // A url-encoded body past its 10 MiB limit keeps nothing and has no fields, as without a
    // budget; so is a body whose route keeps nothing read to its end and answered.
    std::string big = post("/", "application/x-www-form-urlencoded", 11 * kMiB,
                           "url=x&" + std::string(11 * kMiB - 6, 'a'));
    big.insert(big.find("\r\n\r\n") + 2, "Connection: close\r\n");
    EXPECT_EQ(bodyOf(send(big)), "url= custom_name=");
    EXPECT_EQ(router_.memoryBudget()->held(), 0u);
}

TEST_F(Front, JsonBodiesAreReadIntoRecords) {
    struct Case {
        std::string body, answer;
    };
    // Keys match without regard to case, and text after the first JSON value is ignored. null
    // counts as a record with no fields set, while an empty body or a number where text is
    // expected is an error.
    const Case cases[] = {
        {"{\"ID\":\"a1\"} trailing", "{\"id\":\"a1\",\"success\":true}"},
        {"null", "{\"id\":\"\",\"success\":true}"},
        {"", "{\"error\":\"Invalid request payload\"}"},
        {"{\"id\":5}", "{\"error\":\"Invalid request payload\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        std::string answer =
            send("DELETE /dashboard HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                 std::to_string(c.body.size()) + "\r\nConnection: close\r\n\r\n" + c.body);
        EXPECT_EQ(bodyOf(answer), c.answer);
    }
}

TEST_F(Front, StaticFilesAndHead) {
    // The local variable hides the member function of the same name, hence this->get here and
    // further down.
    std::string get = withoutDate(this->get("/static/img/logo.svg"));
    std::string head = withoutDate(
        send("HEAD /static/img/logo.svg HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(statusOf(get), "HTTP/1.1 200 OK");
    // HEAD must send the very same head as GET, Content-Length included, and stop after the blank
    // line; the + 4 keeps that blank line in the comparison.
    EXPECT_EQ(head, get.substr(0, get.find("\r\n\r\n") + 4));
    EXPECT_EQ(get.find("Last-Modified"), std::string::npos);
    EXPECT_NE(get.find("\r\nAccept-Ranges: bytes\r\n"), std::string::npos);
    // A path with .. is refused even though it would resolve to an existing file in the tree.
    EXPECT_EQ(
        statusOf(send(
            "GET /static/img/../img/logo.svg HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")),
        "HTTP/1.1 404 Not Found");
    std::string ranged = this->get("/static/img/logo.svg", "Range: bytes=0-9\r\n");
    EXPECT_EQ(statusOf(ranged), "HTTP/1.1 206 Partial Content");
    // Both ends of a byte range are inclusive, so 0-9 is ten bytes.
    EXPECT_EQ(bodyOf(ranged).size(), 10u);
}

TEST_F(Front, KeptAliveConnectionsAnswerInOrder) {
    // Three requests arrive in one write. The middle one runs on the blocking pool and the last
    // doesn't, so the last could finish first; the server has to hold answers back to keep the
    // order of the requests.
    std::string answers = send(
        "GET /login HTTP/1.1\r\nHost: t\r\n\r\nGET /abc HTTP/1.1\r\nHost: t\r\n\r\n"
        "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    size_t login = answers.find("login shortURL=");
    size_t abc = answers.find("redirect shortURL=abc");
    size_t home = answers.find("home shortURL=");
    // Only the last marker needs its own check: if one of the others is missing, its position is
    // npos, the largest value, and one of the comparisons below fails.
    ASSERT_NE(home, std::string::npos) << answers;
    EXPECT_LT(login, abc);
    EXPECT_LT(abc, home);
}

// Opens a connection and sends `bytes` without finishing; true when the
// server closes it within `limit`.
bool closedWithin(int port, const std::string& bytes, milliseconds limit) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a signal that
    // would end the test process.
    if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    bool closed = false;
    // The socket becomes readable on data as well as on a close, so recv has to tell them apart. A
    // timeout returns 0 and leaves the result false.
    if (poll(&p, 1, static_cast<int>(limit.count())) > 0) {
        char c;
        // An orderly end (0) and a reset (-1) both count as closed. A received byte doesn't, so a
        // server that answered before closing would give false.
        closed = recv(fd, &c, 1, 0) <= 0;
    }
    close(fd);
    return closed;
}

TEST_F(Front, DeadlinesCloseStalledConnections) {
    // SetUp already started a server with default deadlines; it has to go before one with short
    // deadlines can take its place in the fixture.
    stop();
    ServerOptions options;
    options.deadlines.header = milliseconds(200);
    options.deadlines.idle = milliseconds(300);
    start(options);
    // One client sends nothing and the other stops in the middle of a header. The five seconds are
    // only slack for slow machines; the deadlines are 200 and 300 milliseconds.
    EXPECT_TRUE(closedWithin(server_->port(), "", seconds(5)));
    EXPECT_TRUE(closedWithin(server_->port(), "GET / HTTP/1.1\r\nHost:", seconds(5)));
    // Meanwhile a normal client is answered.
    EXPECT_EQ(statusOf(get("/")), "HTTP/1.1 200 OK");
}

// ---------------------------------------------------------------------------
// The remembered answer of the parameter route

// A router whose /:shortURL route answers "remembered" for /hit, remembers nothing else, and throws
// for /boom; its handler, on the blocking pool, counts its runs. The wrapper stands in for the
// recovery.
struct RememberedRoute {
    RememberedRoute() {
        // The last argument is asked first: an answer from it ends the request, and nullopt passes
        // the request on to the handler. The handler captures this, so the object must stay where
        // it was built.
        router.handleShortURL(
            [this](const Request& req) {
                ++handlerRuns;
                return textAnswer(200, "handler " + req.shortURL);
            },
            Blocking::Yes,
            [](const Request& req) -> std::optional<Answer> {
                if (req.shortURL == "boom") throw std::runtime_error("boom");
                if (req.shortURL == "hit") return textAnswer(302, "remembered");
                return std::nullopt;
            });
        // The wrapper surrounds the remembered lookup as well as the handler, so the throw for
        // /boom becomes a 500 with an empty body instead of leaving dispatch().
        router.setWrapper([](const Handler& handler, const Request& req) {
            try {
                return handler(req);
            } catch (const std::exception&) {
                Answer failed;
                failed.status = 500;
                return failed;
            }
        });
    }
    Router router;
    // A plain int is enough, because the test runs the job on its own thread.
    int handlerRuns = 0;
};

TEST(RouterRememberedAnswer, AnswersAtOnceOrLeavesTheRequestToTheHandler) {
    struct Case {
        const char* target;
        bool job;    // whether the handler is left to run on the pool
        int status;  // of the answer at once, or of the job's
        const char* body;
    };
    const Case kCases[] = {
        {"/hit", false, 302, "remembered"},
        {"/other", true, 200, "handler other"},
        {"/boom", false, 500, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.target);
        // A fresh route for each case starts the run counter at zero.
        RememberedRoute route;
        Request req;
        req.method = "GET";
        req.target = c.target;
        Dispatch dispatched = route.router.dispatch(req);
        // Fatal on a mismatch, because the code below calls the job whenever one is expected.
        ASSERT_EQ(static_cast<bool>(dispatched.job), c.job);
        // Dispatching must only hand back the job, not run it; the count rises once the test calls
        // it.
        EXPECT_EQ(route.handlerRuns, 0);
        Answer answer = c.job ? dispatched.job() : std::move(dispatched.answer);
        EXPECT_EQ(route.handlerRuns, c.job ? 1 : 0);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.body);
    }
}

// A handler that awaits on the connection's loop (a timer stands in for the store), then answers
// with the path, or throws.
OnLoop<Answer> awaitThenAnswer(const Request& req) {
    // The timer is bound to the coroutine's own executor, so the coroutine resumes on the
    // connection's loop.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(milliseconds(1));
    // Suspends for real, so the throw below happens after a resume and not during the first call.
    // The request is held by reference and read afterwards, so the caller must keep it alive until
    // the coroutine ends.
    co_await timer.async_wait(boost::asio::use_awaitable);
    if (req.path == "/boom" || req.shortURL == "boom") throw std::runtime_error("boom");
    co_return textAnswer(200, "awaited " + req.path);
}

TEST(RouterAwaitingRoute, AnswersFromTheLoopThroughTheRequestFilters) {
    Router router;
    router.handleAwaiting("GET", "/a/b", awaitThenAnswer);
    router.handleAwaiting("GET", "/boom", awaitThenAnswer);
    router.handleShortURLAwaiting(awaitThenAnswer, [](const Request& req) -> std::optional<Answer> {
        if (req.shortURL == "hit") return textAnswer(302, "remembered");
        return std::nullopt;
    });
    std::vector<std::string> wrapped;
    std::mutex lock;
    // Records each pass through the wrapper and turns exceptions into a 500. The expected "caught
    // boom" proves that a throw from behind an await still arrives here.
    router.setWrapper([&](const Handler& handler, const Request& req) {
        {
            std::lock_guard guard(lock);
            wrapped.push_back(req.path);
        }
        try {
            return handler(req);
        } catch (const std::exception& e) {
            return textAnswer(500, std::string("caught ") + e.what());
        }
    });
    auto server = Server::listen("127.0.0.1:0", router.hooks());
    // Checked before the thread exists: a fatal assertion returns at once, and destroying a
    // joinable thread would end the process.
    ASSERT_TRUE(server) << server.error().text;
    std::thread serving([&] { (void)(*server)->serve(); });

    struct Case {
        const char* target;
        const char* status;
        const char* body;
    };
    const Case kCases[] = {
        {"/a/b", "HTTP/1.1 200 OK", "awaited /a/b"},
        {"/xyz", "HTTP/1.1 200 OK", "awaited /xyz"},
        {"/hit", "HTTP/1.1 302 Found", "remembered"},
        {"/boom", "HTTP/1.1 500 Internal Server Error", "caught boom"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.target);
        const std::string raw = test::rawExchange(
            (*server)->port(),
            std::string("GET ") + c.target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
            seconds(5));
        EXPECT_EQ(statusOf(raw), c.status);
        EXPECT_EQ(bodyOf(raw), c.body);
    }
    (*server)->stop();
    // After the join nothing else writes to wrapped, so it can be read below without the lock.
    // Each exchange ended before the next began, which makes its order predictable. /xyz appears
    // twice, once for the lookup that found nothing and once for the awaited handler, while /hit
    // stops at the lookup.
    serving.join();
    // The remembered answer and the awaited one each pass the filters.
    EXPECT_EQ(wrapped, (std::vector<std::string>{"/a/b", "/xyz", "/xyz", "/hit", "/boom"}));
}

TEST(RouterRouteNames, EachRequestIsGivenTheNameOfTheRouteThatTookIt) {
    Router router;
    auto ok = [](const Request&) { return textAnswer(200, "ok"); };
    router.handle("GET", "/", ok);
    router.handle("POST", "/", ok);
    router.handlePrefix("GET", "/qr/", ok);
    router.handleShortURL(ok);
    router.mountStatic(StaticTree(embeddedFiles(), "static"));
    struct Case {
        const char* method;
        const char* target;
        const char* route;
    };
    // The name is the registered pattern or a fixed label, not the path asked for, so the set of
    // names stays small whatever clients send. A missing static file still counts as static,
    // /metrics is an ordinary short URL here, and a target without a leading slash is a bad
    // request.
    constexpr Case kCases[] = {
        {"GET", "/", "GET /"},
        {"POST", "/", "POST /"},
        {"GET", "/abc", "GET /:shortURL"},
        {"GET", "/metrics", "GET /:shortURL"},
        {"GET", "/qr/abc", "GET /qr/*"},
        {"GET", "/static/img/none.png", "static"},
        {"GET", "/a/b", "not found"},
        {"DELETE", "/", "not found"},
        {"GET", "/abc/", "trailing slash"},
        {"GET", "nope", "bad request"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        Request req;
        req.method = c.method;
        req.target = c.target;
        (void)router.dispatch(req);
        // dispatch() writes the name into the request itself, which is why req isn't const.
        EXPECT_EQ(req.route, c.route);
    }
    // Sorted so that the comparison doesn't depend on the order of registration. Capitals sort
    // before small letters, which puts the routes with a method ahead of the fixed labels.
    auto names = router.routeNames();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"GET /", "GET /:shortURL", "GET /qr/*", "POST /",
                                        "bad request", "not found", "static", "trailing slash"}));
}

}  // namespace
}  // namespace quorvo
