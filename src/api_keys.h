#pragma once
// API keys: signed-in users make and revoke them on the key page (/dashboard/keys); a program
// sends one as "Authorization: Bearer KEY" to act for its owner under /api/v1/ (api.h). A key is
// shown once, when it is made; the store keeps only its SHA-256. All of it exists only with
// QUORVO_API=1. The handlers are App::keysPage, App::createKey, App::revokeKey and the reader
// App::apiKeyOwner (app.h).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_message.h"
#include "platform/result.h"
#include "store.h"
#include "template/value.h"

namespace quorvo {

// QUORVO_API: "1" or "true" switches the API on; unset, empty, "0" or "false" leaves it off.
// Fails with `invalid QUORVO_API "x": want 1 or 0` for anything else.
[[nodiscard]] Result<bool> apiSettingFromEnvironment();

// A new key: "qv_" and the 64 lower-case hex digits of 32 bytes (256 bits) from the secure random
// source. Fails when that source fails.
[[nodiscard]] Result<std::string> newApiKey();

// What the store keeps of a key: the 64 lower-case hex digits of the SHA-256 of its bytes.
[[nodiscard]] std::string apiKeyHash(std::string_view key);

// The credentials of "Authorization: Bearer TOKEN": the text after the scheme (any letter case)
// and the spaces after it; the empty text when the header is absent or names another scheme.
[[nodiscard]] std::string_view bearerToken(const Request& req);

// The body of POST /dashboard/keys: {"label": "..."}.
struct CreateKeyRequest {
    std::string Label;
};
// The body of DELETE /dashboard/keys: {"id": "..."}.
struct RevokeKeyRequest {
    std::string ID;
};
// Read a JSON body by the record-reading rules; fail for a body that cannot be read. The key's
// creation also needs the content type application/json, which no cross-site form can send.
[[nodiscard]] Result<CreateKeyRequest> readCreateKeyRequest(const Request& req);
[[nodiscard]] Result<RevokeKeyRequest> readRevokeKeyRequest(const Request& req);

// The template data of "keys.html": "keys" (each with ID, Label, CreatedAt, RevokedAt and the
// boolean Revoked) and "userId".
[[nodiscard]] Value keysPageData(const std::vector<ApiKey>& keys, const std::string& userId);

// The longest label, in bytes.
inline constexpr std::size_t kMaxKeyLabelBytes = 100;

inline constexpr const char* kInvalidApiKey = "Invalid API key";
inline constexpr const char* kSignInForKeys = "Sign in to manage API keys";
inline constexpr const char* kInvalidKeyLabel = "Invalid label";
inline constexpr const char* kKeyNotFound = "Key not found";

}  // namespace quorvo
