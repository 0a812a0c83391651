// Hostile requests against the built service: malformed heads, framings and
// targets. Each gets its 4xx (a request for 2,000 byte ranges gets the whole
// file), never a 5xx and never a wait without an answer, and the service
// answers a normal request after each.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/service.h"

namespace quorvo::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Longer than any answer of these requests takes, far shorter than the
// service's own deadlines (20 s for a header block, 60 s without progress):
// an exchange that runs out of it is a request the service left hanging.
constexpr milliseconds kAnswerLimit{5000};

// One answer as it came off the wire.
struct Reply {
    bool complete = false;  // a whole answer arrived (its head, and its body by Content-Length)
    int status = 0;
    std::string head;  // the status line and header lines, without the blank line
    std::string body;

    // The value of the first header of that name (compared without regard to case).
    [[nodiscard]] std::optional<std::string> header(const std::string& name) const {
        size_t at = head.find("\r\n");
        while (at != std::string::npos) {
            size_t next = head.find("\r\n", at + 2);
            std::string line =
                head.substr(at + 2, next == std::string::npos ? next : next - at - 2);
            size_t colon = line.find(':');
            if (colon != std::string::npos && line.size() > colon &&
                equalsIgnoreCaseAscii(line.substr(0, colon), name)) {
                size_t start = line.find_first_not_of(' ', colon + 1);
                return start == std::string::npos ? "" : line.substr(start);
            }
            at = next;
        }
        return std::nullopt;
    }

    static bool equalsIgnoreCaseAscii(const std::string& a, const std::string& b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            if (std::tolower(static_cast<unsigned char>(a[i])) !=
                std::tolower(static_cast<unsigned char>(b[i])))
                return false;
        }
        return true;
    }
};

// Whether `data` holds one whole answer; fills `reply` when it does.
bool parseReply(const std::string& data, Reply& reply) {
    size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    reply.head = data.substr(0, end);
    size_t space = reply.head.find(' ');
    reply.status = space == std::string::npos ? 0 : std::atoi(reply.head.c_str() + space + 1);
    std::string rest = data.substr(end + 4);
    auto length = reply.header("Content-Length");
    if (!length) return false;  // every answer of the service carries a length
    size_t want = std::stoul(*length);
    if (rest.size() < want) return false;
    reply.body = rest.substr(0, want);
    reply.complete = true;
    return true;
}

// Sends `request` to the service, reading while it sends (so that an early
// answer to a long request is not lost), until a whole answer has arrived,
// the service has closed the connection, or kAnswerLimit has passed.
Reply sendAndRead(int port, const std::string& request) {
    Reply reply;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    auto deadline = steady_clock::now() + kAnswerLimit;
    std::string received;
    size_t sent = 0;
    bool closed = false;
    while (!closed && steady_clock::now() < deadline) {
        pollfd p{fd, static_cast<short>(POLLIN | (sent < request.size() ? POLLOUT : 0)), 0};
        auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
        if (poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
        if ((p.revents & POLLOUT) && sent < request.size()) {
            ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n > 0)
                sent += static_cast<size_t>(n);
            else
                sent = request.size();  // the service stopped reading: only its answer matters now
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[65536];
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                received.append(buffer, static_cast<size_t>(n));
                if (parseReply(received, reply)) break;
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                closed = true;
            }
        }
    }
    close(fd);
    if (!reply.complete) {
        reply = Reply{};
        parseReply(received, reply);  // a head without its whole body still shows its status
        reply.complete = false;
    }
    return reply;
}

// A service with one stored link, /ok -> https://example.com/ok.
class HostileRequests : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = freePort();
        service_ = std::make_unique<Service>(
            dir_, std::map<std::string, std::string>{{"DB_PATH", dir_.file("links.db")},
                                                     {"PORT", std::to_string(port_)}});
        ASSERT_TRUE(service_->waitUntilServing(port_)) << service_->process().err();
        std::string body = "url=https%3A%2F%2Fexample.com%2Fok&custom_name=ok";
        Reply stored = sendAndRead(port_,
                                   "POST / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                                   "Content-Type: application/x-www-form-urlencoded\r\n"
                                   "Content-Length: " +
                                       std::to_string(body.size()) + "\r\n\r\n" + body);
        ASSERT_EQ(stored.status, 200) << stored.head << "\n" << stored.body;
    }

    // A normal request on a connection of its own is answered as usual.
    void expectServing() {
        Reply normal =
            sendAndRead(port_, "GET /ok HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(normal.complete) << "a normal request went unanswered";
        EXPECT_EQ(normal.status, 302);
        EXPECT_EQ(normal.header("Location").value_or(""), "https://example.com/ok");
    }

    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<Service> service_;
};

