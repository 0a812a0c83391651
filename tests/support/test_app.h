#pragma once
// An App over a temporary database file, with a known cookie key, for calling
// handlers directly; and builders of the requests they read.

#include <cstdint>
#include <memory>
#include <string>

#include "app.h"
#include "support/temp_dir.h"

namespace quorvo::test {

inline constexpr const char* kTestCookieKey = "test-cookie-key";

class TestApp {
public:
    // `templates`: a template set to render with instead of the compiled-in pages.
    explicit TestApp(std::string templates = "");

    App& app() { return *app_; }
    App* operator->() { return app_.get(); }
    const TempDir& dir() const { return dir_; }
    std::string dbPath() const { return dir_.file("links.db"); }

    // Runs SQL on the database file through a connection of its own; its rows
    // as "a|b" lines.
    std::string sql(const std::string& statement) const;

private:
    TempDir dir_;
    std::unique_ptr<App> app_;
};

// The Cookie header value that signs in `id` under kTestCookieKey.
std::string signedInCookie(int64_t id);

Request getRequest(std::string path, std::string cookie = "");
// A url-encoded POST / with the given body.
Request formPost(std::string body, std::string cookie = "");
// A request with a JSON body, for DELETE or PUT /dashboard.
Request jsonRequest(std::string method, std::string body, std::string cookie = "");

}  // namespace quorvo::test
