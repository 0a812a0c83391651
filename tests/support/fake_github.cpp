/*
 * Runs an HTTPS server on loopback inside the test process and answers by path with what the test
 * registered. The constructor makes the certificate and the TLS context, opens the listener and
 * then starts an accept thread, which gives each accepted connection a thread of its own. Such a
 * thread reads one request, records it, looks up a responder and writes one reply. Test code and
 * server threads share the responders, the recorded requests and the open descriptors under one
 * mutex. A second, much simpler listener accepts connections and leaves them unanswered.
 */
#include "support/fake_github.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <stdexcept>

namespace quorvo::test {

namespace {

// Stateless deleters for the OpenSSL handles below, so that a throw halfway through the setup
// still releases what was already made.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// Takes the oldest entry of the calling thread's OpenSSL error queue, so it has to run on the
// thread whose call failed.
[[noreturn]] void fail(const std::string& what) {
    char reason[256] = {};
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    throw std::runtime_error("fake GitHub: " + what + ": " + reason);
}

// A listening TCP socket on 127.0.0.1 at a free port.
int listenOnLoopback(int& port) {
    // The caller owns the returned descriptor. Close-on-exec keeps it out of programs the test
    // starts.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("fake GitHub: socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so fakes running at the same time don't collide;
    // getsockname below reads back which one it chose.
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 64) != 0) {
        ::close(fd);
        throw std::runtime_error("fake GitHub: bind or listen failed");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// The certificate is passed as both issuer and subject because it is self-signed. The "hash" value
// is computed from the subject's public key, so the key must be set on the certificate before this
// is called.
void addExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!extension) fail("certificate extension");
    // X509_add_ext stores a copy at the end of the list (-1), which is why the extension is still
    // freed here.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Parses a request head (without its blank line) into `req`; false when malformed.
bool parseHead(std::string_view head, FakeRequest& req) {
    size_t lineEnd = head.find("\r\n");
    const std::string_view requestLine = head.substr(0, lineEnd);
    // The target is what lies between the first and the last space: "GET /a?b=1 HTTP/1.1" has them
    // at 3 and 10, giving the six characters "/a?b=1". With no space, or only one, the line is
    // refused.
    const size_t space1 = requestLine.find(' ');
    const size_t space2 = requestLine.rfind(' ');
    if (space1 == std::string_view::npos || space2 == space1) return false;
    req.method = std::string(requestLine.substr(0, space1));
    req.target = std::string(requestLine.substr(space1 + 1, space2 - space1 - 1));
    while (lineEnd != std::string_view::npos) {
        const size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        // On the last line lineEnd is npos; the oversized count is cut to the end of the text by
        // substr, and the loop then stops.
        const std::string_view line = head.substr(start, lineEnd - start);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) return false;
        req.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(trim(line.substr(colon + 1))));
    }
    return true;
}

