#pragma once
// Cryptographic primitives from OpenSSL: the operating system's secure random
// source, behind Quorvo's own types.

#include <cstddef>
#include <string>

#include "platform/result.h"

namespace quorvo {

// `count` bytes from the secure random source; fails when the source cannot
// deliver them.
[[nodiscard]] Result<std::string> secureRandomBytes(size_t count);

}  // namespace quorvo
