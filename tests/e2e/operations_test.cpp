// What an operator uses around the service: its arguments, the listen address, trusted proxies
// as the request log sees them, and the health and readiness routes, on the built binary.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "e2e/service.h"
#include "platform/sqlite.h"
#include "settings.h"

namespace quorvo::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// 32 bytes long, just enough to avoid the warning that --check gives for a secret under 32.
constexpr const char* kCookieSecret = "0123456789abcdef0123456789abcdef";

// The outcome of a run that ended by itself. A status of -1 stands for a process still running
// when the wait was over.
struct Finished {
    int status;
    std::string out;
    std::string err;
};

// For runs expected to stop without a signal: a refused argument, a check or a failed start. A
// service that starts serving instead fails the test after 20 s rather than hanging it.
Finished runWith(const TempDir& dir, std::map<std::string, std::string> env,
                 std::vector<std::string> args) {
    Service service(dir, std::move(env), std::move(args));
    // The wait comes before out() and err() are read, so both hold everything the process wrote.
    auto status = service.process().wait(seconds(20));
    EXPECT_TRUE(status.has_value()) << "the service did not stop";
    return Finished{status.value_or(-1), service.process().out(), service.process().err()};
}

// The raw answer without its Date line, which changes every second.
std::string withoutDate(std::string raw) {
    size_t at = raw.find("\r\nDate: ");
    if (at == std::string::npos) return raw;
    // The search starts 2 past the match to step over the line break that opens it. The erased
    // part runs from that break up to the next one, so the neighbouring header lines stay properly
    // separated.
    size_t end = raw.find("\r\n", at + 2);
    raw.erase(at, end - at);
    return raw;
}

// Each line in `headers` must bring its own "\r\n", because the text is inserted as it is before
// the Connection line.
std::string get(int port, const std::string& target, const std::string& headers = "") {
    return withoutDate(rawExchange(port, "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + headers +
                                             "Connection: close\r\n\r\n"));
}

// The complete expected answer, to be compared byte for byte with what get() returns, so a changed
// header order or an extra header fails too. A body of "ok" gives Content-Length: 2.
std::string textAnswer(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\n" +
           "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

// Whether a TCP connection to `address` (IPv4 or IPv6 text) and `port` is accepted.
bool connects(const std::string& address, int port) {
    // Large enough and suitably aligned for either address family. A colon in the text selects
    // IPv6, since an IPv4 address cannot contain one.
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = address.find(':') == std::string::npos ? AF_INET : AF_INET6;
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &in->sin_addr);
        length = sizeof *in;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
        length = sizeof *in6;
    }
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool connected = connect(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0;
    close(fd);
    return connected;
}

// --- arguments --------------------------------------------------------------

TEST(Arguments, EachAnswersWithoutServingAndExitsWithItsStatus) {
    TempDir dir;
    // A usable configuration, so a process that ignored its arguments would start serving and be
    // caught by the time limit in runWith.
    const std::map<std::string, std::string> env{{"DB_PATH", dir.file("links.db")},
                                                 {"PORT", std::to_string(freePort())}};
    const std::string usage = std::string(kUsage) + "\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // a pattern
        std::string err;
    };
    // The options that answer exit with 0 and write to stdout; misuse exits with 2 and writes its
    // usage line to stderr. Two options together and an empty argument both count as misuse. In
    // the help pattern "[^]*" is used because a dot does not match line breaks.
    const Case kCases[] = {
        {{"--version"},
         0,
         R"(quorvo \d+\.\d+\.\d+\nSQLite 3\.\d+\.\d+\nBoost 1\.\d+(\.\d+)?\nOpenSSL 3\.[^\n]+\n)",
         ""},
        {{"--help"}, 0, "usage: quorvo [^\\n]*\\n[^]*", ""},
        {{"--bogus"}, 2, "", usage},
        // "import" is a command of its own, with its own usage line.
        {{"import"}, 2, "", "usage: quorvo import FILE.csv [--user ID]\n"},
        {{"--version", "--help"}, 2, "", usage},
        {{""}, 2, "", usage},
    };
    for (const auto& c : kCases) {
        // Names a case by its first argument, so every case needs at least one.
        SCOPED_TRACE(c.args.front());
        Finished run = runWith(dir, env, c.args);
        EXPECT_EQ(run.status, c.status);
        // regex_match has to cover the whole output, so an empty pattern accepts only empty
        // output.
        EXPECT_TRUE(std::regex_match(run.out, std::regex(c.out))) << run.out;
        EXPECT_EQ(run.err, c.err);
    }
    // None of the runs above may have got as far as creating the database.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "links.db"));
}

