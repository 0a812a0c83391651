#pragma once
// The process's memory budget: the bytes of request bodies and answers that are being held, for
// the whole process and for each peer address, so that no client can make the service hold more
// than its share. Counters are atomics: taking and giving back never waits for a lock.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/result.h"

namespace quorvo {

// The budget when no setting names one (256 MiB), and the least a setting may name (64 MiB).
inline constexpr size_t kDefaultMemoryBudget = 256u * 1024 * 1024;
inline constexpr size_t kLeastMemoryBudget = 64u * 1024 * 1024;

// The budget named by a QUORVO_MEMORY_BUDGET value: a whole number of MiB, at least 64; the empty
// value gives the default. Fails with a line that names the setting and the value.
[[nodiscard]] Result<size_t> parseMemoryBudget(std::string_view setting);

// Bytes held, for the process and per peer address. A peer may hold at most a quarter of the
// total. Peers are counted in a fixed table of slots, chosen by a hash of the address keyed at
// random for each budget, so the accounting never grows with the number of peers; two peers that
// share a slot share its quarter.
class MemoryBudget {
public:
    static constexpr size_t kPeerSlots = 4096;

    explicit MemoryBudget(size_t bytes);
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    [[nodiscard]] size_t bytes() const { return total_; }
    [[nodiscard]] size_t perPeer() const { return perPeer_; }
    // What is held now, by the whole process and in the slot of `peer`.
    [[nodiscard]] size_t held() const { return held_.load(std::memory_order_relaxed); }
    [[nodiscard]] size_t heldBy(std::string_view peer) const;

    // The slot that counts `peer`.
    [[nodiscard]] size_t slotOf(std::string_view peer) const;
    // Takes `n` bytes in `slot` when neither the total nor the slot then passes its limit, and
    // says whether it did; a refusal takes nothing.
    [[nodiscard]] bool tryTake(size_t slot, size_t n);
    // Takes `n` bytes whatever the limits (what may not be refused, like an answer).
    void take(size_t slot, size_t n);
    // Gives back `n` bytes taken in `slot`.
    void give(size_t slot, size_t n);

private:
    const size_t total_;
    const size_t perPeer_;
    const uint64_t key_;
    std::atomic<size_t> held_{0};
    std::array<std::atomic<size_t>, kPeerSlots> slots_{};
};

// A peer's share of a budget, given back when the charge goes. A charge of no budget holds
// nothing and is never refused. The budget must outlive its charges.
class MemoryCharge {
public:
    MemoryCharge() = default;
    MemoryCharge(MemoryBudget* budget, std::string_view peer);
    ~MemoryCharge() { shrinkTo(0); }
    MemoryCharge(MemoryCharge&& other) noexcept;
    MemoryCharge& operator=(MemoryCharge&& other) noexcept;
    MemoryCharge(const MemoryCharge&) = delete;
    MemoryCharge& operator=(const MemoryCharge&) = delete;

    [[nodiscard]] size_t bytes() const { return bytes_; }
    // Takes `n` more bytes, refused (taking nothing) past the total or the peer's quarter.
    [[nodiscard]] bool grow(size_t n);
    // Takes `n` more bytes, never refused.
    void force(size_t n);
    // Gives back what it holds beyond `n` bytes.
    void shrinkTo(size_t n);

private:
    MemoryBudget* budget_ = nullptr;
    size_t slot_ = 0;
    size_t bytes_ = 0;
};

}  // namespace quorvo
