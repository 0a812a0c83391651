#include "clicks.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <tuple>

#include "platform/log.h"
#include "platform/text.h"

namespace quorvo {

namespace {

std::atomic<std::uint64_t> nextSerial{1};

std::int32_t dayNumber(std::chrono::system_clock::time_point when) {
    return static_cast<std::int32_t>(
        std::chrono::floor<std::chrono::days>(when).time_since_epoch().count());
}

// The current UTC day from the coarse real-time clock: a read of what the kernel keeps in memory
// for every process, without the time stamp counter that a precise reading takes. It lags a few
// milliseconds at most, so a click in the first milliseconds of a day may count for the day
// before.
std::int32_t today() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return static_cast<std::int32_t>(now.tv_sec / (24 * 60 * 60));
}

std::string dayText(std::int32_t day) {
    const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{day}}};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return text;
}

// Whether `text` begins with `word` (lower case), the letters of `text` in any case.
bool startsIgnoringCase(std::string_view text, std::string_view word) {
    if (text.size() < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (toAsciiLower(text[i]) != word[i]) return false;
    }
    return true;
}

}  // namespace

// One pass over the agent, and no copy of it: at each letter that begins one of the words (in
// either case), the rest of that word is compared. A browser's agent of 120 characters costs one
// look at each of them instead of one per word.
bool isBotAgent(std::string_view userAgent) {
    for (std::size_t i = 0; i < userAgent.size(); ++i) {
        std::string_view rest;
        switch (userAgent[i]) {
            case 'b':
            case 'B':
                rest = "ot";
                break;
            case 'c':
            case 'C':
                rest = "rawler";
                break;
            case 's':
            case 'S':
                rest = "pider";
                break;
            case 'p':
            case 'P':
                rest = "review";
                break;
            default:
                continue;
        }
        if (startsIgnoringCase(userAgent.substr(i + 1), rest)) return true;
    }
    return false;
}

std::string utcDay(std::chrono::system_clock::time_point when) { return dayText(dayNumber(when)); }

// A slot's place is the name's hash masked to the table's size; the table is kept at most
// three quarters full, so that a probe meets a free slot soon.
ClickCounter::Counts& ClickCounter::NameCounts::operator[](std::string_view name) {
    if ((size_ + 1) * 4 > slots_.size() * 3) rebuild(std::max<std::size_t>(16, slots_.size() * 2));
    const std::size_t hash = std::hash<std::string_view>{}(name);
    Slot& slot = slotFor(hash, name);
    if (!slot.used) {
        slot = Slot{hash, true, std::string(name), Counts{}};
        ++size_;
    }
    return slot.counts;
}

ClickCounter::NameCounts::Slot& ClickCounter::NameCounts::slotFor(std::size_t hash,
                                                                  std::string_view name) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        Slot& slot = slots_[i];
        if (!slot.used || (slot.hash == hash && slot.name == name)) return slot;
    }
}

// The names that count are moved to a table of `slots` slots (a power of two).
void ClickCounter::NameCounts::rebuild(std::size_t slots) {
    std::vector<Slot> old(slots);
    old.swap(slots_);
    size_ = 0;
    for (Slot& slot : old) {
        if (!slot.used) continue;
        Slot& place = slotFor(slot.hash, slot.name);
        place = std::move(slot);
        ++size_;
    }
}

void ClickCounter::NameCounts::dropUncounted() {
    std::size_t kept = 0;
    for (Slot& slot : slots_) {
        if (!slot.used) continue;
        if (slot.counts.clicks == 0) {
            slot = Slot{};
        } else {
            ++kept;
        }
    }
    if (kept == size_) return;
    // Emptied slots would break the probe sequences that pass them: the rest is placed again,
    // in a table no larger than it needs.
    std::size_t slots = 16;
    while (kept * 4 > slots * 3) slots *= 2;
    if (kept == 0) {
        slots_.clear();
        size_ = 0;
        return;
    }
    size_ = kept;
    rebuild(slots);
}

ClickCounter::ClickCounter() : serial_(nextSerial.fetch_add(1)) {}

