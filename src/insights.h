#pragma once
// What the dashboard shows of a user's links beyond the links themselves: the click counts page
// (GET /dashboard/stats, QUORVO_CLICKS=1), the CSV export (GET /dashboard/export.csv,
// QUORVO_EXPORT=1) and the clicks answer of the API. The page handlers are App::clickStats and
// App::exportLinks (app.h).

#include <chrono>
#include <string_view>
#include <vector>

#include "http.h"
#include "store.h"
#include "template/value.h"

namespace quorvo {

// Days the stats page draws, today the last of them.
inline constexpr int kChartDays = 30;

// The data of stats.html: per link of `links` (in their order) its name, URL, totals and the
// bars of its last kChartDays days up to `today`, from `counts` (by link id).
[[nodiscard]] Value statsData(const std::vector<Link>& links, const std::vector<ClickCount>& counts,
                              std::chrono::system_clock::time_point today);

// The CSV of the links (with their UserID filled): header id,short_name,url,user_id, plus clicks
// (each link's total) when `counts` is given.
[[nodiscard]] std::string linksCsv(const std::vector<Link>& links,
                                   const std::vector<ClickCount>* counts);

// GET /api/v1/links/{id}/clicks for the key's owner: 200 with the link's totals and its days in
// order, {"bot_clicks":1,"clicks":5,"days":[{"bot_clicks":1,"clicks":5,"day":"2026-12-21"}],
// "id":"..."}, for a link the owner has; 404 {"error":"Link not found"} otherwise; 500
// {"error":"..."} with the store's text.
[[nodiscard]] Answer linkClicksAnswer(Database& db, std::string_view owner, std::string_view id);

}  // namespace quorvo
