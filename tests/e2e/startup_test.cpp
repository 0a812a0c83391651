// Start-up of the built service: its environment and .env file, the database
// file, the listener, and the fatal line and exit status of every failure.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "e2e/service.h"

namespace quorvo::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Heads the expected standard error both when .env is absent and when it is rejected as malformed;
// a file that loads leaves this line out.
constexpr const char* kNoEnvFile = "No .env file found\n";

// The raw answer without its Date line, which changes every second.
std::string withoutDate(std::string raw) {
    size_t at = raw.find("\r\nDate: ");
    if (at == std::string::npos) return raw;
    // The search starts past the CR LF that opens the match, since otherwise it would find that
    // same one and erase nothing. The CR LF after the date stays and ends the previous header
    // line.
    size_t end = raw.find("\r\n", at + 2);
    raw.erase(at, end - at);
    return raw;
}

// Runs statements with the sqlite3 command-line tool; its output.
std::string runSql(const std::string& file, const std::string& sql) {
    // Standard error is joined to the output, so a failed statement shows up as unexpected text in
    // the caller's comparison, and an empty result means that the tool printed no error either.
    Process tool({"/usr/bin/sqlite3", {file, sql}, {}, ""});
    tool.wait(seconds(10));
    return tool.out() + tool.err();
}

// Runs the service until it exits (it should fail at start-up).
struct Exit {
    // -1 if the service was still running when the wait ended.
    int status;
    std::string err;  // standard error, timestamps removed
    std::string out;
};

Exit runToExit(const TempDir& dir, std::map<std::string, std::string> env) {
    Service service(dir, std::move(env));
    auto status = service.process().wait(seconds(20));
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void; the -1
    // below then stands in for the missing status.
    EXPECT_TRUE(status.has_value()) << "the service did not stop";
    return Exit{status.value_or(-1), withoutTimestamps(service.process().err()),
                service.process().out()};
}

