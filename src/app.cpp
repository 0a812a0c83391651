#include "app.h"

#include <cstdlib>

#include "identity.h"
#include "platform/dotenv.h"
#include "platform/log.h"
#include "platform/server.h"
#include "request_log.h"

namespace quorvo {

Result<TemplateSet> parsePageTemplates(std::span<const EmbeddedFile> files) {
    constexpr std::string_view kDir = "templates/";
    std::vector<std::pair<std::string, std::string>> pages;
    for (const auto& file : files) {
        if (!file.path.starts_with(kDir)) continue;
        std::string_view name = file.path.substr(file.path.rfind('/') + 1);
        pages.emplace_back(std::string(name), std::string(file.bytes));
    }
    return TemplateSet::parse(pages);
}

Result<std::unique_ptr<App>> initialize() {
    // 1. The front writes nothing of its own but the request log and the
    //    recovery reports, so there is no debug mode to switch off.

    // 2. The optional .env file.
    if (!applyDotEnv(".env")) logLine("No .env file found");

    // 3. The link store.
    auto db = initDB();
    if (!db) return db.error().wrap("failed to initialize database");

    // 4. GitHub's OAuth client settings.
    OAuthConfig oauth = initGithubOAuth();

    // 5. The identity cookie's key.
    auto key = initCookieKey();
    if (!key) return key.error();

    // The rules of a public instance, when any is set.
    auto policy = LinkPolicy::fromEnvironment();
    if (!policy) return policy.error();

    // 6. The front, with its request log and recovery.
    auto app = std::make_unique<App>();
    if (envValue("QUORVO_CLICKS") == "1") app->Clicks = std::make_shared<ClickCounter>();
    app->ExportLinks = envValue("QUORVO_EXPORT") == "1";
    installRequestFilters(app->Router);

    // 7. and 8. The page templates, attached to the front. They are compiled
    //    in, so a failure is a defect of the build: it stops the process at once.
    auto templates = parsePageTemplates(embeddedFiles());
    if (!templates) {
        writeAll(2, templates.error().text + "\n");
        std::exit(2);
    }
    app->Router.setTemplates(std::move(*templates));

    // 9. The record.
    app->DB = std::move(*db);
    app->GithubOAuthConfig = std::move(oauth);
    app->CookieKey = std::move(*key);
    app->Policy = std::move(*policy);
    return app;
}

std::string App::currentUser(const Request& req) const { return quorvo::currentUser(req, CookieKey); }

void App::setUserCookie(Answer& answer, int64_t id) const {
    quorvo::setUserCookie(answer, CookieKey, id);
}

void App::clearUserCookie(Answer& answer) const { quorvo::clearUserCookie(answer); }

Result<void> App::createTable() const {
    if (auto created = DB->createTable(); !created) return created;
    if (!Clicks) return {};
    if (auto created = DB->createClicksTable(); !created) return created;
    Clicks->startFlushing(DB, ClickCounter::kDefaultInterval);
    return {};
}

Result<void> App::flushClicks() const {
    if (!Clicks) return {};
    return Clicks->flush(*DB);
}

void App::SetupRoutes() {
    auto bind = [this](Answer (App::*handler)(const Request&) const) {
        return [this, handler](const Request& req) { return (this->*handler)(req); };
    };
    Router.mountStatic(StaticTree(embeddedFiles(), "static"));
    Router.handle("GET", "/", bind(&App::homePage));
    Router.handle("POST", "/", bind(&App::shortenURL), Blocking::Yes);
    Router.handle("GET", "/login", bind(&App::loginGithub));
    Router.handle("GET", "/callback", bind(&App::githubCallback), Blocking::Yes);
    Router.handle("GET", "/logout", bind(&App::logout));
    Router.handle("GET", "/dashboard", bind(&App::dashboard), Blocking::Yes);
    Router.handle("DELETE", "/dashboard", bind(&App::deleteLink), Blocking::Yes);
    Router.handle("PUT", "/dashboard", bind(&App::updateLink), Blocking::Yes);
    Router.handlePrefix("GET", "/qr/", bind(&App::qrCode), Blocking::Yes);
    if (Clicks) Router.handle("GET", "/dashboard/stats", bind(&App::clickStats), Blocking::Yes);
    if (ExportLinks) {
        Router.handle("GET", "/dashboard/export.csv", bind(&App::exportLinks), Blocking::Yes);
    }
    Router.handleShortURL(bind(&App::redirectToOriginal), Blocking::Yes,
                          [this](const Request& req) { return redirectFromCache(req); });
}

Result<void> App::Run() const {
    std::string port = envValue("PORT");
    logLine("Server running on port :" + port);
    auto server = Server::listen(":" + port, Router.hooks());
    if (!server) return server.error();
    return (*server)->serve();
}

}  // namespace quorvo
