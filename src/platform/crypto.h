#pragma once
// Cryptographic primitives from OpenSSL: the operating system's secure random
// source, HMAC-SHA256 and a constant-time comparison, behind Quorvo's own types.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace quorvo {

// `count` bytes from the secure random source; fails when the source cannot
// deliver them.
[[nodiscard]] Result<std::string> secureRandomBytes(size_t count);

// The 32 raw bytes of HMAC-SHA256 with `key` as the HMAC key (any length,
// also empty) over `message`. Throws std::runtime_error only when OpenSSL
// itself cannot compute it (out of memory, a broken installation).
[[nodiscard]] std::string hmacSha256(std::string_view key, std::string_view message);

// The 32 raw bytes of the SHA-256 digest of `message`. Throws std::runtime_error only when OpenSSL
// itself cannot compute it.
[[nodiscard]] std::string sha256(std::string_view message);

// Whether `a` and `b` hold the same bytes. For texts of equal length the time
// taken does not depend on where they differ; texts of different lengths are
// unequal at once (their lengths are not secret).
[[nodiscard]] bool constantTimeEquals(std::string_view a, std::string_view b);

// Each byte as two lower-case hex digits, high nibble first, in byte order.
[[nodiscard]] std::string lowerHex(std::string_view bytes);

// A fresh random (version 4) UUID in its canonical text form: 36 characters,
// lower-case hex digits in groups of 8, 4, 4, 4 and 12 joined by hyphens, with
// the version nibble 4 and the variant bits 10. All other 122 bits come from
// the secure random source; fails when that source fails.
[[nodiscard]] Result<std::string> newUUIDv4();

// The version of the OpenSSL library the process runs with, e.g. "OpenSSL 3.0.17 1 Jul 2025".
[[nodiscard]] std::string_view openSslVersion();

}  // namespace quorvo
