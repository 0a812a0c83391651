#pragma once
// GitHub sign-in: the OAuth 2.0 client settings for GitHub and the state value
// of a pending sign-in. The route handlers GET /login, GET /callback and
// GET /logout are operations of App (app.h), written in github.cpp.

#include <chrono>
#include <memory>
#include <string>

#include "platform/oauth2.h"
#include "platform/result.h"
#include "platform/slots.h"

namespace quorvo {

// GitHub's endpoints. The service always uses these; tests point a config at
// a fake GitHub instead.
inline constexpr const char* kGithubAuthURL = "https://github.com/login/oauth/authorize";
inline constexpr const char* kGithubTokenURL = "https://github.com/login/oauth/access_token";
inline constexpr const char* kGithubUserURL = "https://api.github.com/user";

// The bound on token exchanges with GitHub in flight: anyone can bring a
// callback whose state matches the cookie it sends itself, and each would
// spend the OAuth application's credentials on two token requests. At most 32
// at once in the process and 2 per client; a callback beyond that waits up to
// 5 seconds for a slot, then fails as an exchange that GitHub refused.
inline constexpr KeyedSlots::Limits kExchangeLimits{32, 2, std::chrono::seconds(5)};

// The client settings (client id and secret, redirect URL, scopes, the
// authorization and token URLs, the client-authentication way and its memory,
// the transport's CA file and time limits), plus GitHub's user endpoint and
// the slots of token exchanges in flight. Copies share the memory of
// client-authentication ways and the slots.
struct OAuthConfig : OAuth2Config {
    std::string UserURL;
    // Never null.
    std::shared_ptr<KeyedSlots> Exchanges = std::make_shared<KeyedSlots>(kExchangeLimits);
};

// Reads GITHUB_CLIENT_ID, GITHUB_CLIENT_SECRET and GITHUB_REDIRECT_URL, in
// this order (unset reads as empty; nothing is checked), with the scope
// "user:email", GitHub's endpoints, client authentication detected
// automatically, the system's CA store and time limits of 10 seconds to
// connect and 30 seconds for each whole request. Cannot fail.
[[nodiscard]] OAuthConfig initGithubOAuth();

// A fresh state value for a sign-in: 16 bytes of the secure random source as
// 32 lower-case hex digits. Fails when the random source fails.
[[nodiscard]] Result<std::string> newOAuthState();

// The User-Agent of the request to GitHub's user endpoint, which GitHub
// requires.
inline constexpr const char* kGithubUserAgent = "Quorvo";

}  // namespace quorvo