TEST(Startup, WithoutDbPathStopsBeforeAnythingElse) {
    TempDir dir;
    Exit exit = runToExit(dir, {});
    EXPECT_EQ(exit.status, 1);
    EXPECT_EQ(exit.err, std::string(kNoEnvFile) +
                            "Failed to initialize app: failed to initialize database: "
                            "DB_PATH not set in environment\n");
    EXPECT_EQ(exit.out, "");
    // An empty directory shows that the failure came before a database or another file was created
    // there.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(Startup, StartupFailuresGiveTheirFatalLine) {
    TempDir dir;
    // SQLite knows a database by the header string at the start of the file, which this text
    // lacks.
    dir.write("junk.db",
              "this is certainly not an SQLite database, just some text........"
              "................................................................");
    struct Case {
        const char* what;
        std::map<std::string, std::string> env;
        std::string line;
    };
    // 63 is the largest whole number under the floor of 64. 256MiB starts with an acceptable
    // number, so it would pass if reading stopped at the first character that is not a digit.
    const Case cases[] = {
        {"empty DB_PATH",
         {{"DB_PATH", ""}},
         "Failed to initialize app: failed to initialize database: DB_PATH not set in environment"},
        {"missing directory",
         {{"DB_PATH", dir.file("no/such/dir/links.db")}},
         "Failed to initialize app: failed to initialize database: failed to ping database: "
         "unable to open database file: No such file or directory"},
        {"not a database",
         {{"DB_PATH", dir.file("junk.db")}},
         "Failed to initialize app: failed to initialize database: failed to ping database: "
         "file is not a database"},
        {"an option past every integer",
         {{"DB_PATH", dir.file("links.db") + "?_busy_timeout=99999999999999999999"}},
         "Failed to initialize app: failed to initialize database: failed to ping database: "
         "invalid value \"99999999999999999999\" for connection option _busy_timeout"},
        {"memory budget below 64 MiB",
         {{"DB_PATH", dir.file("links.db")}, {"QUORVO_MEMORY_BUDGET", "63"}},
         "Failed to initialize app: QUORVO_MEMORY_BUDGET must be a whole number of MiB, at least "
         "64: \"63\""},
        {"memory budget not a number",
         {{"DB_PATH", dir.file("links.db")}, {"QUORVO_MEMORY_BUDGET", "256MiB"}},
         "Failed to initialize app: QUORVO_MEMORY_BUDGET must be a whole number of MiB, at least "
         "64: \"256MiB\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Exit exit = runToExit(dir, c.env);
        EXPECT_EQ(exit.status, 1);
        // The whole of standard error is compared, so this also proves that no "Server running"
        // line was written before the failure.
        EXPECT_EQ(exit.err, std::string(kNoEnvFile) + c.line + "\n");
    }
    // "no" is the first missing part of no/such/dir, so its absence shows that parent directories
    // are not created for DB_PATH.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "no"));
}

TEST(Startup, PortThatIsNoPortFailsAfterTheStartupLine) {
    TempDir dir;
    for (const char* port : {"abc", "70000", "-1", "99999999999999999999999"}) {
        SCOPED_TRACE(port);
        Exit exit = runToExit(dir, {{"DB_PATH", dir.file("links.db")}, {"PORT", port}});
        EXPECT_EQ(exit.status, 1);
        std::string p(port);
        // Text made of digits alone is expected to be reported as invalid, anything else as
        // unknown. So 70000, above the highest port 65535, and the long run of nines give "invalid
        // port", while "abc" and "-1", with its minus sign, give "unknown port".
        std::string why = p.find_first_not_of("0123456789") == std::string::npos ? "invalid port"
                                                                                 : "unknown port";
        // The startup line is written before the service listens, so it appears here too and is no
        // proof that the port was opened.
        EXPECT_EQ(exit.err, std::string(kNoEnvFile) + "Server running on port :" + p + "\n" +
                                "Failed to run app: listen tcp :" + p + ": " + why + "\n");
    }
}

TEST(Startup, SecondServiceOnATakenPortFails) {
    TempDir dir;
    int port = freePort();
    std::map<std::string, std::string> env{{"DB_PATH", dir.file("links.db")},
                                           {"PORT", std::to_string(port)}};
    Service first(dir, env);
    // The first service must already hold the port, or the second could win it. Both use the same
    // database file, so the second also has to get past opening it to reach the bind error.
    ASSERT_TRUE(first.waitUntilServing(port));

    Exit exit = runToExit(dir, env);
    EXPECT_EQ(exit.status, 1);
    std::string p = std::to_string(port);
    EXPECT_EQ(exit.err, std::string(kNoEnvFile) + "Server running on port :" + p + "\n" +
                            "Failed to run app: listen tcp :" + p +
                            ": bind: address already in use\n");
}

TEST(Startup, CreatesTheDatabaseAndAnswersNotFound) {
    TempDir dir;
    int port = freePort();
    // The relative DB_PATH resolves against the child's working directory, which Service sets to
    // dir; hence the check for links.db there.
    Service service(dir, {{"DB_PATH", "links.db"}, {"PORT", std::to_string(port)}});
    ASSERT_TRUE(service.waitUntilServing(port)) << service.process().err();
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "links.db"));
    // An exact match, so the probe request sent by waitUntilServing must leave nothing on standard
    // error.
    EXPECT_EQ(withoutTimestamps(service.process().err()),
              std::string(kNoEnvFile) + "Server running on port :" + std::to_string(port) + "\n");

    // Both paths have two segments, because a single one such as /abc can be the name of a stored
    // link.
    for (const char* target : {"/nope/deeper", "/a/b"}) {
        SCOPED_TRACE(target);
        std::string answer =
            rawExchange(port, std::string("GET ") + target +
                                  " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        // With the Date line gone, the answer is the same on each run and can be compared byte for
        // byte, header order included. The body "404 page not found" is the 18 bytes that
        // Content-Length states.
        EXPECT_EQ(withoutDate(answer),
                  "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nConnection: close\r\n"
                  "Content-Length: 18\r\n\r\n404 page not found");
    }
}

TEST(Startup, KeepsRowsAcrossRestartsOfTheSameFile) {
    TempDir dir;
    int port = freePort();
    std::map<std::string, std::string> env{{"DB_PATH", dir.file("links.db")},
                                           {"PORT", std::to_string(port)}};
    {
        // The inner scope destroys this Service before the row is inserted and before the second
        // one takes the same port.
        Service service(dir, env);
        ASSERT_TRUE(service.waitUntilServing(port)) << service.process().err();
    }
    // The INSERT names no columns, so it depends on the number and order of the columns in links:
    // the first value is read back as id and the third as short_url. The empty result means that
    // the row went in without an error.
    ASSERT_EQ(runSql(dir.file("links.db"),
                     "INSERT INTO links VALUES ('id-1', 'https://example.com', 'abc', '')"),
              "");
    Service again(dir, env);
    ASSERT_TRUE(again.waitUntilServing(port)) << again.process().err();
    EXPECT_EQ(runSql(dir.file("links.db"), "SELECT id, short_url FROM links"), "id-1|abc\n");
}

TEST(Startup, ListensOnIPv4AndIPv6Alike) {
    TempDir dir;
    int port = freePort();
    Service service(dir, {{"DB_PATH", dir.file("links.db")}, {"PORT", std::to_string(port)}});
    ASSERT_TRUE(service.waitUntilServing(port)) << service.process().err();
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) GTEST_SKIP() << "no IPv6 on this host";
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    address.sin6_addr = in6addr_loopback;
    // A completed connect is proof enough, so no request is sent. The result is kept in a variable
    // so that the socket is closed before the check.
    int connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    close(fd);
    EXPECT_EQ(connected, 0);
}

