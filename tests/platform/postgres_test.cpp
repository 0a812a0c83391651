#include "platform/postgres.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace quorvo {
namespace {

using namespace std::literals;
using Rows = std::vector<PostgresConnection::Row>;

// The URL of the test server, or the empty text when there is none.
std::string serverUrl() {
    const char* url = std::getenv("QUORVO_TEST_POSTGRES");
    return url ? url : "";
}

#define SKIP_WITHOUT_SERVER()                                                   \
    if (serverUrl().empty()) GTEST_SKIP() << "QUORVO_TEST_POSTGRES is not set"; \
    static_assert(true)

// The URL with its password replaced.
std::string withPassword(const std::string& url, const std::string& password) {
    std::size_t user = url.find("://") + 3;
    std::size_t colon = url.find(':', user);
    std::size_t at = url.find('@', user);
    return url.substr(0, colon + 1) + password + url.substr(at);
}

// The socket directory the URL's "host" parameter names.
std::string socketDir(const std::string& url) {
    std::size_t host = url.find("host=") + 5;
    return url.substr(host, url.find('&', host) - host);
}

PostgresConnection connect(const std::string& url) {
    auto connection = PostgresConnection::open(url);
    if (!connection) throw std::runtime_error(connection.error().text);
    return std::move(*connection);
}

// The one value a query gives, or the failure text.
std::string scalar(PostgresConnection& connection, std::string_view sql) {
    auto rows = connection.query(sql);
    if (!rows) return "failure: " + rows.error().text;
    if (rows->size() != 1 || rows->front().size() != 1) return "not one value";
    return rows->front().front();
}

// Ends the session of a server process through another connection, and waits until it has gone.
void terminate(int pid) {
    PostgresConnection admin = connect(serverUrl());
    ASSERT_EQ(scalar(admin, "SELECT pg_terminate_backend(" + std::to_string(pid) + ", 10000)"),
              "t");
}

constexpr PostgresStatement kInsert{"test_insert", "INSERT INTO t (v) VALUES ($1)", 1};
constexpr PostgresStatement kSelect{"test_select", "SELECT v FROM t ORDER BY n", 0};
constexpr PostgresStatement kEcho{"test_echo", "SELECT $1::bytea AS v, $2::bytea AS w", 2};
constexpr PostgresStatement kNumber{"test_number", "SELECT 1 AS n", 0};
constexpr PostgresStatement kNull{"test_null", "SELECT NULL::bytea AS v", 0};

// ---------------------------------------------------------------------------------------------
// Failure texts

TEST(PostgresText, OneLineTrimsTheEndAndFoldsLineBreaks) {
    struct Case {
        std::string_view text;
        std::string_view want;
    };
    const Case kCases[] = {
        {"a\n", "a"},
        {"a\n\tb\n", "a b"},
        {"a\r\n\t\tb  \n", "a b"},
        {"one\ntwo\nthree", "one two three"},
        {"FATAL:  no\nDETAIL:  x", "FATAL:  no DETAIL:  x"},
        {"", ""},
        {" \n\t", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(detail::oneLine(c.text), c.want);
    }
}

TEST(PostgresText, UrlSecretsAreThePasswordHoweverWritten) {
    using Secrets = std::vector<std::string>;
    struct Case {
        std::string_view url;
        Secrets want;
    };
    const Case kCases[] = {
        {"postgresql://quorvo:quorvo-test-password@/quorvo?host=/tmp/x", {"quorvo-test-password"}},
        {"postgres://u:p%40ss@h/db", {"p%40ss", "p@ss"}},
        {"postgresql://u@h/db", {}},
        {"postgresql://u:@h/db", {}},
        {"postgresql://h/db", {}},
        {"postgresql://u:p@ss@h/db", {"p", "p@ss", "ss"}},
        {"postgresql://u:pa/ss@h/db", {"pa/ss", "pa", "ss"}},
        {"postgresql://u:se%zzcret@/db", {"se%zzcret"}},
        {"postgresql://u@h/db?password=se%20cret&sslmode=disable", {"se%20cret", "se cret"}},
        {"postgresql://u@h/db?pass%77ord=x1", {"x1"}},
        {"postgresql://u@h/db?password=a=b", {"a=b"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.url));
        EXPECT_EQ(detail::urlSecrets(c.url), c.want);
    }
}

TEST(PostgresText, MaskSecretsCoversEveryOccurrence) {
    using Secrets = std::vector<std::string>;
    struct Case {
        std::string_view text;
        Secrets secrets;
        std::string_view want;
    };
    const Case kCases[] = {
        {"nothing here", {}, "nothing here"},
        {"nothing here", {"secret"}, "nothing here"},
        {"a secret b", {"secret"}, "a xxxxx b"},
        {"secret, secret", {"secret"}, "xxxxx, xxxxx"},
        {"secretsecret", {"secret"}, "xxxxx"},
        {"\"p@ss\" and \"ss@host\"", {"p", "p@ss", "ss"}, "\"xxxxx\" and \"xxxxx@host\""},
        {"xx", {"x"}, "xxxxx"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(detail::maskSecrets(c.text, c.secrets), c.want);
    }
}

// ---------------------------------------------------------------------------------------------
// Opening

TEST(PostgresConnection, MalformedUrlFailsWithLibpqTextAndThePasswordMasked) {
    struct Case {
        std::string_view url;
        std::string_view want;
    };
    const Case kCases[] = {
        {"postgresql://quorvo:se%zzcret@/quorvo?host=/nonexistent",
         "invalid percent-encoded token: \"xxxxx\""},
        {"postgresql://quorvo:pa/ss@host/db",
         "invalid integer value \"xxxxx\" for connection "
         "option \"port\""},
        {"postgresql://q:hidden@[::1/db",
         "end of string reached when looking for matching \"]\" in IPv6 host address in URI: "
         "\"postgresql://q:xxxxx@[::1/db\""},
        {"postgresql://quorvo@/quorvo?host=/nonexistent&password=a=b&x",
         "extra key/value separator \"=\" in URI query parameter: \"password\""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.url));
        auto connection = PostgresConnection::open(c.url);
        ASSERT_FALSE(connection);
        EXPECT_EQ(connection.error().text, c.want);
    }
}

TEST(PostgresConnection, UrlHoldingANulByteIsRefused) {
    auto connection = PostgresConnection::open("postgresql://u:pw@/db\0?host=/tmp"sv);
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().text, "database URL holds a NUL byte");
}

TEST(PostgresConnection, NoServerAtTheSocketFailsOnOneLine) {
    test::TempDir dir;
    const std::string url =
        "postgresql://quorvo:pw-never-shown@/quorvo?host=" + dir.path().string();
    auto connection = PostgresConnection::open(url);
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().text,
              "connection to server on socket \"" + dir.path().string() +
                  "/.s.PGSQL.5432\" failed: No such file or directory Is the server running "
                  "locally and accepting connections on that socket?");
}

