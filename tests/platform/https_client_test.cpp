#include "platform/https_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/fake_github.h"
#include "support/temp_dir.h"

namespace quorvo {
namespace {

using std::chrono::milliseconds;

class HttpsClient : public ::testing::Test {
protected:
    HttpsClient() : fake_(dir_) {}

    // Returns a fresh copy each time, so a test can change one option without touching the others.
    // Naming the fake server's CA file makes its certificate acceptable. The two time limits are
    // far above what a local exchange needs, so they matter only where a test lowers one.
    HttpsOptions trusting() const {
        HttpsOptions options;
        options.caFile = fake_.caFile();
        options.connectTimeout = milliseconds(5000);
        options.totalTimeout = milliseconds(10000);
        return options;
    }

    // Takes the names by value and sorts that copy, so header lists compare equal whatever order
    // they were sent in.
    static std::vector<std::string> sorted(std::vector<std::string> names) {
        std::sort(names.begin(), names.end());
        return names;
    }

    // Must stay declared before fake_, which is built from it: members are initialised in
    // declaration order and destroyed in reverse, so the directory object also outlives the
    // server.
    test::TempDir dir_;
    test::FakeGithub fake_;
};

TEST_F(HttpsClient, GetSendsOnlyHostAndTheListedHeaders) {
    // Registered without a query, while the request below carries ?x=1: the reply is found by the
    // path, and the record still keeps the whole target.
    fake_.on("/user", test::jsonReply(200, R"({"id":1})"));
    HttpsRequest request;
    request.url = fake_.url("/user?x=1");
    request.headers = {{"User-Agent", "Quorvo"}, {"Authorization", "Bearer t"}};

    auto answer = httpsSend(request, trusting());
    // ASSERT and not EXPECT, because the lines below dereference the answer; a failure has to end
    // the test here and show the error text.
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->contentType, "application/json");
    EXPECT_EQ(answer->body, R"({"id":1})");
    EXPECT_FALSE(answer->bodyTruncated);
    EXPECT_EQ(answer->bodyFailure, "");

    auto received = fake_.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "GET");
    EXPECT_EQ(received[0].target, "/user?x=1");
    // Comparing the complete list is what catches additions. The Accept header that libcurl sends
    // by default, for example, would make a fourth entry and fail the test.
    EXPECT_EQ(sorted(received[0].headerNames()),
              (std::vector<std::string>{"authorization", "host", "user-agent"}));
    EXPECT_EQ(received[0].header("Host"), "127.0.0.1:" + std::to_string(fake_.port()));
    EXPECT_EQ(received[0].header("User-Agent"), "Quorvo");
    EXPECT_EQ(received[0].header("Authorization"), "Bearer t");
    EXPECT_EQ(received[0].body, "");
}

TEST_F(HttpsClient, PostSendsTheBodyWithItsLengthAndNoAcceptOrExpect) {
    fake_.on("/token", test::formReply(200, "a=b"));
    HttpsRequest request;
    request.method = "POST";
    request.url = fake_.url("/token");
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = std::string(5000, 'x');  // long enough for libcurl to think of Expect

    auto answer = httpsSend(request, trusting());
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->contentType, "application/x-www-form-urlencoded");

    auto received = fake_.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "POST");
    // The exact list also rules out Transfer-Encoding, so the body is sent with its length
    // announced and not in chunks.
    EXPECT_EQ(sorted(received[0].headerNames()),
              (std::vector<std::string>{"content-length", "content-type", "host"}));
    EXPECT_EQ(received[0].header("Content-Length"), "5000");
    EXPECT_EQ(received[0].body, request.body);
}

TEST_F(HttpsClient, EmptyPostBodyIsSentWithLengthZero) {
    fake_.on("/token", test::formReply(200, ""));
    HttpsRequest request;
    request.method = "POST";
    request.url = fake_.url("/token");
    ASSERT_TRUE(httpsSend(request, trusting()));
    auto received = fake_.requests();
    ASSERT_EQ(received.size(), 1u);
    // The zero has to be stated: a server may answer 411 to a POST that gives no length at all.
    EXPECT_EQ(received[0].header("Content-Length"), "0");
}

