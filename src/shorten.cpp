#include "shorten.h"

#include <stdexcept>

#include "app.h"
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

// POST /   url, custom_name (form fields of the body)
Answer App::shortenURL(const Request& req) const {
    std::string url(formField(req, "url"));
    std::string shortName(formField(req, "custom_name"));
    if (shortName.empty()) shortName = randomShortName();
    std::string owner = currentUser(req);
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
