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

void ClickCounter::count(std::string_view shortName, bool bot) {
    countOn(shortName, bot, today());
}

void ClickCounter::countOn(std::string_view shortName, bool bot, std::int32_t day) {
    Shard& shard = myShard();
    std::lock_guard lock(shard.mutex);  // taken by the collector only while it swaps the table
    if (!shard.current || shard.currentDay != day) {
        shard.current = &shard.days[day];
        shard.currentDay = day;
    }
    NameCounts& names = *shard.current;
    auto it = names.find(shortName);
    if (it == names.end()) it = names.emplace(std::string(shortName), Counts{}).first;
    it->second.clicks += 1;
    if (bot) it->second.bots += 1;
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
            for (auto it = names.begin(); it != names.end();) {
                Counts& counts = it->second;
                if (counts.clicks == 0) {
                    it = names.erase(it);
                    continue;
                }
                if (!target) target = &into[day->first];
                Counts& sum = (*target)[it->first];
                sum.clicks += counts.clicks;
                sum.bots += counts.bots;
                counts = Counts{};
                ++it;
            }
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
    for (const auto& [day, names] : unstored_) {
        const std::string text = dayText(day);
        for (const auto& [name, counts] : names) {
            rows.push_back(ClickCount{name, text, counts.clicks, counts.bots});
        }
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
