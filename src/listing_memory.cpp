/*
 * Keeps one listing per user in a list ordered by use, with a map from user to list entry and a
 * running byte count, all changed together under one mutex.
 */
#include "listing_memory.h"

#include <utility>

namespace quorvo {

std::shared_ptr<const std::string> ListingMemory::find(std::string_view user, std::uint64_t mark) {
    std::lock_guard lock(mutex_);
    auto found = byUser_.find(user);
    if (found == byUser_.end()) return nullptr;
    const Order::iterator entry = found->second;
    if (entry->mark != mark) {
        drop(entry);
        return nullptr;
    }
    order_.splice(order_.begin(), order_, entry);
    return entry->rows;
}

void ListingMemory::keep(std::string_view user, std::uint64_t mark, std::string rows) {
    const std::size_t size = user.size() + rows.size();
    std::lock_guard lock(mutex_);
    for (auto entry = order_.begin(); entry != order_.end();) {
        auto next = std::next(entry);
        if (entry->mark != mark || entry->user == user) drop(entry);
        entry = next;
    }
    // Also lets the loop below end: with the list empty bytes_ is 0, and the new listing fits.
    if (size > maxBytes_) return;
    while (bytes_ + size > maxBytes_) drop(std::prev(order_.end()));
    order_.push_front(
        Entry{std::string(user), mark, std::make_shared<const std::string>(std::move(rows))});
    byUser_.emplace(order_.front().user, order_.begin());
    bytes_ += size;
}

std::size_t ListingMemory::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

void ListingMemory::drop(Order::iterator entry) {
    bytes_ -= entry->size();
    // Must come before the list erase, since the map's key views the string inside the entry.
    byUser_.erase(entry->user);
    order_.erase(entry);
}

}  // namespace quorvo
