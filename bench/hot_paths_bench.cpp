// The pure functions every request of the redirect and shortening paths runs, one benchmark each:
// reading the identity cookie, the JSON object answer, the redirect answer with its Location,
// matching a request against the service's route table, and reading a .env file at start-up.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "http.h"
#include "identity.h"
#include "platform/dotenv.h"
#include "platform/embedded.h"
#include "platform/json.h"
#include "platform/url.h"

namespace {

using namespace quorvo;

constexpr std::string_view kKey = "bench-cookie-secret";

Request browserRequest(std::string target, std::string cookie) {
    Request req;
    req.method = "GET";
    req.target = std::move(target);
    req.headers = {{"Host", "sho.rt"},
                   {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) Gecko/20100101 Firefox/128.0"},
                   {"Accept", "text/html,application/xhtml+xml,*/*;q=0.8"},
                   {"Accept-Language", "en-GB,en;q=0.5"},
                   {"Cookie", std::move(cookie)}};
    return req;
}

// A signed-in visitor's cookie, checked as every handler that asks who is signed in does.
void BM_CurrentUserAuthentic(benchmark::State& state) {
    const std::string value = "583231." + cookieMAC(kKey, "583231");
    const Request req = browserRequest("/", "theme=dark; user_id=" + value + "; lang=en");
    for (auto _ : state) {
        std::string user = currentUser(req, kKey);
        benchmark::DoNotOptimize(user.data());
    }
}
BENCHMARK(BM_CurrentUserAuthentic);

// A visitor without the cookie: the common case on the redirect path.
void BM_CurrentUserAbsent(benchmark::State& state) {
    const Request req = browserRequest("/", "theme=dark; lang=en");
    for (auto _ : state) {
        std::string user = currentUser(req, kKey);
        benchmark::DoNotOptimize(user.data());
    }
}
BENCHMARK(BM_CurrentUserAbsent);

// The answer of a successful shortening.
void BM_JsonAnswerShortURL(benchmark::State& state) {
    for (auto _ : state) {
        Answer answer = jsonAnswer(200, {{"shortURL", std::string("3f9a0c1e")}});
        benchmark::DoNotOptimize(answer.body.data());
    }
}
BENCHMARK(BM_JsonAnswerShortURL);

// A store failure's answer, with text that needs HTML-safe escapes.
void BM_JsonAnswerEscapedError(benchmark::State& state) {
    const std::string text = "near \"<links>\": syntax error & more\n\tat line 1";
    for (auto _ : state) {
        Answer answer = jsonAnswer(500, {{"error", text}, {"success", false}});
        benchmark::DoNotOptimize(answer.body.data());
    }
}
BENCHMARK(BM_JsonAnswerEscapedError);

// The 302 answer of a redirect hit: target resolution, Location and the short HTML body.
void BM_RedirectAnswerAbsolute(benchmark::State& state) {
    Request req = browserRequest("/s00042", "");
    req.path = "/s00042";
    const std::string target = "https://example.com/articles/42?ref=bench&utm_source=mail";
    for (auto _ : state) {
        Answer answer = redirectAnswer(req, 302, target);
        benchmark::DoNotOptimize(answer.body.data());
    }
}
BENCHMARK(BM_RedirectAnswerAbsolute);

// A stored URL without scheme, resolved against the request path, with bytes to escape.
void BM_RedirectAnswerRelativeNonAscii(benchmark::State& state) {
    Request req = browserRequest("/s00042", "");
    req.path = "/s00042";
    const std::string target = "example.com/caf\xc3\xa9/../men\xc3\xbc?q=\xc3\xa9t\xc3\xa9";
    for (auto _ : state) {
        Answer answer = redirectAnswer(req, 302, target);
        benchmark::DoNotOptimize(answer.body.data());
    }
}
BENCHMARK(BM_RedirectAnswerRelativeNonAscii);

void BM_LocationValue(benchmark::State& state) {
    const std::string target = "https://example.com/articles/42?ref=bench&utm_source=mail";
    for (auto _ : state) {
        std::string value = locationValue(target);
        benchmark::DoNotOptimize(value.data());
    }
}
BENCHMARK(BM_LocationValue);

// The service's route table, with handlers that answer at once.
Router serviceRoutes() {
    Router router;
    auto answer = [](const Request&) { return Answer{}; };
    router.mountStatic(StaticTree(embeddedFiles(), "static"));
    router.handle("GET", "/", answer);
    router.handle("POST", "/", answer, Blocking::Yes);
    router.handle("GET", "/login", answer);
    router.handle("GET", "/callback", answer);
    router.handle("GET", "/logout", answer);
    router.handle("GET", "/dashboard", answer, Blocking::Yes);
    router.handle("DELETE", "/dashboard", answer, Blocking::Yes);
    router.handle("PUT", "/dashboard", answer, Blocking::Yes);
    router.handleShortURL(answer, Blocking::Yes);
    return router;
}

// Matching GET /<name>: the target read, the fixed paths tried, the parameter route taken.
void BM_DispatchShortURL(benchmark::State& state) {
    const Router router = serviceRoutes();
    const Request prototype = browserRequest("/s00042", "");
    for (auto _ : state) {
        Request req = prototype;
        Dispatch dispatched = router.dispatch(req);
        benchmark::DoNotOptimize(dispatched.job);
    }
}
BENCHMARK(BM_DispatchShortURL);

// The copy of the request alone, to tell it apart from the matching above.
void BM_CopyRequest(benchmark::State& state) {
    const Request prototype = browserRequest("/s00042", "");
    for (auto _ : state) {
        Request req = prototype;
        benchmark::DoNotOptimize(req.target.data());
    }
}
BENCHMARK(BM_CopyRequest);

// A path that only a trailing slash keeps from a route.
void BM_DispatchTrailingSlash(benchmark::State& state) {
    const Router router = serviceRoutes();
    const Request prototype = browserRequest("/dashboard/?tab=links", "");
    for (auto _ : state) {
        Request req = prototype;
        Dispatch dispatched = router.dispatch(req);
        benchmark::DoNotOptimize(dispatched.answer.status);
    }
}
BENCHMARK(BM_DispatchTrailingSlash);

// A .env file as an operator writes one.
void BM_ParseDotEnv(benchmark::State& state) {
    const std::string file =
        "# Quorvo settings\n"
        "DB_PATH=/var/lib/quorvo/links.db\n"
        "PORT=8080\n"
        "export GITHUB_CLIENT_ID=Iv1.0123456789abcdef\n"
        "GITHUB_CLIENT_SECRET='0123456789abcdef0123456789abcdef01234567'\n"
        "GITHUB_REDIRECT_URL=\"https://sho.rt/callback\"  # registered with GitHub\n"
        "COOKIE_SECRET=\"${GITHUB_CLIENT_SECRET}-cookies\"\n"
        "\n"
        "# end\n";
    for (auto _ : state) {
        auto vars = parseDotEnv(file);
        benchmark::DoNotOptimize(vars.has_value());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(file.size()) * state.iterations());
}
BENCHMARK(BM_ParseDotEnv);

}  // namespace
