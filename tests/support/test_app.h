#pragma once
// An App over a temporary database file, or over a schema of its own in the test PostgreSQL
// server when QUORVO_TEST_POSTGRES names one, with a known cookie key, for calling handlers
// directly; and builders of the requests they read. A suite of such tests is named "Handler…"
// (HandlerShortenURL), which makes it run once more on PostgreSQL (tests/CMakeLists.txt).

#include <cstdint>
#include <memory>
#include <string>

#include "app.h"
#include "support/pg_schema.h"
#include "support/temp_dir.h"

namespace quorvo::test {

inline constexpr const char* kTestCookieKey = "test-cookie-key";

class TestApp {
public:
    // `templates`: a template set to render with instead of the compiled-in pages. Over SQLite
    // the store is the file links.db in dir(); over PostgreSQL it is a fresh schema, dropped when
    // the TestApp goes. Throws std::runtime_error when the store cannot be opened or its table
    // made.
    explicit TestApp(std::string templates = "");
    ~TestApp();
    TestApp(const TestApp&) = delete;
    TestApp& operator=(const TestApp&) = delete;

    App& app() { return *app_; }
    App* operator->() { return app_.get(); }
    const TempDir& dir() const { return dir_; }
    // The DB_PATH the store was opened with.
    const std::string& dbPath() const { return dbPath_; }
    bool onPostgres() const { return schema_ != nullptr; }
    // An ORDER BY list that gives the rows of `links` in creation order: "rowid" on SQLite,
    // "created_at, id" on PostgreSQL (whose store lists rows made at one instant in id order).
    const char* creationOrder() const { return onPostgres() ? "created_at, id" : "rowid"; }

    // Runs SQL on the store through a connection of its own; its rows as "a|b" lines, and
    // "error: " with the store's message after them when a statement fails. On PostgreSQL bytea
    // values print in the escape format, so ASCII ones read as plain text.
    std::string sql(const std::string& statement) const;

private:
    TempDir dir_;
    std::unique_ptr<PgSchema> schema_;  // set when running over PostgreSQL
    std::string dbPath_;
    std::unique_ptr<App> app_;  // declared last: closed before the schema is dropped
};

// The Cookie header value that signs in `id` under kTestCookieKey.
std::string signedInCookie(int64_t id);

Request getRequest(std::string path, std::string cookie = "");
// A url-encoded POST / with the given body.
Request formPost(std::string body, std::string cookie = "");
// A request with a JSON body, for DELETE or PUT /dashboard.
Request jsonRequest(std::string method, std::string body, std::string cookie = "");

}  // namespace quorvo::test