TEST(Startup, EmptyPortLetsTheSystemChoose) {
    TempDir dir;
    Service service(dir, {{"DB_PATH", dir.file("links.db")}, {"PORT", ""}});
    // The port chosen by the system is not in the log line, so waitUntilServing has no number to
    // probe and the test waits for the line itself.
    ASSERT_TRUE(service.process().waitForErr("Server running on port :\n", seconds(10)));
    // A failure to listen would come after the startup line, so the process gets a moment to exit
    // before the zero wait below checks that it is still running.
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_FALSE(service.process().wait(milliseconds(0)).has_value()) << service.process().err();
    EXPECT_EQ(withoutTimestamps(service.process().err()),
              std::string(kNoEnvFile) + "Server running on port :\n");
}

TEST(Startup, TemplatesThatDoNotParseStopWithStatus2) {
    TempDir dir;
    ProcessOptions options;
    // Service runs QUORVO_BINARY, so this test starts the other program through Process directly.
    // The database path and port are usable, which leaves the templates as the cause of the exit.
    options.program = QUORVO_BROKEN_TEMPLATES_BINARY;
    options.env = {{"DB_PATH", dir.file("links.db")}, {"PORT", std::to_string(freePort())}};
    options.workDir = dir.path().string();
    Process service(options);
    auto status = service.wait(seconds(20));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 2);
    // The "!" is the mark withoutTimestamps puts on a line without a timestamp; the program's own
    // text starts at "template:". No "Server running" line is expected, so the stop comes before
    // that point.
    EXPECT_EQ(withoutTimestamps(service.err()),
              std::string(kNoEnvFile) +
                  "!template: index.html:8: unexpected end of template: expected {{end}} for the "
                  "{{if}} on line 4\n");
    EXPECT_EQ(service.out(), "");
}

// --- the .env file ----------------------------------------------------------

TEST(Startup, DotEnvSuppliesTheSettings) {
    TempDir dir;
    int port = freePort();
    // Three forms are covered at once: a comment line, an assignment with "export" before it, and
    // a setting written with a colon instead of an equals sign.
    dir.write(".env",
              "# settings\nexport DB_PATH=from-env-file.db\nPORT: " + std::to_string(port) + "\n");
    // The environment is empty, so both the port that answers and the database name can only have
    // come from the file.
    Service service(dir, {});
    ASSERT_TRUE(service.waitUntilServing(port)) << service.process().err();
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "from-env-file.db"));
    EXPECT_EQ(withoutTimestamps(service.process().err()),
              "Server running on port :" + std::to_string(port) + "\n");
}

TEST(Startup, MalformedDotEnvAppliesNothing) {
    TempDir dir;
    // The first line is valid by itself. It must be dropped along with the unclosed quote after
    // it, so DB_PATH stays unset and links.db is not created.
    dir.write(".env", "DB_PATH=links.db\nA=\"unclosed\n");
    Exit exit = runToExit(dir, {});
    EXPECT_EQ(exit.status, 1);
    EXPECT_EQ(exit.err, std::string(kNoEnvFile) +
                            "Failed to initialize app: failed to initialize database: "
                            "DB_PATH not set in environment\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "links.db"));
}

// References that would make gigabytes out of a few lines are a malformed file like any other.
TEST(Startup, DotEnvThatWouldGrowPastItsBoundsAppliesNothing) {
    std::string quadrupling = "A=xxxx\n";
    for (int i = 0; i < 15; ++i) quadrupling += "A=$A$A$A$A\n";  // 4 GiB from 172 bytes
    TempDir dir;
    dir.write(".env", "DB_PATH=links.db\n" + quadrupling);
    Exit exit = runToExit(dir, {});
    EXPECT_EQ(exit.status, 1);
    EXPECT_EQ(exit.err, std::string(kNoEnvFile) +
                            "Failed to initialize app: failed to initialize database: "
                            "DB_PATH not set in environment\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "links.db"));
}

TEST(Startup, VariableSetEmptyIsNotOverriddenByDotEnv) {
    TempDir dir;
    dir.write(".env", "DB_PATH=links.db\n");
    // A variable that is present but empty counts as set, so the file's links.db does not replace
    // it, and start-up then fails just as it does without DB_PATH. The file itself loads, which is
    // why kNoEnvFile is not expected.
    Exit exit = runToExit(dir, {{"DB_PATH", ""}});
    EXPECT_EQ(exit.status, 1);
    EXPECT_EQ(exit.err,
              "Failed to initialize app: failed to initialize database: "
              "DB_PATH not set in environment\n");
}

}  // namespace
}  // namespace quorvo::test
