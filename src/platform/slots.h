#pragma once
// A bound on work in flight: a counting semaphore with a timed wait that also counts the slots
// each key holds (a client's address, say), so that no one key can take every slot.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvo {

class KeyedSlots {
public:
    struct Limits {
        std::size_t total;               // slots held at once, in all
        std::size_t perKey;              // slots one key holds at once
        std::chrono::milliseconds wait;  // how long a taker waits for a slot to come free
    };

    // One slot taken, given back when it goes. Must not outlive the KeyedSlots it came from.
    class Slot {
    public:
        Slot(Slot&& other) noexcept;
        Slot& operator=(Slot&&) = delete;
        ~Slot();

    private:
        friend class KeyedSlots;
        Slot(KeyedSlots& owner, std::string key);

        KeyedSlots* owner_;
        std::string key_;
    };

    explicit KeyedSlots(Limits limits);
    KeyedSlots(const KeyedSlots&) = delete;
    KeyedSlots& operator=(const KeyedSlots&) = delete;

    [[nodiscard]] const Limits& limits() const { return limits_; }

    // A slot for `key` once both a slot in all and one of the key's are free, waiting up to the
    // limits' wait; nothing when the wait ended first. Safe for concurrent use; waiting holds no
    // lock.
    [[nodiscard]] std::optional<Slot> take(std::string_view key);

    // The slots held now: in all, by one key, and the number of keys that hold any. Keys are
    // forgotten as their last slot is given back, so there are never more keys than slots held.
    [[nodiscard]] std::size_t held() const;
    [[nodiscard]] std::size_t heldBy(std::string_view key) const;
    [[nodiscard]] std::size_t keys() const;

private:
    void giveBack(const std::string& key);

    const Limits limits_;
    mutable std::mutex lock_;
    std::condition_variable freed_;
    std::size_t held_ = 0;                                   // guarded by lock_
    std::map<std::string, std::size_t, std::less<>> byKey_;  // guarded by lock_; counts above 0
};

}  // namespace quorvo