// Driven by the kSettings table, so a setting added there without a line in the help text fails
// here.
TEST(Arguments, HelpHasALineForEverySetting) {
    TempDir dir;
    Finished run = runWith(dir, {}, {"--help"});
    for (const auto& setting : kSettings) {
        SCOPED_TRACE(setting.name);
        // Expects a line of two spaces, the name, one or more spaces and the meaning. The meaning
        // is plain text, so its special characters are escaped first: "$&" stands for the
        // character found, which turns "a.b" into "a\.b". The closing line break stops a meaning
        // from matching the start of a longer one.
        std::regex line("\\n  " + std::string(setting.name) + " +" +
                        std::regex_replace(std::string(setting.meaning),
                                           std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                        "\\n");
        EXPECT_TRUE(std::regex_search(run.out, line)) << run.out;
    }
}

// The environment map is empty, so each value has to come from the .env file. The secret has 32
// bytes and the redirect ends in /callback, which avoids the warnings of the next test.
TEST(Check, GoodConfigurationFromDotEnvReportsOk) {
    TempDir dir;
    dir.write(".env", "DB_PATH=links.db\nPORT=8080\nCOOKIE_SECRET=" + std::string(kCookieSecret) +
                          "\nGITHUB_CLIENT_ID=id\nGITHUB_CLIENT_SECRET=secret\n"
                          "GITHUB_REDIRECT_URL=https://go.example.org/callback\n"
                          "QUORVO_LISTEN=127.0.0.1\nQUORVO_TRUSTED_PROXIES=127.0.0.1,::1\n"
                          "QUORVO_PUBLIC_URL=https://go.example.org\n");
    Finished run = runWith(dir, {}, {"--check"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "ok: no errors or warnings\n");
    EXPECT_EQ(run.err, "");
}

TEST(Check, BrokenConfigurationListsEveryFinding) {
    TempDir dir;
    // The environment wins over .env, as at start-up.
    dir.write(".env", "DB_PATH=links.db\nCOOKIE_SECRET=" + std::string(kCookieSecret) + "\n");
    // Each value here is faulty, while the .env file holds a good path and a good secret. Findings
    // about DB_PATH and COOKIE_SECRET therefore prove that the environment won.
    Finished run = runWith(dir,
                           {{"DB_PATH", dir.file("no/such/dir/links.db")},
                            {"COOKIE_SECRET", "short"},
                            {"GITHUB_CLIENT_ID", "id"},
                            {"GITHUB_REDIRECT_URL", "https://go.example.org/auth"},
                            {"QUORVO_LISTEN", "localhost"},
                            {"QUORVO_TRUSTED_PROXIES", "10.0.0.0/33"},
                            {"QUORVO_PUBLIC_URL", "https://go.example.org/s"}},
                           {"--check"});
    EXPECT_EQ(run.status, 1);
    // The check goes on after the first error. Errors come before warnings, and the last line
    // counts them: 4 of each. The note about a missing .env file is absent because the file
    // exists.
    EXPECT_EQ(run.out,
              "error: DB_PATH is unusable: failed to ping database: unable to open database file: "
              "No such file or directory\n"
              "error: QUORVO_LISTEN: \"localhost\" is not an IPv4 or IPv6 address\n"
              "error: QUORVO_TRUSTED_PROXIES: \"10.0.0.0/33\" is not an address or CIDR range\n"
              "error: QUORVO_PUBLIC_URL: \"https://go.example.org/s\" has a path\n"
              "warning: COOKIE_SECRET is 5 bytes, under 32: sign-in cookies can be forged by "
              "guessing it\n"
              "warning: GITHUB_CLIENT_SECRET is empty: signing in with GitHub cannot work\n"
              "warning: GITHUB_REDIRECT_URL \"https://go.example.org/auth\" does not end in "
              "/callback: GitHub would send people elsewhere\n"
              "warning: PORT is empty: the system picks a free port at each start\n"
              "4 errors, 4 warnings\n");
    EXPECT_EQ(run.err, "");
    // The path in the .env file was overridden, so nothing may have been created there.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "links.db"));
}

// Warnings do not change the exit status. The note in the first line belongs to neither count,
// which is why five warnings are reported and not six.
TEST(Check, WarningsAloneExitWith0) {
    TempDir dir;
    Finished run = runWith(dir, {{"DB_PATH", "links.db"}}, {"--check"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out,
              "note: no .env file found: the settings come from the environment\n"
              "warning: COOKIE_SECRET is not set: a random key is drawn at each start, so every "
              "restart signs everybody out\n"
              "warning: GITHUB_CLIENT_ID is empty: signing in with GitHub cannot work\n"
              "warning: GITHUB_CLIENT_SECRET is empty: signing in with GitHub cannot work\n"
              "warning: GITHUB_REDIRECT_URL is empty: signing in with GitHub cannot work\n"
              "warning: PORT is empty: the system picks a free port at each start\n"
              "0 errors, 5 warnings\n");
}

// Everything but DB_PATH is set acceptably, which isolates the one finding and shows the singular
// "1 error".
TEST(Check, NoDbPathIsAnError) {
    TempDir dir;
    Finished run = runWith(dir,
                           {{"COOKIE_SECRET", kCookieSecret},
                            {"PORT", "1"},
                            {"GITHUB_CLIENT_ID", "a"},
                            {"GITHUB_CLIENT_SECRET", "b"},
                            {"GITHUB_REDIRECT_URL", "http://h/callback"}},
                           {"--check"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out,
              "note: no .env file found: the settings come from the environment\n"
              "error: DB_PATH is not set\n"
              "1 error, 0 warnings\n");
}

// --- start-up with the network settings ------------------------------------

TEST(Startup, BadNetworkSettingsGiveTheirFatalLine) {
    TempDir dir;
    struct Case {
        const char* name;
        const char* value;
        const char* line;
    };
    // The listen address must be bare: a host name, a port or brackets are each refused. The
    // doubled comma makes an empty entry in the proxy list, and the message quotes that entry as
    // "".
    constexpr Case kCases[] = {
        {"QUORVO_LISTEN", "localhost",
         "Failed to initialize app: QUORVO_LISTEN: \"localhost\" is not an IPv4 or IPv6 address"},
        {"QUORVO_LISTEN", "127.0.0.1:8080",
         "Failed to initialize app: QUORVO_LISTEN: \"127.0.0.1:8080\" is not an IPv4 or IPv6 "
         "address"},
        {"QUORVO_LISTEN", "[::1]",
         "Failed to initialize app: QUORVO_LISTEN: \"[::1]\" is not an IPv4 or IPv6 address"},
        {"QUORVO_TRUSTED_PROXIES", "10.0.0.1,,10.0.0.2",
         "Failed to initialize app: QUORVO_TRUSTED_PROXIES: \"\" is not an address or CIDR range"},
        {"QUORVO_PUBLIC_URL", "go.example.org",
         "Failed to initialize app: QUORVO_PUBLIC_URL: \"go.example.org\" is not an http or "
         "https URL"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.value);
        // Port 0 lets the system pick, so a clash of ports cannot be mistaken for the failure
        // under test.
        Finished run =
            runWith(dir, {{"DB_PATH", "links.db"}, {"PORT", "0"}, {c.name, c.value}}, {});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(withoutTimestamps(run.err), std::string("No .env file found\n") + c.line + "\n");
        // The settings are checked before the database is opened, so a failed start leaves no file
        // behind.
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "links.db"));
    }
}

TEST(ListenAddress, BindsOnlyTheGivenAddress) {
    TempDir dir;
    struct Case {
        const char* listen;
        const char* reached;
        const char* refused;
    };
    constexpr Case kCases[] = {
        {"127.0.0.1", "127.0.0.1", "127.0.0.2"},
        {"::1", "::1", "127.0.0.1"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.listen);
        // Port 1 serves as a probe: a refused connection still shows that ::1 exists, while
        // EADDRNOTAVAIL means the host has no such address. GTEST_SKIP leaves the whole test, so
        // this case has to stay last in the table.
        if (std::string(c.listen) == "::1" && !connects("::1", 1) && errno == EADDRNOTAVAIL) {
            GTEST_SKIP() << "no IPv6 loopback on this host";
        }
        int port = freePort();
        Service service(
            dir,
            {{"DB_PATH", "links.db"}, {"PORT", std::to_string(port)}, {"QUORVO_LISTEN", c.listen}});
        // This line is written before the address is bound, as the next test shows, so connecting
        // may still fail for a moment. The loop below allows about 4 s for it (200 tries, 20 ms
        // apart).
        ASSERT_TRUE(service.process().waitForErr("Server running", seconds(10)));
        bool reached = false;
        for (int i = 0; i < 200 && !reached; ++i) {
            reached = connects(c.reached, port);
            if (!reached) std::this_thread::sleep_for(milliseconds(20));
        }
        EXPECT_TRUE(reached);
        // Tried only after the other address has been reached, so a refusal cannot simply mean
        // that the service is not up yet.
        EXPECT_FALSE(connects(c.refused, port));
        EXPECT_EQ(withoutTimestamps(service.process().err()),
                  "No .env file found\nServer running on port :" + std::to_string(port) + " at " +
                      c.listen + "\n");
    }
}

TEST(ListenAddress, AnAddressOfAnotherHostFailsAfterTheStartupLine) {
    TempDir dir;
    const std::string port = std::to_string(freePort());
    Finished run =
        runWith(dir, {{"DB_PATH", "links.db"}, {"PORT", port}, {"QUORVO_LISTEN", "192.0.2.1"}}, {});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(withoutTimestamps(run.err), "No .env file found\nServer running on port :" + port +
                                              " at 192.0.2.1\n" +
                                              "Failed to run app: listen tcp 192.0.2.1:" + port +
                                              ": bind: cannot assign requested address\n");
}

// --- trusted proxies in the request log --------------------------------------

TEST(TrustedProxies, RequestLogShowsTheForwardedClientOnlyFromATrustedPeer) {
    TempDir dir;
    struct Case {
        const char* what;
        const char* proxies;
        const char* client;
    };
    constexpr Case kCases[] = {
        {"unset: the leftmost entry, as ever", nullptr, "6.6.6.6"},
        {"the peer is trusted: the rightmost untrusted entry", "127.0.0.0/8", "198.51.100.1"},
        {"the peer is not trusted: the peer", "10.0.0.0/8", "127.0.0.1"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        int port = freePort();
        std::map<std::string, std::string> env{{"DB_PATH", "links.db"},
                                               {"PORT", std::to_string(port)}};
        // A null pointer leaves the variable out altogether, which is not the same as setting it
        // to an empty value.
        if (c.proxies) env["QUORVO_TRUSTED_PROXIES"] = c.proxies;
        Service service(dir, env);
        ASSERT_TRUE(service.waitUntilServing(port)) << service.process().err();
        EXPECT_EQ(get(port, "/-/health", "X-Forwarded-For: 6.6.6.6, 198.51.100.1\r\n"),
                  textAnswer("200 OK", "ok"));
        // The log record may reach the test a little later than the answer does.
        std::this_thread::sleep_for(milliseconds(100));
        // Matches the status, skips the one column after it, and then wants the client address,
        // which may be padded on the left. The method and the quoted path have to end the same
        // record.
        std::regex record(std::string(R"(\| 200 \|[^|]+\| +)") + c.client +
                          R"( \|[^|]* GET +"/-/health"\n)");
        EXPECT_TRUE(std::regex_search(service.process().out(), record)) << service.process().out();
    }
}

// --- health and readiness ---------------------------------------------------

// An SQLite connection of the test's own on the service's file.
SqliteConnection openRaw(const std::string& file) {
    // A connection separate from the service's, so a lock taken on it stands in the service's way
    // just as another program's would.
    SqliteSettings settings;
    settings.fileName = file;
    auto connection = SqliteConnection::open(settings);
    EXPECT_TRUE(connection) << connection.error().text;
    return std::move(*connection);
}

// Unlike readiness, health must not depend on the database: with an exclusive lock held by
// `holder`, the answer is still "ok".
TEST(Health, AnswersOkEvenWhileTheStoreIsLocked) {
    TempDir dir;
    int port = freePort();
    Service service(dir, {{"DB_PATH", dir.file("links.db")}, {"PORT", std::to_string(port)}});
    ASSERT_TRUE(service.waitUntilServing(port)) << service.process().err();
    SqliteConnection holder = openRaw(dir.file("links.db"));
    ASSERT_TRUE(holder.exec("BEGIN EXCLUSIVE"));
    EXPECT_EQ(get(port, "/-/health"), textAnswer("200 OK", "ok"));
    ASSERT_TRUE(holder.exec("ROLLBACK"));
}

TEST(Ready, Answers503WhileAnotherConnectionHoldsTheFileLocked) {
    TempDir dir;
    int port = freePort();
    Service service(dir, {{"DB_PATH", dir.file("links.db")}, {"PORT", std::to_string(port)}});
    ASSERT_TRUE(service.waitUntilServing(port)) << service.process().err();
    EXPECT_EQ(get(port, "/-/ready"), textAnswer("200 OK", "ready"));

    SqliteConnection holder = openRaw(dir.file("links.db"));
    ASSERT_TRUE(holder.exec("BEGIN EXCLUSIVE"));
    // The lock outlasts this request, so the service has to give up on the database and say so
    // instead of waiting for the ROLLBACK below.
    EXPECT_EQ(get(port, "/-/ready"),
              textAnswer("503 Service Unavailable", "not ready: database is locked"));
    ASSERT_TRUE(holder.exec("ROLLBACK"));
    // Being locked is a passing state: the next probe after the lock is released reports ready
    // again, without a restart.
    EXPECT_EQ(get(port, "/-/ready"), textAnswer("200 OK", "ready"));

    std::this_thread::sleep_for(milliseconds(100));
    // Each part ends with its line break and the next begins on the following line, so the three
    // records must be adjacent and in the order 200, 503, 200.
    std::regex records(R"(\| 200 \|[^\n]*"/-/ready"\n[^\n]*\| 503 \|[^\n]*"/-/ready"\n)"
                       R"([^\n]*\| 200 \|[^\n]*"/-/ready"\n)");
    EXPECT_TRUE(std::regex_search(service.process().out(), records)) << service.process().out();
}

TEST(Ready, Answers503OnceTheFileIsNoLongerTheOneOpenAndLogsItOnce) {
    struct Case {
        const char* what;
        bool removeDirectory;
    };
    constexpr Case kCases[] = {{"file replaced", false}, {"directory removed", true}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // The database gets a directory of its own, so the second case can delete it while the
        // temporary directory remains.
        std::filesystem::create_directory(dir.path() / "data");
        const std::string file = dir.file("data/links.db");
        int port = freePort();
        Service service(dir, {{"DB_PATH", file}, {"PORT", std::to_string(port)}});
        ASSERT_TRUE(service.waitUntilServing(port)) << service.process().err();
        EXPECT_EQ(get(port, "/-/ready"), textAnswer("200 OK", "ready"));

        if (c.removeDirectory) {
            std::filesystem::remove_all(dir.path() / "data");
        } else {
            // A rename keeps the inode, so the service's open file lives on as links.db.old. The
            // copy puts equal content under the old name but as a different file, so comparing
            // contents would not reveal the change.
            std::filesystem::rename(file, file + ".old");
            std::filesystem::copy_file(file + ".old", file);
        }
        const std::string notReady = textAnswer("503 Service Unavailable",
                                                "not ready: the database file was removed or "
                                                "replaced");
        EXPECT_EQ(get(port, "/-/ready"), notReady);
        // Asked a second time so that the comparison of stderr below can show that the message is
        // logged once and not for each probe.
        EXPECT_EQ(get(port, "/-/ready"), notReady);
        EXPECT_EQ(withoutTimestamps(service.process().err()),
                  "No .env file found\nServer running on port :" + std::to_string(port) +
                      "\nDatabase file " + file +
                      " was removed or replaced: the service still has the old file open and is "
                      "not ready\n");
        // The process itself is still alive and answering, so health stays at 200 while readiness
        // fails.
        EXPECT_EQ(get(port, "/-/health"), textAnswer("200 OK", "ok"));
    }
}

}  // namespace
}  // namespace quorvo::test
