#include "github.h"

#include <cstdlib>

namespace quorvo {

namespace {
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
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

}  // namespace quorvo
