#include "platform/oauth2.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_github.h"
#include "support/temp_dir.h"

namespace quorvo {
namespace {

using std::chrono::milliseconds;

// ---------------------------------------------------------------------------
// The authorization URL

TEST(AuthCodeURL, WritesTheMembersInNameOrderEscaped) {
    struct Case {
        const char* label;
        std::string clientID, redirectURL, authURL;
        std::vector<std::string> scopes;
        std::string state, want;
    };
    const Case cases[] = {
        {"all members",
         "client-1",
         "http://localhost:8080/callback",
         "https://gh.test/authorize",
         {"user:email"},
         "0123abcd",
         "https://gh.test/authorize?client_id=client-1"
         "&redirect_uri=http%3A%2F%2Flocalhost%3A8080%2Fcallback"
         "&response_type=code&scope=user%3Aemail&state=0123abcd"},
        {"no redirect URL",
         "client-1",
         "",
         "https://gh.test/authorize",
         {"user:email"},
         "s",
         "https://gh.test/authorize?client_id=client-1&response_type=code&scope=user%3Aemail"
         "&state=s"},
        {"empty client id still sent",
         "",
         "",
         "https://gh.test/authorize",
         {"user:email"},
         "s",
         "https://gh.test/authorize?client_id=&response_type=code&scope=user%3Aemail&state=s"},
        {"no scopes",
         "c",
         "",
         "https://gh.test/authorize",
         {},
         "s",
         "https://gh.test/authorize?client_id=c&response_type=code&state=s"},
        {"scopes joined by spaces",
         "c",
         "",
         "https://gh.test/authorize",
         {"repo", "user:email"},
         "s",
         "https://gh.test/"
         "authorize?client_id=c&response_type=code&scope=repo+user%3Aemail&state=s"},
        {"URL that holds a query",
         "c",
         "",
         "https://gh.test/authorize?allow_signup=false",
         {},
         "s",
         "https://gh.test/authorize?allow_signup=false&client_id=c&response_type=code&state=s"},
        {"escapes every other byte",
         "a b&c=d",
         "",
         "https://gh.test/a",
         {},
         "-_.~/\xC3\xA9",
         "https://gh.test/a?client_id=a+b%26c%3Dd&response_type=code&state=-_.~%2F%C3%A9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        OAuth2Config config;
        config.ClientID = c.clientID;
        config.ClientSecret = "never-in-the-url";
        config.RedirectURL = c.redirectURL;
        config.AuthURL = c.authURL;
        config.Scopes = c.scopes;
        EXPECT_EQ(authCodeURL(config, c.state), c.want);
    }
}

// ---------------------------------------------------------------------------
// Reading the token answer

HttpsResponse answer(int status, std::string contentType, std::string body) {
    HttpsResponse response;
    response.status = status;
    response.contentType = std::move(contentType);
    response.body = std::move(body);
    return response;
}

TEST(ReadTokenAnswer, ReadsJsonAndFormAnswersAlike) {
    struct Case {
        const char* contentType;
        const char* body;
    };
    constexpr Case kCases[] = {
        {"application/json",
         R"({"access_token":"tok","token_type":"bearer","refresh_token":"r","expires_in":3600})"},
        {"application/json; charset=utf-8", R"( {"access_token":"tok","token_type":"bearer",)"
                                            R"("refresh_token":"r","expires_in":"3600"} )"},
        {"", R"({"access_token":"tok","token_type":"bearer",)"
             R"("refresh_token":"r","expires_in":3600,"scope":"x"})"},
        {"text/html",
         R"({"access_token":"tok","token_type":"bearer","refresh_token":"r","expires_in":3600})"},
        {"application/x-www-form-urlencoded",
         "access_token=tok&token_type=bearer&refresh_token=r&expires_in=3600"},
        {"Application/X-WWW-Form-Urlencoded; charset=utf-8",
         "access_token=tok&token_type=bearer&refresh_token=r&expires_in=3600&scope=user%3Aemail"},
        {"text/plain", "access_token=tok&&token_type=bearer&refresh_token=r&expires_in=3600"},
        {"text/plain; charset=utf-8",
         "access_token=tok&token_type=bearer&refresh_token=r&expires_in=3600&access_token=later"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.contentType) + " " + c.body);
        auto token = readTokenAnswer(answer(200, c.contentType, c.body));
        ASSERT_TRUE(token) << token.error().text;
        EXPECT_EQ(token->AccessToken, "tok");
        EXPECT_EQ(token->TokenType, "bearer");
        EXPECT_EQ(token->RefreshToken, "r");
        EXPECT_EQ(token->ExpiresIn, 3600);
    }
}

TEST(ReadTokenAnswer, DecodesFormEscapes) {
    auto token = readTokenAnswer(
        answer(200, "application/x-www-form-urlencoded", "access_token=a%2Bb+c&token_type=mac"));
    ASSERT_TRUE(token) << token.error().text;
    EXPECT_EQ(token->AccessToken, "a+b c");
    EXPECT_EQ(token->TokenType, "mac");
    EXPECT_EQ(token->RefreshToken, "");
    EXPECT_EQ(token->ExpiresIn, 0);
}

TEST(ReadTokenAnswer, TheLastOfARepeatedJsonMemberCounts) {
    auto token = readTokenAnswer(
        answer(200, "application/json", R"({"access_token":"a","access_token":"b"})"));
    ASSERT_TRUE(token) << token.error().text;
    EXPECT_EQ(token->AccessToken, "b");
}

TEST(ReadTokenAnswer, ReadsExpiresInOnlyAsADecimalInteger) {
    struct Case {
        const char* value;
        std::int64_t want;
    };
    constexpr Case kCases[] = {
        {"10", 10}, {"0", 0},   {"-5", -5},
        {"1.5", 0}, {"1e3", 0}, {"ten", 0},
        {"", 0},    {" 5", 0},  {"99999999999999999999", 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.value);
        auto token = readTokenAnswer(
            answer(200, "text/plain", std::string("access_token=t&expires_in=") + c.value));
        ASSERT_TRUE(token) << token.error().text;
        EXPECT_EQ(token->ExpiresIn, c.want);
    }
}

TEST(ReadTokenAnswer, FailsByTheExchangeRules) {
    struct Case {
        const char* label;
        int status;
        const char* contentType;
        const char* body;
    };
    constexpr Case kCases[] = {
        {"status 400", 400, "application/json", R"({"access_token":"tok"})"},
        {"status 199", 199, "application/json", R"({"access_token":"tok"})"},
        {"status 300", 300, "application/json", R"({"access_token":"tok"})"},
        {"error with 200", 200, "application/json",
         R"({"error":"bad_verification_code","access_token":"tok"})"},
        {"error in a form", 200, "text/plain",
         "error=incorrect_client_credentials&access_token=tok"},
        {"empty access token", 200, "application/json",
         R"({"access_token":"","token_type":"bearer"})"},
        {"no access token", 200, "application/json", R"({"token_type":"bearer"})"},
        {"no access token in a form", 200, "application/x-www-form-urlencoded",
         "token_type=bearer"},
        {"empty form", 200, "application/x-www-form-urlencoded", ""},
        {"empty JSON body", 200, "application/json", ""},
        {"JSON array", 200, "application/json", R"([{"access_token":"tok"}])"},
        {"JSON with a tail", 200, "application/json", R"({"access_token":"tok"} x)"},
        {"form body read as JSON", 200, "application/json", "access_token=tok"},
        {"JSON body read as a form", 200, "text/plain", R"({"access_token":"tok"})"},
        {"bad form escape", 200, "text/plain", "access_token=tok&x=%zz"},
        {"semicolon in a form", 200, "text/plain", "access_token=tok;x=1"},
        {"access token a boolean", 200, "application/json", R"({"access_token":true})"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        auto token = readTokenAnswer(answer(c.status, c.contentType, c.body));
        ASSERT_FALSE(token);
        EXPECT_EQ(token.error().text.find("tok\""), std::string::npos) << token.error().text;
    }
}

TEST(ReadTokenAnswer, FailsWhenTheBodyBrokeOff) {
    HttpsResponse cut = answer(200, "application/json", R"({"access_token":"tok"})");
    cut.bodyFailure = "transfer closed with outstanding read data remaining";
    EXPECT_FALSE(readTokenAnswer(cut));
}

TEST(ReadTokenAnswer, FailureTextsNeverHoldTheToken) {
    auto token =
        readTokenAnswer(answer(401, "application/json", R"({"access_token":"secret-tok"})"));
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().text.find("secret-tok"), std::string::npos) << token.error().text;
}

// ---------------------------------------------------------------------------
// Token lifetime and the Authorization word

TEST(TokenExpired, CountsTenSecondsOrLessAsExpired) {
    struct Case {
        std::int64_t expiresIn;
        bool want;
    };
    constexpr Case kCases[] = {{0, false},  {1, true},     {10, true},
                               {11, false}, {3600, false}, {-5, true}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.expiresIn);
        OAuth2Token token;
        token.AccessToken = "t";
        token.ExpiresIn = c.expiresIn;
        EXPECT_EQ(tokenExpired(token), c.want);
    }
}

TEST(AuthorizationWord, NormalisesTheThreeKnownTypes) {
    struct Case {
        const char* type;
        const char* want;
    };
    constexpr Case kCases[] = {
        {"bearer", "Bearer"}, {"BEARER", "Bearer"}, {"Bearer", "Bearer"},   {"", "Bearer"},
        {"mac", "MAC"},       {"Mac", "MAC"},       {"basic", "Basic"},     {"BASIC", "Basic"},
        {"token", "token"},   {"DPoP", "DPoP"},     {"bearer ", "bearer "},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(authorizationWord(c.type), c.want);
    }
}

// ---------------------------------------------------------------------------
// The memory of ways

TEST(AuthStyleMemory, KeepsOneWayPerTokenURL) {
    AuthStyleMemory memory;
    EXPECT_EQ(memory.lookup("https://a/token"), std::nullopt);
    memory.store("https://a/token", AuthStyle::Form);
    memory.store("https://b/token", AuthStyle::Header);
    EXPECT_EQ(memory.lookup("https://a/token"), AuthStyle::Form);
    EXPECT_EQ(memory.lookup("https://b/token"), AuthStyle::Header);
    memory.store("https://a/token", AuthStyle::Header);  // the later store wins
    EXPECT_EQ(memory.lookup("https://a/token"), AuthStyle::Header);
    EXPECT_EQ(memory.lookup("https://a/token/"), std::nullopt);
}

TEST(OAuth2Config, CopiesShareOneMemory) {
    OAuth2Config config;
    OAuth2Config copy = config;
    copy.Memory->store("https://a/token", AuthStyle::Form);
    EXPECT_EQ(config.Memory->lookup("https://a/token"), AuthStyle::Form);
    EXPECT_EQ(OAuth2Config{}.Memory->lookup("https://a/token"), std::nullopt);
}

// ---------------------------------------------------------------------------
// On the wire, against a fake token URL

class TokenRequests : public ::testing::Test {
protected:
    TokenRequests() : fake_(dir_) {
        config_.ClientID = "client-1";
        config_.ClientSecret = "secret-1";
        config_.RedirectURL = "http://localhost:8080/callback";
        config_.AuthURL = fake_.url("/authorize");
        config_.TokenURL = fake_.url("/token");
        config_.CAFile = fake_.caFile();
        config_.ConnectTimeout = milliseconds(5000);
        config_.TotalTimeout = milliseconds(10000);
        fake_.on("/token",
                 test::jsonReply(200, R"({"access_token":"new-tok","token_type":"bearer"})"));
        fake_.on("/api", test::jsonReply(200, R"({"ok":true})"));
    }

