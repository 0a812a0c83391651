/*
 * Wraps OpenSSL's random source, SHA-256, HMAC-SHA256 and constant-time comparison, and builds
 * lowercase hex and random UUIDs on top. Digests and MACs come back as raw bytes, which lowerHex
 * can turn into text. A failing random source is returned as a Failure for the caller to handle,
 * whereas a failing digest or MAC throws. The fetched HMAC algorithm is shared between calls, and
 * each MAC gets its own context.
 */
#include "platform/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace quorvo {

namespace {

constexpr char kLowerHexDigits[] = "0123456789abcdef";

// Takes the oldest error off the calling thread's OpenSSL queue, so a second call reports the next
// one. A long text is cut to fit the buffer.
std::string openSslReason() {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    return reason;
}

// Lets the unique_ptr free the context on every way out of hmacSha256, the throws included.
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// The HMAC algorithm, fetched once for the life of the process and shared by
// every thread (a fetched EVP_MAC is read-only).
EVP_MAC* hmacAlgorithm() {
    // The static is initialised once even when threads race here. A failed fetch leaves null,
    // which hmacSha256 checks for.
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

}  // namespace

Result<std::string> secureRandomBytes(size_t count) {
    std::string bytes(count, '\0');
    if (count > 0 &&
        RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
        return Failure{"secure random source failed: " + openSslReason()};
    }
    return bytes;
}

std::string sha256(std::string_view message) {
    // Sized for the largest digest OpenSSL has; `length` then says how much was written, 32 bytes
    // for SHA-256.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(message.data(), message.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256: " + openSslReason());
    }
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string hmacSha256(std::string_view key, std::string_view message) {
    EVP_MAC* mac = hmacAlgorithm();
    if (!mac) throw std::runtime_error("HMAC unavailable: " + openSslReason());
    MacCtx ctx(EVP_MAC_CTX_new(mac));
    if (!ctx) throw std::runtime_error("HMAC context: " + openSslReason());

    // A writable array because the parameter constructor takes a non-const pointer. It is referred
    // to rather than copied, so it must live until EVP_MAC_init has read it; the length 0 below
    // means "measure the string".
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    // An empty key still needs a pointer: a null key means "keep the previous one".
    static const unsigned char kNoKey = 0;
    const auto* keyBytes =
        key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
    const auto* messageBytes = reinterpret_cast<const unsigned char*>(message.data());

    std::string out(32, '\0');
    size_t outLength = 0;
    // The order is fixed: init, update, final, each run only if the one before succeeded. An empty
    // message skips the update and still yields a valid MAC. The length check makes sure that all
    // 32 bytes were filled.
    if (EVP_MAC_init(ctx.get(), keyBytes, key.size(), params) != 1 ||
        (!message.empty() && EVP_MAC_update(ctx.get(), messageBytes, message.size()) != 1) ||
        EVP_MAC_final(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLength,
                      out.size()) != 1 ||
        outLength != out.size()) {
        throw std::runtime_error("HMAC-SHA256 failed: " + openSslReason());
    }
    return out;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must agree
    // first.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    // constant time: must not depend on where the first difference lies
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string lowerHex(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        // Where char is signed, a byte such as 0xAF would be negative and its shift would give a
        // negative index. Unsigned, it gives 10 and 15, hence "af".
        const auto byte = static_cast<unsigned char>(c);
        out += kLowerHexDigits[byte >> 4];
        out += kLowerHexDigits[byte & 0x0F];
    }
    return out;
}

Result<std::string> newUUIDv4() {
    auto random = secureRandomBytes(16);
    if (!random) return random.error().wrap("failed to draw a UUID");
    std::string& b = *random;
    // The masks keep the random low bits and overwrite the rest: 0xF7 becomes 0x47 here, and 0xFF
    // becomes 0xBF in the next step. That leaves 122 random bits.
    b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);  // variant 10

    const std::string hex = lowerHex(b);
    std::string text;
    text.reserve(36);
    // The 32 hex digits are cut into groups of 8, 4, 4, 4 and 12, which with four hyphens makes
    // the 36 characters reserved.
    text.append(hex, 0, 8).append(1, '-');
    text.append(hex, 8, 4).append(1, '-');
    text.append(hex, 12, 4).append(1, '-');
    text.append(hex, 16, 4).append(1, '-');
    text.append(hex, 20, 12);
    return text;
}

// Names the library loaded at run time, which may differ from the headers compiled against.
std::string_view openSslVersion() { return OpenSSL_version(OPENSSL_VERSION); }

}  // namespace quorvo
