/*
 * Holds the process-wide state of a graceful stop: a flag, a list of hooks and a pipe that carries
 * SIGTERM out of its handler. The handler writes one byte to the pipe and wait() reads it on an
 * ordinary thread, where locks and allocation are allowed.
 */
#include "drain.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <string>
#include <vector>

namespace quorvo {

namespace {

std::atomic<bool> drainingNow{false};

std::mutex hooksLock;
std::vector<std::function<void()>>& drainHooks() {
    // Built on first use, so hooks can be added during another file's static initialisation;
    // callers hold hooksLock.
    static std::vector<std::function<void()>> hooks;
    return hooks;
}

}  // namespace

bool draining() { return drainingNow.load(std::memory_order_relaxed); }

void beginDraining() { drainingNow.store(true, std::memory_order_relaxed); }

void onDrain(std::function<void()> hook) {
    std::lock_guard guard(hooksLock);
    drainHooks().push_back(std::move(hook));
}

void runDrainHooks() {
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard guard(hooksLock);
        // The list is taken out and run without the lock, so a hook may itself call onDrain; what
        // it adds waits for another run.
        hooks.swap(drainHooks());
    }
    for (auto& hook : hooks) hook();
}

Result<std::optional<std::chrono::seconds>> parseDrainSeconds(std::string_view value) {
    if (value.empty()) return std::optional<std::chrono::seconds>();
    unsigned long seconds = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (ec != std::errc() || end != value.data() + value.size() || seconds > 3600) {
        return Failure{
            "QUORVO_DRAIN_SECONDS must be a whole number of seconds from 0 to 3600, not \"" +
            std::string(value) + "\""};
    }
    return std::optional<std::chrono::seconds>(std::chrono::seconds(seconds));
}

namespace {

// The write end of the live TermSignal's pipe, for the handler.
std::atomic<int> termPipe{-1};

void noteTerm(int) {
    // The interrupted code may be about to read errno, which write can change.
    const int saved = errno;
    const int fd = termPipe.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const char t = 'T';
        [[maybe_unused]] auto n = ::write(fd, &t, 1);
    }
    errno = saved;
}

}  // namespace

TermSignal::TermSignal() {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) pipe_[0] = pipe_[1] = -1;
    // Set before the handler is installed, so the first signal finds the pipe.
    termPipe.store(pipe_[1], std::memory_order_relaxed);
    struct sigaction action {};
    action.sa_handler = noteTerm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
}

TermSignal::~TermSignal() {
    struct sigaction action {};
    // The handler goes first, then the descriptor, then the pipe; closing earlier could let a
    // signal write to a reused descriptor number.
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    termPipe.store(-1, std::memory_order_relaxed);
    for (int fd : pipe_)
        if (fd >= 0) ::close(fd);
}

bool TermSignal::wait() {
    char got = 0;
    for (;;) {
        const auto n = ::read(pipe_[0], &got, 1);
        // Bytes stay in the pipe until read, so a signal or cancel() before wait() still counts,
        // and the earlier one decides.
        if (n == 1) return got == 'T';
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

void TermSignal::cancel() {
    const char c = 'C';
    [[maybe_unused]] auto n = ::write(pipe_[1], &c, 1);
}

}  // namespace quorvo
