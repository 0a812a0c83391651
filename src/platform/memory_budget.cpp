/*
 * Parses the budget setting and counts held bytes against two limits, one for the process and one
 * per peer slot. A MemoryCharge finds its slot once, at construction, takes bytes through grow or
 * force, and returns them through shrinkTo, which its destructor and move assignment also use. The
 * atomics are relaxed because they only count and publish no other data.
 */
#include "platform/memory_budget.h"

#include <charconv>
#include <random>
#include <string>
#include <utility>

namespace quorvo {

namespace {

// The largest budget a setting may name (1 TiB), far below where bytes would overflow.
constexpr size_t kMostMemoryBudgetMiB = 1024u * 1024;

uint64_t randomKey() {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
}

// Adds `n` to `counter` unless that takes it past `limit`.
bool addWithin(std::atomic<size_t>& counter, size_t limit, size_t n) {
    size_t now = counter.load(std::memory_order_relaxed);
    do {
        // Testing n first keeps limit - n from wrapping. With limit 100 and 70 held, 30 more fits
        // exactly and 31 is refused. A failed exchange reloads now, so the test runs again on the
        // fresh count.
        if (n > limit || now > limit - n) return false;
    } while (!counter.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
    return true;
}

}  // namespace

Result<size_t> parseMemoryBudget(std::string_view setting) {
    if (setting.empty()) return kDefaultMemoryBudget;
    auto malformed = [&] {
        return Failure{"QUORVO_MEMORY_BUDGET must be a whole number of MiB, at least 64: \"" +
                       std::string(setting) + "\""};
    };
    size_t mib = 0;
    auto [end, ec] = std::from_chars(setting.data(), setting.data() + setting.size(), mib);
    // Parsing "64MB" yields 64 but stops at the M, so the end check is what refuses it.
    if (ec != std::errc() || end != setting.data() + setting.size()) return malformed();
    if (mib < kLeastMemoryBudget / (1024 * 1024) || mib > kMostMemoryBudgetMiB) return malformed();
    return mib * 1024 * 1024;
}

MemoryBudget::MemoryBudget(size_t bytes) : total_(bytes), perPeer_(bytes / 4), key_(randomKey()) {}

size_t MemoryBudget::slotOf(std::string_view peer) const {
    // FNV-1a from a random start, then a final mix so that every bit of the key reaches the slot.
    uint64_t h = 1469598103934665603ULL ^ key_;
    for (char c : peer) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return static_cast<size_t>(h % kPeerSlots);
}

size_t MemoryBudget::heldBy(std::string_view peer) const {
    return slots_[slotOf(peer)].load(std::memory_order_relaxed);
}

bool MemoryBudget::tryTake(size_t slot, size_t n) {
    if (n == 0) return true;
    if (!addWithin(slots_[slot], perPeer_, n)) return false;
    // The slot is already charged here, so a refusal by the total must undo that. Until it does,
    // another taker in the same slot may be refused.
    if (!addWithin(held_, total_, n)) {
        slots_[slot].fetch_sub(n, std::memory_order_relaxed);
        return false;
    }
    return true;
}

void MemoryBudget::take(size_t slot, size_t n) {
    slots_[slot].fetch_add(n, std::memory_order_relaxed);
    held_.fetch_add(n, std::memory_order_relaxed);
}

void MemoryBudget::give(size_t slot, size_t n) {
    // The counters are unsigned: giving back more than was taken would wrap them to a huge value.
    slots_[slot].fetch_sub(n, std::memory_order_relaxed);
    held_.fetch_sub(n, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// MemoryCharge

MemoryCharge::MemoryCharge(MemoryBudget* budget, std::string_view peer)
    : budget_(budget), slot_(budget ? budget->slotOf(peer) : 0) {}

MemoryCharge::MemoryCharge(MemoryCharge&& other) noexcept
    : budget_(other.budget_), slot_(other.slot_), bytes_(std::exchange(other.bytes_, 0)) {}

MemoryCharge& MemoryCharge::operator=(MemoryCharge&& other) noexcept {
    if (this != &other) {
        // Must come before budget_ and slot_ change, or the old bytes would be returned to the
        // wrong slot.
        shrinkTo(0);
        budget_ = other.budget_;
        slot_ = other.slot_;
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

bool MemoryCharge::grow(size_t n) {
    if (budget_ && !budget_->tryTake(slot_, n)) return false;
    bytes_ += n;
    return true;
}

void MemoryCharge::force(size_t n) {
    if (budget_) budget_->take(slot_, n);
    bytes_ += n;
}

void MemoryCharge::shrinkTo(size_t n) {
    if (bytes_ <= n) return;
    if (budget_) budget_->give(slot_, bytes_ - n);
    bytes_ = n;
}

}  // namespace quorvo
