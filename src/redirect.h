#pragma once
// Redirection: GET /:shortURL answers 302 to the stored URL.
// The handler is App::redirectToOriginal (app.h).

namespace quorvo {

// The plain text answer for a name that no link has.
inline constexpr const char* kShortUrlNotFound = "Short URL not found";

}  // namespace quorvo
