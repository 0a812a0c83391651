#include "platform/crypto.h"

#include <openssl/err.h>
#include <openssl/rand.h>

namespace quorvo {

Result<std::string> secureRandomBytes(size_t count) {
    std::string bytes(count, '\0');
    if (count > 0 &&
        RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
        char reason[256];
        ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
        return Failure{std::string("secure random source failed: ") + reason};
    }
    return bytes;
}

}  // namespace quorvo
