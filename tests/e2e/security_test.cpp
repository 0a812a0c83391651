// Security regressions against the built service: stored URLs that carry line
// breaks, secrets kept out of its standard output and standard error, and the
// identity cookie's known acceptance of a value past its Max-Age.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/service.h"
#include "identity.h"

namespace quorvo::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kCookieSecret = "cookie-secret-5f0c1e9a";
constexpr const char* kClientSecret = "client-secret-9b27d4e1";
constexpr const char* kClientID = "client-id-public";

// The head of a raw answer, split into its status line and header lines.
struct Head {
    std::string statusLine;
    std::vector<std::pair<std::string, std::string>> fields;  // names as sent
    std::string body;

    [[nodiscard]] std::vector<std::string> all(const std::string& name) const {
        std::vector<std::string> values;
        for (const auto& [n, v] : fields) {
            if (equalsIgnoreCase(n, name)) values.push_back(v);
        }
        return values;
    }
    [[nodiscard]] std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& field : fields) out.push_back(field.first);
        return out;
    }
};

// Splits the first answer of `raw` at CR LF; a header line without ": " is
// kept whole as a name with an empty value, so that nothing is lost.
Head splitHead(const std::string& raw) {
    Head head;
    size_t end = raw.find("\r\n\r\n");
    std::string block = raw.substr(0, end);
    head.body = end == std::string::npos ? "" : raw.substr(end + 4);
    size_t at = 0;
    bool first = true;
    while (at <= block.size()) {
        size_t next = block.find("\r\n", at);
        std::string line =
            block.substr(at, next == std::string::npos ? std::string::npos : next - at);
        if (first) {
            head.statusLine = line;
            first = false;
        } else {
            size_t colon = line.find(": ");
            if (colon == std::string::npos)
                head.fields.emplace_back(line, "");
            else
                head.fields.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        }
        if (next == std::string::npos) break;
        at = next + 2;
    }
    return head;
}

std::string request(const std::string& method, const std::string& target,
                    const std::vector<std::string>& headers = {}, const std::string& body = "") {
    std::string text =
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& h : headers) text += h + "\r\n";
    if (!body.empty() || method == "POST" || method == "PUT" || method == "DELETE")
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

std::string urlEncodedPost(const std::string& body, const std::vector<std::string>& headers = {}) {
    std::vector<std::string> all{"Content-Type: application/x-www-form-urlencoded"};
    all.insert(all.end(), headers.begin(), headers.end());
    return request("POST", "/", all, body);
}

constexpr const char* kBoundary = "security-test-boundary";

// A multipart POST / with the given text fields, in order, values as they are.
std::string multipartPost(const std::vector<std::pair<std::string, std::string>>& fields,
                          const std::vector<std::string>& headers = {}) {
    std::string body;
    for (const auto& [name, value] : fields) {
        body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" +
                name + "\"\r\n\r\n" + value + "\r\n";
    }
    body += std::string("--") + kBoundary + "--\r\n";
    std::vector<std::string> all{std::string("Content-Type: multipart/form-data; boundary=") +
                                 kBoundary};
    all.insert(all.end(), headers.begin(), headers.end());
    return request("POST", "/", all, body);
}

// Runs SQL with the sqlite3 command-line tool; its output.
std::string runSql(const std::string& file, const std::string& sql) {
    Process tool({"/usr/bin/sqlite3", {file, sql}, {}, ""});
    tool.wait(seconds(10));
    return tool.out() + tool.err();
}