TEST(PostgresConnection, WrongPasswordFailsWithTheServerText) {
    SKIP_WITHOUT_SERVER();
    auto connection = PostgresConnection::open(withPassword(serverUrl(), "quorvo-wrong"));
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().text, "connection to server on socket \"" +
                                           socketDir(serverUrl()) +
                                           "/.s.PGSQL.5432\" failed: FATAL:  password "
                                           "authentication failed for user \"quorvo\"");
}

TEST(PostgresConnection, ConnectTimeoutIsTenSecondsUnlessTheUrlSetsOne) {
    SKIP_WITHOUT_SERVER();
    PostgresConnection plain = connect(serverUrl());
    EXPECT_EQ(plain.setting("connect_timeout"), "10");
    PostgresConnection own = connect(serverUrl() + "&connect_timeout=3");
    EXPECT_EQ(own.setting("connect_timeout"), "3");
    EXPECT_EQ(own.setting("no_such_parameter"), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Statements

class PostgresStatements : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_SERVER();
        connection_.emplace(connect(serverUrl()));
        ASSERT_TRUE(connection_->exec(
            "CREATE TEMP TABLE t (n serial, v bytea NOT NULL, CONSTRAINT t_v_key UNIQUE (v))"));
    }

    std::optional<PostgresConnection> connection_;
};

TEST_F(PostgresStatements, ParametersAndColumnsRoundTripByteForByte) {
    const std::string values[] = {"plain", ""s, "nul\0inside"s, "\xff\xfe invalid UTF-8"s, "\0"s};
    for (const std::string& value : values) {
        auto inserted = connection_->run(kInsert, {value});
        ASSERT_TRUE(inserted) << inserted.error().text;
        EXPECT_EQ(*inserted, Rows{});
    }
    auto rows = connection_->run(kSelect, {});
    ASSERT_TRUE(rows) << rows.error().text;
    EXPECT_EQ(*rows, (Rows{{values[0]}, {values[1]}, {values[2]}, {values[3]}, {values[4]}}));

    // The empty view, whose data() is null, binds the empty value, as NOT NULL shows.
    auto empty = connection_->run(kEcho, {std::string_view(), ""sv});
    ASSERT_TRUE(empty) << empty.error().text;
    EXPECT_EQ(*empty, (Rows{{"", ""}}));
    EXPECT_EQ(scalar(*connection_, "SELECT count(*) FROM t WHERE v = ''"), "1");
}

TEST_F(PostgresStatements, RunGivesAtMostMaxRows) {
    ASSERT_TRUE(connection_->run(kInsert, {"a"}));
    ASSERT_TRUE(connection_->run(kInsert, {"b"}));
    auto rows = connection_->run(kSelect, {}, 1);
    ASSERT_TRUE(rows) << rows.error().text;
    EXPECT_EQ(*rows, (Rows{{"a"}}));
}

