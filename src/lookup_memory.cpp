/*
 * Keeps found URLs and absent names in two tables that share one generation. Lookups take the
 * mutex shared and every change takes it alone, while current, known and restart rely on a lock
 * their caller holds. A write runs through beginWrite, then insertCommitting for an insert, then
 * endWrite, which decides what survives. Fills may arrive at any point between and are dropped
 * when their generation is not the memory's.
 */
#include "lookup_memory.h"

#include <mutex>
#include <utility>

namespace quorvo {

bool LookupMemory::current(std::uint32_t counter) const {
    // Two counters can match while an insert commits, say 7 before the commit and 8 after it. An
    // unset optional equals no counter, so a memory without a generation is never current.
    return generation_ == counter || ownCommit_ == counter;
}

std::optional<std::optional<std::string>> LookupMemory::known(std::string_view name,
                                                              std::uint32_t counter) const {
    if (const std::string* url = entries_.find(name)) return std::optional<std::string>(*url);
    // Absent names are not current past this process's own insert.
    if (generation_ == counter && absent_.contains(name)) return std::optional<std::string>();
    return std::nullopt;
}

void LookupMemory::beginWrite() {
    std::lock_guard lock(mutex_);
    writing_ = true;
    ownCommit_.reset();
}

void LookupMemory::insertCommitting(std::optional<std::uint32_t> counter) {
    std::lock_guard lock(mutex_);
    // With generation 7 and counter 7 this sets 8, so a lookup that reads 8 before endWrite runs
    // still gets the found URLs.
    if (counter && generation_ == *counter) ownCommit_ = *counter + 1;
}

void LookupMemory::endWrite(std::optional<std::uint32_t> before, std::optional<std::uint32_t> after,
                            bool committed, bool insert) {
    std::lock_guard lock(mutex_);
    writing_ = false;
    // Taken out before any return, so no expected commit outlives its write.
    const std::optional<std::uint32_t> own = std::exchange(ownCommit_, std::nullopt);
    if (before && after && *before == *after) return;  // nobody committed anything
    // If 8 was expected but `after` is 9, somebody else committed too and everything must go. An
    // unreadable `after` fails this test as well.
    if (insert && committed && own && after == own) {
        generation_ = own;
        absent_.clear();
        absentBytes_ = 0;
        return;
    }
    // No generation is set here; the next find or fill brings one.
    restart(std::nullopt);
}

std::optional<std::optional<std::string>> LookupMemory::findCurrent(std::string_view name) {
    std::shared_lock lock(mutex_);
    if (const std::string* url = entries_.find(name)) return std::optional<std::string>(*url);
    if (absent_.contains(name)) return std::optional<std::string>();
    return std::nullopt;
}

std::uint32_t LookupMemory::generation() {
    std::shared_lock lock(mutex_);
    return generation_.value_or(0);
}

void LookupMemory::forget(std::span<const std::string> names) {
    std::lock_guard lock(mutex_);
    for (const std::string& name : names) {
        if (auto taken = entries_.erase(name)) bytes_ -= taken->name.size() + taken->value.size();
        if (auto taken = absent_.erase(name)) absentBytes_ -= taken->name.size();
    }
    // Moves on even when no name was held, since a SELECT under way may have read the old row.
    // From unset this gives 1, which refuses a fill that read 0 beforehand.
    generation_ = generation_.value_or(0) + 1;
}

void LookupMemory::forgetAll() {
    std::lock_guard lock(mutex_);
    restart(generation_.value_or(0) + 1);
}

void LookupMemory::fillAbsent(std::string_view name, std::uint32_t before, std::uint32_t after) {
    if (before != after || name.size() > kMaxNameBytes) return;
    std::lock_guard lock(mutex_);
    if (!generation_ && !writing_) generation_ = before;
    if (generation_ != before || writing_) return;
    // Room is made first: at 4194300 bytes a name of 10 would pass the limit of 4194304, so
    // entries go until it fits. eraseAny needs a table that is not empty.
    while (!absent_.empty() &&
           (absent_.size() >= kMaxAbsent || absentBytes_ + name.size() > kMaxAbsentBytes)) {
        absentBytes_ -= absent_.eraseAny().name.size();
    }
    if (absent_.insert(name, Absent{})) absentBytes_ += name.size();
}

void LookupMemory::fill(std::string_view name, const std::string& url, std::uint32_t before,
                        std::uint32_t after) {
    if (before != after || url.size() > kMaxUrlBytes) return;
    std::lock_guard lock(mutex_);
    if (!generation_) generation_ = before;
    if (generation_ != before) return;
    const std::size_t size = name.size() + url.size();
    while (!entries_.empty() && (entries_.size() >= kMaxEntries || bytes_ + size > kMaxBytes)) {
        const auto victim = entries_.eraseAny();
        bytes_ -= victim.name.size() + victim.value.size();
    }
    // A name already held keeps its URL and adds no bytes, so the total stays true.
    if (entries_.insert(name, url)) bytes_ += size;
}

void LookupMemory::restart(std::optional<std::uint32_t> generation) {
    entries_.clear();
    bytes_ = 0;
    absent_.clear();
    absentBytes_ = 0;
    generation_ = generation;
}

}  // namespace quorvo
