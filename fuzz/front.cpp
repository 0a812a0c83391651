// Fuzzes whole requests through the service's real front: the App with its routes
// (SetupRoutes), templates, recovery and request log, over a temporary database, with GitHub's
// endpoints pointed at a closed local port. The input is a request in HTTP's text form:
//     METHOD TARGET [HTTP/1.0 | HTTP/1.1] LF, header lines "Name: value" LF, an empty line,
//     the body (CR LF line ends are taken too).
// A request the server would refuse before the front (a method or header name that is no
// token, control bytes in the target or a header value) is skipped. The body goes through the
// front's body sink in chunks, as the server feeds it.
//
// Every answer must be one an HTTP client can read: a status from 100 to 599 with a reason
// phrase; header names that are tokens and values of visible characters, spaces and tabs; a
// Content-Length equal to the body's length; no body for 1xx, 204 and 304; exactly one
// Location, of printable ASCII, for a redirect; JSON bodies that Boost.JSON reads as one object;
// Set-Cookie lines of the cookie writer's form.
//
// The socket layer is not part of this program (see CMakeLists.txt), so this reads requests with
// its own small splitter instead of Beast's parser.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app.h"
#include "fuzz_check.h"
#include "http.h"
#include "platform/embedded.h"
#include "platform/server.h"
#include "recovery.h"
#include "request_log.h"
#include "store.h"

// App::Run names the socket layer, which nothing here calls.
namespace quorvo {
struct Server::Impl {};
Result<std::unique_ptr<Server>> Server::listen(std::string_view, ServerHooks, ServerOptions) {
    return Failure{"the fuzz target has no socket layer"};
}
Server::~Server() = default;
Result<void> Server::serve() { return Failure{"the fuzz target has no socket layer"}; }
void Server::stop() {}
void Server::drain() {}
ServerStats Server::stats() const { return {}; }
}  // namespace quorvo

namespace {

using quorvo::Answer;
using quorvo::Request;
using quorvo::fuzz::printable;

// The same key as the cookie target's, so that seeds can carry signed-in cookies.
constexpr const char* kKey = "fuzz-cookie-key";

std::filesystem::path gDirectory;
quorvo::App* gApp = nullptr;
quorvo::ServerHooks* gHooks = nullptr;
// With QUORVO_FUZZ_PRINT set, every request and its answer are printed: for looking at seeds.
bool gPrint = false;

void removeDirectory() {
    std::error_code ignored;
    if (!gDirectory.empty()) std::filesystem::remove_all(gDirectory, ignored);
}

bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!isTokenChar(c)) return false;
    }
    return true;
}

// Visible characters, spaces and tabs, and bytes of 0x80 and above (obs-text).
bool isFieldValue(std::string_view s) {
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

std::string_view trimSpaces(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The request of the input, or false for one the server would refuse itself.
bool readRequest(std::string_view input, Request& req, std::string& body) {
    size_t lf = input.find('\n');
    std::string_view line = input.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) return false;
    req.method = std::string(line.substr(0, space));
    std::string_view target = line.substr(space + 1);
    req.version = 11;
    if (const size_t second = target.find(' '); second != std::string_view::npos) {
        const std::string_view version = target.substr(second + 1);
        if (version == "HTTP/1.0") {
            req.version = 10;
        } else if (version != "HTTP/1.1") {
            return false;
        }
        target = target.substr(0, second);
    }
    req.target = std::string(target);
    if (!isToken(req.method) || req.target.empty()) return false;
    for (char ch : req.target) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7F) return false;
    }
    req.peerAddress = "127.0.0.1";
    while (lf != std::string_view::npos) {
        const size_t start = lf + 1;
        lf = input.find('\n', start);
        line =
            input.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) {
            if (lf != std::string_view::npos) body = std::string(input.substr(lf + 1));
            break;
        }
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) return false;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trimSpaces(line.substr(colon + 1));
        if (!isToken(name) || !isFieldValue(value)) return false;
        req.headers.emplace_back(std::string(name), std::string(value));
    }
    return true;
}

bool isCookieOctet(char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x21 && c <= 0x7E && c != '"' && c != ',' && c != ';' && c != '\\';
}

// "name=VALUE; Path=/; Max-Age=N; HttpOnly", as the cookie writer writes every cookie.
bool isSetCookieLine(std::string_view line) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || !isToken(line.substr(0, eq))) return false;
    const size_t semi = line.find(';', eq);
    if (semi == std::string_view::npos) return false;
    for (char c : line.substr(eq + 1, semi - eq - 1)) {
        if (!isCookieOctet(c)) return false;
    }
    std::string_view rest = line.substr(semi);
    constexpr std::string_view kPath = "; Path=/; Max-Age=";
    constexpr std::string_view kEnd = "; HttpOnly";
    if (!rest.starts_with(kPath) || !rest.ends_with(kEnd)) return false;
    rest = rest.substr(kPath.size(), rest.size() - kPath.size() - kEnd.size());
    if (rest.empty()) return false;
    for (char c : rest) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::string describe(const Request& req, std::string_view body, const Answer& answer) {
    std::string out = req.method + " " + printable(req.target) + "\n";
    for (const auto& [name, value] : req.headers)
        out += "  " + name + ": " + printable(value) + "\n";
    out += "  body " + printable(body, 200) + "\nanswer " + std::to_string(answer.status) + "\n";
    for (const auto& [name, value] : answer.headers)
        out += "  " + name + ": " + printable(value) + "\n";
    return out + "  body " + printable(answer.body, 300) + "\n";
}