TEST_F(PostgresStatements, UniqueViolationGivesThePrimaryMessageAndItsFields) {
    ASSERT_TRUE(connection_->run(kInsert, {"a"}));
    auto again = connection_->run(kInsert, {"a"});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, "duplicate key value violates unique constraint \"t_v_key\"");
    EXPECT_EQ(connection_->lastError().sqlState, "23505");
    EXPECT_EQ(connection_->lastError().constraint, "t_v_key");
    EXPECT_EQ(connection_->lastError().detail, "Key (v)=(\\x61) already exists.");
    EXPECT_FALSE(connection_->broken());

    ASSERT_TRUE(connection_->run(kInsert, {"b"}));
    EXPECT_EQ(connection_->lastError().sqlState, "");  // only the last statement's
}

TEST_F(PostgresStatements, FailuresGiveTheServerMessageWithoutItsPrefix) {
    constexpr PostgresStatement kMissing{"test_missing", "SELECT v FROM missing", 0};
    auto prepared = connection_->run(kMissing, {});
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().text, "relation \"missing\" does not exist");
    EXPECT_EQ(connection_->lastError().sqlState, "42P01");

    auto executed = connection_->exec("SELECT * FROM missing");
    ASSERT_FALSE(executed);
    EXPECT_EQ(executed.error().text, "relation \"missing\" does not exist");

    auto divided = connection_->query("SELECT 1/0");
    ASSERT_FALSE(divided);
    EXPECT_EQ(divided.error().text, "division by zero");
    EXPECT_EQ(connection_->lastError().sqlState, "22012");
    EXPECT_EQ(connection_->lastError().constraint, "");
}

TEST_F(PostgresStatements, RunChecksItsParametersAndColumns) {
    auto extra = connection_->run(kInsert, {"a", "b"});
    ASSERT_FALSE(extra);
    EXPECT_EQ(extra.error().text, "statement test_insert takes 1 parameters, not 2");

    auto number = connection_->run(kNumber, {});
    ASSERT_FALSE(number);
    EXPECT_EQ(number.error().text, "column n is not of type bytea");

    auto null = connection_->run(kNull, {});
    ASSERT_FALSE(null);
    EXPECT_EQ(null.error().text, "column v holds NULL");
}

TEST_F(PostgresStatements, QueryGivesTextColumns) {
    auto rows = connection_->query("SELECT 1, 'two', '\\x6869'::bytea");
    ASSERT_TRUE(rows) << rows.error().text;
    EXPECT_EQ(*rows, (Rows{{"1", "two", "\\x6869"}}));
    auto null = connection_->query("SELECT NULL AS nothing");
    ASSERT_FALSE(null);
    EXPECT_EQ(null.error().text, "column nothing holds NULL");
}

TEST_F(PostgresStatements, NoticesAndWarningsAreNeverPrinted) {
    testing::internal::CaptureStderr();
    auto again = connection_->exec("CREATE TEMP TABLE IF NOT EXISTS t (v bytea)");
    auto warned = connection_->exec("DO $$ BEGIN RAISE WARNING 'careful'; END $$");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(again);
    EXPECT_TRUE(warned);
}

TEST_F(PostgresStatements, StatementTheServerForgotIsPreparedAgain) {
    ASSERT_TRUE(connection_->run(kInsert, {"a"}));
    ASSERT_TRUE(connection_->exec("DEALLOCATE ALL"));
    auto inserted = connection_->run(kInsert, {"b"});
    ASSERT_TRUE(inserted) << inserted.error().text;
    EXPECT_EQ(scalar(*connection_, "SELECT count(*) FROM t"), "2");
}

TEST(PostgresConnection, UnnamedStatementsPrepareNothingOnTheServer) {
    SKIP_WITHOUT_SERVER();
    auto opened = PostgresConnection::open(serverUrl(), PostgresOptions{.unnamedStatements = true});
    ASSERT_TRUE(opened) << opened.error().text;
    PostgresConnection& connection = *opened;
    ASSERT_TRUE(connection.exec("CREATE TEMP TABLE t (n serial, v bytea NOT NULL UNIQUE)"));
    ASSERT_TRUE(connection.run(kInsert, {"a"}));
    ASSERT_TRUE(connection.run(kInsert, {std::string_view("\0b", 2)}));
    auto again = connection.run(kInsert, {"a"});
    ASSERT_FALSE(again);
    EXPECT_EQ(connection.lastError().sqlState, "23505");
    auto rows = connection.run(kSelect, {});
    ASSERT_TRUE(rows) << rows.error().text;
    EXPECT_EQ(*rows, (std::vector<PostgresConnection::Row>{{"a"}, {std::string("\0b", 2)}}));
    EXPECT_EQ(scalar(connection, "SELECT count(*) FROM pg_prepared_statements"), "0");
}

// ---------------------------------------------------------------------------------------------
// Deadlines

