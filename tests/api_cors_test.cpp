/*
 * Checks which origins the CORS setting lets in and what that does to real answers. The setting
 * tests call ApiCors directly, first with texts and then through the environment; the handler
 * tests give a parsed setting to a test app and compare what an allowed origin, another origin and
 * an app without the setting receive. An origin that is not allowed is still served: the
 * difference lies in the headers, which the browser acts on.
 */
#include "api_cors.h"

#include <gtest/gtest.h>

#include "support/api_app.h"
#include "support/scoped_env.h"

namespace quorvo {
namespace {

using test::apiRequest;
using test::ApiTestApp;

// Parses a text the test expects to be good. A function that returns a value cannot use ASSERT, so
// a failure is recorded and the test goes on with a default ApiCors.
ApiCors corsOf(std::string_view text) {
    auto cors = ApiCors::parse(text);
    EXPECT_TRUE(cors) << cors.error().text;
    return cors ? std::move(*cors) : ApiCors{};
}

// Takes the request by value, so one request can be sent again under another origin. An empty
// origin adds no header at all.
Request fromOrigin(Request req, std::string_view origin) {
    if (!origin.empty()) req.headers.emplace_back("Origin", std::string(origin));
    return req;
}

TEST(ApiCorsSetting, ReadsEveryOriginOrAListOfOrigins) {
    struct Case {
        const char* text;
        const char* origin;
        // What the request should get back, or nullopt when its origin is refused. A setting of
        // "*" gives "*" itself, not the origin that asked.
        std::optional<std::string> allowed;
    };
    const Case kCases[] = {
        {"*", "https://anywhere.example", "*"},
        {" * ", "null", "*"},
        {"https://app.example.org", "https://app.example.org", "https://app.example.org"},
        // Origins compare in lower case; the answer echoes the request's.
        {"https://App.Example.org/", "https://app.EXAMPLE.org", "https://app.EXAMPLE.org"},
        {"https://a.example, http://localhost:3000,", "http://localhost:3000",
         "http://localhost:3000"},
        {"https://a.example", "http://a.example", std::nullopt},
        {"https://a.example", "https://a.example:8443", std::nullopt},
        {"https://a.example", "https://a.example.evil.example", std::nullopt},
        {"https://a.example", "", std::nullopt},
        {"", "https://a.example", std::nullopt},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.origin);
        EXPECT_EQ(corsOf(c.text).allowedOrigin(fromOrigin(apiRequest("GET", "/"), c.origin)),
                  c.allowed);
    }
}

TEST(ApiCorsSetting, RefusesWhatIsNoOriginAndTheSettingWithoutTheApi) {
    const std::pair<const char*, const char*> kRefused[] = {
        {"https://a.example/app", "QUORVO_API_CORS_ORIGINS: \"https://a.example/app\" has a path"},
        {"ftp://a.example",
         "QUORVO_API_CORS_ORIGINS: \"ftp://a.example\" is not an http or https URL"},
        {"https://a.example,*", "QUORVO_API_CORS_ORIGINS: \"*\" stands alone, not in a list"},
    };
    for (const auto& [text, failure] : kRefused) {
        SCOPED_TRACE(text);
        auto cors = ApiCors::parse(text);
        ASSERT_FALSE(cors);
        EXPECT_EQ(cors.error().text, failure);
    }

    // Stays set for both checks below, so QUORVO_API alone decides between them.
    test::ScopedEnv origins("QUORVO_API_CORS_ORIGINS", "https://a.example");
    {
        // The inner block ends this override before the next one of the same variable begins.
        test::ScopedEnv api("QUORVO_API", nullptr);
        auto cors = ApiCors::fromEnvironment();
        ASSERT_FALSE(cors);
        EXPECT_EQ(cors.error().text,
                  "QUORVO_API_CORS_ORIGINS: needs QUORVO_API=1, the API it opens to other origins");
    }
    test::ScopedEnv api("QUORVO_API", "1");
    EXPECT_TRUE(ApiCors::fromEnvironment());
}

// A page of an allowed origin passes the browser's preflight and reads every answer; a page of
// another origin gets neither, and the answers themselves are unchanged.
TEST(HandlerApiCors, AllowedOriginsPassThePreflightAndReadTheAnswers) {
    ApiTestApp app(corsOf("https://app.example.org"));
    const std::string key = app.makeKey(42);
    // No link "some-id" is made and no key is sent: a preflight is answered without looking at
    // either, as browsers send it without the Authorization header.
    const char* kPreflighted[] = {"/api/v1/links", "/api/v1/links/some-id",
                                  "/api/v1/links/some-id/clicks", "/api/v1/openapi.json"};
    for (const char* path : kPreflighted) {
        SCOPED_TRACE(path);
        Request ask = apiRequest("OPTIONS", path);
        ask.headers.emplace_back("Access-Control-Request-Method", "PATCH");
        ask.headers.emplace_back("Access-Control-Request-Headers", "authorization,content-type");

        Answer allowed = app.call(fromOrigin(ask, "https://app.example.org"));
        EXPECT_EQ(allowed.status, 204);
        EXPECT_EQ(allowed.body, "");
        EXPECT_EQ(allowed.header("Access-Control-Allow-Origin"), "https://app.example.org");
        // The same four methods are expected for each path, not just the PATCH that was asked for.
        EXPECT_EQ(allowed.header("Access-Control-Allow-Methods"), "GET, POST, PATCH, DELETE");
        EXPECT_EQ(allowed.header("Access-Control-Allow-Headers"), "Authorization, Content-Type");
        EXPECT_EQ(allowed.header("Access-Control-Max-Age"), "600");
        EXPECT_EQ(allowed.header("Access-Control-Allow-Credentials"), "");
        // The answer depends on the origin, so a shared cache must keep one per origin. The
        // refused origin below needs the header too, or its answer could be reused for an allowed
        // one.
        EXPECT_EQ(allowed.header("Vary"), "Origin");

        // The refusal is not in the status, which stays 204, but in the missing Allow headers,
        // without which the browser does not send the real request.
        Answer other = app.call(fromOrigin(ask, "https://elsewhere.example"));
        EXPECT_EQ(other.status, 204);
        EXPECT_EQ(other.header("Access-Control-Allow-Origin"), "");
        EXPECT_EQ(other.header("Access-Control-Allow-Methods"), "");
        EXPECT_EQ(other.header("Vary"), "Origin");
    }

    Request create = apiRequest("POST", "/api/v1/links", R"({"url":"https://e.example/"})", key);
    Answer made = app.call(fromOrigin(create, "https://app.example.org"));
    EXPECT_EQ(made.status, 201);
    EXPECT_EQ(made.header("Access-Control-Allow-Origin"), "https://app.example.org");
    // Scripts can read only a few basic headers of a cross-origin answer; Retry-After is not one
    // of them unless it is named here.
    EXPECT_EQ(made.header("Access-Control-Expose-Headers"), "Retry-After");

    // Refusals are readable too: the page learns its key is wrong.
    Answer refused =
        app.call(fromOrigin(apiRequest("GET", "/api/v1/links"), "https://app.example.org"));
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.header("Access-Control-Allow-Origin"), "https://app.example.org");

    // The key is valid, so the server does the work and answers 200; without the Allow-Origin
    // header the browser keeps the answer from the page.
    Answer other = app.call(
        fromOrigin(apiRequest("GET", "/api/v1/links", "", key), "https://elsewhere.example"));
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(other.header("Access-Control-Allow-Origin"), "");

    // The pages and the short links are no part of the API: nothing is added there.
    Answer home = app.call(fromOrigin(apiRequest("GET", "/"), "https://app.example.org"));
    EXPECT_EQ(home.header("Access-Control-Allow-Origin"), "");
    // Outside the API even an allowed origin gets no preflight answer.
    EXPECT_EQ(
        app.call(fromOrigin(apiRequest("OPTIONS", "/dashboard"), "https://app.example.org")).status,
        404);
}

// Unset, an API answer has no Access-Control header and OPTIONS is the front's 404.
TEST(HandlerApiCors, UnsetAddsNothing) {
    ApiTestApp app;
    const std::string key = app.makeKey(42);
    Answer preflight =
        app.call(fromOrigin(apiRequest("OPTIONS", "/api/v1/links"), "https://app.example.org"));
    EXPECT_EQ(preflight.status, 404);
    Answer listed = app.call(
        fromOrigin(apiRequest("GET", "/api/v1/links", "", key), "https://app.example.org"));
    EXPECT_EQ(listed.status, 200);
    // Walks the headers really sent, so that one with a name not thought of here would fail as
    // well. Vary must be absent too, since nothing now depends on the origin.
    for (const auto& [name, value] : listed.headers) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(name.starts_with("Access-Control")) << value;
        EXPECT_NE(name, "Vary");
    }
}

}  // namespace
}  // namespace quorvo
