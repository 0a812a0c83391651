#pragma once
// What the service measures about itself when QUORVO_METRICS_LISTEN is set, and the GET /metrics
// answer that exports it. With the setting unset there is no ServiceMetrics, and the counting
// functions below cost one load of a null pointer.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/memory_budget.h"
#include "platform/metrics.h"
#include "platform/server.h"

namespace quorvo {

class ServiceMetrics {
public:
    // Metrics for the routes named (Router::routeNames) and for the memory budget given.
    ServiceMetrics(const std::vector<std::string>& routeNames,
                   std::shared_ptr<const MemoryBudget> budget);
    ~ServiceMetrics();
    ServiceMetrics(const ServiceMetrics&) = delete;
    ServiceMetrics& operator=(const ServiceMetrics&) = delete;

    // The public server whose connections and blocking pool are read at each export; it must
    // outlive this or be taken away first (nullptr).
    void watch(const Server* server);

    // A request answered: its route (Request::route), status and time.
    void requestAnswered(std::string_view route, int status, std::chrono::nanoseconds elapsed);

    Counter lookupHits;                     // the lookup memory answered a name
    Counter lookupMisses;                   // it declined, and the store was asked
    Counter databaseLocked;                 // store statements that failed "database is locked"
    Histogram storeWaits{latencyBounds()};  // seconds a statement waited for its turn at the store

    // The whole export, in the text format.
    [[nodiscard]] std::string text() const;

private:
    struct RouteStats;
    RouteStats& statsOf(std::string_view route);

    std::vector<std::unique_ptr<RouteStats>> routes_;
    std::unordered_map<std::string_view, RouteStats*> byName_;  // fixed once made
    RouteStats* other_ = nullptr;                               // a route not named at the start
    std::shared_ptr<const MemoryBudget> budget_;
    std::atomic<const Server*> server_{nullptr};
};

// The metrics being kept, or nullptr when QUORVO_METRICS_LISTEN is unset. Set once before
// serving starts; the object must then outlive every request.
[[nodiscard]] ServiceMetrics* activeMetrics();
void setActiveMetrics(ServiceMetrics* metrics);

// Counted when metrics are kept: the lookup memory answered (hit) or declined a name.
inline void countLookup(bool hit) {
    if (ServiceMetrics* m = activeMetrics()) (hit ? m->lookupHits : m->lookupMisses).add();
}
// Counted when metrics are kept: a store failure, which counts when it is "database is locked".
void countStoreFailure(std::string_view failure);

// The hooks of the metrics listener: GET /metrics answers the text of `metrics` with
// kMetricsContentType; every other request is 404 "404 page not found".
[[nodiscard]] ServerHooks metricsHooks(const ServiceMetrics& metrics);

// Adds to the public server's hooks the measuring of each answer into `metrics`.
[[nodiscard]] ServerHooks measuredHooks(ServerHooks hooks, ServiceMetrics& metrics);

namespace detail {
inline std::atomic<ServiceMetrics*> activeServiceMetrics{nullptr};
}
inline ServiceMetrics* activeMetrics() {
    return detail::activeServiceMetrics.load(std::memory_order_acquire);
}

}  // namespace quorvo
