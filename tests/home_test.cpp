/*
 * Checks the exact HTML of the home page and the dashboard. The home page tests pass a request
 * with a chosen Cookie header to homePage and search the returned body for verbatim fragments, so
 * a change of spacing or class order in the markup must be repeated in the constants here. Cookies
 * for signed-in visitors come from the application's own setUserCookie, which ties writing the
 * cookie to reading it back. The dashboard tests skip request handling and render the template
 * directly from dashboardData. Each test builds its own TestApp.
 */
#include "home.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "identity.h"
#include "manage.h"
#include "support/test_app.h"

namespace quorvo {
namespace {

using test::getRequest;
using test::TestApp;

// The parts of the home page that depend on whether the visitor is signed in.
constexpr const char* kFieldSignedOut =
    R"(<input type="text" id="custom-name" name="custom_name" placeholder=" Login to enable custom names ✨ " disabled class="flex-grow px-4 py-2 rounded-full border border-gray-300 focus:outline-none focus:ring-2 focus:ring-blue-300">)";
// Differs from the signed-out field in two places: the placeholder text and the missing `disabled`
// attribute.
constexpr const char* kFieldSignedIn =
    R"(<input type="text" id="custom-name" name="custom_name" placeholder=" my-custom-name " class="flex-grow px-4 py-2 rounded-full border border-gray-300 focus:outline-none focus:ring-2 focus:ring-blue-300">)";
constexpr const char* kLoginLink =
    R"(<a href="/login" class="px-6 py-2 bg-blue-400 text-white rounded-full focus:outline-none focus:ring-2 focus:ring-blue-300 transition duration-300 ease-in-out transform hover:scale-105"><i class="fab fa-github"></i> Login using GitHub</a>)";
constexpr const char* kDashboardLink =
    R"(<a href="/dashboard" class="px-6 py-2 bg-blue-400 text-white rounded-full focus:outline-none focus:ring-2 focus:ring-green-300 transition duration-300 ease-in-out transform hover:scale-105">Dashboard</a>)";
constexpr const char* kLogoutLink =
    R"(<a href="/logout" class="px-6 py-2 bg-purple-400 text-white rounded-full focus:outline-none focus:ring-2 focus:ring-purple-300 transition duration-300 ease-in-out transform hover:scale-105">Logout</a>)";

// The Cookie header a browser sends back after the sign-in answer's Set-Cookie.
std::string cookieFromSignIn(const App& app, int64_t id) {
    // A blank Answer is enough to collect the header. Only the name=value part before the first
    // semicolon is kept, since attributes after it are not sent back by a browser; with no
    // semicolon, find gives npos and the whole line is returned.
    Answer signIn;
    app.setUserCookie(signIn, id);
    std::string line(signIn.header("Set-Cookie"));
    return line.substr(0, line.find(';'));
}

// The text between the first `from` and the next `to` after it, both included.
std::string between(const std::string& text, const std::string& from, const std::string& to) {
    auto begin = text.find(from);
    if (begin == std::string::npos) return "";
    // The search resumes after `from`, so a `to` that occurs inside `from` itself cannot end the
    // span. An empty result means that one of the two markers was not found.
    auto end = text.find(to, begin + from.size());
    if (end == std::string::npos) return "";
    return text.substr(begin, end + to.size() - begin);
}

// Counts occurrences, overlapping ones included, because the search moves on by one character:
// "aa" is found twice in "aaa".
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(HandlerHomePage, VisitorsWithoutAnAuthenticCookieGetTheDisabledFieldAndTheLoginLink) {
    TestApp app;
    const std::string otherKey =
        "user_id=42." + cookieMAC("another-key", "42");  // well formed, signed under another key
    // Each entry breaks a different part of a valid cookie: no signature, a signature of 64 zeros,
    // one made under another key, no value at all, and a signed value under the wrong cookie name.
    // For the last, substr(8) cuts off as many characters as `user_id=` has.
    const std::vector<std::string> cookies = {
        "",       "user_id=42", "user_id=42." + std::string(64, '0'),
        otherKey, "user_id=",   "session=" + test::signedInCookie(42).substr(8)};
    for (const auto& cookie : cookies) {
        SCOPED_TRACE(cookie);
        Answer answer = app->homePage(getRequest("/", cookie));
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_TRUE(answer.failures.empty());
        EXPECT_EQ(count(answer.body, kFieldSignedOut), 1u);
        EXPECT_EQ(count(answer.body, kLoginLink), 1u);
        // The signed-in placeholder and both signed-in links must be absent as well, since finding
        // the signed-out markup alone would not rule out a page that shows both variants.
        EXPECT_EQ(answer.body.find("my-custom-name"), std::string::npos);
        EXPECT_EQ(answer.body.find("/dashboard"), std::string::npos);
        EXPECT_EQ(answer.body.find("/logout"), std::string::npos);
        // Content-Type, checked above, is the one header allowed, so a Set-Cookie in the answer
        // would raise the size to 2.
        EXPECT_TRUE(answer.headers.size() == 1) << "no cookie is written";
    }
}

TEST(HandlerHomePage, SignedInUserGetsTheEnabledFieldAndDashboardThenLogout) {
    TestApp app;
    // The last id is the largest int64_t, which shows that the whole positive range survives being
    // written to the cookie and read back.
    for (int64_t id : {int64_t{1}, int64_t{42}, int64_t{9223372036854775807}}) {
        SCOPED_TRACE(id);
        Answer answer = app->homePage(getRequest("/", cookieFromSignIn(app.app(), id)));
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_TRUE(answer.failures.empty());
        EXPECT_EQ(count(answer.body, kFieldSignedIn), 1u);
        EXPECT_EQ(answer.body.find("Login to enable custom names"), std::string::npos);
        EXPECT_EQ(answer.body.find("/login"), std::string::npos);
        // The leading space makes this match the attribute as it is written in the signed-out
        // field.
        EXPECT_EQ(answer.body.find(" disabled"), std::string::npos);
        // Dashboard at the left end of the row, Logout at the right.
        EXPECT_EQ(between(answer.body, R"(<div class="mt-6 flex justify-between items-center">)",
                          "</div>"),
                  std::string(R"(<div class="mt-6 flex justify-between items-center">)") +
                      "\n            \n            " + kDashboardLink + "\n            " +
                      kLogoutLink + "\n            \n        </div>");
    }
}

// Turns the signed-in page into the signed-out one by swapping the known differences, then
// compares the whole bodies, so any further difference between the two fails the test.
TEST(HandlerHomePage, NothingButTheSignedInChoicesDependsOnTheVisitor) {
    TestApp app;
    std::string signedOut = app->homePage(getRequest("/")).body;
    std::string signedIn = app->homePage(getRequest("/", cookieFromSignIn(app.app(), 42))).body;

    auto replace = [](std::string& text, const std::string& from, const std::string& to) {
        auto at = text.find(from);
        // ASSERT_NE leaves only the lambda, not the test; it keeps text.replace from being called
        // with npos, which would throw.
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
    };
    replace(signedIn, kFieldSignedIn, kFieldSignedOut);
    // Both links are replaced in one step, together with the newline and twelve spaces between
    // them, because the signed-out page has a single link in their place.
    replace(signedIn, std::string(kDashboardLink) + "\n            " + kLogoutLink, kLoginLink);
    EXPECT_EQ(signedIn, signedOut);
}

TEST(HandlerHomePage, HeadLoadsItsResourcesInOrder) {
    TestApp app;
    std::string page = app->homePage(getRequest("/")).body;
    const std::vector<std::string> inOrder = {
        R"(<html lang="fr">)",
        R"(<meta charset="UTF-8">)",
        R"(<meta name="viewport" content="width=device-width, initial-scale=1.0">)",
        "<title>Quorvo - Raccourcisseur d'URL</title>",
        R"(<script src="https://cdn.jsdelivr.net/npm/tailwindcss-cdn@3.4.10/tailwindcss.js" integrity="sha384-cqoPWRPexlPol6Nnsc9Gt050DVIPQMSL4jB2ufKvIBxN7mo6FoC439ixYPCAAPq7" crossorigin="anonymous"></script>)",
        R"(<link rel="stylesheet" href="https://cdn.jsdelivr.net/npm/@fortawesome/fontawesome-free@5.15.4/css/all.min.css" integrity="sha384-DyZ88mC6Up2uqS4h/KRgHuoeGwBcD4Ng9SiP4dIRy0EXTlnuz47vAwmeGwVChigm" crossorigin="anonymous">)",
        R"(<link rel="icon" href="/static/img/logo.svg">)",
        "tailwind.config = {",
        "</head>",
        R"(<body class="min-h-screen flex flex-col items-center justify-center p-4 bg-[url('/static/img/hero.svg')] bg-cover">)",
        R"(<img src="/static/img/logo.svg" width="128" height="128" class="mb-4" alt="Quorvo">)",
        R"(<div class="bg-white/0 ring-1 ring-black/5 rounded-3xl p-8 w-full max-w-2xl backdrop-blur-md">)",
        R"(<form id="shorten-form" class="space-y-4">)",
        R"(<div id="result" role="alert" class="hidden )",
        R"(<div id="error" role="alert" class="hidden )",
        R"(<footer class="w-full text-center py-4 mt-8">)",
        "<script>",
        "</body>",
    };
    // Each search starts where the previous match ended, which is what enforces the order. It also
    // means that the bare `<script>` near the end of the list must come after the footer; an
    // earlier one does not satisfy it.
    size_t from = 0;
    for (const auto& part : inOrder) {
        SCOPED_TRACE(part);
        auto at = page.find(part, from);
        ASSERT_NE(at, std::string::npos);
        from = at + part.size();
    }
}

