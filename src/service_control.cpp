#include "service_control.h"

#include "drain.h"
#include "platform/dotenv.h"
#include "platform/log.h"
#include "platform/sqlite.h"
#include "service_metrics.h"

namespace quorvo {

Result<std::unique_ptr<ServiceControl>> ServiceControl::start(const Router& router) {
    std::unique_ptr<ServiceControl> control(new ServiceControl());

    // 1. The graceful stop: SIGTERM no longer ends the process, it is heard.
    auto drainFor = parseDrainSeconds(envValue("QUORVO_DRAIN_SECONDS"));
    if (!drainFor) return drainFor.error();
    control->drainFor_ = *drainFor;
    if (control->drainFor_) control->term_ = std::make_unique<TermSignal>();

    // 2. The metrics, and their listener on a thread of its own.
    const std::string listen = envValue("QUORVO_METRICS_LISTEN");
    if (listen.empty()) return control;
    control->metrics_ =
        std::make_unique<ServiceMetrics>(router.routeNames(), router.memoryBudget());
    ServerOptions options;
    options.threads = 1;
    options.blockingThreads = 1;
    auto server = Server::listen(listen, metricsHooks(*control->metrics_), options);
    if (!server) return server.error();
    control->metricsServer_ = std::move(*server);
    setActiveMetrics(control->metrics_.get());
    reportSqliteGateWaits(&control->metrics_->storeWaits);
    control->metricsThread_ = std::thread([server = control->metricsServer_.get()] {
        if (auto served = server->serve(); !served)
            logLine("Metrics listener failed: " + served.error().text);
    });
    return control;
}

ServiceControl::~ServiceControl() {
    if (metricsServer_) {
        metricsServer_->stop();
        metricsThread_.join();
    }
    reportSqliteGateWaits(nullptr);
    setActiveMetrics(nullptr);
}

ServerHooks ServiceControl::instrument(ServerHooks hooks) const {
    return metrics_ ? measuredHooks(std::move(hooks), *metrics_) : std::move(hooks);
}

// On its own thread: waits for SIGTERM (or the end of serving), then drains the server until
// its connections are gone or the time is up, and stops it.
void ServiceControl::drainWhenTold(Server& server) {
    if (!term_->wait()) return;
    beginDraining();
    logLine("SIGTERM: draining for up to " + std::to_string(drainFor_->count()) + " s");
    server.drain();
    const auto deadline = std::chrono::steady_clock::now() + *drainFor_;
    while (!serveEnded_ && std::chrono::steady_clock::now() < deadline &&
           server.stats().openConnections > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    server.stop();
}

Result<void> ServiceControl::serve(Server& server) {
    if (metrics_) metrics_->watch(&server);
    std::thread drainer;
    if (drainFor_) drainer = std::thread([this, &server] { drainWhenTold(server); });
    Result<void> served = server.serve();
    serveEnded_ = true;
    if (drainer.joinable()) {
        term_->cancel();
        drainer.join();
    }
    if (metrics_) metrics_->watch(nullptr);
    if (!served) return served;
    if (draining()) runDrainHooks();
    return {};
}

}  // namespace quorvo