// Waits until standard output holds `text`.
bool waitForOut(Process& process, const std::string& text, milliseconds limit = seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (process.out().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
}

// A running service on a fresh port and directory.
struct Running {
    explicit Running(std::map<std::string, std::string> extra = {}, const TempDir* shared = nullptr)
        : dir(shared ? *shared : own), port(freePort()) {
        std::map<std::string, std::string> env{{"DB_PATH", dir.file("links.db")},
                                               {"PORT", std::to_string(port)}};
        env.insert(extra.begin(), extra.end());
        service = std::make_unique<Service>(dir, env);
        serving = service->waitUntilServing(port);
    }
    std::string exchange(const std::string& text) { return rawExchange(port, text); }

    TempDir own;
    const TempDir& dir;
    int port;
    std::unique_ptr<Service> service;
    bool serving = false;
};

// ---------------------------------------------------------------------------
// Stored URLs with line breaks

TEST(RedirectSecurity, StoredUrlWithLineBreaksRedirectsWithOneLocationAndNoInjectedHeader) {
    Running run;
    ASSERT_TRUE(run.serving) << run.service->process().err();
    struct Case {
        const char* what;
        std::string post;  // the request that stores the link under `name`
        const char* name;
        std::string stored;    // the URL as it must be stored
        std::string location;  // the Location the redirect must carry: control bytes escaped
                               // as "%" and two lower-case hex digits
    };
    const std::vector<Case> cases = {
        {"url-encoded, raw CR LF",
         urlEncodedPost(
             "custom_name=u1&url=http%3A%2F%2Fa.example%2Fx%0D%0ASet-Cookie%3A%20injected%3D1"),
         "u1", "http://a.example/x\r\nSet-Cookie: injected=1",
         "http://a.example/x%0d%0aSet-Cookie: injected=1"},
        {"url-encoded, raw LF",
         urlEncodedPost("custom_name=u2&url=http%3A%2F%2Fa.example%2Fx%0AX-Injected%3A%201"), "u2",
         "http://a.example/x\nX-Injected: 1", "http://a.example/x%0aX-Injected: 1"},
        {"url-encoded, raw CR",
         urlEncodedPost("custom_name=u3&url=http%3A%2F%2Fa.example%2Fx%0DX-Injected%3A%201"), "u3",
         "http://a.example/x\rX-Injected: 1", "http://a.example/x%0dX-Injected: 1"},
        {"url-encoded, raw CR LF CR LF and a body",
         urlEncodedPost("custom_name=u4&url=http%3A%2F%2Fa.example%2F%0D%0A%0D%0A%3Cscript%3E"),
         "u4", "http://a.example/\r\n\r\n<script>", "http://a.example/%0d%0a%0d%0a<script>"},
        {"url-encoded, percent-encoded CR LF",
         urlEncodedPost("custom_name=u5&url=http%3A%2F%2Fa.example%2Fx%250D%250ASet-Cookie%3A%"
                        "2520injected%3D1"),
         "u5", "http://a.example/x%0D%0ASet-Cookie:%20injected=1",
         "http://a.example/x%0D%0ASet-Cookie:%20injected=1"},
        {"multipart, raw CR LF",
         multipartPost(
             {{"url", "http://a.example/x\r\nSet-Cookie: injected=1"}, {"custom_name", "m1"}}),
         "m1", "http://a.example/x\r\nSet-Cookie: injected=1",
         "http://a.example/x%0d%0aSet-Cookie: injected=1"},
        {"multipart, raw LF",
         multipartPost({{"url", "http://a.example/x\nX-Injected: 1"}, {"custom_name", "m2"}}), "m2",
         "http://a.example/x\nX-Injected: 1", "http://a.example/x%0aX-Injected: 1"},
        {"multipart, percent-encoded CR LF",
         multipartPost(
             {{"url", "http://a.example/x%0D%0ASet-Cookie:%20injected=1"}, {"custom_name", "m3"}}),
         "m3", "http://a.example/x%0D%0ASet-Cookie:%20injected=1",
         "http://a.example/x%0D%0ASet-Cookie:%20injected=1"},
        {"url-encoded, raw CR LF in a URL without scheme (it does not parse, so stays as it is)",
         urlEncodedPost("custom_name=u6&url=a.example%2Fx%0D%0ASet-Cookie%3A%20injected%3D1"), "u6",
         "a.example/x\r\nSet-Cookie: injected=1", "a.example/x%0d%0aSet-Cookie: injected=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Head stored = splitHead(run.exchange(c.post));
        ASSERT_EQ(stored.statusLine, "HTTP/1.1 200 OK");
        ASSERT_EQ(stored.body, std::string("{\"shortURL\":\"") + c.name + "\"}");
        std::string hex;
        for (unsigned char ch : c.stored) {
            constexpr char kHex[] = "0123456789ABCDEF";
            hex += kHex[ch >> 4];
            hex += kHex[ch & 15];
        }
        EXPECT_EQ(runSql(run.dir.file("links.db"),
                         std::string("SELECT hex(original_url) FROM links WHERE short_url = '") +
                             c.name + "'"),
                  hex + "\n")
            << "the URL is stored exactly as submitted";

        std::string raw = run.exchange(request("GET", std::string("/") + c.name));
        Head redirect = splitHead(raw);
        EXPECT_EQ(redirect.statusLine, "HTTP/1.1 302 Found");
        EXPECT_EQ(redirect.all("Location"), std::vector<std::string>{c.location});
        EXPECT_EQ(redirect.names(), (std::vector<std::string>{"Location", "Content-Type", "Date",
                                                              "Connection", "Content-Length"}))
            << raw;
        EXPECT_TRUE(redirect.all("Set-Cookie").empty());
        EXPECT_TRUE(redirect.all("X-Injected").empty());
        // The head holds no bare CR or LF: every line break is CR LF.
        std::string block = raw.substr(0, raw.find("\r\n\r\n") + 2);
        for (size_t i = 0; i < block.size(); ++i) {
            if (block[i] == '\r') {
                EXPECT_EQ(block[i + 1], '\n') << "bare CR at " << i;
            }
            if (block[i] == '\n') {
                EXPECT_EQ(block[i - 1], '\r') << "bare LF at " << i;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Secrets in the logs

// The value of the first Set-Cookie of `name` in an answer head, or nothing.
std::optional<std::string> setCookieValue(const Head& head, const std::string& name) {
    for (const auto& line : head.all("Set-Cookie")) {
        if (line.starts_with(name + "="))
            return line.substr(name.size() + 1, line.find(';') - name.size() - 1);
    }
    return std::nullopt;
}

// Sends `text` and, once the service has begun to answer, resets the
// connection without reading: the service's write fails while its answer is
// still going out (the answer must be far larger than the socket buffers).
void resetWhileAnswering(int port, const std::string& text) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 10000), 1) << "the service did not begin to answer";
    linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
}

TEST(SecretsInLogs, NoSecretReachesStandardOutputOrStandardError) {
    Running run({{"COOKIE_SECRET", kCookieSecret},
                 {"GITHUB_CLIENT_ID", kClientID},
                 {"GITHUB_CLIENT_SECRET", kClientSecret},
                 {"GITHUB_REDIRECT_URL", "http://127.0.0.1:8080/callback"}});
    ASSERT_TRUE(run.serving) << run.service->process().err();

    const std::string mac = cookieMAC(kCookieSecret, "42");
    const std::string cookie = "Cookie: user_id=42." + mac;
    const std::string otherMac = cookieMAC(kCookieSecret, "7");

    // Shortening and the dashboard, signed in.
    EXPECT_EQ(splitHead(run.exchange(urlEncodedPost(
                            "url=https%3A%2F%2Fa.example%2F1&custom_name=mine", {cookie})))
                  .body,
              "{\"shortURL\":\"mine\"}");
    EXPECT_EQ(splitHead(run.exchange(multipartPost(
                            {{"url", "https://a.example/2"}, {"custom_name", "mine2"}}, {cookie})))
                  .body,
              "{\"shortURL\":\"mine2\"}");
    EXPECT_EQ(splitHead(run.exchange(request("GET", "/dashboard", {cookie}))).statusLine,
              "HTTP/1.1 200 OK");
    std::string id =
        runSql(run.dir.file("links.db"), "SELECT id FROM links WHERE short_url = 'mine'");
    ASSERT_EQ(id.size(), 37u) << id;
    id.pop_back();
    EXPECT_EQ(splitHead(run.exchange(request("PUT", "/dashboard",
                                             {cookie, "Content-Type: application/json"},
                                             "{\"id\":\"" + id + "\",\"new_name\":\"renamed\"}")))
                  .body,
              "{\"success\":true}");
    EXPECT_EQ(splitHead(run.exchange(request("DELETE", "/dashboard",
                                             {cookie, "Content-Type: application/json"},
                                             "{\"id\":\"" + id + "\"}")))
                  .body,
              "{\"id\":\"" + id + "\",\"success\":true}");
    run.exchange(request("GET", "/", {cookie}));
    // A cookie signed for another user beside a broken one, and a JSON body
    // that fails to decode, signed in.
    run.exchange(request("GET", "/dashboard",
                         {"Cookie: user_id=7." + otherMac + "x; user_id=7." + otherMac}));
    run.exchange(
        request("PUT", "/dashboard", {cookie, "Content-Type: application/json"}, "{not json"));

    // Sign-in: the state of /login, and callbacks whose state does not match
    // the state cookie (so that nothing is sent to GitHub).
    Head login = splitHead(run.exchange(request("GET", "/login")));
    std::optional<std::string> state = setCookieValue(login, "oauth_state");
    const std::vector<std::string> callbacks = {
        "/callback?code=SECRETCODE1&state=SECRETSTATE1",
        "/callback?state=SECRETSTATE2&code=SECRETCODE2&extra=1",
        "/callback?code=SECRETCODE3&code=SECRETCODE4&state=SECRETSTATE3",
        "/callback?%63ode=SECRETCODE5&st%61te=SECRETSTATE4",
        "/%63allback?code=SECRETCODE6&state=SECRETSTATE5",
    };
    for (const auto& target : callbacks) {
        run.exchange(
            request("GET", target, {"Cookie: oauth_state=OTHERSTATE0; user_id=42." + mac}));
    }
    run.exchange(request("GET", "/logout", {cookie}));

    // A connection lost while the answer goes out: the report names the
    // request's headers, with the secrets among them masked. The dashboard
    // of three links of 6 MiB each is far larger than the socket buffers.
    for (const char* name : {"big1", "big2", "big3"}) {
        std::string big = "url=https%3A%2F%2Fa.example%2F" + std::string(6 * 1024 * 1024, 'a') +
                          "&custom_name=" + name;
        ASSERT_EQ(splitHead(run.exchange(urlEncodedPost(big, {cookie}))).statusLine,
                  "HTTP/1.1 200 OK");
    }
    resetWhileAnswering(run.port, request("GET", "/dashboard?from=lost",
                                          {cookie, "Authorization: Bearer SECRETTOKEN"}));
    EXPECT_TRUE(run.service->process().waitForErr("Authorization: ", seconds(10)))
        << "no report of the lost connection: " << run.service->process().err();
    ASSERT_TRUE(waitForOut(run.service->process(), "\"/dashboard?from=lost\"\nError #01: write: "))
        << run.service->process().out();
    const std::string out = run.service->process().out();
    const std::string err = run.service->process().err();

    // What must be masked shows its mask.
    EXPECT_NE(out.find("\"/callback?code=*&state=*\"\n"), std::string::npos);
    EXPECT_NE(out.find("\"/callback?state=*&code=*&extra=1\"\n"), std::string::npos);
    EXPECT_NE(out.find("\"/callback?code=*&code=*&state=*\"\n"), std::string::npos);
    EXPECT_NE(out.find("\"/callback?%63ode=*&st%61te=*\"\n"), std::string::npos);
    EXPECT_NE(err.find("\r\nCookie: *\r\n"), std::string::npos) << err;
    EXPECT_NE(err.find("\r\nAuthorization: *\r\n"), std::string::npos) << err;

    std::vector<std::string> secrets = {kCookieSecret, kClientSecret, mac,
                                        otherMac,      "SECRETTOKEN", "OTHERSTATE0"};
    for (int i = 1; i <= 6; ++i) secrets.push_back("SECRETCODE" + std::to_string(i));
    for (int i = 1; i <= 5; ++i) secrets.push_back("SECRETSTATE" + std::to_string(i));
    if (state) secrets.push_back(*state);
    for (const auto& secret : secrets) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(out.find(secret), std::string::npos) << "on standard output";
        EXPECT_EQ(err.find(secret), std::string::npos) << "on standard error";
        // Half a MAC or of a secret is as bad as the whole.
        std::string half = secret.substr(0, secret.size() / 2 + 1);
        if (half.size() >= 8) {
            EXPECT_EQ(out.find(half), std::string::npos) << "on standard output: " << half;
            EXPECT_EQ(err.find(half), std::string::npos) << "on standard error: " << half;
        }
    }
}

// ---------------------------------------------------------------------------
// The identity cookie past its Max-Age

TEST(IdentityCookie, ValuePastItsMaxAgeIsStillAccepted) {
    // Known behaviour, pinned so that a change to it is deliberate: the
    // sign-in value is the id and its MAC alone, with no time in it, so the
    // service cannot tell a value written an hour ago (past its Max-Age of
    // 3600) from a fresh one; only the browser drops it. A value from an
    // earlier process under the same COOKIE_SECRET is accepted by a later one.
    Answer signedIn;
    setUserCookie(signedIn, kCookieSecret, 42);
    const std::string value = "42." + cookieMAC(kCookieSecret, "42");
    ASSERT_EQ(signedIn.headers.size(), 1u);
    EXPECT_EQ(signedIn.headers[0].second, "user_id=" + value + "; Path=/; Max-Age=3600; HttpOnly");

    TempDir dir;
    std::string id;
    {
        Running first({{"COOKIE_SECRET", kCookieSecret}}, &dir);
        ASSERT_TRUE(first.serving) << first.service->process().err();
        EXPECT_EQ(splitHead(first.exchange(
                                urlEncodedPost("url=https%3A%2F%2Fa.example%2Fold&custom_name=old",
                                               {"Cookie: user_id=" + value})))
                      .body,
                  "{\"shortURL\":\"old\"}");
        id = runSql(dir.file("links.db"),
                    "SELECT id || '|' || user_id FROM links WHERE short_url = 'old'");
        ASSERT_EQ(id.substr(36), "|42\n") << "the link belongs to the signed-in user";
        id.resize(36);
    }
    Running later({{"COOKIE_SECRET", kCookieSecret}}, &dir);
    ASSERT_TRUE(later.serving) << later.service->process().err();
    // Only the owner's rename changes the row, so a changed row shows that
    // the old value still signs the user in.
    EXPECT_EQ(splitHead(later.exchange(
                            request("PUT", "/dashboard",
                                    {"Cookie: user_id=" + value, "Content-Type: application/json"},
                                    "{\"id\":\"" + id + "\",\"new_name\":\"still-mine\"}")))
                  .body,
              "{\"success\":true}");
    EXPECT_EQ(runSql(dir.file("links.db"), "SELECT short_url FROM links WHERE id = '" + id + "'"),
              "still-mine\n");
}

}  // namespace
}  // namespace quorvo::test