    test::TempDir dir_;
    test::FakeGithub fake_;
    OAuth2Config config_;
};

TEST_F(TokenRequests, TheHeaderWayEscapesTheCredentialsBeforeBase64) {
    config_.Style = AuthStyle::Header;
    config_.ClientID = "id with space";
    config_.ClientSecret = "s:e/c";
    ASSERT_TRUE(exchangeCode(config_, "c"));

    auto sent = fake_.requestsTo("/token");
    ASSERT_EQ(sent.size(), 1u);
    // base64 of "id+with+space:s%3Ae%2Fc"
    EXPECT_EQ(sent[0].header("Authorization"), "Basic aWQrd2l0aCtzcGFjZTpzJTNBZSUyRmM=");
    EXPECT_EQ(sent[0].body,
              "code=c&grant_type=authorization_code&redirect_uri=http%3A%2F%2Flocalhost%3A8080%"
              "2Fcallback");
}

TEST_F(TokenRequests, TheFormWayLeavesOutEmptyCredentials) {
    struct Case {
        const char* id;
        const char* secret;
        const char* want;
    };
    constexpr Case kCases[] = {
        {"client-1", "secret-1",
         "client_id=client-1&client_secret=secret-1&code=c&grant_type=authorization_code"},
        {"", "secret-1", "client_secret=secret-1&code=c&grant_type=authorization_code"},
        {"client-1", "", "client_id=client-1&code=c&grant_type=authorization_code"},
        {"", "", "code=c&grant_type=authorization_code"},
    };
    config_.Style = AuthStyle::Form;
    config_.RedirectURL.clear();
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.want);
        config_.ClientID = c.id;
        config_.ClientSecret = c.secret;
        ASSERT_TRUE(exchangeCode(config_, "c"));
        auto sent = fake_.requests();
        ASSERT_FALSE(sent.empty());
        EXPECT_FALSE(sent.back().hasHeader("Authorization"));
        EXPECT_EQ(sent.back().body, c.want);
    }
}

