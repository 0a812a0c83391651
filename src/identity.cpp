#include "identity.h"

#include <cstdlib>

#include "platform/crypto.h"

namespace quorvo {

Result<std::string> initCookieKey() {
    const char* secret = std::getenv("COOKIE_SECRET");
    if (secret && *secret) return std::string(secret);
    auto key = secureRandomBytes(32);
    if (!key) return key.error().wrap("failed to draw the cookie key");
    return key;
}

}  // namespace quorvo