// A POST / whose body is framed by `framing` (header lines) and is `body`.
std::string post(const std::string& framing, const std::string& body) {
    return "POST / HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
           framing + "\r\n" + body;
}

TEST_F(HostileRequests, MalformedRequestsGetTheir4xxAndTheServiceGoesOn) {
    const std::string nul(1, '\0');
    struct Case {
        const char* what;
        std::string request;
        int status;
    };
    const std::vector<Case> cases = {
        // Host
        {"HTTP/1.1 without Host", "GET /ok HTTP/1.1\r\n\r\n", 400},
        {"two Host fields", "GET /ok HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"empty Host and another", "GET /ok HTTP/1.1\r\nHost:\r\nHost: b\r\n\r\n", 400},
        // Chunked framing
        {"chunk size that is not hexadecimal",
         post("Transfer-Encoding: chunked\r\n", "zz\r\nurl=x\r\n0\r\n\r\n"), 400},
        {"chunk longer than its size",
         post("Transfer-Encoding: chunked\r\n", "3\r\nurl=abcdef\r\n0\r\n\r\n"), 400},
        {"chunk size past 64 bits",
         post("Transfer-Encoding: chunked\r\n", "fffffffffffffffffffff\r\nurl=x\r\n0\r\n\r\n"),
         400},
        {"chunk extension with a control byte",
         post("Transfer-Encoding: chunked\r\n", "5;\x01\r\nurl=x\r\n0\r\n\r\n"), 400},
        {"chunked not the last coding", post("Transfer-Encoding: chunked, gzip\r\n", "url=x"), 400},
        {"a coding other than chunked", post("Transfer-Encoding: gzip\r\n", "url=x"), 400},
        {"chunked twice in a list",
         post("Transfer-Encoding: chunked, chunked\r\n", "5\r\nurl=x\r\n0\r\n\r\n"), 400},
        {"another coding before chunked",
         post("Transfer-Encoding: gzip, chunked\r\n", "5\r\nurl=x\r\n0\r\n\r\n"), 400},
        {"Transfer-Encoding in HTTP/1.0",
         "POST / HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Transfer-Encoding: chunked\r\n\r\n5\r\nurl=x\r\n0\r\n\r\n",
         400},
        {"Transfer-Encoding in two fields",
         post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
              "5\r\nurl=x\r\n0\r\n\r\n"),
         400},
        {"a chunk extension past the head allowance",
         post("Transfer-Encoding: chunked\r\n", "5;" + std::string(1024 * 1024, 'e') + "\r\n"),
         400},
        {"a trailer past the head allowance",
         post("Transfer-Encoding: chunked\r\n",
              "5\r\nurl=x\r\n0\r\nX: " + std::string(1024 * 1024, 'e') + "\r\n\r\n"),
         400},
        // Content-Length
        {"Content-Length beside Transfer-Encoding",
         post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "5\r\nurl=x\r\n0\r\n\r\n"),
         400},
        {"two different Content-Length fields",
         post("Content-Length: 5\r\nContent-Length: 6\r\n", "url=xy"), 400},
        // A repeated length is refused even when its values agree (which HTTP would allow a
        // recipient to merge): a front that reads it otherwise must not be able to split the
        // stream differently.
        {"two equal Content-Length fields",
         post("Content-Length: 5\r\nContent-Length: 5\r\n", "url=x"), 400},
        {"Content-Length list", post("Content-Length: 5, 5\r\n", "url=x"), 400},
        {"negative Content-Length", post("Content-Length: -1\r\n", "url=x"), 400},
        {"Content-Length with a plus sign", post("Content-Length: +5\r\n", "url=x"), 400},
        {"Content-Length past 64 bits",
         post("Content-Length: 99999999999999999999999\r\n", "url=x"), 400},
        {"Content-Length that is no number", post("Content-Length: five\r\n", "url=x"), 400},
        // Control bytes
        {"control byte in the target", "GET /o\x01k HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        {"DEL in the target", "GET /o\x7fk HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        {"NUL in the target", "GET /o" + nul + "k HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        {"control byte in a value", "GET /ok HTTP/1.1\r\nHost: t\r\nX-A: a\x01z\r\n\r\n", 400},
        {"NUL in a value", "GET /ok HTTP/1.1\r\nHost: t\r\nX-A: a" + nul + "z\r\n\r\n", 400},
        {"CR alone in a value", "GET /ok HTTP/1.1\r\nHost: t\r\nX-A: a\rz\r\n\r\n", 400},
        {"control byte in the method", "G\x01T /ok HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        // Head syntax
        {"blank before the colon", "GET /ok HTTP/1.1\r\nHost : t\r\n\r\n", 400},
        {"header line without a colon", "GET /ok HTTP/1.1\r\nHost: t\r\nnocolon\r\n\r\n", 400},
        {"request line without a version", "GET /ok\r\nHost: t\r\n\r\n", 400},
        {"unknown protocol version", "GET /ok HTTP/2.0\r\nHost: t\r\n\r\n", 400},
        {"header block over 1 MiB",
         "GET /ok HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(1024 * 1024 + 16, 'a') + "\r\n\r\n",
         431},
        // Targets
        {"escaped NUL in the path",
         "GET /abc%00def HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 404},
        {"bad escape in the path", "GET /ok%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        {"truncated escape in the path", "GET /ok% HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        {"target that is only a query", "GET ?url=x HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        {"authority form for GET", "GET example.com:80 HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        {"asterisk form for GET", "GET * HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reply reply = sendAndRead(port_, c.request);
        EXPECT_TRUE(reply.complete) << "no whole answer within " << kAnswerLimit.count() << " ms";
        EXPECT_EQ(reply.status, c.status) << reply.head;
        expectServing();
    }
    EXPECT_TRUE(service_->process().err().find("panic recovered") == std::string::npos)
        << service_->process().err();
}

TEST_F(HostileRequests, AbsoluteFormWithATrailingSlashRedirectsOnThisHostOnly) {
    // The target is routed by its path alone: the trailing-slash redirect
    // names a path of this service, never the host of the target.
    Reply reply = sendAndRead(port_,
                              "GET http://evil.example/ok/?a=1 HTTP/1.1\r\nHost: evil.example\r\n"
                              "Connection: close\r\n\r\n");
    EXPECT_TRUE(reply.complete);
    EXPECT_EQ(reply.status, 301);
    EXPECT_EQ(reply.header("Location").value_or(""), "/ok?a=1");
    expectServing();

    reply = sendAndRead(port_,
                        "GET http://evil.example/ok HTTP/1.1\r\nHost: evil.example\r\n"
                        "Connection: close\r\n\r\n");
    EXPECT_EQ(reply.status, 302);
    EXPECT_EQ(reply.header("Location").value_or(""), "https://example.com/ok");
}

TEST_F(HostileRequests, TwoThousandRangesGetTheWholeFile) {
    const std::string get = "GET /static/img/logo.svg HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
    Reply whole = sendAndRead(port_, get + "\r\n");
    ASSERT_EQ(whole.status, 200);
    ASSERT_GT(whole.body.size(), 1u);

    std::string ranges = "bytes=";
    for (int i = 0; i < 2000; ++i) {
        if (i) ranges += ',';
        int at = i % static_cast<int>(whole.body.size());
        ranges += std::to_string(at) + "-" + std::to_string(at);
    }
    Reply reply = sendAndRead(port_, get + "Range: " + ranges + "\r\n\r\n");
    EXPECT_TRUE(reply.complete);
    EXPECT_EQ(reply.status, 200);
    EXPECT_FALSE(reply.header("Content-Range").has_value());
    EXPECT_EQ(reply.body, whole.body);
    expectServing();
}

TEST_F(HostileRequests, RedirectsToLongTargetsAreAnsweredWholeAndRecorded) {
    // No length is enforced on a stored URL, so its redirect carries a
    // Location of any length; so does the trailing-slash redirect of a long
    // path (the header block may hold up to 1 MiB).
    for (size_t length : {60000u, 70000u, 1000000u}) {
        SCOPED_TRACE(length);
        const std::string name = "long" + std::to_string(length);
        const std::string url = "https://example.com/" + std::string(length, 'a');
        const std::string body = "custom_name=" + name + "&url=" + url;
        Reply stored = sendAndRead(port_,
                                   "POST / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                                   "Content-Type: application/x-www-form-urlencoded\r\n"
                                   "Content-Length: " +
                                       std::to_string(body.size()) + "\r\n\r\n" + body);
        ASSERT_EQ(stored.status, 200);

        Reply redirect = sendAndRead(
            port_, "GET /" + name + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(redirect.complete) << "no whole answer";
        EXPECT_EQ(redirect.status, 302);
        EXPECT_TRUE(redirect.header("Location").value_or("") == url) << "(texts too long to show)";

        const std::string path = "/" + std::string(length, 'b');
        Reply slash = sendAndRead(
            port_, "GET " + path + "/ HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(slash.complete) << "no whole answer";
        EXPECT_EQ(slash.status, 301);
        EXPECT_TRUE(slash.header("Location").value_or("") == path) << "(texts too long to show)";
        expectServing();
        // The redirect of the stored link is recorded like every routed request.
        EXPECT_NE(service_->process().out().find("GET      \"/" + name + "\"\n"),
                  std::string::npos);
    }
}

// The number of answers in the raw bytes of a connection.
size_t countAnswers(const std::string& raw) {
    size_t count = 0;
    for (size_t at = raw.find("HTTP/1.1 "); at != std::string::npos;
         at = raw.find("HTTP/1.1 ", at + 1))
        ++count;
    return count;
}

TEST_F(HostileRequests, NothingIsReadPastARefusedRequest) {
    // After a refusal the connection ends: a request that follows in the
    // same bytes, however it was framed, is never served.
    const std::string smuggled = "GET /ok HTTP/1.1\r\nHost: t\r\n\r\n";
    struct Case {
        const char* what;
        std::string request;
    };
    const Case cases[] = {
        {"Content-Length beside Transfer-Encoding",
         post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n") + smuggled},
        {"two different Content-Length fields",
         post("Content-Length: 0\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n",
              smuggled)},
        {"chunked not the last coding",
         post("Transfer-Encoding: chunked, identity\r\n", "") + smuggled},
        {"chunked twice in a list", post("Transfer-Encoding: chunked, chunked\r\n", "") + smuggled},
        {"two Host fields", "GET /ok HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + smuggled},
        {"bad chunk", post("Transfer-Encoding: chunked\r\n", "zz\r\n") + smuggled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string raw = rawExchange(port_, c.request, std::chrono::seconds(10));
        EXPECT_EQ(countAnswers(raw), 1u) << raw;
        EXPECT_TRUE(raw.starts_with("HTTP/1.1 400 Bad Request\r\n")) << raw;
    }
    expectServing();
}

TEST_F(HostileRequests, ARefusalAfterAServedRequestEndsTheConnection) {
    std::string raw = rawExchange(port_,
                                  "GET /ok HTTP/1.1\r\nHost: t\r\n\r\n"
                                  "GET /ok HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"
                                  "GET /ok HTTP/1.1\r\nHost: t\r\n\r\n",
                                  std::chrono::seconds(10));
    EXPECT_EQ(countAnswers(raw), 2u) << raw;
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 302 Found\r\n")) << raw;
    EXPECT_NE(raw.find("HTTP/1.1 400 Bad Request\r\n"), std::string::npos) << raw;
    expectServing();
}

// With every descriptor of the service but its reserve held by connections that never finish
// their head, a new client is still answered at once: the heads waiting longest are closed to
// make room, instead of everyone waiting out the header deadline.
TEST(DescriptorPressure, ANewClientIsAnsweredWhileUnfinishedHeadsHoldTheDescriptors) {
    TempDir dir;
    const int port = freePort();
    ProcessOptions options;
    options.program = "/usr/bin/prlimit";
    options.args = {"--nofile=256:256", "--", QUORVO_BINARY};
    options.env = {{"DB_PATH", dir.file("links.db")}, {"PORT", std::to_string(port)}};
    options.workDir = dir.path().string();
    Process service(options);
    const std::string probe = "GET /__probe__/x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    bool serving = false;
    for (int i = 0; i < 500 && !serving; ++i) {
        serving = !rawExchange(port, probe, milliseconds(1000)).empty();
        if (!serving) std::this_thread::sleep_for(milliseconds(20));
    }
    ASSERT_TRUE(serving) << service.err();

    std::vector<int> heads;
    for (int i = 0; i < 300; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            (void)send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
        heads.push_back(fd);
    }
    Reply reply = sendAndRead(port, probe);
    EXPECT_TRUE(reply.complete) << "a new client went unanswered";
    EXPECT_EQ(reply.status, 404);
    for (int fd : heads) close(fd);
    EXPECT_TRUE(service.err().find("panic recovered") == std::string::npos) << service.err();
}

}  // namespace
}  // namespace quorvo::test