TEST(PostgresConnection, StatementPastItsDeadlineIsCancelledAndTheConnectionGivenUp) {
    SKIP_WITHOUT_SERVER();
    PostgresConnection connection = connect(serverUrl());
    const int pid = connection.backendPid();
    auto slept = connection.query("SELECT pg_sleep(30)", PostgresDeadline::after(200ms));
    ASSERT_FALSE(slept);
    EXPECT_EQ(slept.error().text, "database did not answer within 200 ms");
    EXPECT_TRUE(connection.timedOut());
    EXPECT_TRUE(connection.broken());
    EXPECT_FALSE(connection.alive());

    // The cancel request reaches the server: the session stops sleeping long before 30 s.
    PostgresConnection watcher = connect(serverUrl());
    const std::string busy =
        "SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(pid) +
        " AND state = 'active'";
    std::string active = scalar(watcher, busy);
    for (int i = 0; i < 500 && active != "0"; ++i) {
        std::this_thread::sleep_for(10ms);
        active = scalar(watcher, busy);
    }
    EXPECT_EQ(active, "0");
}

TEST(PostgresConnection, StatementWithinItsDeadlineAnswersAsWithout) {
    SKIP_WITHOUT_SERVER();
    PostgresConnection connection = connect(serverUrl());
    auto rows = connection.run(kEcho, {"a", "b"}, 1, PostgresDeadline::after(5000ms));
    ASSERT_TRUE(rows) << rows.error().text;
    EXPECT_EQ(*rows, (std::vector<PostgresConnection::Row>{{"a", "b"}}));
    EXPECT_FALSE(connection.timedOut());
    auto failed = connection.query("SELECT 1/0", PostgresDeadline::after(5000ms));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "division by zero");
    EXPECT_FALSE(connection.broken());
}

TEST(PostgresConnection, ConnectingPastTheDeadlineFailsWithItsText) {
    // A listener that never answers: the connection is made, the server's greeting never comes.
    test::TempDir dir;
    const std::string socketPath = dir.file(".s.PGSQL.5432");
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);

    auto opened = PostgresConnection::open("postgresql://u:pw@/db?host=" + dir.path().string(), {},
                                           PostgresDeadline::after(300ms));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text, "database did not answer within 300 ms");
    auto own = PostgresConnection::open(
        "postgresql://u:pw@/db?connect_timeout=2&host=" + dir.path().string(), {},
        PostgresDeadline::after(60s));
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error().text, "timeout expired");
    ::close(listener);
}

// ---------------------------------------------------------------------------------------------
// Lost connections

TEST(PostgresConnection, EndedSessionIsNeitherAliveNorUsable) {
    SKIP_WITHOUT_SERVER();
    PostgresConnection connection = connect(serverUrl());
    PostgresConnection other = connect(serverUrl());
    EXPECT_TRUE(connection.alive());
    EXPECT_FALSE(connection.broken());

    terminate(connection.backendPid());
    EXPECT_FALSE(connection.alive());
    EXPECT_TRUE(connection.broken());
    EXPECT_TRUE(other.alive());  // only that session ended
}

TEST(PostgresConnection, StatementOnAnEndedSessionFailsAndMarksItBroken) {
    SKIP_WITHOUT_SERVER();
    PostgresConnection connection = connect(serverUrl());
    terminate(connection.backendPid());
    auto ran = connection.run(kEcho, {"a", "b"});
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().text, "terminating connection due to administrator command");
    EXPECT_TRUE(connection.broken());
}

TEST(PostgresConnection, OpenTransactionIsNotAlive) {
    SKIP_WITHOUT_SERVER();
    PostgresConnection connection = connect(serverUrl());
    ASSERT_TRUE(connection.exec("BEGIN"));
    EXPECT_FALSE(connection.alive());
    EXPECT_FALSE(connection.broken());
}

// ---------------------------------------------------------------------------------------------
// The pool

TEST(PostgresPool, MakingThePoolOpensNothing) {
    PostgresPool pool("postgresql://u:pw@/db?host=/nonexistent");
    EXPECT_EQ(pool.state().open, 0u);
}

TEST(PostgresPool, IdleConnectionIsReused) {
    SKIP_WITHOUT_SERVER();
    PostgresPool pool(serverUrl());
    int pid = 0;
    {
        auto lease = pool.acquire();
        ASSERT_TRUE(lease) << lease.error().text;
        pid = (*lease)->backendPid();
        EXPECT_EQ(pool.state().open, 1u);
        EXPECT_EQ(pool.state().idle, 0u);
    }
    EXPECT_EQ(pool.state().idle, 1u);
    auto again = pool.acquire();
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ((*again)->backendPid(), pid);
    EXPECT_EQ(pool.state().open, 1u);
}

