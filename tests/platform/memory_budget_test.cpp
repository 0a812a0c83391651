/*
 * Checks how a memory budget is read from its setting and how charges draw on it. A MemoryCharge
 * acts for one peer: grow takes bytes from the shared total and from that peer's share, a quarter
 * of the total, and takes nothing if either would be exceeded. Shrinking, destroying or
 * overwriting a charge gives its bytes back. Peers are counted in slots, so tests that need
 * separate shares get their addresses from distinctPeers.
 */
#include "platform/memory_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvo {
namespace {

constexpr size_t kMiB = 1024 * 1024;

// `n` peer addresses that the budget counts in slots of their own (slots are keyed at random).
std::vector<std::string> distinctPeers(const MemoryBudget& budget, size_t n) {
    std::vector<std::string> peers;
    std::vector<size_t> slots;
    for (int i = 0; peers.size() < n; ++i) {
        std::string peer = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        size_t slot = budget.slotOf(peer);
        if (std::find(slots.begin(), slots.end(), slot) != slots.end()) continue;
        slots.push_back(slot);
        peers.push_back(std::move(peer));
    }
    return peers;
}

TEST(ParseMemoryBudget, ReadsWholeMiBOfAtLeast64AndRefusesTheRest) {
    struct Case {
        const char* setting;
        size_t want;  // 0: refused
    };
    // An empty setting means the default of 256 MiB. Otherwise only digits are taken: no sign,
    // space, fraction or unit. There is an upper bound too, as 1048577 MiB, one more than 1 TiB,
    // is refused. The last row does not fit in 64 bits and must not wrap to a value that looks
    // valid.
    const Case cases[] = {
        {"", 256 * kMiB},
        {"64", 64 * kMiB},
        {"256", 256 * kMiB},
        {"4096", 4096 * kMiB},
        {"63", 0},
        {"0", 0},
        {"-64", 0},
        {"+64", 0},
        {"64.5", 0},
        {" 64", 0},
        {"64 ", 0},
        {"64MiB", 0},
        {"abc", 0},
        {"1048577", 0},
        {"99999999999999999999999", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        auto budget = parseMemoryBudget(c.setting);
        if (c.want == 0) {
            ASSERT_FALSE(budget);
            EXPECT_EQ(budget.error().text,
                      std::string("QUORVO_MEMORY_BUDGET must be a whole number of MiB, at least "
                                  "64: \"") +
                          c.setting + "\"");
        } else {
            ASSERT_TRUE(budget) << budget.error().text;
            EXPECT_EQ(*budget, c.want);
        }
    }
}

TEST(MemoryBudget, ChargesUpToTheTotalAndRefusesPastIt) {
    MemoryBudget budget(8 * kMiB);  // a quarter: 2 MiB per peer
    // Four peers with 2 MiB each use up the 8 MiB. The fifth has its whole share left, so only the
    // total can refuse it.
    const auto peers = distinctPeers(budget, 5);
    std::vector<MemoryCharge> charges;
    for (int i = 0; i < 4; ++i) {
        charges.emplace_back(&budget, peers[i]);
        ASSERT_TRUE(charges.back().grow(2 * kMiB)) << i;
    }
    EXPECT_EQ(budget.held(), 8 * kMiB);
    MemoryCharge fifth(&budget, peers[4]);
    EXPECT_FALSE(fifth.grow(1));
    EXPECT_EQ(fifth.bytes(), 0u);
    EXPECT_EQ(budget.held(), 8 * kMiB) << "a refusal takes nothing";

    charges[0].shrinkTo(kMiB);
    EXPECT_TRUE(fifth.grow(kMiB));
    EXPECT_FALSE(fifth.grow(1));
    EXPECT_EQ(budget.held(), 8 * kMiB);
}

TEST(MemoryBudget, RefusesAPeerPastAQuarterWhileOthersStillGetTheirs) {
    MemoryBudget budget(8 * kMiB);
    const auto peers = distinctPeers(budget, 2);
    MemoryCharge first(&budget, peers[0]);
    // A second charge for the same peer: the quarter applies to the sum over its charges, not to
    // each one.
    MemoryCharge second(&budget, peers[0]);
    ASSERT_TRUE(first.grow(kMiB));
    ASSERT_TRUE(second.grow(kMiB));
    EXPECT_EQ(budget.heldBy(peers[0]), 2 * kMiB);
    EXPECT_FALSE(second.grow(1)) << "the peer holds its quarter";
    EXPECT_FALSE(MemoryCharge(&budget, peers[0]).grow(1));

    MemoryCharge other(&budget, peers[1]);
    EXPECT_TRUE(other.grow(2 * kMiB));
    EXPECT_EQ(budget.held(), 4 * kMiB);
}

TEST(MemoryBudget, ChargesGiveBackWhatTheyHoldWhenTheyGo) {
    MemoryBudget budget(8 * kMiB);
    const auto peers = distinctPeers(budget, 2);
    {
        MemoryCharge charge(&budget, peers[0]);
        ASSERT_TRUE(charge.grow(kMiB));
        MemoryCharge moved = std::move(charge);
        EXPECT_EQ(moved.bytes(), kMiB);
        EXPECT_EQ(charge.bytes(), 0u);  // NOLINT: a moved-from charge holds nothing
        EXPECT_EQ(budget.held(), kMiB);

        MemoryCharge other(&budget, peers[1]);
        ASSERT_TRUE(other.grow(2 * kMiB));
        other = std::move(moved);  // gives back its own 2 MiB, takes over the 1 MiB
        EXPECT_EQ(budget.held(), kMiB);
        EXPECT_EQ(budget.heldBy(peers[1]), 0u);
        // The bytes stay on the account of the peer they were taken for, although the variable now
        // holding them was made for peers[1].
        EXPECT_EQ(budget.heldBy(peers[0]), kMiB);
    }
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_EQ(budget.heldBy(peers[0]), 0u);
}

TEST(MemoryBudget, ForcedChargesAreNeverRefusedButCountAgainstWhatMayBeTaken) {
    MemoryBudget budget(8 * kMiB);
    const auto peers = distinctPeers(budget, 2);
    MemoryCharge answer(&budget, peers[0]);
    answer.force(12 * kMiB);  // past the total and the quarter
    EXPECT_EQ(budget.held(), 12 * kMiB);
    // More is held than the total here, so the check must not rely on total minus held in unsigned
    // numbers, which would wrap to a huge amount of free room.
    EXPECT_FALSE(MemoryCharge(&budget, peers[1]).grow(1));
    answer.shrinkTo(0);
    EXPECT_TRUE(MemoryCharge(&budget, peers[1]).grow(1));
}

TEST(MemoryBudget, AChargeOfNoBudgetIsNeverRefused) {
    MemoryCharge charge(nullptr, "192.0.2.1");
    EXPECT_TRUE(charge.grow(SIZE_MAX / 2));
    charge.shrinkTo(0);
    EXPECT_EQ(charge.bytes(), 0u);
}

TEST(MemoryBudgetConcurrency, ManyThreadsNeverTakeMoreThanTheTotal) {
    MemoryBudget budget(64 * kMiB);
    constexpr int kThreads = 16;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&budget, t] {
            // At 5 MiB each, at most 12 of the 16 threads fit into 64 MiB at once, so a refused
            // grow is a normal outcome. The quarter is 16 MiB, enough for three threads whose
            // addresses share a slot.
            const std::string peer = "10.0.0." + std::to_string(t);
            for (int round = 0; round < 2000; ++round) {
                MemoryCharge charge(&budget, peer);
                if (charge.grow(5 * kMiB)) {
                    // This must hold at every moment. Adding first and taking back after an
                    // overrun would let another thread see a total above the limit.
                    EXPECT_LE(budget.held(), budget.bytes());
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
}  // namespace quorvo
