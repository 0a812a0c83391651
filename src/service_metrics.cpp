/*
 * Counts and times answered requests per route, and renders these figures as one metrics text
 * together with the state of a watched server, the store and a memory budget. The table of routes
 * is built in the constructor and keeps its shape from then on. measuredHooks feeds each measured
 * answer into requestAnswered, while metricsHooks answers scrapes by calling text(). Code that
 * holds no ServiceMetrics reaches it through one process-wide pointer, which is null when no
 * metrics are kept. Both kinds of hooks hold a reference to the object, so it must outlive them.
 */
#include "service_metrics.h"

#include <algorithm>

#include "http.h"

namespace quorvo {

namespace {
// Statuses are counted by value below this bound; anything past it is counted at the bound - 1.
constexpr std::size_t kStatusBound = 600;
}  // namespace

// What is kept for one route. The name must not change once the object is in the table, because
// byName_ uses a view of it as key.
struct ServiceMetrics::RouteStats {
    explicit RouteStats(std::string n) : name(std::move(n)) {}
    std::string name;
    CounterArray statuses{kStatusBound};
    Histogram latency{latencyBounds()};
};

ServiceMetrics::ServiceMetrics(const std::vector<std::string>& routeNames,
                               std::shared_ptr<const MemoryBudget> budget)
    : budget_(std::move(budget)) {
    // "other" joins the names before sorting, so the fallback row exists even for an empty list.
    // Sorting puts duplicates side by side, which std::unique needs: {"b", "a", "b"} ends as a, b,
    // other, which is also the order of the export.
    std::vector<std::string> names = routeNames;
    names.emplace_back("other");
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (auto& name : names) routes_.push_back(std::make_unique<RouteStats>(std::move(name)));
    // The keys are views into the names of the RouteStats. These sit on the heap behind
    // unique_ptr, so growth of routes_ does not move them and the views stay valid.
    for (auto& route : routes_) byName_.emplace(route->name, route.get());
    other_ = byName_.at("other");
}

ServiceMetrics::~ServiceMetrics() = default;

// The release store pairs with the acquire load in text(), so an export on another thread that
// sees the pointer also sees the server set up before this call.
void ServiceMetrics::watch(const Server* server) {
    server_.store(server, std::memory_order_release);
}

// Needs no lock, since byName_ is not changed after construction. An unknown route falls back to
// the "other" row instead of adding one, which keeps the number of rows fixed.
ServiceMetrics::RouteStats& ServiceMetrics::statsOf(std::string_view route) {
    auto it = byName_.find(route);
    return it == byName_.end() ? *other_ : *it->second;
}

void ServiceMetrics::requestAnswered(std::string_view route, int status,
                                     std::chrono::nanoseconds elapsed) {
    RouteStats& stats = statsOf(route);
    // Clamping keeps the index inside the array: -1 counts as 0, and 600 or 999 as 599.
    stats.statuses.add(static_cast<std::size_t>(std::clamp(status, 0, int(kStatusBound) - 1)));
    // The histogram takes seconds as a double, so 1500000 ns is observed as 0.0015.
    stats.latency.observe(std::chrono::duration<double>(elapsed).count());
}

std::string ServiceMetrics::text() const {
    MetricsText out;

    out.family("quorvo_requests_total",
               "Requests answered, by the route that took them and status.", "counter");
    for (const auto& route : routes_) {
        for (std::size_t status = 0; status < kStatusBound; ++status) {
            const std::uint64_t n = route->statuses.value(status);
            // A pair of route and status appears only once it has been counted, which spares the
            // export up to 600 zero lines per route.
            if (n == 0) continue;
            out.sample("quorvo_requests_total",
                       {{"route", route->name}, {"status", std::to_string(status)}},
                       static_cast<double>(n));
        }
    }

    out.family("quorvo_request_duration_seconds",
               "Time from the dispatch of a request to the end of its answer's write, by route.",
               "histogram");
    for (const auto& route : routes_) {
        HistogramSnapshot snapshot = route->latency.snapshot();
        if (snapshot.count == 0) continue;
        out.histogram("quorvo_request_duration_seconds", {{"route", route->name}}, snapshot);
    }

    const Server* server = server_.load(std::memory_order_acquire);
    // Before watch() is given a server, and after watch(nullptr), the gauges come from a default
    // ServerStats, so their families stay in the export.
    const ServerStats stats = server ? server->stats() : ServerStats{};
    out.family("quorvo_open_connections", "Connections open on the public listener.", "gauge");
    out.sample("quorvo_open_connections", {}, static_cast<double>(stats.openConnections));
    out.family("quorvo_blocking_pool_threads", "Threads of the blocking pool.", "gauge");
    out.sample("quorvo_blocking_pool_threads", {}, static_cast<double>(stats.blockingThreads));
    out.family("quorvo_blocking_pool_queue_length",
               "Jobs waiting for a thread of the blocking pool.", "gauge");
    out.sample("quorvo_blocking_pool_queue_length", {}, static_cast<double>(stats.blockingQueued));

    out.family("quorvo_store_wait_seconds",
               "Time a store statement waited for its turn at the SQLite statement gate.",
               "histogram");
    out.histogram("quorvo_store_wait_seconds", {}, storeWaits.snapshot());
    out.family("quorvo_database_locked_total",
               "Store statements that failed \"database is locked\".", "counter");
    out.sample("quorvo_database_locked_total", {}, static_cast<double>(databaseLocked.value()));

    out.family("quorvo_lookup_memory_hits_total", "Short-link lookups the lookup memory answered.",
               "counter");
    out.sample("quorvo_lookup_memory_hits_total", {}, static_cast<double>(lookupHits.value()));
    out.family("quorvo_lookup_memory_misses_total",
               "Short-link lookups the lookup memory declined, left to the store.", "counter");
    out.sample("quorvo_lookup_memory_misses_total", {}, static_cast<double>(lookupMisses.value()));

    out.family("quorvo_memory_budget_held_bytes",
               "Bytes of request bodies and answers held against the memory budget.", "gauge");
    out.sample("quorvo_memory_budget_held_bytes", {},
               static_cast<double>(budget_ ? budget_->held() : 0));
    out.family("quorvo_memory_budget_limit_bytes", "The memory budget.", "gauge");
    out.sample("quorvo_memory_budget_limit_bytes", {},
               static_cast<double>(budget_ ? budget_->bytes() : 0));
    return out.text();
}

void setActiveMetrics(ServiceMetrics* metrics) {
    detail::activeServiceMetrics.store(metrics, std::memory_order_release);
}

void countStoreFailure(std::string_view failure) {
    ServiceMetrics* m = activeMetrics();
    // The text must match exactly; a failure with anything before or after these words is not
    // counted.
    if (m && failure == "database is locked") m->databaseLocked.add();
}

ServerHooks metricsHooks(const ServiceMetrics& metrics) {
    ServerHooks hooks;
    hooks.dispatch = [&metrics](Request& req) {
        std::string_view path = req.target;
        // Without a '?', find returns npos and substr keeps the whole target; "/metrics?x=1" is
        // compared as "/metrics".
        path = path.substr(0, path.find('?'));
        Dispatch dispatched;
        if (path != "/metrics" || (req.method != "GET" && req.method != "HEAD")) {
            dispatched.answer = notFoundAnswer();
            return dispatched;
        }
        dispatched.answer.status = 200;
        dispatched.answer.setHeader("Content-Type", kMetricsContentType);
        dispatched.answer.body = metrics.text();
        return dispatched;
    };
    return hooks;
}

ServerHooks measuredHooks(ServerHooks hooks, ServiceMetrics& metrics) {
    // Replaces any measured hook already set; the other hooks pass through unchanged.
    hooks.measured = [&metrics](const Request& req, int status, std::chrono::nanoseconds elapsed) {
        metrics.requestAnswered(req.route, status, elapsed);
    };
    return hooks;
}

}  // namespace quorvo