TEST_F(TokenRequests, AFixedWayNeitherProbesNorRemembers) {
    fake_.on("/token", test::jsonReply(401, R"({"error":"unauthorized"})"));
    config_.Style = AuthStyle::Header;
    EXPECT_FALSE(exchangeCode(config_, "c"));
    EXPECT_EQ(fake_.requestsTo("/token").size(), 1u);
    EXPECT_EQ(config_.Memory->lookup(config_.TokenURL), std::nullopt);
}

TEST_F(TokenRequests, TheMemoryIsKeptPerTokenURL) {
    ASSERT_TRUE(exchangeCode(config_, "c"));
    EXPECT_EQ(config_.Memory->lookup(config_.TokenURL), AuthStyle::Header);
    EXPECT_EQ(config_.Memory->lookup(fake_.url("/other-token")), std::nullopt);
}

TEST_F(TokenRequests, WithoutAMemoryEveryExchangeProbes) {
    config_.Memory = nullptr;
    fake_.on("/token", [](const test::FakeRequest& req) {
        if (req.hasHeader("Authorization"))
            return test::jsonReply(401, R"({"error":"unauthorized"})");
        return test::jsonReply(200, R"({"access_token":"tok"})");
    });
    ASSERT_TRUE(exchangeCode(config_, "c"));
    ASSERT_TRUE(exchangeCode(config_, "c"));
    EXPECT_EQ(fake_.requestsTo("/token").size(), 4u);
}

