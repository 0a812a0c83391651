/*
 * Makes, lists, revokes and checks API keys. The dashboard handlers know the user from
 * currentUser, while API requests are identified by apiKeyOwner from their bearer token. createKey
 * sends the new key to the caller and gives the store only its SHA-256 hash; apiKeyOwner hashes
 * what a request sends in the same way and looks that up. Both go through apiKeyHash, so changing
 * it would leave the keys already stored impossible to find.
 */
#include "api_keys.h"

#include <algorithm>

#include "app.h"
#include "manage.h"
#include "platform/crypto.h"
#include "platform/dotenv.h"
#include "platform/form.h"

namespace quorvo {

Result<bool> apiSettingFromEnvironment() {
    const std::string value = envValue("QUORVO_API");
    // The match is exact and case-sensitive: "TRUE" or "yes" is a failure, not a silent off.
    if (value == "1" || value == "true") return true;
    if (value.empty() || value == "0" || value == "false") return false;
    return Failure{"invalid QUORVO_API \"" + value + "\": want 1 or 0"};
}

Result<std::string> newApiKey() {
    auto bytes = secureRandomBytes(32);
    if (!bytes) return bytes.error();
    // 32 bytes make 64 hex digits, so a key is 67 characters long with its prefix.
    return "qv_" + lowerHex(*bytes);
}

std::string apiKeyHash(std::string_view key) { return lowerHex(sha256(key)); }

std::string_view bearerToken(const Request& req) {
    constexpr std::string_view kScheme = "Bearer ";
    std::string_view value = req.header("Authorization");
    // The scheme matches in any letter case and extra spaces after it are dropped, so "bearer
    // abc" gives "abc". A missing header or another scheme gives an empty view.
    if (value.size() < kScheme.size() ||
        !equalsIgnoreCase(value.substr(0, kScheme.size()), kScheme))
        return {};
    value.remove_prefix(kScheme.size());
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    return value;
}

Result<CreateKeyRequest> readCreateKeyRequest(const Request& req) {
    // An HTML form cannot send application/json, so a plain form post fails here, before its body
    // is read, and createKey answers 400.
    if (mediaType(req.header("Content-Type")) != "application/json")
        return Failure{"content type is not application/json"};
    CreateKeyRequest body;
    const JsonTextField fields[] = {{"label", &body.Label}};
    if (auto read = readJsonBody(req, fields); !read) return read.error();
    return body;
}

Result<RevokeKeyRequest> readRevokeKeyRequest(const Request& req) {
    RevokeKeyRequest body;
    const JsonTextField fields[] = {{"id", &body.ID}};
    if (auto read = readJsonBody(req, fields); !read) return read.error();
    return body;
}

Value keysPageData(const std::vector<ApiKey>& keys, const std::string& userId) {
    std::vector<Value> rows;
    rows.reserve(keys.size());
    for (const ApiKey& key : keys) {
        // The hash stays out of the page data. Revoked is derived: an empty RevokedAt means the
        // key has not been revoked.
        rows.push_back(Value::record({{"ID", Value::text(key.ID)},
                                      {"Label", Value::text(key.Label)},
                                      {"CreatedAt", Value::text(key.CreatedAt)},
                                      {"RevokedAt", Value::text(key.RevokedAt)},
                                      {"Revoked", Value::boolean(!key.RevokedAt.empty())}}));
    }
    return Value::record({{"keys", Value::list(std::move(rows))}, {"userId", Value::text(userId)}});
}

// Every request is looked up the same way, whatever it holds (no header, a text that is no key,
// a revoked key): the hash of the credentials, found through the table's unique index, compared
// once more in constant time. So the time taken does not tell how close a guess came.
Result<std::string> App::apiKeyOwner(const Request& req) const {
    const std::string hash = apiKeyHash(bearerToken(req));
    auto found = DB->findApiKey(hash);
    if (!found) return found.error();
    // The test for a missing row must come first, because the other two read the row. An empty
    // string means no valid key and a failure means the lookup itself went wrong; the API handlers
    // turn these into 401 and 500.
    if (!*found || !constantTimeEquals((*found)->KeyHash, hash) || !(*found)->RevokedAt.empty())
        return std::string();
    return std::move((*found)->UserID);
}

// GET /dashboard/keys
Answer App::keysPage(const Request& req) const {
    std::string user = currentUser(req);
    if (user.empty()) return redirectAnswer(req, 302, "/");

    auto keys = DB->listApiKeys(user);
    if (!keys) return jsonAnswer(500, {{"success", false}, {"error", keys.error().text}});

    return htmlAnswer(Router.templates(), 200, "keys.html", keysPageData(*keys, user));
}

// POST /dashboard/keys   {"label": "..."}
Answer App::createKey(const Request& req) const {
    std::string user = currentUser(req);
    if (user.empty()) return jsonAnswer(401, {{"error", kSignInForKeys}});
    auto body = readCreateKeyRequest(req);
    if (!body) return jsonAnswer(400, {{"error", kInvalidPayload}});
    // The limit counts bytes, not characters, so an accented letter that takes two bytes in UTF-8
    // counts twice.
    if (body->Label.empty() || body->Label.size() > kMaxKeyLabelBytes)
        return jsonAnswer(400, {{"error", kInvalidKeyLabel}});

    auto key = newApiKey();
    if (!key) return jsonAnswer(500, {{"error", key.error().text}});
    auto id = newUUIDv4();
    if (!id) return jsonAnswer(500, {{"error", id.error().text}});
    auto inserted = DB->insertApiKey(*id, user, apiKeyHash(*key), body->Label);
    if (!inserted) return jsonAnswer(500, {{"error", inserted.error().text}});

    Answer answer = jsonAnswer(201, {{"id", *id}, {"key", *key}, {"label", body->Label}});
    answer.setHeader("Cache-Control", "no-store");  // the one time the key is shown
    return answer;
}

// DELETE /dashboard/keys   {"id": "..."}
Answer App::revokeKey(const Request& req) const {
    std::string user = currentUser(req);
    if (user.empty()) return jsonAnswer(401, {{"error", kSignInForKeys}});
    auto body = readRevokeKeyRequest(req);
    if (!body) return jsonAnswer(400, {{"error", kInvalidPayload}});

    auto keys = DB->listApiKeys(user);
    if (!keys) return jsonAnswer(500, {{"error", keys.error().text}});
    // Ownership is checked against the user's own list, so an unknown id and another user's key
    // both give the same 404 and the revocation below is not reached.
    const bool own = std::any_of(keys->begin(), keys->end(),
                                 [&](const ApiKey& key) { return key.ID == body->ID; });
    if (!own) return jsonAnswer(404, {{"error", kKeyNotFound}});

    auto revoked = DB->revokeApiKey(body->ID, user);
    if (!revoked) return jsonAnswer(500, {{"error", revoked.error().text}});
    return jsonAnswer(200, {{"id", body->ID}, {"success", true}});
}

}  // namespace quorvo
