/*
 * Checks how a short name becomes a redirect: the handler looks the name up in the store and
 * answers 302, 404 or, when the store fails, 500. A second, quicker path answers only from what
 * earlier lookups left in memory, and must then give the same answer as the handler. Every test
 * fills its own app's store directly and calls the handlers without the router. The app may run on
 * SQLite or PostgreSQL, and expectations differ where error texts or remembering do.
 */
#include "redirect.h"

#include <gtest/gtest.h>

#include "support/test_app.h"

namespace quorvo {
namespace {

using test::getRequest;
using test::TestApp;

TEST(HandlerRedirectToOriginal, AnswersTheStoredTargetOrNotFound) {
    TestApp app;
    struct Link {
        const char* name;
        const char* url;
    };
    for (Link l :
         {Link{"abc", "https://example.com/a?b=1"}, Link{"Abc", "https://example.com/upper"},
          Link{"my link", "https://example.com/space"}, Link{"a%20b", "https://example.com/pct"},
          Link{"empty", ""}, Link{"bare", "example.com/page"}}) {
        // The id is derived from the name, so the six rows have distinct ids.
        ASSERT_TRUE(app->DB->insertLink(std::string("id-") + l.name, l.url, l.name, ""));
    }
    struct Case {
        const char* name;
        int status;
        const char* location;
        // nullptr leaves the body unchecked.
        const char* body;
    };
    // Names are compared by exact case, so ABC misses both abc and Abc, and the row named a%20b is
    // not found as "a b". A target without a scheme is answered as a path on this host:
    // "example.com/page" becomes "/example.com/page", and an empty target becomes "/".
    const Case cases[] = {
        {"abc", 302, "https://example.com/a?b=1",
         "<a href=\"https://example.com/a?b=1\">Found</a>.\n\n"},
        {"Abc", 302, "https://example.com/upper",
         "<a href=\"https://example.com/upper\">Found</a>.\n\n"},
        {"ABC", 404, "", "Short URL not found"},
        {"my link", 302, "https://example.com/space", nullptr},
        {"a%20b", 302, "https://example.com/pct", nullptr},
        {"a b", 404, "", "Short URL not found"},
        {"empty", 302, "/", "<a href=\"/\">Found</a>.\n\n"},
        {"bare", 302, "/example.com/page", "<a href=\"/example.com/page\">Found</a>.\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Answer answer = app->redirectToOriginal(getRequest(std::string("/") + c.name));
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.header("Location"), c.location);
        if (c.body) {
            EXPECT_EQ(answer.body, c.body);
        }
        if (c.status == 404) {
            EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=utf-8");
        }
    }
}

TEST(HandlerRedirectToOriginal, StoreFailureAnswers500WithItsText) {
    TestApp app;
    // Without its table the lookup fails rather than finding nothing, which must not look like a
    // 404. The message is the database's own, so it depends on the engine.
    ASSERT_EQ(app.sql("DROP TABLE links"), "");
    Answer answer = app->redirectToOriginal(getRequest("/abc"));
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, app.onPostgres() ? R"({"error":"relation \"links\" does not exist"})"
                                            : R"({"error":"no such table: links"})");
}

TEST(HandlerRedirectToOriginal, StoredHeaderInjectionStaysInsideOneLocation) {
    TestApp app;
    for (const char* url :
         {"https://x.example/\r\nSet-Cookie: owned=1", "/\r\nSet-Cookie: owned=1"}) {
        SCOPED_TRACE(url);
        // Clears the row of the previous round, as both rounds use the same id and name.
        ASSERT_EQ(app.sql("DELETE FROM links"), "");
        ASSERT_TRUE(app->DB->insertLink("id", url, "inj", ""));
        Answer answer = app->redirectToOriginal(getRequest("/inj"));
        EXPECT_EQ(answer.status, 302);
        std::string_view location = answer.header("Location");
        EXPECT_EQ(location.find_first_of("\r\n"), std::string_view::npos) << location;
        // The line break has to survive in escaped form, as %0d%0a, rather than being dropped or
        // ending the header.
        EXPECT_NE(location.find("%0d%0aSet-Cookie"), std::string_view::npos) << location;
    }
}

// Only names that a lookup found, or found absent, are answered at once, exactly as
// redirectToOriginal answers them; after a rename the old name is left to redirectToOriginal
// again, which answers 404.
TEST(HandlerRedirectRemembered, AnswersOnlyWhatTheStoreRemembers) {
    TestApp app;
    ASSERT_TRUE(app->DB->insertLink("id-1", "example.com/page", "abc", "7"));
    // Inserting a link does not make it remembered; a lookup has to come first.
    EXPECT_EQ(app->redirectRemembered(getRequest("/abc")), std::nullopt);

    Answer looked = app->redirectToOriginal(getRequest("/abc"));
    ASSERT_EQ(looked.status, 302);
    std::optional<Answer> remembered = app->redirectRemembered(getRequest("/abc"));
    if (app.onPostgres()) {
        // Other processes may change a PostgreSQL table at any moment: nothing is remembered.
        EXPECT_EQ(remembered, std::nullopt);
    } else {
        ASSERT_TRUE(remembered);
        EXPECT_EQ(remembered->status, 302);
        // Headers and body are compared whole, so a client cannot tell which of the two paths
        // answered.
        EXPECT_EQ(remembered->headers, looked.headers);
        EXPECT_EQ(remembered->body, looked.body);
        EXPECT_EQ(remembered->header("Location"), "/example.com/page");
    }

    // An absent name is remembered as well, which spares the store repeated lookups of it.
    Answer missing = app->redirectToOriginal(getRequest("/nope"));
    ASSERT_EQ(missing.status, 404);
    std::optional<Answer> rememberedMiss = app->redirectRemembered(getRequest("/nope"));
    if (app.onPostgres()) {
        EXPECT_EQ(rememberedMiss, std::nullopt);
    } else {
        ASSERT_TRUE(rememberedMiss);
        EXPECT_EQ(rememberedMiss->status, 404);
        EXPECT_EQ(rememberedMiss->headers, missing.headers);
        EXPECT_EQ(rememberedMiss->body, missing.body);
    }

    // The rename has to drop what was remembered for abc, or the old redirect would still be
    // answered from memory. The result is nullopt, not a remembered 404, until the next lookup has
    // asked the store.
    ASSERT_TRUE(app->DB->renameLinkRow("moved", "id-1", "7"));
    EXPECT_EQ(app->redirectRemembered(getRequest("/abc")), std::nullopt);
    EXPECT_EQ(app->redirectToOriginal(getRequest("/abc")).status, 404);
}

}  // namespace
}  // namespace quorvo
