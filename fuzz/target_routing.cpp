// Fuzzes the matching of request targets: Router::dispatch with the service's route table (stub
// handlers that name themselves) and the real static mount. The input is a byte of options (the
// method; whether an X-Forwarded-Prefix header comes, taken from the first line) and the target.
//   - a refused target is answered 400 and not reported; any other gives a path that begins
//     with "/" (absolute form included), apart from "*" and CONNECT's authority form;
//   - an origin-form target gives the path percent-decoded and the query as sent;
//   - a fixed route is reached only with its exact path and method; /:shortURL only with a path
//     of one non-empty segment that no fixed route takes, and req.shortURL never holds "/";
//   - a trailing-slash redirect (301 for GET, 307 otherwise) has a Location on this site (a "/"
//     but not "//", printable ASCII only) and, without a prefix header, leads to a route.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http.h"
#include "platform/url.h"
#include "static_mount.h"

namespace {

using quorvo::Answer;
using quorvo::Request;
using quorvo::fuzz::printable;

struct FixedRoute {
    const char* method;
    const char* path;
    const char* name;
};
constexpr FixedRoute kFixed[] = {
    {"GET", "/", "homePage"},
    {"POST", "/", "shortenURL"},
    {"GET", "/login", "loginGithub"},
    {"GET", "/callback", "githubCallback"},
    {"GET", "/logout", "logout"},
    {"GET", "/dashboard", "dashboard"},
    {"DELETE", "/dashboard", "deleteLink"},
    {"PUT", "/dashboard", "updateLink"},
};
constexpr const char* kShortURL = "redirectToOriginal";

constexpr const char* kMethods[] = {"GET",     "HEAD",    "POST", "PUT",   "DELETE", "PATCH",
                                    "OPTIONS", "CONNECT", "get",  "TRACE", "GET",    "GET",
                                    "POST",    "GET",     "PUT",  "DELETE"};

quorvo::Handler stub(const char* name) {
    return [name](const Request&) {
        Answer answer = quorvo::textAnswer(200, name);
        answer.setHeader("X-Route", name);
        return answer;
    };
}

const quorvo::Router& router() {
    static const quorvo::Router* r = [] {
        auto* made = new quorvo::Router;
        made->mountStatic(quorvo::StaticTree(quorvo::embeddedFiles(), "static"));
        bool blocking = false;
        for (const auto& route : kFixed) {
            made->handle(route.method, route.path, stub(route.name),
                         blocking ? quorvo::Blocking::Yes : quorvo::Blocking::No);
            blocking = !blocking;
        }
        made->handleShortURL(stub(kShortURL), quorvo::Blocking::Yes);
        return made;
    }();
    return *r;
}

struct Outcome {
    Answer answer;
    bool report = true;
};

Outcome dispatch(Request& req) {
    quorvo::Dispatch d = router().dispatch(req);
    Outcome out;
    out.report = d.report;
    out.answer = d.job ? d.job() : std::move(d.answer);
    return out;
}

bool isFixedPath(std::string_view method, std::string_view path) {
    for (const auto& route : kFixed) {
        if (method == route.method && path == route.path) return true;
    }
    return false;
}

std::string describe(const Request& req, const Outcome& out) {
    std::string text = req.method + " " + printable(req.target) + "\n  path " +
                       printable(req.path) + " query " +
                       (req.hasQuery ? printable(req.rawQuery) : "(none)") + " shortURL " +
                       printable(req.shortURL) + "\n  answer " + std::to_string(out.answer.status);
    for (const auto& [name, value] : out.answer.headers)
        text += "\n  " + name + ": " + printable(value);
    return text + "\n  body " + printable(out.answer.body, 80);
}

void checkLocation(std::string_view location, const std::string& context) {
    FUZZ_CHECK(location.starts_with("/") && !location.starts_with("//"), context);
    // Browsers read a backslash in a path as a slash: "/\\host" would name another host.
    const std::string_view path = location.substr(0, location.find('?'));
    FUZZ_CHECK(path.find('\\') == std::string_view::npos, context);
    for (char ch : location) {
        const auto c = static_cast<unsigned char>(ch);
        FUZZ_CHECK(c >= 0x20 && c < 0x7F, context);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const unsigned options = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

    Request req;
    req.method = kMethods[options & 15];
    req.headers.emplace_back("Host", "quorvo.test");
    bool prefixed = false;
    if (options & 0x10) {
        const size_t lf = rest.find('\n');
        if (lf != std::string_view::npos) {
            req.headers.emplace_back("X-Forwarded-Prefix", std::string(rest.substr(0, lf)));
            rest.remove_prefix(lf + 1);
            prefixed = true;
        }
    }
    req.target = std::string(rest);

    const Outcome out = dispatch(req);
    const std::string context = describe(req, out);
    const Answer& answer = out.answer;
    const std::string_view route = answer.header("X-Route");

    // A refused target.
    if (answer.status == 400) {
        FUZZ_CHECK(!out.report && route.empty(), context);
        return 0;
    }
    if (req.target != "*" && !(req.method == "CONNECT" && req.path.empty())) {
        FUZZ_CHECK(req.path.starts_with("/"), context);
    }

    // An origin-form target: the decoded path and the raw query.
    if (req.target.starts_with("/")) {
        const size_t question = req.target.find('?');
        const auto decoded = quorvo::pathUnescape(std::string_view(req.target).substr(0, question));
        FUZZ_CHECK(decoded && *decoded == req.path, context);
        FUZZ_CHECK(req.hasQuery == (question != std::string::npos), context);
        if (req.hasQuery) FUZZ_CHECK(req.rawQuery == req.target.substr(question + 1), context);
    }

    if (!route.empty()) {
        FUZZ_CHECK(out.report && answer.status == 200, context);
        if (route == kShortURL) {
            FUZZ_CHECK(req.method == "GET" && !req.shortURL.empty() &&
                           req.shortURL.find('/') == std::string::npos &&
                           req.path == "/" + req.shortURL && !isFixedPath("GET", req.path),
                       context);
        } else {
            bool found = false;
            for (const auto& r : kFixed) {
                if (route == r.name) found = req.method == r.method && req.path == r.path;
            }
            FUZZ_CHECK(found, context);
        }
        return 0;
    }
    FUZZ_CHECK(req.shortURL.empty(), context);

    // The static mount answers GET and HEAD below /static/ itself.
    if ((req.method == "GET" || req.method == "HEAD") && req.path.starts_with("/static/")) {
        FUZZ_CHECK(out.report, context);
        return 0;
    }

    // A trailing-slash redirect, or the not-found answer.
    if (!out.report) {
        FUZZ_CHECK(answer.status == (req.method == "GET" ? 301 : 307), context);
        const std::string_view location = answer.header("Location");
        checkLocation(location, context);
        if (prefixed) return 0;
        Request next;
        next.method = req.method;
        next.target = std::string(location);
        next.headers.emplace_back("Host", "quorvo.test");
        const Outcome followed = dispatch(next);
        const bool routed =
            !followed.answer.header("X-Route").empty() ||
            ((next.method == "GET" || next.method == "HEAD") && next.path.starts_with("/static/"));
        FUZZ_CHECK(followed.report && routed, context + "\nfollowed:\n" + describe(next, followed));
        return 0;
    }
    FUZZ_CHECK(answer.status == 404 && answer.body == "404 page not found", context);
    return 0;
}
