/*
 * Gives a test a private PostgreSQL schema through libpq. The constructor creates it under a
 * random name and keeps that connection open, so the destructor can drop it. The SQL helper opens
 * a fresh connection for each call through a URL that selects the schema, and returns rows and
 * errors as text. The helpers at the top wrap libpq handles in owners and turn failures into
 * messages.
 */
#include "support/pg_schema.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <random>
#include <stdexcept>

namespace quorvo::test {

namespace {

using Connection = std::unique_ptr<PGconn, void (*)(PGconn*)>;
using Outcome = std::unique_ptr<PGresult, void (*)(PGresult*)>;

// A connection whose server notices (such as the list of what a DROP ... CASCADE removed) are
// dropped rather than printed on standard error.
Connection connect(const std::string& url) {
    // libpq returns an object even when connecting fails, null only when out of memory, and the
    // failed one must be finished too; the owner does that on the throw.
    Connection conn(PQconnectdb(url.c_str()), PQfinish);
    if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
        throw std::runtime_error("cannot connect to the test PostgreSQL server " + url + ": " +
                                 (conn ? PQerrorMessage(conn.get()) : "out of memory"));
    }
    PQsetNoticeProcessor(
        conn.get(), [](void*, const char*) {}, nullptr);
    return conn;
}

// The server's message of a failed statement, without its "ERROR:" prefix or detail lines.
std::string errorText(const PGconn* conn, const PGresult* result) {
    // The result may be null when sending itself failed; the connection's message then serves
    // instead, with its trailing newline removed.
    if (result) {
        if (const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY))
            return primary;
    }
    std::string text = PQerrorMessage(conn);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Runs one command that gives no rows; the server's message on failure, empty on success.
std::string command(PGconn* conn, const std::string& statement) {
    Outcome result(PQexec(conn, statement.c_str()), PQclear);
    // A null result reads as a fatal error, so it takes the failure path. A statement that returns
    // rows would take it too.
    if (PQresultStatus(result.get()) == PGRES_COMMAND_OK) return "";
    return errorText(conn, result.get());
}

}  // namespace

std::string testPostgresUrl() {
    const char* url = std::getenv("QUORVO_TEST_POSTGRES");
    return url ? url : "";
}

std::string randomHex(int digits) {
    std::random_device device;
    std::uniform_int_distribution<int> digit(0, 15);
    std::string text;
    // Each digit adds 4 random bits, so the 16 used for a schema name make 64.
    for (int i = 0; i < digits; ++i) text += "0123456789abcdef"[digit(device)];
    return text;
}

void PgSchema::Close::operator()(pg_conn* conn) const { PQfinish(conn); }

PgSchema::PgSchema(std::string serverUrl)
    : serverUrl_(std::move(serverUrl)), name_("quorvo_test_" + randomHex(16)) {
    Connection admin = connect(serverUrl_);
    if (auto failed = command(admin.get(), "CREATE SCHEMA " + name_); !failed.empty()) {
        throw std::runtime_error("cannot create the schema " + name_ + ": " + failed);
    }
    // Moves the connection to the member's own deleter type without closing it.
    admin_.reset(admin.release());
}

PgSchema::~PgSchema() {
    // Tries one reconnect if the connection is known to be broken, so the schema can still be
    // dropped.
    if (PQstatus(admin_.get()) != CONNECTION_OK) PQreset(admin_.get());
    if (auto failed = command(admin_.get(), "DROP SCHEMA " + name_ + " CASCADE"); !failed.empty()) {
        ADD_FAILURE() << "the schema " << name_ << " was left behind: " << failed;
    }
}

std::string PgSchema::dataSource() const {
    const char separator = serverUrl_.find('?') == std::string::npos ? '?' : '&';
    return serverUrl_ + separator + "options=-csearch_path%3D" + name_;
}

std::string PgSchema::sql(const std::string& statement) const {
    Connection conn(nullptr, PQfinish);
    try {
        // Connection failures come back as text like failed statements do, so a test can compare
        // either.
        conn = connect(dataSource());
    } catch (const std::exception& e) {
        return std::string("error: ") + e.what();
    }
    if (auto failed = command(conn.get(), "SET bytea_output = 'escape'"); !failed.empty()) {
        return "error: " + failed;
    }
    if (!PQsendQuery(conn.get(), statement.c_str()))
        return "error: " + errorText(conn.get(), nullptr);

    // Every statement of the text gives one result; after a failure the server runs no more.
    std::string rows;
    std::string failure;
    // PQexec would keep only the last result, so results are fetched one by one until null.
    // "SELECT 1; SELECT 2, NULL" gives the lines "1" and "2|NULL".
    while (PGresult* next = PQgetResult(conn.get())) {
        Outcome result(next, PQclear);
        ExecStatusType status = PQresultStatus(next);
        if (status == PGRES_TUPLES_OK) {
            for (int row = 0; row < PQntuples(next); ++row) {
                for (int column = 0; column < PQnfields(next); ++column) {
                    if (column) rows += '|';
                    rows += PQgetisnull(next, row, column) ? "NULL" : PQgetvalue(next, row, column);
                }
                rows += '\n';
            }
        } else if (status != PGRES_COMMAND_OK && status != PGRES_EMPTY_QUERY && failure.empty()) {
            // Only the first failure is kept, and it is added after the rows already gathered.
            failure = errorText(conn.get(), next);
        }
    }
    if (!failure.empty()) rows += "error: " + failure;
    return rows;
}

}  // namespace quorvo::test