void checkAnswer(const Request& req, std::string_view body, const Answer& answer) {
    const std::string context = describe(req, body, answer);
    const int status = answer.status;
    FUZZ_CHECK(status >= 100 && status <= 599 && !quorvo::reasonPhrase(status).empty(), context);

    size_t locations = 0;
    for (const auto& [name, value] : answer.headers) {
        FUZZ_CHECK(isToken(name), context + "header name " + printable(name));
        FUZZ_CHECK(isFieldValue(value), context + name + ": " + printable(value));
        if (quorvo::equalsIgnoreCase(name, "Location")) {
            ++locations;
            for (char ch : value) {
                const auto c = static_cast<unsigned char>(ch);
                FUZZ_CHECK(c > 0x20 && c < 0x7F, context + "Location " + printable(value));
            }
        }
        if (quorvo::equalsIgnoreCase(name, "Content-Length")) {
            FUZZ_CHECK(value == std::to_string(answer.body.size()), context);
        }
        if (quorvo::equalsIgnoreCase(name, "Set-Cookie")) {
            FUZZ_CHECK(isSetCookieLine(value), context + "Set-Cookie " + printable(value));
        }
    }
    const bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (redirect) FUZZ_CHECK(locations == 1, context + "a redirect needs one Location");
    if (status < 200 || status == 204 || status == 304) {
        FUZZ_CHECK(answer.body.empty(), context + "a body where none may be");
    }
    if (answer.header("Content-Type").starts_with("application/json")) {
        boost::json::error_code ec;
        const auto parsed = boost::json::parse(answer.body, ec);
        FUZZ_CHECK(!ec && parsed.is_object(), context + "JSON: " + ec.message());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/quorvo-fuzz-front-XXXXXX";
    FUZZ_CHECK(::mkdtemp(pattern) != nullptr, std::string("mkdtemp failed"));
    gDirectory = pattern;
    std::atexit(removeDirectory);

    auto* app = new quorvo::App;
    auto db = quorvo::openDatabase((gDirectory / "links.db").string());
    FUZZ_CHECK(db, db.error().text);
    app->DB = std::move(*db);
    auto pinged = app->DB->ping();
    FUZZ_CHECK(pinged, pinged.error().text);
    auto created = app->createTable();
    FUZZ_CHECK(created, created.error().text);
    app->CookieKey = kKey;
    // The API with keys, open to the pages of one other origin, so that its routes, its JSON
    // bodies and the Origin header are driven too.
    app->ApiEnabled = true;
    auto apiTables = app->createApiTables();
    FUZZ_CHECK(apiTables, apiTables.error().text);
    auto cors = quorvo::ApiCors::parse("https://app.example.org");
    FUZZ_CHECK(cors, cors.error().text);
    app->Cors = std::move(*cors);

    // GitHub is a closed port here: every exchange fails at once.
    app->GithubOAuthConfig = quorvo::initGithubOAuth();
    app->GithubOAuthConfig.ClientID = "fuzz-client";
    app->GithubOAuthConfig.ClientSecret = "fuzz-secret";
    app->GithubOAuthConfig.RedirectURL = "http://quorvo.test/callback";
    app->GithubOAuthConfig.TokenURL = "http://127.0.0.1:9/login/oauth/access_token";
    app->GithubOAuthConfig.UserURL = "http://127.0.0.1:9/user";
    app->GithubOAuthConfig.ConnectTimeout = std::chrono::milliseconds(200);
    app->GithubOAuthConfig.TotalTimeout = std::chrono::milliseconds(500);

    auto templates = quorvo::parsePageTemplates(quorvo::embeddedFiles());
    FUZZ_CHECK(templates, templates.error().text);
    app->Router.setTemplates(std::move(*templates));
    // The request log writes its records to /dev/null; recovery reports go to standard error.
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    app->Router.setObserver(quorvo::makeRequestLog(devNull, devNull, false));
    app->Router.setWrapper(quorvo::makeRecovery(2));
    app->SetupRoutes();
    gApp = app;
    gPrint = std::getenv("QUORVO_FUZZ_PRINT") != nullptr;
    gHooks = new quorvo::ServerHooks(gApp->Router.hooks());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    Request req;
    std::string body;
    if (!readRequest(input, req, body)) return 0;

    // The body in the chunks the input's length suggests, as the server feeds it.
    auto sink = gHooks->bodySink(req);
    const size_t chunk = body.size() / 3 + 1;
    for (size_t at = 0; at < body.size(); at += chunk) {
        sink->feed(std::string_view(body).substr(at, chunk));
    }
    sink->finish(req);

    quorvo::Dispatch dispatched = gHooks->dispatch(req);
    Answer answer = dispatched.job ? dispatched.job() : std::move(dispatched.answer);
    if (gPrint) std::fprintf(stderr, "%s\n", describe(req, body, answer).c_str());
    checkAnswer(req, body, answer);
    if (dispatched.report) gHooks->finished(req, answer, std::chrono::milliseconds(1), {});
    return 0;
}
