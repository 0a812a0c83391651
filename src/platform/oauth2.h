#pragma once
// An OAuth 2.0 client for the authorization-code flow: the authorization URL,
// the token request with its two ways of client authentication (and the memory
// of which way a token URL accepts), the reading of the token answer, and
// requests sent with the access token, renewing a token about to expire.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/https_client.h"
#include "platform/result.h"

namespace quorvo {

// How the client proves itself to the token URL:
// - Header: an "Authorization: Basic" header with the client id and secret;
// - Form: "client_id" and "client_secret" members in the request body;
// - AutoDetect: the way remembered for the token URL, or else Header first
//   and, should that exchange fail, the whole request again the Form way.
enum class AuthStyle { AutoDetect, Header, Form };

// Which way (Header or Form) each token URL accepted, learned from the first
// probing exchange that succeeded there and kept for the life of the process.
// Safe for concurrent use: its own lock is held only while a way is looked up
// or stored, never during a request.
class AuthStyleMemory {
public:
    // The way stored for `tokenURL`, or nothing.
    [[nodiscard]] std::optional<AuthStyle> lookup(std::string_view tokenURL) const;
    // Stores `style` for `tokenURL`, replacing what was stored there.
    void store(std::string_view tokenURL, AuthStyle style);

private:
    mutable std::mutex lock_;
    std::map<std::string, AuthStyle, std::less<>> styles_;
};

// The client settings. Copies share one AuthStyleMemory.
struct OAuth2Config {
    std::string ClientID;
    std::string ClientSecret;
    std::string RedirectURL;  // sent as "redirect_uri" when not empty
    std::vector<std::string> Scopes;
    std::string AuthURL;
    std::string TokenURL;
    AuthStyle Style = AuthStyle::AutoDetect;
    // Null: nothing is remembered, every AutoDetect exchange probes.
    std::shared_ptr<AuthStyleMemory> Memory = std::make_shared<AuthStyleMemory>();
    // The transport of every request: trusted CAs (empty: the system's store)
    // and time limits.
    std::string CAFile;
    std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(10)};
    std::chrono::milliseconds TotalTimeout{std::chrono::seconds(30)};
};

// The most bytes of a token answer's body that are read (1 MiB).
inline constexpr std::size_t kMaxTokenAnswer = std::size_t{1} << 20;

struct OAuth2Token {
    std::string AccessToken;
    std::string TokenType;
    std::string RefreshToken;
    // The seconds to live that the answer gave in "expires_in"; 0 when it gave
    // none, or gave something that is not a decimal integer.
    std::int64_t ExpiresIn = 0;
};

// The URL to send the browser to: AuthURL, "?" (or "&" when AuthURL already
// holds a "?"), then client_id (always, also when empty), redirect_uri (only
// when RedirectURL is not empty), response_type=code, scope (the scopes
// joined by single spaces, only when there are any) and state, in that order,
// which is the order of their names; each value escaped as a query component
// ("user:email" goes out as "user%3Aemail").
[[nodiscard]] std::string authCodeURL(const OAuth2Config& config, std::string_view state);

// Trades an authorization code for a token: a POST of
// code=...&grant_type=authorization_code[&redirect_uri=...] (also with an
// empty code) to TokenURL with "Content-Type:
// application/x-www-form-urlencoded" and the client authenticated the way
// Style says (see AuthStyle); a probing exchange that succeeds stores its way
// in Memory. Fails as readTokenAnswer does, or when no answer arrives; after a
// failed probe of both ways, with the second one's failure.
[[nodiscard]] Result<OAuth2Token> exchangeCode(const OAuth2Config& config, std::string_view code);

// Renews a token: the token request with grant_type=refresh_token and
// refresh_token=..., sent like exchangeCode's. The new token keeps
// `refreshToken` when the answer names no refresh token of its own.
[[nodiscard]] Result<OAuth2Token> renewToken(const OAuth2Config& config,
                                             std::string_view refreshToken);

// Reads a token URL's answer. The body is read by the media type of its
// Content-Type: "application/x-www-form-urlencoded" and "text/plain" as a
// query string (a member's first value counts; a pair that does not decode
// fails the whole answer), anything else, a missing type included, as one
// JSON object (strings and numbers are taken; a name given twice counts with
// its last value). Fails when the body did not arrive whole, does not parse
// in its form, the status is outside 200 to 299, "error" is not empty (also
// with status 200), or "access_token" is empty or absent. Failure texts
// never hold a token.
[[nodiscard]] Result<OAuth2Token> readTokenAnswer(const HttpsResponse& answer);

// Whether a token counts as expired already: its ExpiresIn is not 0 and at
// most 10 seconds, too little for a request to use it safely.
[[nodiscard]] bool tokenExpired(const OAuth2Token& token);

// The word before the token in the Authorization header: "Bearer" for a type
// of "bearer" in any letter case and for the empty type, "MAC" and "Basic" for
// "mac" and "basic" in any letter case, and any other type exactly as given.
[[nodiscard]] std::string_view authorizationWord(std::string_view tokenType);

// Sends `request` with "Authorization: <word> <access token>" added after its
// own headers, keeping at most `maxBody` bytes of the answer's body. A token
// that tokenExpired() is first renewed with its refresh token, and the new
// token is sent instead. Fails as httpsSend does, and when an expired token
// has no refresh token or its renewal fails.
[[nodiscard]] Result<HttpsResponse> sendWithToken(const OAuth2Config& config,
                                                  const OAuth2Token& token, HttpsRequest request,
                                                  std::size_t maxBody);

}  // namespace quorvo
