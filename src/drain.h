#pragma once
// The graceful stop (QUORVO_DRAIN_SECONDS): the flag that readiness reads, the hooks that flush
// what the service keeps in memory for the store, and the wait for SIGTERM.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/result.h"

namespace quorvo {

// Whether a graceful stop has begun: readiness then answers 503 "draining".
[[nodiscard]] bool draining();
// Marks the graceful stop begun (once SIGTERM came); there is no way back.
void beginDraining();

// Adds a hook run once the graceful stop has let every request in flight finish (or its time ran
// out), before the process exits: each flushes what it keeps in memory for the store. Hooks run
// in the order added, on the thread that ends serving.
void onDrain(std::function<void()> hook);
// Runs the hooks added so far, each once.
void runDrainHooks();

// The time a graceful stop gives requests in flight, from a QUORVO_DRAIN_SECONDS value: nothing
// for the empty value (SIGTERM keeps its default action), else a whole number of seconds from 0
// to 3600. Fails with a line that names the setting and the value.
[[nodiscard]] Result<std::optional<std::chrono::seconds>> parseDrainSeconds(std::string_view value);

// SIGTERM taken from its default action for as long as this lives: the process's handler only
// notes it (whichever thread it interrupts), and wait() hears of it. One at a time.
class TermSignal {
public:
    TermSignal();
    ~TermSignal();  // gives SIGTERM its default action back
    TermSignal(const TermSignal&) = delete;
    TermSignal& operator=(const TermSignal&) = delete;

    // Blocks until SIGTERM comes (true) or cancel() is called (false).
    [[nodiscard]] bool wait();
    // Ends a wait() under way or to come, from any thread.
    void cancel();

private:
    int pipe_[2] = {-1, -1};
};

}  // namespace quorvo