TEST(PostgresPool, AtMostSixteenAreOpenAndTheNextCallerFailsAfterTheWait) {
    SKIP_WITHOUT_SERVER();
    PostgresPool pool(serverUrl(), 50ms);
    std::vector<PostgresPool::Lease> leases;
    for (std::size_t i = 0; i < PostgresPool::kMaxConnections; ++i) {
        auto lease = pool.acquire();
        ASSERT_TRUE(lease) << lease.error().text;
        leases.push_back(std::move(*lease));
    }
    auto extra = pool.acquire();
    ASSERT_FALSE(extra);
    EXPECT_EQ(extra.error().text, "no free database connection within 50 ms");
    auto fresh = pool.acquireFresh();
    ASSERT_FALSE(fresh);
    EXPECT_EQ(fresh.error().text, "no free database connection within 50 ms");
    EXPECT_EQ(pool.state().open, 16u);
}

TEST(PostgresPool, WaitingCallerGetsTheConnectionGivenBack) {
    SKIP_WITHOUT_SERVER();
    PostgresPool pool(serverUrl());
    std::vector<PostgresPool::Lease> leases;
    for (std::size_t i = 0; i < PostgresPool::kMaxConnections; ++i) {
        auto lease = pool.acquire();
        ASSERT_TRUE(lease) << lease.error().text;
        leases.push_back(std::move(*lease));
    }
    const int pid = leases.back()->backendPid();
    int got = 0;
    std::thread waiter([&] {
        auto lease = pool.acquire();
        if (lease) got = (*lease)->backendPid();
    });
    leases.pop_back();
    waiter.join();
    EXPECT_EQ(got, pid);
    EXPECT_EQ(pool.state().open, 16u);
}

TEST(PostgresPool, BrokenConnectionIsClosedNotKept) {
    SKIP_WITHOUT_SERVER();
    PostgresPool pool(serverUrl());
    {
        auto lease = pool.acquire();
        ASSERT_TRUE(lease) << lease.error().text;
        terminate((*lease)->backendPid());
        EXPECT_FALSE((*lease)->run(kEcho, {"a", "b"}));
    }
    EXPECT_EQ(pool.state().open, 0u);
    EXPECT_EQ(pool.state().idle, 0u);
}

TEST(PostgresPool, DeadIdleConnectionIsReplacedOnAcquire) {
    SKIP_WITHOUT_SERVER();
    PostgresPool pool(serverUrl());
    int pid = 0;
    {
        auto lease = pool.acquire();
        ASSERT_TRUE(lease) << lease.error().text;
        pid = (*lease)->backendPid();
    }
    terminate(pid);
    auto lease = pool.acquire();
    ASSERT_TRUE(lease) << lease.error().text;
    EXPECT_NE((*lease)->backendPid(), pid);
    auto ran = (*lease)->run(kEcho, {"a", "b"});
    ASSERT_TRUE(ran) << ran.error().text;
    EXPECT_EQ(pool.state().open, 1u);
}

TEST(PostgresPool, AcquireFreshOpensANewConnectionMakingRoomIfNeeded) {
    SKIP_WITHOUT_SERVER();
    PostgresPool pool(serverUrl(), 50ms);
    int idlePid = 0;
    {
        auto lease = pool.acquire();
        ASSERT_TRUE(lease) << lease.error().text;
        idlePid = (*lease)->backendPid();
    }
    {
        auto fresh = pool.acquireFresh();
        ASSERT_TRUE(fresh) << fresh.error().text;
        EXPECT_NE((*fresh)->backendPid(), idlePid);
        EXPECT_EQ(pool.state().open, 2u);  // room enough: the idle one stays
    }

    std::vector<PostgresPool::Lease> leases;
    for (std::size_t i = 0; i < PostgresPool::kMaxConnections; ++i) {
        auto lease = pool.acquire();
        ASSERT_TRUE(lease) << lease.error().text;
        leases.push_back(std::move(*lease));
    }
    leases.pop_back();  // every place taken, one of them by an idle connection
    ASSERT_EQ(pool.state().open, 16u);
    ASSERT_EQ(pool.state().idle, 1u);
    auto fresh = pool.acquireFresh();
    ASSERT_TRUE(fresh) << fresh.error().text;
    EXPECT_EQ(pool.state().open, 16u);
    EXPECT_EQ(pool.state().idle, 0u);
}

TEST(PostgresPool, FailedOpenGivesItsPlaceBack) {
    test::TempDir dir;
    PostgresPool pool("postgresql://quorvo:pw@/quorvo?host=" + dir.path().string(), 50ms);
    for (std::size_t i = 0; i < 2 * PostgresPool::kMaxConnections; ++i) {
        auto lease = pool.acquire();
        ASSERT_FALSE(lease);
        EXPECT_TRUE(lease.error().text.starts_with("connection to server on socket"))
            << lease.error().text;
    }
    EXPECT_EQ(pool.state().open, 0u);
}

// ---------------------------------------------------------------------------------------------
// The pool on an event loop

