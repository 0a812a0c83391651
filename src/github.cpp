#include "github.h"

#include "platform/dotenv.h"

#include <cstdlib>

namespace quorvo {

OAuthConfig initGithubOAuth() {
    OAuthConfig config;
    config.ClientID = envValue("GITHUB_CLIENT_ID");
    config.ClientSecret = envValue("GITHUB_CLIENT_SECRET");
    config.RedirectURL = envValue("GITHUB_REDIRECT_URL");
    config.Scopes = {"user:email"};
    config.AuthURL = kGithubAuthURL;
    config.TokenURL = kGithubTokenURL;
    config.UserURL = kGithubUserURL;
    return config;
}

}  // namespace quorvo
