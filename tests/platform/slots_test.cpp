/*
 * Exercises KeyedSlots, which hands out slots under two limits at once, a total and a share for
 * each key, with a time limit as the third setting. A successful take yields a Slot that counts
 * against both limits until it is destroyed, so the tests steer the counts through the lifetimes
 * of local variables. The first two tests check the bookkeeping on one thread; the concurrency
 * tests check that a slot given back reaches a waiter and that the limits hold under contention.
 */
#include "platform/slots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvo {
namespace {

using std::chrono::milliseconds;

TEST(KeyedSlots, GivesEachKeyItsShareAndNoMoreThanTheTotal) {
    KeyedSlots slots({3, 2, milliseconds(20)});
    auto a1 = slots.take("a");
    auto a2 = slots.take("a");
    ASSERT_TRUE(a1 && a2);
    EXPECT_FALSE(slots.take("a")) << "a third slot for one key";
    auto b1 = slots.take("b");
    ASSERT_TRUE(b1) << "another key still has its share";
    // Key "c" holds nothing, but 2 slots for "a" and 1 for "b" already make up the total of 3.
    EXPECT_FALSE(slots.take("c")) << "every slot is taken";
    EXPECT_EQ(slots.held(), 3u);
    EXPECT_EQ(slots.heldBy("a"), 2u);
    EXPECT_EQ(slots.heldBy("b"), 1u);
    EXPECT_EQ(slots.heldBy("c"), 0u);
    EXPECT_EQ(slots.keys(), 2u);
}

TEST(KeyedSlots, ForgetsAKeyWhenItsLastSlotIsGivenBack) {
    KeyedSlots slots({4, 2, milliseconds(20)});
    {
        auto a = slots.take("a");
        auto b = slots.take("b");
        ASSERT_TRUE(a && b);
        std::optional<KeyedSlots::Slot> moved(std::move(*a));
        // Destroys the moved-from Slot, which must not give back the slot that `moved` now owns.
        a.reset();
        EXPECT_EQ(slots.heldBy("a"), 1u) << "a moved slot is still held, once";
    }
    EXPECT_EQ(slots.held(), 0u);
    EXPECT_EQ(slots.keys(), 0u);
    auto again = slots.take("a");
    EXPECT_TRUE(again);
    EXPECT_EQ(slots.keys(), 1u);
}

TEST(KeyedSlotsConcurrency, AWaiterTakesTheSlotThatComesFree) {
    KeyedSlots slots({2, 1, std::chrono::seconds(30)});
    std::optional<KeyedSlots::Slot> held = slots.take("a");
    ASSERT_TRUE(held);
    std::atomic<bool> started{false};
    auto waiter = std::async(std::launch::async, [&] {
        started = true;
        return slots.take("a").has_value();
    });
    while (!started) std::this_thread::yield();
    // The total of 2 leaves one slot beside the one held for "a"; this temporary gives it back at
    // the end of the statement.
    EXPECT_TRUE(slots.take("b")) << "another key does not wait behind the waiter";
    held.reset();
    EXPECT_TRUE(waiter.get());
}

// Many threads over few keys: no key ever holds more than its share, nor all of them together
// more than the total, and everything is given back.
TEST(KeyedSlotsConcurrency, ManyTakersNeverExceedTheLimits) {
    constexpr std::size_t kTotal = 5;
    constexpr std::size_t kPerKey = 2;
    KeyedSlots slots({kTotal, kPerKey, milliseconds(2000)});
    const std::vector<std::string> keys = {"a", "b", "c", "d"};
    std::atomic<std::size_t> inAll{0};
    std::atomic<std::size_t> mostInAll{0};
    std::vector<std::atomic<std::size_t>> perKey(keys.size());
    std::atomic<std::size_t> mostPerKey{0};
    std::atomic<int> taken{0};

    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            // Four threads share each key and compete for 2 slots; the four shares add up to 8,
            // above the total of 5, so both limits come into play.
            const std::size_t k = static_cast<std::size_t>(t) % keys.size();
            for (int round = 0; round < 200; ++round) {
                auto slot = slots.take(keys[k]);
                if (!slot) continue;
                ++taken;
                const std::size_t all = ++inAll;
                const std::size_t mine = ++perKey[k];
                std::size_t seen = mostInAll.load();
                // A failed exchange reloads `seen`: with `all` 4 and `seen` 3, finding 5 stored
                // ends the loop and keeps the higher peak.
                while (all > seen && !mostInAll.compare_exchange_weak(seen, all)) {
                }
                seen = mostPerKey.load();
                while (mine > seen && !mostPerKey.compare_exchange_weak(seen, mine)) {
                }
                std::this_thread::yield();
                // The counters drop before `slot` is destroyed; the other way round, a new taker
                // could be counted too early and show 6 of 5.
                --perKey[k];
                --inAll;
            }
        });
    }
    for (auto& thread : threads) thread.join();

    EXPECT_GT(taken.load(), 0);
    EXPECT_LE(mostInAll.load(), kTotal);
    EXPECT_LE(mostPerKey.load(), kPerKey);
    EXPECT_EQ(slots.held(), 0u);
    EXPECT_EQ(slots.keys(), 0u);
}

}  // namespace
}  // namespace quorvo