// Takes `count` connections on the caller's loop into `leases`; failures into `failures`.
OnLoop<void> takeOnLoop(PostgresPool& pool, std::size_t count,
                        std::vector<PostgresPool::LoopLease>& leases,
                        std::vector<std::string>& failures) {
    for (std::size_t i = 0; i < count; ++i) {
        auto lease = co_await pool.acquireOnLoop();
        if (!lease) {
            failures.push_back(lease.error().text);
            continue;
        }
        leases.push_back(std::move(*lease));
    }
}

// Holds a lease a moment on the loop, letting the loop run on, then gives it back.
OnLoop<void> holdAMoment([[maybe_unused]] PostgresPool::LoopLease lease) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(1ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// Takes one connection on the loop and notes its server process.
OnLoop<void> waitForOne(PostgresPool& pool, int& pid, std::string& failure) {
    auto lease = co_await pool.acquireOnLoop();
    if (!lease) {
        failure = lease.error().text;
        co_return;
    }
    pid = (*lease)->backendPid();
}

TEST(PostgresPoolConcurrency, LoopConnectionsCountAgainstTheBoundAndIdleOnesMakeRoom) {
    SKIP_WITHOUT_SERVER();
    PostgresPool pool(serverUrl(), 200ms, {}, PostgresPool::kMaxConnections);
    boost::asio::io_context loop{1};
    std::vector<PostgresPool::LoopLease> leases;
    std::vector<std::string> failures;
    boost::asio::co_spawn(loop, takeOnLoop(pool, PostgresPool::kMaxConnections, leases, failures),
                          boost::asio::detached);
    loop.run();
    ASSERT_EQ(failures, std::vector<std::string>{});
    EXPECT_EQ(pool.state().open, 16u);
    auto blocked = pool.acquire();
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().text, "no free database connection within 200 ms");

    // Given back, they are idle on the loop, which closes one when a blocking caller needs room.
    leases.clear();
    EXPECT_EQ(pool.state().open, 16u);
    auto work = boost::asio::make_work_guard(loop);
    loop.restart();
    std::thread running([&] { loop.run(); });
    auto made = pool.acquire();
    work.reset();
    running.join();
    ASSERT_TRUE(made) << made.error().text;
    EXPECT_LE(pool.state().open, 16u);
}

TEST(PostgresPool, LoopCallerPastItsShareGetsTheConnectionGivenBack) {
    SKIP_WITHOUT_SERVER();
    PostgresPool pool(serverUrl(), PostgresPool::kMaxWait, {}, 2);
    boost::asio::io_context loop{1};
    std::vector<PostgresPool::LoopLease> leases;
    std::vector<std::string> failures;
    boost::asio::co_spawn(loop, takeOnLoop(pool, 2, leases, failures), boost::asio::detached);
    loop.run();
    ASSERT_EQ(failures, std::vector<std::string>{});
    const int given = leases.back()->backendPid();

    int got = 0;
    std::string failure;
    boost::asio::co_spawn(loop, waitForOne(pool, got, failure), boost::asio::detached);
    boost::asio::co_spawn(loop, holdAMoment(std::move(leases.back())), boost::asio::detached);
    loop.restart();
    loop.run();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(got, given);
    EXPECT_EQ(pool.state().open, 2u);
}

// ---------------------------------------------------------------------------------------------
// Pipelines

// A read that fails with "division by zero" for the empty parameter, and gives it back otherwise.
constexpr PostgresStatement kDivide{"test_divide",
                                    "SELECT $1::bytea AS v WHERE 1 / length($1::bytea) > 0", 1};
// The parameter and the id of the transaction that read it.
constexpr PostgresStatement kEchoWithTransaction{
    "test_echo_transaction", "SELECT $1::bytea AS v, convert_to(txid_current()::text, 'UTF8') AS w",
    1};
constexpr PostgresStatement kSleep{"test_sleep", "SELECT $1::bytea AS v FROM pg_sleep(30)", 1};

using Outcomes = std::vector<std::optional<Result<Rows>>>;

// A connection of a loop of its own, on which each test runs its pipelines.
class PostgresPipeline : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        SKIP_WITHOUT_SERVER();
        connection_ = run(PostgresConnection::openOnLoop(
            serverUrl(), PostgresOptions{.unnamedStatements = GetParam()}));
        ASSERT_TRUE(connection_) << connection_->error().text;
    }

    template <class T>
    static OnLoop<void> keep(OnLoop<T> task, std::optional<T>& done) {
        done.emplace(co_await std::move(task));
    }

    // Runs the task on the loop until it is done.
    template <class T>
    T run(OnLoop<T> task) {
        std::optional<T> done;
        boost::asio::co_spawn(loop_, keep(std::move(task), done), boost::asio::detached);
        loop_.restart();
        loop_.run();
        return std::move(*done);
    }

    Outcomes runAll(std::span<const PostgresConnection::Run> runs, PostgresDeadline deadline = {}) {
        return run((**connection_).runAllOnLoop(runs, deadline));
    }

    PostgresConnection& connection() { return **connection_; }

    boost::asio::io_context loop_{1};
    std::optional<Result<PostgresConnection>> connection_;
};

