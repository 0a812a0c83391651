/*
 * Decides which browser origins may call the API and writes the CORS headers for them. parse turns
 * the setting into either a wildcard flag or a list of lower-case origins, which the request
 * methods only read. decorate adds the headers to an answer, and preflight calls it first and then
 * completes the reply to OPTIONS.
 */
#include "api_cors.h"

#include <algorithm>

#include "api_keys.h"
#include "platform/dotenv.h"
#include "platform/text.h"
#include "public_origin.h"

namespace quorvo {

namespace {

constexpr const char* kSetting = "QUORVO_API_CORS_ORIGINS";
constexpr std::string_view kMethods = "GET, POST, PATCH, DELETE";
constexpr std::string_view kAllow = "GET, POST, PATCH, DELETE, OPTIONS";

Failure settingFailure(std::string_view why) {
    return Failure{std::string(kSetting) + ": " + std::string(why)};
}

}  // namespace

Result<ApiCors> ApiCors::parse(std::string_view text) {
    ApiCors cors;
    if (trimBlanks(text) == "*") {
        cors.every_ = true;
        return cors;
    }
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view entry = trimBlanks(text.substr(0, comma));
        // With no comma left, the entry above was the whole rest, and emptying text ends the loop.
        // Empty entries are skipped, so a trailing comma is accepted.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (entry.empty()) continue;
        if (entry == "*") return settingFailure("\"*\" stands alone, not in a list");
        auto origin = parsePublicUrl(entry);
        if (!origin) return settingFailure(origin.error().text);
        cors.origins_.push_back(asciiLower(*origin));
    }
    return cors;
}

Result<ApiCors> ApiCors::fromEnvironment() {
    auto cors = parse(envValue(kSetting));
    // A failed parse and an empty setting both leave here, so QUORVO_API is read only once some
    // origin is allowed.
    if (!cors || !cors->enabled()) return cors;
    auto api = apiSettingFromEnvironment();
    if (!api) return api.error();
    if (!*api) return settingFailure("needs QUORVO_API=1, the API it opens to other origins");
    return cors;
}

std::optional<std::string> ApiCors::allowedOrigin(const Request& req) const {
    const std::string_view origin = req.header("Origin");
    if (origin.empty()) return std::nullopt;
    if (every_) return std::string("*");
    if (std::find(origins_.begin(), origins_.end(), asciiLower(origin)) == origins_.end())
        return std::nullopt;
    return std::string(origin);
}

Answer ApiCors::preflight(const Request& req) const {
    Answer answer;
    answer.status = 204;
    answer.setHeader("Allow", kAllow);
    decorate(req, answer);
    // decorate leaves this header out for an origin that may not call, so its absence is the test
    // here.
    if (answer.header("Access-Control-Allow-Origin").empty()) return answer;
    answer.setHeader("Access-Control-Allow-Methods", kMethods);
    answer.setHeader("Access-Control-Allow-Headers", "Authorization, Content-Type");
    answer.setHeader("Access-Control-Max-Age", "600");
    return answer;
}

void ApiCors::decorate(const Request& req, Answer& answer) const {
    if (!enabled()) return;
    // Added before the origin is checked, because a cache must also keep apart the answers without
    // CORS headers. With "*" the headers do not vary by origin.
    if (!every_) answer.addHeader("Vary", "Origin");
    auto origin = allowedOrigin(req);
    if (!origin) return;
    answer.setHeader("Access-Control-Allow-Origin", *origin);
    answer.setHeader("Access-Control-Expose-Headers", "Retry-After");
}

}  // namespace quorvo
