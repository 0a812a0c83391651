/*
 * Keeps a count of slots in all and one per key under a single mutex. take() sleeps until both
 * leave room, and the Slot it returns calls giveBack() on destruction, which lowers both and wakes
 * the waiters.
 */
#include "platform/slots.h"

#include <utility>

namespace quorvo {

KeyedSlots::KeyedSlots(Limits limits) : limits_(limits) {}

KeyedSlots::Slot::Slot(KeyedSlots& owner, std::string key) : owner_(&owner), key_(std::move(key)) {}

// The moved-from slot loses its owner, so its destructor gives nothing back.
KeyedSlots::Slot::Slot(Slot&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)) {}

KeyedSlots::Slot::~Slot() {
    if (owner_) owner_->giveBack(key_);
}

std::optional<KeyedSlots::Slot> KeyedSlots::take(std::string_view key) {
    const auto deadline = std::chrono::steady_clock::now() + limits_.wait;
    std::unique_lock lock(lock_);
    // With total 4 and perKey 2, a key holding 2 waits even while held_ is 2; another key gets in.
    auto free = [&] {
        if (held_ >= limits_.total) return false;
        auto it = byKey_.find(key);
        return it == byKey_.end() || it->second < limits_.perKey;
    };
    // Tests before sleeping and once more at the deadline, so a zero wait still takes a free slot.
    if (!freed_.wait_until(lock, deadline, free)) return std::nullopt;
    ++held_;
    auto it = byKey_.try_emplace(std::string(key), 0).first;
    ++it->second;
    return Slot(*this, it->first);
}

void KeyedSlots::giveBack(const std::string& key) {
    {
        std::lock_guard lock(lock_);
        --held_;
        auto it = byKey_.find(key);
        if (--it->second == 0) byKey_.erase(it);
    }
    // Every waiter: the slot freed may be one that only a waiter of this key can take.
    freed_.notify_all();
}

std::size_t KeyedSlots::held() const {
    std::lock_guard lock(lock_);
    return held_;
}

std::size_t KeyedSlots::heldBy(std::string_view key) const {
    std::lock_guard lock(lock_);
    auto it = byKey_.find(key);
    return it == byKey_.end() ? 0 : it->second;
}

std::size_t KeyedSlots::keys() const {
    std::lock_guard lock(lock_);
    return byKey_.size();
}

}  // namespace quorvo
