#pragma once
// A fake GitHub for tests: an HTTPS server on a loopback port, with a
// certificate for 127.0.0.1 made when it starts, that records every request it
// receives and answers each path as the test tells it. Also a listener that
// accepts connections and never says a word, for a GitHub that hangs.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http_message.h"
#include "support/temp_dir.h"

namespace quorvo::test {

// One request as the fake received it.
struct FakeRequest {
    std::string method;
    std::string target;  // path and query, as sent
    Headers headers;     // in the order received
    std::string body;

    // The path of the target, without its query.
    [[nodiscard]] std::string path() const;
    // The first value of a header (name in any letter case); the empty text when absent.
    [[nodiscard]] std::string_view header(std::string_view name) const;
    [[nodiscard]] bool hasHeader(std::string_view name) const;
    // The header names in the order received, in lower case.
    [[nodiscard]] std::vector<std::string> headerNames() const;
};

// How the fake answers one request.
struct FakeReply {
    int status = 200;
    Headers headers;  // after the status line; Content-Length and "Connection: close" are added
    std::string body;
    // When set, sent byte for byte instead of all of the above; then the connection closes.
    std::optional<std::string> raw;
    // Reads the request and never answers, until the client goes away.
    bool hang = false;
};

// A reply with "Content-Type: application/json" and the body.
[[nodiscard]] FakeReply jsonReply(int status, std::string body);
// A reply with "Content-Type: application/x-www-form-urlencoded" and the body.
[[nodiscard]] FakeReply formReply(int status, std::string body);

using FakeResponder = std::function<FakeReply(const FakeRequest&)>;

class FakeGithub {
public:
    // Listens on 127.0.0.1 at a free port. Makes a fresh key and a self-signed
    // certificate for the IP address 127.0.0.1 and writes the certificate, in
    // PEM, to "fake-github-ca.pem" in `dir`: the CA file a client must trust.
    explicit FakeGithub(const TempDir& dir);
    ~FakeGithub();  // stops serving; a hanging reply is cut off
    FakeGithub(const FakeGithub&) = delete;
    FakeGithub& operator=(const FakeGithub&) = delete;

    [[nodiscard]] int port() const { return port_; }
    // How many connections it has taken so far.
    [[nodiscard]] std::size_t accepted();
    // "https://127.0.0.1:<port>" followed by `path`.
    [[nodiscard]] std::string url(std::string_view path) const;
    [[nodiscard]] const std::string& caFile() const { return caFile_; }

    // How requests to `path` (the target without its query) are answered;
    // paths without a responder get 404 with an empty body.
    void on(std::string path, FakeResponder responder);
    void on(std::string path, FakeReply reply);

    // Every request received so far, in the order they arrived.
    [[nodiscard]] std::vector<FakeRequest> requests() const;
    // Those to one path.
    [[nodiscard]] std::vector<FakeRequest> requestsTo(std::string_view path) const;

    struct Tls;

private:
    void acceptLoop();
    void serveConnection(int fd);

    std::unique_ptr<Tls> tls_;
    std::string caFile_;
    int listenFd_ = -1;
    int port_ = 0;
    bool stopping_ = false;  // guarded by lock_
    mutable std::mutex lock_;
    std::map<std::string, FakeResponder, std::less<>> responders_;
    std::vector<FakeRequest> requests_;
    std::vector<int> openFds_;  // connections being served, cut off at the end
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

// A TCP listener on 127.0.0.1 that accepts every connection and never sends
// or reads a byte: a client waits on it until its own time limit ends.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    [[nodiscard]] int port() const { return port_; }
    // How many connections it has taken so far.
    [[nodiscard]] std::size_t accepted();
    // "https://127.0.0.1:<port>" followed by `path`.
    [[nodiscard]] std::string url(std::string_view path) const;

private:
    int listenFd_ = -1;
    int port_ = 0;
    std::mutex lock_;
    std::vector<int> accepted_;
    std::thread acceptor_;
};

}  // namespace quorvo::test
