#pragma once
// The identity cookie: the key that authenticates it.

#include <string>

#include "platform/result.h"

namespace quorvo {

// The cookie key: the bytes of COOKIE_SECRET when it is set and not empty,
// exactly as given; otherwise 32 bytes from the secure random source, so that
// every start without it signs everybody out. Fails when the random source
// cannot deliver. The key is never logged, shown or stored.
[[nodiscard]] Result<std::string> initCookieKey();

}  // namespace quorvo
