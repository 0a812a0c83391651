// Two processes of the built service on different ports, sharing one PostgreSQL schema: what one
// stores or changes, the other answers at once, and a short name stays unique across both, also
// when both are asked for it at the same moment.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <latch>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/service.h"
#include "identity.h"
#include "support/pg_schema.h"

namespace quorvo::test {
namespace {

// Both processes get this as COOKIE_SECRET and signedInCookie signs with it, so one cookie is good
// at either instance. A second value in any of these places would turn the signed-in requests into
// anonymous ones.
constexpr const char* kCookieSecret = "two-instances-cookie-secret";
constexpr const char* kTaken = R"({"error":"Short URL already exists"})";
constexpr const char* kNotFound = "Short URL not found";

// The parts of an answer these tests read.
struct Reply {
    int status = 0;  // 0 when nothing came back
    std::string location;
    std::string body;
};

// Takes the answer apart without failing: text with no status line leaves status at 0, and text
// with no blank line counts as head alone, with an empty body. A test therefore sees a lost answer
// as a wrong status.
Reply parseReply(const std::string& raw) {
    Reply reply;
    std::smatch m;
    // Exactly three digits and a space must follow the version, so stoi gets a number it can
    // always convert.
    if (std::regex_search(raw, m, std::regex(R"(^HTTP/1\.1 (\d{3}) )"))) {
        reply.status = std::stoi(m[1]);
    }
    size_t end = raw.find("\r\n\r\n");
    std::string head = raw.substr(0, end);
    // Searching the head alone keeps a Location in the body out. The leading line break keeps out
    // names that merely end in Location, such as Content-Location, and costs nothing because the
    // status line comes first.
    if (std::regex_search(head, m, std::regex("\r\nLocation: ([^\r]*)", std::regex::icase))) {
        reply.location = m[1];
    }
    if (end != std::string::npos) reply.body = raw.substr(end + 4);
    return reply;
}

// Each header must come without its line end, which is added here. Connection: close asks the
// service to end the connection after its answer, and Content-Length is sent even for an empty
// body, as "Content-Length: 0".
std::string request(const std::string& method, const std::string& target,
                    const std::vector<std::string>& headers, const std::string& body) {
    std::string text =
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& h : headers) text += h + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

// The Cookie header that signs in user 42 under kCookieSecret.
std::string signedInCookie() { return "Cookie: user_id=42." + cookieMAC(kCookieSecret, "42"); }

// Each test gets a schema and two processes of its own. The first argument of the helpers picks
// the instance and must be 0 or 1, since the array index is not checked.
class PostgresTwoInstances : public ::testing::Test {
protected:
    void SetUp() override {
        std::string url = testPostgresUrl();
        // Skipping returns from SetUp with schema_ and both services still null. The test body
        // does not run then, so nothing dereferences them.
        if (url.empty()) GTEST_SKIP() << "QUORVO_TEST_POSTGRES is not set";
        schema_ = std::make_unique<PgSchema>(url);
        // Both start at once on the empty schema, as the instances of one deployment may.
        for (auto& instance : instances_) {
            instance.port = freePort();
            std::map<std::string, std::string> env{{"DB_PATH", schema_->dataSource()},
                                                   {"PORT", std::to_string(instance.port)},
                                                   {"COOKIE_SECRET", kCookieSecret}};
            // insert leaves keys that are already there alone, so extraEnv_ can add variables but
            // cannot replace DB_PATH, PORT or COOKIE_SECRET.
            env.insert(extraEnv_.begin(), extraEnv_.end());
            instance.service = std::make_unique<Service>(instance.dir, env);
        }
        // Waiting has a loop of its own: done inside the first loop, it would let instance 0
        // finish starting before instance 1 begins. The ASSERT keeps the test body from running
        // against a service that is not up, and shows what that service wrote to stderr.
        for (auto& instance : instances_) {
            ASSERT_TRUE(instance.service->waitUntilServing(instance.port))
                << instance.service->process().err();
        }
    }

    Reply exchange(int which, const std::string& text) {
        return parseReply(rawExchange(instances_[which].port, text));
    }
    // POST / with a url-encoded body.
    Reply shorten(int which, const std::string& body, const std::string& cookie = "") {
        std::vector<std::string> headers{"Content-Type: application/x-www-form-urlencoded"};
        if (!cookie.empty()) headers.push_back(cookie);
        return exchange(which, request("POST", "/", headers, body));
    }
    // The name goes into the path unescaped, so it must consist of characters that need no
    // encoding.
    Reply follow(int which, const std::string& name) {
        return exchange(which, request("GET", "/" + name, {}, ""));
    }
    // PUT or DELETE /dashboard as the signed-in user 42.
    Reply manage(int which, const std::string& method, const std::string& json) {
        return exchange(which, request(method, "/dashboard",
                                       {signedInCookie(), "Content-Type: application/json"}, json));
    }
    // The id of the row with this short name, read from the schema.
    std::string idOf(const std::string& name) {
        // The name is spliced into the SQL as it stands, so pass plain literals only. The expected
        // 37 characters are a 36-character id and the line end; no row or several rows give
        // another length.
        std::string id = schema_->sql("SELECT id FROM links WHERE short_url = '" + name + "'");
        EXPECT_EQ(id.size(), 37u) << id;
        // EXPECT lets the function go on after a wrong size, so the text may be empty here, and
        // back() on an empty string is undefined.
        if (!id.empty() && id.back() == '\n') id.pop_back();
        return id;
    }