// What an outcome shows: its rows, its failure text, or that it had none.
std::string shown(const std::optional<Result<Rows>>& outcome) {
    if (!outcome) return "no outcome";
    if (!*outcome) return "failure: " + (*outcome).error().text;
    std::string text;
    for (const auto& row : **outcome) {
        for (const auto& column : row) text += "[" + column + "]";
    }
    return text;
}

TEST_P(PostgresPipeline, EachRunGetsItsOwnRowsInItsOrder) {
    const std::string_view a[] = {"a", "b"}, b[] = {"", std::string_view("\0z", 2)},
                           c[] = {"c", "d"};
    const PostgresConnection::Run runs[] = {
        {&kEcho, a}, {&kEcho, b}, {&kNumber, {}}, {&kEcho, c, 0}};
    Outcomes outcomes = runAll(runs);
    ASSERT_EQ(outcomes.size(), 4u);
    EXPECT_EQ(shown(outcomes[0]), "[a][b]");
    EXPECT_EQ(shown(outcomes[1]), "[][" + std::string("\0z", 2) + "]");
    EXPECT_EQ(shown(outcomes[2]), "failure: column n is not of type bytea");
    EXPECT_EQ(shown(outcomes[3]), "");
    EXPECT_FALSE(connection().broken());
    // The connection is out of pipeline mode again: an ordinary statement runs on it.
    EXPECT_EQ(scalar(connection(), "SELECT 2"), "2");
}

TEST_P(PostgresPipeline, FailingRunFailsOnlyItselfAndTheRunsAfterItAreAnswered) {
    const std::string_view x[] = {"x"}, empty[] = {""}, y[] = {"y"}, z[] = {"z"};
    const PostgresConnection::Run runs[] = {
        {&kDivide, x}, {&kDivide, empty}, {&kDivide, y}, {&kDivide, empty}, {&kDivide, z}};
    Outcomes outcomes = runAll(runs);
    const char* const want[] = {"[x]", "failure: division by zero", "[y]",
                                "failure: division by zero", "[z]"};
    ASSERT_EQ(outcomes.size(), std::size(want));
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(shown(outcomes[i]), want[i]);
    }
    EXPECT_EQ(connection().lastError().sqlState, "22012");
    EXPECT_FALSE(connection().broken());
}

TEST_P(PostgresPipeline, StatementTheServerForgotIsPreparedAgainForTheWholePipeline) {
    const std::string_view a[] = {"a"}, b[] = {"b"}, c[] = {"c"};
    const PostgresConnection::Run first[] = {{&kDivide, a}};
    ASSERT_EQ(shown(runAll(first)[0]), "[a]");
    ASSERT_TRUE(connection().exec("DEALLOCATE ALL"));
    const PostgresConnection::Run runs[] = {{&kDivide, a}, {&kDivide, b}, {&kDivide, c}};
    Outcomes outcomes = runAll(runs);
    EXPECT_EQ(shown(outcomes[0]), "[a]");
    EXPECT_EQ(shown(outcomes[1]), "[b]");
    EXPECT_EQ(shown(outcomes[2]), "[c]");
    EXPECT_EQ(scalar(connection(), "SELECT count(*) FROM pg_prepared_statements"),
              GetParam() ? "0" : "1");
}

TEST_P(PostgresPipeline, RunsGoInOneTransaction) {
    const std::string_view a[] = {"a"}, b[] = {"b"}, c[] = {"c"};
    const PostgresConnection::Run runs[] = {
        {&kEchoWithTransaction, a}, {&kEchoWithTransaction, b}, {&kEchoWithTransaction, c}};
    Outcomes outcomes = runAll(runs);
    ASSERT_TRUE(outcomes[0] && *outcomes[0]) << shown(outcomes[0]);
    const std::string transaction = (*outcomes[0])->front()[1];
    EXPECT_EQ(shown(outcomes[1]), "[b][" + transaction + "]");
    EXPECT_EQ(shown(outcomes[2]), "[c][" + transaction + "]");
}

TEST_P(PostgresPipeline, PipelinePastItsDeadlineLeavesTheUnansweredRunsWithoutOutcome) {
    const std::string_view a[] = {"a"};
    const PostgresConnection::Run runs[] = {
        {&kEcho, std::span<const std::string_view>()}, {&kDivide, a}, {&kSleep, a}, {&kDivide, a}};
    Outcomes outcomes = runAll(runs, PostgresDeadline::after(200ms));
    EXPECT_EQ(shown(outcomes[0]), "failure: statement test_echo takes 2 parameters, not 0");
    // The server sends the pipeline's answers at its Sync: the run before the sleeping one has
    // been done, but its answer has not come either.
    EXPECT_EQ(shown(outcomes[1]), "no outcome");
    EXPECT_EQ(shown(outcomes[2]), "no outcome");
    EXPECT_EQ(shown(outcomes[3]), "no outcome");
    EXPECT_TRUE(connection().timedOut());
    EXPECT_TRUE(connection().broken());
}

