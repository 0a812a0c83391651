#include "listing_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace quorvo {
namespace {

std::string rowsOf(const std::shared_ptr<const std::string>& rows) {
    return rows ? *rows : "(none)";
}

TEST(ListingMemory, GivesRowsOnlyAtTheMarkTheyWereRenderedAt) {
    ListingMemory memory;
    memory.keep("42", 5, "<tr>a</tr>");
    EXPECT_EQ(rowsOf(memory.find("42", 5)), "<tr>a</tr>");
    EXPECT_EQ(rowsOf(memory.find("7", 5)), "(none)");
    EXPECT_EQ(rowsOf(memory.find("42", 6)), "(none)");
    // Seen stale once, the listing is gone for good.
    EXPECT_EQ(rowsOf(memory.find("42", 5)), "(none)");
    EXPECT_EQ(memory.bytes(), 0u);
}

TEST(ListingMemory, KeepingAtANewMarkForgetsTheListingsOfOtherMarks) {
    ListingMemory memory;
    memory.keep("42", 5, "forty-two");
    memory.keep("7", 5, "seven");
    memory.keep("42", 5, "forty-two again");
    EXPECT_EQ(rowsOf(memory.find("42", 5)), "forty-two again");
    EXPECT_EQ(rowsOf(memory.find("7", 5)), "seven");

    memory.keep("9", 6, "nine");
    EXPECT_EQ(rowsOf(memory.find("42", 5)), "(none)");
    EXPECT_EQ(rowsOf(memory.find("7", 5)), "(none)");
    EXPECT_EQ(rowsOf(memory.find("9", 6)), "nine");
    EXPECT_EQ(memory.bytes(), std::string("9nine").size());
}

TEST(ListingMemory, StaysWithinItsBytesForgettingTheLeastRecentlyUsedFirst) {
    ListingMemory memory(30);
    memory.keep("a", 1, std::string(9, 'a'));  // 10 bytes with its user
    memory.keep("b", 1, std::string(9, 'b'));
    memory.keep("c", 1, std::string(9, 'c'));
    EXPECT_EQ(memory.bytes(), 30u);
    ASSERT_NE(memory.find("a", 1), nullptr);  // now "b" was used longest ago

    memory.keep("d", 1, std::string(9, 'd'));
    EXPECT_EQ(memory.bytes(), 30u);
    EXPECT_EQ(memory.find("b", 1), nullptr);
    EXPECT_NE(memory.find("a", 1), nullptr);
    EXPECT_NE(memory.find("c", 1), nullptr);
    EXPECT_NE(memory.find("d", 1), nullptr);

    // A listing larger than the whole bound is not kept, and the user's older one is gone.
    memory.keep("a", 1, std::string(30, 'x'));
    EXPECT_EQ(memory.find("a", 1), nullptr);
    EXPECT_EQ(memory.bytes(), 20u);
}

TEST(ListingMemory, RowsGivenOutOutliveTheirEviction) {
    ListingMemory memory(20);
    memory.keep("a", 1, std::string(9, 'a'));
    auto held = memory.find("a", 1);
    memory.keep("b", 2, std::string(15, 'b'));
    EXPECT_EQ(memory.find("a", 1), nullptr);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(*held, std::string(9, 'a'));
}

// Threads keep and find listings of a few users at marks that move on; every listing found is
// the one kept for that user at that mark, and the bound holds throughout.
TEST(ListingMemoryConcurrency, EveryListingFoundIsTheOneKeptForItsUserAndMark) {
    constexpr std::size_t kBound = 200;
    ListingMemory memory(kBound);
    std::atomic<std::uint64_t> mark{0};
    std::atomic<int> wrong{0};
    std::atomic<int> over{0};
    auto rows = [](int user, std::uint64_t at) {
        return "rows of " + std::to_string(user) + " at " + std::to_string(at);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 4000; ++i) {
                const int user = (t + i) % 5;
                const std::uint64_t at = i % 97 == 0 ? ++mark : mark.load();
                auto found = memory.find(std::to_string(user), at);
                if (found && *found != rows(user, at)) ++wrong;
                if (!found) memory.keep(std::to_string(user), at, rows(user, at));
                if (memory.bytes() > kBound) ++over;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(over.load(), 0);
}

}  // namespace
}  // namespace quorvo