    // Members are destroyed in reverse order, so the service goes before the directory it was
    // started with.
    struct Instance {
        TempDir dir;
        int port = 0;
        std::unique_ptr<Service> service;
    };
    std::map<std::string, std::string> extraEnv_;  // set before SetUp by a suite of its own
    std::unique_ptr<PgSchema> schema_;
    std::array<Instance, 2> instances_;  // declared last: stopped before the schema is dropped
};

// Goes both ways: a chosen name from instance 0 to 1, then a name the service draws itself from 1
// to 0.
TEST_F(PostgresTwoInstances, LinkShortenedOnOneRedirectsOnTheOther) {
    Reply named = shorten(0, "url=https%3A%2F%2Fexample.com%2Fnamed&custom_name=named");
    EXPECT_EQ(named.status, 200);
    EXPECT_EQ(named.body, R"({"shortURL":"named"})");
    Reply there = follow(1, "named");
    EXPECT_EQ(there.status, 302);
    EXPECT_EQ(there.location, "https://example.com/named");

    Reply drawn = shorten(1, "url=https%3A%2F%2Fexample.com%2Fdrawn");
    EXPECT_EQ(drawn.status, 200);
    std::smatch m;
    // An ASSERT, because m[1] is used next. The raw string needs the delimiter "re": the pattern
    // contains a closing parenthesis followed by a quote, which would end a plain raw string
    // early.
    ASSERT_TRUE(
        std::regex_match(drawn.body, m, std::regex(R"re(\{"shortURL":"([0-9a-f]{8})"\})re")))
        << drawn.body;
    Reply back = follow(0, m[1]);
    EXPECT_EQ(back.status, 302);
    EXPECT_EQ(back.location, "https://example.com/drawn");
}

TEST_F(PostgresTwoInstances, RenameOnOneIsSeenByTheOtherAtOnce) {
    ASSERT_EQ(
        shorten(0, "url=https%3A%2F%2Fexample.com%2Fr&custom_name=before", signedInCookie()).status,
        200);
    // Both have answered the old name before the rename, so either may remember it.
    ASSERT_EQ(follow(0, "before").status, 302);
    ASSERT_EQ(follow(1, "before").status, 302);

    // The answer to the shortening carries just the name, so the id that the rename needs is read
    // from the schema.
    Reply renamed = manage(1, "PUT", R"({"id":")" + idOf("before") + R"(","new_name":"after"})");
    EXPECT_EQ(renamed.status, 200);
    EXPECT_EQ(renamed.body, R"({"success":true})");

    // Asked of the instance that did not rename, and without a retry, so even a short delay in
    // seeing the change fails the test.
    Reply old = follow(0, "before");
    EXPECT_EQ(old.status, 404);
    EXPECT_EQ(old.body, kNotFound);
    Reply moved = follow(0, "after");
    EXPECT_EQ(moved.status, 302);
    EXPECT_EQ(moved.location, "https://example.com/r");
}

TEST_F(PostgresTwoInstances, DeleteOnOneIsSeenByTheOtherAtOnce) {
    ASSERT_EQ(
        shorten(1, "url=https%3A%2F%2Fexample.com%2Fd&custom_name=doomed", signedInCookie()).status,
        200);
    ASSERT_EQ(follow(0, "doomed").status, 302);

    // Read before the delete, while the row still exists, and kept because the expected answer
    // repeats it.
    const std::string id = idOf("doomed");
    Reply deleted = manage(1, "DELETE", R"({"id":")" + id + R"("})");
    EXPECT_EQ(deleted.status, 200);
    EXPECT_EQ(deleted.body, R"({"id":")" + id + R"(","success":true})");

    Reply gone = follow(0, "doomed");
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, kNotFound);
}

TEST_F(PostgresTwoInstances, TakenNameIsRefusedAcrossInstances) {
    ASSERT_EQ(shorten(0, "url=https%3A%2F%2Fexample.com%2Ffirst&custom_name=taken").status, 200);

    Reply again =
        shorten(1, "url=https%3A%2F%2Fexample.com%2Fsecond&custom_name=taken", signedInCookie());
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.body, kTaken);

