#pragma once
// The operator's side of serving, each part on only when its setting is set: the metrics
// listener (QUORVO_METRICS_LISTEN) and the graceful stop on SIGTERM (QUORVO_DRAIN_SECONDS).

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "http.h"
#include "platform/result.h"
#include "platform/server.h"

namespace quorvo {

class ServiceMetrics;
class TermSignal;

class ServiceControl {
public:
    // Reads the settings, takes SIGTERM from its default action when the graceful stop is on, and
    // opens the metrics listener when it is set. Fails with the setting's text, or the metrics
    // listener's, e.g. "listen tcp 127.0.0.1:9464: bind: address already in use".
    [[nodiscard]] static Result<std::unique_ptr<ServiceControl>> start(const Router& router);
    ~ServiceControl();
    ServiceControl(const ServiceControl&) = delete;
    ServiceControl& operator=(const ServiceControl&) = delete;

    // The public listener's hooks, measuring each answer when metrics are kept.
    [[nodiscard]] ServerHooks instrument(ServerHooks hooks) const;

    // Serves the public listener until it ends. After SIGTERM, with the graceful stop on: the
    // server drains (Server::drain) for up to the setting's seconds while its connections close,
    // then stops; the drain hooks run, and serving ends with success.
    [[nodiscard]] Result<void> serve(Server& server);

private:
    ServiceControl() = default;
    void drainWhenTold(Server& server);

    std::unique_ptr<ServiceMetrics> metrics_;
    std::unique_ptr<Server> metricsServer_;
    std::thread metricsThread_;

    std::optional<std::chrono::seconds> drainFor_;
    std::unique_ptr<TermSignal> term_;
    std::atomic<bool> serveEnded_{false};  // the public listener ended
};

}  // namespace quorvo
