// The memory budget of the built service, set through QUORVO_MEMORY_BUDGET: a peer that holds a
// quarter of it has its next body refused 503, while other peers and other requests are served.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>

#include "e2e/service.h"

namespace quorvo::test {
namespace {

constexpr size_t kMiB = 1024 * 1024;

// A connection to the service from a chosen loopback address.
class Client {
public:
    Client(int port, const char* from) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
        timeval limit{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~Client() { close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    [[nodiscard]] bool connected() const { return connected_; }
    void send(const std::string& bytes) {
        for (size_t at = 0; at < bytes.size();) {
            ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return;
            at += static_cast<size_t>(n);
        }
    }
    // Reads until `end` has been received (or the peer closes, or 10 s pass).
    std::string readUntil(const std::string& end) {
        std::string got;
        char buffer[4096];
        while (got.find(end) == std::string::npos) {
            ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }
    std::string readAll() { return readUntil(std::string(1, '\0') + "never"); }

private:
    int fd_ = -1;
    bool connected_ = false;
};

std::string formHead(size_t length, const std::string& extra = "") {
    return "POST / HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
           extra + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// A body of `length` bytes whose url field is `url`.
std::string formBody(size_t length, const std::string& url) {
    std::string body = "url=" + url + "&pad=";
    body.resize(length, 'a');
    return body;
}

std::string withoutDate(std::string raw) {
    size_t at = raw.find("\r\nDate: ");
    if (at != std::string::npos) raw.erase(at, raw.find("\r\n", at + 2) - at);
    return raw;
}

TEST(ServiceMemoryBudget, APeerHoldingAQuarterIsRefused503WhileOthersAreServed) {
    TempDir dir;
    const int port = freePort();
    Service service(dir, {{"DB_PATH", dir.file("links.db")},
                          {"PORT", std::to_string(port)},
                          {"QUORVO_MEMORY_BUDGET", "64"}});  // a quarter: 16 MiB
    ASSERT_TRUE(service.waitUntilServing(port)) << service.process().err();

    // 1. A 10 MiB body announced, its charge taken once "100 Continue" is out.
    Client holding(port, "127.0.0.1");
    ASSERT_TRUE(holding.connected());
    holding.send(formHead(10 * kMiB, "Expect: 100-continue\r\n"));
    ASSERT_EQ(holding.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");

    // 2. A second 10 MiB body from the same address would pass its quarter: refused at its head.
    Client refused(port, "127.0.0.1");
    refused.send(formHead(10 * kMiB));
    EXPECT_EQ(
        withoutDate(refused.readAll()),
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json; charset=utf-8\r\n"
        "Retry-After: 5\r\nConnection: close\r\nContent-Length: 23\r\n\r\n"
        "{\"error\":\"Server busy\"}");

    // 3. Another address gets its own quarter; small requests are served as ever.
    Client other(port, "127.0.0.2");
    ASSERT_TRUE(other.connected());
    other.send(formHead(10 * kMiB, "Connection: close\r\n") + formBody(10 * kMiB, "other"));
    EXPECT_NE(other.readAll().find("HTTP/1.1 200 OK\r\n"), std::string::npos);
    std::string home = rawExchange(port,
                                   "GET /static/img/logo.svg HTTP/1.1\r\nHost: t\r\n"
                                   "Connection: close\r\n\r\n");
    EXPECT_EQ(home.substr(0, home.find("\r\n")), "HTTP/1.1 200 OK");

    // 4. The held body completes, and then the address has its quarter back.
    holding.send(formBody(10 * kMiB, "held"));
    EXPECT_NE(holding.readUntil("}").find("HTTP/1.1 200 OK\r\n"), std::string::npos);
    Client again(port, "127.0.0.1");
    again.send(formHead(10 * kMiB, "Connection: close\r\n") + formBody(10 * kMiB, "again"));
    EXPECT_NE(again.readAll().find("HTTP/1.1 200 OK\r\n"), std::string::npos);

    service.process().kill();
    std::string links = service.process().out();
    EXPECT_NE(links.find("| 503 |"), std::string::npos) << links;
}

}  // namespace
}  // namespace quorvo::test
