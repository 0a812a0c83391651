#include "manage.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "app.h"
#include "client_address.h"
#include "platform/cpus.h"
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

namespace {

Value linkRecord(const Link& link) {
    return Value::record({{"ID", Value::text(link.ID)},
                          {"OriginalURL", Value::text(link.OriginalURL)},
                          {"ShortURL", Value::text(link.ShortURL)},
                          {"UserID", Value::text(link.UserID)}});
}

// Gives a record made by linkRecord the texts of another link, keeping the memory it has.
void refill(Value& record, const Link& link) {
    auto& fields = *record.asRecord();
    fields[0].second.asText()->assign(link.ID);
    fields[1].second.asText()->assign(link.OriginalURL);
    fields[2].second.asText()->assign(link.ShortURL);
    fields[3].second.asText()->assign(link.UserID);
}

// At most `most` dashboards made at once. Each one being made holds a pooled connection, whose
// page cache fills with the table as the listing reads it, and a page of a megabyte or more;
// more of them at once than there are cores make no page sooner, and only hold more memory.
class PageGate {
public:
    explicit PageGate(unsigned most) : free_(most) {}

    // A place among those being made, held while the Turn lives.
    class Turn {
    public:
        explicit Turn(PageGate& gate) : gate_(gate) {
            std::unique_lock lock(gate_.mutex_);
            gate_.freed_.wait(lock, [this] { return gate_.free_ > 0; });
            --gate_.free_;
        }
        ~Turn() {
            {
                std::lock_guard lock(gate_.mutex_);
                ++gate_.free_;
            }
            gate_.freed_.notify_one();
        }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        PageGate& gate_;
    };

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    unsigned free_;
};

Value dashboardRecord(Value links, const std::string& userId, bool apiKeys) {
    return Value::record({{"links", std::move(links)},
                          {"userId", Value::text(userId)},
                          {"apiKeys", Value::boolean(apiKeys)}});
}

}  // namespace

Value dashboardData(const std::vector<Link>& links, const std::string& userId, bool apiKeys) {
    std::vector<Value> rows;
    rows.reserve(links.size());
    for (const Link& link : links) rows.push_back(linkRecord(link));
    return dashboardRecord(Value::list(std::move(rows)), userId, apiKeys);
}

namespace {

// The dashboard page, its rows written by `list`, which is given the page's body (the rows go
// where the template ranges over them, after what the page holds so far) and the template's
// element, to render each row with.
template <class List>
Answer dashboardPage(const TemplateSet& templates, const std::string& user, bool apiKeys,
                     List&& list) {
    Answer answer = htmlAnswerToFill(200);
    Value links = Value::stream(
        [&](const Value::Element& element) -> Result<void> { return list(answer.body, element); });
    renderInto(answer, templates, "dashboard.html",
               dashboardRecord(std::move(links), user, apiKeys));
    return answer;
}

// Remembers the user's rows rendered at `mark` when the store's mark still is `mark`: nothing was
// committed while they were read and rendered.
void keepIfCurrent(ListingMemory& memory, Database& db, const std::string& user, std::uint64_t mark,
                   std::string_view rows) {
    const std::optional<std::uint64_t> now = db.commitMark();
    if (now && *now == mark) memory.keep(user, mark, std::string(rows));
}

}  // namespace

// GET /dashboard
// The rows go into the page as the store reads them, one record remade for each, so that the
// listing is never held whole beside the page; a listing that fails on the way is answered as
// one that fails at once, and the part of the page made is dropped. As many pages are made at
// once as there are cores (at least two); more wait their turn. The rows rendered are
// remembered (Listings) when the store's commit mark did not move while they were read and
// rendered, and written as they are into the next page of the same user at the same mark;
// everything else on the page is rendered for each request. Inside its {{range}} a template sees
// only the row's record, so the rows depend on the user's links alone.
Answer App::dashboard(const Request& req) const {
    std::string user = currentUser(req);
    if (user.empty()) return redirectAnswer(req, 302, "/");

    std::optional<std::uint64_t> mark;  // nothing: the rows are neither found nor kept
    if (Listings) mark = DB->commitMark();
    if (auto rows = mark ? Listings->find(user, *mark) : nullptr) {
        return dashboardPage(Router.templates(), user, ApiEnabled,
                             [&](std::string& body, const Value::Element&) -> Result<void> {
                                 body.append(*rows);
                                 return {};
                             });
    }

    static PageGate gate(std::max(2u, usableCpuCount()));
    const PageGate::Turn turn(gate);
    std::optional<Failure> listingFailed;
    std::optional<std::pair<std::size_t, std::size_t>> rendered;  // where the rows are in the body
    Answer page =
        dashboardPage(Router.templates(), user, ApiEnabled,
                      [&](std::string& body, const Value::Element& element) -> Result<void> {
                          const std::size_t from = body.size();
                          Value record = linkRecord({});
                          bool pageFailed = false;
                          auto listed = DB->eachLink(user, [&](const Link& link) -> Result<void> {
                              refill(record, link);
                              auto made = element(record);
                              pageFailed = !made;
                              return made;
                          });
                          if (!listed && !pageFailed) listingFailed = listed.error();
                          if (listed) rendered.emplace(from, body.size());
                          return listed;
                      });
    if (listingFailed) {
        return jsonAnswer(500, {{"success", false}, {"error", listingFailed->text}});
    }
    if (mark && rendered && page.failures.empty()) {
        const auto [from, to] = *rendered;
        keepIfCurrent(*Listings, *DB, user, *mark,
                      std::string_view(page.body).substr(from, to - from));
    }
    return page;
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
