#include "github.h"

#include <cstdlib>
#include <utility>

#include "app.h"
#include "client_address.h"
#include "identity.h"
#include "platform/crypto.h"
#include "platform/json.h"

namespace quorvo {

namespace {

constexpr std::string_view kStateCookie = "oauth_state";
constexpr int kStateMaxAge = 600;  // a pending sign-in lives ten minutes
constexpr size_t kStateBytes = 16;

constexpr const char* kStateMismatch = "Sign-in state does not match";

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Every answer of the callback clears the pending sign-in, and that cookie
// comes before every other header of the answer.
Answer withStateCleared(Answer answer) {
    Answer cleared;
    writeCookie(cleared, kStateCookie, "", 0);
    answer.headers.insert(answer.headers.begin(), cleared.headers.begin(), cleared.headers.end());
    return answer;
}

Answer callbackFailure(int status, const char* message) {
    return withStateCleared(jsonAnswer(status, {{"error", message}}));
}

// The client whose exchanges a callback counts against: the TCP peer. The one
// place that says so, for the day addresses are read through a trusted proxy.
std::string exchangeClient(const Request& req) { return clientAddress(req); }

// The code for a token within the bound on exchanges in flight; when no slot
// comes free in time, it fails without a word to GitHub. The slot is given
// back as the exchange ends, before the user request.
Result<OAuth2Token> boundedExchange(const OAuthConfig& config, const Request& req,
                                    std::string_view code) {
    auto slot = config.Exchanges->take(exchangeClient(req));
    if (!slot) return Failure{"no token exchange slot came free"};
    return exchangeCode(config, code);
}

// GET of GitHub's user endpoint with the token. GitHub's user answer is read
// whole, but never beyond what the user-id reader would accept.
Result<HttpsResponse> fetchGithubUser(const OAuthConfig& config, const OAuth2Token& token) {
    HttpsRequest request;
    request.method = "GET";
    request.url = config.UserURL;
    request.headers.emplace_back("User-Agent", kGithubUserAgent);
    return sendWithToken(config, token, std::move(request), kMaxJsonBody + 1);
}

}  // namespace

OAuthConfig initGithubOAuth() {
    OAuthConfig config;
    config.ClientID = env("GITHUB_CLIENT_ID");
    config.ClientSecret = env("GITHUB_CLIENT_SECRET");
    config.RedirectURL = env("GITHUB_REDIRECT_URL");
    config.Scopes = {"user:email"};
    config.AuthURL = kGithubAuthURL;
    config.TokenURL = kGithubTokenURL;
    config.UserURL = kGithubUserURL;
    return config;
}

Result<std::string> newOAuthState() {
    auto bytes = secureRandomBytes(kStateBytes);
    if (!bytes) return bytes.error();
    return lowerHex(*bytes);
}

// GET /login
Answer App::loginGithub(const Request& req) const {
    auto state = newOAuthState();
    if (!state) return jsonAnswer(500, {{"error", "Failed to start sign-in"}});

    Answer answer = redirectAnswer(req, 302, authCodeURL(GithubOAuthConfig, *state));
    writeCookie(answer, kStateCookie, *state, kStateMaxAge);
    return answer;
}

// GET /callback?code=...&state=...
Answer App::githubCallback(const Request& req) const {
    // 1. The state from the query and from the cookie; every answer below clears the cookie.
    const std::string state = queryField(req, "state");
    const std::string expected = readCookie(req, kStateCookie);

    // 2. constant time: must not tell how much of a guessed state was right
    if (state.empty() || expected.empty() || !constantTimeEquals(state, expected)) {
        return callbackFailure(400, kStateMismatch);
    }

    // 3. and 4. The code for a token, within the bound on exchanges in flight.
    const std::string code = queryField(req, "code");
    auto token = boundedExchange(GithubOAuthConfig, req, code);
    if (!token) return callbackFailure(500, "Failed to exchange token");

    // 5. The user, with the token.
    auto user = fetchGithubUser(GithubOAuthConfig, *token);
    if (!user) return callbackFailure(500, "Failed to get user info");

    // 6. Nothing is left open: the transfer has ended and its connection is
    //    closed; the body is in memory.

    // 7. A refusal, whatever its body says.
    if (user->status < 200 || user->status > 299) {
        return callbackFailure(500, "Failed to get user info");
    }

    // 8. A body that broke off.
    if (!user->bodyFailure.empty()) return callbackFailure(500, "Failed to read response body");

    // 9. A positive integer id, and nothing less.
    auto id = readUserId(user->body);
    if (!id) return callbackFailure(500, "Failed to parse user info");

    // 10. Signed in.
    Answer answer = redirectAnswer(req, 302, "/");
    setUserCookie(answer, *id);
    return withStateCleared(std::move(answer));
}

// GET /logout
Answer App::logout(const Request& req) const {
    Answer answer = redirectAnswer(req, 302, "/");
    clearUserCookie(answer);
    return answer;
}

}  // namespace quorvo
