#pragma once
// A schema of its own in the test PostgreSQL server, for tests that run the link store on
// PostgreSQL: created with a random name, dropped with everything in it when the object goes, so
// that tests running at the same time never see each other's rows.

#include <memory>
#include <string>

struct pg_conn;

namespace quorvo::test {

// The URL of the test PostgreSQL server (the environment variable QUORVO_TEST_POSTGRES), or the
// empty text when the tests run on SQLite only.
std::string testPostgresUrl();

// `digits` random hexadecimal digits, for names (of schemas, roles, links) no other test takes.
std::string randomHex(int digits);

class PgSchema {
public:
    // Connects to the server at `serverUrl` and creates a schema named "quorvo_test_" followed by
    // 16 random hexadecimal digits. Throws std::runtime_error with libpq's message when the server
    // cannot be reached or the schema cannot be made.
    explicit PgSchema(std::string serverUrl);
    // Drops the schema and everything in it (a failure is reported as a test failure).
    ~PgSchema();
    PgSchema(const PgSchema&) = delete;
    PgSchema& operator=(const PgSchema&) = delete;

    const std::string& name() const { return name_; }

    // The DB_PATH that opens the store in this schema: the server URL with the connection option
    // that makes the schema the connection's search path.
    std::string dataSource() const;

    // Runs SQL (one or more statements) in this schema through a connection of its own, with
    // bytea values printed in the escape format, so that ASCII bytes read as plain text. Gives
    // the rows of every statement as "a|b" lines, NULL as "NULL"; a failing statement ends the
    // run with "error: " and the server's message after the rows before it.
    std::string sql(const std::string& statement) const;

private:
    struct Close {
        void operator()(pg_conn* conn) const;
    };

    std::string serverUrl_;
    std::string name_;
    std::unique_ptr<pg_conn, Close> admin_;
};

}  // namespace quorvo::test
