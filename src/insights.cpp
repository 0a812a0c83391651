/*
 * Turns stored click counts into the data of the statistics page, a CSV export of links and a JSON
 * answer about one link. Each of them groups the counts by link id and day with byLink and sums a
 * link's days with total. The two App handlers redirect when there is no signed-in user, then load
 * links and counts and pass them to statsData or linksCsv, which do not touch the database.
 * linkClicksAnswer does its own loading and checks that the owner has the link. A database error
 * becomes a 500 answer.
 */
#include "insights.h"

#include <algorithm>
#include <map>

#include "app.h"
#include "clicks.h"
#include "csv.h"
#include "platform/json.h"

namespace quorvo {

namespace {

// The chart's geometry; stats.html draws it in a box of kChartDays * kBarPitch by kChartHeight.
constexpr int kChartHeight = 48;  // pixels of the tallest bar
constexpr int kBarPitch = 10;     // pixels from one bar to the next

// clicks includes the robots' clicks, so the humans' share is clicks - bots; chartData relies on
// bots not exceeding clicks.
struct Totals {
    std::int64_t clicks = 0;
    std::int64_t bots = 0;
};

// The counts of each link id, by day.
using CountsByLink = std::map<std::string, std::map<std::string, Totals>, std::less<>>;

CountsByLink byLink(const std::vector<ClickCount>& counts) {
    CountsByLink links;
    for (const ClickCount& count : counts) {
        // Missing entries start at zero, and several counts for the same link and day add up: 3
        // and 2 clicks give 5.
        Totals& day = links[count.Link][count.Day];
        day.clicks += count.Clicks;
        day.bots += count.BotClicks;
    }
    return links;
}

Totals total(const CountsByLink& links, std::string_view id) {
    Totals sum;
    // The std::less<> of CountsByLink lets find take a string_view without building a string. An
    // unknown id gives zero totals.
    auto it = links.find(id);
    if (it == links.end()) return sum;
    for (const auto& [day, totals] : it->second) {
        sum.clicks += totals.clicks;
        sum.bots += totals.bots;
    }
    return sum;
}

// Gives, for example, "1 click (0 by robots)" or "5 clicks (2 by robots)"; the robots are part of
// the first number.
std::string clicksPhrase(std::int64_t clicks, std::int64_t bots) {
    return std::to_string(clicks) + (clicks == 1 ? " click" : " clicks") + " (" +
           std::to_string(bots) + " by robots)";
}

// The bars of one link's chart, oldest day first, and the sum of the days drawn.
Value chartData(const std::map<std::string, Totals>* days,
                std::chrono::system_clock::time_point today, Totals& drawn) {
    // Collected in full before any bar is made, because each height depends on the busiest day of
    // the window.
    std::vector<std::pair<std::string, Totals>> series;
    // Walks the calendar rather than the counts, so a day without clicks still gets its place, and
    // counts outside the window are left out. days is null for a link without counts.
    for (int back = kChartDays - 1; back >= 0; --back) {
        std::string day = utcDay(today - std::chrono::days{back});
        Totals totals;
        if (days) {
            if (auto it = days->find(day); it != days->end()) totals = it->second;
        }
        // Adds to what the caller passed in, so drawn must start at zero.
        drawn.clicks += totals.clicks;
        drawn.bots += totals.bots;
        series.emplace_back(std::move(day), totals);
    }
    // Starting at 1 keeps the divisor in height above zero when no day has clicks.
    std::int64_t most = 1;
    for (const auto& [day, totals] : series) most = std::max(most, totals.clicks);
    std::vector<Value> bars;
    for (std::size_t i = 0; i < series.size(); ++i) {
        const auto& [day, totals] = series[i];
        // A day with clicks shows at least a sliver; the humans' part is drawn over the robots'.
        const auto height = [&](std::int64_t n) {
            if (n == 0) return std::int64_t{0};
            // The division drops the fraction. With most at 100, 100 clicks give 48 pixels and 50
            // give 24, while 3 give 1, which is raised to 2.
            return std::max<std::int64_t>(2, n * kChartHeight / most);
        };
        // Both bars end at kChartHeight, so each starts at that minus its own height. With most at
        // 100, a day of 50 clicks, 10 of them by robots, gets Height 24 at Y 24 and HumanHeight 19
        // at HumanY 29.
        const std::int64_t all = height(totals.clicks);
        const std::int64_t humans = height(totals.clicks - totals.bots);
        bars.push_back(Value::record({
            {"Day", Value::text(day)},
            {"X", Value::text(std::to_string(i * kBarPitch))},
            {"Y", Value::text(std::to_string(kChartHeight - all))},
            {"Height", Value::text(std::to_string(all))},
            {"HumanY", Value::text(std::to_string(kChartHeight - humans))},
            {"HumanHeight", Value::text(std::to_string(humans))},
            {"Clicks", Value::text(std::to_string(totals.clicks))},
            {"BotClicks", Value::text(std::to_string(totals.bots))},
            {"Label", Value::text(day + ": " + clicksPhrase(totals.clicks, totals.bots))},
        }));
    }
    return Value::list(std::move(bars));
}

}  // namespace

Value statsData(const std::vector<Link>& links, const std::vector<ClickCount>& counts,
                std::chrono::system_clock::time_point today) {
    const CountsByLink stored = byLink(counts);
    std::vector<Value> rows;
    rows.reserve(links.size());
    for (const Link& link : links) {
        // Covers every day in counts, while drawn covers just the days of the chart, so Clicks can
        // be larger than the number in ChartLabel.
        const Totals sum = total(stored, link.ID);
        auto it = stored.find(link.ID);
        Totals drawn;
        // Must run before the record is built, since it fills drawn, which ChartLabel reads.
        Value bars = chartData(it == stored.end() ? nullptr : &it->second, today, drawn);
        rows.push_back(Value::record({
            {"ID", Value::text(link.ID)},
            {"ShortURL", Value::text(link.ShortURL)},
            {"OriginalURL", Value::text(link.OriginalURL)},
            {"Clicks", Value::text(std::to_string(sum.clicks))},
            {"BotClicks", Value::text(std::to_string(sum.bots))},
            {"ChartLabel", Value::text("Clicks of /" + link.ShortURL + " in the last " +
                                       std::to_string(kChartDays) +
                                       " days: " + clicksPhrase(drawn.clicks, drawn.bots))},
            {"Bars", std::move(bars)},
        }));
    }
    return Value::record({{"links", Value::list(std::move(rows))}});
}

std::string linksCsv(const std::vector<Link>& links, const std::vector<ClickCount>* counts) {
    std::string out;
    // The names short_name, url and user_id are those importLinks looks for, so an export can be
    // imported again; id and clicks are passed over there.
    std::vector<std::string_view> header{"id", "short_name", "url", "user_id"};
    if (counts) header.push_back("clicks");
    appendCsvRecord(out, header);
    const CountsByLink stored = counts ? byLink(*counts) : CountsByLink{};
    for (const Link& link : links) {
        std::vector<std::string_view> fields{link.ID, link.ShortURL, link.OriginalURL, link.UserID};
        // Declared outside the if because fields holds only a view of it, which must stay valid
        // until appendCsvRecord has run.
        std::string clicks;
        if (counts) {
            // The robots' clicks are included, and no column tells them apart.
            clicks = std::to_string(total(stored, link.ID).clicks);
            fields.push_back(clicks);
        }
        appendCsvRecord(out, fields);
    }
    return out;
}

Answer linkClicksAnswer(Database& db, std::string_view owner, std::string_view id) {
    auto links = db.listLinks(owner);
    if (!links) return jsonAnswer(500, {{"error", links.error().text}});
    // An empty owner owns nothing, whatever listLinks gave for it. A link of somebody else gets
    // the same 404 as an id that does not exist, so the answer does not reveal which it was.
    const bool owned = !owner.empty() && std::any_of(links->begin(), links->end(),
                                                     [&](const Link& l) { return l.ID == id; });
    if (!owned) return jsonAnswer(404, {{"error", "Link not found"}});
    auto counts = db.listClicks(owner);
    if (!counts) return jsonAnswer(500, {{"error", counts.error().text}});

    const CountsByLink stored = byLink(*counts);
    const Totals sum = total(stored, id);
    std::string body = "{\"bot_clicks\":" + std::to_string(sum.bots) +
                       ",\"clicks\":" + std::to_string(sum.clicks) + ",\"days\":[";
    // A link without counts keeps an empty days list and zero sums; it is not an error.
    if (auto it = stored.find(id); it != stored.end()) {
        bool first = true;
        // The map yields the days in ascending text order, which is the order of the list. Only
        // day and id go through appendJsonString, as numbers need no quoting.
        for (const auto& [day, totals] : it->second) {
            if (!first) body += ',';
            first = false;
            body += "{\"bot_clicks\":" + std::to_string(totals.bots) +
                    ",\"clicks\":" + std::to_string(totals.clicks) + ",\"day\":";
            appendJsonString(body, day);
            body += '}';
        }
    }
    body += "],\"id\":";
    appendJsonString(body, id);
    body += '}';
    Answer answer;
    answer.status = 200;
    answer.setHeader("Content-Type", "application/json; charset=utf-8");
    answer.body = std::move(body);
    return answer;
}

// GET /dashboard/stats
Answer App::clickStats(const Request& req) const {
    std::string user = currentUser(req);
    if (user.empty()) return redirectAnswer(req, 302, "/");

    auto links = DB->listLinks(user);
    if (!links) return jsonAnswer(500, {{"success", false}, {"error", links.error().text}});
    auto counts = DB->listClicks(user);
    if (!counts) return jsonAnswer(500, {{"success", false}, {"error", counts.error().text}});

    return htmlAnswer(Router.templates(), 200, "stats.html",
                      statsData(*links, *counts, std::chrono::system_clock::now()));
}

// GET /dashboard/export.csv
Answer App::exportLinks(const Request& req) const {
    std::string user = currentUser(req);
    if (user.empty()) return redirectAnswer(req, 302, "/");

    auto links = DB->listLinks(user);
    if (!links) return jsonAnswer(500, {{"success", false}, {"error", links.error().text}});
    // The links were listed for this user, so the user_id column names them whatever listLinks
    // left in the field.
    for (Link& link : *links) link.UserID = user;
    std::optional<std::vector<ClickCount>> counts;
    // When Clicks is not set, counts stays empty and linksCsv leaves out the whole clicks column,
    // rather than writing zeros.
    if (Clicks) {
        auto stored = DB->listClicks(user);
        if (!stored) return jsonAnswer(500, {{"success", false}, {"error", stored.error().text}});
        counts = std::move(*stored);
    }

    Answer answer;
    answer.setHeader("Content-Type", "text/csv; charset=utf-8");
    answer.setHeader("Content-Disposition", "attachment; filename=\"links.csv\"");
    answer.body = linksCsv(*links, counts ? &*counts : nullptr);
    return answer;
}

}  // namespace quorvo
