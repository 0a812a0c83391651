#pragma once
// The application record and every operation of it: the table of contents of
// the service. Made once at start-up by initialize(), read-only afterwards.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "api_cors.h"
#include "clicks.h"
#include "github.h"
#include "http.h"
#include "link_policy.h"
#include "listing_memory.h"
#include "platform/embedded.h"
#include "platform/result.h"
#include "store.h"

namespace quorvo {

struct App {
    std::shared_ptr<Database> DB;
    OAuthConfig GithubOAuthConfig;
    quorvo::Router Router;
    std::string CookieKey;
    // What a public instance refuses (QUORVO_SIGNIN_REQUIRED, QUORVO_URL_SCHEMES, ...): nothing
    // unless a setting says so.
    LinkPolicy Policy;
    // QUORVO_API=1: the key page, the key table and the routes under /api/v1/.
    bool ApiEnabled = false;
    // QUORVO_API_CORS_ORIGINS: the other origins whose pages may call the API; nobody unless set.
    ApiCors Cors;
    std::string ListenAddress;  // QUORVO_LISTEN: the one address to listen on; empty: every one
    // The redirects counted in memory (QUORVO_CLICKS=1), or none.
    std::shared_ptr<ClickCounter> Clicks;
    // Whether the signed-in user may download the links as CSV (QUORVO_EXPORT=1).
    bool ExportLinks = false;
    // The dashboards' rendered rows, reused while the store's commit mark stays; none: every
    // dashboard is rendered from the store.
    std::shared_ptr<ListingMemory> Listings = std::make_shared<ListingMemory>();

    // Route handlers --------------------------------------------------------
    // Each reads the request and returns its one answer; none ends the process.

    Answer homePage(const Request& req) const;            // GET /
    Answer shortenURL(const Request& req) const;          // POST /
    Answer loginGithub(const Request& req) const;         // GET /login
    Answer githubCallback(const Request& req) const;      // GET /callback
    Answer logout(const Request& req) const;              // GET /logout
    Answer dashboard(const Request& req) const;           // GET /dashboard
    Answer deleteLink(const Request& req) const;          // DELETE /dashboard
    Answer updateLink(const Request& req) const;          // PUT /dashboard
    Answer health(const Request& req) const;              // GET /-/health
    Answer ready(const Request& req) const;               // GET /-/ready
    Answer redirectToOriginal(const Request& req) const;  // GET /:shortURL
    // GET /:shortURL when the store remembers the name: the same answer, or nothing.
    std::optional<Answer> redirectRemembered(const Request& req) const;
    // POST / and GET /:shortURL on a store that awaits on the loop (Database::awaitsOnLoop):
    // the same answers, the store's call awaited on the connection's loop.
    OnLoop<Answer> shortenURLOnLoop(const Request& req) const;
    OnLoop<Answer> redirectOnLoop(const Request& req) const;
    Answer qrCode(const Request& req) const;       // GET /qr/{name}
    Answer clickStats(const Request& req) const;   // GET /dashboard/stats (counting on)
    Answer exportLinks(const Request& req) const;  // GET /dashboard/export.csv (export on)

    // Counts one successful redirect of req.shortURL, when counting is on.
    void countClick(const Request& req) const;
    // The answer of GET /:shortURL once the store has looked the name up.
    Answer redirectFound(const Request& req, const Result<std::optional<std::string>>& found) const;
    // What POST / asks to store, or the answer that refuses it; then the answer once the store
    // has tried.
    struct NewLink {
        std::string id, url, shortName, owner;
    };
    std::variant<Answer, NewLink> shortening(const Request& req) const;
    Answer shortened(const NewLink& link, const Result<void>& inserted) const;

    // API with keys: routed only when ApiEnabled --------------------------------

    Answer keysPage(const Request& req) const;       // GET /dashboard/keys
    Answer createKey(const Request& req) const;      // POST /dashboard/keys
    Answer revokeKey(const Request& req) const;      // DELETE /dashboard/keys
    Answer apiCreateLink(const Request& req) const;  // POST /api/v1/links
    Answer apiListLinks(const Request& req) const;   // GET /api/v1/links
    Answer apiGetLink(const Request& req) const;     // GET /api/v1/links/{id}
    Answer apiUpdateLink(const Request& req) const;  // PATCH /api/v1/links/{id}
    Answer apiDeleteLink(const Request& req) const;  // DELETE /api/v1/links/{id}
    Answer apiDocument(const Request& req) const;    // GET /api/v1/openapi.json
    // The user whose valid key "Authorization: Bearer KEY" carries, or the empty text for a
    // missing, malformed or revoked key; fails with the store's text.
    [[nodiscard]] Result<std::string> apiKeyOwner(const Request& req) const;

    // Identity cookie ---------------------------------------------------------

    // The id text of the signed-in user, or the empty text.
    [[nodiscard]] std::string currentUser(const Request& req) const;
    // Adds the sign-in form of the user_id cookie for a positive id.
    void setUserCookie(Answer& answer, int64_t id) const;
    // Adds the clearing form of the user_id cookie.
    void clearUserCookie(Answer& answer) const;

    // Start-up ----------------------------------------------------------------

    // Runs the schema statement; fails with the store's text. With counting on, also creates
    // the table `link_clicks` and starts moving the counts to it every
    // ClickCounter::kDefaultInterval.
    [[nodiscard]] Result<void> createTable() const;
    // Creates the key table when ApiEnabled, and does nothing otherwise; fails with the store's
    // text.
    [[nodiscard]] Result<void> createApiTables() const;
    // Moves the counts taken so far to the store (nothing to do with counting off); for the
    // last moments before the process exits.
    [[nodiscard]] Result<void> flushClicks() const;
    // Registers the static mount and the routes on Router.
    void SetupRoutes();
    // Reads PORT, logs "Server running on port :" and PORT, and serves on
    // ":" + PORT until the process ends; returns only with the listener's failure.
    // With a ListenAddress the line ends " at " and the address, and only that
    // address is listened on.
    [[nodiscard]] Result<void> Run() const;
};

// Start-up steps 1 to 9: the .env file, the network settings, the store, the
// OAuth settings, the cookie key, the front and its templates. Fails with
// the first failure's text; a template set that does not parse ends the
// process with status 2.
[[nodiscard]] Result<std::unique_ptr<App>> initialize();

// QUORVO_LISTEN: an IPv4 or IPv6 address, or the empty text when unset. Fails
// with `QUORVO_LISTEN: "x" is not an IPv4 or IPv6 address`.
[[nodiscard]] Result<std::string> listenAddressSetting();

// Where the public listener listens: `port` (PORT) on the QUORVO_LISTEN address, an IPv6 one in
// brackets ("[::1]:8080"), or on every address (":8080") when `address` is empty.
[[nodiscard]] std::string publicListenTarget(const std::string& address, const std::string& port);

// Whether the setting `name` (QUORVO_CLICKS, QUORVO_EXPORT) is on: "1" alone switches it on, and
// any other value, "true" too, leaves it off.
[[nodiscard]] bool switchedOnByOne(const char* name);

// The compiled-in files below "templates/", parsed into one set known by
// their base names.
[[nodiscard]] Result<TemplateSet> parsePageTemplates(std::span<const EmbeddedFile> files);

}  // namespace quorvo
