#pragma once
// Pages of other origins calling the API from a browser (QUORVO_API_CORS_ORIGINS): which origins
// may, the answer to a browser's preflight, and the headers an API answer gets for such a page.
// The API authenticates by key alone ("Authorization: Bearer KEY", never a cookie), so a page
// that may call it gains nothing a program holding the key could not do: no credentials are
// allowed, and the sign-in cookie is never sent along.
// Unset, none of this exists: an OPTIONS request gets the front's 404 as before, and no API
// answer carries an Access-Control header.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_message.h"
#include "platform/result.h"

namespace quorvo {

class ApiCors {
public:
    // Nobody: the setting unset.
    ApiCors() = default;

    // Reads a setting's text: "*" (every origin), or origins separated by commas (blanks around
    // each ignored), each "http" or "https", "://", a host and an optional port, with no path
    // ("https://app.example.org", "http://localhost:3000"). Fails with the first entry that is
    // not an origin, quoted, and why; the empty text gives nobody.
    [[nodiscard]] static Result<ApiCors> parse(std::string_view text);

    // QUORVO_API_CORS_ORIGINS, read by parse; set while QUORVO_API is off it fails, since there
    // would be nothing to call.
    [[nodiscard]] static Result<ApiCors> fromEnvironment();

    // Whether any origin may call (the routes of preflights exist).
    [[nodiscard]] bool enabled() const { return every_ || !origins_.empty(); }

    // The value of Access-Control-Allow-Origin for the request: "*" when every origin may, the
    // request's Origin as sent when it is one of the origins (compared in lower case), or nothing
    // (no Origin, or one that may not call).
    [[nodiscard]] std::optional<std::string> allowedOrigin(const Request& req) const;

    // The answer to OPTIONS on an API path: 204 with "Allow", and for an allowed origin the
    // methods, the request headers (Authorization and Content-Type) and a 10-minute Max-Age.
    [[nodiscard]] Answer preflight(const Request& req) const;

    // Adds Access-Control-Allow-Origin, and Access-Control-Expose-Headers naming Retry-After, to
    // an API answer for an allowed origin; "Vary: Origin" whenever the answer depends on it.
    void decorate(const Request& req, Answer& answer) const;

private:
    bool every_ = false;
    std::vector<std::string> origins_;  // in lower case
};

}  // namespace quorvo