TEST_F(TokenRequests, RenewalSendsTheRefreshTokenAndKeepsItWhenNoNewOneComes) {
    config_.Style = AuthStyle::Form;
    auto token = renewToken(config_, "refresh-1");
    ASSERT_TRUE(token) << token.error().text;
    EXPECT_EQ(token->AccessToken, "new-tok");
    EXPECT_EQ(token->RefreshToken, "refresh-1");

    auto sent = fake_.requestsTo("/token");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body,
              "client_id=client-1&client_secret=secret-1&grant_type=refresh_token&refresh_token="
              "refresh-1");

    fake_.on("/token",
             test::jsonReply(200, R"({"access_token":"t2","refresh_token":"refresh-2"})"));
    token = renewToken(config_, "refresh-1");
    ASSERT_TRUE(token) << token.error().text;
    EXPECT_EQ(token->RefreshToken, "refresh-2");
}

TEST_F(TokenRequests, SendWithTokenPutsTheTokenLastAmongTheHeaders) {
    OAuth2Token token;
    token.AccessToken = "tok-1";
    token.TokenType = "mac";
    HttpsRequest request;
    request.url = fake_.url("/api");
    request.headers = {{"User-Agent", "Quorvo"}};

    auto got = sendWithToken(config_, token, request, 100);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->body, R"({"ok":true})");
    auto sent = fake_.requestsTo("/api");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), "MAC tok-1");
    EXPECT_TRUE(fake_.requestsTo("/token").empty());
}

TEST_F(TokenRequests, AnExpiredTokenIsRenewedFirst) {
    OAuth2Token token;
    token.AccessToken = "old-tok";
    token.RefreshToken = "refresh-1";
    token.ExpiresIn = 5;
    HttpsRequest request;
    request.url = fake_.url("/api");

    auto got = sendWithToken(config_, token, request, 100);
    ASSERT_TRUE(got) << got.error().text;
    auto renewals = fake_.requestsTo("/token");
    ASSERT_EQ(renewals.size(), 1u);
    EXPECT_EQ(renewals[0].body, "grant_type=refresh_token&refresh_token=refresh-1");
    auto sent = fake_.requestsTo("/api");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer new-tok");
}

TEST_F(TokenRequests, AnExpiredTokenWithoutRefreshTokenSendsNothing) {
    OAuth2Token token;
    token.AccessToken = "old-tok";
    token.ExpiresIn = 10;
    HttpsRequest request;
    request.url = fake_.url("/api");
    EXPECT_FALSE(sendWithToken(config_, token, request, 100));
    EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(TokenRequests, ConcurrentProbesEachStoreTheWayThatWorked) {
    fake_.on("/token", [](const test::FakeRequest& req) {
        if (req.hasHeader("Authorization"))
            return test::jsonReply(401, R"({"error":"unauthorized"})");
        return test::jsonReply(200, R"({"access_token":"tok"})");
    });
    const OAuth2Config shared = config_;
    std::vector<std::thread> callers;
    std::atomic<int> succeeded{0};
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&shared, &succeeded] {
            if (exchangeCode(shared, "c")) ++succeeded;
        });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(succeeded.load(), 8);
    EXPECT_EQ(config_.Memory->lookup(config_.TokenURL), AuthStyle::Form);
}

}  // namespace
}  // namespace quorvo
