#include "identity.h"

#include "platform/crypto.h"
#include "platform/dotenv.h"
#include "platform/text.h"
#include "platform/url.h"

namespace quorvo {

namespace {

constexpr std::string_view kUserCookie = "user_id";
constexpr int kSignInMaxAge = 3600;
constexpr std::string_view kMaxId = "9223372036854775807";
constexpr size_t kCodeLength = 64;

bool isLowerHexDigit(char c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'f'); }

// A cookie value as it may stand in a Cookie header: one pair of enclosing
// double quotes removed, then printable ASCII without '"', ';' and '\'.
bool acceptableValue(std::string_view& value) {
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
    }
    for (char c : value) {
        if (c < 0x20 || c > 0x7E || c == '"' || c == ';' || c == '\\') return false;
    }
    return true;
}

// 1 to 19 digits, the first not 0, at most the largest signed 64-bit number.
bool isUserId(std::string_view id) {
    if (id.empty() || id.size() > kMaxId.size() || id.front() == '0') return false;
    for (char c : id) {
        if (!isAsciiDigit(c)) return false;
    }
    // Equal lengths of digits compare as numbers compare.
    return id.size() < kMaxId.size() || id <= kMaxId;
}

bool isCode(std::string_view code) {
    if (code.size() != kCodeLength) return false;
    for (char c : code) {
        if (!isLowerHexDigit(c)) return false;
    }
    return true;
}

}  // namespace

Result<std::string> initCookieKey() {
    std::string secret = envValue("COOKIE_SECRET");
    if (!secret.empty()) return secret;
    auto key = secureRandomBytes(32);
    if (!key) return key.error().wrap("failed to draw the cookie key");
    return key;
}

std::string cookieMAC(std::string_view key, std::string_view id) {
    return lowerHex(hmacSha256(key, id));
}

void writeCookie(Answer& answer, std::string_view name, std::string_view value, int maxAge) {
    std::string line;
    line.append(name).append("=").append(queryEscape(value));
    line.append("; Path=/; Max-Age=").append(std::to_string(maxAge)).append("; HttpOnly");
    answer.addHeader("Set-Cookie", line);
}

void setUserCookie(Answer& answer, std::string_view key, int64_t id) {
    if (id <= 0) {
        clearUserCookie(answer);
        return;
    }
    const std::string idText = std::to_string(id);
    writeCookie(answer, kUserCookie, idText + "." + cookieMAC(key, idText), kSignInMaxAge);
}

void clearUserCookie(Answer& answer) { writeCookie(answer, kUserCookie, "", 0); }

std::string readCookie(const Request& req, std::string_view name) {
    // Step 1: the first acceptable piece named `name`, over every Cookie header in order.
    for (const auto& [field, line] : req.headers) {
        if (!equalsIgnoreCase(field, "Cookie")) continue;
        std::string_view rest = line;
        while (true) {
            const size_t semicolon = rest.find(';');
            const std::string_view piece = trimBlanks(rest.substr(0, semicolon));
            const size_t eq = piece.find('=');
            if (piece.substr(0, eq) == name) {
                std::string_view value =
                    eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
                if (acceptableValue(value)) {
                    // Step 2: a bad escape empties the value; no later piece is tried.
                    auto unescaped = queryUnescape(value);
                    return unescaped ? std::move(*unescaped) : std::string();
                }
            }
            if (semicolon == std::string_view::npos) break;
            rest.remove_prefix(semicolon + 1);
        }
    }
    return {};
}

std::string currentUser(const Request& req, std::string_view key) {
    // Steps 1 and 2: the cookie's value, unquoted and unescaped.
    const std::string value = readCookie(req, kUserCookie);

    // Step 3: id and code either side of the last full stop.
    const size_t stop = value.rfind('.');
    if (stop == std::string::npos) return {};
    const std::string_view id = std::string_view(value).substr(0, stop);
    const std::string_view code = std::string_view(value).substr(stop + 1);

    // Step 4: a positive signed 64-bit id in its plain decimal form.
    if (!isUserId(id)) return {};

    // Step 5: 64 lower-case hex digits.
    if (!isCode(code)) return {};

    // Steps 6 and 7: the code must be the id's own.
    if (!constantTimeEquals(cookieMAC(key, id), code)) return {};
    return std::string(id);
}

}  // namespace quorvo
