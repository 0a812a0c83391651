// The metrics listener (QUORVO_METRICS_LISTEN) and the graceful stop on SIGTERM
// (QUORVO_DRAIN_SECONDS) of the built service, each absent when its setting is unset.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/service.h"

namespace quorvo::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Holds the two settings every test here needs and leaves QUORVO_METRICS_LISTEN and
// QUORVO_DRAIN_SECONDS unset. A test of either feature adds its key to the returned map; a test of
// its absence passes the map on unchanged.
std::map<std::string, std::string> baseEnv(const TempDir& dir, int port) {
    return {{"DB_PATH", dir.file("links.db")}, {"PORT", std::to_string(port)}};
}

// Asks for the connection to be closed, so the end of the answer is the end of the stream and no
// length has to be parsed.
std::string get(int port, const std::string& target) {
    return rawExchange(port, "GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
}

// The first blank line ends the head, and the 4 skips its "\r\n\r\n". A raw answer without one
// gives an empty string, so a comparison fails plainly instead of substr throwing.
std::string bodyOf(const std::string& raw) {
    size_t at = raw.find("\r\n\r\n");
    return at == std::string::npos ? "" : raw.substr(at + 4);
}

std::string shorten(int port, const std::string& url) {
    const std::string body = "url=" + url;
    return rawExchange(port,
                       "POST / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                       "Content-Type: application/x-www-form-urlencoded\r\n"
                       "Content-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body);
}

// The samples of a metrics text, by name with labels as written; every line is checked against
// the text format as it goes, and a failure names the line.
struct ParsedMetrics {
    // Keyed by the exact text of name and labels, so a lookup must give the labels in the order
    // the service writes them.
    std::map<std::string, double> samples;
    std::map<std::string, std::string> types;
    // Findings are gathered here rather than asserted at once, so one run shows every bad line. An
    // empty vector means the whole text passed.
    std::vector<std::string> problems;

    // A missing sample reads as 0, so a difference between two scrapes also works for a counter
    // that first appears in the second one. Since absent and zero look alike here, presence is
    // tested through `types` instead.
    double at(const std::string& key) const {
        auto it = samples.find(key);
        return it == samples.end() ? 0 : it->second;
    }
};

// Takes the text line by line, in order, because a TYPE line has to come before the samples of its
// family. A line that is neither HELP, TYPE nor a sample, even a blank one, becomes a problem.
ParsedMetrics parseMetrics(const std::string& text) {
    static const std::regex kHelp(R"(^# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) .*$)");
    static const std::regex kType(
        R"(^# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram)$)");
    // Group 1 is the name, group 2 the whole label set with its braces, group 3 the value. A label
    // value may hold a quote, backslash or newline only in escaped form. Nothing may follow the
    // value, so a sample with a timestamp is reported.
    static const std::regex kSample(
        R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*"(?:,[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*")*\})? (\S+)$)");
    ParsedMetrics parsed;
    std::set<std::string> helped;
    std::istringstream lines(text);
    std::string line;
    // The emptiness test comes first because back() on an empty string is undefined.
    if (text.empty() || text.back() != '\n')
        parsed.problems.push_back("the text does not end a line");
    while (std::getline(lines, line)) {
        std::smatch m;
        if (std::regex_match(line, m, kHelp)) {
            if (!helped.insert(m[1]).second) parsed.problems.push_back("HELP twice: " + line);
        } else if (std::regex_match(line, m, kType)) {
            if (!parsed.types.emplace(m[1], m[2]).second)
                parsed.problems.push_back("TYPE twice: " + line);
        } else if (std::regex_match(line, m, kSample)) {
            std::string name = m[1];
            std::string family = name;
            // Histogram samples carry a suffix that their TYPE line lacks:
            // quorvo_store_wait_seconds_count belongs to quorvo_store_wait_seconds. The suffix is
            // cut only if the shorter name has a TYPE, so a plain counter that happens to end in
            // "_count" keeps its own name as family.
            for (const char* suffix : {"_bucket", "_sum", "_count"}) {
                if (name.ends_with(suffix) &&
                    parsed.types.count(name.substr(0, name.size() - std::strlen(suffix))))
                    family = name.substr(0, name.size() - std::strlen(suffix));
            }
            if (!parsed.types.count(family)) parsed.problems.push_back("no TYPE before: " + line);
            const std::string value = m[3];
            char* end = nullptr;
            const double number = std::strtod(value.c_str(), &end);
            // strtod stops at the first character it cannot use, so "12x" leaves `end` on the x
            // and is reported. The three special values are let through by their spelling.
            if (value != "+Inf" && value != "-Inf" && value != "NaN" && *end != '\0')
                parsed.problems.push_back("not a number: " + line);
            // Group 2 is empty for a sample without labels, which is then keyed by its name alone.
            // On a duplicate, emplace keeps the first value.
            if (!parsed.samples.emplace(name + std::string(m[2]), number).second)
                parsed.problems.push_back("sample twice: " + line);
        } else {
            parsed.problems.push_back("not of the format: " + line);
        }
    }
    return parsed;
}

