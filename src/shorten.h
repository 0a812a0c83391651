#pragma once
// Shortening: POST / stores one link under a custom or random name.
// The handler is App::shortenURL (app.h).

#include <chrono>
#include <string>

#include "http.h"

namespace quorvo {

// A random short name: the first eight hex digits of a fresh version 4 UUID,
// all of them random. Throws when the secure random source fails, so that the
// request ends through the recovery with nothing stored.
[[nodiscard]] std::string randomShortName();

// 429 {"error":"Too many requests"} with Retry-After: a client past the rate limit.
[[nodiscard]] Answer tooManyRequests(std::chrono::seconds wait);

// The answer's error for a name that the store's unique constraint refused.
inline constexpr const char* kShortUrlExists = "Short URL already exists";

}  // namespace quorvo
