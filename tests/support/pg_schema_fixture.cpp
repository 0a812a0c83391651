/*
 * Creates a randomly named schema before a test and drops it afterwards through the same
 * connection. A skipped or failed open leaves admin_ empty, which TearDown takes as nothing to
 * drop.
 */
#include "support/pg_schema_fixture.h"

#include "support/pg_schema.h"

namespace quorvo::test {

void PgSchemaFixture::SetUp() {
    if (testPostgresUrl().empty()) GTEST_SKIP() << "QUORVO_TEST_POSTGRES is not set";
    auto admin = PostgresConnection::open(testPostgresUrl());
    ASSERT_TRUE(admin) << admin.error().text;
    admin_.emplace(std::move(*admin));
    schema_ = prefix_ + randomHex(16);
    ASSERT_TRUE(admin_->exec("CREATE SCHEMA " + schema_));
    ASSERT_TRUE(admin_->exec("SET search_path = " + schema_));
    // The test URL must already have a query part, since both options are appended with "&".
    url_ =
        testPostgresUrl() + "&options=-csearch_path%3D" + schema_ + "&application_name=" + schema_;
}

void PgSchemaFixture::TearDown() {
    if (!admin_) return;
    auto dropped = admin_->exec("DROP SCHEMA " + schema_ + " CASCADE");
    EXPECT_TRUE(dropped) << dropped.error().text;
}

std::vector<PostgresConnection::Row> PgSchemaFixture::sql(std::string_view statement) {
    auto rows = admin_->query(statement);
    if (!rows) return {{"failure: " + rows.error().text}};
    return *rows;
}

}  // namespace quorvo::test
