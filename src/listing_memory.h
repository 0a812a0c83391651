#pragma once
// The listing memory: the rendered rows of recent dashboards, each kept with the store's commit
// mark (Database::commitMark) read when it was rendered, so that a dashboard viewed again before
// anything was committed is answered without reading and rendering its rows again.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorvo {

// Safe for concurrent use from any thread. What it holds is bounded in bytes across every user
// (the user names and the rows); the listing used longest ago goes first to make room.
//
// Why a remembered listing is current: it was kept only when the commit mark read before its rows
// were read and the mark read after they were rendered were the same, so the rows are those of
// the state at that mark; and it is given only for that same mark read again now. Every commit to
// the store, of this process or another, moves the mark (a store that cannot promise that gives
// no mark, and then nothing is remembered), so nothing was committed between the rows' reading
// and the answer.
class ListingMemory {
public:
    static constexpr std::size_t kMaxBytes = 8 * 1024 * 1024;

    explicit ListingMemory(std::size_t maxBytes = kMaxBytes) : maxBytes_(maxBytes) {}

    // The rows remembered for `user` if they were rendered at `mark`; a null pointer otherwise. A
    // listing of the user rendered at another mark is stale and is forgotten.
    [[nodiscard]] std::shared_ptr<const std::string> find(std::string_view user,
                                                          std::uint64_t mark);

    // Remembers `rows` as the user's listing rendered at `mark`, in place of what the memory held
    // for the user. Listings of other marks are forgotten (one of them is stale, and a mark never
    // comes back with other rows), then the least recently used ones until the new one fits; a
    // listing larger than the whole bound is not kept.
    void keep(std::string_view user, std::uint64_t mark, std::string rows);

    // The bytes held now: user names and rows.
    [[nodiscard]] std::size_t bytes() const;

private:
    struct Entry {
        std::string user;
        std::uint64_t mark;
        std::shared_ptr<const std::string> rows;
        std::size_t size() const { return user.size() + rows->size(); }
    };
    using Order = std::list<Entry>;  // most recently used first

    // Removes one entry, the memory locked.
    void drop(Order::iterator entry);

    mutable std::mutex mutex_;
    const std::size_t maxBytes_;
    std::size_t bytes_ = 0;
    Order order_;
    std::unordered_map<std::string_view, Order::iterator> byUser_;  // keys view Entry::user
};

}  // namespace quorvo
