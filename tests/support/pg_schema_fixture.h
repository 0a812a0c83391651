#pragma once
// The fixture of the PostgreSQL store's own suites: each test in a schema of its own on the test
// PostgreSQL server, made and dropped through an administrator's connection whose search path is
// that schema, and the URL of a store on it whose sessions carry the schema's name as their
// application_name, so that a test can find them in pg_stat_activity. Every test is skipped when
// QUORVO_TEST_POSTGRES is not set.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/postgres.h"

namespace quorvo::test {

class PgSchemaFixture : public ::testing::Test {
protected:
    // The schema is named `prefix` followed by 16 random hexadecimal digits.
    explicit PgSchemaFixture(std::string prefix) : prefix_(std::move(prefix)) {}

    void SetUp() override;
    void TearDown() override;

    // The rows of a statement run through the administrator's connection, in the server's text
    // form; a failure as the one row "failure: " followed by its text.
    std::vector<PostgresConnection::Row> sql(std::string_view statement);

    std::optional<PostgresConnection> admin_;  // search path: the schema
    std::string schema_;
    std::string url_;  // the server's URL with the schema as search path and application_name

private:
    std::string prefix_;
};

}  // namespace quorvo::test