    ASSERT_EQ(
        shorten(1, "url=https%3A%2F%2Fexample.com%2Fother&custom_name=other", signedInCookie())
            .status,
        200);
    // User 42 created "other", so the rename is refused for the name it asks for and not for want
    // of ownership.
    Reply renamed = manage(1, "PUT", R"({"id":")" + idOf("other") + R"(","new_name":"taken"})");
    EXPECT_EQ(renamed.status, 400);
    EXPECT_EQ(renamed.body, kTaken);

    // Neither refusal may leave a trace: "taken" still leads to the first URL and "other" keeps
    // its name, seen from both instances.
    for (int which : {0, 1}) {
        SCOPED_TRACE(which);
        Reply first = follow(which, "taken");
        EXPECT_EQ(first.status, 302);
        EXPECT_EQ(first.location, "https://example.com/first");
        EXPECT_EQ(follow(which, "other").location, "https://example.com/other");
    }
}

TEST_F(PostgresTwoInstances, SimultaneousShorteningsOfOneNameGiveOne200AndOne400) {
    for (int round = 0; round < 20; ++round) {
        const std::string name = "race" + std::to_string(round);
        SCOPED_TRACE(name);
        std::array<Reply, 2> replies;
        // The count must equal the number of threads: with fewer arrivals they would wait forever.
        // Each thread builds its body first, so that little but the request itself follows the
        // release.
        std::latch ready(2);
        std::vector<std::thread> threads;
        for (int which : {0, 1}) {
            // which is copied because the loop variable changes and ends before the thread may
            // run. The rest can be captured by reference, since the threads are joined within the
            // round, and each writes its own element of replies.
            threads.emplace_back([&, which] {
                std::string body = "url=https%3A%2F%2Fexample.com%2F" + std::to_string(which) +
                                   "&custom_name=" + name;
                ready.arrive_and_wait();
                replies[which] = shorten(which, body);
            });
        }
        for (auto& thread : threads) thread.join();

        // 200 and 400 in either order make 600, while two successes make 400 and two refusals 800.
        // Another pair with the same sum, such as 300 and 300, fails at the bodies below.
        ASSERT_EQ(replies[0].status + replies[1].status, 600)
            << replies[0].body << " / " << replies[1].body;
        const int winner = replies[0].status == 200 ? 0 : 1;
        EXPECT_EQ(replies[winner].body, R"({"shortURL":")" + name + "\"}");
        EXPECT_EQ(replies[1 - winner].body, kTaken);
        EXPECT_EQ(schema_->sql("SELECT count(*) FROM links WHERE short_url = '" + name + "'"),
                  "1\n");
        for (int which : {0, 1}) {
            EXPECT_EQ(follow(which, name).location,
                      "https://example.com/" + std::to_string(winner));
        }
    }
}

// The same two instances, each with the lookup memory on.
class PostgresTwoInstancesWithMemory : public PostgresTwoInstances {
protected:
    void SetUp() override {
        // Has to be set before the base SetUp, which builds the environment and starts the
        // processes.
        extraEnv_ = {{"QUORVO_PG_LOOKUP_MEMORY", "1"}};
        PostgresTwoInstances::SetUp();
    }
};

// Each instance answers the name from its memory; after the rename through one, the other
// answers the old name 404 once the notification has come, and never 302 again.
TEST_F(PostgresTwoInstancesWithMemory, RenameOnOneReachesTheOthersMemory) {
    // PostgreSQL delivers a notification to sessions already listening, so both instances must
    // report that they listen before the rename happens. Otherwise the other instance might miss
    // it.
    for (auto& instance : instances_) {
        ASSERT_TRUE(instance.service->process().waitForErr(
            "Lookup memory on: notifications arrive on channel quorvo_links_",
            std::chrono::seconds(10)))
            << instance.service->process().err();
    }
    ASSERT_EQ(
        shorten(0, "url=https%3A%2F%2Fexample.com%2Fm&custom_name=kept", signedInCookie()).status,
        200);
    for (int which : {0, 1}) {
        // Repeated so that the later requests find a name the instance has already looked up.
        for (int i = 0; i < 3; ++i) ASSERT_EQ(follow(which, "kept").status, 302);
    }

    Reply renamed = manage(0, "PUT", R"({"id":")" + idOf("kept") + R"(","new_name":"moved"})");
    ASSERT_EQ(renamed.status, 200);
    EXPECT_EQ(follow(0, "kept").status, 404);  // the instance that renamed it: at once

    bool gone = false;
    // Polls for about ten seconds at most, 1000 rounds of 10 ms plus the requests, and stops at
    // the first 404.
    for (int i = 0; i < 1000 && !gone; ++i) {
        gone = follow(1, "kept").status == 404;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(follow(1, "kept").status, 404);
    Reply moved = follow(1, "moved");
    EXPECT_EQ(moved.status, 302);
    EXPECT_EQ(moved.location, "https://example.com/m");
}

}  // namespace
}  // namespace quorvo::test