// Statuses outside this list get a placeholder phrase; the number before it is what carries the
// meaning for a client.
std::string reasonFor(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

// Content-Length is counted in bytes from the body, so jsonReply(200, "{}") announces 2. A raw
// reply returns before any of this, so a test can send a malformed or cut-off answer.
std::string serialise(const FakeReply& reply) {
    if (reply.raw) return *reply.raw;
    std::string out =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonFor(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += reply.body;
    return out;
}

// Carries on after a partial write until nothing is left; false means the connection failed or
// timed out. Empty input writes nothing and counts as success.
bool writeAllTls(SSL* ssl, std::string_view bytes) {
    while (!bytes.empty()) {
        const int written = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// FakeRequest

std::string FakeRequest::path() const { return target.substr(0, target.find('?')); }

// The view points into this request's own headers, so it must not outlive the request. An absent
// header and one with an empty value look the same here; hasHeader tells them apart.
std::string_view FakeRequest::header(std::string_view name) const {
    for (const auto& [field, value] : headers) {
        if (equalsIgnoreCase(field, name)) return value;
    }
    return {};
}

bool FakeRequest::hasHeader(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [name](const auto& field) { return equalsIgnoreCase(field.first, name); });
}

std::vector<std::string> FakeRequest::headerNames() const {
    std::vector<std::string> names;
    for (const auto& [field, value] : headers) {
        std::string lower = field;
        // The unsigned char parameter matters: tolower is undefined for negative values, which a
        // plain char above 127 can become.
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        names.push_back(std::move(lower));
    }
    return names;
}

FakeReply jsonReply(int status, std::string body) {
    FakeReply reply;
    reply.status = status;
    reply.headers.emplace_back("Content-Type", "application/json");
    reply.body = std::move(body);
    return reply;
}

FakeReply formReply(int status, std::string body) {
    FakeReply reply;
    reply.status = status;
    reply.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    reply.body = std::move(body);
    return reply;
}

// ---------------------------------------------------------------------------
// FakeGithub

struct FakeGithub::Tls {
    // The connection threads create their sessions from this one context, so it must stay alive
    // until they are joined.
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx;
};

FakeGithub::FakeGithub(const TempDir& dir) : tls_(std::make_unique<Tls>()) {
    // A client that goes away mid-answer must not end the test program.
    std::signal(SIGPIPE, SIG_IGN);

    // A key and a self-signed certificate for 127.0.0.1, valid from an hour ago for a day.
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
    if (!key) fail("key");
    std::unique_ptr<X509, X509Free> cert(X509_new());
    if (!cert) fail("certificate");
    // Version numbers count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equal to subject makes the certificate its own CA, so a client can verify the server
    // with this one file.
    X509_set_issuer_name(cert.get(), name);
    addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
    addExtension(cert.get(), NID_subject_key_identifier, "hash");
    // Clients that connect by IP address check it against an IP entry in the alternative names,
    // not a DNS one.
    addExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1");
    // Signing comes last because the signature covers all the fields and extensions set above. The
    // call returns the signature's size, and 0 on failure.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) fail("signing");

    std::unique_ptr<BIO, BioFree> pem(BIO_new(BIO_s_mem()));
    if (!pem || PEM_write_bio_X509(pem.get(), cert.get()) != 1) fail("PEM");
    char* bytes = nullptr;
    // The pointer refers to memory owned by the BIO, so the bytes must be written out while pem is
    // alive.
    const long length = BIO_get_mem_data(pem.get(), &bytes);
    dir.write("fake-github-ca.pem", std::string_view(bytes, static_cast<size_t>(length)));
    caFile_ = dir.file("fake-github-ca.pem");

    tls_->ctx.reset(SSL_CTX_new(TLS_server_method()));
    // The context takes its own references to the certificate and key, so the local owners may let
    // go when the constructor ends.
    if (!tls_->ctx || SSL_CTX_use_certificate(tls_->ctx.get(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(tls_->ctx.get(), key.get()) != 1) {
        fail("TLS context");
    }

    // The accept thread starts last: it and the threads it spawns use the descriptor and the TLS
    // context without a lock, so both must be in place first.
    listenFd_ = listenOnLoopback(port_);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeGithub::~FakeGithub() {
    {
        // Shutting down the sockets wakes threads blocked in a read or write. The lock is released
        // before the joins below, since each connection thread needs it to finish.
        std::lock_guard guard(lock_);
        stopping_ = true;
        for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listenFd_, SHUT_RDWR);  // ends the blocking accept
    acceptor_.join();
    // Once the accept thread has been joined nothing adds to connections_, so the list can be
    // walked without the lock.
    for (auto& connection : connections_) connection.join();
    ::close(listenFd_);
}

std::string FakeGithub::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void FakeGithub::on(std::string path, FakeResponder responder) {
    std::lock_guard guard(lock_);
    // Registering a path again replaces its earlier responder, also while the server is running.
    responders_.insert_or_assign(std::move(path), std::move(responder));
}

void FakeGithub::on(std::string path, FakeReply reply) {
    on(std::move(path), [reply](const FakeRequest&) { return reply; });
}

std::vector<FakeRequest> FakeGithub::requests() const {
    std::lock_guard guard(lock_);
    return requests_;
}

std::vector<FakeRequest> FakeGithub::requestsTo(std::string_view path) const {
    std::vector<FakeRequest> matching;
    // requests() hands back a copy taken under the lock, so the matches can be moved out of it
    // without touching the record. The lock must not be held here, as requests() takes it itself.
    for (auto& req : requests()) {
        if (req.path() == path) matching.push_back(std::move(req));
    }
    return matching;
}

void FakeGithub::acceptLoop() {
    while (true) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // A signal, or a client that left before being accepted, doesn't end the loop.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // the listener was shut down
        }
        std::lock_guard guard(lock_);
        // Checking the flag and adding the descriptor under one lock closes the gap with the
        // destructor: either it finds this descriptor in the list and shuts it down, or the flag
        // is seen here.
        if (stopping_) {
            ::close(fd);
            return;
        }
        openFds_.push_back(fd);
        connections_.emplace_back([this, fd] { serveConnection(fd); });
    }
}

void FakeGithub::serveConnection(int fd) {
    // Nothing in a test may wait for ever on a client.
    timeval limit{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

    std::unique_ptr<SSL, SslFree> ssl(SSL_new(tls_->ctx.get()));
    if (ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1) {
        // The head, then as much body as Content-Length says.
        std::string received;
        char buffer[16 * 1024];
        size_t headEnd = std::string::npos;
        FakeRequest req;
        bool complete = false;
        while (true) {
            if (headEnd == std::string::npos) {
                // The whole buffer is searched because the blank line may be split between two
                // reads. Once it is found, this block is skipped, so the head is parsed only once.
                headEnd = received.find("\r\n\r\n");
                if (headEnd != std::string::npos && !parseHead(received.substr(0, headEnd), req))
                    break;
            }
            if (headEnd != std::string::npos) {
                const std::string_view lengthText = req.header("Content-Length");
                const size_t length = lengthText.empty() ? 0 : std::stoul(std::string(lengthText));
                // The 4 is the length of the blank-line marker. For "GET / HTTP/1.1" with no other
                // header, headEnd is 14 and 18 bytes complete the request. Without a
                // Content-Length the body counts as empty.
                if (received.size() >= headEnd + 4 + length) {
                    req.body = received.substr(headEnd + 4, length);
                    complete = true;
                    break;
                }
            }
            const int got = SSL_read(ssl.get(), buffer, sizeof buffer);
            // A close, an error or the 15-second limit ends the connection here, and the
            // unfinished request is not recorded.
            if (got <= 0) break;
            received.append(buffer, static_cast<size_t>(got));
        }

        if (complete) {
            FakeResponder responder;
            {
                std::lock_guard guard(lock_);
                // Recorded before the reply is made, so a client that has its answer can already
                // find its request in requests().
                requests_.push_back(req);
                auto it = responders_.find(req.path());
                if (it != responders_.end()) responder = it->second;
            }
            FakeReply reply;
            if (responder) {
                // Runs on a copy and outside the lock, so a responder may itself call on() or
                // requests(). Responders for parallel connections can run at the same time.
                reply = responder(req);
            } else {
                reply.status = 404;
            }
            // The other fields of a hanging reply are ignored. The receive limit set above also
            // ends this wait.
            if (reply.hang) {
                // Wait for the client to give up (or the fake to stop).
                while (SSL_read(ssl.get(), buffer, sizeof buffer) > 0) {
                }
            } else if (writeAllTls(ssl.get(), serialise(reply))) {
                SSL_shutdown(ssl.get());
            }
        }
    }
    // Freeing the session leaves the socket open, because SSL_set_fd doesn't hand over ownership;
    // the descriptor is closed below.
    ssl.reset();
    std::lock_guard guard(lock_);
    // Removed and closed under the same lock, so the destructor can't shut down a number the
    // system has since given to another file.
    openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
    ::close(fd);
}

// ---------------------------------------------------------------------------
// SilentListener

SilentListener::SilentListener() {
    listenFd_ = listenOnLoopback(port_);
    acceptor_ = std::thread([this] {
        while (true) {
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            std::lock_guard guard(lock_);
            // Kept open on purpose: closing the descriptor would tell the client that the
            // connection ended.
            accepted_.push_back(fd);
        }
    });
}

SilentListener::~SilentListener() {
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listenFd_);
    // No lock is needed, as the thread that fills the list has been joined.
    for (int fd : accepted_) ::close(fd);
}

std::size_t SilentListener::accepted() {
    std::lock_guard guard(lock_);
    return accepted_.size();
}

std::string SilentListener::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace quorvo::test