ClickCounter::~ClickCounter() {
    {
        std::lock_guard lock(stopMutex_);
        stopping_ = true;
    }
    stopSignal_.notify_all();
    if (flusher_.joinable()) flusher_.join();
}

// The calling thread's table of this counter: remembered by the thread for the counter it used
// last, registered with the counter the first time.
ClickCounter::Shard& ClickCounter::myShard() {
    struct Remembered {
        std::uint64_t serial = 0;
        std::shared_ptr<Shard> shard;
    };
    thread_local Remembered remembered;
    if (remembered.serial != serial_) {
        auto shard = std::make_shared<Shard>();
        {
            std::lock_guard lock(shardsMutex_);
            shards_.push_back(shard);
        }
        remembered = Remembered{serial_, std::move(shard)};
    }
    return *remembered.shard;
}

void ClickCounter::count(std::string_view shortName, bool bot) { countOn(shortName, bot, today()); }

void ClickCounter::countOn(std::string_view shortName, bool bot, std::int32_t day) {
    Shard& shard = myShard();
    std::lock_guard lock(shard.mutex);  // taken by the collector only while it swaps the table
    if (!shard.current || shard.currentDay != day) {
        shard.current = &shard.days[day];
        shard.currentDay = day;
    }
    Counts& counts = (*shard.current)[shortName];
    counts.clicks += 1;
    if (bot) counts.bots += 1;
}

void ClickCounter::takeInto(std::unordered_map<std::int32_t, NameCounts>& into) {
    std::vector<std::shared_ptr<Shard>> shards;
    {
        std::lock_guard lock(shardsMutex_);
        shards = shards_;
    }
    // The counts are taken and set to zero, and the names kept, so that a name clicked again
    // costs its thread no allocation; a name not clicked since the last time is forgotten.
    for (const auto& shard : shards) {
        std::lock_guard lock(shard->mutex);
        for (auto day = shard->days.begin(); day != shard->days.end();) {
            NameCounts* target = nullptr;
            NameCounts& names = day->second;
            names.dropUncounted();
            names.forEach([&](std::string_view name, Counts& counts) {
                if (counts.clicks == 0) return;
                if (!target) target = &into[day->first];
                Counts& sum = (*target)[name];
                sum.clicks += counts.clicks;
                sum.bots += counts.bots;
                counts = Counts{};
            });
            if (!names.empty()) {
                ++day;
                continue;
            }
            if (shard->current == &names) shard->current = nullptr;
            day = shard->days.erase(day);
        }
    }
}

Result<void> ClickCounter::flush(Database& db) {
    std::lock_guard lock(flushMutex_);
    takeInto(unstored_);
    std::vector<ClickCount> rows;
    for (auto& [day, names] : unstored_) {
        const std::string text = dayText(day);
        names.forEach([&](std::string_view name, const Counts& counts) {
            rows.push_back(ClickCount{std::string(name), text, counts.clicks, counts.bots});
        });
    }
    if (rows.empty()) return {};
    // In name order, the store walks its index of names from one end to the other.
    std::sort(rows.begin(), rows.end(), [](const ClickCount& a, const ClickCount& b) {
        return std::tie(a.Link, a.Day) < std::tie(b.Link, b.Day);
    });
    auto stored = db.addClicks(rows);
    if (!stored) return stored;
    unstored_.clear();
    return {};
}

std::size_t ClickCounter::pending() {
    std::lock_guard lock(flushMutex_);
    takeInto(unstored_);
    std::size_t n = 0;
    for (const auto& [day, names] : unstored_) n += names.size();
    return n;
}

void ClickCounter::startFlushing(std::shared_ptr<Database> db, std::chrono::milliseconds interval) {
    flusher_ = std::thread([this, db = std::move(db), interval] {
        std::unique_lock lock(stopMutex_);
        while (!stopSignal_.wait_for(lock, interval, [this] { return stopping_; })) {
            lock.unlock();
            if (auto flushed = flush(*db); !flushed) {
                logLine("Failed to store click counts: " + flushed.error().text);
            }
            lock.lock();
        }
    });
}

}  // namespace quorvo