// The dashboard page's rows put each value where it stands with that place's escaping, so that
// hostile names and URLs show as text and the handlers receive the id exactly.
TEST(HandlerDashboardPage, RowsEscapeEachValueForItsPlace) {
    TestApp app;
    Link hostile;
    hostile.ID = R"(a'b"c</script>&+)";
    hostile.OriginalURL = "https://x.example/<img src=x onerror=alert(1)>";
    hostile.ShortURL = R"(q"uo'te)";
    std::string page;
    ASSERT_TRUE(
        app->Router.templates().render("dashboard.html", dashboardData({hostile}, "42"), page));

    // HTML escaping for attribute values: quotes, angle brackets, ampersand and plus become
    // entities, while the slash stays as it is.
    const std::string escapedId = "a&#39;b&#34;c&lt;/script&gt;&amp;&#43;";
    const std::string jsId = R"(a\u0027b\u0022c\u003c\/script\u003e\u0026\u002b)";
    EXPECT_EQ(
        count(page,
              R"(<td class="px-4 py-2">https://x.example/&lt;img src=x onerror=alert(1)&gt;</td>)"),
        1u);
    EXPECT_EQ(count(page, R"(<input type="text" id="new-name-)" + escapedId +
                              R"(" value="q&#34;uo&#39;te" placeholder="Short URL" )"),
              1u);
    EXPECT_EQ(count(page, "onclick=\"updateLink('" + jsId + "')\""), 1u);
    EXPECT_EQ(count(page, "onclick=\"deleteLink('" + jsId + "')\""), 1u);
    EXPECT_EQ(count(page, "<small>Account ID: 42</small>"), 1u);
}

TEST(HandlerDashboardPage, WithoutLinksTheTableHasItsHeaderRowAlone) {
    TestApp app;
    std::string page;
    ASSERT_TRUE(app->Router.templates().render("dashboard.html", dashboardData({}, "7"), page));
    // The unclosed `<tr` matches a row with or without attributes, so together with the next check
    // it proves that the header is the only row.
    EXPECT_EQ(count(page, "<tr"), 1u);
    EXPECT_EQ(count(page, "<tr class=\"bg-gray-100\">"), 1u);
    EXPECT_EQ(count(page, "<small>Account ID: 7</small>"), 1u);
    // The update and delete buttons carry onclick handlers, so none may remain when there are no
    // links.
    EXPECT_EQ(count(page, "onclick="), 0u);
}

}  // namespace
}  // namespace quorvo
