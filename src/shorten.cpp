#include "shorten.h"

#include <stdexcept>

#include "app.h"
#include "client_address.h"
#include "platform/crypto.h"
#include "platform/log.h"

namespace quorvo {

namespace {
std::string drawUUID() {
    auto uuid = newUUIDv4();
    if (!uuid) throw std::runtime_error(uuid.error().text);
    return std::move(*uuid);
}
}  // namespace

std::string randomShortName() { return drawUUID().substr(0, 8); }

Answer tooManyRequests(std::chrono::seconds wait) {
    Answer answer = jsonAnswer(429, {{"error", kTooManyRequests}});
    answer.setHeader("Retry-After", std::to_string(wait.count()));
    return answer;
}

// POST /   url, custom_name (form fields of the body)
Answer App::shortenURL(const Request& req) const {
    std::string url(formField(req, "url"));
    std::string shortName(formField(req, "custom_name"));
    std::string owner = currentUser(req);

    // The rules of a public instance, each off unless its setting is given.
    if (Policy.signinRequired && owner.empty())
        return jsonAnswer(401, {{"error", kSignInToShorten}});
    if (auto wait = Policy.refusesClient(clientAddress(req))) return tooManyRequests(*wait);
    if (!Policy.acceptsURL(url)) return jsonAnswer(400, {{"error", kInvalidURL}});
    if (Policy.blocksTarget(url)) return jsonAnswer(400, {{"error", kURLNotAllowed}});
    if (!shortName.empty() && Policy.reserves(shortName))
        return jsonAnswer(400, {{"error", kShortUrlReserved}});

    if (shortName.empty()) shortName = randomShortName();
    std::string id = drawUUID();

    auto inserted = DB->insertLink(id, url, shortName, owner);
    if (!inserted) {
        logLine("Error inserting link: " + inserted.error().text);
        if (inserted.error().text == kShortUrlTaken)
            return jsonAnswer(400, {{"error", kShortUrlExists}});
        return jsonAnswer(500, {{"error", inserted.error().text}});
    }
    return jsonAnswer(200, {{"shortURL", shortName}});
}

}  // namespace quorvo