TEST_F(HttpsClient, RefusesACertificateThatTheSystemStoreDoesNotTrust) {
    HttpsRequest request;
    request.url = fake_.url("/user");
    HttpsOptions options = trusting();
    // With no CA file named, the system store decides, and the CA of the fake server is not
    // expected to be in it.
    options.caFile.clear();

    auto answer = httpsSend(request, options);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(HttpsClient, RefusesACertificateForAnotherHostName) {
    // The certificate names the address 127.0.0.1 only.
    HttpsRequest request;
    // The port and the trusted CA are those of requests that succeed; only the host name differs,
    // so the name check alone is under test.
    request.url = "https://localhost:" + std::to_string(fake_.port()) + "/user";

    auto answer = httpsSend(request, trusting());
    ASSERT_FALSE(answer);
    EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(HttpsClient, RefusesPlainHttp) {
    HttpsRequest request;
    // The port is that of the running server, so the refusal cannot be put down to nobody
    // listening there.
    request.url = "http://127.0.0.1:" + std::to_string(fake_.port()) + "/user";
    EXPECT_FALSE(httpsSend(request, trusting()));
    EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(HttpsClient, RefusesUnsafeHeadersBeforeSendingAnything) {
    struct Case {
        std::string name, value;
    };
    // CR LF, a bare LF and NUL could each end or cut a header line early; DEL is a control
    // character too. The NUL row passes the length 10 (8 for "Bearer t", then NUL and x), because
    // a plain literal would stop at the NUL. The last three rows have bad names with a harmless
    // value.
    const Case cases[] = {
        {"Authorization", "Bearer t\r\nX-Injected: 1"},
        {"Authorization", "Bearer t\nX"},
        {"Authorization", std::string("Bearer t\0x", 10)},
        {"X-Del", "a\x7f"},
        {"Bad Name", "v"},
        {"", "v"},
        {"Bad:Name", "v"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsRequest request;
        request.url = fake_.url("/user");
        request.headers = {{c.name, c.value}};
        auto answer = httpsSend(request, trusting());
        ASSERT_FALSE(answer);
        // The value of a header may be a credential, so the error text must not quote it. The
        // first three rows are the ones that carry this word.
        EXPECT_EQ(answer.error().text.find("Bearer"), std::string::npos) << "a value was shown";
    }
    // One check after the loop is enough, since the record gathers requests across the rows.
    EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(HttpsClient, RefusesMethodsOtherThanGetAndPost) {
    HttpsRequest request;
    request.method = "DELETE";
    request.url = fake_.url("/user");
    auto answer = httpsSend(request, trusting());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text, "unsupported method DELETE");
}

TEST_F(HttpsClient, KeepsAtMostMaxBodyBytesAndStopsReading) {
    fake_.on("/big", test::jsonReply(200, std::string(100000, 'a')));
    HttpsRequest request;
    request.url = fake_.url("/big");
    HttpsOptions options = trusting();
    // Reaching the limit is not an error: the caller still gets the status and the first 1000 of
    // the 100000 bytes. bodyTruncated tells of the cut, while bodyFailure stays empty because the
    // transfer itself did not break.
    options.maxBody = 1000;

    auto answer = httpsSend(request, options);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, std::string(1000, 'a'));
    EXPECT_TRUE(answer->bodyTruncated);
    EXPECT_EQ(answer->bodyFailure, "");
}

TEST_F(HttpsClient, ABodyOfExactlyMaxBodyIsWhole) {
    fake_.on("/big", test::jsonReply(200, std::string(1000, 'a')));
    HttpsRequest request;
    request.url = fake_.url("/big");
    HttpsOptions options = trusting();
    // The limit is inclusive. A body of 1000 bytes against a limit of 1000 is whole, so the flag
    // may be set only when a byte past the limit turns up, not when the limit is reached.
    options.maxBody = 1000;

    auto answer = httpsSend(request, options);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->body.size(), 1000u);
    EXPECT_FALSE(answer->bodyTruncated);
}

TEST_F(HttpsClient, ABodyThatBreaksOffIsABodyFailureWithTheStatusKnown) {
    test::FakeReply cut;
    // The head is complete and promises 100 bytes, but only 5 follow.
    cut.raw =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"id\"";
    fake_.on("/user", cut);
    HttpsRequest request;
    request.url = fake_.url("/user");

    auto answer = httpsSend(request, trusting());
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->contentType, "application/json");
    // The call counts as a success because the head arrived whole, so a caller has to look at
    // bodyFailure before using the body. The wording is left open; only its presence is checked.
    EXPECT_NE(answer->bodyFailure, "");
    EXPECT_EQ(answer->body, "{\"id\"");
}

TEST_F(HttpsClient, AHeadThatBreaksOffIsNoAnswer) {
    test::FakeReply cut;
    // Breaks off inside a header line, before the blank line that ends the head. The status line
    // did arrive whole, but that is not enough for an answer.
    cut.raw = "HTTP/1.1 200 OK\r\nContent-Type: appl";
    fake_.on("/user", cut);
    HttpsRequest request;
    request.url = fake_.url("/user");
    EXPECT_FALSE(httpsSend(request, trusting()));
}

TEST_F(HttpsClient, DoesNotFollowRedirects) {
    test::FakeReply moved;
    moved.status = 302;
    // Points back at the same server, so following it would show up as a second recorded request.
    moved.headers = {{"Location", fake_.url("/elsewhere")}};
    fake_.on("/user", moved);
    HttpsRequest request;
    request.url = fake_.url("/user");

    auto answer = httpsSend(request, trusting());
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->status, 302);
    EXPECT_EQ(fake_.requests().size(), 1u);
}

