#pragma once
// Shortening: POST / stores one link under a custom or random name.
// The handler is App::shortenURL (app.h).

#include <string>

namespace quorvo {

// A random short name: the first eight hex digits of a fresh version 4 UUID,
// all of them random. Throws when the secure random source fails, so that the
// request ends through the recovery with nothing stored.
[[nodiscard]] std::string randomShortName();

// The answer's error for a name that the store's unique constraint refused.
inline constexpr const char* kShortUrlExists = "Short URL already exists";

}  // namespace quorvo
