#pragma once
// GitHub sign-in: the OAuth 2.0 client settings.

#include <string>
#include <vector>

namespace quorvo {

// GitHub's endpoints; tests point a config at a fake GitHub instead.
inline constexpr const char* kGithubAuthURL = "https://github.com/login/oauth/authorize";
inline constexpr const char* kGithubTokenURL = "https://github.com/login/oauth/access_token";
inline constexpr const char* kGithubUserURL = "https://api.github.com/user";

struct OAuthConfig {
    std::string ClientID;
    std::string ClientSecret;
    std::string RedirectURL;
    std::vector<std::string> Scopes;
    std::string AuthURL;
    std::string TokenURL;
    std::string UserURL;
};

// Reads GITHUB_CLIENT_ID, GITHUB_CLIENT_SECRET and GITHUB_REDIRECT_URL (unset
// reads as empty; nothing is checked) with the scope "user:email" and GitHub's
// endpoints. Cannot fail.
[[nodiscard]] OAuthConfig initGithubOAuth();

}  // namespace quorvo
