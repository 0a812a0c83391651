// The API with keys in the built service: its setting, its table and its routes, present only
// when QUORVO_API=1.

#include <gtest/gtest.h>

#include "e2e/service.h"

namespace quorvo::test {
namespace {

using std::chrono::seconds;

// Standard error is appended to the listing, so a failure of the sqlite3 tool shows up in the
// comparison instead of looking like an empty database.
std::string tables(const std::string& file) {
    Process tool({"/usr/bin/sqlite3", {file, ".tables"}, {}, ""});
    tool.wait(seconds(10));
    return tool.out() + tool.err();
}

// The status line and body of a GET.
std::string get(int port, const std::string& target) {
    std::string raw =
        rawExchange(port, "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // Keeps at most 40 bytes of the body: enough to compare the short answers whole, while of a
    // long document only its beginning is seen.
    return raw.substr(0, raw.find("\r\n")) + " " + raw.substr(raw.find("\r\n\r\n") + 4, 40);
}

TEST(ApiService, TableAndRoutesExistOnlyWithTheSetting) {
    TempDir dir;
    const int port = freePort();
    std::map<std::string, std::string> env{{"DB_PATH", dir.file("links.db")},
                                           {"PORT", std::to_string(port)}};
    {
        // The block ends this service before the next one starts on the same port and database
        // file. The second start therefore has to add its table to a database that already exists.
        Service off(dir, env);
        ASSERT_TRUE(off.waitUntilServing(port)) << off.process().err();
        EXPECT_EQ(tables(dir.file("links.db")), "links\n");
        for (const char* target : {"/api/v1/openapi.json", "/dashboard/keys"}) {
            SCOPED_TRACE(target);
            EXPECT_EQ(get(port, target), "HTTP/1.1 404 Not Found 404 page not found");
        }
    }
    env["QUORVO_API"] = "1";
    Service on(dir, env);
    ASSERT_TRUE(on.waitUntilServing(port)) << on.process().err();
    // The tool pads names to the longest one, so "links" is followed by three blanks to fill the
    // eight characters of "api_keys".
    EXPECT_EQ(tables(dir.file("links.db")), "api_keys  links   \n");
    const std::string document = get(port, "/api/v1/openapi.json");
    EXPECT_TRUE(document.starts_with("HTTP/1.1 200 OK {\n  \"openapi\": \"3.")) << document;
    // No key is sent, so 401 instead of 404 is what proves the route exists.
    EXPECT_EQ(get(port, "/api/v1/links"),
              R"(HTTP/1.1 401 Unauthorized {"error":"Invalid API key"})");
    // Likewise, a request without a cookie is sent to the start page instead of getting the 404
    // seen above.
    EXPECT_EQ(get(port, "/dashboard/keys"), "HTTP/1.1 302 Found <a href=\"/\">Found</a>.\n\n");
}

// A value other than 1 or 0 must end the start with status 1 and a message quoting it, not count
// as off.
TEST(ApiService, SettingThatDoesNotReadStopsStartUp) {
    TempDir dir;
    Service service(dir, {{"DB_PATH", dir.file("links.db")}, {"QUORVO_API", "yes"}});
    auto status = service.process().wait(seconds(20));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(
        withoutTimestamps(service.process().err()),
        "No .env file found\nFailed to initialize app: invalid QUORVO_API \"yes\": want 1 or 0\n");
}

}  // namespace
}  // namespace quorvo::test
