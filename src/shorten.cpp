/*
 * Turns a POST form into a stored short link and a JSON answer. A shared first step reads the
 * form, applies the policy checks and yields either a refusal or a complete link; the blocking and
 * the coroutine handler then differ only in how they insert it, and both pass the result to one
 * function that builds the answer.
 */
#include "shorten.h"

#include <stdexcept>

#include "app.h"
#include "client_address.h"
#include "platform/crypto.h"
#include "platform/log.h"

namespace quorvo {

namespace {
// Turns a failed draw into an exception, so callers can use the text directly.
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
std::variant<Answer, App::NewLink> App::shortening(const Request& req) const {
    std::string url(formField(req, "url"));
    std::string shortName(formField(req, "custom_name"));
    std::string owner = currentUser(req);

    // The rules of a public instance, each off unless its setting is given.
    if (Policy.signinRequired && owner.empty())
        return jsonAnswer(401, {{"error", kSignInToShorten}});
    // Checked before the URL and the name, so a client over its limit gets 429 whatever it sent.
    if (auto wait = Policy.refusesClient(clientAddress(req))) return tooManyRequests(*wait);
    if (!Policy.acceptsURL(url)) return jsonAnswer(400, {{"error", kInvalidURL}});
    if (Policy.blocksTarget(url)) return jsonAnswer(400, {{"error", kURLNotAllowed}});
    if (!shortName.empty() && Policy.reserves(shortName))
        return jsonAnswer(400, {{"error", kShortUrlReserved}});

    if (shortName.empty()) shortName = randomShortName();
    // The id takes a second UUID, so a random short name is not the start of its link's id.
    return NewLink{drawUUID(), std::move(url), std::move(shortName), std::move(owner)};
}

Answer App::shortened(const NewLink& link, const Result<void>& inserted) const {
    if (!inserted) {
        logLine("Error inserting link: " + inserted.error().text);
        // The text must match exactly: a store that wrapped it would turn this 400 into a 500.
        if (inserted.error().text == kShortUrlTaken)
            return jsonAnswer(400, {{"error", kShortUrlExists}});
        return jsonAnswer(500, {{"error", inserted.error().text}});
    }
    return jsonAnswer(200, {{"shortURL", link.shortName}});
}

Answer App::shortenURL(const Request& req) const {
    auto asked = shortening(req);
    if (auto* refused = std::get_if<Answer>(&asked)) return std::move(*refused);
    const NewLink& link = std::get<NewLink>(asked);
    return shortened(link, DB->insertLink(link.id, link.url, link.shortName, link.owner));
}

// POST /, the insert awaited on the connection's loop.
OnLoop<Answer> App::shortenURLOnLoop(const Request& req) const {
    auto asked = shortening(req);
    if (auto* refused = std::get_if<Answer>(&asked)) co_return std::move(*refused);
    // Refers into `asked`, which lives in the coroutine frame, so the texts stay valid across the
    // co_await as insertLinkOnLoop requires.
    const NewLink& link = std::get<NewLink>(asked);
    auto inserted = co_await DB->insertLinkOnLoop(link.id, link.url, link.shortName, link.owner);
    co_return shortened(link, inserted);
}

}  // namespace quorvo