TEST_F(HttpsClient, TakesTheFirstContentTypeAndNoneWhenAbsent) {
    test::FakeReply two;
    // The two spellings differ in case on purpose: both name the same header, and the first one
    // sent wins.
    two.headers = {{"content-type", "text/plain; charset=utf-8"},
                   {"Content-Type", "application/json"}};
    fake_.on("/two", two);
    fake_.on("/none", test::FakeReply{});
    HttpsRequest request;

    request.url = fake_.url("/two");
    auto answer = httpsSend(request, trusting());
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->contentType, "text/plain; charset=utf-8");

    request.url = fake_.url("/none");
    answer = httpsSend(request, trusting());
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->contentType, "");
}

TEST_F(HttpsClient, AServerThatNeverSpeaksEndsInAFailureAtTheConnectLimit) {
    test::SilentListener silent;
    HttpsRequest request;
    request.url = silent.url("/user");
    HttpsOptions options = trusting();
    // A peer that never speaks leaves the TLS handshake unfinished, so the connect limit has to
    // cover the handshake and not just the TCP connection. The total limit stays at 10 seconds.
    options.connectTimeout = milliseconds(200);
    EXPECT_FALSE(httpsSend(request, options));
}

TEST_F(HttpsClient, AnAnswerThatNeverComesEndsInAFailureAtTheTotalLimit) {
    test::FakeReply hang;
    hang.hang = true;
    fake_.on("/user", hang);
    HttpsRequest request;
    request.url = fake_.url("/user");
    HttpsOptions options = trusting();
    options.totalTimeout = milliseconds(300);
    EXPECT_FALSE(httpsSend(request, options));
    // The recorded request shows that connecting and sending were done, so the failure comes from
    // waiting for the answer.
    EXPECT_EQ(fake_.requests().size(), 1u);
}

}  // namespace
}  // namespace quorvo
