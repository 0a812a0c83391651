#include "manage.h"

#include "app.h"
#include "client_address.h"
#include "shorten.h"

namespace quorvo {

Result<DeleteLinkRequest> readDeleteLinkRequest(const Request& req) {
    DeleteLinkRequest body;
    const JsonTextField fields[] = {{"id", &body.ID}};
    if (auto read = readJsonBody(req, fields); !read) return read.error();
    return body;
}

Result<UpdateLinkRequest> readUpdateLinkRequest(const Request& req) {
    UpdateLinkRequest body;
    const JsonTextField fields[] = {{"id", &body.ID}, {"new_name", &body.NewName}};
    if (auto read = readJsonBody(req, fields); !read) return read.error();
    return body;
}

Value dashboardData(const std::vector<Link>& links, const std::string& userId, bool apiKeys) {
    std::vector<Value> rows;
    rows.reserve(links.size());
    for (const Link& link : links) {
        rows.push_back(Value::record({{"ID", Value::text(link.ID)},
                                      {"OriginalURL", Value::text(link.OriginalURL)},
                                      {"ShortURL", Value::text(link.ShortURL)},
                                      {"UserID", Value::text(link.UserID)}}));
    }
    return Value::record({{"links", Value::list(std::move(rows))},
                          {"userId", Value::text(userId)},
                          {"apiKeys", Value::boolean(apiKeys)}});
}

// GET /dashboard
Answer App::dashboard(const Request& req) const {
    std::string user = currentUser(req);
    if (user.empty()) return redirectAnswer(req, 302, "/");

    auto links = DB->listLinks(user);
    if (!links) return jsonAnswer(500, {{"success", false}, {"error", links.error().text}});

    return htmlAnswer(Router.templates(), 200, "dashboard.html",
                      dashboardData(*links, user, ApiEnabled));
}

// DELETE /dashboard   {"id": "..."}
Answer App::deleteLink(const Request& req) const {
    auto body = readDeleteLinkRequest(req);
    if (!body) return jsonAnswer(400, {{"error", kInvalidPayload}});

    auto deleted = DB->deleteLinkRow(body->ID, currentUser(req));  // rows changed are not read
    if (!deleted) return jsonAnswer(500, {{"success", false}, {"error", deleted.error().text}});
    if (Clicks) {
        auto forgotten = DB->deleteClicks(body->ID);  // only when the link is gone
        if (!forgotten) {
            return jsonAnswer(500, {{"success", false}, {"error", forgotten.error().text}});
        }
    }

    return jsonAnswer(200, {{"success", true}, {"id", body->ID}});
}

// PUT /dashboard   {"id": "...", "new_name": "..."}
Answer App::updateLink(const Request& req) const {
    auto body = readUpdateLinkRequest(req);
    if (!body) return jsonAnswer(400, {{"error", kInvalidPayload}});
    if (auto wait = Policy.refusesClient(clientAddress(req))) return tooManyRequests(*wait);
    if (Policy.reserves(body->NewName)) return jsonAnswer(400, {{"error", kShortUrlReserved}});

    auto renamed = DB->renameLinkRow(body->NewName, body->ID, currentUser(req));
    if (!renamed) {
        if (renamed.error().text == kShortUrlTaken)
            return jsonAnswer(400, {{"error", kShortUrlExists}});
        return jsonAnswer(500, {{"success", false}, {"error", renamed.error().text}});
    }
    return jsonAnswer(200, {{"success", true}});
}

}  // namespace quorvo
