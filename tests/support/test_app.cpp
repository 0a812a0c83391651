/*
 * Builds an App on a fresh store: the data source is chosen first, then the database is opened,
 * pinged and given its table, and last come the cookie key and the templates. The SQL helper
 * bypasses the App, so a test can check or prepare rows independently of the handlers. The request
 * builders fill in the fields directly, without any HTTP parsing.
 */
#include "support/test_app.h"

#include <sqlite3.h>

#include <stdexcept>

#include "identity.h"
#include "platform/form.h"

namespace quorvo::test {

TestApp::TestApp(std::string templates) {
    if (std::string url = testPostgresUrl(); !url.empty()) {
        schema_ = std::make_unique<PgSchema>(std::move(url));
        dbPath_ = schema_->dataSource();
    } else {
        dbPath_ = dir_.file("links.db");
    }
    app_ = std::make_unique<App>();
    auto db = openDatabase(dbPath_);
    if (!db) throw std::runtime_error(db.error().text);
    app_->DB = std::move(*db);
    if (auto pinged = app_->DB->ping(); !pinged) throw std::runtime_error(pinged.error().text);
    if (auto created = app_->createTable(); !created)
        throw std::runtime_error(created.error().text);
    app_->CookieKey = kTestCookieKey;
    if (!templates.empty()) {
        // A caller's text becomes the whole set, under the single name dashboard.html.
        std::pair<std::string, std::string> files[] = {{"dashboard.html", templates}};
        auto set = TemplateSet::parse(files);
        if (!set) throw std::runtime_error(set.error().text);
        app_->Router.setTemplates(std::move(*set));
    } else {
        auto set = parsePageTemplates(embeddedFiles());
        if (!set) throw std::runtime_error(set.error().text);
        app_->Router.setTemplates(std::move(*set));
    }
}

TestApp::~TestApp() = default;

std::string TestApp::sql(const std::string& statement) const {
    if (schema_) return schema_->sql(statement);
    sqlite3* db = nullptr;
    sqlite3_open(dbPath_.c_str(), &db);
    // Waits up to 5000 ms for a lock that the App's own connection may hold, instead of failing at
    // once with a busy error.
    sqlite3_busy_timeout(db, 5000);
    std::string rows;
    char* error = nullptr;
    // The callback runs once per row: the values "a" and NULL become the line "a|NULL". Returning
    // 0 lets the statement go on; another value would abort it.
    sqlite3_exec(
        db, statement.c_str(),
        [](void* out, int n, char** values, char**) {
            auto& text = *static_cast<std::string*>(out);
            for (int i = 0; i < n; ++i) {
                if (i) text += '|';
                text += values[i] ? values[i] : "NULL";
            }
            text += '\n';
            return 0;
        },
        &rows, &error);
    // Rows delivered before the failure stay in front of the error text. The message was allocated
    // by SQLite and has to be released with sqlite3_free.
    if (error) {
        rows += std::string("error: ") + error;
        sqlite3_free(error);
    }
    sqlite3_close(db);
    return rows;
}

// For id 7 the value is "user_id=7." followed by the MAC of the text "7".
std::string signedInCookie(int64_t id) {
    std::string text = std::to_string(id);
    return "user_id=" + text + "." + cookieMAC(kTestCookieKey, text);
}

namespace {
Request makeRequest(std::string method, std::string path, std::string cookie) {
    Request req;
    req.method = std::move(method);
    // The target is copied from path before the next line moves path away.
    req.target = path;
    req.path = std::move(path);
    req.headers.emplace_back("Host", "quorvo.test");
    if (!cookie.empty()) req.headers.emplace_back("Cookie", std::move(cookie));
    return req;
}
}  // namespace

Request getRequest(std::string path, std::string cookie) {
    Request req = makeRequest("GET", std::move(path), std::move(cookie));
    // "/abc" gives the short URL "abc", while "/" alone leaves it unset.
    if (req.path.size() > 1) req.shortURL = req.path.substr(1);
    return req;
}

Request formPost(std::string body, std::string cookie) {
    Request req = makeRequest("POST", "/", std::move(cookie));
    req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    // A body of exactly kMaxUrlEncodedBody bytes is still accepted. One byte more marks the
    // request as truncated and empties the body.
    req.formInBody = body.size() <= kMaxUrlEncodedBody;
    req.bodyTruncated = !req.formInBody;
    if (req.bodyTruncated) body.clear();
    req.body = std::move(body);
    return req;
}

Request jsonRequest(std::string method, std::string body, std::string cookie) {
    Request req = makeRequest(std::move(method), "/dashboard", std::move(cookie));
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(body);
    return req;
}

}  // namespace quorvo::test
