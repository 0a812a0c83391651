/*
 * Builds the App record from environment settings, binds its request handlers to URL paths and
 * runs the public listener. initialize() reads and checks the settings, opens the store, then
 * fills a new App; a refused setting returns before an App exists. createTable() and
 * createApiTables() prepare the store, and SetupRoutes() decides which routes exist from the
 * fields initialize() set, so it must come after it. Run() reads PORT, lets the service control
 * wrap the router's hooks, and serves. The route closures hold the App's address, so the record
 * must stay where it was made.
 */
#include "app.h"

#include <cstdlib>

#include "api_keys.h"
#include "client_address.h"
#include "identity.h"
#include "platform/dotenv.h"
#include "platform/log.h"
#include "platform/server.h"
#include "public_origin.h"
#include "request_log.h"
#include "service_control.h"

namespace quorvo {

Result<TemplateSet> parsePageTemplates(std::span<const EmbeddedFile> files) {
    constexpr std::string_view kDir = "templates/";
    std::vector<std::pair<std::string, std::string>> pages;
    for (const auto& file : files) {
        // Paths outside "templates/" are skipped, so the embedded static files do not reach the
        // template parser.
        if (!file.path.starts_with(kDir)) continue;
        // The prefix test guarantees a slash for rfind to find. "templates/a/b.html" becomes
        // "b.html", so two templates in different subdirectories must not share a base name.
        std::string_view name = file.path.substr(file.path.rfind('/') + 1);
        pages.emplace_back(std::string(name), std::string(file.bytes));
    }
    return TemplateSet::parse(pages);
}

// The order matters: .env is applied first because the later steps read the environment, and the
// network settings come before the store so that a bad address stops start-up with no database
// opened. A step that fails returns its own error and the later ones do not run.
Result<std::unique_ptr<App>> initialize() {
    // 1. The front writes nothing of its own but the request log and the
    //    recovery reports, so there is no debug mode to switch off.

    // 2. The optional .env file.
    if (!applyDotEnv(".env")) logLine("No .env file found");

    // 2a. The memory budget of request bodies and answers.
    auto budget = parseMemoryBudget(envValue("QUORVO_MEMORY_BUDGET"));
    if (!budget) return budget.error();
    //    The network settings, checked before anything is opened: the listen
    //    address, the trusted proxies, the public URL.
    auto listen = listenAddressSetting();
    if (!listen) return listen.error();
    if (auto proxies = configureTrustedProxies(); !proxies) return proxies.error();
    if (auto origin = configurePublicOrigin(); !origin) return origin.error();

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
    // The API with keys, when switched on.
    auto api = apiSettingFromEnvironment();
    if (!api) return api.error();
    auto cors = ApiCors::fromEnvironment();
    if (!cors) return cors.error();

    // 6. The front, with its request log and recovery.
    auto app = std::make_unique<App>();
    // The counter exists from here on, but its periodic flush starts only in createTable(), once
    // its table is there. A null Clicks is how the other methods know that counting is off.
    if (switchedOnByOne("QUORVO_CLICKS")) app->Clicks = std::make_shared<ClickCounter>();
    app->ExportLinks = switchedOnByOne("QUORVO_EXPORT");
    installRequestFilters(app->Router);
    app->Router.setMemoryBudget(std::make_shared<MemoryBudget>(*budget));

    // 7. and 8. The page templates, attached to the front. They are compiled
    //    in, so a failure is a defect of the build: it stops the process at once.
    auto templates = parsePageTemplates(embeddedFiles());
    if (!templates) {
        writeAll(2, templates.error().text + "\n");
        // Unlike the failures above, this one does not reach the caller. std::exit runs no
        // destructors of local objects, so the app and the opened store are not torn down here.
        std::exit(2);
    }
    app->Router.setTemplates(std::move(*templates));

    // 9. The record.
    app->DB = std::move(*db);
    app->GithubOAuthConfig = std::move(oauth);
    app->CookieKey = std::move(*key);
    app->Policy = std::move(*policy);
    app->ApiEnabled = *api;
    app->Cors = std::move(*cors);
    app->ListenAddress = std::move(*listen);
    return app;
}

Result<std::string> listenAddressSetting() {
    std::string address = envValue("QUORVO_LISTEN");
    // An empty value skips the address test and is returned as it is; Run() takes it to mean that
    // no single address was chosen.
    if (!address.empty() && !parseIpAddress(address)) {
        return Failure{"QUORVO_LISTEN: \"" + address + "\" is not an IPv4 or IPv6 address"};
    }
    return address;
}

std::string publicListenTarget(const std::string& address, const std::string& port) {
    const bool v6 = address.find(':') != std::string::npos;
    return (v6 ? "[" + address + "]" : address) + ":" + port;
}

bool switchedOnByOne(const char* name) { return envValue(name) == "1"; }

std::string App::currentUser(const Request& req) const {
    // The namespace qualifier is needed: inside the class the plain name finds this member, which
    // hides the free function that takes the key.
    return quorvo::currentUser(req, CookieKey);
}

void App::setUserCookie(Answer& answer, int64_t id) const {
    quorvo::setUserCookie(answer, CookieKey, id);
}

void App::clearUserCookie(Answer& answer) const { quorvo::clearUserCookie(answer); }

Result<void> App::createTable() const {
    if (auto created = DB->createTable(); !created) return created;
    // With counting off the work ends here as a success, and the clicks table is not created.
    if (!Clicks) return {};
    // The table must exist before flushing starts, since the flush moves counts into it; a failure
    // here therefore leaves the flush unstarted.
    if (auto created = DB->createClicksTable(); !created) return created;
    Clicks->startFlushing(DB, ClickCounter::kDefaultInterval);
    return {};
}

Result<void> App::flushClicks() const {
    if (!Clicks) return {};
    return Clicks->flush(*DB);
}

Result<void> App::createApiTables() const {
    if (!ApiEnabled) return {};
    return DB->createApiTables();
}

void App::SetupRoutes() {
    // Turns a pointer to a const handler into a callable the router can keep. It captures this, so
    // the App must not be moved or destroyed while its router can still call a route.
    auto bind = [this](Answer (App::*handler)(const Request&) const) {
        return [this, handler](const Request& req) { return (this->*handler)(req); };
    };
    Router.mountStatic(StaticTree(embeddedFiles(), "static"));
    Router.handle("GET", "/", bind(&App::homePage));
    // The store's calls that wait without blocking are awaited on the connection's loop.
    const bool onLoop = DB && DB->awaitsOnLoop();
    // The choice is made once, at registration, and again below for short links, from the same
    // flag. A missing store counts as one that does not await, which gives the blocking handlers.
    if (onLoop) {
        Router.handleAwaiting(
            "POST", "/", [this](const Request& req) { return shortenURLOnLoop(req); },
            AnswerForm::Json);
    } else {
        Router.handle("POST", "/", bind(&App::shortenURL), Blocking::Yes, AnswerForm::Json);
    }
    Router.handle("GET", "/login", bind(&App::loginGithub));
    Router.handle("GET", "/callback", bind(&App::githubCallback), Blocking::Yes);
    Router.handle("GET", "/logout", bind(&App::logout));
    Router.handle("GET", "/dashboard", bind(&App::dashboard), Blocking::Yes);
    Router.handle("DELETE", "/dashboard", bind(&App::deleteLink), Blocking::Yes, AnswerForm::Json);
    Router.handle("PUT", "/dashboard", bind(&App::updateLink), Blocking::Yes, AnswerForm::Json);
    Router.handlePrefix("GET", "/qr/", bind(&App::qrCode), Blocking::Yes);
    // With the API off these paths are not registered at all, so the handlers need no switch of
    // their own.
    if (ApiEnabled) {
        constexpr AnswerForm kJson = AnswerForm::Json;
        Router.handle("GET", "/dashboard/keys", bind(&App::keysPage), Blocking::Yes);
        Router.handle("POST", "/dashboard/keys", bind(&App::createKey), Blocking::Yes, kJson);
        Router.handle("DELETE", "/dashboard/keys", bind(&App::revokeKey), Blocking::Yes, kJson);
        // Every API answer carries the headers a page of an allowed origin needs to read it.
        auto api = [this, bind](Answer (App::*handler)(const Request&) const) {
            // The handler runs first and its answer is decorated afterwards, so an answer that
            // reports an error gets the headers too. The bound handler is held by value because
            // the locals of SetupRoutes() are gone when requests arrive.
            return [this, run = bind(handler)](const Request& req) {
                Answer answer = run(req);
                Cors.decorate(req, answer);
                return answer;
            };
        };
        Router.handle("POST", "/api/v1/links", api(&App::apiCreateLink), Blocking::Yes, kJson);
        Router.handle("GET", "/api/v1/links", api(&App::apiListLinks), Blocking::Yes, kJson);
        Router.handlePrefix("GET", "/api/v1/links/", api(&App::apiGetLink), Blocking::Yes, kJson);
        Router.handlePrefix("PATCH", "/api/v1/links/", api(&App::apiUpdateLink), Blocking::Yes,
                            kJson);
        Router.handlePrefix("DELETE", "/api/v1/links/", api(&App::apiDeleteLink), Blocking::Yes,
                            kJson);
        Router.handle("GET", "/api/v1/openapi.json", api(&App::apiDocument), Blocking::No, kJson);
        // Preflight routes mirror the shapes of the API routes above: two exact paths, and one
        // prefix that covers the links addressed by id. A new API path needs its OPTIONS route
        // here as well.
        if (Cors.enabled()) {
            auto preflight = [this](const Request& req) { return Cors.preflight(req); };
            for (const char* path : {"/api/v1/links", "/api/v1/openapi.json"})
                Router.handle("OPTIONS", path, preflight, Blocking::No, kJson);
            Router.handlePrefix("OPTIONS", "/api/v1/links/", preflight, Blocking::No, kJson);
        }
    }
    // Tests the pointer itself, so the statistics route exists exactly when there is a counter to
    // back it.
    if (Clicks) Router.handle("GET", "/dashboard/stats", bind(&App::clickStats), Blocking::Yes);
    if (ExportLinks) {
        Router.handle("GET", "/dashboard/export.csv", bind(&App::exportLinks), Blocking::Yes);
    }
    Router.handle("GET", "/-/health", bind(&App::health));
    Router.handle("GET", "/-/ready", bind(&App::ready), Blocking::Yes);
    // Gives the answer for a name the store remembers, or an empty optional. Both forms of the
    // short-link route below receive it.
    auto remembered = [this](const Request& req) { return redirectRemembered(req); };
    if (onLoop) {
        Router.handleShortURLAwaiting([this](const Request& req) { return redirectOnLoop(req); },
                                      remembered);
    } else {
        Router.handleShortURL(bind(&App::redirectToOriginal), Blocking::Yes, remembered);
    }
}

Result<void> App::Run() const {
    std::string port = envValue("PORT");
    // Started before the listener opens, because the hooks handed to the listener must already be
    // instrumented. A failure here returns with no public port opened.
    auto control = ServiceControl::start(Router);  // metrics and the graceful stop, when set
    if (!control) return control.error();
    if (ListenAddress.empty()) {
        logLine("Server running on port :" + port);
    } else {
        logLine("Server running on port :" + port + " at " + ListenAddress);
    }
    auto server = Server::listen(publicListenTarget(ListenAddress, port),
                                 (*control)->instrument(Router.hooks()));
    if (!server) return server.error();
    // The control and the server are both locals of this function, so they stay alive for as long
    // as serve() runs.
    return (*control)->serve(**server);
}

}  // namespace quorvo
