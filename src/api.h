#pragma once
// The API under /api/v1/, for programs that act for a user with one of the user's keys
// (api_keys.h), sent as "Authorization: Bearer KEY". It exists only with QUORVO_API=1. Answers
// are JSON in the service's form (jsonAnswer), errors {"error": "..."}:
//   400 a body that is not JSON, a missing url, an unreadable limit or unknown after, and what
//       the rules of a public instance refuse (link_policy.h: "Invalid URL", "URL not allowed",
//       "Short URL is reserved")
//   401 no valid key (missing, malformed or revoked alike: "Invalid API key")
//   404 no such link of the key's owner, another user's link included ("Link not found")
//   409 a name another link has ("Short URL already exists")
//   429 a client past QUORVO_RATE_LIMIT, with Retry-After; creations and changes count
// A link is {"id", "name", "url", "short_url"}, short_url being the public origin, "/" and the
// path-escaped name. docs/openapi.json describes it all, and is served at /api/v1/openapi.json.
// The handlers are App::apiCreateLink, apiListLinks, apiGetLink, apiUpdateLink, apiDeleteLink
// and apiDocument (app.h).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_message.h"
#include "platform/result.h"
#include "store.h"

namespace quorvo {

// The page size of GET /api/v1/links: `limit` when it is not given, and the most it gives.
inline constexpr std::size_t kDefaultPageSize = 50;
inline constexpr std::size_t kMaxPageSize = 100;

// Reads the `limit` query field: the empty text gives kDefaultPageSize, a whole number from 1 up
// gives itself but at most kMaxPageSize (a larger one is answered as kMaxPageSize); anything else
// (0, a sign, other characters) gives nothing.
[[nodiscard]] std::optional<std::size_t> readPageSize(std::string_view text);

// The body of POST /api/v1/links and PATCH /api/v1/links/{id}: {"url": "...", "name": "..."}.
// An empty text counts as not given.
struct ApiLinkRequest {
    std::string URL;
    std::string Name;
};
// Reads a JSON body by the record-reading rules; fails for a body that cannot be read.
[[nodiscard]] Result<ApiLinkRequest> readApiLinkRequest(const Request& req);

// One link as the API writes it: {"id":…,"name":…,"short_url":…,"url":…}, members in byte order.
[[nodiscard]] std::string linkJson(const Link& link, std::string_view origin);

// The OpenAPI 3.0 document (docs/openapi.json, compiled in).
[[nodiscard]] std::string_view openApiDocument();

inline constexpr const char* kLinkNotFound = "Link not found";
inline constexpr const char* kMissingURL = "Missing url";
inline constexpr const char* kNothingToChange = "Missing name or url";
inline constexpr const char* kInvalidLimit = "Invalid limit";
inline constexpr const char* kInvalidAfter = "Invalid after";

}  // namespace quorvo
