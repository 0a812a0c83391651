/*
 * Answers the link calls of the JSON API (create, list, read, change and delete) and serves its
 * OpenAPI document. Each link handler starts with apiKeyOwner, where a failure gives 500 and an
 * empty owner 401, and passes that owner to every store call, which ties the work to the key's
 * user. Creating and changing then go through the client limit, readApiLinkRequest and refusal
 * before the first write, so a request refused there leaves the links as they were. Links leave
 * through linkJson, singly by linkAnswer or joined into a page by apiListLinks.
 */
#include "api.h"

#include <algorithm>
#include <charconv>

#include "api_keys.h"
#include "app.h"
#include "client_address.h"
#include "insights.h"
#include "manage.h"
#include "platform/crypto.h"
#include "platform/embedded.h"
#include "platform/url.h"
#include "public_origin.h"
#include "shorten.h"

namespace quorvo {

namespace {

constexpr std::string_view kOpenApiPath = "docs/openapi.json";
constexpr std::string_view kClicksSuffix = "/clicks";

// A JSON answer whose body is already written.
Answer jsonBodyAnswer(int status, std::string body) {
    Answer answer;
    answer.status = status;
    answer.addHeader("Content-Type", "application/json; charset=utf-8");
    answer.body = std::move(body);
    return answer;
}

Answer errorAnswer(int status, std::string_view text) {
    return jsonAnswer(status, {{"error", std::string(text)}});
}

Answer unauthorized() {
    Answer answer = errorAnswer(401, kInvalidApiKey);
    // HTTP requires a 401 answer to name the scheme the caller should use, hence a header on top
    // of the plain error.
    answer.setHeader("WWW-Authenticate", "Bearer");
    return answer;
}

// The origin is taken from the request at answer time; it is not part of the stored link.
Answer linkAnswer(int status, const Link& link, const Request& req) {
    return jsonBodyAnswer(status, linkJson(link, publicOrigin(req)));
}

// The target and name checks of a new link or a change, in the order POST / applies them;
// nothing when the request passes them all.
std::optional<Answer> refusal(const LinkPolicy& policy, const ApiLinkRequest& body) {
    // An empty field is skipped, not refused, because in a PATCH it means that the field stays as
    // it is. apiCreateLink turns an empty url away before it calls this.
    if (!body.URL.empty()) {
        if (!policy.acceptsURL(body.URL)) return errorAnswer(400, kInvalidURL);
        if (policy.blocksTarget(body.URL)) return errorAnswer(400, kURLNotAllowed);
    }
    if (!body.Name.empty() && policy.reserves(body.Name))
        return errorAnswer(400, kShortUrlReserved);
    return std::nullopt;
}

}  // namespace

std::optional<std::size_t> readPageSize(std::string_view text) {
    if (text.empty()) return kDefaultPageSize;
    // Only digits get past this line, so from_chars below reads the whole text and its end pointer
    // needs no check. Without it, "12abc" would be read as 12.
    if (text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::size_t n = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    // A number too large for size_t is capped like any other large one: "250" gives 100 through
    // std::min, thirty nines give 100 here, and "0" gives nothing.
    if (error == std::errc::result_out_of_range) return kMaxPageSize;
    if (error != std::errc{} || n == 0) return std::nullopt;
    return std::min(n, kMaxPageSize);
}

Result<ApiLinkRequest> readApiLinkRequest(const Request& req) {
    ApiLinkRequest body;
    // The table points into body, so readJsonBody fills the texts in place, and a member it does
    // not fill stays empty. On failure body is dropped and only the error goes back.
    const JsonTextField fields[] = {{"url", &body.URL}, {"name", &body.Name}};
    if (auto read = readJsonBody(req, fields); !read) return read.error();
    return body;
}

std::string linkJson(const Link& link, std::string_view origin) {
    // The origin must come without a trailing slash, since one is added here. The name member
    // carries the raw text, while short_url carries it escaped.
    return writeJsonObject({{"id", link.ID},
                            {"name", link.ShortURL},
                            {"short_url", std::string(origin) + "/" + pathEscape(link.ShortURL)},
                            {"url", link.OriginalURL}});
}

std::string_view openApiDocument() {
    for (const EmbeddedFile& file : embeddedFiles()) {
        if (file.path == kOpenApiPath) return file.bytes;
    }
    return {};
}

// POST /api/v1/links   {"url": "...", "name": "..."}
Answer App::apiCreateLink(const Request& req) const {
    auto owner = apiKeyOwner(req);
    if (!owner) return errorAnswer(500, owner.error().text);
    if (owner->empty()) return unauthorized();
    // Asked after the key check, so a request without a valid key gets its 401 without reaching
    // the limiter, and before the body is read, so a malformed body has already passed it.
    if (auto wait = Policy.refusesClient(clientAddress(req))) return tooManyRequests(*wait);
    auto body = readApiLinkRequest(req);
    if (!body) return errorAnswer(400, kInvalidPayload);
    if (body->URL.empty()) return errorAnswer(400, kMissingURL);
    if (auto refused = refusal(Policy, *body)) return std::move(*refused);

    auto id = newUUIDv4();
    if (!id) return errorAnswer(500, id.error().text);
    // The texts are moved out of body, so from here on link is what gets stored and answered, and
    // body's url and name must not be read again. An empty name is replaced by a random one.
    Link link{std::move(*id),
              std::move(body->URL),
              body->Name.empty() ? randomShortName() : std::move(body->Name),
              {}};
    auto inserted = DB->insertLink(link.ID, link.OriginalURL, link.ShortURL, *owner);
    if (!inserted) {
        // The store reports a taken name as a failure with exactly this text, and comparing it is
        // what separates the caller's conflict (409) from a store failure (500). apiUpdateLink
        // relies on the same text.
        if (inserted.error().text == kShortUrlTaken) return errorAnswer(409, kShortUrlExists);
        return errorAnswer(500, inserted.error().text);
    }
    return linkAnswer(201, link, req);
}

// GET /api/v1/links?limit=N&after=ID
Answer App::apiListLinks(const Request& req) const {
    auto owner = apiKeyOwner(req);
    if (!owner) return errorAnswer(500, owner.error().text);
    if (owner->empty()) return unauthorized();
    auto limit = readPageSize(queryField(req, "limit"));
    if (!limit) return errorAnswer(400, kInvalidLimit);
    const std::string after = queryField(req, "after");
    if (!after.empty()) {
        // The cursor is looked up under the same owner, so an unknown id and another user's id
        // both give 400 and are never used as a position in the list.
        auto cursor = DB->findLink(after, *owner);
        if (!cursor) return errorAnswer(500, cursor.error().text);
        if (!*cursor) return errorAnswer(400, kInvalidAfter);
    }

    // One more than asked for tells whether another page follows.
    auto links = DB->listLinksAfter(*owner, after, *limit + 1);
    if (!links) return errorAnswer(500, links.error().text);
    // With a limit of 50, 51 rows are asked for. If 51 come, the extra one is dropped and next is
    // the id of the 50th, which the client sends back as after; 50 or fewer give a null next. The
    // limit is at least 1, so links->back() below has a row to read.
    const bool more = links->size() > *limit;
    if (more) links->pop_back();

    const std::string origin = publicOrigin(req);
    std::string body = "{\"links\":[";
    for (std::size_t i = 0; i < links->size(); ++i) {
        if (i) body += ',';
        body += linkJson((*links)[i], origin);
    }
    body += "],\"next\":";
    if (more) {
        appendJsonString(body, links->back().ID);
    } else {
        body += "null";
    }
    body += '}';
    return jsonBodyAnswer(200, std::move(body));
}

// GET /api/v1/links/{id}, and GET /api/v1/links/{id}/clicks (no id holds a "/")
Answer App::apiGetLink(const Request& req) const {
    auto owner = apiKeyOwner(req);
    if (!owner) return errorAnswer(500, owner.error().text);
    if (owner->empty()) return unauthorized();
    // A tail of "abc/clicks" is cut to "abc" and answered with its counts; a tail without the
    // suffix is taken whole as a link id.
    if (std::string_view tail = req.pathTail; tail.ends_with(kClicksSuffix)) {
        // With counting off no link has counts to give: as for a link the key cannot see.
        if (!Clicks) return errorAnswer(404, kLinkNotFound);
        tail.remove_suffix(kClicksSuffix.size());
        return linkClicksAnswer(*DB, *owner, tail);
    }

    auto found = DB->findLink(req.pathTail, *owner);
    if (!found) return errorAnswer(500, found.error().text);
    if (!*found) return errorAnswer(404, kLinkNotFound);
    return linkAnswer(200, **found, req);
}

// PATCH /api/v1/links/{id}   {"name": "...", "url": "..."}, either or both
Answer App::apiUpdateLink(const Request& req) const {
    auto owner = apiKeyOwner(req);
    if (!owner) return errorAnswer(500, owner.error().text);
    if (owner->empty()) return unauthorized();
    if (auto wait = Policy.refusesClient(clientAddress(req))) return tooManyRequests(*wait);
    auto body = readApiLinkRequest(req);
    if (!body) return errorAnswer(400, kInvalidPayload);
    if (body->URL.empty() && body->Name.empty()) return errorAnswer(400, kNothingToChange);
    if (auto refused = refusal(Policy, *body)) return std::move(*refused);

    const std::string& id = req.pathTail;
    // Looked up before either write, so an id this owner does not have gives 404 with nothing
    // written.
    auto found = DB->findLink(id, *owner);
    if (!found) return errorAnswer(500, found.error().text);
    if (!*found) return errorAnswer(404, kLinkNotFound);
    // The rename first: when the name is taken, nothing has changed.
    if (!body->Name.empty()) {
        auto renamed = DB->renameLinkRow(body->Name, id, *owner);
        if (!renamed && renamed.error().text == kShortUrlTaken)
            return errorAnswer(409, kShortUrlExists);
        if (!renamed) return errorAnswer(500, renamed.error().text);
    }
    if (!body->URL.empty()) {
        auto retargeted = DB->retargetLinkRow(body->URL, id, *owner);
        if (!retargeted) return errorAnswer(500, retargeted.error().text);
    }

    // Read again because found still holds the values from before the writes. A link deleted in
    // the meantime gives 404.
    auto changed = DB->findLink(id, *owner);  // as stored now
    if (!changed) return errorAnswer(500, changed.error().text);
    if (!*changed) return errorAnswer(404, kLinkNotFound);
    return linkAnswer(200, **changed, req);
}

// DELETE /api/v1/links/{id}: 200 with the link as it was
Answer App::apiDeleteLink(const Request& req) const {
    auto owner = apiKeyOwner(req);
    if (!owner) return errorAnswer(500, owner.error().text);
    if (owner->empty()) return unauthorized();

    // The row must be read before it is deleted, because the answer gives the link back.
    auto found = DB->findLink(req.pathTail, *owner);
    if (!found) return errorAnswer(500, found.error().text);
    if (!*found) return errorAnswer(404, kLinkNotFound);
    auto deleted = DB->deleteLinkRow(req.pathTail, *owner);
    if (!deleted) return errorAnswer(500, deleted.error().text);
    return linkAnswer(200, **found, req);
}

// GET /api/v1/openapi.json
Answer App::apiDocument(const Request&) const {
    return jsonBodyAnswer(200, std::string(openApiDocument()));
}

}  // namespace quorvo
