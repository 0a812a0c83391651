#pragma once
// Click counting (QUORVO_CLICKS=1): each successful redirect adds one to a counter in memory, and
// a background thread moves the counts to the store's table `link_clicks` every few seconds. The
// redirect itself never waits for the store nor for another loop thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/result.h"
#include "store.h"

namespace quorvo {

// Whether a User-Agent is a robot's: it holds "bot", "crawler", "spider" or "preview" in any
// letter case (chat apps fetch a link's preview with such agents).
[[nodiscard]] bool isBotAgent(std::string_view userAgent);

// The UTC day of a moment as "YYYY-MM-DD".
[[nodiscard]] std::string utcDay(std::chrono::system_clock::time_point when);

// The redirects counted in memory, per thread, per short name and per UTC day. Each thread that
// counts has a table of its own with a lock that only that thread and the collector take, so
// that threads never wait for each other; the collector (flush) takes each table's counts (leaving
// zeros, and dropping the names that were not clicked since it last came), adds them up and hands
// them to the store in one call. Counts the store refused stay
// for the next flush.
//
// The counts are kept by short name, as the quick redirect path knows only the name; the store
// gives them to the link that has the name when they are stored. A rename a moment after a click
// and before the next flush therefore gives that click to the link that has the name then.
class ClickCounter {
public:
    static constexpr std::chrono::milliseconds kDefaultInterval{2000};

    ClickCounter();
    ~ClickCounter();  // stops the flushing thread, without a last flush
    ClickCounter(const ClickCounter&) = delete;
    ClickCounter& operator=(const ClickCounter&) = delete;

    // Counts one redirect to `shortName` on the calling thread, now.
    void count(std::string_view shortName, bool bot);
    // The same on a given day, for tests.
    void countOn(std::string_view shortName, bool bot, std::int32_t day);

    // Moves every count taken so far to the store. Safe to call from any thread, also while the
    // flushing thread runs (one flush at a time). Fails with the store's text; the counts then
    // stay for the next flush.
    [[nodiscard]] Result<void> flush(Database& db);

    // Starts a thread that flushes into `db` every `interval` until the counter goes; a failed
    // flush is logged ("Failed to store click counts: " and the text).
    void startFlushing(std::shared_ptr<Database> db, std::chrono::milliseconds interval);

    // How many name-and-day counts wait for the next flush (for tests and the benchmark).
    [[nodiscard]] std::size_t pending();

private:
    struct Counts {
        std::int64_t clicks = 0;
        std::int64_t bots = 0;
    };
    // Counts by short name in one flat table (open addressing, linear probing, a power of two of
    // slots): counting a name already there reads one slot, with no division and no node to
    // follow, and allocates nothing.
    class NameCounts {
    public:
        // The counts of `name`, added with zeros when it is not there yet.
        Counts& operator[](std::string_view name);
        // Calls f(name, counts) for each name held.
        template <typename F>
        void forEach(F&& f) {
            for (Slot& slot : slots_) {
                if (slot.used) f(std::string_view(slot.name), slot.counts);
            }
        }
        // Drops the names whose counts are zero.
        void dropUncounted();
        [[nodiscard]] bool empty() const { return size_ == 0; }
        [[nodiscard]] std::size_t size() const { return size_; }

    private:
        struct Slot {
            std::size_t hash = 0;
            bool used = false;
            std::string name;
            Counts counts;
        };
        Slot& slotFor(std::size_t hash, std::string_view name);
        void rebuild(std::size_t slots);

        std::vector<Slot> slots_;
        std::size_t size_ = 0;
    };
    // One thread's table: by day (days since 1970-01-01), then by name.
    struct Shard {
        std::mutex mutex;
        std::unordered_map<std::int32_t, NameCounts> days;
        // The table of the day counted last, so that a count looks up its day only when the day
        // changes; the collector clears it when it drops that day's table.
        std::int32_t currentDay = 0;
        NameCounts* current = nullptr;
    };

    Shard& myShard();
    void takeInto(std::unordered_map<std::int32_t, NameCounts>& into);

    const std::uint64_t serial_;  // tells this counter's shards apart in a thread's memory
    std::mutex shardsMutex_;
    std::vector<std::shared_ptr<Shard>> shards_;

    std::mutex flushMutex_;  // one flush at a time; guards unstored_
    std::unordered_map<std::int32_t, NameCounts> unstored_;

    std::mutex stopMutex_;
    std::condition_variable stopSignal_;
    bool stopping_ = false;
    std::thread flusher_;
};

}  // namespace quorvo