INSTANTIATE_TEST_SUITE_P(Postgres, PostgresPipeline, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Unnamed" : "Prepared"; });

// A read through the pool's pipelines, its outcome shown.
OnLoop<void> readThroughPool(PostgresPool& pool, const PostgresStatement& statement,
                             std::string param, PostgresDeadline deadline, std::string& shownAs) {
    const std::string_view params[] = {param};
    auto rows = co_await pool.readOnLoop(statement, params, 1, deadline);
    shownAs = shown(std::optional<Result<Rows>>(std::move(rows)));
}

TEST(PostgresPool, ReadsWaitingOnALoopShareTransactionsAndEachGetsItsOwnAnswer) {
    SKIP_WITHOUT_SERVER();
    PostgresPool pool(serverUrl(), PostgresPool::kMaxWait, {}, 1);
    boost::asio::io_context loop{1};
    constexpr std::size_t kReads = 40;
    std::vector<std::string> answers(kReads);
    for (std::size_t i = 0; i < kReads; ++i) {
        boost::asio::co_spawn(
            loop,
            readThroughPool(pool, kEchoWithTransaction, "r" + std::to_string(i), {}, answers[i]),
            boost::asio::detached);
    }
    loop.run();
    // The first read opens the loop's one connection meanwhile the others queue up: it takes
    // kMostPipelined of them, and the next read the rest.
    std::set<std::string> transactions;
    for (std::size_t i = 0; i < kReads; ++i) {
        SCOPED_TRACE(i);
        const std::string want = "[r" + std::to_string(i) + "][";
        ASSERT_EQ(answers[i].substr(0, want.size()), want);
        transactions.insert(answers[i].substr(want.size()));
    }
    EXPECT_EQ(transactions.size(), 2u);
    EXPECT_EQ(pool.state().open, 1u);
}

TEST(PostgresPool, FailingOrLateReadInAPipelineFailsAloneAndTheOthersAreAnswered) {
    SKIP_WITHOUT_SERVER();
    PostgresPool pool(serverUrl(), PostgresPool::kMaxWait, {}, 1);
    boost::asio::io_context loop{1};
    struct Case {
        const PostgresStatement* statement;
        const char* param;
        std::chrono::milliseconds limit;
        const char* want;
    };
    const Case kCases[] = {
        {&kDivide, "a", 5000ms, "[a]"},
        {&kSleep, "s", 300ms, "failure: database did not answer within 300 ms"},
        {&kDivide, "", 5000ms, "failure: division by zero"},
        {&kDivide, "b", 5000ms, "[b]"},
        {&kDivide, "c", 5000ms, "[c]"},
    };
    std::vector<std::string> answers(std::size(kCases));
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        const Case& c = kCases[i];
        boost::asio::co_spawn(loop,
                              readThroughPool(pool, *c.statement, c.param,
                                              PostgresDeadline::after(c.limit), answers[i]),
                              boost::asio::detached);
    }
    loop.run();
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        SCOPED_TRACE(kCases[i].param);
        EXPECT_EQ(answers[i], kCases[i].want);
    }
    EXPECT_LE(pool.state().open, 1u);
}

TEST(PostgresPool, PipelineWhoseConnectionIsLostRunsOnceMoreOnANewConnection) {
    SKIP_WITHOUT_SERVER();
    constexpr PostgresStatement kNap{"test_nap", "SELECT $1::bytea AS v FROM pg_sleep(0.3)", 1};
    PostgresPool pool(serverUrl(), PostgresPool::kMaxWait, {}, 1);
    boost::asio::io_context loop{1};
    const char* const params[] = {"n", "a", "b"};
    std::vector<std::string> answers(std::size(params));
    for (std::size_t i = 0; i < std::size(params); ++i) {
        boost::asio::co_spawn(loop,
                              readThroughPool(pool, i == 0 ? kNap : kDivide, params[i],
                                              PostgresDeadline::after(10s), answers[i]),
                              boost::asio::detached);
    }
    // While the pipeline waits for its nap, its server process is ended.
    std::thread ender([] {
        PostgresConnection admin = connect(serverUrl());
        const std::string napping =
            "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
            "WHERE query LIKE '%pg_sleep(0.3)%' AND pid <> pg_backend_pid()";
        for (int i = 0; i < 500 && scalar(admin, napping) == "0"; ++i) {
            std::this_thread::sleep_for(2ms);
        }
    });
    loop.run();
    ender.join();
    EXPECT_EQ(answers, (std::vector<std::string>{"[n]", "[a]", "[b]"}));
    EXPECT_EQ(pool.state().open, 1u);
}

}  // namespace
}  // namespace quorvo