// The listening TCP sockets of process `pid`: the inodes of its socket descriptors found in the
// kernel's tables in the LISTEN state.
size_t listeningSockets(pid_t pid) {
    std::set<std::string> inodes;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds)) {
        // A descriptor can be closed between the listing and this read. The error code form lets
        // such an entry be skipped instead of throwing.
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && target.starts_with("socket:["))
            inodes.insert(target.substr(8, target.size() - 9));
    }
    size_t listening = 0;
    // These tables cover the whole network namespace, not one process, hence the match on inodes
    // below. IPv6 sockets, including those that also take IPv4, are listed in the second table.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            // The inode is the tenth field. The two queue sizes are joined by a colon and so read
            // as one field, as are the timer and its expiry.
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            // 0A is the kernel's hexadecimal code for LISTEN. Accepted connections are in other
            // states, so open clients do not raise the count.
            if (state == "0A" && inodes.count(inode)) ++listening;
        }
    }
    return listening;
}

// Whether a new connection to 127.0.0.1:port is refused.
bool connectionRefused(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Any failure of connect counts as a refusal, whatever errno says.
    const bool refused = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0;
    close(fd);
    return refused;
}

// ---------------------------------------------------------------------------
// Metrics

TEST(ServiceMetrics, MetricsTextParsesAndCountersMoveWithRequests) {
    TempDir dir;
    const int port = freePort();
    const int metricsPort = freePort();
    auto env = baseEnv(dir, port);
    env["QUORVO_METRICS_LISTEN"] = "127.0.0.1:" + std::to_string(metricsPort);
    Service service(dir, env);
    ASSERT_TRUE(service.waitUntilServing(port)) << service.process().err();

    const std::string created = shorten(port, "https://example.com/a");
    std::smatch name;
    // The match results point into the searched string, so the body needs a variable that outlives
    // `name`.
    const std::string createdBody = bodyOf(created);
    ASSERT_TRUE(std::regex_search(createdBody, name, std::regex(R"re("shortURL":"([^"]+)")re")))
        << created;
    const std::string link = "/" + name[1].str();

    // The baseline is scraped after the shortening and before the redirects. The POST is therefore
    // already counted in it, while the later requests show up as differences.
    std::string before = get(metricsPort, "/metrics");
    ASSERT_TRUE(before.starts_with("HTTP/1.1 200 OK\r\n")) << before;
    EXPECT_NE(before.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
              std::string::npos);
    ParsedMetrics first = parseMetrics(bodyOf(before));
    EXPECT_EQ(first.problems, std::vector<std::string>{});

    for (int i = 0; i < 3; ++i) EXPECT_TRUE(get(port, link).starts_with("HTTP/1.1 302 Found\r\n"));
    // Two path segments fit no route, so this request is counted under the label "not found"
    // rather than under its own path.
    EXPECT_TRUE(get(port, "/a/b").starts_with("HTTP/1.1 404 "));

    ParsedMetrics second = parseMetrics(bodyOf(get(metricsPort, "/metrics")));
    EXPECT_EQ(second.problems, std::vector<std::string>{});
    const std::string redirects = R"(quorvo_requests_total{route="GET /:shortURL",status="302"})";
    EXPECT_EQ(second.at(redirects) - first.at(redirects), 3);
    // An absolute value works here because the test sends a single POST in the life of this
    // process.
    EXPECT_EQ(second.at(R"(quorvo_requests_total{route="POST /",status="200"})"), 1);
    EXPECT_EQ(second.at(R"(quorvo_requests_total{route="not found",status="404"})") -
                  first.at(R"(quorvo_requests_total{route="not found",status="404"})"),
              1);
    const std::string count = R"(quorvo_request_duration_seconds_count{route="GET /:shortURL"})";
    EXPECT_EQ(second.at(count) - first.at(count), 3);
    // Histogram buckets are cumulative, so the +Inf bucket must equal the count.
    EXPECT_EQ(
        second.at(R"(quorvo_request_duration_seconds_bucket{route="GET /:shortURL",le="+Inf"})"),
        second.at(count));
    // Each of the three redirects may be a hit or a miss, so the test looks at the growth of the
    // sum, and only at its lower bound.
    EXPECT_GE(second.at("quorvo_lookup_memory_hits_total") +
                  second.at("quorvo_lookup_memory_misses_total") -
                  first.at("quorvo_lookup_memory_hits_total") -
                  first.at("quorvo_lookup_memory_misses_total"),
              3);
    EXPECT_GE(second.at("quorvo_store_wait_seconds_count"), 1);
    // The limit in force when QUORVO_MEMORY_BUDGET is not set: 256 MiB, or 268435456 bytes.
    EXPECT_EQ(second.at("quorvo_memory_budget_limit_bytes"), 256.0 * 1024 * 1024);
    EXPECT_GE(second.at("quorvo_blocking_pool_threads"), 1);
    // Looked up by TYPE line because at() would return 0 both for an idle metric and for a missing
    // one.
    for (const char* family :
         {"quorvo_requests_total", "quorvo_database_locked_total", "quorvo_open_connections",
          "quorvo_blocking_pool_queue_length", "quorvo_memory_budget_held_bytes"}) {
        EXPECT_TRUE(second.types.count(family)) << family;
    }

    // The metrics listener answers nothing else, and the public port's /metrics is a short link.
    EXPECT_TRUE(get(metricsPort, "/").starts_with("HTTP/1.1 404 Not Found\r\n"));
    std::string publicMetrics = get(port, "/metrics");
    EXPECT_TRUE(publicMetrics.starts_with("HTTP/1.1 404 Not Found\r\n")) << publicMetrics;
    EXPECT_EQ(bodyOf(publicMetrics), "Short URL not found");
    // One socket for the public port and one for the metrics.
    EXPECT_EQ(listeningSockets(service.process().pid()), 2u);
}

// The counterpart of the test above: the same path on the public port gives the same answer
// whether or not metrics are on.
TEST(ServiceMetrics, UnsetNothingListensButThePublicPort) {
    TempDir dir;
    const int port = freePort();
    Service service(dir, baseEnv(dir, port));
    ASSERT_TRUE(service.waitUntilServing(port)) << service.process().err();
    EXPECT_EQ(listeningSockets(service.process().pid()), 1u);
    EXPECT_EQ(bodyOf(get(port, "/metrics")), "Short URL not found");
}

TEST(ServiceMetrics, BadSettingsStopTheStartWithTheirLine) {
    TempDir dir;
    const int port = freePort();
    // A port taken by another listener.
    int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    // The port stays 0, so the kernel picks a free one, and getsockname reads it back for the
    // setting. The socket must stay open until the loop is done, or the first case would find the
    // address free.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    socklen_t size = sizeof address;
    getsockname(taken, reinterpret_cast<sockaddr*>(&address), &size);
    const std::string takenAt = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    struct Case {
        const char* name;
        std::string value;
        std::string line;
    };
    const Case cases[] = {
        {"QUORVO_METRICS_LISTEN", takenAt,
         "Failed to run app: listen tcp " + takenAt + ": bind: address already in use"},
        {"QUORVO_METRICS_LISTEN", "9464",
         "Failed to run app: listen tcp 9464: missing port in address"},
        {"QUORVO_DRAIN_SECONDS", "soon",
         "Failed to run app: QUORVO_DRAIN_SECONDS must be a whole number of seconds from 0 to "
         "3600, not \"soon\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + std::string("=") + c.value);
        auto env = baseEnv(dir, port);
        env[c.name] = c.value;
        Service service(dir, env);
        auto status = service.process().wait(seconds(20));
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 1);
        // The whole of stderr is compared, which also shows that "Server running" is not printed
        // before these failures.
        EXPECT_EQ(withoutTimestamps(service.process().err()),
                  "No .env file found\n" + c.line + "\n");
    }
    close(taken);
}

// ---------------------------------------------------------------------------
// The graceful stop

TEST(ServiceGracefulStop, ARequestInFlightFinishesAfterSigtermNewConnectionsAreRefusedAndItExits0) {
    TempDir dir;
    const int port = freePort();
    auto env = baseEnv(dir, port);
    // Far longer than the roughly one second the lock is held, so the drain ends because the
    // request finished and not because its time ran out.
    env["QUORVO_DRAIN_SECONDS"] = "20";
    Service service(dir, env);
    ASSERT_TRUE(service.waitUntilServing(port)) << service.process().err();

    // Another connection holds the database, so the shortening below waits for it.
    sqlite3* locker = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("links.db").c_str(), &locker), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(locker, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::string answer;
    std::thread inFlight([&] { answer = shorten(port, "https://example.com/in-flight"); });
    // Gives the request time to be accepted and to block on the database. Sent after the signal,
    // it could meet a closed listener.
    std::this_thread::sleep_for(milliseconds(300));

    kill(service.process().pid(), SIGTERM);
    EXPECT_TRUE(service.process().waitForErr("SIGTERM: draining for up to 20 s\n", seconds(5)));
    bool refused = false;
    // Polls for about 2 s (100 tries, 20 ms apart), since the log line and the closing of the
    // listener need not coincide.
    for (int i = 0; i < 100 && !refused; ++i) {
        refused = connectionRefused(port);
        if (!refused) std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_TRUE(refused);

    // Keeps the request blocked for a while after the listener is gone, so a service that exited
    // at that point would lose the answer.
    std::this_thread::sleep_for(milliseconds(700));
    ASSERT_EQ(sqlite3_exec(locker, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(locker);
    // `answer` is written by the thread, so it may be read only after the join.
    inFlight.join();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"shortURL\":"), std::string::npos) << answer;

    auto status = service.process().wait(seconds(20));
    ASSERT_TRUE(status) << "the service did not stop";
    EXPECT_EQ(*status, 0);
    // Read from the file after the process has ended: the one row shows that the link answered
    // with 200 was really stored.
    Process rows(
        {"/usr/bin/sqlite3", {dir.file("links.db"), "SELECT original_url FROM links"}, {}, ""});
    rows.wait(seconds(10));
    EXPECT_EQ(rows.out(), "https://example.com/in-flight\n");
}

// A readiness probe whose request is under way when SIGTERM comes (its head read, its body not yet
// whole) is answered 503 "draining", and its connection closed after it.
TEST(ServiceGracefulStop, ReadinessUnderWayAnswers503Draining) {
    TempDir dir;
    const int port = freePort();
    auto env = baseEnv(dir, port);
    env["QUORVO_DRAIN_SECONDS"] = "20";
    Service service(dir, env);
    ASSERT_TRUE(service.waitUntilServing(port)) << service.process().err();
    EXPECT_EQ(bodyOf(get(port, "/-/ready")), "ready");

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // The head promises 4 body bytes but only "ab" follows, which keeps the request open. It does
    // not ask for the connection to be closed, so under HTTP/1.1 a close in the answer is the
    // service's own decision.
    const std::string head = "GET /-/ready HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nab";
    ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    std::this_thread::sleep_for(milliseconds(200));

    kill(service.process().pid(), SIGTERM);
    EXPECT_TRUE(service.process().waitForErr("SIGTERM: draining for up to 20 s\n", seconds(5)));
    // The body is completed only after the drain line has been seen, so the answer is made while
    // draining.
    ASSERT_EQ(send(fd, "cd", 2, MSG_NOSIGNAL), 2);
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    char buffer[4096];
    // Reads until the service closes. If it kept the connection open, the 10 s receive timeout
    // would make recv return -1 and end the loop.
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
    close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    EXPECT_EQ(bodyOf(answer), "draining");

    auto status = service.process().wait(seconds(20));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
}

TEST(ServiceGracefulStop, UnsetSigtermEndsTheProcessBySignal) {
    TempDir dir;
    const int port = freePort();
    Service service(dir, baseEnv(dir, port));
    ASSERT_TRUE(service.waitUntilServing(port)) << service.process().err();
    kill(service.process().pid(), SIGTERM);
    auto status = service.process().wait(seconds(10));
    ASSERT_TRUE(status);
    // A death by signal is reported as 128 plus the signal number, as shells do: 143 for SIGTERM.
    // A graceful stop would give 0.
    EXPECT_EQ(*status, 128 + SIGTERM);
}

}  // namespace
}  // namespace quorvo::test
